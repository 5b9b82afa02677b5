#include <orbisto/cache.h>
#include <orbisto/masking.h>
#include <orbisto/orbisto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>

#include "binding.h"

namespace orbisto::python {

namespace {

// How often a wait looks at Python's signals: well inside the 100 ms a cancel may take.
constexpr auto kSignalPoll = std::chrono::milliseconds(10);

}  // namespace

std::string KindName(TOrbistoExceptionKind pKind) {
  switch (pKind) {
    case orbEXCEPTION_HTTP:
      return "http";
    case orbEXCEPTION_PARAMS_NOT_FOUND:
      return "params_not_found";
    case orbEXCEPTION_API:
      return "api";
    case orbEXCEPTION_JSON_INVALID:
      return "json_invalid";
    case orbEXCEPTION_NO_CONTENT:
      return "no_content";
    case orbEXCEPTION_UNKNOWN:
      break;
  }
  return "unknown";
}

const TOrbistoService& ServiceByName(const std::string& pName) {
  if (const TOrbistoService* service = FindOrbistoService(pName)) {
    return *service;
  }
  std::string known;
  for (const TOrbistoService& service : OrbistoServices()) {
    known += known.empty() ? "" : ", ";
    known += service.Name;
  }
  throw py::value_error("unknown service '" + pName + "'; the services are " + known);
}

std::string ServiceKey(const TOrbistoService& pService) {
  if (!pService.NeedsKey()) {
    return {};
  }
  return TOrbisto::New()->SetIP("")->SelectProvider(pService.Kind)->GetAPIKey();
}

py::object MakeLookupError(const EOrbistoRequestException& pError, const std::string& pKey) {
  const py::object make = py::module_::import("orbisto._errors").attr("_from_library");
  const TOrbistoTransportCause cause = pError.Cause();
  return make(PyText(OrbistoMaskKey(pError.Message(), pKey)),           //
              py::arg("kind") = KindName(pError.Kind()),                //
              py::arg("service") = PyText(pError.Provider()),           //
              py::arg("status_code") = pError.StatusCode(),             //
              py::arg("status_text") = PyText(pError.StatusText()),     //
              py::arg("method") = PyText(pError.Method()),              //
              py::arg("cause") = cause == TOrbistoTransportCause::None  //
                                     ? py::object(py::none())           //
                                     : py::object(py::str(TransportCauseText(cause))),
              py::arg("url") = PyText(OrbistoMaskKey(pError.URL(), pKey)));
}

std::function<void(const std::string&)> TWarnings::Sink() {
  return [state = FState](const std::string& pWarning) {
    const std::lock_guard<std::mutex> guard(state->Lock);
    state->Pending.push_back(pWarning);
  };
}

void TWarnings::Emit() {
  std::vector<std::string> pending;
  {
    const std::lock_guard<std::mutex> guard(FState->Lock);
    pending.swap(FState->Pending);
  }
  for (const std::string& warning : pending) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 2) != 0) {
      throw py::error_already_set();
    }
  }
}

TOrbistoBatchOptions MakeBatchOptions(const TBatchArgs& pArgs, TWarnings& pWarnings) {
  TOrbistoBatchOptions options;
  if (pArgs.Chain.empty()) {
    throw py::value_error("the chain names no service");
  }
  for (const std::string& name : pArgs.Chain) {
    options.Chain.push_back(ServiceByName(name).Kind);
  }
  if (pArgs.Concurrency) {
    options.Concurrency = *pArgs.Concurrency;
  }
  if (pArgs.Rate) {
    options.Rate = *pArgs.Rate;
  }
  if (pArgs.Retries) {
    options.Retries = *pArgs.Retries;
  }
  if (pArgs.TimeoutMs) {
    if (*pArgs.TimeoutMs <= 0) {
      throw py::value_error("timeout_ms must be positive");
    }
    options.Timeout = *pArgs.TimeoutMs;
  }
  if (pArgs.Language) {
    options.Language = *pArgs.Language;
  }
  options.Ordered = pArgs.Ordered;
  // Offline answers are never cached: an offline chain leaves whatever is at the path alone.
  const bool online = std::any_of(options.Chain.begin(), options.Chain.end(),
                                  [](auto pKind) { return !FindOrbistoService(pKind)->Offline; });
  if (!online) {
    return options;
  }
  if (py::isinstance<py::str>(pArgs.Cache)) {
    options.Cache = TOrbistoCache::Open(pArgs.Cache.cast<std::string>(), std::chrono::hours(24),
                                        pWarnings.Sink());
  } else if (!pArgs.Cache.is_none() && pArgs.Cache.cast<bool>()) {
    options.Cache =
        TOrbistoCache::Open(TOrbistoCache::DefaultPath(), std::chrono::hours(24), pWarnings.Sink());
  }
  return options;
}

TChainKeys ChainKeys(const TBatchArgs& pArgs) {
  TChainKeys keys;
  for (const std::string& name : pArgs.Chain) {
    const TOrbistoService& service = ServiceByName(name);
    keys.emplace_back(std::string(service.ID), ServiceKey(service));
  }
  return keys;
}

const std::string& KeyOf(const TChainKeys& pKeys, const std::string& pID) {
  static const std::string kNone;
  for (const auto& [id, key] : pKeys) {
    if (id == pID) {
      return key;
    }
  }
  return kNone;
}

void RunWatchingSignals(const std::function<void()>& pBody, const std::function<void()>& pCancel) {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::exception_ptr failure;
  PyObject* signalType = nullptr;
  PyObject* signalValue = nullptr;
  PyObject* signalTrace = nullptr;
  {
    py::gil_scoped_release release;
    std::thread worker([&] {
      try {
        pBody();
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard<std::mutex> guard(lock);
      done = true;
      changed.notify_all();
    });
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(lock);
        if (changed.wait_for(guard, kSignalPoll, [&] { return done; })) {
          break;
        }
      }
      py::gil_scoped_acquire acquire;
      if (signalType == nullptr && PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&signalType, &signalValue, &signalTrace);
        pCancel();
      }
    }
    worker.join();
  }
  if (signalType != nullptr) {
    PyErr_Restore(signalType, signalValue, signalTrace);
    throw py::error_already_set();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace orbisto::python

// lookup_many's iterator. The engine runs on a thread of its own and never touches Python:
// addresses come from the iterable on the consumer's thread (while it holds the GIL, in
// chunks), results wait in a bounded queue until the consumer takes them.
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include "binding.h"

namespace orbisto::python {

namespace {

constexpr auto kSignalPoll = std::chrono::milliseconds(10);
// Addresses pulled from the iterable per visit, and the most kept waiting for the engine.
constexpr std::size_t kInputChunk = 256;
// Results kept waiting for the consumer; the engine's own window bounds the rest.
constexpr std::size_t kResultLimit = 1024;

class TStream {
 public:
  TStream(const py::iterable& pAddresses, const TBatchArgs& pArgs)
      : FSource(py::iter(pAddresses)),
        FBatch(MakeBatchOptions(pArgs, FWarnings)),
        FKeys(ChainKeys(pArgs)) {}

  ~TStream() {
    py::gil_scoped_release release;
    Stop();
  }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  py::object Next();

  void Close() {
    py::gil_scoped_release release;
    Stop();
  }

 private:
  void Start();
  void Stop();
  bool TakeAddress(std::string& pAddress);
  void Deliver(TOrbistoBatchResult&& pResult);
  // With the GIL: more addresses from the iterable when the engine may soon want them.
  void Refill();
  py::object Convert(const TOrbistoBatchResult& pResult);
  [[noreturn]] void Fail();

  py::iterator FSource;
  TWarnings FWarnings;
  TOrbistoBatch FBatch;
  TChainKeys FKeys;
  std::thread FRunner;
  bool FStarted = false;  // only the consumer's thread looks at it

  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::string> FInput;
  bool FSourceDone = false;
  bool FInputWanted = false;
  bool FStopping = false;
  std::deque<TOrbistoBatchResult> FResults;
  std::deque<TOrbistoBatchResult> FReady;  // taken from FResults; the consumer's own
  bool FFinished = false;
  std::exception_ptr FRunError;
};

void TStream::Start() {
  FRunner = std::thread([this] {
    std::exception_ptr failure;
    try {
      FBatch.Run([this](std::string& pAddress) { return TakeAddress(pAddress); },
                 [this](TOrbistoBatchResult&& pResult) { Deliver(std::move(pResult)); });
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> guard(FLock);
    FRunError = failure;
    FFinished = true;
    FChanged.notify_all();
  });
}

void TStream::Stop() {
  {
    const std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
    FChanged.notify_all();
  }
  FBatch.Cancel();
  if (FRunner.joinable()) {
    FRunner.join();
  }
  FResults.clear();
  FReady.clear();
}

bool TStream::TakeAddress(std::string& pAddress) {
  std::unique_lock<std::mutex> guard(FLock);
  while (FInput.empty()) {
    if (FSourceDone || FStopping) {
      return false;
    }
    FInputWanted = true;
    FChanged.notify_all();
    FChanged.wait(guard);
  }
  FInputWanted = false;
  pAddress = std::move(FInput.front());
  FInput.pop_front();
  return true;
}

void TStream::Deliver(TOrbistoBatchResult&& pResult) {
  std::unique_lock<std::mutex> guard(FLock);
  FChanged.wait(guard, [this] { return FResults.size() < kResultLimit || FStopping; });
  FResults.push_back(std::move(pResult));
  // The consumer only waits on an empty queue; it takes everything there at once.
  if (FResults.size() == 1) {
    FChanged.notify_all();
  }
}

void TStream::Refill() {
  {
    const std::lock_guard<std::mutex> guard(FLock);
    if (FSourceDone || FInput.size() >= kInputChunk) {
      return;
    }
  }
  std::vector<std::string> chunk;
  bool exhausted = false;
  while (chunk.size() < kInputChunk) {
    PyObject* item = PyIter_Next(FSource.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred() != nullptr) {
        Fail();
      }
      exhausted = true;
      break;
    }
    const py::object address = py::reinterpret_steal<py::object>(item);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "addresses must be str, not %s", Py_TYPE(item)->tp_name);
      Fail();
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr) {
      Fail();
    }
    chunk.emplace_back(text, static_cast<std::size_t>(size));
  }
  const std::lock_guard<std::mutex> guard(FLock);
  for (std::string& address : chunk) {
    FInput.push_back(std::move(address));
  }
  FSourceDone = exhausted;
  FChanged.notify_all();
}

// Keeps Python's error while the engine stops, then raises it.
void TStream::Fail() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  Close();
  PyErr_Restore(type, value, trace);
  throw py::error_already_set();
}

py::object TStream::Next() {
  if (FStopping) {
    throw py::stop_iteration();
  }
  Refill();
  if (!FStarted && !FStopping) {
    FStarted = true;
    Start();
  }
  for (;;) {
    FWarnings.Emit();
    if (!FReady.empty()) {
      const TOrbistoBatchResult result = std::move(FReady.front());
      FReady.pop_front();
      return Convert(result);
    }
    bool refill = false;
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> guard(FLock);
      FChanged.wait_for(guard, kSignalPoll, [this] {
        return !FResults.empty() || FFinished || FStopping ||
               (FInputWanted && !FSourceDone && FInput.empty());
      });
      if (!FResults.empty()) {
        FReady.swap(FResults);
        FChanged.notify_all();
        continue;
      }
      if (FFinished || FStopping) {
        const std::exception_ptr failure = FRunError;
        FRunError = nullptr;
        if (failure) {
          std::rethrow_exception(failure);
        }
        throw py::stop_iteration();
      } else {
        refill = FInputWanted || FInput.size() < kInputChunk / 2;
      }
    }
    if (PyErr_CheckSignals() != 0) {
      Fail();
    }
    if (refill) {
      Refill();
    }
  }
}

py::object TStream::Convert(const TOrbistoBatchResult& pResult) {
  static const auto* types = new py::object(py::module_::import("orbisto._types"));
  const py::object makeAttempt = types->attr("Attempt");
  py::list attempts;
  for (const TOrbistoAttempt& attempt : pResult.Attempts) {
    attempts.append(makeAttempt(
        PyText(attempt.Provider), attempt.Succeeded, attempt.FromCache,
        attempt.Succeeded ? py::object(py::none()) : py::object(py::str(KindName(attempt.Outcome))),
        attempt.Cause == TOrbistoTransportCause::None
            ? py::object(py::none())
            : py::object(py::str(TransportCauseText(attempt.Cause))),
        attempt.StatusCode == 0 ? py::object(py::none()) : py::object(py::int_(attempt.StatusCode)),
        static_cast<double>(attempt.Elapsed.count())));
  }
  py::object record = py::none();
  py::object error = py::none();
  if (pResult.Record) {
    record = RecordToDict(*pResult.Record);
  } else if (pResult.Error) {
    error = MakeLookupError(*pResult.Error, KeyOf(FKeys, pResult.Error->Provider()));
  }
  return types->attr("Result")(pResult.Index, PyText(pResult.Address), record, error,
                               py::tuple(attempts));
}

}  // namespace

void DefineStream(py::module_& pModule) {
  py::class_<TStream>(pModule, "_Stream")
      .def(py::init([](const py::iterable& pAddresses, std::vector<std::string> pChain,
                       std::optional<int> pConcurrency, std::optional<double> pRate,
                       std::optional<int> pRetries, std::optional<std::int32_t> pTimeoutMs,
                       std::optional<std::string> pLanguage, py::object pCache, bool pOrdered) {
             TBatchArgs args{std::move(pChain),    pConcurrency,      pRate,   pRetries, pTimeoutMs,
                             std::move(pLanguage), std::move(pCache), pOrdered};
             return std::make_unique<TStream>(pAddresses, std::move(args));
           }),
           py::arg("addresses"), py::arg("chain"), py::arg("concurrency"), py::arg("rate"),
           py::arg("retries"), py::arg("timeout_ms"), py::arg("language"), py::arg("cache"),
           py::arg("ordered"))
      .def("__iter__", [](py::object pSelf) { return pSelf; })
      .def("__next__", &TStream::Next)
      .def("close", &TStream::Close, "Cancels the batch; the iterator then ends.");
}

}  // namespace orbisto::python

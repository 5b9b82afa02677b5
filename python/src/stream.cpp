// lookup_many's iterator. The engine runs on a thread of its own and never touches Python:
// addresses come from the iterable on the consumer's thread (while it holds the GIL, in
// chunks), results wait in a bounded queue until the consumer takes them.
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <unordered_set>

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
        FMask(ChainMask(pArgs)),
        FFirstID(FirstServiceID(pArgs)),
        FLife([this] { Cancel(); }, false) {}

  // Keeps the GIL: taking it back in a destructor could end the thread there, should the
  // interpreter be finalizing meanwhile. The engine never needs it to stop.
  ~TStream() { Stop(); }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  py::object Next();

  void Close() {
    if (FBusy.load()) {
      // Another thread is in Next: it sees the batch end and stops it.
      Cancel();
      return;
    }
    const TReleaseGIL release;
    Stop();
  }

 private:
  void Cancel() {
    {
      const std::lock_guard<std::mutex> guard(FLock);
      FStopping = true;
      FChanged.notify_all();
    }
    FBatch.Cancel();
  }
  py::object NextResult();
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
  TOrbistoKeyMask FMask;
  std::string FFirstID;
  TCallGuard FLife;
  std::thread FRunner;
  // The consumer's own, under the GIL: whether the engine runs, how many addresses were
  // read, which of them were missing, and what the source raised once it stopped.
  bool FStarted = false;
  std::size_t FRead = 0;
  std::unordered_set<std::size_t> FMissing;
  py::object FSourceError;
  std::atomic<bool> FBusy{false};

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
  std::string address;
  while (chunk.size() < kInputChunk) {
    PyObject* item = PyIter_Next(FSource.ptr());
    if (item == nullptr) {
      exhausted = true;
      break;
    }
    const py::object held = py::reinterpret_steal<py::object>(item);
    try {
      if (!AddressFrom(item, address)) {
        FMissing.insert(FRead);
        address.clear();
      }
    } catch (py::error_already_set& pError) {
      pError.restore();
      exhausted = true;
      break;
    } catch (const py::builtin_exception& pError) {
      pError.set_error();
      exhausted = true;
      break;
    }
    chunk.push_back(std::move(address));
    ++FRead;
  }
  // What the source raised waits until the addresses read before it have their results.
  if (PyErr_Occurred() != nullptr) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace != nullptr) {
      PyException_SetTraceback(value, trace);
    }
    FSourceError = py::reinterpret_steal<py::object>(value);
    Py_XDECREF(type);
    Py_XDECREF(trace);
  }
  const std::lock_guard<std::mutex> guard(FLock);
  for (std::string& text : chunk) {
    FInput.push_back(std::move(text));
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
  // As a generator does: one consumer at a time; the queues are the consumer's own.
  if (FBusy.exchange(true)) {
    throw std::runtime_error("this lookup_many iterator is already running in another thread");
  }
  struct TDone {
    std::atomic<bool>& Busy;
    ~TDone() { Busy.store(false); }
  } done{FBusy};
  const TCallGuard call([this] { Cancel(); });
  return NextResult();
}

py::object TStream::NextResult() {
  if (FStopping && FReady.empty()) {
    TCallGuard::ThrowIfShutDown();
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
    bool ended = false;
    std::exception_ptr failure;
    {
      const TReleaseGIL release([this] {
        Cancel();
        if (FRunner.joinable()) {
          FRunner.join();
        }
      });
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
        failure = FRunError;
        FRunError = nullptr;
        ended = true;
      } else {
        refill = FInputWanted || FInput.size() < kInputChunk / 2;
      }
    }
    if (ended) {
      if (failure) {
        std::rethrow_exception(failure);
      }
      TCallGuard::ThrowIfShutDown();
      if (FSourceError && !FStopping) {
        const py::object error = std::move(FSourceError);
        FSourceError = py::object();
        Raise(error);
      }
      throw py::stop_iteration();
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
  const TModuleState& state = ModuleState();
  const py::object& makeAttempt = state.MakeAttempt;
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
  py::object address = PyText(pResult.Address);
  if (FMissing.erase(pResult.Index) != 0) {
    address = py::none();
    error = MissingAddressError(FFirstID);
  } else if (pResult.Record) {
    record = RecordToDict(*pResult.Record, FMask);
  } else if (pResult.Error) {
    error = MakeLookupError(*pResult.Error, pResult.Address, FMask);
  }
  return state.MakeResult(pResult.Index, address, record, error, py::tuple(attempts));
}

}  // namespace

void DefineStream(py::module_& pModule) {
  py::class_<TStream>(pModule, "ResultStream")
      .def(py::init([](const py::iterable& pAddresses, std::vector<std::string> pChain,
                       std::optional<int> pConcurrency, std::optional<double> pRate,
                       std::optional<int> pRetries, std::optional<std::int32_t> pTimeoutMs,
                       std::optional<std::string> pLanguage, py::object pCache, bool pOrdered,
                       const py::object& pDatabase) {
             TBatchArgs args{std::move(pChain), pConcurrency, pRate,
                             pRetries,          pTimeoutMs,   std::move(pLanguage),
                             std::move(pCache), pOrdered,     DatabaseOf(pDatabase)};
             return std::make_unique<TStream>(pAddresses, std::move(args));
           }),
           py::arg("addresses"), py::arg("chain"), py::arg("concurrency"), py::arg("rate"),
           py::arg("retries"), py::arg("timeout_ms"), py::arg("language"), py::arg("cache"),
           py::arg("ordered"), py::arg("database") = py::none())
      .def("__iter__", [](py::object pSelf) { return pSelf; })
      .def("__next__", &TStream::Next)
      .def("close", &TStream::Close, "Cancels the batch; the iterator then ends.")
      .def("__enter__", [](py::object pSelf) { return pSelf; })
      .def("__exit__", [](TStream& pSelf, const py::args&) {
        pSelf.Close();
        return false;
      });
}

}  // namespace orbisto::python

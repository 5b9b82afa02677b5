/*
 * Runs library lookups for Python without holding the interpreter still, and converts arguments,
 * warnings and errors between the two sides. InitModuleState must run first: it fills the state
 * that the address and error conversions read, and hooks interpreter exit and fork.
 * RunWatchingSignals registers a call through TCallGuard, gives up the GIL through TReleaseGIL and
 * runs the body on a worker thread while it polls for signals. Running calls sit in one locked
 * registry, which Shutdown uses to cancel them, wait for them and refuse new ones.
 */
#include <orbisto/addresses.h>
#include <orbisto/cache.h>
#include <orbisto/orbisto.h>
#include <orbisto/settings.h>

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <thread>

#include "binding.h"

namespace orbisto::python {

namespace {

// How often a wait looks at Python's signals: well inside the 100 ms a cancel may take.
constexpr auto kSignalPoll = std::chrono::milliseconds(10);
// How long the interpreter's exit waits for the calls it cancelled to end. Until they have,
// their threads still take the GIL back now and then, which a finalizing interpreter answers
// by ending the thread mid-call.
constexpr auto kShutdownWait = std::chrono::seconds(5);

TModuleState* gState = nullptr;
unsigned long gMainThread = 0;  // NOLINT(google-runtime-int): Python's own type

// The calls running now, so the interpreter's exit can cancel them. Its lock is taken by fork
// and released on both sides, and the child forgets its parent's calls.
struct TCalls {
  // Never wait for the GIL while holding this lock: a thread that has the GIL may itself be
  // waiting here in TCallGuard.
  std::mutex Lock;
  std::condition_variable Ended;
  std::map<std::uint64_t, std::pair<std::function<void()>, bool>> Running;  // cancel, waited
  // Equals the number of entries in Running whose flag is true, so every insert, erase and clear
  // has to adjust both together.
  std::size_t Waited = 0;
  std::uint64_t Next = 0;
  // Set by Shutdown and not cleared again; from then on TCallGuard's constructor throws.
  bool Closing = false;
};
TCalls& Calls() {
  // Allocated and never deleted, so a thread still running while the process destroys its statics
  // finds a live lock.
  static auto* calls = new TCalls;
  return *calls;
}

// Holds a thread that must not go back into a finalizing interpreter. It never returns, so no
// destructor in the calling frames runs and their locals stay in place.
[[noreturn]] void Park() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// Runs as an atexit callback, with the GIL held, while other threads can still take the GIL to
// finish their calls.
void Shutdown() {
  TCalls& calls = Calls();
  std::vector<std::function<void()>> cancels;
  {
    const std::lock_guard guard(calls.Lock);
    calls.Closing = true;
    for (const auto& [id, entry] : calls.Running) {
      if (entry.first) {
        cancels.push_back(entry.first);
      }
    }
  }
  // The cancels run on copies, outside the lock, because a call that ends meanwhile needs that
  // lock in its TCallGuard destructor.
  for (const std::function<void()>& cancel : cancels) {
    cancel();
  }
  // Cancelled calls need the GIL to return. Declared before the lock guard, so on leaving, the
  // lock is dropped first and the GIL is taken back after it.
  const py::gil_scoped_release release;
  std::unique_lock guard(calls.Lock);
  calls.Ended.wait_for(guard, kShutdownWait, [&] { return calls.Waited == 0; });
}

// Where a refusal names the range of a special-purpose address: its last parenthesised part.
std::string NetworkIn(const std::string& pMessage) {
  const std::size_t close = pMessage.rfind(')');
  const std::size_t open = pMessage.rfind('(', close);
  if (close == std::string::npos || open == std::string::npos) {
    return {};
  }
  return pMessage.substr(open + 1, close - open - 1);
}

bool EndsWith(std::string_view pText, std::string_view pEnd) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // its ending.
  return pText.size() >= pEnd.size() && pText.substr(pText.size() - pEnd.size()) == pEnd;
}

}  // namespace

void InitModuleState() {
  // Kept for the life of the process: deleting it would release Python references, possibly after
  // the interpreter has gone.
  auto* state = new TModuleState;
  state->FromISO = py::module_::import("datetime").attr("datetime").attr("fromisoformat");
  const py::module_ errors = py::module_::import("orbisto._errors");
  state->MakeError = errors.attr("_from_library");
  state->NotFound = errors.attr("AddressNotFoundError");
  const py::module_ types = py::module_::import("orbisto._types");
  state->MakeResult = types.attr("Result");
  state->MakeAttempt = types.attr("Attempt");
  const py::module_ ipaddress = py::module_::import("ipaddress");
  state->IPAddress = py::make_tuple(ipaddress.attr("IPv4Address"), ipaddress.attr("IPv6Address"));
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    // The call returns a new reference, hence steal. Keys keeps the order of kOrbistoFields, so an
    // index into one fits the other.
    state->Keys.push_back(py::reinterpret_steal<py::object>(
        PyUnicode_InternFromString(std::string(field.Key).c_str())));
  }
  // Published only once the imports and lookups above have succeeded; if one throws, gState stays
  // null.
  gState = state;
  // Asks for the main thread by name instead of using the current one, since the module may be
  // imported first from another thread.
  gMainThread = py::module_::import("threading")
                    .attr("main_thread")()
                    .attr("ident")
                    .cast<unsigned long>();  // NOLINT(google-runtime-int)
  py::module_::import("atexit").attr("register")(py::cpp_function(&Shutdown));
  InstallForkHandlers();
}

// Valid only after InitModuleState has completed; before that it would dereference null.
const TModuleState& ModuleState() {
  return *gState;
}

// Holding the lock across the fork means the child copies the registry in a consistent state, not
// halfway through another thread's update.
void InstallForkHandlers() {
  ::pthread_atfork([] { Calls().Lock.lock(); }, [] { Calls().Lock.unlock(); },
                   [] {
                     Calls().Lock.unlock();
                     // Only the forking thread exists in the child, so other threads' guards never
                     // end there. Left in place, their count would make the child's Shutdown wait
                     // out its full limit. Next is kept, so new IDs cannot match a guard from
                     // before the fork.
                     Calls().Running.clear();
                     Calls().Waited = 0;
                   });
}

bool InterpreterFinalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

TCallGuard::TCallGuard(std::function<void()> pCancel, bool pWaited) : FWaited(pWaited) {
  TCalls& calls = Calls();
  const std::lock_guard guard(calls.Lock);
  // Checked under the same lock as the insert: either Shutdown finds this call in Running, or this
  // call sees Closing. A throw here leaves nothing registered, and the destructor does not run.
  if (calls.Closing || InterpreterFinalizing()) {
    throw std::runtime_error("orbisto: the interpreter is shutting down; no new lookups");
  }
  FID = ++calls.Next;
  calls.Running.emplace(FID, std::make_pair(std::move(pCancel), pWaited));
  calls.Waited += pWaited ? 1 : 0;
}

TCallGuard::~TCallGuard() {
  TCalls& calls = Calls();
  const std::lock_guard guard(calls.Lock);
  // The entry may already be gone, cleared in a forked child; then the count was reset too and
  // must not drop below zero.
  if (calls.Running.erase(FID) != 0 && FWaited) {
    --calls.Waited;
  }
  calls.Ended.notify_all();
}

// For a call whose body ended normally after Shutdown cancelled it: its results may be incomplete,
// so it must end in an error.
void TCallGuard::ThrowIfShutDown() {
  bool closing = false;
  {
    const std::lock_guard guard(Calls().Lock);
    closing = Calls().Closing;
  }
  if (closing) {
    throw std::runtime_error("orbisto: the interpreter shut down while the lookups ran");
  }
}

// The caller must hold the GIL. The saved thread state is what the destructor restores, on the
// same thread.
TReleaseGIL::TReleaseGIL(std::function<void()> pBeforePark)
    : FState(PyEval_SaveThread()), FBeforePark(std::move(pBeforePark)) {}

// Allowed to throw because taking the GIL back during finalization can end the thread by unwinding
// its stack, and a noexcept destructor would turn that into a process abort.
TReleaseGIL::~TReleaseGIL() noexcept(false) {
  // The main thread is exempt, as it normally does the finalizing itself. Any other thread first
  // runs its callback, the last chance to stop work that uses its stack, and then parks for good.
  if (InterpreterFinalizing() && PyThread_get_thread_ident() != gMainThread) {
    if (FBeforePark) {
      FBeforePark();
    }
    Park();
  }
  PyEval_RestoreThread(FState);
}

// Throws a Python ValueError listing the known keys, so callers need no null check.
const TOrbistoFieldInfo& FieldByKey(std::string_view pKey) {
  if (const TOrbistoFieldInfo* field = FindOrbistoField(pKey)) {
    return *field;
  }
  std::string known;
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    known += known.empty() ? "" : ", ";
    known += field.Key;
  }
  throw py::value_error("unknown record field '" + std::string(pKey) + "'; the fields are " +
                        known);
}

// Returns true with pAddress set, or false with pAddress untouched for a missing value: None, a
// float NaN or pandas' NA. Other types raise TypeError. The text itself is not checked here.
bool AddressFrom(PyObject* pItem, std::string& pAddress) {
  if (PyUnicode_Check(pItem)) {
    Py_ssize_t size = 0;
    // Null means Python has already set an error, for instance for a lone surrogate that UTF-8
    // cannot encode.
    const char* text = PyUnicode_AsUTF8AndSize(pItem, &size);
    if (text == nullptr) {
      throw py::error_already_set();
    }
    pAddress.assign(text, static_cast<std::size_t>(size));
    return true;
  }
  if (PyBytes_Check(pItem)) {
    pAddress.assign(PyBytes_AS_STRING(pItem), static_cast<std::size_t>(PyBytes_GET_SIZE(pItem)));
    return true;
  }
  if (pItem == Py_None || (PyFloat_Check(pItem) && std::isnan(PyFloat_AS_DOUBLE(pItem)))) {
    return false;
  }
  const int isAddress = PyObject_IsInstance(pItem, ModuleState().IPAddress.ptr());
  if (isAddress < 0) {
    throw py::error_already_set();
  }
  if (isAddress != 0) {
    pAddress = py::str(pItem).cast<std::string>();
    return true;
  }
  // pandas' NA, without importing pandas here.
  const py::handle type = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(pItem)));
  if (py::str(type.attr("__name__")).cast<std::string>() == "NAType") {
    return false;
  }
  throw py::type_error(std::string("an address must be str, bytes or an ipaddress address, not ") +
                       Py_TYPE(pItem)->tp_name);
}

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
    // Shares the fallback below with values outside the enumeration.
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
  // Asks a client set up for this service, so the key is the one that provider itself reports.
  return TOrbisto::New()->SetIP("")->SelectProvider(pService.Kind)->GetAPIKey();
}

// Builds the Python exception without raising it; the GIL must be held. Category becomes
// "special", "invalid" or "not_found" only for an API error with a known address, and stays None
// otherwise.
py::object MakeLookupError(const EOrbistoRequestException& pError,
                           const std::optional<std::string_view>& pAddress,
                           const TOrbistoKeyMask& pMask) {
  std::string message = pError.Message();
  std::string url = pError.URL();
  // Masking comes before anything reads the message, so the network cut out of it below is masked
  // as well.
  pMask.Apply(message);
  pMask.Apply(url);
  // Why the address itself has no record, told apart here so that callers never parse texts.
  py::object category = py::none();
  py::object network = py::none();
  py::object purpose = py::none();
  if (pError.Kind() == orbEXCEPTION_API && pAddress) {
    if (OrbistoCheckAddress(*pAddress).Address.empty()) {
      if (const std::optional<std::string> special = OrbistoSpecialPurpose(*pAddress)) {
        category = py::str("special");
        network = PyText(NetworkIn(message));
        purpose = PyText(*special);
      } else {
        category = py::str("invalid");
      }
    } else if (pError.Provider() == "#MMDB" && (EndsWith(message, " is not in the database") ||
                                                EndsWith(message, "holds IPv4 addresses only"))) {
      // Recognised by the library's wording alone: if those message endings change, the category
      // falls back to None.
      category = py::str("not_found");
    }
  }
  const TOrbistoTransportCause cause = pError.Cause();
  return ModuleState().MakeError(
      PyText(message), py::arg("kind") = KindName(pError.Kind()),
      py::arg("service") = PyText(pError.Provider()), py::arg("status_code") = pError.StatusCode(),
      py::arg("status_text") = PyText(pError.StatusText()),
      py::arg("method") = PyText(pError.Method()),
      py::arg("cause") = cause == TOrbistoTransportCause::None
                             ? py::object(py::none())
                             : py::object(py::str(TransportCauseText(cause))),
      py::arg("url") = PyText(url), py::arg("category") = category, py::arg("network") = network,
      py::arg("purpose") = purpose);
}

// Passes the same keywords as MakeLookupError, so Python code can read both errors alike, though
// no library exception lies behind this one.
py::object MissingAddressError(const std::string& pService) {
  return ModuleState().MakeError(
      PyText(kNoAddress), py::arg("kind") = "api", py::arg("service") = PyText(pService),
      py::arg("status_code") = 0, py::arg("status_text") = "", py::arg("method") = "",
      py::arg("cause") = py::none(), py::arg("url") = "", py::arg("category") = "invalid",
      py::arg("network") = py::none(), py::arg("purpose") = py::none());
}

void Raise(const py::object& pError) {
  // Throwing error_already_set picks up the error set here, so the two steps belong together and
  // the GIL must be held.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(pError.ptr())), pError.ptr());
  throw py::error_already_set();
}

std::function<void(const std::string&)> TWarnings::Sink() {
  // Captures the shared state instead of this object, and touches no Python, so worker threads can
  // call it without the GIL.
  return [state = FState](const std::string& pWarning) {
    const std::lock_guard<std::mutex> guard(state->Lock);
    state->Pending.push_back(pWarning);
  };
}

void TWarnings::Emit() {
  std::vector<std::string> pending;
  {
    const std::lock_guard<std::mutex> guard(FState->Lock);
    // Swapped out under the lock and emitted outside it, since a warning can run Python code while
    // another thread waits to add one.
    pending.swap(FState->Pending);
  }
  for (const std::string& warning : pending) {
    // Nonzero when a warning filter turns the warning into an exception; the remaining drained
    // warnings are then dropped. Level 2 attributes the warning to the caller of the Python
    // function that called in.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 2) != 0) {
      throw py::error_already_set();
    }
  }
}

TOrbistoBatchOptions MakeBatchOptions(const TBatchArgs& pArgs, TWarnings& pWarnings) {
  // One pace per service for the whole process: a rate holds across calls and threads.
  static const auto* pace =
      new std::shared_ptr<TOrbistoSharedPace>(std::make_shared<TOrbistoSharedPace>());
  TOrbistoBatchOptions options;
  if (pArgs.Chain.empty()) {
    throw py::value_error("the chain names no service");
  }
  bool offline = true;
  for (const std::string& name : pArgs.Chain) {
    const TOrbistoService& service = ServiceByName(name);
    options.Chain.push_back(service.Kind);
    // Stays true only while every service so far is offline; a single online one makes the cache
    // apply.
    offline = offline && service.Offline;
  }
  if (pArgs.Concurrency) {
    options.Concurrency = *pArgs.Concurrency;
  }
  // Without a rate the shared pace is not attached, so such a call neither waits on it nor uses it
  // up.
  if (pArgs.Rate) {
    options.Rate = *pArgs.Rate;
    options.SharedPace = *pace;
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
  if (pArgs.Database) {
    auto settings = std::make_shared<TOrbistoSettings>();
    settings->Database = pArgs.Database;
    options.Settings = std::move(settings);
  }
  // The offline database is never cached: a chain of it alone opens no file.
  if (offline || pArgs.Cache.is_none()) {
    return options;
  }
  // Text is a path; any other value counts by its truth, so False leaves the cache unset. Opening
  // comes last, after the checks above have had their chance to throw.
  if (py::isinstance<py::str>(pArgs.Cache)) {
    options.Cache = TOrbistoCache::Open(pArgs.Cache.cast<std::string>(), std::chrono::hours(24),
                                        pWarnings.Sink());
  } else if (pArgs.Cache.cast<bool>()) {
    options.Cache =
        TOrbistoCache::Open(TOrbistoCache::DefaultPath(), std::chrono::hours(24), pWarnings.Sink());
  }
  return options;
}

// Collects the keys of the whole chain, not just the first service, since an error can come from
// any of them.
TOrbistoKeyMask ChainMask(const TBatchArgs& pArgs) {
  std::vector<std::string> keys;
  for (const std::string& name : pArgs.Chain) {
    keys.push_back(ServiceKey(ServiceByName(name)));
  }
  return TOrbistoKeyMask(keys);
}

std::string FirstServiceID(const TBatchArgs& pArgs) {
  // An empty chain makes at() throw out_of_range; MakeBatchOptions rejects it with a clearer
  // ValueError if called first.
  return std::string(ServiceByName(pArgs.Chain.at(0)).ID);
}

std::shared_ptr<const TOrbistoDatabase> DatabaseOf(const py::object& pDatabase) {
  if (pDatabase.is_none()) {
    return nullptr;
  }
  return pDatabase.attr("_database").cast<const TPyDatabase&>().Get();
}

// Call with the GIL held. pBody runs on another thread without it and must acquire it before
// touching Python. pCancel can be called more than once, from different threads, with or without
// the GIL, so it must tolerate that and return without waiting for the body.
void RunWatchingSignals(const std::function<void()>& pBody, const std::function<void()>& pCancel) {
  TCallGuard call(pCancel);
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::exception_ptr failure;
  PyObject* signalType = nullptr;
  PyObject* signalValue = nullptr;
  PyObject* signalTrace = nullptr;
  // Only the main thread sees signals; the others just wait.
  const bool watch = PyThread_get_thread_ident() == gMainThread;
  {
    std::thread worker([&] {
      try {
        pBody();
      } catch (...) {
        // An exception leaving a thread function would terminate the process, so it is carried
        // over and rethrown after the join.
        failure = std::current_exception();
      }
      const std::lock_guard<std::mutex> guard(lock);
      done = true;
      changed.notify_all();
    });
    // Used by TReleaseGIL just before parking: the worker refers to locals of this frame, so it is
    // cancelled and joined first. After the normal join below it does nothing.
    const auto stop = [&] {
      if (worker.joinable()) {
        pCancel();
        worker.join();
      }
    };
    const TReleaseGIL release(stop);
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(lock);
        // Returns true as soon as the body is done, otherwise false after one poll interval. The
        // lock's scope ends before the GIL is requested, so the worker can still report
        // completion.
        if (changed.wait_for(guard, kSignalPoll, [&] { return done; })) {
          break;
        }
      }
      // After a signal the loop only waits for the cancelled body; a second fetch would overwrite
      // the exception already held.
      if (!watch || signalType != nullptr) {
        continue;
      }
      const py::gil_scoped_acquire acquire;
      // Runs pending Python signal handlers; nonzero means one raised, as Ctrl+C does with
      // KeyboardInterrupt. Fetching clears the error and keeps its references until they are
      // restored below.
      if (PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&signalType, &signalValue, &signalTrace);
        pCancel();
      }
    }
    // Joined while the GIL is still released, because the worker may need it to finish.
    worker.join();
  }
  // The signal wins over a failure of the body, which may be no more than the effect of the
  // cancel.
  if (signalType != nullptr) {
    PyErr_Restore(signalType, signalValue, signalTrace);
    throw py::error_already_set();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  TCallGuard::ThrowIfShutDown();
}

}  // namespace orbisto::python

// What the units of the Python module share: the record's fields, errors as Python
// exceptions, the batch options, addresses as Python hands them over, and running library
// work with the GIL released while Python's signals, fork and shutdown are watched.
#pragma once

#include <pybind11/pybind11.h>

#include <orbisto/batch.h>
#include <orbisto/database.h>
#include <orbisto/interfaces.h>
#include <orbisto/masking.h>
#include <orbisto/record.h>
#include <orbisto/services.h>
#include <orbisto/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::python {

namespace py = pybind11;

// Python objects the module calls, found once while the module is imported. Never looked up
// on first use: an import started by one thread while others wait for the GIL deadlocks.
// Kept for the life of the process (no destructor runs at the interpreter's exit).
struct TModuleState {
  py::object FromISO;            // datetime.datetime.fromisoformat
  py::object MakeError;          // orbisto._errors._from_library
  py::object NotFound;           // orbisto._errors.AddressNotFoundError
  py::object MakeResult;         // orbisto._types.Result
  py::object MakeAttempt;        // orbisto._types.Attempt
  py::object IPAddress;          // (ipaddress.IPv4Address, ipaddress.IPv6Address)
  std::vector<py::object> Keys;  // the record's keys, interned
};
void InitModuleState();
const TModuleState& ModuleState();

// The record field of a key; ValueError naming the keys for an unknown one.
const TOrbistoFieldInfo& FieldByKey(std::string_view pKey);

// Library text as a Python str; bytes that are not UTF-8 become U+FFFD rather than an error.
py::str PyText(std::string_view pText);
// The record as a dict of its sixteen keys: str or None (a text the answer lacks), floats
// for the coordinates, an aware datetime for "datetime". pMask hides keys a service echoed.
py::dict RecordToDict(const IOrbistoResponse& pRecord, const TOrbistoKeyMask& pMask);

// An address as Python code hands one over: str, bytes, or an ipaddress address; false for
// a missing one (None, NaN, pd.NA); TypeError for anything else. Needs the GIL.
bool AddressFrom(PyObject* pItem, std::string& pAddress);
// A missing address's failure text.
inline constexpr std::string_view kNoAddress = "no address";

// The service a name or ID picks ("mmdb", "IPInfo", "#IPINFO"); ValueError for none.
const TOrbistoService& ServiceByName(const std::string& pName);
// The access key the service's provider reads now, so its errors can be masked.
std::string ServiceKey(const TOrbistoService& pService);

// A failure kind's name in Python: "http", "api", "json_invalid", "no_content", ...
std::string KindName(TOrbistoExceptionKind pKind);
// The orbisto.Error (a subclass by failure kind and, for the address itself, by why it has
// no record) for a library error about pAddress (nullopt: none was given), key masked.
py::object MakeLookupError(const EOrbistoRequestException& pError,
                           const std::optional<std::string_view>& pAddress,
                           const TOrbistoKeyMask& pMask);
// The failure of a missing address, as pService would report a refused one.
py::object MissingAddressError(const std::string& pService);
// Raises the Python exception object.
[[noreturn]] void Raise(const py::object& pError);

// Warnings the library hands over from any thread, shown by Python on its own thread.
class TWarnings {
 public:
  std::function<void(const std::string&)> Sink();
  // With the GIL held: each pending warning as a RuntimeWarning.
  void Emit();

 private:
  struct TState {
    std::mutex Lock;
    std::vector<std::string> Pending;
  };
  std::shared_ptr<TState> FState = std::make_shared<TState>();
};

// An orbisto.Database: the library's object until closed (lookups already running keep it).
class TPyDatabase {
 public:
  explicit TPyDatabase(std::shared_ptr<const TOrbistoDatabase> pDatabase)
      : FDatabase(std::move(pDatabase)) {}
  // ValueError once closed.
  std::shared_ptr<const TOrbistoDatabase> Get() const;
  void Close() { FDatabase.reset(); }
  bool Closed() const { return !FDatabase; }

 private:
  std::shared_ptr<const TOrbistoDatabase> FDatabase;
};
// The database an orbisto.Database (or None: the process default) stands for.
std::shared_ptr<const TOrbistoDatabase> DatabaseOf(const py::object& pDatabase);

struct TBatchArgs {
  std::vector<std::string> Chain;
  std::optional<int> Concurrency;
  std::optional<double> Rate;
  std::optional<int> Retries;
  std::optional<std::int32_t> TimeoutMs;
  std::optional<std::string> Language;
  py::object Cache;  // False/None: none; True: the default file; str: that file (absolute)
  bool Ordered = true;
  std::shared_ptr<const TOrbistoDatabase> Database;  // nullptr: the process default
};

// The engine's options for the arguments; ValueError for what cannot run.
TOrbistoBatchOptions MakeBatchOptions(const TBatchArgs& pArgs, TWarnings& pWarnings);
// The keys of the chain's services, for masking the batch's records and errors.
TOrbistoKeyMask ChainMask(const TBatchArgs& pArgs);
// The ID of the chain's first service, which refuses what is not an address.
std::string FirstServiceID(const TBatchArgs& pArgs);

// Every call into the library from Python holds one: it refuses to start once the
// interpreter is shutting down (RuntimeError), and lets the shutdown cancel what is running.
class TCallGuard {
 public:
  // pCancel, when set, is called (from another thread) should the interpreter shut down
  // while the guard lives; the shutdown waits a little for the calls pWaited to end.
  explicit TCallGuard(std::function<void()> pCancel = {}, bool pWaited = true);
  ~TCallGuard();
  TCallGuard(const TCallGuard&) = delete;
  TCallGuard& operator=(const TCallGuard&) = delete;

  // RuntimeError when the shutdown came meanwhile: what it cancelled is not a result.
  static void ThrowIfShutDown();

 private:
  std::uint64_t FID = 0;
  bool FWaited;
};

// The GIL released for a scope. Taking it back once the interpreter is finalizing would end
// the thread by unwinding it through C++ frames (an abort): such a thread runs pBeforePark,
// which must stop whatever it started, and then sleeps until the process exits.
class TReleaseGIL {
 public:
  explicit TReleaseGIL(std::function<void()> pBeforePark = {});
  ~TReleaseGIL() noexcept(false);
  TReleaseGIL(const TReleaseGIL&) = delete;
  TReleaseGIL& operator=(const TReleaseGIL&) = delete;

 private:
  PyThreadState* FState;
  std::function<void()> FBeforePark;
};
bool InterpreterFinalizing() noexcept;

// The module's own locks taken by fork and released on both sides.
void InstallForkHandlers();

// Runs pBody on a thread of its own with the GIL released, looking at Python's signals every
// few milliseconds meanwhile; a signal's exception (KeyboardInterrupt) calls pCancel, waits
// for pBody to end, and is raised. An exception from pBody is raised as it is.
void RunWatchingSignals(const std::function<void()>& pBody, const std::function<void()>& pCancel);

void DefineLookup(py::module_& pModule);
void DefineStream(py::module_& pModule);
void DefineColumns(py::module_& pModule);
void DefineDatabase(py::module_& pModule);

}  // namespace orbisto::python

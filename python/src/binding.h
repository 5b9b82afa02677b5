// What the units of the Python module share: the record's fields, errors as Python
// exceptions, the batch options, and running library work while Python's signals are watched.
#pragma once

#include <pybind11/pybind11.h>

#include <orbisto/batch.h>
#include <orbisto/interfaces.h>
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

// The record field of a key; ValueError naming the keys for an unknown one.
const TOrbistoFieldInfo& FieldByKey(std::string_view pKey);

// Library text as a Python str; bytes that are not UTF-8 become U+FFFD rather than an error.
py::str PyText(std::string_view pText);
// The record as a dict of its sixteen keys: str values, floats for the coordinates, an aware
// datetime for "datetime".
py::dict RecordToDict(const IOrbistoResponse& pRecord);

// The service a name or ID picks ("mmdb", "IPInfo", "#IPINFO"); ValueError for none.
const TOrbistoService& ServiceByName(const std::string& pName);
// The access key the service's provider reads now, so its errors can be masked.
std::string ServiceKey(const TOrbistoService& pService);

// A failure kind's name in Python: "http", "api", "json_invalid", "no_content", ...
std::string KindName(TOrbistoExceptionKind pKind);
// The Python LookupError (a subclass by failure kind) for a library error, key masked.
py::object MakeLookupError(const EOrbistoRequestException& pError, const std::string& pKey);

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

struct TBatchArgs {
  std::vector<std::string> Chain;
  std::optional<int> Concurrency;
  std::optional<double> Rate;
  std::optional<int> Retries;
  std::optional<std::int32_t> TimeoutMs;
  std::optional<std::string> Language;
  py::object Cache;  // False/None: none; True: the default file; str: that file
  bool Ordered = true;
};

// The engine's options for the arguments; ValueError for what cannot run.
TOrbistoBatchOptions MakeBatchOptions(const TBatchArgs& pArgs, TWarnings& pWarnings);
// Each chain service's ID with its key, for masking the batch's errors.
using TChainKeys = std::vector<std::pair<std::string, std::string>>;
TChainKeys ChainKeys(const TBatchArgs& pArgs);
// The key of the service with that ID; empty when it has none.
const std::string& KeyOf(const TChainKeys& pKeys, const std::string& pID);

// Runs pBody on a thread of its own with the GIL released, looking at Python's signals every
// few milliseconds meanwhile; a signal's exception (KeyboardInterrupt) calls pCancel, waits
// for pBody to end, and is raised. An exception from pBody is raised as it is.
void RunWatchingSignals(const std::function<void()>& pBody, const std::function<void()>& pCancel);

void DefineLookup(py::module_& pModule);
void DefineStream(py::module_& pModule);
void DefineColumns(py::module_& pModule);

}  // namespace orbisto::python

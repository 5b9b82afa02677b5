/*
 * Runs one address through one service and gives Python the record as a dict, and also lists the
 * services and the offline files. Lookup and Get share LookUp, which returns a failed request as
 * an error object instead of raising it, so that the two can treat it differently. Offline
 * services run on the calling thread without the GIL; the others run under a signal watcher that
 * can cancel them. Python objects are made only before and after the request itself.
 */
#include <orbisto/addresses.h>
#include <orbisto/cancel.h>
#include <orbisto/offline.h>
#include <orbisto/orbisto.h>

#include <pybind11/stl.h>

#include "binding.h"

namespace orbisto::python {

namespace {

// The record of one lookup, or the error it raised (not raised yet).
struct TOutcome {
  // LookUp fills one of the two and leaves the other None, so callers test Error first.
  py::object Record = py::none();
  py::object Error = py::none();
};

// A timeout out of range throws at once, being misuse; a missing or refused address and a failed
// request come back in Error.
TOutcome LookUp(const py::handle& pAddress, const std::string& pService,
                const std::optional<std::string>& pLanguage,
                const std::optional<std::int32_t>& pTimeoutMs) {
  const TOrbistoService& service = ServiceByName(pService);
  // Zero is refused as well as negative numbers. Without a value the provider keeps its own
  // timeout.
  if (pTimeoutMs && *pTimeoutMs <= 0) {
    throw py::value_error("timeout_ms must be positive");
  }
  std::string address;
  if (!AddressFrom(pAddress.ptr(), address)) {
    return {py::none(), MissingAddressError(std::string(service.ID))};
  }
  const std::string key = ServiceKey(service);
  // Built from this service's key and handed to both the record and the error conversion, so that
  // a key a service echoes is masked in either.
  const TOrbistoKeyMask mask(std::vector<std::string>{key});
  // What is not an address, or is one no service locates, is never sent: the same refusal
  // as a batch gives.
  if (const TOrbistoAddressCheck check = OrbistoCheckAddress(address); check.Address.empty()) {
    // Made by hand so that a refusal passes through MakeLookupError just as an exception from
    // Execute does.
    const EOrbistoRequestException refusal(orbEXCEPTION_API, std::string(service.ID), {}, 0, {}, {},
                                           check.Refusal);
    return {py::none(), MakeLookupError(refusal, address, mask)};
  }
  const std::shared_ptr<IOrbisto> orbisto = TOrbisto::New();
  const std::shared_ptr<IOrbistoProvider> provider =
      orbisto->SetIP(address)->SelectProvider(service.Kind);
  if (pTimeoutMs) {
    provider->SetTimeout(*pTimeoutMs);
  }
  const std::shared_ptr<IOrbistoRequest> request = provider->GetRequest();
  if (pLanguage) {
    request->SetResponseLanguage(*pLanguage);
  }

  std::shared_ptr<IOrbistoResponse> record;
  std::optional<EOrbistoRequestException> error;
  // Touches C++ objects only, so it can run without the GIL. An exception of another type than the
  // one caught here is not turned into an outcome.
  const auto execute = [&] {
    try {
      record = request->Execute();
    } catch (const EOrbistoRequestException& pError) {
      error.emplace(pError);
    }
  };
  if (service.Offline) {
    // Microseconds: not worth a thread to watch for signals.
    const TCallGuard call;
    const TReleaseGIL release;
    execute();
  } else {
    // Shared by the two functions below: one runs the request under the token, the other cancels
    // it.
    const auto token = std::make_shared<TOrbistoCancelToken>();
    RunWatchingSignals(
        [&] {
          // Opened inside the work function so that the token is in effect where Execute runs.
          const TOrbistoCancelScope scope(token);
          execute();
        },
        [token] { token->Cancel(); });
  }
  // MakeLookupError and RecordToDict create Python objects, so they wait until the request is over
  // and the GIL is held again.
  if (error) {
    return {py::none(), MakeLookupError(*error, address, mask)};
  }
  return {RecordToDict(*record, mask), py::none()};
}

py::object Lookup(const py::handle& pAddress, const std::string& pService,
                  const std::optional<std::string>& pLanguage,
                  const std::optional<std::int32_t>& pTimeoutMs) {
  TOutcome outcome = LookUp(pAddress, pService, pLanguage, pTimeoutMs);
  if (!outcome.Error.is_none()) {
    Raise(outcome.Error);
  }
  return outcome.Record;
}

// As Lookup, but None for an address that has no record (special-purpose ones included).
py::object Get(const py::handle& pAddress, const std::string& pService,
               const std::optional<std::string>& pLanguage,
               const std::optional<std::int32_t>& pTimeoutMs) {
  TOutcome outcome = LookUp(pAddress, pService, pLanguage, pTimeoutMs);
  if (outcome.Error.is_none()) {
    return outcome.Record;
  }
  // The answer is 1, 0, or -1 with a Python error set, so the failure is sorted out before the
  // result counts as a match.
  const int notFound = PyObject_IsInstance(outcome.Error.ptr(), ModuleState().NotFound.ptr());
  if (notFound < 0) {
    throw py::error_already_set();
  }
  if (notFound != 0) {
    return py::none();
  }
  // Errors other than NotFound, such as a failed request, are raised as Lookup raises them.
  Raise(outcome.Error);
}

py::list Services() {
  py::list services;
  for (const TOrbistoService& service : OrbistoServices()) {
    py::dict row;
    row["name"] = PyText(service.Name);
    row["id"] = PyText(service.ID);
    row["caption"] = PyText(service.Caption);
    row["offline"] = service.Offline;
    row["needs_key"] = service.NeedsKey();
    row["key_placement"] = PyText(KeyPlacementText(service.KeyPlacement));
    // None tells a service that takes no key from one whose key has a setting.
    row["key_setting"] =
        service.NeedsKey() ? py::object(PyText(service.KeySetting)) : py::object(py::none());
    row["default_url"] = PyText(service.DefaultURL);
    row["default_language"] = PyText(service.DefaultLanguage);
    row["attribution"] = PyText(service.Attribution);
    services.append(row);
  }
  return services;
}

// Gives the same keys as FileRow in database.cpp, so a change to one belongs in the other. The
// files are those of the library's offline database, not of a _Database object, and are gathered
// without the GIL before the rows are built.
py::list DatabaseInfo() {
  std::vector<TOrbistoDatabaseFile> files;
  {
    const TCallGuard call;
    const TReleaseGIL release;
    files = OrbistoOfflineDatabaseFiles();
  }
  py::list rows;
  for (const TOrbistoDatabaseFile& file : files) {
    py::dict row;
    row["role"] = PyText(file.Role);
    row["setting"] =
        file.Setting.empty() ? py::object(py::none()) : py::object(PyText(file.Setting));
    row["path"] = PyText(file.Path);
    row["usable"] = file.Usable;
    row["type"] = PyText(file.Type);
    row["build_date"] = PyText(file.BuildDate);
    row["problem"] =
        file.Problem.empty() ? py::object(py::none()) : py::object(PyText(file.Problem));
    rows.append(row);
  }
  return rows;
}

}  // namespace

// language and timeout_ms can be passed by keyword only; address and service may be positional.
void DefineLookup(py::module_& pModule) {
  pModule.def("lookup", &Lookup, py::arg("address"), py::arg("service") = "mmdb", py::kw_only(),
              py::arg("language") = py::none(), py::arg("timeout_ms") = py::none(),
              "One address through one service; the record as a dict.");
  pModule.def("get", &Get, py::arg("address"), py::arg("service") = "mmdb", py::kw_only(),
              py::arg("language") = py::none(), py::arg("timeout_ms") = py::none(),
              "As lookup, but None for an address that has no record.");
  pModule.def("services", &Services, "Every service, in the library's order.");
  pModule.def("db_info", &DatabaseInfo, "The offline database's files and their metadata.");
}

}  // namespace orbisto::python

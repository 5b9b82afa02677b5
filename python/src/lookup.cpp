#include <orbisto/cancel.h>
#include <orbisto/offline.h>
#include <orbisto/orbisto.h>

#include <pybind11/stl.h>

#include "binding.h"

namespace orbisto::python {

namespace {

[[noreturn]] void Raise(const py::object& pError) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(pError.ptr())), pError.ptr());
  throw py::error_already_set();
}

py::dict Lookup(const std::string& pAddress, const std::string& pService,
                const std::optional<std::string>& pLanguage,
                const std::optional<std::int32_t>& pTimeoutMs) {
  const TOrbistoService& service = ServiceByName(pService);
  const std::shared_ptr<IOrbisto> orbisto = TOrbisto::New();
  const std::shared_ptr<IOrbistoProvider> provider =
      orbisto->SetIP(pAddress)->SelectProvider(service.Kind);
  if (pTimeoutMs) {
    if (*pTimeoutMs <= 0) {
      throw py::value_error("timeout_ms must be positive");
    }
    provider->SetTimeout(*pTimeoutMs);
  }
  const std::shared_ptr<IOrbistoRequest> request = provider->GetRequest();
  if (pLanguage) {
    request->SetResponseLanguage(*pLanguage);
  }

  std::shared_ptr<IOrbistoResponse> record;
  std::optional<EOrbistoRequestException> error;
  const auto execute = [&] {
    try {
      record = request->Execute();
    } catch (const EOrbistoRequestException& pError) {
      error.emplace(pError);
    }
  };
  if (service.Offline) {
    // Microseconds: not worth a thread to watch for signals.
    py::gil_scoped_release release;
    execute();
  } else {
    const auto token = std::make_shared<TOrbistoCancelToken>();
    RunWatchingSignals(
        [&] {
          const TOrbistoCancelScope scope(token);
          execute();
        },
        [&] { token->Cancel(); });
  }
  if (error) {
    Raise(MakeLookupError(*error, provider->GetAPIKey()));
  }
  return RecordToDict(*record);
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
    row["key_setting"] =
        service.NeedsKey() ? py::object(PyText(service.KeySetting)) : py::object(py::none());
    row["default_url"] = PyText(service.DefaultURL);
    row["default_language"] = PyText(service.DefaultLanguage);
    row["attribution"] = PyText(service.Attribution);
    services.append(row);
  }
  return services;
}

py::list DatabaseInfo() {
  std::vector<TOrbistoDatabaseFile> files;
  {
    py::gil_scoped_release release;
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

void DefineLookup(py::module_& pModule) {
  pModule.def("lookup", &Lookup, py::arg("address"), py::arg("service") = "mmdb", py::kw_only(),
              py::arg("language") = py::none(), py::arg("timeout_ms") = py::none(),
              "One address through one service; the record as a dict.");
  pModule.def("services", &Services, "Every service, in the library's order.");
  pModule.def("db_info", &DatabaseInfo, "The offline database's files and their metadata.");
}

}  // namespace orbisto::python

// orbisto.Database: the library's offline database object, opened from paths a program
// names, handed to lookups, lookup_many and the column lookups.
#include <orbisto/database.h>
#include <orbisto/offline.h>

#include <pybind11/stl.h>

#include "binding.h"

namespace orbisto::python {

// Hands out a shared copy of the pointer, so a caller that holds it keeps the database alive even
// if this object drops its own while the GIL is released. An empty pointer becomes ValueError in
// Python.
std::shared_ptr<const TOrbistoDatabase> TPyDatabase::Get() const {
  if (!FDatabase) {
    throw py::value_error("the database is closed");
  }
  return FDatabase;
}

namespace {

// os.fspath takes a str, bytes or an object with __fspath__ and raises TypeError for the rest;
// that error leaves here as a Python exception.
std::string PathOf(const py::object& pPath) {
  return py::module_::import("os").attr("fspath")(pPath).cast<std::string>();
}

// Constructor of _Database. The main data comes from one of three sources: the settings when
// nothing is named, one city file, or an ipv4 and ipv6 pair; asn and zones are then laid over
// whichever was chosen.
std::unique_ptr<TPyDatabase> Open(const py::object& pCity, const py::object& pASN,
                                  const py::object& pZones, const py::object& pIPv4,
                                  const py::object& pIPv6) {
  const TCallGuard call;
  TOrbistoDatabasePaths paths;
  // asn and zones do not count as naming the main data: given asn alone, the city or IPv4 and IPv6
  // files still come from the settings.
  const bool named = !pCity.is_none() || !pIPv4.is_none() || !pIPv6.is_none();
  if (!named) {
    // What the settings name (or the installed data), checked now rather than at each lookup.
    paths = TOrbistoDatabase::FromEnvironment()->Paths();
    // One file serving both families is handed on as the city file: with both paths "/d/c.mmdb",
    // CityFile becomes "/d/c.mmdb" and the pair is emptied. The test for empty keeps two unset
    // paths from matching as one file.
    if (!paths.IPv4File.empty() && paths.IPv4File == paths.IPv6File) {
      paths.CityFile = paths.IPv4File;
      paths.IPv4File.clear();
      paths.IPv6File.clear();
    }
  } else if (!pCity.is_none()) {
    if (!pIPv4.is_none() || !pIPv6.is_none()) {
      throw py::value_error("give city, or ipv4 and ipv6, not both");
    }
    paths.CityFile = PathOf(pCity);
  } else {
    if (pIPv4.is_none() || pIPv6.is_none()) {
      throw py::value_error("ipv4 and ipv6 go together");
    }
    paths.IPv4File = PathOf(pIPv4);
    paths.IPv6File = PathOf(pIPv6);
  }
  // Comes after the choice above so that a path given here replaces the one the settings supplied,
  // while None leaves that one in place.
  if (!pASN.is_none()) {
    paths.ASNFile = PathOf(pASN);
  }
  if (!pZones.is_none()) {
    paths.ZoneTable = PathOf(pZones);
  }
  std::shared_ptr<const TOrbistoDatabase> database;
  // The failure is copied out of the block below because turning it into a Python error needs the
  // GIL, which is released there.
  std::optional<EOrbistoRequestException> failure;
  {
    const TReleaseGIL release;
    try {
      database = TOrbistoDatabase::Open(paths);
    } catch (const EOrbistoRequestException& pError) {
      failure.emplace(pError);
    }
  }
  if (failure) {
    // Opening concerns no single address and uses no key, hence no address and an empty mask.
    Raise(MakeLookupError(*failure, std::nullopt, TOrbistoKeyMask()));
  }
  return std::make_unique<TPyDatabase>(std::move(database));
}

// Shared body of lookup and get. They differ in one case: with pNoneIfNotFound a NotFound error
// becomes None instead of being raised.
py::object LookUp(const TPyDatabase& pSelf, const py::handle& pAddress,
                  const std::optional<std::string>& pLanguage, bool pNoneIfNotFound) {
  // Held for the whole call: another thread may run close while the GIL is released below, and
  // this copy keeps the database alive until the record is read.
  const std::shared_ptr<const TOrbistoDatabase> database = pSelf.Get();
  std::string address;
  if (!AddressFrom(pAddress.ptr(), address)) {
    Raise(MissingAddressError("#MMDB"));
  }
  std::shared_ptr<IOrbistoResponse> record;
  std::optional<EOrbistoRequestException> failure;
  {
    const TCallGuard call;
    const TReleaseGIL release;
    try {
      // No language and an empty one are the same here.
      record = database->LookUp(address, pLanguage.value_or(""));
    } catch (const EOrbistoRequestException& pError) {
      failure.emplace(pError);
    }
  }
  if (failure) {
    const py::object error = MakeLookupError(*failure, address, TOrbistoKeyMask());
    // PyObject_IsInstance answers 1, 0, or -1 with a Python error set; that error has to be thrown
    // on before the result is used as a yes or no.
    const int notFound = PyObject_IsInstance(error.ptr(), ModuleState().NotFound.ptr());
    if (notFound < 0) {
      throw py::error_already_set();
    }
    if (pNoneIfNotFound && notFound != 0) {
      return py::none();
    }
    Raise(error);
  }
  return RecordToDict(*record, TOrbistoKeyMask());
}

py::dict FileRow(const TOrbistoDatabaseFile& pFile) {
  py::dict row;
  row["role"] = PyText(pFile.Role);
  row["setting"] =
      pFile.Setting.empty() ? py::object(py::none()) : py::object(PyText(pFile.Setting));
  row["path"] = PyText(pFile.Path);
  row["usable"] = pFile.Usable;
  row["type"] = PyText(pFile.Type);
  row["build_date"] = PyText(pFile.BuildDate);
  row["problem"] =
      pFile.Problem.empty() ? py::object(py::none()) : py::object(PyText(pFile.Problem));
  return row;
}

}  // namespace

// The rows are built after the block, since the files are read without the GIL and Python objects
// may not be made without it.
py::list DatabaseFiles(const TOrbistoDatabase& pDatabase) {
  std::vector<TOrbistoDatabaseFile> files;
  {
    const TCallGuard call;
    const TReleaseGIL release;
    files = pDatabase.Files();
  }
  py::list rows;
  for (const TOrbistoDatabaseFile& file : files) {
    rows.append(FileRow(file));
  }
  return rows;
}

// The constructor arguments have no defaults, so the caller passes all five, None included.
// lookup, get, files and paths go through Get and raise ValueError once the database is closed;
// closed and close do not.
void DefineDatabase(py::module_& pModule) {
  py::class_<TPyDatabase>(pModule, "_Database")
      .def(py::init(&Open), py::arg("city"), py::arg("asn"), py::arg("zones"), py::arg("ipv4"),
           py::arg("ipv6"))
      .def(
          "lookup",
          [](const TPyDatabase& pSelf, const py::handle& pAddress,
             const std::optional<std::string>& pLanguage) {
            return LookUp(pSelf, pAddress, pLanguage, false);
          },
          py::arg("address"), py::arg("language") = py::none())
      .def(
          "get",
          [](const TPyDatabase& pSelf, const py::handle& pAddress,
             const std::optional<std::string>& pLanguage) {
            return LookUp(pSelf, pAddress, pLanguage, true);
          },
          py::arg("address"), py::arg("language") = py::none())
      .def("files", [](const TPyDatabase& pSelf) { return DatabaseFiles(*pSelf.Get()); })
      .def("paths",
           [](const TPyDatabase& pSelf) {
             const TOrbistoDatabasePaths& paths = pSelf.Get()->Paths();
             py::dict row;
             const auto text = [](const std::string& pPath) {
               return pPath.empty() ? py::object(py::none()) : py::object(PyText(pPath));
             };
             // A file that serves both families is reported as city, the way it can be passed to
             // the constructor: with both paths "/d/c.mmdb", ipv4 and ipv6 are None.
             const bool single = paths.IPv4File == paths.IPv6File;
             row["city"] = text(single ? paths.IPv4File : paths.CityFile);
             row["ipv4"] = text(single ? std::string() : paths.IPv4File);
             row["ipv6"] = text(single ? std::string() : paths.IPv6File);
             row["asn"] = text(paths.ASNFile);
             row["zones"] = text(paths.ZoneTable);
             return row;
           })
      .def_property_readonly("closed", [](const TPyDatabase& pSelf) { return pSelf.Closed(); })
      .def("close", [](TPyDatabase& pSelf) { pSelf.Close(); });
}

}  // namespace orbisto::python

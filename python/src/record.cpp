#include <vector>

#include "binding.h"

namespace orbisto::python {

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

py::str PyText(std::string_view pText) {
  PyObject* text =
      PyUnicode_DecodeUTF8(pText.data(), static_cast<Py_ssize_t>(pText.size()), "replace");
  if (text == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(text);
}

py::dict RecordToDict(const IOrbistoResponse& pRecord) {
  static const auto* fromISO =
      new py::object(py::module_::import("datetime").attr("datetime").attr("fromisoformat"));
  // The keys made once, as interned str; kept for the life of the process.
  static const auto* keys = [] {
    auto* made = new std::vector<py::object>;
    for (const TOrbistoFieldInfo& field : kOrbistoFields) {
      made->push_back(py::reinterpret_steal<py::object>(
          PyUnicode_InternFromString(std::string(field.Key).c_str())));
    }
    return made;
  }();
  py::dict record;
  for (std::size_t at = 0; at < kOrbistoFields.size(); ++at) {
    const TOrbistoFieldInfo& field = kOrbistoFields[at];
    switch (field.Kind) {
      case TOrbistoFieldKind::Text:
        record[(*keys)[at]] = PyText(OrbistoFieldText(pRecord, field.Field));
        break;
      case TOrbistoFieldKind::Number:
        record[(*keys)[at]] =
            py::float_(static_cast<double>(OrbistoFieldNumber(pRecord, field.Field).value_or(0)));
        break;
      case TOrbistoFieldKind::DateTime:
        record[(*keys)[at]] = (*fromISO)(PyText(OrbistoFieldText(pRecord, field.Field)));
        break;
    }
  }
  return record;
}

}  // namespace orbisto::python

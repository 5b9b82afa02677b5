/*
 * Converts the library's text and records to Python objects; callers must hold the GIL.
 */
#include "binding.h"

namespace orbisto::python {

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so a service's bad text cannot
// fail a lookup.
py::str PyText(std::string_view pText) {
  PyObject* text =
      PyUnicode_DecodeUTF8(pText.data(), static_cast<Py_ssize_t>(pText.size()), "replace");
  if (text == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(text);
}

py::dict RecordToDict(const IOrbistoResponse& pRecord, const TOrbistoKeyMask& pMask) {
  const TModuleState& state = ModuleState();
  py::dict record;
  // state.Keys runs parallel to kOrbistoFields: the same index gives a field and its dict key.
  for (std::size_t at = 0; at < kOrbistoFields.size(); ++at) {
    const TOrbistoFieldInfo& field = kOrbistoFields[at];
    switch (field.Kind) {
      case TOrbistoFieldKind::Text: {
        std::string text = OrbistoFieldText(pRecord, field.Field);
        // Masking comes before the text reaches Python; text that is then empty becomes None.
        if (!pMask.Empty()) {
          pMask.ApplyToRecord(text);
        }
        record[state.Keys[at]] = text.empty() ? py::object(py::none()) : PyText(text);
        break;
      }
      case TOrbistoFieldKind::Number: {
        // A missing number becomes None, which keeps it apart from a real 0.
        const std::optional<long double> value = OrbistoFieldNumber(pRecord, field.Field);
        record[state.Keys[at]] =
            value ? py::object(py::float_(static_cast<double>(*value))) : py::object(py::none());
        break;
      }
      case TOrbistoFieldKind::DateTime:
        record[state.Keys[at]] = state.FromISO(PyText(OrbistoFieldText(pRecord, field.Field)));
        break;
    }
  }
  return record;
}

}  // namespace orbisto::python

/*
 * Turns the field keys of a command line into field values and reads those fields from a record as
 * masked text. The order the user gave is kept, and the first unknown or repeated name ends the
 * parse with std::invalid_argument.
 */
#include "cli/record.h"

#include <algorithm>
#include <stdexcept>

#include "cli/text.h"

namespace orbisto::cli {

std::vector<TOrbistoField> ParseFieldList(std::string_view pList) {
  std::vector<TOrbistoField> fields;
  for (const std::string& name : SplitList(pList, ',')) {
    const TOrbistoFieldInfo* field = FindOrbistoField(name);
    if (field == nullptr) {
      std::string message = "unknown field \"" + TerminalSafe(name) + "\"; the fields are ";
      for (const TOrbistoFieldInfo& known : kOrbistoFields) {
        message += known.Key;
        message += known.Field == kOrbistoFields.back().Field ? "" : ", ";
      }
      throw std::invalid_argument(message);
    }
    // Compares the field found, not its spelling, so one key in two letter cases also counts as
    // named twice.
    if (std::find(fields.begin(), fields.end(), field->Field) != fields.end()) {
      throw std::invalid_argument("\"" + TerminalSafe(name) + "\" is named twice");
    }
    fields.push_back(field->Field);
  }
  return fields;
}

std::vector<TOrbistoField> AllFields() {
  std::vector<TOrbistoField> fields;
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    fields.push_back(field.Field);
  }
  return fields;
}

std::string FieldText(const IOrbistoResponse& pRecord, TOrbistoField pField,
                      const TOrbistoKeyMask& pMask) {
  std::string text = OrbistoFieldText(pRecord, pField);
  // Numbers skip the mask, which could otherwise alter digits that happen to match.
  if (OrbistoFieldInfo(pField).Kind != TOrbistoFieldKind::Number) {
    pMask.ApplyToRecord(text);
  }
  return text;
}

}  // namespace orbisto::cli

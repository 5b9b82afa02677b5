/*
 * Turns a record's JSON into text slots indexed like kRecordKeys, and turns field names into the
 * same indexes. ReadRecordFields streams the JSON through TFieldReader, where key picks a slot and
 * the value callback after it fills that slot, so no document tree is built. The order of
 * kRecordKeys is what ties both halves together.
 */
#include "cli/record.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cli/text.h"

namespace orbisto::cli {

namespace {

// Reads a flat object's members into the record's slots, numbers by their own text.
class TFieldReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TFieldReader(TRecordFields& pFields) : FFields(pFields) {}

  // An unknown key selects kNone, so Store drops its value and parsing goes on.
  bool key(string_t& pKey) override {
    const auto found = std::find(kRecordKeys.begin(), kRecordKeys.end(), pKey);
    FSlot =
        found == kRecordKeys.end() ? kNone : static_cast<std::size_t>(found - kRecordKeys.begin());
    return true;
  }
  bool string(string_t& pValue) override { return Store(pValue, false); }
  // Takes the parser's source text instead of the double, which keeps the digits as written:
  // 37.7510 does not become 37.751.
  bool number_float(number_float_t, const string_t& pText) override { return Store(pText, true); }
  bool number_integer(number_integer_t pValue) override {
    return Store(std::to_string(pValue), true);
  }
  bool number_unsigned(number_unsigned_t pValue) override {
    return Store(std::to_string(pValue), true);
  }
  // Stores nothing, so a null field looks the same as an absent one: empty text, not a number.
  bool null() override { return true; }
  bool boolean(bool pValue) override { return Store(pValue ? "true" : "false", false); }
  bool binary(binary_t&) override { return true; }
  // Only the outermost object is accepted. Returning false for a nested one, as start_array does
  // for an array, stops the parse and makes sax_parse fail.
  bool start_object(std::size_t) override { return ++FDepth == 1; }
  bool end_object() override {
    --FDepth;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr std::size_t kNone = kRecordKeys.size();

  bool Store(const std::string& pText, bool pNumber) {
    if (FSlot != kNone) {
      FFields.Text[FSlot] = pText;
      FFields.Number[FSlot] = pNumber;
    }
    return true;
  }

  TRecordFields& FFields;
  std::size_t FSlot = kNone;
  int FDepth = 0;
};

}  // namespace

TRecordFields ReadRecordFields(const std::string& pRecordJSON) {
  TRecordFields fields;
  TFieldReader reader(fields);
  if (!nlohmann::json::sax_parse(pRecordJSON, &reader)) {
    return {};
  }
  return fields;
}

// Keeps the order and repeats of the list and ignores ASCII case: "city, IP" gives 9, 0. An empty
// list or a trailing comma yields an empty name, which raises as unknown.
std::vector<std::size_t> ParseFieldList(std::string_view pList) {
  std::vector<std::size_t> fields;
  for (const std::string& name : SplitList(pList, ',')) {
    const auto found = std::find_if(kRecordKeys.begin(), kRecordKeys.end(),
                                    [&](std::string_view key) { return SameTextASCII(key, name); });
    if (found == kRecordKeys.end()) {
      throw std::invalid_argument("unknown field \"" + TerminalSafe(name) +
                                  "\"; the fields are ip, provider, datetime, hostname, "
                                  "country_code, country_code3, country_name, country_flag, "
                                  "state, city, zip_code, latitude, longitude, timezone_name, "
                                  "timezone_offset, isp");
    }
    fields.push_back(static_cast<std::size_t>(found - kRecordKeys.begin()));
  }
  return fields;
}

std::vector<std::size_t> AllFields() {
  std::vector<std::size_t> fields(kRecordKeys.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i] = i;
  }
  return fields;
}

}  // namespace orbisto::cli

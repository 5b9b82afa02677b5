#include <orbisto/record.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "lookup/core/framework/provider.h"
#include "lookup/platform/clock.h"
#include "lookup/platform/json.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

bool ReadDigits(std::string_view pText, std::size_t pAt, std::size_t pCount, int& pValue) {
  if (pAt + pCount > pText.size()) {
    return false;
  }
  pValue = 0;
  for (const char c : pText.substr(pAt, pCount)) {
    if (c < '0' || c > '9') {
      return false;
    }
    pValue = pValue * 10 + (c - '0');
  }
  return true;
}

// "yyyy-mm-ddThh:nn:ss.zzz" and a zone, as the records write it: the wall-clock part is the
// local time the record was made, which is what a TDateTime holds.
std::optional<TDateTime> ParseRecordTime(std::string_view pText) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (pText.size() < 24 || pText[4] != '-' || pText[7] != '-' || pText[10] != 'T' ||
      pText[13] != ':' || pText[16] != ':' || pText[19] != '.' || !ReadDigits(pText, 0, 4, y) ||
      !ReadDigits(pText, 5, 2, mo) || !ReadDigits(pText, 8, 2, d) || !ReadDigits(pText, 11, 2, h) ||
      !ReadDigits(pText, 14, 2, mi) || !ReadDigits(pText, 17, 2, s) ||
      !ReadDigits(pText, 20, 3, ms) || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  const std::string_view zone = pText.substr(23);
  int zoneHours = 0, zoneMinutes = 0;
  const bool offset = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
                      ReadDigits(zone, 1, 2, zoneHours) && ReadDigits(zone, 4, 2, zoneMinutes);
  if (zone != "Z" && !offset) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  const long long day = std::chrono::sys_days{ymd}.time_since_epoch().count() + kUnixEpochDay;
  const long long msOfDay = ((h * 60LL + mi) * 60LL + s) * 1000LL + ms;
  return TDateTime{static_cast<double>(day) + static_cast<double>(msOfDay) / 86'400'000.0};
}

// A record read back from the JSON text a record wrote. The time stamp is kept as text, so
// the record writes itself exactly as it was stored, whatever the zone of this process.
class TOrbistoStoredRecord final : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

  bool Complete() const noexcept { return FComplete; }

 protected:
  void Parse() override;

 private:
  bool ReadFields(const TJSONObject& pObject);

  bool FComplete = false;
};

void TOrbistoStoredRecord::Parse() {
  const auto root = ParseJSONValue(FJSON);
  FComplete = root && root->IsObject() && ReadFields(root->AsObject());
}

bool TOrbistoStoredRecord::ReadFields(const TJSONObject& pObject) {
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    const TJSONValue* value = pObject.GetValue(field.Key);
    if (value == nullptr) {
      return false;
    }
    bool read = false;
    switch (field.Kind) {
      case TOrbistoFieldKind::Text:
      case TOrbistoFieldKind::DateTime:
        read = value->IsString();
        if (read) {
          std::string* place =
              field.Kind == TOrbistoFieldKind::Text ? TextField(field.Field) : &FStoredDateTime;
          *place = value->Text();
        }
        break;
      case TOrbistoFieldKind::Number:
        // null: the record had no position, and the coordinate stays unread.
        read = value->IsNull() ||
               (value->IsNumber() && TryStrToFloat(value->Text(), *NumberField(field.Field)));
        break;
    }
    if (!read) {
      return false;
    }
  }
  const auto time = ParseRecordTime(FStoredDateTime);
  if (!time) {
    return false;
  }
  FDateTime = *time;
  return true;
}

}  // namespace

std::string OrbistoStoredRecordText(const std::string& pRecordJSON) {
  // Texts escape every quote, so the keys can only appear as keys.
  constexpr std::string_view kLatitude = ",\"latitude\":";
  constexpr std::string_view kAfter = ",\"timezone_name\":";
  const std::size_t begin = pRecordJSON.find(kLatitude);
  const std::size_t end =
      begin == std::string::npos ? std::string::npos : pRecordJSON.find(kAfter, begin);
  if (end == std::string::npos) {
    return pRecordJSON;
  }
  return pRecordJSON.substr(0, begin) + ",\"latitude\":null,\"longitude\":null" +
         pRecordJSON.substr(end);
}

std::shared_ptr<IOrbistoResponse> OrbistoRecordFromJSON(const std::string& pRecordJSON) {
  auto response = TOrbistoResponseCustom::Create<TOrbistoStoredRecord>(pRecordJSON, {}, {});
  const auto* stored = static_cast<const TOrbistoStoredRecord*>(response.get());
  return stored->Complete() ? response : nullptr;
}

}  // namespace orbisto

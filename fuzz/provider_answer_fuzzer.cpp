// Every provider's answer check and mapping on one fuzzed 200 answer body: a lookup either
// builds a sound record or fails with exactly one of the pipeline's errors, and nothing else.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <orbisto/masking.h>
#include <orbisto/record.h>

#include "fuzz/offline_request.h"
#include "lookup/platform/json.h"
#include "lookup/platform/text.h"

namespace orbisto::fuzz {
namespace {

constexpr const char* kAddress = "203.0.113.7";
constexpr const char* kKey = "f00dfacefeedbeef0123456789abcdef";

struct TLookup {
  const TOrbistoService* Case;
  std::shared_ptr<IOrbistoProvider> Provider;
  std::shared_ptr<IOrbistoRequest> Request;  // executed again for every input
  TExchange Exchange;
};

std::vector<std::unique_ptr<TLookup>>& Lookups() {
  static std::vector<std::unique_ptr<TLookup>> sLookups = [] {
    std::vector<std::unique_ptr<TLookup>> lookups;
    for (const TOrbistoService* c : Providers()) {
      auto lookup = std::make_unique<TLookup>();
      lookup->Case = c;
      lookup->Provider = NewProvider(*c, kAddress);
      lookup->Provider->SetAPIKey(kKey);
      lookup->Request = lookup->Provider->GetRequest();
      lookups.push_back(std::move(lookup));
    }
    return lookups;
  }();
  return sLookups;
}

bool IsASCII(std::string_view pText) {
  for (const char c : pText) {
    if (static_cast<unsigned char>(c) > 127) {
      return false;
    }
  }
  return true;
}

// What the provider's own check reports for this answer, if anything: the same rules, written
// a second time from the other side.
bool ExpectedAPIError(const TOrbistoService& pCase, const std::string& pBody, std::string& pText) {
  if (pCase.AnswerCheck == TOrbistoAnswerCheck::None) {
    return false;
  }
  // The library reads the body trimmed as its JSON check sees it.
  const auto root = ParseJSONValue(TrimView(pBody));
  if (!root || !root->IsObject()) {
    return false;
  }
  if (pCase.AnswerCheck == TOrbistoAnswerCheck::StatusMember) {
    std::string text;
    if (!TryReadText(root.get(), pCase.ErrorMember, text) || text == "OK") {
      return false;
    }
    pText = CutText(text);
    return true;
  }
  bool success = true;
  if (!TryReadBoolean(root.get(), "success", success) || success) {
    return false;
  }
  const TJSONValue* detail = root->AsObject().GetValue(pCase.ErrorMember);
  if (detail == nullptr) {
    return false;
  }
  pText = CutText(detail->ToJSON());
  return true;
}

void CheckRecord(const TOrbistoService& pCase, const IOrbistoResponse& pRecord) {
  ORBISTO_FUZZ_CHECK(pRecord.GetIP() == kAddress);
  ORBISTO_FUZZ_CHECK(pRecord.GetProvider() == pCase.ID);
  const std::string json = pRecord.ToJSON();
  ORBISTO_FUZZ_CHECK(json == pRecord.ToJSON());
  ORBISTO_FUZZ_CHECK(IsASCII(json));
  const auto root = ParseJSONValue(json);
  ORBISTO_FUZZ_CHECK(root && root->IsObject());
  const auto& pairs = root->AsObject().Pairs();
  ORBISTO_FUZZ_CHECK(pairs.size() == kOrbistoFields.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const TOrbistoFieldInfo& field = kOrbistoFields[i];
    const TJSONValue& value = *pairs[i].Value;
    ORBISTO_FUZZ_CHECK(pairs[i].Name == field.Key);
    // Each field reads the same from the record as from its JSON: texts from a parsed answer
    // are always valid UTF-8, so they make the trip through the writer and back unchanged.
    ORBISTO_FUZZ_CHECK(value.Text() == OrbistoFieldText(pRecord, field.Field));
    if (field.Kind != TOrbistoFieldKind::Number) {
      ORBISTO_FUZZ_CHECK(value.IsString());
      continue;
    }
    ORBISTO_FUZZ_CHECK(value.IsNumber());
    // A coordinate is written with 15 significant digits, or as 0 when a double cannot hold it.
    long double written = -1;
    ORBISTO_FUZZ_CHECK(TryStrToFloat(value.Text(), written));
    // A record without a position gives no coordinates to read by field (its JSON keeps what
    // the answer had of them: 0, or a lone valid one).
    const auto number = OrbistoFieldNumber(pRecord, field.Field);
    if (!number) {
      ORBISTO_FUZZ_CHECK(!pRecord.HasPosition());
      continue;
    }
    const double expected = static_cast<double>(*number);
    if (!std::isfinite(expected)) {
      ORBISTO_FUZZ_CHECK(written == 0);
    } else {
      ORBISTO_FUZZ_CHECK(std::fabs(static_cast<double>(written) - expected) <=
                         std::fabs(expected) * 1e-14 + 1e-300);
    }
  }
}

void CheckError(const TOrbistoService& pCase, const TExchange& pExchange,
                const EOrbistoRequestException& pError, const std::string& pBody) {
  ORBISTO_FUZZ_CHECK(pError.Provider() == pCase.ID);
  ORBISTO_FUZZ_CHECK(pError.URL() == pExchange.URL);
  ORBISTO_FUZZ_CHECK(pError.Method() == pExchange.Method);
  ORBISTO_FUZZ_CHECK(pError.StatusCode() == 200);
  ORBISTO_FUZZ_CHECK(pError.StatusText() == "OK");
  const std::string message = pError.what();
  if (pBody.find(kKey) == std::string::npos) {
    ORBISTO_FUZZ_CHECK(message.find(kKey) == std::string::npos);
  }
  const std::string_view trimmed = TrimView(pBody);
  std::string apiText;
  switch (pError.Kind()) {
    case orbEXCEPTION_NO_CONTENT:
      ORBISTO_FUZZ_CHECK(trimmed.empty() && message == "Without content.");
      return;
    case orbEXCEPTION_JSON_INVALID:
      // The caps hold for every service; the plain check only where the service has it.
      ORBISTO_FUZZ_CHECK(!IsJSONValue(trimmed));
      ORBISTO_FUZZ_CHECK(message == "JSON invalid"
                             ? pCase.ChecksJSON
                             : message.starts_with("JSON invalid: the answer has more than "));
      return;
    case orbEXCEPTION_API:
      // A service that echoes the key has it masked in the message.
      ORBISTO_FUZZ_CHECK(ExpectedAPIError(pCase, pBody, apiText) &&
                         message == OrbistoMaskKey(apiText, kKey));
      return;
    case orbEXCEPTION_UNKNOWN: {
      // The only failure a 200 answer can cause in a provider's own code: JSON, not an object.
      const auto root = ParseJSONValue(trimmed);
      ORBISTO_FUZZ_CHECK(root && !root->IsObject() && message == "Invalid class typecast");
      return;
    }
    default:
      ORBISTO_FUZZ_CHECK(false);
  }
}

}  // namespace
}  // namespace orbisto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t pSize) {
  using namespace orbisto;
  using namespace orbisto::fuzz;
  const std::string body(reinterpret_cast<const char*>(pData), pSize);
  for (const auto& lookup : Lookups()) {
    lookup->Exchange.Answer = std::make_shared<TCannedAnswer>(200, "OK", body);
    const int sendsBefore = lookup->Exchange.Sends;
    std::shared_ptr<IOrbistoResponse> record;
    bool failed = false;
    try {
      record = ExecuteOffline(*lookup->Request, lookup->Exchange);
    } catch (const EOrbistoRequestException& e) {
      failed = true;
      CheckError(*lookup->Case, lookup->Exchange, e, body);
    }
    ORBISTO_FUZZ_CHECK(failed != (record != nullptr));
    ORBISTO_FUZZ_CHECK(lookup->Exchange.Sends == sendsBefore + 1);  // nothing retried
    if (record) {
      // Every check passed, so none of them may have had a reason to fail.
      std::string apiText;
      const std::string_view trimmed = TrimView(body);
      ORBISTO_FUZZ_CHECK(!trimmed.empty());
      ORBISTO_FUZZ_CHECK(!lookup->Case->ChecksJSON || IsJSONValue(trimmed));
      ORBISTO_FUZZ_CHECK(!ExpectedAPIError(*lookup->Case, body, apiText));
      const auto root = ParseJSONValue(trimmed);
      ORBISTO_FUZZ_CHECK(!root || root->IsObject());
      CheckRecord(*lookup->Case, *record);
    }
    lookup->Exchange.Answer.reset();
  }
  return 0;
}

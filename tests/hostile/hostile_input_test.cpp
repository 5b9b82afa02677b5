// Addresses, keys and languages that try to reshape a request: whatever they hold, every
// provider sends the same path segments, parameter names, header names and body members as
// for a plain lookup, with the hostile text arriving intact where the plain one was. A text
// that cannot be sent safely in a header is refused before anything goes out. And answers
// built to break a parser fail only as the pipeline's table says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <orbisto/services.h>
#include "lookup/platform/json.h"
#include "lookup/platform/text.h"
#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"
#include "tests/support/wire_shape.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using test::WireShape;
using enum TOrbistoProviderKind;

// Plain texts that stand where the hostile ones will, each found only where it was put.
constexpr const char* kPlainAddress = "8.8.8.8";
constexpr const char* kPlainKey = "K3YMARK";
constexpr const char* kPlainLanguage = "LANGMARK";

struct ProviderCase {
  TOrbistoProviderKind Kind;
  std::string_view Name;  // the settings' stem
};

// Every service that goes to the network, from the one table.
std::vector<ProviderCase> NetworkProviders() {
  std::vector<ProviderCase> cases;
  for (const TOrbistoService& service : OrbistoServices()) {
    if (!service.Offline) {
      cases.push_back({service.Kind, service.SettingName()});
    }
  }
  return cases;
}

void PrintTo(const ProviderCase& pCase, std::ostream* pOut) {
  *pOut << pCase.Name;
}

// The raw bytes of every request, before any server library could tidy them (cpp-httplib
// would also refuse the 10,000-character targets these tests send).
class Recorder {
 public:
  Recorder() : FService([this](RawConnection& c) { Serve(c); }) {}

  std::string BaseURL() const { return FService.BaseURL(); }
  std::size_t Connections() const { return FService.Connections(); }
  std::vector<std::string> Take() {
    std::lock_guard lock(FMutex);
    return std::exchange(FRequests, {});
  }

 private:
  void Serve(RawConnection& pConnection) {
    std::string request = pConnection.ReadRequest();
    if (request.empty()) {
      return;
    }
    {
      std::lock_guard lock(FMutex);
      FRequests.push_back(std::move(request));
    }
    pConnection.Write(RawAnswer(
        "HTTP/1.1 200 OK", {{"Content-Type", "application/json"}, {"Connection", "close"}}, "{}"));
  }

  std::mutex FMutex;
  std::vector<std::string> FRequests;
  RawService FService;  // last, so it stops before what its handler uses goes
};

// One request as a server acts on it.
struct Sent {
  std::string Method;
  WireShape Shape;
  FakeHeaders Headers;  // in order; Content-Length left out, it follows the body
  std::vector<std::pair<std::string, std::string>> Body;  // top-level members of a JSON body
  std::string RawBody;                                    // when the body is no JSON object
  bool DotSegment = false;  // a "." or ".." segment as sent, which a server folds away

  bool operator==(const Sent& pOther) const {
    return Method == pOther.Method && DotSegment == pOther.DotSegment &&
           Shape.Segments == pOther.Shape.Segments && Shape.Params == pOther.Shape.Params &&
           Shape.HasQuery == pOther.Shape.HasQuery &&
           Shape.HasFragment == pOther.Shape.HasFragment && Headers == pOther.Headers &&
           Body == pOther.Body && RawBody == pOther.RawBody;
  }
};

std::ostream& operator<<(std::ostream& pOut, const Sent& pSent) {
  pOut << pSent.Method << " segments[";
  for (const auto& segment : pSent.Shape.Segments) {
    pOut << ::testing::PrintToString(segment) << " ";
  }
  pOut << "] params[";
  for (const auto& [name, value] : pSent.Shape.Params) {
    pOut << ::testing::PrintToString(name) << "=" << ::testing::PrintToString(value) << " ";
  }
  pOut << "] headers[";
  for (const auto& [name, value] : pSent.Headers) {
    pOut << name << ": " << ::testing::PrintToString(value) << " ";
  }
  pOut << "] body[";
  for (const auto& [name, value] : pSent.Body) {
    pOut << name << "=" << ::testing::PrintToString(value) << " ";
  }
  return pOut << "] " << ::testing::PrintToString(pSent.RawBody)
              << (pSent.DotSegment ? " dot segment" : "");
}

Sent Parse(const std::string& pRaw) {
  Sent sent;
  const std::size_t headEnd = pRaw.find("\r\n\r\n");
  std::string_view head = std::string_view(pRaw).substr(0, headEnd);
  const std::string body = headEnd == std::string::npos ? std::string() : pRaw.substr(headEnd + 4);
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.rfind(' ');
  sent.Method = std::string(requestLine.substr(0, sp1));
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  sent.Shape = test::ShapeOfTarget(target);
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    sent.DotSegment = sent.DotSegment || segment == "." || segment == "..";
    start = end + 1;
  }
  head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::string value(colon == std::string_view::npos ? std::string_view()
                                                      : line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(' '));
    if (!SameText(name, "Content-Length")) {
      sent.Headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (const auto root = ParseJSONValue(body); root && root->IsObject()) {
    for (const TJSONPair& pair : root->AsObject().Pairs()) {
      sent.Body.emplace_back(pair.Name, pair.Value->Text());
    }
  } else {
    sent.RawBody = body;
  }
  return sent;
}

// A text after a trip through a JSON string: bytes that are no UTF-8 cannot make that trip
// and arrive as U+FFFD.
std::string ThroughJSON(const std::string& pText) {
  return ParseJSONValue(EscapeJSONString(pText))->Text();
}

// The plain request with the plain text replaced by the hostile one wherever it stood.
Sent Expected(Sent pPlain, const std::string& pPlainText, const std::string& pHostile) {
  for (auto& segment : pPlain.Shape.Segments) {
    ReplaceAll(segment, pPlainText, pHostile);
  }
  for (auto& param : pPlain.Shape.Params) {
    ReplaceAll(param.second, pPlainText, pHostile);
  }
  for (auto& header : pPlain.Headers) {
    ReplaceAll(header.second, pPlainText, pHostile);
  }
  for (auto& member : pPlain.Body) {
    ReplaceAll(member.second, pPlainText, ThroughJSON(pHostile));
  }
  return pPlain;
}

// The name of the header that carries pText; empty when none does.
std::string HeaderHolding(const Sent& pSent, const std::string& pText) {
  for (const auto& header : pSent.Headers) {
    if (header.second.find(pText) != std::string::npos) {
      return header.first;
    }
  }
  return {};
}

std::string TenThousandCharacters() {
  const std::string pattern = "a/?#%&=.. +;\xC3\xA3\r\n";
  std::string text;
  while (text.size() < 10000) {
    text += pattern;
  }
  text.resize(10000);
  return text;
}

const std::vector<std::string>& HostileAddresses() {
  static const std::vector<std::string> kAddresses = {
      "",
      "/",
      "?",
      "#",
      "%",
      "%2F",
      "%%41",
      ".",
      "..",
      "../..",
      "&x=y",
      "8.8.8.8&ip=1.1.1.1",
      "8.8.8.8/../../admin?x=1#frag",
      "a b  c",
      "+",
      "=",
      ";,:@!$'()*",
      "\"}\\",
      "S\xC3\xA3o Paulo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8C\x8D",
      "\xFF\xFE invalid UTF-8",
      "8.8.8.8\r\nX-Injected: 1",
      std::string("8.8\0.8.8", 8),
      "2001:db8::1",
      TenThousandCharacters(),
  };
  return kAddresses;
}

// Texts for a key or a language: each would add a parameter or a header if it got through.
const std::vector<std::string>& HostileSettings() {
  static const std::vector<std::string> kTexts = {
      "",
      "k&x=y",
      "k=v",
      "&",
      "=",
      "k#f",
      "k?q",
      "k%26",
      "k v",
      "k\r\nX-Injected: 1",
      std::string("k\0x", 3),
  };
  return kTexts;
}

bool HoldsLineBreakOrNul(const std::string& pText) {
  return pText.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

class HostileInput : public ::testing::TestWithParam<ProviderCase> {
 protected:
  // One lookup; returns what the server saw (nullopt when it saw nothing).
  std::optional<Sent> Run(const std::string& pAddress, const std::string& pKey,
                          const std::string& pLanguage, LookupResult& pResult) {
    pResult = Lookup(GetParam().Kind, pAddress, [&](IOrbistoProvider& p, IOrbistoRequest& r) {
      p.SetAPIKey(pKey);
      r.SetResponseLanguage(pLanguage);
    });
    std::vector<std::string> requests = FRecorder.Take();
    EXPECT_LE(requests.size(), 1u);
    if (requests.empty()) {
      return std::nullopt;
    }
    return Parse(requests.front());
  }

  Sent Plain() {
    LookupResult result;
    std::optional<Sent> sent = Run(kPlainAddress, kPlainKey, kPlainLanguage, result);
    EXPECT_TRUE(result.Response) << result;
    EXPECT_TRUE(sent && sent->Shape.Valid);
    return sent.value_or(Sent{});
  }

  Recorder FRecorder;
  test::ProviderSettings FSettings{GetParam().Name, FRecorder.BaseURL(), kPlainKey};
};

TEST_P(HostileInput, AddressesKeepTheShapeOfTheRequest) {
  const Sent plain = Plain();
  for (const std::string& address : HostileAddresses()) {
    SCOPED_TRACE(::testing::PrintToString(address.substr(0, 40)));
    LookupResult result;
    const std::optional<Sent> sent = Run(address, kPlainKey, kPlainLanguage, result);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(result.Response->GetIP(), address);
    if (!sent) {
      ADD_FAILURE() << "Value of: sent";
      continue;
    }
    EXPECT_TRUE(sent->Shape.Valid);
    EXPECT_EQ(*sent, Expected(plain, kPlainAddress, address));
  }
}

TEST_P(HostileInput, KeysAndLanguagesKeepTheShapeOrAreRefusedBeforeSending) {
  const Sent plain = Plain();
  const std::string keyHeader = HeaderHolding(plain, kPlainKey);
  for (const bool isKey : {true, false}) {
    for (const std::string& text : HostileSettings()) {
      SCOPED_TRACE((isKey ? "key " : "language ") + ::testing::PrintToString(text));
      const std::size_t connectionsBefore = FRecorder.Connections();
      LookupResult result;
      const std::optional<Sent> sent =
          Run(kPlainAddress, isKey ? text : kPlainKey, isKey ? kPlainLanguage : text, result);
      if (isKey && !keyHeader.empty() && HoldsLineBreakOrNul(text)) {
        if (!result.Error) {
          ADD_FAILURE() << "Value of: result.Error\n" << result;
          continue;
        }
        EXPECT_FALSE(sent);
        EXPECT_EQ(FRecorder.Connections(), connectionsBefore);  // not even connected
        EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_UNKNOWN);
        EXPECT_EQ(std::string(result.Error->what()),
                  "Header \"" + keyHeader + "\" holds a line break or NUL and was not sent");
        continue;
      }
      if (!result.Response) {
        ADD_FAILURE() << "Value of: result.Response\n" << result;
        continue;
      }
      if (!sent) {
        ADD_FAILURE() << "Value of: sent";
        continue;
      }
      EXPECT_TRUE(sent->Shape.Valid);
      EXPECT_EQ(*sent, Expected(plain, isKey ? kPlainKey : kPlainLanguage, text));
    }
  }
}

// Answers built to break a parser or a writer: through a real lookup, every provider either
// builds a record that writes as JSON or fails with one of the pipeline's own errors.
struct HostileAnswer {
  const char* Name;
  std::string Body;
  std::string ContentType = "application/json";
  bool JSONInvalid = false;  // the JSON check refuses it (IPDig, which has none, parses nothing)
};

std::string Repeat(std::string_view pText, std::size_t pTimes) {
  std::string out;
  out.reserve(pText.size() * pTimes);
  for (std::size_t i = 0; i < pTimes; ++i) {
    out += pText;
  }
  return out;
}

std::vector<HostileAnswer> HostileAnswers() {
  std::string manyMembers = "{";
  for (int i = 0; i < 20000; ++i) {
    manyMembers += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  manyMembers += R"("city":"Lisboa"})";
  std::string utf16;  // little-endian, no byte order mark
  for (const char c : std::string_view(R"({"city":"Lisboa"})")) {
    utf16 += c;
    utf16 += '\0';
  }
  return {
      {"nesting 100,000 deep", Repeat("[", 100000) + Repeat("]", 100000), {}, true},
      {"objects nested 100,000 deep",
       Repeat(R"({"a":)", 100000) + "1" + Repeat("}", 100000),
       {},
       true},
      {"nesting just past the cap",
       Repeat("[", kMaxJSONDepth + 1) + Repeat("]", kMaxJSONDepth + 1),
       {},
       true},
      {"20,000 members", manyMembers},
      {"a text of 256 KiB", R"({"city":")" + std::string(256 << 10, 'x') + R"("})"},
      {"a number past the double range", R"({"latitude":1e400,"city":"x"})", {}, true},
      {"numbers as texts past any range",
       R"({"latitude":"1e400","longitude":"-1e-5000","lat":"1e5000","loc":"1e4000,-1e-5000",)"
       R"("geo":{"latitude":"-0","longitude":"0x1p3"},"location":{"lat":"inf","lng":"nan"}})"},
      {"a number of 10,000 digits", R"({"latitude":)" + std::string(10000, '7') + "}"},
      {"escaped surrogates, lone and paired",
       R"({"city":"\ud83c\udf0d","region":"\udc00","state_prov":"\ud800x"})",
       {},
       true},
      {"a NUL after the document", std::string("{\"city\":\"Lisboa\"}\0", 18)},
      {"a NUL inside a text", std::string("{\"city\":\"Lis\0boa\"}", 18), {}, true},
      {"a UTF-8 byte order mark", "\xEF\xBB\xBF{\"city\":\"Lisboa\"}", {}, true},
      {"UTF-16 declared by its charset", utf16, "application/json; charset=UTF-16LE"},
      {"UTF-16 without a charset", utf16, {}, true},
      {"a charset that does not exist", R"({"city":"Lisboa"})",
       "application/json; charset=x-no-such-thing"},
      {"a charset with a conversion suffix", R"({"city":"Lisboa"})",
       "application/json; charset=ISO-8859-1//TRANSLIT"},
      {"success false with a huge error", R"({"success":false,"error":)" + Repeat("[", 400) +
                                              Repeat("]", 400) + R"(,"message":")" +
                                              std::string(100000, 'm') + R"("})"},
  };
}

// The pipeline's failures that a 200 answer can cause, with their fixed texts.
bool OneOfTheTable(const EOrbistoRequestException& pError, TOrbistoProviderKind pKind) {
  const std::string message = pError.what();
  switch (pError.Kind()) {
    case orbEXCEPTION_NO_CONTENT:
      return message == "Without content.";
    case orbEXCEPTION_JSON_INVALID:
      return message == "JSON invalid";
    case orbEXCEPTION_UNKNOWN:
      return message == "Invalid class typecast";
    case orbEXCEPTION_API:
      return pKind == IP2Location || pKind == IPApi || pKind == IPStack || pKind == IPWhois;
    default:
      return false;
  }
}

TEST_P(HostileInput, AnswersThatTryToBreakTheParserFailOnlyAsTheTableSays) {
  FakeService service;
  test::ProviderSettings settings(GetParam().Name, service.BaseURL(), kPlainKey);
  for (const HostileAnswer& answer : HostileAnswers()) {
    SCOPED_TRACE(answer.Name);
    service.Answer(FakeAnswer::JSON(answer.Body).ContentType(answer.ContentType));
    const LookupResult result = Lookup(GetParam().Kind, kPlainAddress);
    const bool checksJSON = FindOrbistoService(GetParam().Kind)->ChecksJSON;
    if (answer.JSONInvalid && checksJSON) {
      if (!result.Error) {
        ADD_FAILURE() << "Value of: result.Error\n" << result;
        continue;
      }
      EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_JSON_INVALID);
      EXPECT_STREQ(result.Error->what(), "JSON invalid");
    } else if (result.Error) {
      EXPECT_TRUE(OneOfTheTable(*result.Error, GetParam().Kind)) << result;
    }
    if (result.Error) {
      EXPECT_EQ(std::string(result.Error->what()).find(kPlainKey), std::string::npos);
    } else {
      if (!result.Response) {
        ADD_FAILURE() << "Value of: result.Response";
        continue;
      }
      EXPECT_EQ(result.Response->GetIP(), kPlainAddress);
      const auto record = ParseJSONValue(result.Response->ToJSON());
      if (!(record && record->IsObject())) {
        ADD_FAILURE() << "Value of: record && record->IsObject()";
        continue;
      }
      EXPECT_EQ(record->AsObject().Count(), 16u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryProvider, HostileInput, ::testing::ValuesIn(NetworkProviders()),
                         [](const auto& pInfo) { return std::string(pInfo.param.Name); });

}  // namespace
}  // namespace orbisto

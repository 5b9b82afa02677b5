// The service table's rows against what goes on the wire: the framework reads each row, so a
// row and its service's requests must say the same; and the settings page's table
// (docs/settings.md) against the rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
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

// Passed as the key through ProviderSettings and then searched for in the recorded request. For a
// row without a key one stray hit fails the test, so no request may hold this text for another
// reason.
constexpr const char* kKeyMark = "K3YMARK";
constexpr const char* kLanguageMark = "LANGMARK";

// The pointers go into the table itself, since the loop binds each row by reference. Pointers to
// copies would dangle after the return, and the later comparison with FindOrbistoService by
// address would fail.
std::vector<const TOrbistoService*> NetworkServices() {
  std::vector<const TOrbistoService*> rows;
  for (const TOrbistoService& row : OrbistoServices()) {
    if (!row.Offline) {
      rows.push_back(&row);
    }
  }
  return rows;
}

// Every place a request can carry a text: decoded path and query, header values, body.
std::string Everything(const RecordedRequest& pRequest) {
  // The target is kept raw as well as decoded, so a mark is found in either form. The line break
  // after each part matters too: the language check uses it to tell where a value ends.
  std::string out = pRequest.target + "\n" + pRequest.body + "\n";
  const test::WireShape shape = test::ShapeOfTarget(pRequest.target);
  for (const auto& segment : shape.Segments) {
    out += segment + "\n";
  }
  for (const auto& [name, value] : shape.Params) {
    out += name + "=" + value + "\n";
  }
  for (const auto& [name, value] : pRequest.headers) {
    out += name + ": " + value + "\n";
  }
  return out;
}

bool CarriesKey(const RecordedRequest& pRequest, const TOrbistoService& pRow) {
  // For Query, Header and Body, true means the key is in that place and says nothing of the
  // others. For None the test is turned round: true means the mark is nowhere in the request.
  switch (pRow.KeyPlacement) {
    case TOrbistoKeyPlacement::Query:
      for (const auto& [name, value] : test::ShapeOfTarget(pRequest.target).Params) {
        if (name == pRow.KeyName && value == kKeyMark) {
          return true;
        }
      }
      return false;
    case TOrbistoKeyPlacement::Header:
      return pRequest.Header(pRow.KeyName).find(kKeyMark) != std::string::npos;
    case TOrbistoKeyPlacement::Body: {
      const auto body = ParseJSONValue(pRequest.body);
      std::string value;
      // The order guards each step: parsed, then an object, then a member of that name, and only
      // then its text. A body that is no JSON object gives false.
      return body && body->IsObject() && body->AsObject().GetValue(pRow.KeyName) != nullptr &&
             body->AsObject().GetValue(pRow.KeyName)->Text() == kKeyMark;
    }
    case TOrbistoKeyPlacement::None:
      break;
  }
  return Everything(pRequest).find(kKeyMark) == std::string::npos;
}

TEST(ServiceTable, EveryRowIsWhatItsServiceSends) {
  FakeService service;
  for (const TOrbistoService* row : NetworkServices()) {
    SCOPED_TRACE(std::string(row->Name));
    test::ProviderSettings settings(row->SettingName(), service.BaseURL(), kKeyMark);
    const auto provider = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(row->Kind);
    EXPECT_EQ(provider->GetID(), row->ID);
    EXPECT_EQ(row->Make(*row, TOrbisto::New(), "8.8.8.8")->GetID(), row->ID);
    // Addresses are compared, not contents. If two rows shared an ID or a name, the search could
    // give back just one of them, and the check would fail for the other.
    EXPECT_EQ(FindOrbistoService(row->ID), row);
    EXPECT_EQ(FindOrbistoService(row->Name), row);

    // The key where the row says, and a language only where the row has a default.
    service.Answer(FakeAnswer::JSON("{}"));
    // One FakeService serves every row, so what the row before sent is dropped; LastRequest can
    // then come only from this row's lookup.
    service.ClearRequests();
    LookupResult plain = Lookup(row->Kind, "8.8.8.8");
    // Failing by hand and going on keeps the remaining rows checked, where ASSERT would leave the
    // whole test. The continue also keeps the null Response from being read below.
    if (!plain.Response) {
      ADD_FAILURE() << "Value of: plain.Response\n" << plain;
      continue;
    }
    EXPECT_EQ(plain.Response->GetProvider(), row->ID);
    const RecordedRequest sent = service.LastRequest();
    EXPECT_TRUE(CarriesKey(sent, *row)) << Everything(sent);
    if (!row->DefaultLanguage.empty()) {
      // For a default of "en" the text sought is "=en" and a line break: "lang=en" matches,
      // "lang=en-US" does not, and neither does "Accept-Language: en", as Everything joins headers
      // with ": ".
      const std::string expected = "=" + std::string(row->DefaultLanguage) + "\n";
      EXPECT_NE(Everything(sent).find(expected), std::string::npos) << Everything(sent);
    }
    Lookup(row->Kind, "8.8.8.8",
           [](IOrbistoProvider&, IOrbistoRequest& r) { r.SetResponseLanguage(kLanguageMark); });
    // Two booleans are compared, so a mismatch shows either way: a row with a default whose
    // request lacks the caller's language, or a row without one whose request carries it.
    EXPECT_EQ(Everything(service.LastRequest()).find(kLanguageMark) != std::string::npos,
              !row->DefaultLanguage.empty())
        << Everything(service.LastRequest());

    // The JSON check where the row says; without it, words give an empty record.
    service.Answer(FakeAnswer::JSON("hello world"));
    const LookupResult words = Lookup(row->Kind, "8.8.8.8");
    if (row->ChecksJSON) {
      if (!words.Error) {
        ADD_FAILURE() << "Value of: words.Error\n" << words;
        continue;
      }
      EXPECT_EQ(words.Error->Kind(), orbEXCEPTION_JSON_INVALID);
      EXPECT_STREQ(words.Error->what(), "JSON invalid");
    } else {
      if (!words.Response) {
        ADD_FAILURE() << "Value of: words.Response\n" << words;
        continue;
      }
      EXPECT_EQ(words.Response->GetCity(), "");
    }
  }
}

// What the framework does for every service alike, so no service's own tests repeat it.
class EveryService : public ::testing::TestWithParam<const TOrbistoService*> {
 protected:
  const TOrbistoService& Row() const { return *GetParam(); }

  // Must stay above FSettings: members are initialised in the order they are declared, and
  // FSettings asks FService for its base URL.
  FakeService FService;
  test::ProviderSettings FSettings{Row().SettingName(), FService.BaseURL(), kKeyMark};
};

TEST_P(EveryService, AnswersThatAreNoObjectFail) {
  struct Case {
    FakeAnswer answer;
    TOrbistoExceptionKind kind;
    const char* message;
  };
  // The array holds what each service's own error report looks like, so no answer check may
  // look inside it.
  const Case cases[] = {
      {FakeAnswer::JSON(R"([{"success": false, "error": {"code": 101}, "message": "x",)"
                        R"( "response": "INVALID ACCOUNT", "country_code": "US"}])"),
       orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
      {FakeAnswer::JSON(R"("OK")"), orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
      {FakeAnswer::JSON("42"), orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
      {FakeAnswer::JSON("true"), orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
      {FakeAnswer::JSON("false"), orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
      {FakeAnswer::JSON("null"), orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
      {FakeAnswer::JSON("Not Found"), orbEXCEPTION_JSON_INVALID, "JSON invalid"},
      {FakeAnswer::JSON(" Forbidden \n", 403), orbEXCEPTION_API, "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    FService.Answer(c.answer);
    const LookupResult result = Lookup(Row().Kind, "8.8.8.8");
    // Applies to the "Not Found" answer alone; the typecast and 403 cases are expected of every
    // row, with or without the check.
    if (c.kind == orbEXCEPTION_JSON_INVALID && !Row().ChecksJSON) {
      // Without the check, words are no JSON to map: an empty record.
      if (!result.Response) {
        ADD_FAILURE() << "Value of: result.Response\n" << result;
        continue;
      }
      EXPECT_EQ(result.Response->GetCity(), "");
      continue;
    }
    if (!result.Error) {
      ADD_FAILURE() << "Value of: result.Error\n" << result;
      continue;
    }
    const RecordedRequest sent = FService.LastRequest();
    EXPECT_EQ(result.Error->Kind(), c.kind);
    // For the 403 the message is the body without its outer white space: " Forbidden \n" becomes
    // "Forbidden".
    EXPECT_STREQ(result.Error->what(), c.message);
    EXPECT_EQ(result.Error->Provider(), Row().ID);
    EXPECT_EQ(result.Error->StatusCode(), c.answer.status);
    EXPECT_EQ(result.Error->Method(), sent.method);
    // A base URL used as it stands (IPTwist) goes out with the root path.
    EXPECT_EQ(result.Error->URL(), FService.BaseURL() + (sent.target == "/" ? "" : sent.target));
  }
}

TEST_P(EveryService, ASecondExecutionSendsTheSameRequest) {
  auto provider = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(Row().Kind);
  auto request = provider->GetRequest();
  ASSERT_NE(request->Execute(), nullptr);
  ASSERT_NE(request->Execute(), nullptr);
  const std::vector<RecordedRequest> sent = FService.Requests();
  // Has to stop the test on a mismatch, since sent[0] and sent[1] are read next. The fixture's
  // service is new for this test, so an extra request fails it too.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, sent[0].method);
  EXPECT_EQ(sent[1].target, sent[0].target);
  EXPECT_EQ(sent[1].headers, sent[0].headers);
  EXPECT_EQ(sent[1].body, sent[0].body);
  for (const auto& [name, value] : sent[1].headers) {
    // Equal headers alone would also pass if both requests held the same header twice; counting
    // each name catches that.
    EXPECT_EQ(sent[1].HeaderCount(name), 1u) << name;
  }
}

// googletest builds the test names from this text, so a row's Name must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(NetworkServices, EveryService, ::testing::ValuesIn(NetworkServices()),
                         [](const auto& pInfo) { return std::string(pInfo.param->Name); });

// The settings page's table of services (docs/settings.md): one line per service, "| `Name`
// (ordinal) | `ID` | variables | `default URL` ... | key |".
struct ReadmeRow {
  std::vector<std::string> Cells;
};

std::vector<ReadmeRow> ReadmeServiceRows() {
  std::ifstream file(std::string(ORBISTO_SOURCE_DIR) + "/docs/settings.md");
  // EXPECT because ASSERT cannot be used in a function that returns a value. Without the file the
  // loop reads nothing and the result is empty.
  EXPECT_TRUE(file) << "docs/settings.md not found";
  std::vector<ReadmeRow> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(file, line)) {
    if (line.starts_with("| kind (ordinal) | provider ID |")) {
      inTable = true;
      continue;
    }
    if (!inTable || line.starts_with("|---")) {
      continue;
    }
    if (!line.starts_with("| `")) {
      break;
    }
    ReadmeRow row;
    // Dropping the leading bar makes the kind Cells[0]. "| a | b |" gives "a" and "b": the closing
    // bar ends "b" and nothing follows it. A bar inside a cell would split it.
    std::stringstream cells(line.substr(1));
    for (std::string cell; std::getline(cells, cell, '|');) {
      row.Cells.push_back(Trim(cell));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string Code(std::string_view pText) {
  return "`" + std::string(pText) + "`";
}

TEST(ServiceTable, ReadmeListsEveryServiceAsTheTableSays) {
  const std::vector<ReadmeRow> readme = ReadmeServiceRows();
  std::vector<bool> listed(readme.size(), false);
  for (const TOrbistoService& row : OrbistoServices()) {
    SCOPED_TRACE(std::string(row.Name));
    // The ordinal is part of the text compared, so renumbering TOrbistoProviderKind without
    // changing the page makes the row count as missing.
    const std::string kind =
        Code(row.Name) + " (" + std::to_string(static_cast<int>(row.Kind)) + ")";
    std::size_t at = 0;
    while (at < readme.size() && (readme[at].Cells.empty() || readme[at].Cells[0] != kind)) {
      ++at;
    }
    if (at == readme.size()) {
      EXPECT_TRUE(row.Offline) << "no docs/settings.md row " << kind;
      continue;
    }
    listed[at] = true;
    const std::vector<std::string>& cells = readme[at].Cells;
    ASSERT_GE(cells.size(), 5u);
    EXPECT_EQ(cells[1], Code(row.ID));
    if (row.Offline) {
      // A local file: its settings name files, and no key ever applies.
      EXPECT_TRUE(cells[2].starts_with(Code(row.URLSetting))) << cells[2];
      EXPECT_EQ(cells[4], "none");
      continue;
    }
    std::string variables = Code(row.URLSetting);
    if (row.NeedsKey()) {
      variables += ", " + Code(row.KeySetting);
    }
    EXPECT_EQ(cells[2], variables);
    EXPECT_TRUE(cells[3].starts_with(Code(row.DefaultURL))) << cells[3];
    switch (row.KeyPlacement) {
      case TOrbistoKeyPlacement::None:
        EXPECT_EQ(cells[4], "none");
        break;
      case TOrbistoKeyPlacement::Query:
        EXPECT_EQ(cells[4], "needed, sent as query parameter " + Code(row.KeyName));
        break;
      case TOrbistoKeyPlacement::Header:
        // No closing backquote is sought, so the page may go on within the same quotes after the
        // header's name.
        EXPECT_TRUE(cells[4].starts_with("needed, sent as header `" + std::string(row.KeyName)))
            << cells[4];
        break;
      case TOrbistoKeyPlacement::Body:
        EXPECT_EQ(cells[4], "needed, sent as body member " + Code(row.KeyName));
        break;
    }
  }
  for (std::size_t at = 0; at < readme.size(); ++at) {
    // A line stays unmarked when its kind matches no row, and also when it repeats an earlier
    // line, because the search stops at the first match.
    EXPECT_TRUE(listed[at]) << "docs/settings.md row of no service: "
                            << (readme[at].Cells.empty() ? "" : readme[at].Cells[0]);
  }
  EXPECT_FALSE(readme.empty());
}

}  // namespace
}  // namespace orbisto

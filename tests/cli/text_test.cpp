// What reaches a terminal: controls and bidirectional overrides escaped, everything else kept.
#include <gtest/gtest.h>

#include "cli/text.h"

namespace orbisto::cli {
namespace {

TEST(TerminalSafe, EscapesWhatCouldSteerATerminalAndKeepsTheRest) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"S\xc3\xa3o Paulo \xf0\x9f\x87\xa7\xf0\x9f\x87\xb7",
       "S\xc3\xa3o Paulo \xf0\x9f\x87\xa7\xf0\x9f\x87\xb7"},
      {"a\x1b[31mb\x07\x7f", "a\\x1B[31mb\\x07\\x7F"},
      {"\tline\r\n", "\\x09line\\x0D\\x0A"},
      {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u0080\\u009B\\u009F\xc2\xa0"},  // C1; NBSP kept
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "\\u202A\\u202E\\u2066\\u2069"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"cut \xe2\x80", "cut \xe2\x80"},  // a sequence cut at the end is no override
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalSafe(c.In), c.Out) << c.In;
  }
  std::string kept;
  AppendTerminalSafe(kept, "a\tb\nc\x1b", true);
  EXPECT_EQ(kept, "a\tb\nc\\x1B");
}

TEST(TerminalSafe, JSONKeepsItsMeaningWithTheOverridesEscaped) {
  std::string json =
      "{\"city\":\"A\xc2\x9b\xe2\x80\xae"
      "B\x7f\",\"n\":1}";
  EscapeSteeringInJSON(json);
  EXPECT_EQ(json, "{\"city\":\"A\\u009B\\u202EB\\u007F\",\"n\":1}");
  std::string plain = "{\"city\":\"S\xc3\xa3o\"}";
  EscapeSteeringInJSON(plain);
  EXPECT_EQ(plain, "{\"city\":\"S\xc3\xa3o\"}");
}

}  // namespace
}  // namespace orbisto::cli

/*
 * Reads one JSON document through TryReadText, TryReadNumber and TryReadBoolean and pins which
 * values each of them accepts. Each test parses the text anew and walks a table of paths, giving
 * the output variable a telltale value before each call. That brings out how they differ on
 * refusal: a refused text read empties its output, while refused number and boolean reads leave
 * theirs as it was.
 */
#include <gtest/gtest.h>

#include "lookup/platform/json.h"

namespace orbisto {
namespace {

// "dup" stands twice so that the first value has to win, and "Name" has a capital so that the path
// "name" has to miss. The numbers 1.50 and 5.50 keep their last zero only if they are read back as
// written.
constexpr const char* kDocument = R"({
  "int": 12, "dec": 1.50, "neg": "-23.5", "comma": "-23,5", "null": null,
  "yes": true, "no": false, "obj": {"inner": "x", "list": [1, "two", {"k": 5.50}]},
  "arr": [], "Name": "upper", "word": "TRUE", "zero": 0, "seven": "7", "frac": 1.5,
  "dup": "first", "dup": "second", "empty": ""
})";

TEST(TryReadText, ConvertsScalarsAndRefusesContainers) {
  const auto root = ParseJSONValue(kDocument);
  ASSERT_NE(root, nullptr);
  struct Case {
    const char* path;
    bool found;
    const char* text;
  };
  // A null is found but reads as empty text, so only the return value tells it from a missing
  // path. "obj.list[3]" is one past the end of three elements, and "int.x" steps into a scalar.
  const Case cases[] = {
      {"int", true, "12"},        {"dec", true, "1.50"},        {"neg", true, "-23.5"},
      {"null", true, ""},         {"yes", true, "true"},        {"no", true, "false"},
      {"obj", false, ""},         {"arr", false, ""},           {"missing", false, ""},
      {"name", false, ""},        {"Name", true, "upper"},      {"dup", true, "first"},
      {"obj.inner", true, "x"},   {"obj.list[1]", true, "two"}, {"obj.list[2].k", true, "5.50"},
      {"obj.list[3]", false, ""}, {"int.x", false, ""},         {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string text = "stale";
    EXPECT_EQ(TryReadText(root.get(), c.path, text), c.found);
    EXPECT_EQ(text, c.text);
  }
  std::string text = "stale";
  EXPECT_FALSE(TryReadText(nullptr, "int", text));
  EXPECT_EQ(text, "");
  // The empty path names the root itself: refused in the table above, where the root is an object,
  // and read here, where it is a string.
  const auto bare = ParseJSONValue("\"just text\"");
  EXPECT_TRUE(TryReadText(bare.get(), "", text));
  EXPECT_EQ(text, "just text");
}

TEST(TryReadNumber, NumbersAndDecimalStringsOnly) {
  const auto root = ParseJSONValue(kDocument);
  struct Case {
    const char* path;
    bool ok;
    long double value;
  };
  const Case cases[] = {
      {"int", true, 12},   {"dec", true, 1.5},  {"neg", true, -23.5},
      {"comma", false, 0}, {"null", false, 0},  {"obj", false, 0},
      {"yes", false, 0},   {"empty", false, 0}, {"missing", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // No row expects 99, so finding it afterwards proves that a refused read wrote nothing.
    long double value = 99;
    EXPECT_EQ(TryReadNumber(root.get(), c.path, value), c.ok);
    EXPECT_DOUBLE_EQ(static_cast<double>(value), c.ok ? static_cast<double>(c.value) : 99.0);
  }
}

TEST(TryReadBoolean, BooleansWordsAndWholeNumbers) {
  const auto root = ParseJSONValue(kDocument);
  struct Case {
    const char* path;
    bool ok;
    bool value;
  };
  // Any whole number but 0 counts as true, be it 12 or the string "7", while 1.5 is refused rather
  // than rounded.
  const Case cases[] = {
      {"yes", true, true},    {"no", true, false},       {"word", true, true},
      {"zero", true, false},  {"int", true, true},       {"seven", true, true},
      {"frac", false, false}, {"null", false, false},    {"obj", false, false},
      {"Name", false, false}, {"missing", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool value = true;
    // Starting from the opposite of the expected value means a successful read must really write.
    // Refused rows list false, so they start from true and must still hold true afterwards.
    const bool before = !c.value;
    value = before;
    EXPECT_EQ(TryReadBoolean(root.get(), c.path, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : before);
  }
}

}  // namespace
}  // namespace orbisto

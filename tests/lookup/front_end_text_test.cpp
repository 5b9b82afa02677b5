// What front ends read from the library's public headers alone: a record's JSON as indented
// text and member by member, and a failed URL with its key hidden.
#include <gtest/gtest.h>

#include <string>

#include <orbisto/jsontext.h>
#include <orbisto/masking.h>

namespace orbisto {
namespace {

TEST(JSONTextTest, OnlyOneJSONObjectParses) {
  // Covers empty text, valid JSON that is not an object, two objects in a row and an object cut
  // short. Each must give a null pointer instead of an exception.
  for (const char* text : {"", "null", "[]", R"("text")", "12", "{} {}", R"({"a":)"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TOrbistoJSONText::Parse(text), nullptr);
  }
  EXPECT_NE(TOrbistoJSONText::Parse(" {} "), nullptr);
}

TEST(JSONTextTest, FormatKeepsDocumentOrderNumbersAsWrittenAndLightEscapes) {
  const auto record = TOrbistoJSONText::Parse(
      R"({"z":"Área/Sul","a":-23.5505000,"n":null,"q":"say \"hi\"\u0001"})");
  ASSERT_NE(record, nullptr);
  // Lines end in CR LF and the argument 4 is the indent width. The slash gains a backslash, while
  // the accented letter and the control character come out as plain bytes. The number keeps its
  // trailing zeros, so it cannot have passed through a floating-point value.
  EXPECT_EQ(record->Format(4),
            "{\r\n"
            "    \"z\": \"Área\\/Sul\",\r\n"
            "    \"a\": -23.5505000,\r\n"
            "    \"n\": null,\r\n"
            "    \"q\": \"say \\\"hi\\\"\x01\"\r\n"
            "}");
}

TEST(JSONTextTest, MembersReadAsText) {
  const auto record = TOrbistoJSONText::Parse(
      R"({"s":"São","n":1.50,"z":null,"t":true,"o":{},"a":[1],"s":"second"})");
  ASSERT_NE(record, nullptr);
  // A null member counts as found with empty text, while an object, an array or a missing name
  // counts as not found. Callers need the return value to tell these apart.
  const struct {
    const char* name;
    bool found;
    const char* text;
  } cases[] = {
      {"s", true, "São"},  // the first of two members of that name
      {"n", true, "1.50"}, {"z", true, ""},  {"t", true, "true"},
      {"o", false, ""},    {"a", false, ""}, {"missing", false, ""},
  };
  for (const auto& read : cases) {
    SCOPED_TRACE(read.name);
    // Starts non-empty to show that a failed read clears the text as well.
    std::string text = "left over";
    EXPECT_EQ(record->TryReadText(read.name, text), read.found);
    EXPECT_EQ(text, read.text);
  }
}

TEST(MaskKeyTest, HidesTheKeyInEveryFormAURLCarriesIt) {
  const struct {
    const char* text;
    const char* key;
    const char* masked;
  } cases[] = {
      {"http://h/k3y/x?key=k3y", "k3y", "http://h/***/x?key=***"},
      {"http://h/k%20y?key=k%20y", "k y", "http://h/***?key=***"},
      {"http://h/?token=a%2Fb%3D", "a/b=", "http://h/?token=***"},
      {"http://h/?token=a%2fb%3d", "a/b=", "http://h/?token=***"},  // lower-case hex
      {"http://h/?q=k+y&r=k%20y", "k y", "http://h/?q=***&r=***"},
      {"http://h/a%2Cb?k=a,b", "a,b", "http://h/***?k=***"},  // a path encodes the comma
      {"Authorization: Bearer k3y", "k3y", "Authorization: Bearer ***"},
      {R"({"token":"a\/b\u00E3"})", "a/b\xC3\xA3", R"({"token":"***"})"},  // a JSON body
      {"http://h/k3yk3y", "k3y", "http://h/******"},
      {"http://h/other", "k3y", "http://h/other"},
      {"http://h/k3y", "", "http://h/k3y"},
  };
  for (const auto& mask : cases) {
    SCOPED_TRACE(mask.text);
    EXPECT_EQ(OrbistoMaskKey(mask.text, mask.key), mask.masked);
  }
}

TEST(MaskKeyTest, RecordTextKeepsOnlyTheBareTextOfAShortKey) {
  const TOrbistoKeyMask mask({"k3y", "", "k 1", "0123456789abcdef", "0123"});
  EXPECT_FALSE(mask.Empty());
  EXPECT_TRUE(TOrbistoKeyMask().Empty());
  EXPECT_TRUE(TOrbistoKeyMask({""}).Empty());
  const struct {
    const char* text;
    const char* record;  // as ApplyToRecord leaves it
    const char* any;     // as Apply leaves it
  } cases[] = {
      {"city k3y", "city k3y", "city ***"},
      {"url ?key=k3y&x=1", "url ?key=***&x=1", "url ?key=***&x=1"},
      {"auth Bearer k3y", "auth Bearer ***", "auth Bearer ***"},
      {"k 1 / k%201 / k+1 / k%201", "k 1 / *** / *** / ***", "*** / *** / *** / ***"},
      // The longer key first: the shorter one inside it leaves nothing of it behind.
      {"0123456789abcdef", "***", "***"},
      {"zip 01234", "zip 01234", "zip ***4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string record = c.text;
    mask.ApplyToRecord(record);
    EXPECT_EQ(record, c.record);
    std::string any = c.text;
    mask.Apply(any);
    EXPECT_EQ(any, c.any);
  }
}

}  // namespace
}  // namespace orbisto

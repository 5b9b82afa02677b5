/*
 * Feeds small JSON texts to the parser, the path lookup, the string escaper and the compact and
 * indented writers, and compares the results with tables of expected texts. Parsed documents are
 * checked mainly through what they write back, so a failure may lie in the parser or in the
 * writer. Inside the table loops, a null result that would be dereferenced is reported and skipped
 * with continue, so the later rows still run. The one process-wide state touched is the locale,
 * which a scoped object changes for the second half of a single test.
 */
#include "lookup/platform/json.h"

#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orbisto {
namespace {

using namespace std::string_literals;

// Repeats the opener pDepth times, adds the inner text once and then repeats the closer pDepth
// times. Nested(2, "[", "1", "]") gives "[[1]]". An opener with several brackets needs its closer
// in mirrored order, such as "[{" with "}]", or the repeated text does not balance.
std::string Nested(std::size_t pDepth, std::string_view pOpen, std::string_view pInner,
                   std::string_view pClose) {
  std::string lText;
  for (std::size_t lLevel = 0; lLevel < pDepth; ++lLevel) {
    lText += pOpen;
  }
  lText += pInner;
  for (std::size_t lLevel = 0; lLevel < pDepth; ++lLevel) {
    lText += pClose;
  }
  return lText;
}

TEST(JSONParse, AcceptsExactlyOneValueWithWhiteSpaceAround) {
  struct TCase {
    std::string Text;
    bool Accepted;
  };
  // The s suffix keeps an embedded zero byte in the std::string; without it "1\0" would shrink to
  // "1", which is accepted. The no-break space row is split into two literals because a hex escape
  // takes in every hex digit that follows, so the 1 would become part of it.
  const TCase lCases[] = {
      {" \t\r\n{\"a\":1} \r\n", true},
      {"12", true},
      {"\"x\"", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {"-0.5e-3", true},
      {"", false},
      {" \t\r\n", false},
      {"{} x", false},
      {"[1] [2]", false},
      {"1 2", false},
      {"1\0"s, false},
      {"{}\0garbage"s, false},
      {"\"a\0\""s, false},
      {"\f1", false},  // form feed is not JSON white space
      {"\xC2\xA0"
       "1",
       false},                    // nor is a no-break space
      {"\xEF\xBB\xBF{}", false},  // nor a byte order mark
      {"{} // note", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"NaN", false},
      {"01", false},
      {"1e400", false},
      {"[-1e400]", false},
      {"\"\xC3\x28\"", false},          // bad continuation byte
      {"\"\xC0\xAF\"", false},          // overlong
      {"\"\xED\xA0\x80\"", false},      // surrogate encoded in UTF-8
      {"\"\xE2\x82\"", false},          // truncated
      {"\"\xF5\x80\x80\x80\"", false},  // past U+10FFFF
      {"\"\\uD800\"", false},           // lone surrogate escape
      {"\"a\tb\"", false},              // raw control character in a string
  };
  for (const TCase& lCase : lCases) {
    // The parser and the check that returns only a yes or no must agree on every row.
    EXPECT_EQ(ParseJSONValue(lCase.Text) != nullptr, lCase.Accepted) << "text: " << lCase.Text;
    EXPECT_EQ(IsJSONValue(lCase.Text), lCase.Accepted) << "check: " << lCase.Text;
  }
}

TEST(JSONParse, DepthCapAndDeepestDocument) {
  struct TCase {
    std::string_view Open, Close;
    std::size_t Levels;  // containers a step opens
  };
  const TCase lCases[] = {{"[", "]", 1}, {"{\"a\":", "}", 1}, {"[{\"a\":", "}]", 2}};
  for (const TCase& lCase : lCases) {
    // Steps are not levels: the last row opens two containers a step, so it needs half as many.
    // The cap must divide evenly by Levels; otherwise the deepest text would stop short of the
    // cap, and the extra level added below would still be allowed.
    const std::size_t lSteps = kMaxJSONDepth / lCase.Levels;
    const std::string lDeepest = Nested(lSteps, lCase.Open, "1", lCase.Close);
    const auto lValue = ParseJSONValue(lDeepest);
    if (lValue == nullptr) {
      ADD_FAILURE() << "lValue is null"
                    << "\n"
                    << lCase.Open;
      continue;
    }
    // The text can be compared directly because Nested writes no white space and the member name
    // needs no escape, so it is already in compact form.
    EXPECT_EQ(lValue->ToJSON(), lDeepest);
    // Indented output of the deepest document must parse again too: line breaks and indentation
    // add length but no depth.
    const auto lReparsed = ParseJSONValue(lValue->Format(1));
    if (lReparsed == nullptr) {
      ADD_FAILURE() << "lReparsed is null"
                    << "\n"
                    << lCase.Open;
      continue;
    }
    EXPECT_EQ(lReparsed->ToJSON(), lDeepest);
    // One level more is refused.
    EXPECT_EQ(ParseJSONValue(Nested(lSteps, lCase.Open, "[1]", lCase.Close)), nullptr)
        << lCase.Open;
    EXPECT_TRUE(IsJSONValue(lDeepest));
    EXPECT_FALSE(IsJSONValue(Nested(lSteps, lCase.Open, "[1]", lCase.Close)));
  }
  // A million openers with no closers must come back as a plain refusal. A parser that recursed
  // without a depth cap could exhaust the stack here before it noticed the missing closers.
  EXPECT_EQ(ParseJSONValue(std::string(1000000, '[')), nullptr);
}

TEST(JSONParse, ValueAndTextCapsSayWhichWasPassed) {
  // Values: every scalar and every container counts, at any depth.
  auto lArrayOf = [](std::size_t pCount, std::string_view pItem) {
    // Joins pCount copies with commas, so three of "0" give "[0,0,0]". That text holds four
    // values, because the array itself counts; this is why the row at the cap asks for
    // kMaxJSONValues - 1 items.
    std::string lText = "[";
    for (std::size_t lIndex = 0; lIndex < pCount; ++lIndex) {
      lText += lIndex == 0 ? "" : ",";
      lText += pItem;
    }
    return lText + "]";
  };
  // Half the cap, so that a name and a string can share it. Names and string contents add up,
  // while quotes and punctuation do not count: the row at the cap is longer than the cap as a
  // whole and still passes. The extra name "z" then goes over, as do three halves in one array.
  const std::string lText(kMaxJSONTextBytes / 2, 'x');
  struct TCase {
    const char* Name;
    std::string Text;
    TJSONFault Fault;
  };
  const TCase lCases[] = {
      {"values at the cap", lArrayOf(kMaxJSONValues - 1, "0"), TJSONFault::None},
      {"one value past the cap", lArrayOf(kMaxJSONValues, "0"), TJSONFault::TooManyValues},
      {"containers past the cap", lArrayOf(kMaxJSONValues, "[]"), TJSONFault::TooManyValues},
      {"text at the cap",
       "{\"" + lText + "\":\"" + std::string(kMaxJSONTextBytes - lText.size(), 'y') + "\"}",
       TJSONFault::None},
      {"a name one byte past the text cap",
       "{\"" + lText + "\":\"" + std::string(kMaxJSONTextBytes - lText.size(), 'y') + "\",\"z\":1}",
       TJSONFault::TooMuchText},
      {"strings past the text cap", lArrayOf(3, "\"" + lText + "\""), TJSONFault::TooMuchText},
      {"bad syntax", "[1,", TJSONFault::Invalid},
      {"too deep", std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
       TJSONFault::Invalid},
  };
  for (const TCase& lCase : lCases) {
    SCOPED_TRACE(lCase.Name);
    // Starts as a fault, so the rows that expect None pass only if the parser writes the result on
    // success as well.
    TJSONFault lFault = TJSONFault::Invalid;
    const auto lValue = ParseJSONValue(lCase.Text, &lFault);
    EXPECT_EQ(lFault, lCase.Fault);
    // A value comes back exactly when the fault is None; there is no partial result beside a
    // fault.
    EXPECT_EQ(lValue != nullptr, lCase.Fault == TJSONFault::None);
    EXPECT_EQ(IsJSONValue(lCase.Text), lCase.Fault == TJSONFault::None);
  }
}

TEST(JSONParse, KindsAndTexts) {
  struct TCase {
    std::string_view Text;
    TJSONKind Kind;
    // What Text() returns: the characters of a string or number, and empty for null, booleans and
    // containers. It is a std::string because one row holds a zero byte.
    std::string Content;
  };
  // Number rows would lose something if they went through a double: the trailing zero of 1.50, the
  // last digits of 18446744073709551616, or all of 1e-400, which underflows to zero yet is
  // accepted. In the surrogate row, D83D and DE00 combine as 0x10000 + 0xF400 + 0x200 = 0x1F600,
  // which is the four bytes F0 9F 98 80 in UTF-8.
  const TCase lCases[] = {
      {"null", TJSONKind::Null, ""},
      {"true", TJSONKind::True, ""},
      {"false", TJSONKind::False, ""},
      {"\"12\"", TJSONKind::String, "12"},
      {"{}", TJSONKind::Object, ""},
      {"[]", TJSONKind::Array, ""},
      // Numbers keep the text they were written with.
      {"12", TJSONKind::Number, "12"},
      {"1.50", TJSONKind::Number, "1.50"},
      {"5.50", TJSONKind::Number, "5.50"},
      {"-0.0", TJSONKind::Number, "-0.0"},
      {"1E+05", TJSONKind::Number, "1E+05"},
      {"1e-400", TJSONKind::Number, "1e-400"},
      {"18446744073709551615", TJSONKind::Number, "18446744073709551615"},
      {"18446744073709551616", TJSONKind::Number, "18446744073709551616"},
      {"-9223372036854775808", TJSONKind::Number, "-9223372036854775808"},
      {"-0", TJSONKind::Number, "0"},  // the one integer whose text is not kept
      // Escapes are resolved to UTF-8.
      {R"("S\u00E3o")", TJSONKind::String, "S\xC3\xA3o"},
      {R"("\uD83D\uDE00")", TJSONKind::String, "\xF0\x9F\x98\x80"},
      {R"("\"\\\/\b\f\n\r\t")", TJSONKind::String, "\"\\/\b\f\n\r\t"},
      {R"("a\u0000b")", TJSONKind::String, "a\0b"s},
      {"\"S\xC3\xA3o\"", TJSONKind::String, "S\xC3\xA3o"},
  };
  // Kept as a lambda so that the same rows can run once under the starting locale and once under
  // the comma locale.
  auto lCheckAll = [&] {
    for (const TCase& lCase : lCases) {
      const auto lValue = ParseJSONValue(lCase.Text);
      if (lValue == nullptr) {
        ADD_FAILURE() << "lValue is null"
                      << "\n"
                      << lCase.Text;
        continue;
      }
      EXPECT_EQ(lValue->Kind(), lCase.Kind) << lCase.Text;
      EXPECT_EQ(lValue->Text(), lCase.Content) << lCase.Text;
    }
  };
  lCheckAll();
  // The parser must not let a locale with a decimal comma into number texts.
  test::ScopedLocale lComma(test::kCommaLocale);
  // Stops the test if the locale could not be set, since a second pass under the old locale would
  // prove nothing.
  ASSERT_TRUE(lComma.Active()) << "scripts/setup generates " << test::kCommaLocale;
  lCheckAll();
}

TEST(JSONParse, MembersKeepOrderAndDuplicates) {
  const auto lValue = ParseJSONValue(R"({"b":1,"a":[true,null],"b":"second"})");
  ASSERT_NE(lValue, nullptr);
  const TJSONObject& lObject = lValue->AsObject();
  // Must stop the test on a mismatch, because the next lines index the pairs without a further
  // check.
  ASSERT_EQ(lObject.Count(), 3u);
  EXPECT_EQ(lObject.Pairs()[0].Name, "b");
  EXPECT_EQ(lObject.Pairs()[1].Name, "a");
  EXPECT_EQ(lObject.Pairs()[2].Name, "b");
  ASSERT_NE(lObject.GetValue("b"), nullptr);
  // With a repeated name the lookup gives the first pair, so "1" and not "second"; both pairs
  // remain in the list and in the written text.
  EXPECT_EQ(lObject.GetValue("b")->Text(), "1");
  EXPECT_EQ(lObject.GetValue("B"), nullptr);
  EXPECT_EQ(lObject.GetValue("c"), nullptr);
  const TJSONArray& lArray = lObject.GetValue("a")->AsArray();
  ASSERT_EQ(lArray.Count(), 2u);
  EXPECT_TRUE(lArray.Get(0)->IsBoolean());
  EXPECT_TRUE(lArray.Get(1)->IsNull());
  // A position equal to the count is past the end and gives null instead of raising.
  EXPECT_EQ(lArray.Get(2), nullptr);
  EXPECT_EQ(lValue->ToJSON(), R"({"b":1,"a":[true,null],"b":"second"})");
}

TEST(JSONValue, CastsToOtherKindsRaise) {
  for (std::string_view lText : {"1", "\"s\"", "null", "true", "[]", "{}"}) {
    const auto lValue = ParseJSONValue(lText);
    if (lValue == nullptr) {
      ADD_FAILURE() << "lValue is null";
      continue;
    }
    for (const bool lAsObject : {true, false}) {
      // Only "{}" fits the object cast and only "[]" fits the array cast; the other four texts
      // must raise for both.
      const bool lFits = lAsObject ? lValue->IsObject() : lValue->IsArray();
      try {
        if (lAsObject) {
          (void)lValue->AsObject();
        } else {
          (void)lValue->AsArray();
        }
        // Reached only when the cast did not raise, so the kind must fit; the handler checks the
        // reverse. Together they catch a missing exception as well as an unwanted one.
        EXPECT_TRUE(lFits) << lText;
      } catch (const EInvalidCast& lError) {
        EXPECT_FALSE(lFits) << lText;
        EXPECT_STREQ(lError.what(), "Invalid class typecast");
      }
    }
  }
}

TEST(JSONFindValue, Paths) {
  const auto lDocument = ParseJSONValue(
      R"({"a":{"b":[10,20,{"c":"deep"}]},"arr":[[1,2],[3]],"s":"x","n":null,"dup":1,"dup":2,)"
      R"("A":"upper","x.y":"dotted"})");
  const auto lArrayRoot = ParseJSONValue(R"([{"x":1},[5]])");
  ASSERT_NE(lDocument, nullptr);
  ASSERT_NE(lArrayRoot, nullptr);
  struct TCase {
    const TJSONValue* Root;
    std::string_view Path;
    // Empty when the path must lead nowhere. That differs from "null", which is a JSON null that
    // was found, as in the row for "n".
    std::optional<std::string> Found;  // its compact text
  };
  // Plain pointers into documents that lDocument and lArrayRoot own, so those two must outlive the
  // table.
  const TJSONValue* lDoc = lDocument.get();
  const TJSONValue* lArr = lArrayRoot.get();
  // "a.b[2].c" steps to member a, member b, position 2 and member c, giving "deep". Positions are
  // plain digits: a leading zero is allowed, so [01] is 1, but signs and spaces are not.
  // 18446744073709551616 is 2 to the 64th and must fail; wrapped to 64 bits it would become 0 and
  // find an element. After a closing bracket only a full stop, another bracket or the end may
  // follow, and an empty name between separators is refused.
  const TCase lCases[] = {
      {lArr, "", R"([{"x":1},[5]])"},
      {nullptr, "", std::nullopt},
      {nullptr, "a", std::nullopt},
      {lDoc, "a.b[2].c", R"("deep")"},
      {lDoc, "a.b[0]", "10"},
      {lDoc, "a.b", R"([10,20,{"c":"deep"}])"},
      {lDoc, "arr[0][1]", "2"},
      {lDoc, "arr[1][0]", "3"},
      {lDoc, "arr[01][0]", "3"},
      {lDoc, "n", "null"},
      {lDoc, "dup", "1"},
      {lDoc, "A", R"("upper")"},
      {lArr, "[0].x", "1"},
      {lArr, "[1][0]", "5"},
      {lDoc, "missing", std::nullopt},
      {lDoc, "a.B", std::nullopt},  // case-sensitive
      {lDoc, "x.y", std::nullopt},  // a full stop always splits
      {lDoc, "s.x", std::nullopt},  // a name step on a string
      {lDoc, "s[0]", std::nullopt},
      {lDoc, "a[0]", std::nullopt},  // a position step on an object
      {lDoc, "arr.x", std::nullopt},
      {lArr, "x", std::nullopt},
      {lDoc, "a.b[3]", std::nullopt},
      {lDoc, "arr[99]", std::nullopt},
      {lDoc, "arr[18446744073709551616]", std::nullopt},
      {lDoc, "a..b", std::nullopt},
      {lDoc, ".a", std::nullopt},
      {lDoc, "a.", std::nullopt},
      {lDoc, "a[", std::nullopt},
      {lDoc, "arr[]", std::nullopt},
      {lDoc, "arr[x]", std::nullopt},
      {lDoc, "arr[-1]", std::nullopt},
      {lDoc, "arr[+1]", std::nullopt},
      {lDoc, "arr[ 1]", std::nullopt},
      {lDoc, "arr[0]]", std::nullopt},
      {lDoc, "arr[0]1", std::nullopt},
      {lDoc, "arr[0].[1]", std::nullopt},
      {lDoc, "a]", std::nullopt},
      {lArr, "[x]", std::nullopt},
  };
  for (const TCase& lCase : lCases) {
    const TJSONValue* lFound = FindValue(lCase.Root, lCase.Path);
    if (lCase.Found) {
      if (lFound == nullptr) {
        ADD_FAILURE() << "lFound is null"
                      << "\n"
                      << lCase.Path;
        continue;
      }
      EXPECT_EQ(lFound->ToJSON(), *lCase.Found) << lCase.Path;
    } else {
      EXPECT_EQ(lFound, nullptr) << lCase.Path;
    }
  }
  // Compares addresses: an empty path returns the root itself, not an equal copy.
  EXPECT_EQ(FindValue(lDoc, ""), lDoc);
}

TEST(JSONEscape, StringForm) {
  struct TCase {
    std::string Text;
    std::string_view Escaped;
  };
  // U+10FFFF less 0x10000 is 0xFFFFF, ten set bits for each half, hence DBFF and DFFF. For bad
  // input, E2 82 is a valid beginning and gives one replacement, whereas 80 can never follow E0,
  // so E0 80 AF gives three. In C3 C3 A3 only the first byte is bad; the second starts a valid
  // pair and must not be swallowed.
  const TCase lCases[] = {
      {"", R"("")"},
      {"S\xC3\xA3o Paulo", R"("S\u00E3o Paulo")"},
      {"America/Sao_Paulo", R"("America\/Sao_Paulo")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
      {"\xC3\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", R"("\u00FF\u0800\u20AC\uFFFF")"},
      {"a\x7F~ ", "\"a\x7F~ \""},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1F\x0B"s + '\0', R"("\u0001\u001F\u000B\u0000")"},
      // Invalid UTF-8: one replacement per bad sequence (its longest valid beginning).
      {"\x80", R"("\uFFFD")"},
      {"a\xFF"
       "b",
       R"("a\uFFFDb")"},
      {"\xC0\xAF", R"("\uFFFD\uFFFD")"},                      // overlong lead, then a stray byte
      {"\xE0\x80\xAF", R"("\uFFFD\uFFFD\uFFFD")"},            // overlong three-byte form
      {"\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},            // surrogate encoded in UTF-8
      {"\xF4\x90\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"},  // past U+10FFFF
      {"\xE2\x82"
       "b",
       R"("\uFFFDb")"},                   // truncated, then ASCII
      {"x\xF0\x9F\x98", R"("x\uFFFD")"},  // truncated at the end
      {"\xC3\xC3\xA3", R"("\uFFFD\u00E3")"},
  };
  for (const TCase& lCase : lCases) {
    EXPECT_EQ(EscapeJSONString(lCase.Text), lCase.Escaped) << lCase.Text;
  }
}

TEST(JSONWrite, CompactAndIndented) {
  struct TCase {
    std::string_view Text;
    std::string_view Compact;
    std::string_view Indented;  // indent 4
  };
  const TCase lCases[] = {
      {" null ", "null", "null"},
      {"1.50", "1.50", "1.50"},
      {"\"a/b\"", R"("a\/b")", R"("a\/b")"},
      {"{ }", "{}", "{}"},
      {"[ ]", "[]", "[]"},
      {R"({ "city" : "S\u00E3o Paulo", "tz": "America/Sao_Paulo", "lat": -23.5505 })",
       R"({"city":"S\u00E3o Paulo","tz":"America\/Sao_Paulo","lat":-23.5505})",
       "{\r\n"
       "    \"city\": \"S\xC3\xA3o Paulo\",\r\n"
       "    \"tz\": \"America\\/Sao_Paulo\",\r\n"
       "    \"lat\": -23.5505\r\n"
       "}"},
      {R"({"k\"\u0001\t":[1, true, false, null, {}, [], {"x":[2]}], "o":{"e":"\uD83D\uDE00"}})",
       R"({"k\"\u0001\t":[1,true,false,null,{},[],{"x":[2]}],"o":{"e":"\uD83D\uDE00"}})",
       "{\r\n"
       "    \"k\\\"\x01\\t\": [\r\n"
       "        1,\r\n"
       "        true,\r\n"
       "        false,\r\n"
       "        null,\r\n"
       "        {},\r\n"
       "        [],\r\n"
       "        {\r\n"
       "            \"x\": [\r\n"
       "                2\r\n"
       "            ]\r\n"
       "        }\r\n"
       "    ],\r\n"
       "    \"o\": {\r\n"
       "        \"e\": \"\xF0\x9F\x98\x80\"\r\n"
       "    }\r\n"
       "}"},
  };
  for (const TCase& lCase : lCases) {
    const auto lValue = ParseJSONValue(lCase.Text);
    if (lValue == nullptr) {
      ADD_FAILURE() << "lValue is null"
                    << "\n"
                    << lCase.Text;
      continue;
    }
    EXPECT_EQ(lValue->ToJSON(), lCase.Compact) << lCase.Text;
    // Called without an argument to pin the default indent of 4.
    EXPECT_EQ(lValue->Format(), lCase.Indented) << lCase.Text;
  }
  // The indent is multiplied by the depth: the 1 sits two containers deep, so it gets four spaces.
  EXPECT_EQ(ParseJSONValue(R"({"a":[1]})")->Format(2), "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}");
}

TEST(JSONWrite, BuiltDocument) {
  auto lObject = TJSONObject::Make();
  auto lArray = TJSONArray::Make();
  // Add returns the array, which allows the chain, and a null pointer is stored as a JSON null,
  // the last item of the expected list.
  lArray->Add(TJSONValue::MakeNumber("0")).Add(TJSONValue::MakeBoolean(false)).Add(nullptr);
  // A text passed as the value becomes a quoted string, while MakeNumber writes its text bare. The
  // array is moved into the object, so lArray must not be used after this statement.
  lObject->AddPair("ip", "8.8.8.8")
      .AddPair("latitude", TJSONValue::MakeNumber("-23.5505"))
      .AddPair("none", TJSONValue::MakeNull())
      .AddPair("list", std::move(lArray));
  EXPECT_EQ(lObject->ToJSON(), R"({"ip":"8.8.8.8","latitude":-23.5505,"none":null,)"
                               R"("list":[0,false,null]})");
}

}  // namespace
}  // namespace orbisto

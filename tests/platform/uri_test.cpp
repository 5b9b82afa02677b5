/*
 * Covers the building of request URLs: TURI splits trimmed text into its parts, AddParameter
 * appends encoded pairs to the query and can be chained, and EncodePathSegment prepares a value
 * for a path. The common rule is that a value stays data and cannot open a new parameter, segment
 * or fragment.
 */
#include <gtest/gtest.h>

#include "lookup/platform/uri.h"

namespace orbisto {
namespace {

TEST(TURI, ParsesTrimmedTextWithScheme) {
  const TURI uri("  \thttps://user@api.example.test:8443/v2/?a=1#frag \r\n");
  EXPECT_EQ(uri.Scheme(), "https");
  EXPECT_EQ(uri.Host(), "api.example.test");
  EXPECT_EQ(uri.Path(), "/v2/");
  EXPECT_EQ(uri.ToString(), "https://user@api.example.test:8443/v2/?a=1#frag");
  // The brackets are URL syntax, so Host() leaves them out.
  EXPECT_EQ(TURI("http://[::1]:80/x").Host(), "::1");
}

TEST(TURI, RefusesTextWithoutScheme) {
  for (const char* text : {"", "   ", "127.0.0.1/x", "://x", "1http://x", "/path"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TURI{text}, EURIException);
  }
}

TEST(TURI, ParametersInOrderEncodedAndEmptyValuesKept) {
  TURI uri("http://127.0.0.1:1/v2/");
  uri.AddParameter("key", "").AddParameter("ip", "2001:db8::1").AddParameter("lang", "pt-BR");
  uri.AddParameter("addon", "country,time_zone_info");
  EXPECT_EQ(uri.ToString(),
            "http://127.0.0.1:1/v2/?key=&ip=2001:db8::1&lang=pt-BR&addon=country,time_zone_info");
  TURI more("http://h/p?x=1");
  more.AddParameter("y", "2");
  EXPECT_EQ(more.ToString(), "http://h/p?x=1&y=2");
}

TEST(TURI, HostileValuesCannotAddOrChangeParameters) {
  TURI uri("http://h/p");
  // The percent sign is encoded too: "%41" becomes "%2541" and is decoded to "%41" again, not to
  // "A".
  uri.AddParameter("ip", "1.2.3.4&ip=1.1.1.1#x").AddParameter("k=v", "a b%41+\r\n\"'<>\xC3\xA3");
  EXPECT_EQ(uri.ToString(),
            "http://h/p?ip=1.2.3.4%26ip%3D1.1.1.1%23x&k%3Dv=a%20b%2541%2B%0D%0A%22%27%3C%3E%C3%A3");
}

TEST(EncodePathSegment, KeepsAddressesAndEncodesEverythingElse) {
  // "." and ".." are encoded whole because URL handling resolves them as path steps. In "../admin"
  // encoding the slash is enough, as the result is one ordinary segment. The comma is encoded here
  // but kept in parameter values.
  const std::pair<const char*, const char*> cases[] = {
      {"8.8.8.8", "8.8.8.8"},
      {"2001:db8::ff00:42:8329", "2001:db8::ff00:42:8329"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"../admin", "..%2Fadmin"},
      {"1.2.3.4/x?y=1#z", "1.2.3.4%2Fx%3Fy%3D1%23z"},
      {"a b%20", "a%20b%2520"},
      {"\xC3\xA3", "%C3%A3"},
      {"a,b", "a%2Cb"},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(EncodePathSegment(text), encoded);
  }
}

}  // namespace
}  // namespace orbisto

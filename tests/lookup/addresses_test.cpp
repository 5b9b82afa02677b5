// Addresses in text, blocks and ranges, special purposes and the offline network.
#include <orbisto/addresses.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/mmdb_writer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orbisto {
namespace {

// Each found address in brackets, with its token's tail after a bar: "[192.0.2.1|:80]".
std::string Marked(const std::string& pLine) {
  std::vector<TOrbistoAddressMatch> matches;
  OrbistoFindAddresses(pLine, matches);
  std::string out;
  std::size_t at = 0;
  for (const TOrbistoAddressMatch& match : matches) {
    // The matches have to arrive in ascending order without overlap: an Offset below at would wrap
    // the unsigned length, and substr would copy the rest of the line.
    out += pLine.substr(at, match.Offset - at);
    out += "<" + pLine.substr(match.Offset, match.Length);
    const std::size_t end = match.Offset + match.Length;
    if (match.TokenEnd > end) {
      out += "|" + pLine.substr(end, match.TokenEnd - end);
    }
    out += ">";
    // Resuming at TokenEnd, not end, keeps the tail from being copied twice.
    at = match.TokenEnd;
  }
  return out + pLine.substr(at);
}

// The closing bracket and port of "[2001:db8::1]:443" belong to the token's tail, while the
// opening bracket stays in the plain text. A zone such as %eth0 and a six-digit port stay outside
// the token.
TEST(FindAddresses, MarksEachAddressAndNothingElse) {
  const struct {
    const char* Line;
    const char* Expected;
  } cases[] = {
      {"8.8.8.8", "<8.8.8.8>"},
      {"from 192.0.2.1 port 22", "from <192.0.2.1> port 22"},
      {"GET / 192.0.2.1:8080 ok", "GET / <192.0.2.1|:8080> ok"},
      {"[2001:db8::1]:443 up", "[<2001:db8::1|]:443> up"},
      {"peer [fe80::1]", "peer [<fe80::1|]>"},
      {"::ffff:192.0.2.7 mapped", "<::ffff:192.0.2.7> mapped"},
      {"src=10.0.0.1,dst=2606:4700::1111;", "src=<10.0.0.1>,dst=<2606:4700::1111>;"},
      {"client:198.51.100.2 add:203.0.113.9", "client:<198.51.100.2> add:<203.0.113.9>"},
      {"seen 192.0.2.1.", "seen <192.0.2.1>."},
      {"at 2001:db8::5: refused", "at <2001:db8::5>: refused"},
      {"fe80::1%eth0", "<fe80::1>%eth0"},
      {"10.0.0.1-10.0.0.9", "<10.0.0.1>-<10.0.0.9>"},
      {"(192.0.2.1)\"192.0.2.2\"", "(<192.0.2.1>)\"<192.0.2.2>\""},
      // Not addresses: dotted versions, dates, times, words, hex words, numbers.
      {"version 1.2.3.4.5 built", "version 1.2.3.4.5 built"},
      {"v1.2.3.4 and 1.2.3.4a", "v1.2.3.4 and 1.2.3.4a"},
      {"on 2024.01.15 at 12:34:56", "on 2024.01.15 at 12:34:56"},
      {"15.01.2024 1.2.3 256.1.1.1 01.2.3.4", "15.01.2024 1.2.3 256.1.1.1 01.2.3.4"},
      {"std::string foo::bar cafe:beef", "std::string foo::bar cafe:beef"},
      {"deadbeef1.2.3.4 x1.2.3.4 1.2.3.4_x", "deadbeef1.2.3.4 x1.2.3.4 1.2.3.4_x"},
      {"mac 00:1a:2b:3c:4d:5e", "mac 00:1a:2b:3c:4d:5e"},
      {"11.22.33.44.55.66 :: ::: 1234", "11.22.33.44.55.66 :: ::: 1234"},
      {"192.0.2.1:123456", "<192.0.2.1>:123456"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marked(c.Line), c.Expected) << c.Line;
  }
}

std::vector<std::string> Expanded(const std::string& pText) {
  auto range = TOrbistoAddressRange::Parse(pText);
  std::vector<std::string> out;
  // Null means the text is no block or range at all, such as a lone address. A malformed block
  // throws instead, and that would leave here uncaught.
  if (!range) {
    return {"(none)"};
  }
  std::string address;
  while (range->Next(address)) {
    out.push_back(address);
  }
  return out;
}

TEST(AddressRange, ExpandsBlocksAndRangesInOrder) {
  const struct {
    const char* Text;
    std::vector<std::string> Expected;
  } cases[] = {
      {"192.0.2.0/30", {"192.0.2.0", "192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"192.0.2.6/31", {"192.0.2.6", "192.0.2.7"}},
      {"192.0.2.5/30", {"192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7"}},
      {"8.8.8.8/32", {"8.8.8.8"}},
      {"10.0.0.255-10.0.1.1", {"10.0.0.255", "10.0.1.0", "10.0.1.1"}},
      {"2001:db8::/126", {"2001:db8::", "2001:db8::1", "2001:db8::2", "2001:db8::3"}},
      {"2001:db8::ffff-2001:db8::1:1", {"2001:db8::ffff", "2001:db8::1:0", "2001:db8::1:1"}},
      {"::ffff:192.0.2.0/127", {"192.0.2.0", "192.0.2.1"}},
      {"255.255.255.254/31", {"255.255.255.254", "255.255.255.255"}},
      {"8.8.8.8", {"(none)"}},
      {"example.com/24", {"(none)"}},
      {"a-b", {"(none)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Expanded(c.Text), c.Expected) << c.Text;
  }
}

TEST(AddressRange, CountsWithoutExpanding) {
  // The result is dereferenced unchecked, so each text must parse. A /8 leaves 24 bits free, hence
  // 2^24 addresses.
  EXPECT_EQ(TOrbistoAddressRange::Parse("8.0.0.0/8")->Count(), 16777216u);
  EXPECT_EQ(TOrbistoAddressRange::Parse("0.0.0.0/0")->Count(), 4294967296u);
  // A /64 holds 2^64 addresses, one more than 64 bits can count, so the count stops at UINT64_MAX;
  // a /65 holds 2^63 and is still exact.
  EXPECT_EQ(TOrbistoAddressRange::Parse("2001:db8::/64")->Count(), UINT64_MAX);
  EXPECT_EQ(TOrbistoAddressRange::Parse("2001:db8::/65")->Count(), 9223372036854775808u);
  EXPECT_EQ(TOrbistoAddressRange::Parse("::-ffff::")->Count(), UINT64_MAX);
  EXPECT_EQ(TOrbistoAddressRange::Parse("1.0.0.0-1.0.255.255")->Count(), 65536u);
}

TEST(AddressRange, RefusesBadOnesByName) {
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"8.8.8.0/33", "\"8.8.8.0/33\" is not a valid block: the prefix length must be 0 to 32"},
      {"8.8.8.0/", "\"8.8.8.0/\" is not a valid block: the prefix length must be 0 to 32"},
      {"2001:db8::/129",
       "\"2001:db8::/129\" is not a valid block: the prefix length must be 0 to 128"},
      {"8.8.8.9-8.8.8.1", "\"8.8.8.9-8.8.8.1\" is not a valid range: it ends before it starts"},
      {"8.8.8.1-::1", "\"8.8.8.1-::1\" is not a valid range: its ends are of different families"},
      {"8.8.8.1-8.8.8.", "\"8.8.8.1-8.8.8.\" is not a valid range: \"8.8.8.\" is not an address"},
  };
  for (const auto& c : cases) {
    try {
      // With an address before the slash or dash, faults throw; "a-b" and "example.com/24" have
      // none there and give null in the expansion test.
      TOrbistoAddressRange::Parse(c.Text);
      ADD_FAILURE() << c.Text << " was taken";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.Message);
    }
  }
}

TEST(SpecialPurpose, NamesTheRangeWithoutItsArticle) {
  EXPECT_EQ(OrbistoSpecialPurpose("10.1.2.3"), "private-use address");
  EXPECT_EQ(OrbistoSpecialPurpose("::1"), "loopback address");
  EXPECT_EQ(OrbistoSpecialPurpose("255.255.255.255"), "limited broadcast address");
  // A public address and text that is no address give the same nullopt, so the result cannot tell
  // them apart.
  EXPECT_EQ(OrbistoSpecialPurpose("8.8.8.8"), std::nullopt);
  EXPECT_EQ(OrbistoSpecialPurpose("nonsense"), std::nullopt);
}

TEST(OfflineNetwork, IsTheDatabaseEntrysNetwork) {
  const test::TempDir dir;
  const std::string path = (dir.Path() / "city.mmdb").string();
  test::TMMDBWriter writer(6, "DBIP-City-Lite");
  writer.Insert("2.16.0.0/13", test::MMDBMap({{"country_code", test::MMDBText("FR")}}));
  writer.Insert("2001:db8:40::/42", test::MMDBMap({{"country_code", test::MMDBText("FR")}}));
  test::ReplaceFile(path, writer.Build());
  // The file has to be complete before the variable names it. As env is declared after dir, it is
  // destroyed first.
  const test::ScopedEnv env("ORBISTO_MMDB_FILE", path);
  // A /13 leaves three bits of the second byte free, so the block runs from 2.16 to 2.23 and holds
  // 2.17.1.1.
  EXPECT_EQ(OrbistoOfflineNetwork("2.17.1.1"), "2.16.0.0/13");
  // A /42 leaves six bits of the third group free, so 40 to 7f hex fall in this entry.
  EXPECT_EQ(OrbistoOfflineNetwork("2001:db8:7f:1::1"), "2001:db8:40::/42");
  EXPECT_EQ(OrbistoOfflineNetwork("9.9.9.9"), "");
  EXPECT_EQ(OrbistoOfflineNetwork("not an address"), "");
}

}  // namespace
}  // namespace orbisto

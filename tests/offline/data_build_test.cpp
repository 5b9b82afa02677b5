// Building offline data: the MMDB writer read back by libmaxminddb, CSV ranges into ASN and
// city databases, and the zone table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <maxminddb.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <orbisto/offline.h>
#include "lookup/core/offline/zone_table.h"
#include "lookup/helpers/database_build.h"
#include "lookup/helpers/mmdb_writer.h"
#include "tests/support/temp_dir.h"

namespace orbisto {
namespace {

std::string Read(const std::string& pPath) {
  std::ifstream in(pPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An open database over bytes written to a file.
class TOpened {
 public:
  TOpened(const test::TempDir& pDirectory, const std::string& pBytes) {
    // The name is fixed, so a second object in the same folder writes to the same path. The file
    // stays mapped while the object lives, and the tests end one before making the next.
    const std::string path = pDirectory.Write("db.mmdb", pBytes);
    // A failed open is kept as the status, not thrown. The tests assert Status() before they call
    // Value(), since a lookup needs an open database.
    FStatus = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &FDatabase);
  }
  ~TOpened() {
    // libmaxminddb frees what it took when an open fails, so only a successful open is closed.
    if (FStatus == MMDB_SUCCESS) {
      MMDB_close(&FDatabase);
    }
  }
  int Status() const { return FStatus; }
  MMDB_s& Database() { return FDatabase; }

  // The text or unsigned number under pKey of pIP's record; "-" when it has no record.
  std::string Value(const std::string& pIP, const char* pKey) {
    int resolver = 0;
    int error = 0;
    MMDB_lookup_result_s found = MMDB_lookup_string(&FDatabase, pIP.c_str(), &resolver, &error);
    // "-" stands for no record, also when the text is no address, because found_entry is then
    // false. A record that lacks pKey gives "" instead, so a test can tell the two apart.
    if (error != MMDB_SUCCESS || !found.found_entry) {
      return "-";
    }
    MMDB_entry_data_s data;
    // The null pointer ends the variadic path; without it the library would read on past the last
    // argument.
    if (MMDB_get_value(&found.entry, &data, pKey, nullptr) != MMDB_SUCCESS || !data.has_data) {
      return "";
    }
    switch (data.type) {
      case MMDB_DATA_TYPE_UTF8_STRING:
        // The library's text is not null-terminated, so the length must come from data_size.
        return std::string(data.utf8_string, data.data_size);
      case MMDB_DATA_TYPE_UINT32:
        return std::to_string(data.uint32);
      case MMDB_DATA_TYPE_FLOAT:
        return std::to_string(data.float_value);
      default:
        return "?";
    }
  }

 private:
  MMDB_s FDatabase{};
  int FStatus = MMDB_FILE_OPEN_ERROR;
};

TMMDBBits Bits(const char* pText) {
  TMMDBBits bits{};
  if (inet_pton(AF_INET, pText, bits.data() + 12) != 1) {
    inet_pton(AF_INET6, pText, bits.data());
  }
  return bits;
}

TEST(MMDBWriter, RangesBecomeTheNetworksLibmaxminddbFinds) {
  const test::TempDir directory;
  // 24, 28 and 32 bits are the record sizes the MMDB format has. The lookups must give the same
  // answers for these and for 0.
  for (const int recordSize : {0, 24, 28, 32}) {
    SCOPED_TRACE(recordSize);
    TMMDBWriter writer(6, {"Test-ASN", "ranges", {"en"}, 1'700'000'000}, recordSize);
    const std::uint32_t a = writer.AddRecord(MMDBMap({{"name", MMDBText("a")}}));
    const std::uint32_t b = writer.AddRecord(MMDBMap({{"name", MMDBText("b")}}));
    EXPECT_EQ(writer.AddRecord(MMDBMap({{"name", MMDBText("a")}})), a);  // stored once
    // Ranges that no single network covers, at both ends of each family.
    writer.InsertRange(true, Bits("0.0.0.0"), Bits("0.0.0.4"), a);
    writer.InsertRange(true, Bits("10.0.0.255"), Bits("10.0.2.0"), b);
    // Ends at the last IPv4 address, where a step to the address after the end would run out of
    // the family.
    writer.InsertRange(true, Bits("255.255.255.254"), Bits("255.255.255.255"), a);
    // Leaving out just 2001:db8:: makes this sixteen networks, from 2001:db8::1/128 up to
    // 2001:db8::8000/113, each twice the size of the one before.
    writer.InsertRange(false, Bits("2001:db8::1"), Bits("2001:db8::ffff"), b);
    writer.InsertRange(false, Bits("ffff::"), Bits("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), a);
    TOpened opened(directory, writer.Build());
    ASSERT_EQ(opened.Status(), MMDB_SUCCESS);
    const std::pair<const char*, const char*> cases[] = {
        {"0.0.0.0", "a"},         {"0.0.0.4", "a"},       {"0.0.0.5", "-"},
        {"10.0.0.254", "-"},      {"10.0.0.255", "b"},    {"10.0.1.128", "b"},
        {"10.0.2.0", "b"},        {"10.0.2.1", "-"},      {"255.255.255.253", "-"},
        {"255.255.255.255", "a"}, {"2001:db8::", "-"},    {"2001:db8::1", "b"},
        {"2001:db8::ffff", "b"},  {"2001:db8::1:0", "-"}, {"fffe:ffff::", "-"},
        {"ffff:1234::5", "a"},
    };
    for (const auto& [ip, name] : cases) {
      EXPECT_EQ(opened.Value(ip, "name"), name) << ip;
    }
    EXPECT_EQ(std::string(opened.Database().metadata.database_type), "Test-ASN");
    EXPECT_EQ(opened.Database().metadata.build_epoch, 1'700'000'000u);
  }
}

TEST(MMDBWriter, RefusesWhatAFileCannotHold) {
  TMMDBWriter v4(4, {"Test", "", {"en"}, 1}, 24);
  EXPECT_THROW(v4.InsertRange(false, Bits("2001:db8::"), Bits("2001:db8::1"), 0),
               std::invalid_argument);
  EXPECT_THROW(v4.InsertRange(true, Bits("10.0.0.2"), Bits("10.0.0.1"), 0), std::invalid_argument);
  EXPECT_THROW(v4.Insert("2001:db8::/32", MMDBText("x")), std::invalid_argument);
  EXPECT_THROW(v4.Insert("10.0.0.0", MMDBText("x")), std::invalid_argument);
  EXPECT_THROW(TMMDBWriter(5, {"Test", "", {"en"}, 1}, 24), std::invalid_argument);
  EXPECT_THROW(TMMDBWriter(6, {"Test", "", {"en"}, 1}, 20), std::invalid_argument);
}

TEST(ReplaceFileAtomically, WritesWholeOrLeavesTheOldFile) {
  const test::TempDir directory;
  const std::string path = directory.Write("file", "old");
  ReplaceFileAtomically(path, "new bytes");
  EXPECT_EQ(Read(path), "new bytes");
  try {
    ReplaceFileAtomically(directory.Text() + "/no/such/folder/file", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write " + directory.Text() +
                                         "/no/such/folder/file: No such file or directory"),
              std::string::npos)
        << e.what();
  }
}

TEST(ASNBuild, CSVRangesFillNumberAndOrganisation) {
  const test::TempDir directory;
  // The lines try different forms: a quoted comma with a CRLF ending, plain fields, a blank line
  // to skip, doubled quotes that mean one, and an empty organisation.
  const std::string v4 = directory.Write("asn-ipv4.csv",
                                         "1.0.0.0,1.0.0.255,13335,\"Cloudflare, Inc.\"\r\n"
                                         "8.8.8.0,8.8.8.255,15169,Google LLC\n"
                                         "\n"
                                         "9.9.9.0,9.9.9.255,19281,\"The \"\"Quad\"\" 9\"\n"
                                         "10.1.0.0,10.1.0.255,64512,\n");
  const std::string v6 =
      directory.Write("asn-ipv6.csv",
                      "2001:4860::,2001:4860:ffff:ffff:ffff:ffff:ffff:ffff,15169,"
                      "Google LLC\n");
  TBuildSummary summary;
  TOpened opened(directory, BuildASNDatabase({v4, v6}, 1'780'000'000, &summary));
  ASSERT_EQ(opened.Status(), MMDB_SUCCESS);
  EXPECT_EQ(summary.Ranges, 5u);
  EXPECT_EQ(summary.Records, 4u);  // Google LLC once for both families
  EXPECT_EQ(std::string(opened.Database().metadata.database_type), kBuiltASNType);
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"1.0.0.7", "13335", "Cloudflare, Inc."},        {"8.8.8.8", "15169", "Google LLC"},
      {"9.9.9.9", "19281", "The \"Quad\" 9"},          {"10.1.0.1", "64512", ""},
      {"2001:4860:4860::8888", "15169", "Google LLC"}, {"8.8.9.1", "-", "-"},
  };
  for (const auto& [ip, number, organisation] : cases) {
    EXPECT_EQ(opened.Value(ip, "autonomous_system_number"), number) << ip;
    EXPECT_EQ(opened.Value(ip, "autonomous_system_organization"), organisation) << ip;
  }
}

TEST(ASNBuild, BadLinesAreNamedByFileAndLine) {
  const test::TempDir directory;
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.0.0,1.0.0.255,13335\n", ":1: expected 4 fields, found 3"},
      {"1.0.0.0,1.0.0.255,AS1,x\n", ":1: the AS number is not a number from 0 to 4294967295"},
      {"8.8.8.0,8.8.8.255,1,a\nhost,8.8.9.0,2,b\n",
       ":2: the range does not start and end with IP addresses"},
      {"8.8.8.0,2001:db8::,1,a\n", ":1: the range starts and ends in different families"},
      {"8.8.8.9,8.8.8.0,1,a\n", ":1: the range ends before it starts"},
      {"8.8.8.0,8.8.8.9,1,\"open\n", ":1: a quoted field does not end"},
      {"", "the CSV files hold no ranges"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const std::string path = directory.Write("bad.csv", text);
    try {
      BuildASNDatabase({path}, 1);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseBuildError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(BuildASNDatabase({directory.Text() + "/missing.csv"}, 1), EDatabaseBuildError);
}

// Ranges that meet are refused, whatever their order, file or family form, unless allowed:
// the later line then wins where they meet.
TEST(ASNBuild, OverlappingRangesAreRefusedUnlessTheLaterIsToWin) {
  const test::TempDir directory;
  const struct {
    const char* Name;
    std::string First;  // the first file
    std::string Second;
    const char* Line;  // where the error points
  } cases[] = {
      {"inside an earlier range", "8.8.0.0,8.8.255.255,1,a\n8.8.8.0,8.8.8.255,2,b\n", "",
       "first.csv:2: the range overlaps one given before it"},
      {"around an earlier range", "8.8.8.0,8.8.8.255,2,b\n8.8.0.0,8.8.255.255,1,a\n", "",
       "first.csv:2: the range overlaps one given before it"},
      {"sharing one address", "8.8.8.0,8.8.8.10,1,a\n8.8.8.10,8.8.8.20,2,b\n", "",
       "first.csv:2: the range overlaps"},
      {"in the next file", "2001:db8::,2001:db8::ffff,1,a\n", "2001:db8::10,2001:db8::20,2,b\n",
       "second.csv:1: the range overlaps"},
      {"the same range twice", "8.8.8.0,8.8.8.255,1,a\n", "8.8.8.0,8.8.8.255,1,a\n",
       "second.csv:1: the range overlaps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> files{directory.Write("first.csv", c.First)};
    if (!c.Second.empty()) {
      files.push_back(directory.Write("second.csv", c.Second));
    }
    try {
      BuildASNDatabase(files, 1);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseBuildError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Line), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("--allow-overlap"), std::string::npos) << e.what();
    }
    // The same files build once the last argument allows overlaps, which shows that the overlap
    // alone was the reason for the refusal.
    EXPECT_NO_THROW(BuildASNDatabase(files, 1, nullptr, true));
  }
  // Allowed, the later line wins where they meet and the earlier keeps the rest.
  const std::string path =
      directory.Write("later.csv", "8.8.0.0,8.8.255.255,1,wide\n8.8.8.0,8.8.8.255,2,narrow\n");
  TOpened opened(directory, BuildASNDatabase({path}, 1, nullptr, true));
  ASSERT_EQ(opened.Status(), MMDB_SUCCESS);
  EXPECT_EQ(opened.Value("8.8.8.8", "autonomous_system_number"), "2");
  EXPECT_EQ(opened.Value("8.8.9.9", "autonomous_system_number"), "1");
  // Neighbours that only touch are no overlap.
  EXPECT_NO_THROW(BuildASNDatabase(
      {directory.Write("touch.csv", "8.8.8.0,8.8.8.127,1,a\n8.8.8.128,8.8.8.255,2,b\n")}, 1));
}

TEST(CityBuild, CSVRangesInDBIPsLayoutAndTheirPlaces) {
  const test::TempDir directory;
  // The first line holds column names, and the build must not take it for a range. The last line
  // has nothing after its country.
  const std::string csv = directory.Write(
      "city.csv",
      "ip_range_start,ip_range_end,country_code,state1,state2,city,postcode,latitude,"
      "longitude,timezone\n"
      "8.8.8.0,8.8.8.255,US,California,,Mountain View,94043,37.422,-122.085,\n"
      "1.1.1.0,1.1.1.255,AU,Queensland,,South Brisbane,,-27.4766,153.0166,"
      "Australia/Brisbane\n"
      "2.2.2.0,2.2.2.255,fr,,,,,,,\n");
  // Written to a file of its own because ListLocations takes a path; TOpened writes its copy of
  // the bytes under another name.
  const std::string built = directory.Write("city.mmdb", BuildCityDatabase({csv}, 1));
  {
    TOpened opened(directory, Read(built));
    ASSERT_EQ(opened.Status(), MMDB_SUCCESS);
    // A code in small letters is written in capitals, as every reader expects it.
    EXPECT_EQ(opened.Value("8.8.8.8", "city"), "Mountain View");
    EXPECT_EQ(opened.Value("8.8.8.8", "state2"), "");
    EXPECT_EQ(opened.Value("1.1.1.1", "timezone"), "Australia/Brisbane");
    EXPECT_EQ(opened.Value("2.2.2.2", "country_code"), "FR");
  }
  std::vector<TLocation> places = ListLocations(built);
  ASSERT_EQ(places.size(), 2u);  // the French range has no coordinates
  // The test does not rely on the order ListLocations gives; sorting by country puts AU at 0 and
  // US at 1.
  std::sort(places.begin(), places.end(),
            [](const auto& a, const auto& b) { return a.CountryCode < b.CountryCode; });
  EXPECT_EQ(places[0].CountryCode, "AU");
  EXPECT_FLOAT_EQ(static_cast<float>(places[0].Latitude), -27.4766f);
  EXPECT_EQ(places[1].CountryCode, "US");
}

TEST(BuildDate, OnlyRealDatesAsYearMonthDay) {
  // One day after the epoch, at midnight UTC. In the same way 2026-06-17 is day 20621, and 20621 *
  // 86400 = 1781654400.
  EXPECT_EQ(ParseBuildDate("1970-01-02"), 86400u);
  EXPECT_EQ(ParseBuildDate("2026-06-17"), 1'781'654'400u);
  // In turn: a month of one digit, a day the calendar lacks, the wrong order, text after the date,
  // nothing at all, and a day before the epoch.
  for (const char* bad :
       {"2026-6-17", "2026-02-30", "17-06-2026", "2026-06-17x", "", "1969-12-31"}) {
    EXPECT_THROW(ParseBuildDate(bad), EDatabaseBuildError) << bad;
  }
}

TEST(ZoneTable, PlacesFindTheirZoneAndNearbyPointsTheNearestPlacesZone) {
  const test::TempDir directory;
  // Six places go in and four are kept. The third US place has the coordinates of a 32-bit float
  // widened to double; a lookup with the short 37.422, -122.085 must still find it.
  const std::vector<TZonedPlace> places{
      {"US", 40.7128, -74.0060, "America/New_York"},
      {"US", 41.8781, -87.6298, "America/Chicago"},
      {"US", 37.42200088500977, -122.08499908447266, "America/Los_Angeles"},
      {"CA", 43.6532, -79.3832, "America/Toronto"},
      {"FR", 48.8566, 2.3522, ""},  // no zone: left out
      {"x1", 1.0, 1.0, "Etc/UTC"},  // not a country code: left out
  };
  const std::string path = directory.Write(
      "zones.bin", BuildZoneTableFile(places, {"2026-06-17", "test", "CC0", "nobody"}));
  const TZoneTable table(path);
  EXPECT_EQ(table.PlaceCount(), 4u);
  EXPECT_EQ(table.ZoneCount(), 4u);
  EXPECT_EQ(table.About().BuildDate, "2026-06-17");
  EXPECT_EQ(table.About().Attribution, "nobody");
  const std::tuple<const char*, double, double, const char*> cases[] = {
      {"US", 40.7128, -74.0060, "America/New_York"},
      {"US", 37.422, -122.085, "America/Los_Angeles"},  // the float's shortest decimal
      {"US", 41.5, -87.0, "America/Chicago"},           // near Chicago, not a place
      {"US", 10.0, -150.0, ""},                         // nothing within reach
      {"CA", 43.7, -79.4, "America/Toronto"},
      {"FR", 48.8566, 2.3522, ""},
      {"DE", 52.52, 13.40, ""},
      {"us", 40.7128, -74.0060, ""},
      {"US", 91.0, 0.0, ""},
  };
  // Countries are kept apart and their codes must be in capitals: "us" at New York's own
  // coordinates finds nothing. A latitude of 91 is out of range and gives an empty zone, not an
  // exception.
  for (const auto& [country, latitude, longitude, zone] : cases) {
    EXPECT_EQ(table.Find(country, latitude, longitude), zone)
        << country << " " << latitude << "," << longitude;
  }
  EXPECT_EQ(AcquireZoneTable(path)->PlaceCount(), 4u);
  EXPECT_EQ(AcquireZoneTable(directory.Text() + "/missing.bin"), nullptr);
}

TEST(ZoneTable, DamagedFilesAreRefused) {
  const test::TempDir directory;
  const std::string good =
      BuildZoneTableFile({{"US", 40.7, -74.0, "America/New_York"}}, {"d", "s", "l", "a"});
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not a table", std::string(4096, 'x')},
      {"truncated", good.substr(0, good.size() - 8)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = directory.Write("zones.bin", bytes);
    // The variable needs a name: TZoneTable(path) alone would declare a variable called path
    // instead of opening the file.
    EXPECT_THROW(TZoneTable table(path), EZoneTableError);
    // Where the constructor throws, AcquireZoneTable answers the same file with null, so its
    // callers must test the pointer before using it.
    EXPECT_EQ(AcquireZoneTable(path), nullptr);
  }
  // Places are checked as they are read, not all at opening: a damaged one has no zone, and
  // a slot pointing past the places ends the search.
  const std::pair<const char*, std::string> damaged[] = {
      {"wrong zone index", good.substr(0, good.size() - 4 * 2 - 4) + std::string(4, '\x7f') +
                               good.substr(good.size() - 4 * 2)},
      {"wrong slots", good.substr(0, good.size() - 4 * 2) + std::string(8, '\x7f')},
  };
  // Both changes keep the file's length, so it still opens. It ends in two slots of four bytes,
  // with the place's zone index just before them; four 0x7f bytes read as 2139062143, far past the
  // one place and one zone.
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    const TZoneTable table(directory.Write("zones.bin", bytes));
    EXPECT_EQ(table.Find("US", 40.7, -74.0, 0), "");
  }
  // The same lookup on the undamaged bytes finds the zone, so the empty results above come from
  // the damage and not from the arguments.
  const TZoneTable intact(directory.Write("zones.bin", good));
  EXPECT_EQ(intact.Find("US", 40.7, -74.0, 0), "America/New_York");
}

}  // namespace
}  // namespace orbisto

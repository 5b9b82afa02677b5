/*
 * Exercises offline IP lookups against small MMDB databases built in memory, written to a
 * temporary directory and named through environment variables. The builders near the top produce
 * the bytes; the MMDBLookup fixture writes them, waits for the recheck interval, and its In method
 * runs a lookup whose response or error the tests examine. Single lookups then serve as the
 * reference for the column and block interfaces, while libmaxminddb, inet_pton and the process
 * time zone serve as references for tree walks, address parsing and zone offsets. Settings live in
 * the process environment, so a file has to be in place and its variable set before the lookup
 * that is meant to see them. The tests on installed data skip themselves when the default
 * databases are absent.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <orbisto/offline.h>
#include <orbisto/record.h>
#include <orbisto/services.h>
#include "lookup/core/offline/countries.h"
#include "lookup/core/offline/mmdb.h"
#include "lookup/core/offline/mmdb_file.h"
#include "lookup/core/offline/mmdb_record.h"
#include "lookup/core/offline/mmdb_records.h"
#include "lookup/core/offline/mmdb_search.h"
#include "lookup/core/offline/zones.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/provider_harness.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using test::MMDBArray;
using test::MMDBDouble;
using test::MMDBFloat;
using test::MMDBMap;
using test::MMDBText;
using test::MMDBUInt32;
using test::TMMDBWriter;
using enum TOrbistoProviderKind;

// DB-IP's flat layout, 32-bit floats, as the installed default data has it.
std::string FlatRecord(const std::string& pCity, float pLatitude, float pLongitude,
                       const std::string& pZone) {
  return MMDBMap({{"city", MMDBText(pCity)},
                  {"country_code", MMDBText("US")},
                  {"latitude", MMDBFloat(pLatitude)},
                  {"longitude", MMDBFloat(pLongitude)},
                  {"postcode", MMDBText("94043")},
                  {"state1", MMDBText("California")},
                  {"state2", MMDBText("Santa Clara County")},
                  {"timezone", MMDBText(pZone)}});
}

std::string FlatCity(const std::string& pCity = "Mountain View",
                     const std::string& pType = "city ipv4") {
  // CorruptTree depends on the 24-bit records chosen here: it overwrites nodes of six bytes, two
  // records of three bytes each.
  TMMDBWriter writer(4, pType, {}, 24);
  writer.Insert("8.8.8.0/24", FlatRecord(pCity, 37.422001f, -122.084999f, "Asia/Kolkata"));
  writer.Insert("1.0.0.0/24", MMDBMap({{"country_code", MMDBText("AU")}}));
  writer.Insert("5.0.0.0/8", MMDBMap({{"country_code", MMDBText("XK")}}));
  // A member that is a map: read through libmaxminddb's own walk rather than the one pass.
  writer.Insert("3.0.0.0/8", MMDBMap({{"city", MMDBText("Boston")},
                                      {"country_code", MMDBText("US")},
                                      {"extra", MMDBMap({{"a", MMDBText("b")}})},
                                      {"latitude", MMDBDouble(42.3601)},
                                      {"longitude", MMDBFloat(-71.0589f)}}));
  return writer.Build();
}

// Wraps the two spellings in the "names" map that the nested layout puts under a city, so a test
// can ask for one language and see whether the right entry was picked.
std::string Names(const std::string& pEnglish, const std::string& pPortuguese) {
  return MMDBMap(
      {{"names", MMDBMap({{"en", MMDBText(pEnglish)}, {"pt-BR", MMDBText(pPortuguese)}})}});
}

// MaxMind's nested layout in an IPv6 file that also holds IPv4 networks.
std::string NestedCity() {
  // The tree is an IPv6 one, yet IPv4 networks go into it as well, so a single file answers both
  // families. That is what separates "not in the database" from the wrong-family message in the
  // tests of absent addresses.
  TMMDBWriter writer(6, "GeoLite2-City", {"en", "pt-BR"});
  const std::string germany = MMDBMap({
      {"city", Names("Munich", "Munique")},
      {"country",
       MMDBMap({{"iso_code", MMDBText("DE")}, {"names", MMDBMap({{"en", MMDBText("Germany")}})}})},
      {"location", MMDBMap({{"latitude", MMDBDouble(48.1374)},
                            {"longitude", MMDBDouble(11.5755)},
                            {"time_zone", MMDBText("Europe/Berlin")}})},
      {"postal", MMDBMap({{"code", MMDBText("80331")}})},
      {"subdivisions",
       MMDBArray({MMDBMap(
           {{"iso_code", MMDBText("BY")},
            {"names", MMDBMap({{"en", MMDBText("Bavaria")}, {"pt-BR", MMDBText("Baviera")}})}})})},
  });
  // The same record goes under an IPv4 and an IPv6 network, so lookups through either half of the
  // tree can be held to identical names.
  writer.Insert("2.16.0.0/16", germany);
  writer.Insert("2a00:1450::/32", germany);
  // English only: other languages fall back to it.
  writer.Insert("81.0.0.0/8",
                MMDBMap({{"city", MMDBMap({{"names", MMDBMap({{"en", MMDBText("Lisbon")}})}})},
                         {"country", MMDBMap({{"iso_code", MMDBText("PT")}})},
                         {"location", MMDBMap({{"time_zone", MMDBText("Mars/Olympus")}})}}));
  return writer.Build();
}

// The first network has a number and an organisation, which a lookup joins as "AS15169 Google
// LLC"; the second has no number, so its ISP is the bare "Akamai". The type is a parameter because
// the reader decides from it whether a file may serve as a city or as an ASN database.
std::string ASNFile(const std::string& pType = "GeoLite2-ASN") {
  TMMDBWriter writer(6, pType);
  writer.Insert("8.8.8.0/24",
                MMDBMap({{"autonomous_system_number", MMDBUInt32(15169)},
                         {"autonomous_system_organization", MMDBText("Google LLC")}}));
  writer.Insert("2.16.0.0/16", MMDBMap({{"autonomous_system_organization", MMDBText("Akamai")}}));
  return writer.Build();
}

// Keys, values and a whole record reached through pointers, as real files share them.
std::string SharedValues() {
  // Pointers count from the start of the data section, so the offsets computed below hold only
  // while the first inserted record lands at offset 0 and the next one directly behind it.
  // Inserting anything earlier, or reordering the inserts, would make the pointers miss.
  TMMDBWriter writer(4, "city ipv4", {}, 28);
  const std::vector<std::string> pieces = {MMDBText("city"),         MMDBText("Recife"),
                                           MMDBText("country_code"), MMDBText("BR"),
                                           MMDBText("latitude"),     MMDBFloat(-8.0476f)};
  std::string shared;
  std::vector<std::uint32_t> offsets;
  for (const std::string& piece : pieces) {
    // The offset is taken before the piece is appended, so it marks where the piece begins. "city"
    // is one control byte and four letters, hence "Recife" starts at 5 and, being seven bytes
    // long, leaves "country_code" at 12.
    offsets.push_back(static_cast<std::uint32_t>(shared.size()));
    shared += piece;
  }
  writer.Insert("9.9.9.0/24", shared);  // never looked up: it only holds the shared values
  std::string record = MMDBMap({});
  // An MMDB control byte keeps the type in its top three bits and a small size in the low five.
  // Type 7 is a map, so 0xE0 | 3 gives 0xE3, a map of three pairs, which must agree with the six
  // pointers appended next.
  record[0] = static_cast<char>(0xE0 | 3);  // a map of three members, written below
  for (const std::uint32_t offset : offsets) {
    // The pieces alternate key and value, and a map is stored in that same order, so following the
    // list as it stands yields three proper pairs.
    record += test::MMDBPointer(offset);
  }
  const auto recordOffset = static_cast<std::uint32_t>(shared.size());
  writer.Insert("7.7.7.0/24", record);
  writer.Insert("6.6.6.0/24", test::MMDBPointer(recordOffset));
  return writer.Build();
}

// Gives each test its own directory holding a flat city file, with ORBISTO_MMDB_FILE naming that
// file and no ASN file set. The destructor body removes the directory first; the scoped settings
// are put back afterwards, when the members are destroyed.
class MMDBLookup : public ::testing::Test {
 protected:
  MMDBLookup() {
    // mkdtemp writes the final name over the six X's in place, so it needs a mutable string rather
    // than a literal. The paths below are built from its result and have to follow it.
    std::string pattern = (std::filesystem::temp_directory_path() / "orbisto-mmdb-XXXXXX").string();
    FDirectory = ::mkdtemp(pattern.data());
    FCityPath = FDirectory + "/city.mmdb";
    FASNPath = FDirectory + "/asn.mmdb";
    FCitySetting.emplace("ORBISTO_MMDB_FILE", FCityPath);
    Write(FCityPath, FlatCity());
  }
  ~MMDBLookup() override { std::filesystem::remove_all(FDirectory); }

  // Replaces a file and waits until lookups on this thread look at the path again.
  static void Write(const std::string& pPath, const std::string& pBytes) {
    test::ReplaceFile(pPath, pBytes);
    std::this_thread::sleep_for(2 * kMMDBRecheckInterval);
  }

  // An empty language leaves the request untouched instead of setting an empty one, so such a
  // lookup runs with the service's default.
  static LookupResult In(const std::string& pIP, const std::string& pLanguage = {}) {
    return Lookup(MMDB, pIP, [&](IOrbistoProvider&, IOrbistoRequest& pRequest) {
      if (!pLanguage.empty()) {
        pRequest.SetResponseLanguage(pLanguage);
      }
    });
  }

  // A database set up as a case of the tables below.
  struct TDatabaseCase {
    const char* Label;
    // A plain function pointer cannot use default arguments, so FlatCity and ASNFile are wrapped
    // in captureless lambdas in the case tables, while NestedCity and SharedValues, which take
    // none, are given directly.
    std::string (*City)();
    std::string (*ASN)();  // nullptr: no ASN file set
    std::vector<std::string> Languages;
    // False means that not one address of the case may be found; true asks for at least one find.
    // It keeps a case from passing merely because both sides failed alike.
    bool Finds = true;
  };
  // Writes the case's files; the ASN setting lasts as long as pASN.
  void UseDatabase(const TDatabaseCase& pCase, std::optional<test::ScopedEnv>& pASN) {
    // Without an ASN function the variable stays unset, as the fixture left it, and the ISP is
    // expected to be empty.
    Write(FCityPath, pCase.City());
    if (pCase.ASN != nullptr) {
      Write(FASNPath, pCase.ASN());
      pASN.emplace("ORBISTO_MMDB_ASN_FILE", FASNPath);
    }
  }

  std::string FDirectory;
  std::string FCityPath;
  std::string FASNPath;
  // An ASN setting inherited from the surrounding environment would fill ISP fields that tests
  // expect to be empty. Tests that want an ASN file put a scoped setting of their own over this
  // one.
  test::ScopedEnv FASN{"ORBISTO_MMDB_ASN_FILE", std::nullopt};
  // Optional because the path is known only once the constructor has made the directory; the
  // setting is put in place there.
  std::optional<test::ScopedEnv> FCitySetting;
};

TEST(MMDBService, RowIsKeylessOfflineAndCarriesTheAttribution) {
  const TOrbistoService* row = FindOrbistoService(MMDB);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Name, "MMDB");
  EXPECT_EQ(row->ID, "#MMDB");
  EXPECT_EQ(row->Caption, "Base local (offline)");
  EXPECT_EQ(row->KeyPlacement, TOrbistoKeyPlacement::None);
  EXPECT_TRUE(row->Offline);
  EXPECT_FALSE(row->ChecksJSON);
  EXPECT_EQ(row->DefaultLanguage, "en");
  EXPECT_EQ(row->Attribution, "IP Geolocation by DB-IP (https://db-ip.com)");
  // The service is found by its bare name in lower case too, and the lookup yields the same row
  // object, not an equal one.
  EXPECT_EQ(FindOrbistoService("mmdb"), row);

  // A key in the environment and one set by hand are both ignored: GetAPIKey stays empty, and
  // SetAPIKey merely returns the provider so that calls can be chained.
  test::ScopedEnv key("ORBISTO_MMDB_KEY", "secret");
  auto provider = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB);
  EXPECT_EQ(provider->GetID(), "#MMDB");
  EXPECT_EQ(provider->SetAPIKey("other"), provider);
  EXPECT_EQ(provider->GetAPIKey(), "");
}

// The offline request with the first step of its first run held until the test lets it go.
class THeldMMDBRequest final : public TOrbistoRequestMMDB {
 public:
  THeldMMDBRequest(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                   std::atomic<bool>& pStarted, std::atomic<bool>& pGo)
      : TOrbistoRequestMMDB(pParent, "8.8.8.8",
                            HeldMMDBSettings(static_cast<const TOrbistoSettings*>(nullptr))),
        FStarted(pStarted),
        FGo(pGo) {}

 protected:
  void BuildExchange(const IOrbistoProvider& pProvider) override {
    // exchange returns the previous value, so the first run sees false and waits for FGo, while
    // any later run sees true and goes straight through. The same call tells the test that the run
    // is under way.
    const bool first = !FStarted.exchange(true);
    while (first && !FGo) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TOrbistoRequestMMDB::BuildExchange(pProvider);
  }

 private:
  std::atomic<bool>& FStarted;
  std::atomic<bool>& FGo;
};

// One thread is parked inside Execute while the test calls Execute on the same request, which must
// throw instead of waiting or running in parallel. The final call shows that the mark of a running
// lookup is taken away again when the run ends.
TEST_F(MMDBLookup, ASecondExecuteOfARunningLookupFailsAtOnce) {
  const auto provider = std::static_pointer_cast<TOrbistoProviderCustom>(
      TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB));
  std::atomic<bool> started = false;
  std::atomic<bool> go = false;
  const auto request = std::make_shared<THeldMMDBRequest>(provider, started, go);
  std::shared_ptr<IOrbistoResponse> first;
  std::thread running([&] { first = request->Execute(); });
  // The second call may not overtake the first. If the main thread reached BuildExchange first, it
  // would wait for go, which only the main thread itself sets, and the test would hang.
  while (!started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  try {
    request->Execute();
    // ADD_FAILURE lets the function carry on to the join. FAIL would return from here with the
    // thread still joinable, and destroying a joinable std::thread ends the process.
    ADD_FAILURE() << "a second run went ahead";
  } catch (const EOrbistoRequestException& e) {
    EXPECT_EQ(e.Kind(), orbEXCEPTION_UNKNOWN);
    EXPECT_EQ(e.Provider(), "#MMDB");
    EXPECT_STREQ(e.what(), "This request is already executing.");
  }
  go = true;
  // The other thread assigns first, so it may be read only after the join.
  running.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetCity(), "Mountain View");
  // Once the run has ended the request runs again.
  ASSERT_TRUE(request->Execute());
}

TEST_F(MMDBLookup, RequestWhoseProviderIsGoneFailsClearly) {
  // The provider is a temporary that dies at the end of this statement. The request outlives it
  // without keeping it alive, which is exactly the state the test needs; holding the provider in a
  // variable would make the lookup succeed.
  const auto request = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB)->GetRequest();
  try {
    request->Execute();
    FAIL() << "executed without a provider";
  } catch (const EOrbistoRequestException& e) {
    EXPECT_EQ(e.Kind(), orbEXCEPTION_UNKNOWN);
    EXPECT_EQ(e.Provider(), "#MMDB");
    // The path is still known although the provider is gone, so the error can name the database.
    EXPECT_EQ(e.URL(), FCityPath);
    EXPECT_STREQ(e.what(), "The provider of this request has been released.");
  }
}

TEST_F(MMDBLookup, FlatLayoutFillsTheWholeRecord) {
  // The record stores the code "US" but no country name, three-letter code or flag, so those parts
  // of the JSON must be derived from the code. The second subdivision, "state2", does not appear
  // in the output.
  const LookupResult result = In("8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  // Floats come out as the short decimals they store; the zone's offset has no daylight saving.
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.8.8","provider":"#MMDB","datetime":"*","hostname":"",)"
            R"("country_code":"US","country_code3":"USA","country_name":"United States",)"
            R"("country_flag":"\uD83C\uDDFA\uD83C\uDDF8","state":"California",)"
            R"("city":"Mountain View","zip_code":"94043","latitude":37.422,"longitude":-122.085,)"
            R"("timezone_name":"Asia\/Kolkata","timezone_offset":"+05:30","isp":""})");
  // The same flag as in the JSON, now as UTF-8. The JSON writes U+1F1FA as a surrogate pair: less
  // 0x10000 it is 0xF1FA, whose upper ten bits give D83C and whose lower ten give DDFA.
  EXPECT_EQ(result.Response->GetCountryFlag(), "\U0001F1FA\U0001F1F8");
}

TEST_F(MMDBLookup, SparseAndUnusualRecordsFillWhatTheyHave) {
  // This record holds a country code and nothing else: texts it lacks come back empty and the
  // latitude comes back as 0, without the lookup failing.
  const LookupResult australia = In("1.0.0.1");
  ASSERT_TRUE(australia.Response) << australia;
  EXPECT_EQ(australia.Response->GetCountryName(), "Australia");
  EXPECT_EQ(australia.Response->GetCity(), "");
  EXPECT_EQ(australia.Response->GetTimeZoneOffset(), "");
  EXPECT_EQ(australia.Response->GetLatitude(), 0);
  // The nested "extra" member takes this record off the one-pass path, and its latitude is a
  // double while its longitude is a float. Both must still come out as the short decimals that
  // were written.
  const LookupResult boston = In("3.3.3.3");
  ASSERT_TRUE(boston.Response) << boston;
  EXPECT_EQ(boston.Response->GetCity(), "Boston");
  EXPECT_EQ(boston.Response->GetCountryName(), "United States");
  EXPECT_NE(boston.Response->ToJSON().find(R"("latitude":42.3601,"longitude":-71.0589)"),
            std::string::npos);
  // A location file that also carries ISP data is a city file.
  Write(FCityPath, FlatCity("Cupertino", "DBIP-Location-ISP (compat=Enterprise)"));
  // "ISP" in the type is therefore not enough to refuse a file: this one is accepted, whereas
  // "GeoIP2-ISP" is rejected as an ASN database in the test of bad city files.
  const LookupResult withISPData = In("8.8.8.8");
  ASSERT_TRUE(withISPData.Response) << withISPData;
  EXPECT_EQ(withISPData.Response->GetCity(), "Cupertino");
  Write(FCityPath, FlatCity());
  // Kosovo's code is outside ISO 3166, yet the data uses it: its name, code and zone too.
  const LookupResult kosovo = In("5.1.2.3");
  ASSERT_TRUE(kosovo.Response) << kosovo;
  EXPECT_EQ(kosovo.Response->GetCountryFlag(), "\U0001F1FD\U0001F1F0");
  EXPECT_EQ(kosovo.Response->GetCountryCode3(), "XKX");
  EXPECT_EQ(kosovo.Response->GetCountryName(), "Kosovo");
  EXPECT_EQ(kosovo.Response->GetTimeZoneName(), "Europe/Belgrade");
}

// A flag only for a country the table knows: the data's "AP" (Asia-Pacific), "EU" and "ZZ"
// (unknown) name none, and "UK" is no code at all.
TEST(CountryFacts, FlagsOnlyForKnownCountries) {
  // "us" shows that letter case does not matter, and the last three entries cover a code that is
  // too short, one that is too long and one with a digit in it.
  const std::pair<const char*, const char*> cases[] = {
      {"US", "\U0001F1FA\U0001F1F8"},
      {"us", "\U0001F1FA\U0001F1F8"},
      {"XK", "\U0001F1FD\U0001F1F0"},
      {"GB", "\U0001F1EC\U0001F1E7"},
      {"AP", ""},
      {"EU", ""},
      {"ZZ", ""},
      {"UK", ""},
      {"U", ""},
      {"USA", ""},
      {"1A", ""},
  };
  for (const auto& [code, flag] : cases) {
    EXPECT_EQ(CountryFlag(code), flag) << code;
  }
  // An assertion, since the next line dereferences the result.
  ASSERT_NE(FindCountry("XK"), nullptr);
  EXPECT_EQ(FindCountry("XK")->Alpha3, "XKX");
  EXPECT_EQ(FindCountry("UK"), nullptr);
}

TEST_F(MMDBLookup, SharedValuesAreFollowedThroughPointers) {
  Write(FCityPath, SharedValues());
  for (const char* ip : {"7.7.7.7", "6.6.6.6"}) {
    SCOPED_TRACE(ip);
    const LookupResult result = In(ip);
    ASSERT_TRUE(result.Response) << result;
    EXPECT_EQ(result.Response->GetCity(), "Recife");
    EXPECT_EQ(result.Response->GetCountryName(), "Brazil");
    EXPECT_NE(result.Response->ToJSON().find(R"("latitude":-8.0476,)"), std::string::npos);
  }
}

TEST_F(MMDBLookup, NestedLayoutNamesFollowTheLanguageWithEnglishAsFallback) {
  Write(FCityPath, NestedCity());
  struct Case {
    const char* ip;
    const char* language;
    const char* city;
    const char* state;
  };
  // "de" is in neither name map, so English answers. The Lisbon record has no Portuguese name and
  // no subdivisions, which is why its city falls back and its state stays empty.
  const Case cases[] = {
      {"2.16.1.1", "", "Munich", "Bavaria"},
      {"2.16.1.1", "en", "Munich", "Bavaria"},
      {"2.16.1.1", "pt-BR", "Munique", "Baviera"},
      {"2.16.1.1", "de", "Munich", "Bavaria"},
      {"2a00:1450:4001::1", "pt-BR", "Munique", "Baviera"},
      {"81.1.1.1", "pt-BR", "Lisbon", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.language);
    const LookupResult result = In(c.ip, c.language);
    ASSERT_TRUE(result.Response) << result;
    EXPECT_EQ(result.Response->GetCity(), c.city);
    EXPECT_EQ(result.Response->GetState(), c.state);
  }
  const LookupResult munich = In("2.16.1.1");
  ASSERT_TRUE(munich.Response) << munich;
  EXPECT_EQ(munich.Response->GetCountryCode(), "DE");
  EXPECT_EQ(munich.Response->GetCountryCode3(), "DEU");
  EXPECT_EQ(munich.Response->GetCountryName(), "Germany");
  EXPECT_EQ(munich.Response->GetZipCode(), "80331");
  EXPECT_EQ(munich.Response->GetTimeZoneName(), "Europe/Berlin");
  EXPECT_NE(munich.Response->ToJSON().find(R"("latitude":48.1374,"longitude":11.5755)"),
            std::string::npos);
  // A zone the system does not know keeps its name and gets no offset.
  const LookupResult lisbon = In("81.1.1.1");
  ASSERT_TRUE(lisbon.Response) << lisbon;
  EXPECT_EQ(lisbon.Response->GetTimeZoneName(), "Mars/Olympus");
  EXPECT_EQ(lisbon.Response->GetTimeZoneOffset(), "");
}

// The process's own TZ serves as the independent reference; the lookup must not use it.
std::string OffsetByTZ(const std::string& pZone) {
  test::ScopedTimeZone zone(pZone);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The sign is printed apart from the digits, so the offset is made positive before it is split.
  // An offset of -12600 seconds becomes 210 minutes and prints as "-03:30"; without labs the
  // remainder would be negative as well and put a second minus sign into the text.
  const long minutes = std::labs(local.tm_gmtoff) / 60;
  char text[32];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

TEST_F(MMDBLookup, ZoneOffsetHonoursDaylightSavingWithoutTheProcessZone) {
  Write(FCityPath, NestedCity());
  // The reference has to be computed before the process zone is switched to Sao Paulo, because
  // OffsetByTZ changes TZ itself for the length of its call.
  const std::string expected = OffsetByTZ("Europe/Berlin");
  // Berlin and Sao Paulo never share an offset, so a lookup that consulted the process zone would
  // give a visibly different answer.
  test::ScopedTimeZone elsewhere("America/Sao_Paulo");
  const LookupResult result = In("2.16.1.1");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(result.Response->GetTimeZoneOffset(), expected);

  using namespace std::chrono;
  // Fixed instants on either side of the clock change test both offsets whatever the day the test
  // runs on; the lookup above covers only the offset in force at present.
  const auto winter = sys_days{year{2025} / January / 15} + hours{12};
  const auto summer = sys_days{year{2025} / July / 15} + hours{12};
  // Kolkata and Kathmandu check offsets that are not whole hours, and Sao Paulo a zone whose
  // offset is the same at both instants. An unknown name and one that climbs out of the zone
  // directory both give an empty text instead of an error.
  const std::pair<const char*, std::pair<const char*, const char*>> zones[] = {
      {"Europe/Berlin", {"+01:00", "+02:00"}},
      {"America/New_York", {"-05:00", "-04:00"}},
      {"America/Sao_Paulo", {"-03:00", "-03:00"}},
      {"Asia/Kolkata", {"+05:30", "+05:30"}},
      {"Asia/Kathmandu", {"+05:45", "+05:45"}},
      {"Etc/UTC", {"+00:00", "+00:00"}},
      {"Not/AZone", {"", ""}},
      {"../../etc/passwd", {"", ""}},
  };
  for (const auto& [zone, offsets] : zones) {
    SCOPED_TRACE(zone);
    EXPECT_EQ(ZoneOffsetText(zone, winter), offsets.first);
    EXPECT_EQ(ZoneOffsetText(zone, summer), offsets.second);
  }
}

TEST_F(MMDBLookup, ASNFileFillsTheISP) {
  Write(FASNPath, ASNFile());
  test::ScopedEnv asn("ORBISTO_MMDB_ASN_FILE", FASNPath);
  const std::pair<const char*, const char*> cases[] = {
      {"8.8.8.8", "AS15169 Google LLC"},
      {"::ffff:8.8.8.8", "AS15169 Google LLC"},
      {"1.0.0.1", ""},  // in the city file only
  };
  // The mapped form has to find the IPv4 network in the ASN file too. An address missing from the
  // ASN file still succeeds, with an empty ISP, because the city file decides whether the lookup
  // finds anything.
  for (const auto& [ip, isp] : cases) {
    SCOPED_TRACE(ip);
    const LookupResult result = In(ip);
    ASSERT_TRUE(result.Response) << result;
    EXPECT_EQ(result.Response->GetISP(), isp);
  }
  Write(FCityPath, NestedCity());
  const LookupResult organisationOnly = In("2.16.1.1");
  ASSERT_TRUE(organisationOnly.Response) << organisationOnly;
  EXPECT_EQ(organisationOnly.Response->GetISP(), "Akamai");
}

TEST_F(MMDBLookup, MappedAddressesAreLookedUpAsIPv4) {
  // The last spelling writes the four bytes as two hexadecimal groups: 808:808 is 08 08 08 08,
  // that is 8.8.8.8.
  for (const char* ip : {"::ffff:8.8.8.8", "::FFFF:8.8.8.8", "::ffff:808:808"}) {
    SCOPED_TRACE(ip);
    const LookupResult result = In(ip);
    ASSERT_TRUE(result.Response) << result;
    EXPECT_EQ(result.Response->GetCity(), "Mountain View");
    // The response repeats the address as it was given, not the IPv4 form that was searched for.
    EXPECT_EQ(result.Response->GetIP(), ip);
  }
}

// Checks the whole shape of an offline failure. The path of the database stands where an online
// service has its URL, and the fields describing an HTTP exchange stay empty or zero.
void ExpectFailure(const LookupResult& pResult, TOrbistoExceptionKind pKind,
                   const std::string& pPath, const std::string& pMessage) {
  // A fatal assertion in a helper ends the helper alone, so a caller that goes on to use the error
  // has to test for it again.
  ASSERT_TRUE(pResult.Error) << pResult;
  EXPECT_EQ(pResult.Error->Kind(), pKind) << *pResult.Error;
  EXPECT_EQ(pResult.Error->Provider(), "#MMDB");
  EXPECT_EQ(pResult.Error->URL(), pPath);
  EXPECT_EQ(pResult.Error->Method(), "");
  EXPECT_EQ(pResult.Error->StatusCode(), 0);
  EXPECT_EQ(pResult.Error->StatusText(), "");
  EXPECT_EQ(pResult.Error->Cause(), TOrbistoTransportCause::None);
  EXPECT_EQ(pResult.Error->Message(), pMessage);
}

TEST_F(MMDBLookup, SpecialPurposeAddressesAreNeverLookedUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.1.2.3", "a this-network address (0.0.0.0/8)"},
      {"10.1.2.3", "a private-use address (10.0.0.0/8)"},
      {"100.64.0.1", "a shared (carrier-grade NAT) address (100.64.0.0/10)"},
      {"100.127.255.255", "a shared (carrier-grade NAT) address (100.64.0.0/10)"},
      {"127.0.0.1", "a loopback address (127.0.0.0/8)"},
      {"169.254.1.1", "a link-local address (169.254.0.0/16)"},
      {"172.31.255.255", "a private-use address (172.16.0.0/12)"},
      {"192.0.0.8", "an IETF protocol assignment (192.0.0.0/24)"},
      {"192.0.2.1", "a documentation address (TEST-NET-1) (192.0.2.0/24)"},
      {"192.88.99.1", "a deprecated 6to4 relay anycast address (192.88.99.0/24)"},
      {"192.168.1.1", "a private-use address (192.168.0.0/16)"},
      {"198.19.255.255", "a benchmarking address (198.18.0.0/15)"},
      {"198.51.100.7", "a documentation address (TEST-NET-2) (198.51.100.0/24)"},
      {"203.0.113.9", "a documentation address (TEST-NET-3) (203.0.113.0/24)"},
      {"224.0.0.1", "a multicast address (224.0.0.0/4)"},
      {"240.0.0.1", "a reserved address (240.0.0.0/4)"},
      {"255.255.255.255", "the limited broadcast address (255.255.255.255/32)"},
      {"::ffff:10.1.2.3", "a private-use address (10.0.0.0/8)"},
      {"::", "the unspecified address (::/128)"},
      {"::1", "the loopback address (::1/128)"},
      {"64:ff9b::808:808", "an IPv4/IPv6 translation address (64:ff9b::/96)"},
      {"100::1", "a discard-only address (100::/64)"},
      {"2001::1", "a Teredo tunnelling address (2001::/32)"},
      {"2001:2::1", "a benchmarking address (2001:2::/48)"},
      {"2001:db8::1", "a documentation address (2001:db8::/32)"},
      {"3fff::1", "a documentation address (3fff::/20)"},
      {"2002:808:808::1", "a 6to4 address (2002::/16)"},
      {"fd12:3456::1", "a unique-local address (fc00::/7)"},
      {"fe80::1", "a link-local address (fe80::/10)"},
      {"ff02::1", "a multicast address (ff00::/8)"},
      {"::8.8.8.8", "a reserved address (::/8)"},
      {"4000::1", "a reserved address (4000::/3)"},
  };
  for (const auto& [ip, purpose] : cases) {
    SCOPED_TRACE(ip);
    // None of these addresses lies in a network of the city file, so it is the error kind and the
    // wording that prove the refusal, not the mere lack of a result.
    ExpectFailure(In(ip), orbEXCEPTION_API, FCityPath, std::string(ip) + " is " + purpose);
  }
  // Their neighbours are public and looked up (and absent from this small file).
  for (const char* ip :
       {"100.128.0.1", "172.32.0.1", "198.20.0.1", "223.255.255.255", "2001:200::1"}) {
    SCOPED_TRACE(ip);
    // The kind separates the two outcomes: a refused address is an API error, whereas these get as
    // far as the database and fail for lack of content. The colon picks the expected text, as the
    // flat file has no IPv6 tree.
    ExpectFailure(
        In(ip), orbEXCEPTION_NO_CONTENT, FCityPath,
        std::string(ip) + (std::string(ip).find(':') != std::string::npos
                               ? " is an IPv6 address and the database holds IPv4 addresses only"
                               : " is not in the database"));
  }
}

// Walks that take the tree's top levels from what earlier walks learnt end where
// libmaxminddb's do: networks shorter than the learnt prefix, longer ones under it, and
// addresses with no network, in an IPv4 file and in both halves of an IPv6 one.
TEST_F(MMDBLookup, WalksFromLearntPrefixesEndWhereLibmaxminddbsDo) {
  TMMDBWriter v4(4, "city ipv4", {}, 24);
  TMMDBWriter v6(6, "city ipv6", {}, 28);
  for (TMMDBWriter* writer : {&v4, &v6}) {
    writer->Insert("5.0.0.0/8", MMDBMap({{"city", MMDBText("eight")}}));
    writer->Insert("8.8.0.0/14", MMDBMap({{"city", MMDBText("fourteen")}}));
    writer->Insert("8.8.8.0/24", MMDBMap({{"city", MMDBText("twenty-four")}}));
    writer->Insert("8.8.128.0/17", MMDBMap({{"city", MMDBText("seventeen")}}));
  }
  v6.Insert("2a00::/12", MMDBMap({{"city", MMDBText("v6 twelve")}}));
  v6.Insert("2a00:1450::/32", MMDBMap({{"city", MMDBText("v6 thirty-two")}}));
  const std::vector<std::string> addresses = {
      "5.1.2.3",      "5.200.1.1",    "8.8.8.8", "8.8.9.9",      "8.8.200.1",
      "8.9.0.1",      "8.10.0.1",     "9.0.0.1", "5.0.0.0",      "8.8.8.255",
      "2a00:1450::1", "2a00:1451::1", "2a01::1", "2a0f:ffff::1", "2b00::1"};
  for (const auto& [name, bytes] : {std::pair{"v4.mmdb", v4.Build()}, {"v6.mmdb", v6.Build()}}) {
    SCOPED_TRACE(name);
    const std::string path = FDirectory + "/" + name;
    test::ReplaceFile(path, bytes);
    // The file is opened directly rather than acquired by path, so no recheck interval has to
    // pass, and each of the two databases begins with nothing learnt.
    const auto file = std::make_shared<const TMMDBFile>(path);
    // Twice over: the first round learns the prefixes, the second starts from them.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : addresses) {
        SCOPED_TRACE(text);
        const std::optional<TIPAddress> address = ParseIPAddress(text);
        ASSERT_TRUE(address);
        TMMDBSearch search;
        // The search holds a plain pointer, so the shared pointer has to stay alive until the walk
        // is over.
        search.File = file.get();
        search.IPv6 = address->IPv6;
        search.Bytes = address->Bytes;
        SearchTogether(&search, 1);
        int gaiError = 0;
        int error = 0;
        const MMDB_lookup_result_s expected =
            MMDB_lookup_string(file->Handle(), text.c_str(), &gaiError, &error);
        // libmaxminddb reports an IPv6 address in an IPv4 database as an error, so this pair has
        // to be dealt with before the assertion that no error occurred.
        if (address->IPv6 && !file->HoldsIPv6()) {
          EXPECT_EQ(search.Found, TMMDBSearch::TFound::WrongFamily);
          continue;
        }
        ASSERT_EQ(error, MMDB_SUCCESS);
        ASSERT_EQ(search.Found == TMMDBSearch::TFound::Entry, expected.found_entry);
        if (expected.found_entry) {
          // Equal offsets mean the very same data entry, which is stricter than comparing the
          // texts in it.
          EXPECT_EQ(search.Entry.offset, expected.entry.offset);
        }
      }
    }
  }
}

// The dotted quads the parser takes are exactly those the C library's inet_pton takes, with
// the same bytes: edge cases, then texts of digits and dots at random.
TEST(MMDBAddresses, DottedQuadsReadAsInetPtonReadsThem) {
  // The list fixes no answers: inet_pton is asked for each text at run time, so the parser has to
  // follow it on leading zeros, stray dots and trailing characters alike.
  std::vector<std::string> texts = {
      "0.0.0.0",  "255.255.255.255", "1.2.3.4",   "01.2.3.4", "1.2.3.04", "1.2.3.00",  "1.2.3.256",
      "1.2.3",    "1.2.3.4.",        "1.2.3.4.5", ".1.2.3",   "1..2.3",   "1.2.3.",    "999.1.1.1",
      "1.2.3.4 ", "1.2.3.4a",        "0.0.0.0.0", "00.0.0.0", "10.0.0.0", "1.2.3.1000"};
  std::mt19937 random(11);
  for (int i = 0; i < 200000; ++i) {
    std::string text(1 + random() % 16, '.');
    for (char& c : text) {
      // The dot is listed twice, so about one character in six is a dot; with fewer, hardly any
      // text would have the three dots an address needs.
      c = "0123456789.."[random() % 12];
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    std::uint8_t bytes[4] = {};
    const bool expected = inet_pton(AF_INET, text.c_str(), bytes) == 1;
    const std::optional<TIPAddress> address = ParseIPAddress(text);
    // These texts never hold a colon, so the parser's IPv6 side cannot accept one that inet_pton
    // refuses under AF_INET.
    ASSERT_EQ(address.has_value(), expected) << text;
    if (expected) {
      EXPECT_FALSE(address->IPv6) << text;
      EXPECT_TRUE(std::equal(std::begin(bytes), std::end(bytes), address->Bytes.begin())) << text;
    }
  }
}

TEST_F(MMDBLookup, TextThatIsNotOneAddressIsRefusedAndQuotedSafely) {
  const std::string longText(100, '9');
  // Quotes, backslashes, control bytes and bytes beyond ASCII come out as \x escapes, so the input
  // can neither end its own quotation nor break the line. Texts with a NUL need an explicit
  // length, since a literal would otherwise stop there. The text of 100 nines is cut to 64, with
  // the dots placed after the closing quote.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("" is not an IP address: the text is empty)"},
      {" 8.8.8.8", R"(" 8.8.8.8" is not an IP address: surrounding blanks are not trimmed)"},
      {"8.8.8.8\n", R"("8.8.8.8\x0A" is not an IP address: surrounding blanks are not trimmed)"},
      {"fe80::1%eth0", R"("fe80::1%eth0" is not an IP address: zone indexes are not accepted)"},
      {"8.8.8.0/24",
       R"("8.8.8.0/24" is not an IP address: ranges are not accepted, give one address)"},
      {"8.8.8.1-8.8.8.9",
       R"("8.8.8.1-8.8.8.9" is not an IP address: ranges are not accepted, give one address)"},
      {"dns.google",
       R"("dns.google" is not an IP address: host names are not resolved, give an address)"},
      {"8.8.8", R"("8.8.8" is not an IP address)"},
      {"08.8.8.8", R"("08.8.8.8" is not an IP address)"},
      {"256.1.1.1", R"("256.1.1.1" is not an IP address)"},
      {"1::2::3", R"("1::2::3" is not an IP address)"},
      {std::string("8.8.8.8\0x", 9),
       R"("8.8.8.8\x00x" is not an IP address: the text holds a NUL byte)"},
      // A NUL is named as one, not taken for a blank, wherever it stands.
      {std::string("8.8.8.8\0", 8),
       R"("8.8.8.8\x00" is not an IP address: the text holds a NUL byte)"},
      {std::string("\0"
                   "8.8.8.8",
                   8),
       R"("\x008.8.8.8" is not an IP address: the text holds a NUL byte)"},
      {"a\"b\\c\x1B[31m\xC3\xA9", R"("a\x22b\x5Cc\x1B[31m\xC3\xA9" is not an IP address)"},
      {longText, "\"" + std::string(64, '9') + "\"... is not an IP address"},
  };
  for (const auto& [ip, message] : cases) {
    SCOPED_TRACE(message);
    const LookupResult result = In(ip);
    ExpectFailure(result, orbEXCEPTION_API, FCityPath, message);
    // ExpectFailure may have returned early on a missing error, so it is tested again before use.
    if (result.Error) {
      EXPECT_EQ(std::string(result.Error->what()).find('\n'), std::string::npos);
    }
  }
}

TEST_F(MMDBLookup, AbsentAddressesHaveTheirOwnMessage) {
  ExpectFailure(In("9.9.9.9"), orbEXCEPTION_NO_CONTENT, FCityPath,
                "9.9.9.9 is not in the database");
  ExpectFailure(In("2a00:1450::1"), orbEXCEPTION_NO_CONTENT, FCityPath,
                "2a00:1450::1 is an IPv6 address and the database holds IPv4 addresses only");
  // This file holds both families, so a miss reads the same for IPv4 and IPv6, and the message
  // about the family no longer applies.
  Write(FCityPath, NestedCity());
  ExpectFailure(In("2a01::1"), orbEXCEPTION_NO_CONTENT, FCityPath,
                "2a01::1 is not in the database");
  ExpectFailure(In("9.9.9.9"), orbEXCEPTION_NO_CONTENT, FCityPath,
                "9.9.9.9 is not in the database");
}

// One way in which a file can be unusable. Reason is the fragment that the error message carries
// after "cannot be used: ".
struct TBadFile {
  const char* Name;
  std::string (*Bytes)();  // nullptr: no file at all
  const char* Reason;
};

std::string HalfOfAGoodFile() {
  // An MMDB file keeps its metadata at the end, so cutting off the second half removes what a
  // reader needs to open it.
  const std::string good = FlatCity();
  return good.substr(0, good.size() / 2);
}
std::string Garbage() {
  // A run of one repeated byte cannot contain the marker that introduces the metadata.
  return std::string(4096, '\x5A');
}
std::string OneByte() {
  return "\x01";
}
// Valid metadata over a tree that points past its data.
std::string CorruptTree() {
  std::string bytes = FlatCity();
  // With 24-bit records a node takes 6 bytes, so this overwrites the first four nodes. Each of
  // their records becomes 0xFFFFFF, or 16777215, far beyond this small file. The metadata at the
  // end is untouched, so the file still opens and the damage shows only when the tree is walked.
  for (std::size_t i = 0; i < 6 * 4; ++i) {
    bytes[i] = '\xFF';
  }
  return bytes;
}
std::string WrongType() {
  // Wrapped because ASNFile has a default argument, which the function pointer in TBadFile cannot
  // supply.
  return ASNFile();
}

// Run after a failure to show that nothing of it lingers: the same process and the same setting
// must serve the default city again.
void ExpectGoodLookup(const std::string& pLabel) {
  SCOPED_TRACE("good lookup after: " + pLabel);
  const LookupResult good = Lookup(MMDB, "8.8.8.8");
  ASSERT_TRUE(good.Response) << good;
  EXPECT_EQ(good.Response->GetCity(), "Mountain View");
}

const char* const kCityUnusable = "The database of ORBISTO_MMDB_FILE, ";

TEST_F(MMDBLookup, BadCityFilesFailClearlyAndTheNextGoodFileWorks) {
  const TBadFile cases[] = {
      {"missing", nullptr, "the file does not exist"},
      {"zero-length", [] { return std::string(); }, "the file is empty"},
      {"one byte", &OneByte, "it is not an MMDB database, or it is truncated or corrupt"},
      {"truncated", &HalfOfAGoodFile, "it is not an MMDB database, or it is truncated or corrupt"},
      {"garbage", &Garbage, "it is not an MMDB database, or it is truncated or corrupt"},
      {"corrupt tree", &CorruptTree,
       "the database is corrupt (The MaxMind DB file's search tree is corrupt)"},
      {"ISP file", [] { return ASNFile("GeoIP2-ISP"); },
       R"(it is an ASN database (type "GeoIP2-ISP"), not a city or country one)"},
      {"ASN file", &WrongType,
       R"(it is an ASN database (type "GeoLite2-ASN"), not a city or country one)"},
  };
  for (const TBadFile& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removal has no wait of its own, unlike Write. That works because this case comes first,
    // before any lookup of the test has opened the file; placed after a good lookup it would need
    // the same pause.
    if (c.Bytes == nullptr) {
      std::filesystem::remove(FCityPath);
    } else {
      Write(FCityPath, c.Bytes());
    }
    const LookupResult result = In("8.8.8.8");
    ASSERT_TRUE(result.Error) << result;
    EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_UNKNOWN);
    EXPECT_EQ(result.Error->URL(), FCityPath);
    EXPECT_EQ(result.Error->Method(), "");
    // The start of the message must name the setting at fault; the check below then looks for the
    // path and the reason, wherever the text goes on.
    EXPECT_EQ(result.Error->Message().substr(0, std::string(kCityUnusable).size()), kCityUnusable);
    EXPECT_NE(result.Error->Message().find(FCityPath + ", cannot be used: " + c.Reason + "."),
              std::string::npos)
        << result.Error->Message();
    Write(FCityPath, FlatCity());
    ExpectGoodLookup(c.Name);
  }
}

TEST_F(MMDBLookup, PathsThatAreNoFileFailWithoutHanging) {
  const std::string directory = FDirectory + "/directory.mmdb";
  const std::string fifo = FDirectory + "/fifo.mmdb";
  std::filesystem::create_directory(directory);
  // The mode would let the owner read it, so a refusal has to come from the kind of file and not
  // from its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The last path runs through a regular file as if it were a directory; it is reported simply as
  // a file that does not exist.
  const std::pair<std::string, std::string> cases[] = {
      {directory, "it is not a regular file"},
      {fifo, "it is not a regular file"},  // opening it would wait for a writer forever
      {FCityPath + "/below-a-file", "the file does not exist"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    // The setting changes here rather than a file's contents, so no pause is needed between cases.
    test::ScopedEnv file("ORBISTO_MMDB_FILE", path);
    ExpectFailure(
        In("8.8.8.8"), orbEXCEPTION_UNKNOWN, path,
        "The database of ORBISTO_MMDB_FILE, " + path + ", cannot be used: " + reason + ".");
  }
  // The superuser can read a file whatever its mode, so the check would find nothing to refuse
  // there.
  if (::geteuid() != 0) {
    Write(FCityPath, FlatCity());
    ::chmod(FCityPath.c_str(), 0);
    const LookupResult unreadable = In("8.8.8.8");
    ASSERT_TRUE(unreadable.Error) << unreadable;
    EXPECT_NE(unreadable.Error->Message().find("the file cannot be read"), std::string::npos);
    ::chmod(FCityPath.c_str(), 0600);
  }
  // No pause follows the restored mode, unlike after Write, so this lookup must try the path again
  // soon after a failed attempt.
  ExpectGoodLookup("paths that are no file");
}

TEST_F(MMDBLookup, BadASNFilesNameTheirSettingAndTheNextGoodFileWorks) {
  test::ScopedEnv asn("ORBISTO_MMDB_ASN_FILE", FASNPath);
  // An ASN file that is set but unusable fails the whole lookup instead of leaving the ISP empty,
  // although the city file is good. The error carries the ASN path and names the ASN setting, so
  // the two files can be told apart.
  const TBadFile cases[] = {
      {"missing", nullptr, "the file does not exist"},
      {"garbage", &Garbage, "it is not an MMDB database, or it is truncated or corrupt"},
      {"city file", [] { return FlatCity(); }, R"(it is not an ASN database (type "city ipv4"))"},
  };
  for (const TBadFile& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Bytes == nullptr) {
      std::filesystem::remove(FASNPath);
    } else {
      Write(FASNPath, c.Bytes());
    }
    ExpectFailure(In("8.8.8.8"), orbEXCEPTION_UNKNOWN, FASNPath,
                  "The database of ORBISTO_MMDB_ASN_FILE, " + FASNPath +
                      ", cannot be used: " + c.Reason + ".");
    // A second spelling of an ASN type, besides the "GeoLite2-ASN" that ASNFile uses by default,
    // must be accepted as well.
    Write(FASNPath, ASNFile("DBIP-ASN-Lite"));
    const LookupResult good = In("8.8.8.8");
    ASSERT_TRUE(good.Response) << good;
    EXPECT_EQ(good.Response->GetISP(), "AS15169 Google LLC");
  }
}

TEST_F(MMDBLookup, DefaultDataMissingPointsAtTheInstaller) {
  // With the variable unset the paths come from the data directory, which the next line moves into
  // the test's own directory so that installed data cannot interfere.
  test::ScopedEnv unset("ORBISTO_MMDB_FILE", std::nullopt);
  test::ScopedEnv data("XDG_DATA_HOME", FDirectory);
  const std::string v4 = FDirectory + "/orbisto/dbip-city-ipv4.mmdb";
  const std::string v6 = FDirectory + "/orbisto/dbip-city-ipv6.mmdb";
  ExpectFailure(In("8.8.8.8"), orbEXCEPTION_UNKNOWN, v4,
                "The database of ORBISTO_MMDB_FILE (unset: the installed default), " + v4 +
                    ", cannot be used: the file does not exist. Run \"orbisto db install\" "
                    "(scripts/install-data in the source tree), or set ORBISTO_MMDB_FILE.");
  const LookupResult v6Result = In("2a00:1450::1");
  ASSERT_TRUE(v6Result.Error);
  EXPECT_EQ(v6Result.Error->URL(), v6);
  // The installed pair: each family reads its own file.
  std::filesystem::create_directory(FDirectory + "/orbisto");
  // The odd city name proves which file answered: "From IPv4" is in this one alone.
  Write(v4, FlatCity("From IPv4"));
  Write(v6, NestedCity());
  // The address alone decides the file, so GetURL can name it before any lookup has run.
  EXPECT_EQ(TOrbisto::New()->SetIP("2a00:1450::1")->SelectProvider(MMDB)->GetURL(), v6);
  EXPECT_EQ(TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB)->GetURL(), v4);
  // These lookups succeed although no asn.mmdb was put beside the two files. The default ASN file
  // may be missing, unlike one named by ORBISTO_MMDB_ASN_FILE, which fails the lookup.
  const LookupResult v4Found = In("8.8.8.8");
  ASSERT_TRUE(v4Found.Response) << v4Found;
  EXPECT_EQ(v4Found.Response->GetCity(), "From IPv4");
  const LookupResult v6Found = In("2a00:1450::1");
  ASSERT_TRUE(v6Found.Response) << v6Found;
  EXPECT_EQ(v6Found.Response->GetCity(), "Munich");
}

TEST_F(MMDBLookup, ReplacedFileIsPickedUpWithoutRestartAndHeldMapsStayValid) {
  // Held across the replacement on purpose: this reference is what must keep the old mapping
  // readable below.
  const auto before = AcquireMMDBFile(FCityPath);
  Write(FCityPath, FlatCity("Sunnyvale"));
  const LookupResult after = In("8.8.8.8");
  ASSERT_TRUE(after.Response) << after;
  EXPECT_EQ(after.Response->GetCity(), "Sunnyvale");
  // The map a lookup still holds reads its own, older file.
  int error = 0;
  int gaiError = 0;
  // The old handle is queried with libmaxminddb directly, since a lookup by path would already go
  // to the new file.
  MMDB_lookup_result_s old = MMDB_lookup_string(before->Handle(), "8.8.8.8", &gaiError, &error);
  ASSERT_TRUE(old.found_entry);
  MMDB_entry_data_s city;
  ASSERT_EQ(MMDB_get_value(&old.entry, &city, "city", nullptr), MMDB_SUCCESS);
  // utf8_string points into the mapped file and has no terminating NUL, so the size has to be
  // passed along.
  EXPECT_EQ(std::string(city.utf8_string, city.data_size), "Mountain View");
  // The old file is still held, so the new object cannot have been given its address, and unequal
  // pointers do mean another file.
  EXPECT_NE(AcquireMMDBFile(FCityPath), before);
}

// Readers run while the file is swapped twenty times. A lookup that failed or mixed two files
// would be counted in wrong, which is examined after the threads have joined.
TEST_F(MMDBLookup, SixteenThreadsShareOneFileWhileItIsReplaced) {
  constexpr int kThreads = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<int> lookups(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The loop goes on until stop is set and at least 100 rounds are done, so a thread that
      // starts late still meets the minimum checked at the end.
      for (int i = 0; !stop.load() || i < 100; ++i) {
        // Neighbouring threads start on different addresses, so plain and mapped lookups overlap
        // in time.
        const bool v4 = (i + t) % 2 == 0;
        const LookupResult result = Lookup(MMDB, v4 ? "8.8.8.8" : "::ffff:1.0.0.7");
        // The countries are the same in both versions of the file, unlike the city, so they can be
        // checked without knowing which version was read.
        if (!result.Response || (v4 ? result.Response->GetCountryCode3() != "USA"
                                    : result.Response->GetCountryName() != "Australia")) {
          ++wrong;
        }
        // Each thread writes its own element, and the main thread reads them after the joins, so
        // no lock is needed.
        ++lookups[static_cast<std::size_t>(t)];
      }
    });
  }
  // Replacements while the threads read: every lookup sees one whole file or the other.
  for (int round = 0; round < 20; ++round) {
    test::ReplaceFile(FCityPath, FlatCity(round % 2 == 0 ? "Sunnyvale" : "Mountain View"));
    std::this_thread::sleep_for(2 * kMMDBRecheckInterval);
  }
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GE(lookups[static_cast<std::size_t>(t)], 100) << "thread " << t;
  }
}

TEST(MMDBInstalledData, DefaultDatabaseLocatesWellKnownAddresses) {
  test::ScopedEnv unset("ORBISTO_MMDB_FILE", std::nullopt);
  test::ScopedEnv noASN("ORBISTO_MMDB_ASN_FILE", std::nullopt);
  const std::string v4 = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB)->GetURL();
  const std::string v6 =
      TOrbisto::New()->SetIP("2001:4860:4860::8888")->SelectProvider(MMDB)->GetURL();
  // Both files are required, as the test looks up one address of each family.
  if (!std::filesystem::exists(v4) || !std::filesystem::exists(v6)) {
    GTEST_SKIP() << "the default data is not installed (" << v4 << ", " << v6
                 << "); run scripts/install-data";
  }
  EXPECT_TRUE(v6.ends_with("/dbip-city-ipv6.mmdb"));
  const LookupResult google = Lookup(MMDB, "8.8.8.8");
  ASSERT_TRUE(google.Response) << google;
  EXPECT_EQ(google.Response->GetCountryCode(), "US");
  EXPECT_EQ(google.Response->GetCity(), "Mountain View");
  EXPECT_EQ(google.Response->GetCountryName(), "United States");
  const LookupResult ipv6 = Lookup(MMDB, "2001:4860:4860::8888");
  ASSERT_TRUE(ipv6.Response) << ipv6;
  // Only the form is checked for IPv6, a code of two letters and some country name, which leaves
  // room for the installed data to change.
  EXPECT_EQ(ipv6.Response->GetCountryCode().size(), 2u);
  EXPECT_NE(ipv6.Response->GetCountryName(), "");
}

// The one-pass reader of flat records against libmaxminddb's own, on the real data's shared
// values.
TEST(MMDBInstalledData, RecordsMatchLibmaxminddbsReading) {
  test::ScopedEnv unset("ORBISTO_MMDB_FILE", std::nullopt);
  const std::string v4 = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB)->GetURL();
  if (!std::filesystem::exists(v4)) {
    GTEST_SKIP() << "the default data is not installed (" << v4 << "); run scripts/install-data";
  }
  const auto file = AcquireMMDBFile(v4);
  // A missing member or one of another type gives an empty string, which is also what the response
  // holds for it, so the two can be compared directly. The entry is passed by value because
  // MMDB_get_value wants a pointer it may write through.
  auto text = [](MMDB_entry_s pEntry, const char* pKey) {
    MMDB_entry_data_s data;
    if (MMDB_get_value(&pEntry, &data, pKey, nullptr) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING) {
      return std::string();
    }
    return std::string(data.utf8_string, data.data_size);
  };
  std::uint32_t bits = 0x9E3779B9u;
  int compared = 0;
  for (int i = 0; i < 2000; ++i) {
    // Unsigned arithmetic wraps at 32 bits, so this is a simple repeatable generator: the same
    // 2000 addresses on each run, with the top byte as the first octet.
    bits = bits * 1664525u + 1013904223u;
    const std::string ip = std::to_string(bits >> 24) + "." + std::to_string(bits >> 16 & 0xFF) +
                           "." + std::to_string(bits >> 8 & 0xFF) + "." +
                           std::to_string(bits & 0xFF);
    int gaiError = 0;
    int error = 0;
    const MMDB_lookup_result_s found =
        MMDB_lookup_string(file->Handle(), ip.c_str(), &gaiError, &error);
    const LookupResult result = Lookup(MMDB, ip);
    // Some addresses are refused as special-purpose or are absent from the data, and there is no
    // record to compare for them.
    if (!found.found_entry || !result.Response) {
      continue;
    }
    SCOPED_TRACE(ip);
    ++compared;
    EXPECT_EQ(result.Response->GetCountryCode(), text(found.entry, "country_code"));
    EXPECT_EQ(result.Response->GetState(), text(found.entry, "state1"));
    EXPECT_EQ(result.Response->GetCity(), text(found.entry, "city"));
    MMDB_entry_data_s latitude;
    MMDB_entry_s entry = found.entry;
    ASSERT_EQ(MMDB_get_value(&entry, &latitude, "latitude", nullptr), MMDB_SUCCESS);
    // float_value is one member of a union, so the type has to be established before it is read.
    ASSERT_EQ(latitude.type, MMDB_DATA_TYPE_FLOAT);
    // The response holds the value of the float's shortest decimal text, which rounds back to the
    // same float; hence the cast before an exact comparison.
    EXPECT_EQ(static_cast<float>(result.Response->GetLatitude()), latitude.float_value);
  }
  // Guards against a loop that skipped nearly everything and so proved nothing.
  EXPECT_GT(compared, 1000);
}

// A name matches only whole, and an empty value counts as unset, as with getenv; any city
// file gets the installed zone table unless ORBISTO_MMDB_ZONES_FILE names one.
TEST(MMDBSettings, EachVariableIsReadByItsWholeName) {
  struct TSaved {
    const char* Name;
    std::optional<std::string> Value;
  };
  std::vector<TSaved> saved;
  // ORBISTO_MMDB_FILE_OLD and HOMEWARD are there because they begin with the names of real
  // settings; a match on the beginning alone would pick up the wrong value.
  for (const char* name : {"ORBISTO_MMDB_FILE", "ORBISTO_MMDB_FILE_OLD", "ORBISTO_MMDB_ASN_FILE",
                           "ORBISTO_MMDB_ZONES_FILE", "XDG_DATA_HOME", "HOME", "HOMEWARD"}) {
    const char* value = std::getenv(name);
    // The value is copied, because the pointer from getenv may no longer be good once the variable
    // is changed.
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  ::setenv("ORBISTO_MMDB_FILE_OLD", "/old.mmdb", 1);
  ::setenv("ORBISTO_MMDB_FILE", "/new.mmdb", 1);
  ::setenv("ORBISTO_MMDB_ASN_FILE", "/asn.mmdb", 1);
  ::unsetenv("ORBISTO_MMDB_ZONES_FILE");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  auto database = TOrbistoDatabase::FromEnvironment();
  // Points into the database object, so it has to be fetched again after database is assigned anew
  // below.
  const TMMDBSettings* settings = &database->Impl().Settings;
  // One named file serves both families; separate files per family belong to the installed
  // default.
  EXPECT_EQ(settings->IPv4File, "/new.mmdb");
  EXPECT_EQ(settings->IPv6File, "/new.mmdb");
  EXPECT_EQ(database->Paths().CityFile, "/new.mmdb");
  EXPECT_EQ(settings->ASNFile, "/asn.mmdb");
  // With XDG_DATA_HOME unset, the data directory is .local/share under HOME.
  EXPECT_EQ(settings->ZoneTable, "/home/someone/.local/share/orbisto/zones.bin");
  EXPECT_FALSE(settings->Installed);
  ::setenv("ORBISTO_MMDB_ZONES_FILE", "/zones.bin", 1);
  EXPECT_EQ(TOrbistoDatabase::FromEnvironment()->Paths().ZoneTable, "/zones.bin");
  ::unsetenv("ORBISTO_MMDB_ZONES_FILE");

  ::setenv("ORBISTO_MMDB_FILE", "", 1);
  ::unsetenv("ORBISTO_MMDB_ASN_FILE");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOMEWARD", "/elsewhere", 1);
  database = TOrbistoDatabase::FromEnvironment();
  settings = &database->Impl().Settings;
  // The variable is set but empty, and that selects the installed pair just as an unset one would.
  EXPECT_TRUE(settings->Installed);
  EXPECT_EQ(settings->IPv4File, "/home/someone/.local/share/orbisto/dbip-city-ipv4.mmdb");
  EXPECT_EQ(settings->ASNFile, "/home/someone/.local/share/orbisto/asn.mmdb");

  ::setenv("XDG_DATA_HOME", "/data", 1);
  // HOME is still set at this point, so XDG_DATA_HOME must take precedence over it.
  EXPECT_EQ(TOrbistoDatabase::FromEnvironment()->Paths().IPv6File,
            "/data/orbisto/dbip-city-ipv6.mmdb");

  // The checks above are all non-fatal, so this loop is reached even when one of them fails, and
  // later tests get the original environment back.
  for (const TSaved& variable : saved) {
    if (variable.Value) {
      ::setenv(variable.Name, variable.Value->c_str(), 1);
    } else {
      ::unsetenv(variable.Name);
    }
  }
}

// Coordinates are kept per thread once worked out: whatever comes back is what the text of
// the float reads as, however the floats follow each other.
TEST(MMDBNumbers, AFloatReadsAsItsShortestText) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-180.0f, 180.0f);
  std::vector<float> values(20000);
  for (float& value : values) {
    value = coordinate(random);
  }
  // The first round works the values out and the second meets floats seen before, so both a fresh
  // result and a kept one are compared with the text.
  for (int round = 0; round < 2; ++round) {
    for (const float value : values) {
      char text[32];
      // Without a precision, to_chars writes the shortest text that reads back as the same float.
      // Reading that text as a double gives the expected value.
      const auto written = std::to_chars(std::begin(text), std::end(text), value);
      double expected = 0;
      std::from_chars(text, written.ptr, expected);
      ASSERT_EQ(FloatAsWritten(value), static_cast<long double>(expected)) << value;
    }
  }
  // Widening the float itself would give about 37.422001; the value wanted is the one its short
  // text stands for.
  EXPECT_EQ(FloatAsWritten(37.422f), static_cast<long double>(37.422));
}

// Coordinates of four or five decimals, the floats either side of them, and the edges of
// that shortcut read as their texts do too; zero keeps its sign.
TEST(MMDBNumbers, AFloatNearAShortDecimalReadsAsItsShortestText) {
  const auto asText = [](float pValue) {
    char text[32];
    const auto written = std::to_chars(std::begin(text), std::end(text), pValue);
    double value = 0;
    std::from_chars(text, written.ptr, value);
    return value;
  };
  // Zeros of both signs, values on and beside 128 and 512, and very small and very large ones,
  // where a shortcut for short decimals has to hand over to the full conversion.
  std::vector<float> values = {0.0f,     -0.0f,      1e-5f,       -1e-5f,    0.0001f,
                               -0.0001f, 179.9999f,  -180.0f,     511.9999f, 512.0f,
                               -512.0f,  1024.5f,    37.42215f,   1e30f,     -76.6817f,
                               39.2396f, 127.99999f, -128.00001f, -6.20876f, 179.99999f};
  // n / 10^4 up to 512, n / 10^5 up to 128 either way, and past those bounds.
  for (const auto& [scale, most] : {std::pair{1e4, 5'200'000}, std::pair{1e5, 13'000'000}}) {
    // The ranges reach 520 for four decimals and 130 for five, just beyond the bounds of 512 and
    // 128. A step of 37 keeps the total near three million values, counting both neighbours of
    // each.
    for (int n = -most; n <= most; n += 37) {
      // scale is a double, so the quotient is rounded to a float just once, as it would be when
      // read from a text.
      const auto value = static_cast<float>(n / scale);
      // The adjacent floats lie closest to a short decimal without being it, so they show whether
      // the shortcut accepts a value that merely comes near.
      values.insert(values.end(),
                    {value, std::nextafter(value, 1e9f), std::nextafter(value, -1e9f)});
    }
  }
  for (const float value : values) {
    const long double read = FloatAsWritten(value);
    ASSERT_EQ(read, static_cast<long double>(asText(value))) << value;
    // Minus zero equals zero in the comparison above, so the sign needs a check of its own.
    ASSERT_EQ(std::signbit(read), std::signbit(value)) << value;
  }
}

// ---- A column of lookups ----

// Each row against the single lookup of its address, field by field; the time stamp only in
// its form, as the two are made moments apart. Returns how many rows were found.
std::size_t ExpectColumnsMatchLookups(const std::vector<std::string_view>& pAddresses,
                                      const std::vector<TOrbistoField>& pFields,
                                      const std::string& pLanguage) {
  // One column object handles the whole list in a single call, while the references are made one
  // by one inside the loop, under the same settings and language.
  TOrbistoOfflineColumns columns(pFields, pLanguage);
  columns.LookUp(pAddresses);
  EXPECT_EQ(columns.Rows(), pAddresses.size());
  std::size_t found = 0;
  for (std::size_t row = 0; row < pAddresses.size(); ++row) {
    const std::string ip(pAddresses[row]);
    SCOPED_TRACE("address " + QuoteInput(ip) + ", language \"" + pLanguage + "\"");
    const LookupResult single = Lookup(MMDB, ip, [&](IOrbistoProvider&, IOrbistoRequest& pRequest) {
      if (!pLanguage.empty()) {
        pRequest.SetResponseLanguage(pLanguage);
      }
    });
    EXPECT_EQ(columns.Found(row), single.Response != nullptr) << single;
    // After a mismatch neither side can be read: Failure throws for a row that was found, and the
    // single response or error would be missing. The row has been reported already, so the loop
    // moves on.
    if (columns.Found(row) != (single.Response != nullptr)) {
      continue;
    }
    if (!single.Response) {
      const EOrbistoRequestException& error = columns.Failure(row);
      EXPECT_EQ(error.Kind(), single.Error->Kind());
      EXPECT_EQ(error.Provider(), single.Error->Provider());
      EXPECT_EQ(error.URL(), single.Error->URL());
      EXPECT_EQ(error.StatusCode(), 0);
      EXPECT_EQ(error.Message(), single.Error->Message());
      continue;
    }
    ++found;
    // The reverse of the branch above: asking a found row for its failure must throw.
    EXPECT_THROW(columns.Failure(row), std::out_of_range);
    EXPECT_EQ(columns.HasPosition(row), single.Response->HasPosition());
    for (std::size_t column = 0; column < pFields.size(); ++column) {
      const TOrbistoFieldInfo& field = OrbistoFieldInfo(pFields[column]);
      SCOPED_TRACE(std::string(field.Key));
      const std::string expected = OrbistoFieldText(*single.Response, field.Field);
      // Numbers are compared exactly as numbers, since both paths must arrive at the same value
      // and not merely at the same text.
      if (field.Kind == TOrbistoFieldKind::Number) {
        EXPECT_EQ(columns.Number(row, column), field.Field == TOrbistoField::Latitude
                                                   ? single.Response->GetLatitude()
                                                   : single.Response->GetLongitude());
      } else if (field.Kind == TOrbistoFieldKind::DateTime) {
        const std::string_view text = columns.Text(row, column);
        EXPECT_EQ(text.size(), expected.size()) << text;
        EXPECT_EQ(text.substr(0, 4), expected.substr(0, 4));
        // substr throws when its start lies beyond the end, so the start is held to the length; a
        // text that is too short then shows up as a failed comparison.
        EXPECT_EQ(text.substr(std::min<std::size_t>(23, text.size())),
                  expected.substr(std::min<std::size_t>(23, expected.size())));  // the zone
      } else {
        EXPECT_EQ(columns.Text(row, column), expected);
      }
    }
  }
  return found;
}

std::vector<TOrbistoField> AllFields() {
  std::vector<TOrbistoField> fields;
  // Taken from the library's own table, so a field added there is covered by these comparisons
  // without a change here.
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    fields.push_back(field.Field);
  }
  return fields;
}

// Found, sparse, read by libmaxminddb, absent, of the wrong family, never located, not an
// address at all: more than one group of searches, with failures between the finds.
const std::vector<std::string_view> kColumnAddresses = {
    "8.8.8.8",  "1.0.0.1",      "5.1.2.3",  "3.3.3.3",        "9.9.9.9",        "10.1.2.3",
    "2.16.0.1", "2a00:1450::1", "2a01::1",  "::ffff:8.8.4.4", "not an address", "",
    "8.8.8.8 ", "127.0.0.1",    "81.2.3.4", "2001:db8::1",    "8.8.8.9",        "224.0.0.1",
};
// The same with two more the databases leave out.
const std::vector<std::string_view> kCaseAddresses = [] {
  // kColumnAddresses stands earlier in the same file and is therefore initialised first.
  // SharedValues has its records of pointers under the two added addresses, so its case reads them
  // through this list.
  std::vector<std::string_view> addresses = kColumnAddresses;
  addresses.insert(addresses.end(), {"7.7.7.7", "6.6.6.6"});
  return addresses;
}();

TEST_F(MMDBLookup, ColumnsHoldWhatEachLookupGives) {
  const std::vector<TOrbistoField> few = {TOrbistoField::City, TOrbistoField::Latitude,
                                          TOrbistoField::CountryName};
  const TDatabaseCase cases[] = {
      {"flat, with ASN file", [] { return FlatCity(); }, [] { return ASNFile(); }, {""}},
      {"flat, no ASN file", [] { return FlatCity(); }, nullptr, {""}},
      {"flat, ASN setting names a city file",
       [] { return FlatCity(); },
       [] { return FlatCity(); },
       {""},
       false},
      {"nested", &NestedCity, [] { return ASNFile(); }, {"", "pt-BR", "pt", "de", "en"}},
      {"shared values", &SharedValues, nullptr, {""}},
  };
  for (const TDatabaseCase& test : cases) {
    SCOPED_TRACE(test.Label);
    // Declared inside the loop, so the ASN setting of one case is gone before the next case
    // begins.
    std::optional<test::ScopedEnv> asn;
    UseDatabase(test, asn);
    const std::vector<std::string_view>& addresses = kCaseAddresses;
    for (const std::string& language : test.Languages) {
      EXPECT_EQ(ExpectColumnsMatchLookups(addresses, AllFields(), language) > 0, test.Finds);
      // Fewer fields: no ASN or zone read, and the same values.
      EXPECT_EQ(ExpectColumnsMatchLookups(addresses, few, language) > 0, test.Finds);
    }
  }
}

TEST_F(MMDBLookup, ColumnsOfAnUnusableCityFileFailEveryRowAsALookupDoes) {
  Write(FCityPath, Garbage());
  // Two of the three addresses would be refused even with a good file. Comparing messages shows
  // that a row reports the same one of the two possible errors as a single lookup.
  EXPECT_EQ(ExpectColumnsMatchLookups({"8.8.8.8", "bad", "10.0.0.1"}, AllFields(), ""), 0u);
}

// ---- A block of records ----

std::string WithoutDateTime(std::string pJSON) {
  const std::size_t key = pJSON.find("\"datetime\":\"");
  if (key != std::string::npos) {
    // The key with its opening quote is 12 characters long, so the search for the closing quote
    // starts at the value. The erased part ends with that quote and leaves the comma behind; the
    // result is no longer valid JSON, but both sides are cut alike.
    pJSON.erase(key, pJSON.find('"', key + 12) + 1 - key);
  }
  return pJSON;
}

// Each record of one block against the single lookup of its address; the time stamp aside, as
// the two are made moments apart. Some addresses come parsed, as the batch hands them over.
// Returns how many were found.
std::size_t ExpectRecordsMatchLookups(const std::vector<std::string_view>& pAddresses,
                                      const std::string& pLanguage) {
  std::vector<TMMDBRecordJob> jobs(pAddresses.size());
  // Owns the addresses that the jobs point to. It gets its full size up front, so the pointers
  // stay good, and it has to outlive the call that reads them.
  std::vector<std::optional<TIPAddress>> parsed(pAddresses.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].Text = pAddresses[i];
    // Even positions are parsed beforehand and odd ones left to the block, so both ways in are
    // used in one call. A text that does not parse gives a null pointer at an even position as
    // well.
    parsed[i] = i % 2 == 0 ? ParseIPAddress(pAddresses[i]) : std::nullopt;
    jobs[i].Address = parsed[i] ? &*parsed[i] : nullptr;
  }
  LookUpMMDBRecords(*HeldMMDBSettings(static_cast<const TOrbistoSettings*>(nullptr)), pLanguage,
                    jobs);
  std::size_t found = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string ip(pAddresses[i]);
    SCOPED_TRACE("address " + QuoteInput(ip) + ", language \"" + pLanguage + "\"");
    const LookupResult single = Lookup(MMDB, ip, [&](IOrbistoProvider&, IOrbistoRequest& pRequest) {
      if (!pLanguage.empty()) {
        pRequest.SetResponseLanguage(pLanguage);
      }
    });
    const TMMDBRecordJob& job = jobs[i];
    EXPECT_EQ(job.Record != nullptr, single.Response != nullptr) << single;
    // Together with the check above, this demands that a job ends with a record or an error just
    // as the single lookup does.
    EXPECT_EQ(job.Error != nullptr, single.Error.has_value());
    if ((job.Record != nullptr) != (single.Response != nullptr) ||
        (job.Error != nullptr) != single.Error.has_value()) {
      continue;
    }
    if (!single.Response) {
      EXPECT_EQ(job.Error->Kind(), single.Error->Kind());
      EXPECT_EQ(job.Error->Provider(), single.Error->Provider());
      EXPECT_EQ(job.Error->URL(), single.Error->URL());
      EXPECT_EQ(job.Error->StatusCode(), single.Error->StatusCode());
      EXPECT_EQ(job.Error->Cause(), single.Error->Cause());
      EXPECT_EQ(job.Error->Message(), single.Error->Message());
      continue;
    }
    ++found;
    EXPECT_EQ(job.Record->HasPosition(), single.Response->HasPosition());
    EXPECT_EQ(job.Record->GetLatitude(), single.Response->GetLatitude());
    EXPECT_EQ(job.Record->GetLongitude(), single.Response->GetLongitude());
    EXPECT_NEAR(job.Record->GetDateTime().Value, single.Response->GetDateTime().Value, 1e-4);
    EXPECT_EQ(WithoutDateTime(job.Record->ToJSON()), WithoutDateTime(single.Response->ToJSON()));
  }
  return found;
}

TEST_F(MMDBLookup, ABlockOfRecordsHoldsWhatEachLookupGives) {
  const TDatabaseCase cases[] = {
      {"flat, with ASN file", [] { return FlatCity(); }, [] { return ASNFile(); }, {""}},
      {"flat, no ASN file", [] { return FlatCity(); }, nullptr, {""}},
      {"flat, ASN setting names a city file",
       [] { return FlatCity(); },
       [] { return FlatCity(); },
       {""},
       false},
      {"nested", &NestedCity, [] { return ASNFile(); }, {"", "pt-BR", "de"}},
      {"shared values", &SharedValues, nullptr, {""}},
      {"unusable city file", &Garbage, nullptr, {""}, false},
  };
  for (const TDatabaseCase& test : cases) {
    SCOPED_TRACE(test.Label);
    std::optional<test::ScopedEnv> asn;
    UseDatabase(test, asn);
    const std::vector<std::string_view>& addresses = kCaseAddresses;
    for (const std::string& language : test.Languages) {
      EXPECT_EQ(ExpectRecordsMatchLookups(addresses, language) > 0, test.Finds);
    }
  }
}

// Records made side by side live on their own: each keeps its texts until it goes, whatever
// thread lets go of it, in whatever order, and after the maker is gone.
TEST(MMDBRecordSlabs, RecordsOutliveTheirMakerAndGoOnAnyThread) {
  // Declared outside the block below so that the records survive the object that made them.
  std::vector<std::shared_ptr<IOrbistoResponse>> records;
  std::vector<std::string> cities;
  {
    TMMDBRecordSlabs slabs;
    for (int i = 0; i < 1000; ++i) {
      // Up to 360 extra characters, in steps of 60, so neighbouring records differ widely in size.
      cities.push_back("City " + std::to_string(i) +
                       std::string(static_cast<std::size_t>(i % 7) * 60, 'x'));
      TOrbistoRecordTexts texts{};
      texts[static_cast<std::size_t>(TOrbistoField::City)] = cities.back();
      // The number of the record is written into its coordinates and its position flag, so that a
      // thread can later tell which record it holds and what it should contain.
      records.push_back(slabs.Make(texts, TDateTime{1.5}, i, -i, i % 2 == 0));
    }
  }
  // Shuffled so that the order of release has nothing to do with the order in which the records
  // were made.
  std::shuffle(records.begin(), records.end(), std::mt19937(3));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&records, &cities, t] {
      // Thread t takes the elements t, t + 4, t + 8 and so on. No element is touched by two
      // threads, so the vector needs no lock.
      for (std::size_t i = t; i < records.size(); i += 4) {
        // The latitude tells which text belongs to the record, as the shuffle has parted positions
        // from numbers.
        const int n = static_cast<int>(records[i]->GetLatitude());
        EXPECT_EQ(records[i]->GetCity(), cities[static_cast<std::size_t>(n)]);
        EXPECT_EQ(records[i]->GetLongitude(), -n);
        EXPECT_EQ(records[i]->HasPosition(), n % 2 == 0);
        records[i].reset();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

TEST_F(MMDBLookup, ColumnTextsOutliveLaterCalls) {
  test::ScopedEnv asn("ORBISTO_MMDB_ASN_FILE", FASNPath);
  Write(FASNPath, ASNFile());
  TOrbistoOfflineColumns columns({TOrbistoField::City, TOrbistoField::ISP,
                                  TOrbistoField::TimeZoneOffset, TOrbistoField::CountryFlag});
  columns.LookUp(std::vector<std::string_view>{"8.8.8.8"});
  // These are views, not copies: the test is whether the memory behind them lasts through later
  // calls on the same object.
  const std::vector<std::string_view> first = {columns.Text(0, 0), columns.Text(0, 1),
                                               columns.Text(0, 2), columns.Text(0, 3)};
  // A new file in place of the one the texts point into, and calls that read it.
  Write(FCityPath, FlatCity("Cupertino"));
  for (int call = 0; call < 3; ++call) {
    columns.LookUp(std::vector<std::string_view>{"8.8.8.8", "1.0.0.1", "2.16.1.1"});
  }
  // The object has moved on to the new file, so the old texts below cannot be right merely because
  // nothing changed.
  EXPECT_EQ(columns.Text(0, 0), "Cupertino");
  EXPECT_EQ(first, (std::vector<std::string_view>{"Mountain View", "AS15169 Google LLC", "+05:30",
                                                  "\U0001F1FA\U0001F1F8"}));
}

TEST(MMDBInstalledData, ColumnsHoldWhatEachLookupGives) {
  test::ScopedEnv unset("ORBISTO_MMDB_FILE", std::nullopt);
  test::ScopedEnv noASN("ORBISTO_MMDB_ASN_FILE", std::nullopt);
  const std::string v4 = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB)->GetURL();
  if (!std::filesystem::exists(v4)) {
    GTEST_SKIP() << "the default data is not installed (" << v4 << "); run scripts/install-data";
  }
  std::vector<std::string> random;
  std::mt19937 generator(21);
  for (int i = 0; i < 200; ++i) {
    // The first octet runs from 1 to 223, which stays below the multicast range; the
    // special-purpose blocks inside it still turn up and are compared as failures.
    random.push_back(std::to_string(generator() % 223 + 1) + "." +
                     std::to_string(generator() % 256) + "." + std::to_string(generator() % 256) +
                     "." + std::to_string(generator() % 256));
  }
  random.push_back("2001:4860:4860::8888");
  random.push_back("2a03:2880:f10c:83:face:b00c::25de");
  std::vector<std::string_view> addresses(kColumnAddresses);
  // The views point into the strings of random, so that vector has to be complete by now; growing
  // it later could move the strings away from under them.
  addresses.insert(addresses.end(), random.begin(), random.end());
  // The two lists hold 220 addresses together. Asking for more than 100 finds keeps the comparison
  // from succeeding on failures alone.
  EXPECT_GT(ExpectColumnsMatchLookups(addresses, AllFields(), ""), 100u);
  EXPECT_GT(ExpectRecordsMatchLookups(addresses, ""), 100u);
}

}  // namespace
}  // namespace orbisto

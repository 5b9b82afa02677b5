// What hiding keys costs on every record of a batch: TOrbistoKeyMask::ApplyToRecord over one
// record's JSON with a key set for every keyed service, and the sixteen fields read by key.
//
//   orbisto_mask_bench [records]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <orbisto/masking.h>
#include <orbisto/record.h>

namespace {

constexpr const char* kRecord =
    R"({"ip":"8.8.8.8","provider":"#IPINFO","datetime":"2026-12-22T09:15:30.250-03:00",)"
    R"("hostname":"dns.google","country_code":"US","country_code3":"USA",)"
    R"("country_name":"United States","country_flag":"\uD83C\uDDFA\uD83C\uDDF8",)"
    R"("state":"California","city":"Mountain View","zip_code":"94043",)"
    R"("latitude":37.4056,"longitude":-122.0775,"timezone_name":"America\/Los_Angeles",)"
    R"("timezone_offset":"-08:00","isp":"AS15169 Google LLC"})";

// The division is done in doubles, so fractions survive: 1 500 000 ns over 1 000 000 records gives
// 1.5. pCount must not be zero.
double NanosecondsEach(std::chrono::steady_clock::duration pTime, long pCount) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(pTime).count()) /
         static_cast<double>(pCount);
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  // The keys run from 3 to 32 characters, and one holds a slash, a plus, an equals sign and a
  // space. None of them occurs in kRecord as written.
  const std::vector<std::string> keys = {"f00dfacefeedbeef0123456789abcdef",
                                         "0123456789abcdef0123",
                                         "a1b2c3d4e5f6a7b8",
                                         "ab/cd+ef=gh k",
                                         "k3y",
                                         "ZZZZZZZZZZZZZZZZZZZZ",
                                         "abcdefabcdefabcdef",
                                         "at_0123456789abcdef",
                                         "tw1stkey12345",
                                         "labkey99999999"};
  // Built once before the clock starts, so preparing the keys is not part of the cost per record.
  const orbisto::TOrbistoKeyMask mask(keys);
  std::size_t kept = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    // ApplyToRecord works on the string it is given, so each pass starts from a new copy; making
    // that copy is part of the time.
    std::string text = kRecord;
    mask.ApplyToRecord(text);
    // Summing the sizes, and printing a digit of the sum at the end, gives the loops a visible
    // result, so the compiler cannot drop them.
    kept += text.size();
  }
  const auto masking = std::chrono::steady_clock::now() - start;

  // Parsed outside the clock: the second loop times only the reading of fields, and its figure
  // covers one pass over all the fields, not one field.
  const auto record = orbisto::OrbistoRecordFromJSON(kRecord);
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    for (const orbisto::TOrbistoFieldInfo& field : orbisto::kOrbistoFields) {
      kept += orbisto::OrbistoFieldText(*record, field.Field).size();
    }
  }
  const auto fields = std::chrono::steady_clock::now() - start;

  std::printf("%zu keys; %ld records of %zu bytes (%zu)\n", keys.size(), count,
              std::string(kRecord).size(), kept % 10);
  std::printf("  masking record text: %.0f ns a record\n", NanosecondsEach(masking, count));
  std::printf("  sixteen fields read by key: %.0f ns a record\n", NanosecondsEach(fields, count));
  return 0;
}

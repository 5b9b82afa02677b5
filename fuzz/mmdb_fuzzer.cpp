// The offline database on fuzzed data: whole fuzzed files, and well-formed files whose record
// is fuzzed bytes, go through the shared reader and the record's mapping by way of the facade.
// A lookup either builds a record or fails with one request error that names the file; it
// never crashes, hangs or raises anything else.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <orbisto/database.h>
#include <orbisto/orbisto.h>
#include "fuzz/offline_request.h"
#include "tests/support/mmdb_writer.h"

namespace orbisto::fuzz {
namespace {

// The fuzz run's own directory, gone when the run ends.
class TTemporaryDirectory {
 public:
  TTemporaryDirectory() {
    FPath = (std::filesystem::temp_directory_path() / "orbisto-fuzz-XXXXXX").string();
    ORBISTO_FUZZ_CHECK(::mkdtemp(FPath.data()) != nullptr);
  }
  ~TTemporaryDirectory() { std::filesystem::remove_all(FPath); }
  TTemporaryDirectory(const TTemporaryDirectory&) = delete;
  TTemporaryDirectory& operator=(const TTemporaryDirectory&) = delete;

  const std::string& Path() const noexcept { return FPath; }

 private:
  std::string FPath;
};

const std::string& Directory() {
  static const TTemporaryDirectory sDirectory;
  return sDirectory.Path();
}

// Each input gets a path of its own: a path's map is only looked at again after a while.
std::string NextPath() {
  static unsigned long long sCount = 0;
  return Directory() + "/db-" + std::to_string(sCount++ % 1024) + "-" + std::to_string(::getpid()) +
         ".mmdb";
}

// A well-formed file in both families whose one record is pBytes, as a flat-layout map member,
// a nested one, or the record itself.
std::string FileAround(std::uint8_t pShape, std::string_view pBytes) {
  test::TMMDBWriter writer(pShape & 1 ? 6 : 4, pShape & 2 ? "GeoLite2-City" : "city ipv4",
                           {"en", "pt-BR"}, pShape & 4 ? 32 : 24);
  std::string record(pBytes);
  switch ((pShape >> 3) % 3) {
    case 0:
      break;
    case 1:
      record = test::MMDBMap({{"country_code", test::MMDBText("US")}, {"city", record}});
      break;
    default:
      record = test::MMDBMap({{"city", test::MMDBMap({{"names", record}})},
                              {"location", record},
                              {"subdivisions", record}});
      break;
  }
  writer.Insert("8.0.0.0/8", record);
  if (pShape & 1) {
    writer.Insert("2a00::/16", record);
  }
  return writer.Build();
}

void LookUp(const std::string& pPath, const char* pIP, const char* pLanguage) {
  auto request =
      TOrbisto::New()->SetIP(pIP)->SelectProvider(TOrbistoProviderKind::MMDB)->GetRequest();
  request->SetResponseLanguage(pLanguage);
  try {
    const auto response = request->Execute();
    ORBISTO_FUZZ_CHECK(response != nullptr);
    ORBISTO_FUZZ_CHECK(!response->ToJSON().empty());
  } catch (const EOrbistoRequestException& e) {
    ORBISTO_FUZZ_CHECK(e.URL() == pPath);
    ORBISTO_FUZZ_CHECK(e.Method().empty() && e.StatusCode() == 0);
    ORBISTO_FUZZ_CHECK(std::string_view(e.what()).find('\n') == std::string_view::npos);
  }
}

}  // namespace
}  // namespace orbisto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t pSize) {
  using namespace orbisto;
  if (pSize < 2) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(pData + 1), pSize - 1);
  const std::string path = fuzz::NextPath();
  // The first byte's top bit: a whole fuzzed file, or a fuzzed record in a sound one.
  test::ReplaceFile(path, pData[0] & 0x80 ? std::string(rest) : fuzz::FileAround(pData[0], rest));
  ::setenv("ORBISTO_MMDB_FILE", path.c_str(), 1);
  ::setenv("ORBISTO_MMDB_ASN_FILE", pData[0] & 0x40 ? path.c_str() : "", 1);
  // The library reads those once, into its default database: made again for each input.
  TOrbistoDatabase::SetDefault(nullptr);
  for (const char* ip : {"8.8.8.8", "::ffff:8.1.2.3", "2a00:1450::1"}) {
    fuzz::LookUp(path, ip, pData[0] & 0x20 ? "pt-BR" : "");
  }
  std::filesystem::remove(path);
  return 0;
}

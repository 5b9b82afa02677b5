// Prints what the facade adds to a local database lookup, on the installed default data:
// N random public addresses (half IPv4, half IPv6) looked up through the facade on one thread,
// the same addresses through a bare libmaxminddb loop reading the same fields (from the text,
// and on addresses parsed beforehand, the city's fields and the ASN's when the facade reads
// an ASN file too), the facade on every core next to the pre-parsed loop on as many, the
// ratios last, and the peak memory next to the database's size.
//
//   orbisto_offline_bench [N]     (default 1000000; run scripts/install-data first)
//
// Then the accuracy of the time zones derived for records whose database names none.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <orbisto/orbisto.h>
#include "lookup/core/address/ip_address.h"
#include "lookup/core/offline/mmdb.h"
#include "lookup/core/offline/mmdb_file.h"
#include "lookup/core/offline/zone_table.h"
#include "lookup/core/offline/zones.h"
#include "tests/support/zone_points.h"

namespace {

using namespace orbisto;
using Clock = std::chrono::steady_clock;

// Random addresses outside every special range; IPv6 ones from the blocks the regional
// registries hand out, where the data has records.
std::vector<std::string> RandomAddresses(std::size_t pCount) {
  std::mt19937_64 random(20260605);
  constexpr std::uint16_t kIPv6Blocks[] = {0x2001, 0x2400, 0x2600, 0x2800, 0x2a00, 0x2c00};
  std::vector<std::string> addresses;
  addresses.reserve(pCount);
  char text[64];
  while (addresses.size() < pCount) {
    const std::uint64_t bits = random();
    if (addresses.size() % 2 == 0) {
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(bits >> 24 & 0xFF),
                    unsigned(bits >> 16 & 0xFF), unsigned(bits >> 8 & 0xFF), unsigned(bits & 0xFF));
    } else {
      const std::uint16_t block = kIPv6Blocks[bits % std::size(kIPv6Blocks)];
      const std::uint64_t more = random();
      std::snprintf(text, sizeof text, "%x:%x:%x:%x::%x", block | unsigned(bits >> 8 & 0x0FFF),
                    unsigned(bits >> 20 & 0xFFFF), unsigned(more & 0xFFFF),
                    unsigned(more >> 16 & 0xFFFF), unsigned(more >> 32 & 0xFFFF));
    }
    const auto address = ParseIPAddress(text);
    if (address && FindSpecialRange(*address) == nullptr) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

// One whole facade lookup; true when the address has a record.
bool FacadeLookup(const std::string& pIP) {
  try {
    return !TOrbisto::New()
                ->SetIP(pIP)
                ->SelectProvider(TOrbistoProviderKind::MMDB)
                ->GetRequest()
                ->Execute()
                ->GetCountryCode()
                .empty();
  } catch (const EOrbistoRequestException&) {
    return false;
  }
}

// The same fields the facade reads from a flat record, straight from libmaxminddb.
bool BareLookup(MMDB_s* pV4, MMDB_s* pV6, const std::string& pIP, std::size_t& pBytes) {
  int gaiError = 0;
  int error = 0;
  MMDB_s* database = pIP.find(':') != std::string::npos ? pV6 : pV4;
  MMDB_lookup_result_s result = MMDB_lookup_string(database, pIP.c_str(), &gaiError, &error);
  if (gaiError != 0 || error != MMDB_SUCCESS || !result.found_entry) {
    return false;
  }
  MMDB_entry_data_s data;
  for (const char* key :
       {"country_code", "state1", "city", "postcode", "latitude", "longitude", "timezone"}) {
    if (MMDB_get_value(&result.entry, &data, key, nullptr) == MMDB_SUCCESS && data.has_data) {
      pBytes += data.data_size;
    }
  }
  return true;
}

// An address as libmaxminddb takes it, parsed before the clock starts.
sockaddr_storage SocketAddress(const std::string& pIP) {
  sockaddr_storage storage{};
  const auto address = ParseIPAddress(pIP);
  if (address && address->IPv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, address->Bytes.data(), 16);
  } else if (address) {
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    std::memcpy(&in4.sin_addr, address->Bytes.data(), 4);
  }
  return storage;
}

// The bare loop on a parsed address: the city's fields, then the ASN's when pASN is given.
bool BareParsedLookup(MMDB_s* pV4, MMDB_s* pV6, MMDB_s* pASN, const sockaddr_storage& pAddress,
                      std::size_t& pBytes) {
  const auto* address = reinterpret_cast<const sockaddr*>(&pAddress);
  int error = 0;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(pAddress.ss_family == AF_INET6 ? pV6 : pV4, address, &error);
  if (error != MMDB_SUCCESS || !result.found_entry) {
    return false;
  }
  MMDB_entry_data_s data;
  for (const char* key :
       {"country_code", "state1", "city", "postcode", "latitude", "longitude", "timezone"}) {
    if (MMDB_get_value(&result.entry, &data, key, nullptr) == MMDB_SUCCESS && data.has_data) {
      pBytes += data.data_size;
    }
  }
  if (pASN != nullptr) {
    result = MMDB_lookup_sockaddr(pASN, address, &error);
    if (error == MMDB_SUCCESS && result.found_entry) {
      for (const char* key : {"autonomous_system_number", "autonomous_system_organization"}) {
        if (MMDB_get_value(&result.entry, &data, key, nullptr) == MMDB_SUCCESS && data.has_data) {
          pBytes += data.data_size;
        }
      }
    }
  }
  return true;
}

double Seconds(Clock::time_point pStart) {
  return std::chrono::duration<double>(Clock::now() - pStart).count();
}

double Percent(std::size_t pPart, std::size_t pWhole) {
  return 100.0 * static_cast<double>(pPart) / static_cast<double>(pWhole);
}

// How often the installed zone table (with zone1970.tab where it has nothing) names the zone
// that zone1970.tab's principal locations and the places either side of big countries' zone
// borders lie in.
void PrintZoneAccuracy() {
  const std::string path = InstalledDataDirectory() + kInstalledZoneTable;
  const TZoneTable* table = AcquireZoneTable(path);
  std::printf("time zones derived offline (%s):\n",
              table != nullptr ? path.c_str() : "no zone table: zone1970.tab alone");
  std::size_t right = 0;
  for (const TPrincipalLocation& location : PrincipalLocations()) {
    right += GuessZone(table, location.Countries.front(), true, location.Latitude,
                       location.Longitude) == location.Zone
                 ? 1
                 : 0;
  }
  std::printf(
      "  zone1970.tab principal locations in their own zone: %5.1f %% (%zu of %zu; goal >= 98 "
      "%%)\n",
      Percent(right, PrincipalLocations().size()), right, PrincipalLocations().size());
  right = 0;
  for (const test::TZonePoint& point : test::kZoneBorderPoints) {
    const std::string_view zone =
        GuessZone(table, point.Country, true, point.Latitude, point.Longitude);
    if (zone == point.Zone) {
      ++right;
    } else {
      std::printf("    %s: %s, not %s\n", point.Place, std::string(zone).c_str(), point.Zone);
    }
  }
  std::printf(
      "  places either side of zone borders (US, CA, BR, RU, AU, MX): %5.1f %% (%zu of %zu)\n",
      Percent(right, std::size(test::kZoneBorderPoints)), right,
      std::size(test::kZoneBorderPoints));
}

// Lookups a second of pLookUp(index) over pPerThread indexes on each of pThreads threads; what
// the calls return is summed, so the compiler cannot drop them.
template <class TLookUp>
double RateOnThreads(unsigned pThreads, std::size_t pPerThread, const TLookUp& pLookUp) {
  std::atomic<std::size_t> sink{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (unsigned t = 0; t < pThreads; ++t) {
    workers.emplace_back([&, t] {
      std::size_t mine = 0;
      for (std::size_t i = 0; i < pPerThread; ++i) {
        mine += pLookUp(t * pPerThread + i);
      }
      sink += mine;
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  return static_cast<double>(pPerThread * pThreads) / Seconds(start);
}

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1'000'000;
  ::unsetenv("ORBISTO_MMDB_FILE");
  ::unsetenv("ORBISTO_MMDB_ASN_FILE");
  const std::string v4 =
      TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(TOrbistoProviderKind::MMDB)->GetURL();
  const std::string v6 =
      TOrbisto::New()->SetIP("2001:db8::")->SelectProvider(TOrbistoProviderKind::MMDB)->GetURL();
  if (!std::filesystem::exists(v4) || !std::filesystem::exists(v6)) {
    std::fprintf(stderr, "no default data at %s and %s: run scripts/install-data\n", v4.c_str(),
                 v6.c_str());
    return 1;
  }
  const double databaseMiB =
      static_cast<double>(std::filesystem::file_size(v4) + std::filesystem::file_size(v6)) /
      (1024.0 * 1024.0);

  const std::vector<std::string> addresses = RandomAddresses(count);
  const double baselineMiB = PeakMiB();

  auto start = Clock::now();
  std::size_t found = 0;
  for (const std::string& ip : addresses) {
    found += FacadeLookup(ip) ? 1 : 0;
  }
  const double facadeRate = static_cast<double>(count) / Seconds(start);

  // The same open maps the facade uses, so both loops read the same pages.
  const auto v4File = AcquireMMDBFile(v4);
  const auto v6File = AcquireMMDBFile(v6);
  std::size_t bytes = 0;
  std::size_t bareFound = 0;
  start = Clock::now();
  for (const std::string& ip : addresses) {
    bareFound += BareLookup(v4File->Handle(), v6File->Handle(), ip, bytes) ? 1 : 0;
  }
  const double bareRate = static_cast<double>(count) / Seconds(start);

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t perThread = 3 * count / threads;
  const double parallelRate = RateOnThreads(threads, perThread, [&](std::size_t pIndex) {
    return FacadeLookup(addresses[pIndex % count]) ? std::size_t{1} : std::size_t{0};
  });
  // Before the pre-parsed addresses below (128 bytes each) count in the process's peak.
  const double peakMiB = PeakMiB();

  // The ASN file the facade reads beside the city's, when the data has one.
  const std::string asnPath = InstalledDataDirectory() + kInstalledASNFile;
  std::shared_ptr<const TMMDBFile> asnFile;
  try {
    asnFile = std::filesystem::exists(asnPath) ? AcquireMMDBFile(asnPath) : nullptr;
  } catch (const std::exception&) {
    asnFile = nullptr;
  }
  MMDB_s* asn = asnFile ? asnFile->Handle() : nullptr;
  std::vector<sockaddr_storage> parsed;
  parsed.reserve(count);
  for (const std::string& ip : addresses) {
    parsed.push_back(SocketAddress(ip));
  }
  start = Clock::now();
  for (const sockaddr_storage& address : parsed) {
    BareParsedLookup(v4File->Handle(), v6File->Handle(), asn, address, bytes);
  }
  const double parsedRate = static_cast<double>(count) / Seconds(start);

  // For scale: what the machine gives the bare loop on as many threads.
  const double bareParallelRate = RateOnThreads(threads, perThread, [&](std::size_t pIndex) {
    std::size_t read = 0;
    BareLookup(v4File->Handle(), v6File->Handle(), addresses[pIndex % count], read);
    return read;
  });
  const double parsedParallelRate = RateOnThreads(threads, perThread, [&](std::size_t pIndex) {
    std::size_t read = 0;
    BareParsedLookup(v4File->Handle(), v6File->Handle(), asn, parsed[pIndex % count], read);
    return read;
  });

  // The record's JSON text, as the command writes it for -f ndjson and the cache stores it.
  std::vector<std::shared_ptr<IOrbistoResponse>> records;
  for (std::size_t i = 0; i < addresses.size() && records.size() < 1000; ++i) {
    try {
      records.push_back(TOrbisto::New()
                            ->SetIP(addresses[i])
                            ->SelectProvider(TOrbistoProviderKind::MMDB)
                            ->GetRequest()
                            ->Execute());
    } catch (const EOrbistoRequestException&) {
    }
  }
  std::size_t jsonBytes = 0;
  const std::size_t jsonCalls = records.empty() ? 0 : 1'000'000 / records.size() * records.size();
  start = Clock::now();
  for (std::size_t i = 0; i < jsonCalls; ++i) {
    jsonBytes += records[i % records.size()]->ToJSON().size();
  }
  const double jsonMicroseconds =
      jsonCalls == 0 ? 0 : Seconds(start) * 1e6 / static_cast<double>(jsonCalls);

  std::printf("offline lookups of %zu random public addresses (half IPv6), default data\n", count);
  std::printf("  records found: facade %.1f %%, bare %.1f %%\n", Percent(found, count),
              Percent(bareFound, count));
  std::printf("  facade, one thread:       %12.0f lookups/s\n", facadeRate);
  std::printf("  bare loop from the text:  %12.0f lookups/s\n", bareRate);
  std::printf("  bare loop, pre-parsed%s: %12.0f lookups/s\n", asn ? ", ASN too" : "         ",
              parsedRate);
  std::printf("  facade, %2u threads:       %12.0f lookups/s (goal >= 1000000 on 15 cores)\n",
              threads, parallelRate);
  std::printf("  bare from text, %2u thr.:  %12.0f lookups/s (for scale)\n", threads,
              bareParallelRate);
  std::printf("  bare pre-parsed, %2u thr.: %12.0f lookups/s\n", threads, parsedParallelRate);
  std::printf(
      "  peak memory:              %9.1f MiB, %.1f MiB above the %.1f MiB before the "
      "first lookup (goal: within the database's %.1f MiB + 32 MiB)\n",
      peakMiB, peakMiB - baselineMiB, baselineMiB, databaseMiB);
  std::printf("  ratio facade / bare from the text:   %5.2f   (goal >= 0.5)\n",
              facadeRate / bareRate);
  std::printf("  ratio facade / bare pre-parsed, 1 thread:   %5.2f   (goal >= 0.85)\n",
              facadeRate / parsedRate);
  std::printf("  ratio facade / bare pre-parsed, %2u threads: %5.2f   (goal >= 0.85)\n", threads,
              parallelRate / parsedParallelRate);
  std::printf(
      "  ToJSON of one record: %.3f us, %.0f bytes on average (goal <= 0.3 us)\n", jsonMicroseconds,
      jsonCalls == 0 ? 0.0 : static_cast<double>(jsonBytes) / static_cast<double>(jsonCalls));
  PrintZoneAccuracy();
  return bytes == 0 ? 1 : 0;
}

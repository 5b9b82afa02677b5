// "orbisto db update": a newer city database fetched beside the one in use and renamed over
// it, so running programs go on with whole files (they take the new one up at their next
// look at the path; maps already open stay valid).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <orbisto/file_writer.h>
#include <orbisto/masking.h>
#include <orbisto/offline.h>
#include <orbisto/offline_data.h>
#include "lookup/core/offline/mmdb.h"
#include "lookup/core/offline/mmdb_file.h"
#include "lookup/helpers/mmdb_verify.h"
#include "lookup/platform/clock.h"
#include "lookup/platform/files.h"
#include "lookup/platform/http.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// Marks the failures this updater words itself; other exception types pass through
// OrbistoUpdateCityDatabase without the note about what became of the installed file.
class EUpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads errno at the moment of the call, so call it straight after the failed system call, before
// anything else can change errno.
std::string Errno() {
  return std::strerror(errno);
}

// Fills in each {year} and {month}, with zeros in front: March 2024 turns "{year}-{month}" into
// "2024-03". A template without placeholders comes back as it was.
std::string FillTemplate(std::string pTemplate, int pYear, unsigned pMonth) {
  char year[8];
  char month[4];
  std::snprintf(year, sizeof year, "%04d", pYear);
  std::snprintf(month, sizeof month, "%02u", pMonth);
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"{year}", year},
                                    std::pair<std::string, std::string>{"{month}", month}}) {
    // The search starts from the beginning after each replacement. That ends only because the
    // values are digits and can never contain a placeholder themselves.
    for (std::size_t at; (at = pTemplate.find(name)) != std::string::npos;) {
      pTemplate.replace(at, name.size(), value);
    }
  }
  return pTemplate;
}

// The download as it arrives: gunzipped (or taken as it is when it is no gzip file) into a
// file, never past the cap.
class TUnpacker {
 public:
  // The descriptor is borrowed: this class writes at its current offset but neither closes nor
  // rewinds it.
  TUnpacker(int pFD, std::uint64_t pCap) : FFD(pFD), FCap(pCap) {}
  ~TUnpacker() {
    // inflateEnd may only run on a stream that inflateInit2 has set up, hence the flag of its own
    // rather than FGzip.
    if (FStarted) {
      inflateEnd(&FStream);
    }
  }
  // A copy would share the zlib state and release it a second time.
  TUnpacker(const TUnpacker&) = delete;
  TUnpacker& operator=(const TUnpacker&) = delete;

  // False, with Failure() saying why, when the download cannot go on.
  bool Take(std::string_view pChunk) {
    // The network may deliver the first two bytes in separate chunks, so bytes are held in FHead
    // until there are enough to tell gzip from a plain file.
    if (!FDecided) {
      FHead.append(pChunk);
      if (FHead.size() < 2) {
        return true;
      }
      FDecided = true;
      FGzip = static_cast<unsigned char>(FHead[0]) == 0x1F &&
              static_cast<unsigned char>(FHead[1]) == 0x8B;
      if (FGzip) {
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check the
        // trailer's checksum.
        if (inflateInit2(&FStream, 16 + MAX_WBITS) != Z_OK) {
          return Fail("zlib could not start");
        }
        FStarted = true;
      }
      // FHead already includes the current chunk, so it is passed on in place of pChunk; passing
      // pChunk would lose a first byte that came alone.
      const std::string head = std::move(FHead);
      return FGzip ? Inflate(head) : Write(head);
    }
    return FGzip ? Inflate(pChunk) : Write(pChunk);
  }

  // Whether everything that came is a whole file.
  bool Finish() {
    if (!FDecided) {
      return Fail("the download is empty");
    }
    // FEnded is set only once zlib has reached a member's trailer, so a connection cut halfway
    // through a member is noticed here. A plain file has no such end mark; CheckNewFile has to
    // judge it.
    if (FGzip && !FEnded) {
      return Fail("the download is a truncated gzip file");
    }
    return true;
  }

  const std::string& Failure() const noexcept { return FFailure; }
  std::uint64_t Written() const noexcept { return FWritten; }

 private:
  // Returns false so that callers can record the reason and stop in one statement.
  bool Fail(std::string pWhy) {
    FFailure = std::move(pWhy);
    return false;
  }

  bool Write(std::string_view pBytes) {
    // Compared as a subtraction so that the sum cannot overflow. This check keeps FWritten at or
    // below FCap, so the difference never wraps. With a cap of 100 and 90 written, 10 more bytes
    // pass and 11 fail before any of them is written.
    if (pBytes.size() > FCap - FWritten) {
      return Fail("the unpacked database would be larger than " + std::to_string(FCap) + " bytes");
    }
    while (!pBytes.empty()) {
      // write may take only part of the bytes, so the loop goes on with the rest; an interrupted
      // call is simply repeated.
      const ssize_t n = ::write(FFD, pBytes.data(), pBytes.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return Fail("cannot write the download (" + Errno() + ")");
      }
      FWritten += static_cast<std::uint64_t>(n);
      pBytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool Inflate(std::string_view pChunk) {
    // zlib's next_in may be declared without const; inflate only reads from it.
    FStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pChunk.data()));
    FStream.avail_in = static_cast<uInt>(pChunk.size());
    char buffer[1 << 16];
    // One chunk can unpack to far more than the buffer holds, so each round writes out what it got
    // and continues while input is left.
    while (FStream.avail_in > 0) {
      // Input left after a member's end means another one is joined on, which gzip allows. The
      // reset keeps the window settings and expects a new header.
      if (FEnded) {
        // Another gzip member follows.
        if (inflateReset(&FStream) != Z_OK) {
          return Fail("the download is not a gzip file");
        }
        FEnded = false;
      }
      FStream.next_out = reinterpret_cast<Bytef*>(buffer);
      FStream.avail_out = sizeof buffer;
      const int status = inflate(&FStream, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible this time; it does not mean damaged
      // data.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return Fail("the download is not a valid gzip file");
      }
      if (!Write(std::string_view(buffer, sizeof buffer - FStream.avail_out))) {
        return false;
      }
      FEnded = status == Z_STREAM_END;
      // There was room for output, yet zlib could not go on: it needs the next chunk. Without the
      // break the loop could spin on the same input.
      if (status == Z_BUF_ERROR && FStream.avail_out != 0) {
        break;
      }
    }
    return true;
  }

  int FFD;
  // Limits the unpacked bytes, not the downloaded ones, so a small gzip file cannot fill the disk.
  std::uint64_t FCap;
  std::uint64_t FWritten = 0;
  bool FDecided = false;
  bool FGzip = false;
  bool FStarted = false;
  bool FEnded = false;
  std::string FHead;
  std::string FFailure;
  // Zeroed because inflateInit2 reads the allocator fields; null there selects zlib's own
  // allocator.
  z_stream FStream{};
};

// A 404 is a result and not an exception, since the caller may still try the month before.
enum class TFetched { File, NotFound };

// --max-seconds, else kSecondsPer100MB for each 100 MB announced (or allowed, when the size
// is not announced), never less than kLeastSeconds.
constexpr std::int64_t kSecondsPer100MB = 180;
constexpr std::int64_t kLeastSeconds = 300;

// Started hundreds count in full: 250,000,000 bytes make 3 and so 540 s, while 100,000,000 make 1,
// whose 180 s are raised to 300. A positive MaxSeconds is taken as it is, even below that minimum.
std::int64_t OverallLimit(const TOrbistoUpdateOptions& pOptions, std::int64_t pTotal) {
  if (pOptions.MaxSeconds > 0) {
    return pOptions.MaxSeconds;
  }
  const auto bytes = static_cast<std::uint64_t>(pTotal > 0 ? pTotal : 0);
  const std::uint64_t hundreds = (bytes + 99'999'999) / 100'000'000;
  return std::max<std::int64_t>(kLeastSeconds,
                                static_cast<std::int64_t>(hundreds) * kSecondsPer100MB);
}

// One download into pFD; NotFound for a 404. Raises EUpdateError otherwise.
TFetched Fetch(const std::string& pURL, int pFD, const TOrbistoUpdateOptions& pOptions) {
  TUnpacker unpacker(pFD, pOptions.MaxBytes);
  // The steady clock keeps the limit right when the system time is set during the download.
  const auto start = std::chrono::steady_clock::now();
  std::int64_t limit = 0;
  TNetHTTPClient client;
  client.UserAgent = "Orbisto";
  client.Accept = "*/*";
  std::uint64_t received = 0;
  bool timedOut = false;
  // Runs for each piece of the body, counts it, checks the time and hands it to the unpacker.
  // Returning false stops the transfer; timedOut or the unpacker's Failure() then tells the
  // handler below why.
  client.BodySink = [&](std::string_view pChunk, std::int64_t pTotal) {
    received += pChunk.size();
    if (pOptions.Progress) {
      pOptions.Progress(received, pTotal);
    }
    // Worked out anew for each chunk: without an announced size the limit grows with the bytes
    // received, and a body longer than announced raises it too.
    limit =
        OverallLimit(pOptions, std::max<std::int64_t>(pTotal, static_cast<std::int64_t>(received)));
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit)) {
      timedOut = true;
      return false;
    }
    return unpacker.Take(pChunk);
  };
  // The packed file is never larger than the unpacked one may be.
  client.MaxSinkBytes = pOptions.MaxBytes;
  // The time check above runs only when data arrives, so a silent or crawling connection needs
  // this limit of its own.
  client.LowSpeedBytes = 1024;
  client.LowSpeedSeconds = pOptions.StallSeconds;
  std::shared_ptr<IHTTPResponse> response;
  try {
    response = client.Execute("GET", pURL, {}, nullptr, 30000, 60000);
  } catch (const ENetHTTPClientException& e) {
    // Our own reasons come first: when the sink stopped the transfer, the client's exception would
    // describe only the abort and not its cause.
    if (timedOut) {
      throw EUpdateError("the download took longer than " + std::to_string(limit) +
                         " s (--max-seconds)");
    }
    if (!unpacker.Failure().empty()) {
      throw EUpdateError(unpacker.Failure());
    }
    if (e.Cause() == TOrbistoTransportCause::ReceiveStall) {
      throw EUpdateError("the download stalled (less than 1 KiB/s for " +
                         std::to_string(pOptions.StallSeconds) + " s): " + e.what());
    }
    throw EUpdateError(std::string("the download failed: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw EUpdateError(std::string("the URL cannot be fetched: ") + e.what());
  }
  // Tested before Finish(), because the body of an error answer says nothing about the database.
  if (response->StatusCode() == 404) {
    return TFetched::NotFound;
  }
  if (response->StatusCode() != 200) {
    throw EUpdateError("the server answered " + std::to_string(response->StatusCode()) +
                       (response->StatusText().empty() ? "" : " " + response->StatusText()));
  }
  if (!unpacker.Finish()) {
    throw EUpdateError(unpacker.Failure());
  }
  return TFetched::File;
}

// What the new file is; raises EUpdateError when it cannot serve in place of pOld (null when
// nothing usable is installed).
std::shared_ptr<const TMMDBFile> CheckNewFile(const std::string& pPath, const TMMDBFile* pOldIPv4,
                                              const TMMDBFile* pOldIPv6, bool pBothFamilies) {
  std::shared_ptr<const TMMDBFile> file;
  try {
    file = std::make_shared<const TMMDBFile>(pPath);
  } catch (const EMMDBFileError& e) {
    throw EUpdateError(std::string("the download is no usable database: ") + e.what());
  }
  const std::string type = file->DatabaseType();
  // Both words are tested, so a type that names City and ASN together is refused as well.
  if (!ContainsText(type, "City") || ContainsText(type, "ASN")) {
    throw EUpdateError("the download is a database of type \"" + type + "\", not a city database");
  }
  if (pBothFamilies && !file->HoldsIPv6()) {
    throw EUpdateError(
        "the download holds IPv4 addresses only, and the installed data serves "
        "IPv6 addresses too");
  }
  // The caller uses epoch 0 for "nothing installed", so a file without a build date would switch
  // off the age comparison at the next update.
  if (file->Handle()->metadata.build_epoch == 0) {
    throw EUpdateError("the download's metadata has no build date");
  }
  // The tree is verified before the sample comparison below looks anything up in the new file.
  if (const std::string damage = VerifyMMDBTree(*file); !damage.empty()) {
    throw EUpdateError("the download's data is corrupt (" + damage + ")");
  }
  if (const std::string odd = CompareMMDBSample(pOldIPv4, pOldIPv6, *file, pBothFamilies);
      !odd.empty()) {
    throw EUpdateError("the download does not serve as the city database: " + odd);
  }
  return file;
}

// The writer's file takes the place of each path, the old file staying as PATH.previous.
void PutInPlace(TOrbistoFileWriter& pFresh, const std::vector<std::string>& pPaths) {
  // All the .previous names are made before the first path is replaced, so a failure in this loop
  // leaves the databases in use as they were. A path that does not exist yet has nothing to keep.
  for (const std::string& path : pPaths) {
    if (::access(path.c_str(), F_OK) != 0) {
      continue;
    }
    try {
      LinkOver(path, path + ".previous");
    } catch (const std::runtime_error& e) {
      throw EUpdateError("cannot keep the previous version (" + std::string(e.what()) + ")");
    }
  }
  // The first name takes the download; any other shares its file, so the pair costs no space.
  try {
    pFresh.Commit();
    // Starts at 1 because the writer was opened on the first path, and Commit has just filled that
    // one.
    for (std::size_t i = 1; i < pPaths.size(); ++i) {
      LinkOver(pPaths.front(), pPaths[i]);
    }
  } catch (const std::runtime_error& e) {
    throw EUpdateError("cannot put the new database in place (" + std::string(e.what()) + ")");
  }
}

}  // namespace

// Notes what is installed, downloads into a writer's file beside the first path, checks that file
// and only then puts it in place. Any return or exception before PutInPlace leaves without a
// commit. Replaced is set only when the new file was installed; "already up to date" is a normal
// return.
TOrbistoUpdateResult OrbistoUpdateCityDatabase(const TOrbistoUpdateOptions& pOptions) {
  const auto settings = HeldMMDBSettings(static_cast<const TOrbistoSettings*>(nullptr));
  TOrbistoUpdateResult result;
  // The installed pair becomes one file that serves both families under both names.
  std::vector<std::string> paths{settings->IPv6File};
  if (settings->IPv4File != settings->IPv6File) {
    paths.push_back(settings->IPv4File);
  }
  // Stays 0 when no usable database is installed, which turns off both date comparisons below.
  std::uint64_t oldEpoch = 0;
  std::shared_ptr<const TMMDBFile> old;
  try {
    old = AcquireMMDBFile(paths.front());
    oldEpoch = old->Handle()->metadata.build_epoch;
    result.OldBuildDate = EpochDate(oldEpoch);
  } catch (const EMMDBFileError&) {
    // Nothing usable there yet: any good file will do.
  }
  // With a single configured path the same file stands for both families in the comparison.
  std::shared_ptr<const TMMDBFile> oldIPv4 = old;
  if (paths.size() > 1) {
    try {
      oldIPv4 = AcquireMMDBFile(paths[1]);
    } catch (const EMMDBFileError&) {
      oldIPv4 = nullptr;
    }
  }
  // Taken before the writer is created, as it decides how a failure message ends.
  const bool exists = ::access(paths.front().c_str(), F_OK) == 0;
  const std::filesystem::path target(paths.front());
  std::error_code ignored;
  // A failure here is ignored; opening the writer in the missing folder then reports it.
  if (settings->Installed) {
    std::filesystem::create_directories(target.parent_path(), ignored);
  }
  // What a killed run left behind.
  for (const std::string& path : paths) {
    TOrbistoFileWriter::RemoveAbandoned(path);
    TOrbistoFileWriter::RemoveAbandoned(path + ".previous");
  }
  std::string urlTemplate = pOptions.URLTemplate;
  if (urlTemplate.empty()) {
    // An option wins over the environment variable, and an empty variable counts as unset.
    const char* setting = std::getenv("ORBISTO_MMDB_UPDATE_URL");
    urlTemplate = setting != nullptr && *setting != '\0' ? setting : kOrbistoDefaultUpdateURL;
  }
  using namespace std::chrono;
  // A default time_point, the epoch itself, means "now". The month is taken in UTC.
  const auto when =
      pOptions.When == system_clock::time_point{} ? system_clock::now() : pOptions.When;
  year_month month{year_month_day{floor<days>(when)}.year(),
                   year_month_day{floor<days>(when)}.month()};
  try {
    std::optional<TOrbistoFileWriter> writer;
    try {
      writer.emplace(paths.front());
    } catch (const std::runtime_error& e) {
      throw EUpdateError(e.what());
    }
    if (writer->Direct()) {
      throw EUpdateError(paths.front() + " is not a regular file");
    }
    const int fd = writer->Descriptor();
    std::string first;
    for (int attempt = 0;; ++attempt) {
      // The masked form goes into results and messages; the plain one below is only for the
      // request.
      result.URL = OrbistoMaskURL(FillTemplate(urlTemplate, static_cast<int>(month.year()),
                                               static_cast<unsigned>(month.month())));
      const std::string url = FillTemplate(urlTemplate, static_cast<int>(month.year()),
                                           static_cast<unsigned>(month.month()));
      if (attempt == 0) {
        first = result.URL;
      }
      TFetched fetched = TFetched::NotFound;
      try {
        fetched = Fetch(url, fd, pOptions);
      } catch (const EUpdateError& e) {
        // The whole text is masked because the client's message may quote the URL.
        throw EUpdateError(OrbistoMaskURL(e.what()) + " (" + result.URL + ")");
      }
      if (fetched == TFetched::File) {
        break;
      }
      // At most two requests are made, and the second only if the template names a month.
      if (attempt == 1 || urlTemplate.find("{month}") == std::string::npos) {
        throw EUpdateError(
            "no database at " + first + " (404)" +
            (attempt == 1 ? ", nor at " + result.URL + " for the month before" : ""));
      }
      // This month's file is not published yet.
      month -= months{1};
      // Both calls are needed: truncating does not move the offset, and writing from the old one
      // would leave a run of zero bytes at the front.
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        throw EUpdateError("cannot reuse the download file (" + Errno() + ")");
      }
    }
    // Late write errors show up here, before the file is checked and renamed over a good one.
    if (::fsync(fd) != 0) {
      throw EUpdateError("cannot write the download (" + Errno() + ")");
    }
    const auto fresh = CheckNewFile(writer->Path(), oldIPv4.get(), old.get(), paths.size() > 1);
    const std::uint64_t newEpoch = fresh->Handle()->metadata.build_epoch;
    result.Type = fresh->DatabaseType();
    result.NewBuildDate = EpochDate(newEpoch);
    if (!pOptions.Force && oldEpoch != 0 && newEpoch < oldEpoch) {
      throw EUpdateError("the download was built " + result.NewBuildDate +
                         ", before the installed database (" + result.OldBuildDate +
                         "); --force takes it all the same");
    }
    if (!pOptions.Force && oldEpoch != 0 && newEpoch == oldEpoch) {
      result.Message = "already up to date: " + paths.front() + " was built " +
                       result.OldBuildDate + ", as is " + result.URL;
      // Leaves without Commit, so the installed files and their .previous copies are not touched.
      return result;
    }
    PutInPlace(*writer, paths);
  } catch (const EUpdateError& e) {
    // EUpdateError is private to this file, so it leaves as its public base class.
    throw std::runtime_error(std::string(e.what()) + (exists
                                                          ? "; " + paths.front() + " is unchanged"
                                                          : "; nothing was installed"));
  }
  result.Replaced = true;
  result.Paths = paths;
  result.Message = "updated " + paths.front() + (paths.size() > 1 ? " and " + paths[1] : "") +
                   " from " + result.URL + " (" + result.Type + ", built " + result.NewBuildDate +
                   (result.OldBuildDate.empty() ? "" : "; was " + result.OldBuildDate) + ")";
  return result;
}

}  // namespace orbisto

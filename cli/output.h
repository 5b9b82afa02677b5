// Results as text: the four formats, written through one large buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/batch.h>
#include <orbisto/masking.h>
#include <orbisto/record.h>

namespace orbisto::cli {

enum class TFormat { Table, NDJSON, JSON, CSV, GeoJSON };

// Formats by name ("table", "ndjson", "json", "csv", "geojson").
TFormat FormatFromName(std::string_view pName);

// The output could not be written (a full disk, a reader gone): the run stops.
class EWriteError : public std::runtime_error {
 public:
  explicit EWriteError(int pError);
};

// Standard output in large blocks; a terminal gets each line at once, anything else what has
// waited 50 ms. A write that fails raises EWriteError, then and at every later flush; a line
// it cut is taken back when the output is a regular file.
class TOutput {
 public:
  explicit TOutput(int pFd);
  ~TOutput();
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;

  bool Terminal() const noexcept { return FTerminal; }
  std::string& Buffer() noexcept { return FBuffer; }
  // After each result: writes when the buffer is full or has waited long enough, or at once on
  // a terminal.
  void EndOfItem();
  void Flush();
  // Runs before anything reaches the terminal (the progress line clears itself).
  void SetBeforeWrite(std::function<void()> pHook) { FBeforeWrite = std::move(pHook); }

 private:
  int FFd;
  bool FTerminal;
  std::string FBuffer;
  std::function<void()> FBeforeWrite;
  bool FHolding = false;  // results wait in the buffer since FHoldingSince
  std::chrono::steady_clock::time_point FHoldingSince{};
  int FError = 0;  // the errno of a write that failed
};

// A failed address's error, masked and ready to print.
struct TErrorView {
  std::string Kind;      // "EXCEPTION_HTTP"
  std::string Provider;  // "#IPINFO"
  std::string Message;
  std::int32_t StatusCode = 0;
  std::string Cause;  // "connect-timeout"
  std::string URL;
};

TErrorView ViewError(const TOrbistoBatchResult& pResult, const TOrbistoKeyMask& pMask);

// Why an address was not located, in words for people (tables); JSON and CSV keep the kind.
enum class TFailureReason {
  Special,
  NotAnAddress,
  NotFound,
  Refused,
  Unreachable,
  BadAnswer,
  Other
};
inline constexpr std::size_t kFailureReasons = 7;
TFailureReason FailureReason(const TOrbistoBatchResult& pResult);
std::string_view FailureReasonText(TFailureReason pReason);
// {"kind":…,"provider":…,"message":…,"status_code":…,"cause":…,"url":…}
std::string ErrorJSON(const TErrorView& pError, bool pASCII = false);

class TResultWriter {
 public:
  virtual ~TResultWriter() = default;
  virtual void Write(TOrbistoBatchResult&& pResult) = 0;
  // Writes out what it holds, where its format allows (a table waits for every row).
  virtual void Flush() {}
  // After the last result.
  virtual void Finish() = 0;
};

// One more column (JSON member) after the record's fields, that the command adds from outside
// the record (the offline database's network); none while Name is empty. Value is called
// for successes only, from the formatting threads.
struct TExtraColumn {
  std::string Name;
  std::function<std::string(const TOrbistoBatchResult&)> Value;
};

// How text is written: escapes for everything past ASCII in JSON (else UTF-8 as it is), and
// CSV without its header row.
struct TTextOptions {
  bool ASCII = false;
  bool NoHeader = false;
};

// pFields: empty picks the format's default columns. pThreads: how many threads format ndjson
// and csv lines (0: the calling thread).
std::unique_ptr<TResultWriter> MakeWriter(TFormat pFormat, std::vector<TOrbistoField> pFields,
                                          TOutput& pOutput, const TOrbistoKeyMask& pMask,
                                          unsigned pThreads = 0, TExtraColumn pExtra = {},
                                          TTextOptions pText = {});

// A GeoJSON FeatureCollection: one Point feature per located address, the record's fields
// (and the extra column) as its properties; failures and records without coordinates left out.
std::unique_ptr<TResultWriter> MakeGeoJSONWriter(TOutput& pOutput, const TOrbistoKeyMask& pMask,
                                                 TExtraColumn pExtra);

}  // namespace orbisto::cli

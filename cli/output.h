// Results as text: the four formats, written through one large buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/batch.h>

#include "cli/text.h"

namespace orbisto::cli {

enum class TFormat { Table, NDJSON, JSON, CSV };

// Formats by name ("table", "ndjson", "json", "csv").
TFormat FormatFromName(std::string_view pName);

// Standard output in large blocks; a terminal gets each line at once.
class TOutput {
 public:
  explicit TOutput(int pFd);
  ~TOutput();
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;

  bool Terminal() const noexcept { return FTerminal; }
  std::string& Buffer() noexcept { return FBuffer; }
  // After each result: writes when the buffer is full, or at once on a terminal.
  void EndOfItem();
  void Flush();
  // Runs before anything reaches the terminal (the progress line clears itself).
  void SetBeforeWrite(std::function<void()> pHook) { FBeforeWrite = std::move(pHook); }

 private:
  int FFd;
  bool FTerminal;
  std::string FBuffer;
  std::function<void()> FBeforeWrite;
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

TErrorView ViewError(const TOrbistoBatchResult& pResult, const TKeyMask& pMask);
// {"kind":…,"provider":…,"message":…,"status_code":…,"cause":…,"url":…}
std::string ErrorJSON(const TErrorView& pError);

class TResultWriter {
 public:
  virtual ~TResultWriter() = default;
  virtual void Write(TOrbistoBatchResult&& pResult) = 0;
  // After the last result.
  virtual void Finish() = 0;
};

// pFields: indexes into kRecordKeys; empty picks the format's default columns. pThreads: how
// many threads format ndjson and csv lines (0: the calling thread).
std::unique_ptr<TResultWriter> MakeWriter(TFormat pFormat, std::vector<std::size_t> pFields,
                                          TOutput& pOutput, const TKeyMask& pMask,
                                          unsigned pThreads = 0);

}  // namespace orbisto::cli

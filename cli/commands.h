// The subcommands; each returns the process's exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/batch.h>
#include <orbisto/types.h>

#include "cli/input_options.h"

namespace orbisto::cli {

// Exit codes: see ExitCodeHelp.
inline constexpr int kExitOK = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT; SIGTERM 143, SIGHUP 129
// The output could not be written, or the input could not be read part way (as sysexits'
// EX_IOERR).
inline constexpr int kExitWriteError = 74;
inline constexpr int kExitReadError = 74;
// Several addresses, and not one was found.
inline constexpr int kExitAllFailed = 9;
// One address that failed: 3 + the failure kind's ordinal.
inline constexpr int ExitCodeForKind(TOrbistoExceptionKind pKind) {
  return 3 + static_cast<int>(pKind);
}
// The table for --help.
std::string ExitCodeHelp();
// What fails every lookup of an all-offline chain alike (a database file missing or broken),
// found by one probe lookup; null when the lookups can go on, or the chain is not offline.
std::shared_ptr<const EOrbistoRequestException> OfflineDataProblem(
    const TOrbistoBatchOptions& pOptions);
// The exit codes of a subcommand that reads many addresses or data files.
std::string ExitCodeHelp(std::string_view pDone, std::string_view pFailed);
// Said once, up front, when the offline database cannot be used by a chain that has only it:
// the exit code (kExitSomeFailed), or nothing when the lookups can go on.
std::optional<int> RefuseUnusableDatabase(const TOrbistoBatchOptions& pOptions);

// Bad arguments or settings: the message goes to standard error, the exit code is 2.
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TLookupOptions {
  std::vector<std::string> Addresses;
  TSourceOptions Source;
  TServiceOptions Service;
  bool Unordered = false;
  std::string Fields;
  std::string Format;               // empty: table on a terminal, ndjson otherwise
  std::uint64_t MaxExpand = 65536;  // addresses per block or range
  bool Network = false;             // the offline database's network as one more column
  bool ASCII = false;               // JSON escapes everything past ASCII
  bool NoHeader = false;            // CSV without its header row
};

int RunLookup(const TLookupOptions& pOptions);

struct TCompareOptions {
  std::string Address;
  std::int32_t Timeout = 10000;
  std::string Language;
  std::string Format;
};

int RunCompare(const TCompareOptions& pOptions);
int RunMyIP(std::int32_t pTimeout, const std::string& pFormat);
int RunServices(const std::string& pFormat);
int RunCache(const std::string& pAction);

// The chain named by -p ("ipinfo,#IPDATA"); empty names the offline database.
std::vector<TOrbistoProviderKind> ResolveChain(const std::string& pText);

}  // namespace orbisto::cli

// Runs the orbisto command as a child process with an environment of the test's making: a
// private HOME and cache, and every service pointed at loopback.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orbisto::test {

struct CommandResult {
  int exitCode = -1;  // 128 + the signal when a signal ended it
  std::string out;
  std::string err;
  // When standard output's first byte arrived, from the start; nullopt when none did.
  std::optional<std::chrono::milliseconds> firstOutput;
};

class CommandEnvironment {
 public:
  // Every service and the address-echo endpoint start at http://127.0.0.1:9, where nothing
  // listens, so no test can reach past loopback.
  CommandEnvironment();
  ~CommandEnvironment();
  CommandEnvironment(const CommandEnvironment&) = delete;
  CommandEnvironment& operator=(const CommandEnvironment&) = delete;

  void Set(const std::string& pName, const std::string& pValue) { FVariables[pName] = pValue; }
  void Unset(const std::string& pName) { FVariables.erase(pName); }
  // ORBISTO_<pName>_URL and, when given, ORBISTO_<pName>_KEY.
  void Service(const std::string& pName, const std::string& pBaseURL,
               std::optional<std::string> pKey = std::nullopt);
  const std::string& Home() const noexcept { return FHome; }

  struct Run {
    std::vector<std::string> args;
    std::optional<std::string> input;  // standard input through a pipe; none: /dev/null
    bool inputAsFile = false;          // standard input from a regular file instead
    bool keepInputOpen = false;        // the pipe stays open after the input, as a terminal's
    bool stderrTerminal = false;       // standard error on a pseudo-terminal
    bool stdoutTerminal = false;       // standard output on a raw pseudo-terminal of its own
    std::optional<std::chrono::milliseconds> interruptAfter;  // the signal after this long
    int interruptSignal = 2;                                  // SIGINT
    // The input given in pieces, this long apart (in place of input).
    std::vector<std::string> inputPieces;
    std::chrono::milliseconds pieceGap{0};
    // Standard input a loopback connection, reset (a read error) one piece gap after the input.
    bool resetInput = false;
    std::optional<std::string> outputFile;  // standard output to this file (/dev/full)
    std::vector<int> closed;                // descriptors closed in the child before it starts
    bool ignoreBrokenPipe = false;          // the child starts with SIGPIPE ignored
    std::optional<std::size_t> closeOutputAfter;  // the reader goes once it has this much
  };
  CommandResult Start(const Run& pRun) const;
  CommandResult operator()(std::vector<std::string> pArgs,
                           std::optional<std::string> pInput = std::nullopt) const {
    Run run;
    run.args = std::move(pArgs);
    run.input = std::move(pInput);
    return Start(run);
  }

 private:
  std::vector<std::string> Environment() const;
  std::string FHome;
  std::map<std::string, std::string> FVariables;
};

// "datetime":"<anything>" replaced by "datetime":"*", for exact comparisons.
std::string MaskDateTimes(const std::string& pText);

}  // namespace orbisto::test

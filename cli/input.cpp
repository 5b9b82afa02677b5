#include "cli/input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cli/commands.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

constexpr std::size_t kBlock = 1 << 20;
// A line longer than this is no address: only its first bytes are kept, enough for the error
// to quote (the error quotes 64 and marks the cut).
constexpr std::size_t kLongestLine = 4096;
constexpr std::size_t kQuotedStart = 65;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// How long a source with nothing to read waits before it says so.
constexpr std::chrono::milliseconds kInputWait{20};

// Skipped lines: blank ones and comments.
bool Wanted(std::string_view pLine) noexcept {
  return !pLine.empty() && pLine.front() != '#';
}

// Counts the wanted lines of a regular file from its current offset, leaving that offset.
std::optional<std::size_t> CountLines(int pFd) {
  struct stat info {};
  const off_t start = ::lseek(pFd, 0, SEEK_CUR);
  if (::fstat(pFd, &info) != 0 || !S_ISREG(info.st_mode) || start < 0) {
    return std::nullopt;
  }
  std::string block(kBlock, '\0');
  std::string carry;
  std::size_t count = 0;
  off_t at = start;
  while (true) {
    // pread leaves the descriptor's offset alone, so the later reading starts at the same line.
    const ssize_t got = ::pread(pFd, block.data(), block.size(), at);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    at += got;
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      carry.append(rest.substr(0, end));
      count += Wanted(TrimBlanks(carry)) ? 1 : 0;
      carry.clear();
      rest.remove_prefix(end + 1);
    }
    // Holds a line cut by the block's end: "8.8." here and "8.8" in the next block count as one
    // line.
    carry.append(rest);
  }
  return count + (Wanted(TrimBlanks(carry)) ? 1 : 0);
}

}  // namespace

TInputFile::TInputFile(const std::string& pPath) {
  if (pPath == "-") {
    FFd = STDIN_FILENO;
    FName = "standard input";
  } else {
    FName = "\"" + TerminalSafe(pPath) + "\"";
    FFd = ::open(pPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) {
      const int error = errno;
      // "orbisto summarize 8.8.8.8": an address where a file was meant.
      const bool address = error == ENOENT && OrbistoCheckAddress(pPath).Refusal.empty();
      throw EUsageError("cannot read " + FName + ": " + std::strerror(error) +
                        (address ? " (a file is named here; addresses go on standard input)" : ""));
    }
    FOwned = true;
  }
  // A directory opens, and each read of it fails: said now, before anything is read.
  struct stat info {};
  if (::fstat(FFd, &info) == 0 && S_ISDIR(info.st_mode)) {
    const std::string message = "cannot read " + FName + ": " + std::strerror(EISDIR);
    if (FOwned) {
      ::close(FFd);
    }
    throw EUsageError(message);
  }
}

TInputFile::~TInputFile() {
  if (FOwned) {
    ::close(FFd);
  }
}

TInputFile::TInputFile(TInputFile&& pOther) noexcept
    : FFd(pOther.FFd), FOwned(pOther.FOwned), FName(std::move(pOther.FName)) {
  pOther.FOwned = false;
}

std::vector<TInputFile> OpenInputs(const std::vector<std::string>& pPaths) {
  std::vector<TInputFile> inputs;
  for (const std::string& path : pPaths) {
    inputs.emplace_back(path);
  }
  if (inputs.empty()) {
    inputs.emplace_back("-");
  }
  return inputs;
}

std::string ReadFailure(const TInputFile& pInput, int pError) {
  return "cannot read " + pInput.Name() + ": " + std::strerror(pError);
}

TAddressSource::TAddressSource(std::vector<std::string> pArguments, std::vector<TInputFile> pInputs)
    : FArguments(std::move(pArguments)), FInputs(std::move(pInputs)) {
  const bool dash = std::find(FArguments.begin(), FArguments.end(), "-") != FArguments.end();
  if (FInputs.empty() && (FArguments.empty() || dash)) {
    FInputs.emplace_back("-");
  }
  if (!dash && !FInputs.empty()) {
    FArguments.emplace_back("-");
  }
}

void TAddressSource::StartInput(std::size_t pInput) {
  FInput = pInput;
  FFd = FInputs[pInput].Fd();
  FBlock.clear();
  FAt = 0;
  FEnd = false;
  FStarted = false;
  FSkipping = false;
  FReadingInput = true;
}

bool TAddressSource::Next(std::string& pAddress) {
  return Take(pAddress, true) == TOrbistoInput::Address;
}

TOrbistoInput TAddressSource::Poll(std::string& pAddress) {
  return Take(pAddress, false);
}

TOrbistoInput TAddressSource::Take(std::string& pAddress, bool pBlock) {
  while (true) {
    if (FReadingInput) {
      const TOrbistoInput got = NextLine(pAddress, pBlock);
      if (got != TOrbistoInput::End) {
        return got;
      }
      FReadingInput = false;
      if (!FStopped && FInput + 1 < FInputs.size()) {
        StartInput(FInput + 1);
        continue;
      }
      FInput = FInputs.size();
    }
    if (FNextArgument == FArguments.size()) {
      return TOrbistoInput::End;
    }
    const std::string& argument = FArguments[FNextArgument++];
    if (argument == "-") {
      if (!FStopped && FInput < FInputs.size()) {
        StartInput(FInput);
      }
      continue;
    }
    pAddress.assign(TrimBlanks(argument));
    return TOrbistoInput::Address;
  }
}

TOrbistoInput TAddressSource::NextLine(std::string& pAddress, bool pBlock) {
  while (true) {
    const std::size_t end = FBlock.find('\n', FAt);
    const std::size_t length = (end == std::string::npos ? FBlock.size() : end) - FAt;
    if (FSkipping) {  // the rest of an over-long line
      if (end != std::string::npos) {
        FAt = end + 1;
        FSkipping = false;
        continue;
      }
      FBlock.clear();
      FAt = 0;
      if (FEnd) {
        return TOrbistoInput::End;
      }
      if (const TOrbistoInput more = Fill(pBlock); more == TOrbistoInput::NotYet) {
        return more;
      }
      continue;
    }
    if (length > kLongestLine) {
      // Never held or sent whole: its start is enough for the error that names it.
      pAddress.assign(FBlock, FAt, kQuotedStart);
      if (end == std::string::npos) {
        FSkipping = !FEnd;
        FBlock.clear();
        FAt = 0;
      } else {
        FAt = end + 1;
      }
      FStarted = true;
      return TOrbistoInput::Address;
    }
    if (end == std::string::npos && !FEnd) {
      if (const TOrbistoInput more = Fill(pBlock); more == TOrbistoInput::NotYet) {
        return more;
      }
      continue;
    }
    if (FAt >= FBlock.size()) {
      return TOrbistoInput::End;
    }
    std::string_view raw = std::string_view(FBlock).substr(FAt, length);
    FAt = end == std::string::npos ? FBlock.size() : end + 1;
    if (!FStarted) {
      FStarted = true;
      if (raw.starts_with(kByteOrderMark)) {
        raw.remove_prefix(kByteOrderMark.size());
      }
    }
    const std::string_view line = TrimBlanks(raw);
    if (Wanted(line)) {
      pAddress.assign(line);
      return TOrbistoInput::Address;
    }
  }
}

// Waits for input (without pBlock, a little at most), or for the stop descriptor.
TOrbistoInput TAddressSource::Wait(bool pBlock) const {
  pollfd fds[2] = {{FFd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
  const nfds_t count = FStopFd < 0 ? 1 : 2;
  const int timeout = pBlock ? -1 : static_cast<int>(kInputWait.count());
  while (true) {
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      return TOrbistoInput::NotYet;
    }
    // A failed poll lets the read say what is wrong.
    return ready > 0 && count == 2 && fds[1].revents != 0 ? TOrbistoInput::End
                                                          : TOrbistoInput::Address;
  }
}

// Appends the next block, keeping the unread part; End at the end of the input (or once
// stopped), NotYet when nothing came within the wait.
TOrbistoInput TAddressSource::Fill(bool pBlock) {
  const TOrbistoInput ready = pBlock && FStopFd < 0 ? TOrbistoInput::Address : Wait(pBlock);
  if (ready == TOrbistoInput::NotYet) {
    return ready;
  }
  FBlock.erase(0, FAt);
  FAt = 0;
  const std::size_t kept = FBlock.size();
  FBlock.resize(kept + kBlock);
  ssize_t got = 0;
  int error = 0;
  if (ready == TOrbistoInput::Address) {
    while ((got = ::read(FFd, FBlock.data() + kept, kBlock)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {  // a descriptor left non-blocking by whoever handed it over
        pollfd wait = {FFd, POLLIN, 0};
        ::poll(&wait, 1, -1);
        continue;
      }
      error = errno;
      break;
    }
  } else {
    FStopped = true;  // interrupted
  }
  FBlock.resize(kept + static_cast<std::size_t>(got > 0 ? got : 0));
  if (error != 0) {
    // The lines read before stay; nothing after the failure is taken for the input's end.
    FFailure = ReadFailure(FInputs[FInput], error);
    FStopped = true;
  }
  if (got <= 0) {
    FEnd = true;
    return TOrbistoInput::End;
  }
  return TOrbistoInput::Address;
}

std::optional<std::size_t> TAddressSource::Total() const {
  std::size_t count = 0;
  for (const std::string& argument : FArguments) {
    count += argument == "-" ? 0 : 1;
  }
  for (const TInputFile& input : FInputs) {
    const std::optional<std::size_t> lines = CountLines(input.Fd());
    if (!lines) {
      return std::nullopt;
    }
    count += *lines;
  }
  return count;
}

}  // namespace orbisto::cli

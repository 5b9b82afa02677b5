/*
 * Yields addresses one at a time from the arguments, reading lines from a descriptor where an
 * argument is "-". Next switches between the two, NextLine cuts lines out of FBlock, and Fill
 * refills it once no complete line is left. Total counts ahead without consuming anything, so it
 * must be called before Next starts to read and moves the offset.
 */
#include "cli/input.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/text.h"

namespace orbisto::cli {

namespace {

constexpr std::size_t kBlock = 1 << 20;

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

TAddressSource::TAddressSource(std::vector<std::string> pArguments, int pInputFd)
    : FArguments(std::move(pArguments)), FFd(pInputFd) {
  if (FArguments.empty()) {
    FArguments.emplace_back("-");
  }
}

bool TAddressSource::Next(std::string& pAddress) {
  while (true) {
    if (FReadingInput) {
      if (NextLine(pAddress)) {
        return true;
      }
      FReadingInput = false;
    }
    if (FNextArgument == FArguments.size()) {
      return false;
    }
    const std::string& argument = FArguments[FNextArgument++];
    if (argument == "-") {
      // The input can be read only once, so a second "-" adds nothing.
      FReadingInput = !FEnd;
      continue;
    }
    pAddress.assign(TrimBlanks(argument));
    return true;
  }
}

bool TAddressSource::NextLine(std::string& pAddress) {
  while (true) {
    const std::size_t end = FBlock.find('\n', FAt);
    // Fill shifts the buffer, so the search starts over with the new FAt. Once the input has
    // ended, text without a final newline is taken as the last line.
    if (end == std::string::npos && !FEnd && Fill()) {
      continue;
    }
    if (FAt >= FBlock.size()) {
      return false;
    }
    const std::size_t stop = end == std::string::npos ? FBlock.size() : end;
    const std::string_view line = TrimBlanks(std::string_view(FBlock).substr(FAt, stop - FAt));
    FAt = end == std::string::npos ? FBlock.size() : end + 1;
    if (Wanted(line)) {
      pAddress.assign(line);
      return true;
    }
  }
}

// Waits for input, or for the stop descriptor; false when stopped.
bool TAddressSource::Readable() const {
  if (FStopFd < 0) {
    return true;
  }
  pollfd fds[2] = {{FFd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) {
      // If poll itself fails, read is left to report the state of the input.
      return true;
    }
  }
  // The stop descriptor wins even when input is waiting too.
  return fds[1].revents == 0;
}

// Appends the next block, keeping the unread part; false at the end of the input.
bool TAddressSource::Fill() {
  FBlock.erase(0, FAt);
  FAt = 0;
  const std::size_t kept = FBlock.size();
  FBlock.resize(kept + kBlock);
  // Stays -1 when stopped, so a stop is handled like the end of the input.
  ssize_t got = -1;
  if (Readable()) {
    do {
      got = ::read(FFd, FBlock.data() + kept, kBlock);
    } while (got < 0 && errno == EINTR);
  }
  FBlock.resize(kept + static_cast<std::size_t>(got > 0 ? got : 0));
  if (got <= 0) {
    FEnd = true;
    return false;
  }
  return true;
}

// Several "-" count the input once, as Next does. Two addresses plus "-" on a file with 3 wanted
// lines give 5; a pipe cannot be counted ahead and gives nothing.
std::optional<std::size_t> TAddressSource::Total() const {
  std::size_t count = 0;
  bool input = false;
  for (const std::string& argument : FArguments) {
    if (argument == "-") {
      input = true;
    } else {
      ++count;
    }
  }
  if (!input) {
    return count;
  }
  const std::optional<std::size_t> lines = CountLines(FFd);
  return lines ? std::optional<std::size_t>(count + *lines) : std::nullopt;
}

}  // namespace orbisto::cli

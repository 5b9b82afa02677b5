// Addresses from the arguments and, for "-" or when none is given, from standard input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <orbisto/batch.h>

namespace orbisto::cli {

class TAddressSource {
 public:
  TAddressSource(std::vector<std::string> pArguments, int pInputFd);
  TAddressSource(const TAddressSource&) = delete;
  TAddressSource& operator=(const TAddressSource&) = delete;

  // The next address; false at the end. A UTF-8 byte-order mark that starts the input is
  // skipped; a line longer than 4 KiB is handed over as its first 65 bytes (so it is refused,
  // quoted, as no address) and never held whole.
  bool Next(std::string& pAddress);
  // As Next, but NotYet when the input has had nothing to read for a moment.
  TOrbistoInput Poll(std::string& pAddress);
  // Reading stops once pFd is readable.
  void StopWhenReadable(int pFd) noexcept { FStopFd = pFd; }
  // How many addresses there will be, when that is cheap to know (arguments, and a regular
  // file on standard input, counted without consuming it).
  std::optional<std::size_t> Total() const;

 private:
  TOrbistoInput Take(std::string& pAddress, bool pBlock);
  TOrbistoInput NextLine(std::string& pAddress, bool pBlock);
  TOrbistoInput Fill(bool pBlock);
  TOrbistoInput Wait(bool pBlock) const;

  std::vector<std::string> FArguments;
  std::size_t FNextArgument = 0;
  bool FReadingInput = false;
  int FFd;
  int FStopFd = -1;
  std::string FBlock;
  std::size_t FAt = 0;
  bool FEnd = false;
  bool FStarted = false;   // the input's first line has been read
  bool FSkipping = false;  // inside an over-long line
};

}  // namespace orbisto::cli

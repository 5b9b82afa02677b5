// Addresses from the arguments and, for "-" or when none is given, from standard input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orbisto::cli {

class TAddressSource {
 public:
  TAddressSource(std::vector<std::string> pArguments, int pInputFd);
  TAddressSource(const TAddressSource&) = delete;
  TAddressSource& operator=(const TAddressSource&) = delete;

  // The next address; false at the end.
  bool Next(std::string& pAddress);
  // Reading stops once pFd is readable.
  void StopWhenReadable(int pFd) noexcept { FStopFd = pFd; }
  // How many addresses there will be, when that is cheap to know (arguments, and a regular
  // file on standard input, counted without consuming it).
  std::optional<std::size_t> Total() const;

 private:
  bool NextLine(std::string& pAddress);
  bool Fill();
  bool Readable() const;

  std::vector<std::string> FArguments;
  std::size_t FNextArgument = 0;
  bool FReadingInput = false;
  int FFd;
  int FStopFd = -1;
  std::string FBlock;
  std::size_t FAt = 0;
  bool FEnd = false;
};

}  // namespace orbisto::cli

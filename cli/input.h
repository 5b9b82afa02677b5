// Addresses from the arguments and from input files (standard input for "-"), one a line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <orbisto/batch.h>

namespace orbisto::cli {

// A file to read, opened and checked up front: one that cannot be read (missing, a
// directory, no permission) raises EUsageError naming it and the cause.
class TInputFile {
 public:
  // "-" is standard input.
  explicit TInputFile(const std::string& pPath);
  ~TInputFile();
  TInputFile(TInputFile&& pOther) noexcept;
  TInputFile& operator=(TInputFile&&) = delete;
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;

  int Fd() const noexcept { return FFd; }
  // As messages quote it: "\"logs/a.log\"", or "standard input".
  const std::string& Name() const noexcept { return FName; }

 private:
  int FFd = -1;
  bool FOwned = false;
  std::string FName;
};

// The files named, in order; none names standard input.
std::vector<TInputFile> OpenInputs(const std::vector<std::string>& pPaths);

// "cannot read \"access.log\": Input/output error": a read that failed part way.
std::string ReadFailure(const TInputFile& pInput, int pError);

class TAddressSource {
 public:
  // Each "-" among pArguments reads the inputs not yet read, in order; without a "-", they are
  // read after the arguments; no arguments and no inputs read standard input.
  TAddressSource(std::vector<std::string> pArguments, std::vector<TInputFile> pInputs);
  TAddressSource(const TAddressSource&) = delete;
  TAddressSource& operator=(const TAddressSource&) = delete;

  // The next address; false at the end. A UTF-8 byte-order mark that starts an input is
  // skipped; a line longer than 4 KiB is handed over as its first 65 bytes (so it is refused,
  // quoted, as no address) and never held whole.
  bool Next(std::string& pAddress);
  // As Next, but NotYet when the input has had nothing to read for a moment.
  TOrbistoInput Poll(std::string& pAddress);
  // Reading stops once pFd is readable.
  void StopWhenReadable(int pFd) noexcept { FStopFd = pFd; }
  // How many addresses there will be, when that is cheap to know (arguments, and regular
  // files, counted without consuming them).
  std::optional<std::size_t> Total() const;
  // A read that failed: reading ended there. Empty while none has.
  const std::string& Failure() const noexcept { return FFailure; }

 private:
  TOrbistoInput Take(std::string& pAddress, bool pBlock);
  TOrbistoInput NextLine(std::string& pAddress, bool pBlock);
  TOrbistoInput Fill(bool pBlock);
  TOrbistoInput Wait(bool pBlock) const;
  void StartInput(std::size_t pInput);

  std::vector<std::string> FArguments;
  std::size_t FNextArgument = 0;
  std::vector<TInputFile> FInputs;
  std::size_t FInput = 0;  // the one being read, or the next one
  bool FReadingInput = false;
  int FFd = -1;
  int FStopFd = -1;
  std::string FBlock;
  std::size_t FAt = 0;
  bool FEnd = false;       // the current input has ended
  bool FStarted = false;   // the current input's first line has been read
  bool FSkipping = false;  // inside an over-long line
  bool FStopped = false;   // interrupted, or a read failed: no input is read further
  std::string FFailure;
};

}  // namespace orbisto::cli

// The batch's tally, its progress line on a terminal and its closing summary.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <orbisto/batch.h>

namespace orbisto::cli {

struct TTally {
  std::size_t Done = 0;
  std::size_t Failed = 0;
  std::map<std::string, std::size_t> FailedByKind;
  std::size_t Retried = 0;   // attempts that repeated a service for the same address
  std::size_t FellBack = 0;  // addresses that went past the chain's first service
  std::size_t FromCache = 0;

  void Count(const TOrbistoBatchResult& pResult);
};

class TProgress {
 public:
  // pShow: draw the line at all; pColour: with ANSI colour.
  TProgress(int pFd, bool pShow, bool pColour, std::optional<std::size_t> pTotal);

  void Update(const TTally& pTally);
  // Erases the line, so other output starts on a clean one.
  void Clear();
  // "12 done, 2 failed (EXCEPTION_HTTP 2), 3 retried, 1 fell back, 5 from cache, 1.23 s"
  std::string Summary(const TTally& pTally) const;

 private:
  std::string Line(const TTally& pTally) const;
  void Put(const std::string& pText) const;

  int FFd;
  bool FShow;
  bool FColour;
  std::optional<std::size_t> FTotal;
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point FLastDraw{};
  bool FDrawn = false;
};

}  // namespace orbisto::cli

/*
 * Tallies a batch's results and turns the tally into a progress line redrawn in place on a
 * terminal, then into a closing summary. Results go through TTally::Count, and TProgress::Update
 * reads that tally, deciding by the clock whether to draw. Both the line and its erasure go out
 * through Put, while Summary only returns text. Times are measured from the construction of
 * TProgress.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace orbisto::cli {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(100);
// Nothing is drawn for a run that ends sooner than this, and no rate (so no ETA) is told
// before it: a few results in the first moments say nothing of the pace to come.
constexpr auto kFirstDraw = std::chrono::milliseconds(250);
constexpr double kLeastElapsedForRate = 1.0;

std::string Fixed(double pValue, int pDecimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", pDecimals, pValue);
  return text;
}

// Rounds before choosing the unit, so 59.6 becomes 60 and reads "1m00s", not "60s". 3725 gives 1
// hour and 125 / 60 = 2 minutes: "1h02m", the seconds dropped.
std::string Duration(double pSeconds) {
  const long long whole = std::llround(pSeconds);
  char text[64];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600, whole % 3600 / 60);
  } else if (whole >= 60) {
    std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llds", whole);
  }
  return text;
}

}  // namespace

void TTally::Count(const TOrbistoBatchResult& pResult) {
  ++Done;
  // A failure that carries no Error is still filed under a kind, the unknown one, so the counts by
  // kind add up to Failed.
  if (!pResult.Succeeded()) {
    ++Failed;
    ++FailedByKind[pResult.Error ? ExceptionKindText(pResult.Error->Kind())
                                 : ExceptionKindText(orbEXCEPTION_UNKNOWN)];
  }
  // Attempts are few: a scan beats a set's allocations at a million results a second.
  const auto& attempts = pResult.Attempts;
  bool fellBack = false;
  // Attempts on services A, A, B give one retry (the second A) and one fallback, however many
  // services follow. With no attempts the loop is skipped, so front() is not reached.
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    bool repeated = false;
    for (std::size_t j = 0; j < i && !repeated; ++j) {
      repeated = attempts[j].Kind == attempts[i].Kind;
    }
    Retried += repeated ? 1 : 0;
    fellBack = fellBack || attempts[i].Kind != attempts.front().Kind;
    FromCache += attempts[i].Succeeded && attempts[i].FromCache ? 1 : 0;
  }
  FellBack += fellBack ? 1 : 0;
}

TProgress::TProgress(int pFd, bool pShow, bool pColour, std::optional<std::size_t> pTotal)
    : FFd(pFd), FShow(pShow && (!pTotal || *pTotal > 1)), FColour(pColour), FTotal(pTotal) {}

void TProgress::Update(const TTally& pTally) {
  if (!FShow) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // The last result skips the redraw interval, so the line ends on the full count; the first-draw
  // delay still holds. After Clear, FDrawn is false and the next call draws at once.
  const bool last = FTotal && pTally.Done >= *FTotal;
  if (now - FStart < kFirstDraw || (!last && FDrawn && now - FLastDraw < kRedraw)) {
    return;
  }
  FLastDraw = now;
  FDrawn = true;
  Put("\r\033[K" + Line(pTally));
}

void TProgress::Clear() {
  if (FShow && FDrawn) {
    Put("\r\033[K");
    FDrawn = false;
  }
}

std::string TProgress::Line(const TTally& pTally) const {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
  const double rate = elapsed > 0 ? static_cast<double>(pTally.Done) / elapsed : 0;
  std::string line = std::to_string(pTally.Done);
  if (FTotal) {
    line += "/" + std::to_string(*FTotal);
  }
  if (elapsed >= kLeastElapsedForRate) {
    line += "  " + Fixed(rate, 1) + "/s";
    // Done beyond the total would wrap the unsigned difference, and a zero rate would divide by
    // zero. 30 of 120 done in 10 s is 3.0/s, so 90 left give "ETA 30s".
    if (FTotal && rate > 0 && *FTotal >= pTally.Done) {
      line += "  ETA " + Duration(static_cast<double>(*FTotal - pTally.Done) / rate);
    }
  }
  const std::string failed = std::to_string(pTally.Failed) + " failed";
  line += "  ";
  line += FColour && pTally.Failed > 0 ? "\033[31m" + failed + "\033[0m" : failed;
  return line;
}

std::string TProgress::Summary(const TTally& pTally) const {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
  std::string line =
      std::to_string(pTally.Done) + " done, " + std::to_string(pTally.Failed) + " failed";
  if (!pTally.FailedByKind.empty()) {
    std::string kinds;
    for (const auto& [kind, count] : pTally.FailedByKind) {
      kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    }
    line += " (" + kinds + ")";
  }
  line += ", " + std::to_string(pTally.Retried) + " retried, " + std::to_string(pTally.FellBack) +
          " fell back, " + std::to_string(pTally.FromCache) + " from cache, " + Fixed(elapsed, 2) +
          " s";
  return line;
}

// Loops because write may take only part of the text; a failed write drops the rest, as progress
// is not worth stopping a batch.
void TProgress::Put(const std::string& pText) const {
  std::string_view rest(pText);
  while (!rest.empty()) {
    const ssize_t written = ::write(FFd, rest.data(), rest.size());
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace orbisto::cli

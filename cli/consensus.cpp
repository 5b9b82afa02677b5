/*
 * Measures how far several services agree about one address. FindConsensus votes on country and
 * city, picks the position with the smallest total distance to the others, preferably among
 * services that gave the winning city, and then checks each answer against those three results to
 * get one share. The two vectors run in parallel: entry i of both is the same service, so they
 * must be equally long.
 */
#include "cli/consensus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace orbisto::cli {

namespace {

constexpr double kEarthRadiusKm = 6371.0088;

double Radians(double pDegrees) {
  return pDegrees * std::numbers::pi / 180.0;
}

// Counts for each answered, non-empty value how many answers equal it. Only a strictly higher
// count replaces the best, so the earlier value wins a draw: DE, FR, FR, DE gives DE with pTie
// set.
template <typename TPick>
std::string Majority(const std::vector<TServiceView>& pViews, const std::vector<bool>& pAnswered,
                     TPick pPick, bool& pTie) {
  std::string best;
  std::size_t bestCount = 0;
  pTie = false;
  for (std::size_t i = 0; i < pViews.size(); ++i) {
    const std::string& value = pPick(pViews[i]);
    if (!pAnswered[i] || value.empty()) {
      continue;
    }
    std::size_t count = 0;
    for (std::size_t j = 0; j < pViews.size(); ++j) {
      count += pAnswered[j] && pPick(pViews[j]) == value ? 1 : 0;
    }
    if (count > bestCount) {
      best = value;
      bestCount = count;
      // A new leader voids a tie between lesser values: with A, B, C, C the B ties with A, then C
      // leads alone with 2.
      pTie = false;
    } else if (count == bestCount && value != best) {
      pTie = true;
    }
  }
  return best;
}

// The sum includes the distance to itself, which is 0, so a lone position wins. The result is
// empty when no answer passing the mask has a position.
std::optional<std::size_t> Medoid(const std::vector<TServiceView>& pViews,
                                  const std::vector<bool>& pAnswered) {
  std::optional<std::size_t> best;
  double bestSum = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < pViews.size(); ++i) {
    if (!pAnswered[i] || !pViews[i].Position) {
      continue;
    }
    double sum = 0;
    for (std::size_t j = 0; j < pViews.size(); ++j) {
      if (pAnswered[j] && pViews[j].Position) {
        sum += HaversineKm(*pViews[i].Position, *pViews[j].Position);
      }
    }
    if (sum < bestSum) {
      best = i;
      bestSum = sum;
    }
  }
  return best;
}

}  // namespace

double HaversineKm(const TPosition& pA, const TPosition& pB) {
  const double dLat = Radians(pB.Latitude - pA.Latitude);
  const double dLon = Radians(pB.Longitude - pA.Longitude);
  const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(Radians(pA.Latitude)) * std::cos(Radians(pB.Latitude)) *
                       std::sin(dLon / 2) * std::sin(dLon / 2);
  // Rounding can lift h just above 1 for points on opposite sides of the sphere, and asin would
  // then give NaN.
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(std::min(1.0, h)));
}

TConsensus FindConsensus(const std::vector<TServiceView>& pViews,
                         const std::vector<bool>& pAnswered) {
  TConsensus consensus;
  consensus.CountryCode = Majority(
      pViews, pAnswered, [](const TServiceView& v) -> const std::string& { return v.CountryCode; },
      consensus.CountryTie);
  consensus.City = Majority(
      pViews, pAnswered, [](const TServiceView& v) -> const std::string& { return v.City; },
      consensus.CityTie);
  std::vector<bool> sameCity(pViews.size(), false);
  for (std::size_t i = 0; i < pViews.size(); ++i) {
    sameCity[i] = pAnswered[i] && !consensus.City.empty() && pViews[i].City == consensus.City;
  }
  consensus.Medoid = Medoid(pViews, sameCity);
  if (!consensus.Medoid) {
    consensus.Medoid = Medoid(pViews, pAnswered);
  }
  consensus.DistanceKm.resize(pViews.size());
  std::size_t checks = 0;
  std::size_t agreeing = 0;
  for (std::size_t i = 0; i < pViews.size(); ++i) {
    if (!pAnswered[i]) {
      continue;
    }
    const TServiceView& view = pViews[i];
    if (consensus.Medoid && view.Position) {
      consensus.DistanceKm[i] = HaversineKm(*pViews[*consensus.Medoid].Position, *view.Position);
    }
    if (!consensus.CountryCode.empty()) {
      ++checks;
      agreeing += view.CountryCode == consensus.CountryCode ? 1 : 0;
    }
    if (!consensus.City.empty()) {
      ++checks;
      agreeing += view.City == consensus.City ? 1 : 0;
    }
    // An answer without a position has no distance and counts as disagreeing. Three answers with
    // one differing country, the same city and near positions give 8 of 9 checks.
    if (consensus.Medoid) {
      ++checks;
      agreeing += consensus.DistanceKm[i] && *consensus.DistanceKm[i] <= kAgreementKm ? 1 : 0;
    }
  }
  if (checks > 0) {
    consensus.Agreement = static_cast<double>(agreeing) / static_cast<double>(checks);
  }
  return consensus;
}

}  // namespace orbisto::cli

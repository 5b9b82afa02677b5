// Where the services agree on one address: country and city by majority, the medoid of their
// positions, and how far each lies from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orbisto::cli {

struct TPosition {
  double Latitude = 0;
  double Longitude = 0;
};

// What one service said (empty texts, no position, when it failed or left them out).
struct TServiceView {
  std::string CountryCode;
  std::string City;
  std::optional<TPosition> Position;
};

struct TConsensus {
  std::string CountryCode;  // the most frequent non-empty value; ties go to the earlier one
  std::string City;
  bool CountryTie = false;  // another value was given as often
  bool CityTie = false;
  // Index of the service at the medoid of the answers that agree with the consensus city
  // (of all the answers with a position when none of those has one), so the point never
  // comes from an answer the city vote went against.
  std::optional<std::size_t> Medoid;
  std::vector<std::optional<double>> DistanceKm;  // per service, from the medoid
  // Share of checks that agree, over the answering services: same country, same city, within
  // kAgreementKm of the medoid. A check nobody can make (no country at all) is left out.
  std::optional<double> Agreement;
};

inline constexpr double kAgreementKm = 50;

// Great-circle distance on a sphere of the Earth's mean radius.
double HaversineKm(const TPosition& pA, const TPosition& pB);

// pAnswered: which services answered; the others are left out of every vote.
TConsensus FindConsensus(const std::vector<TServiceView>& pViews,
                         const std::vector<bool>& pAnswered);

}  // namespace orbisto::cli

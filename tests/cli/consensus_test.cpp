// The consensus of compare: majority, medoid, distances and agreement, on their own.
#include <gtest/gtest.h>

#include "cli/consensus.h"

namespace orbisto::cli {
namespace {

const TPosition kParis{48.8566, 2.3522};
const TPosition kVersailles{48.8049, 2.1204};
const TPosition kLyon{45.7640, 4.8357};

TEST(Consensus, HaversineMatchesKnownDistances) {
  EXPECT_NEAR(HaversineKm(kParis, kLyon), 391.5, 1.0);
  EXPECT_DOUBLE_EQ(HaversineKm(kParis, kParis), 0.0);
  // The raw longitude difference is 359 degrees, but the points lie 1 degree apart, about 111.2 km
  // on the equator.
  EXPECT_NEAR(HaversineKm({0, 179.5}, {0, -179.5}), 111.2, 0.1) << "across the date line";
}

TEST(Consensus, MedoidIsThePositionClosestToAllOthers) {
  const std::vector<TServiceView> views = {
      {"FR", "Lyon", kLyon}, {"FR", "Paris", kParis}, {"FR", "Paris", kVersailles}};
  const TConsensus consensus = FindConsensus(views, {true, true, true});
  EXPECT_EQ(consensus.CountryCode, "FR");
  EXPECT_EQ(consensus.City, "Paris");
  ASSERT_TRUE(consensus.Medoid);
  // The summed distances are about 410 km for Paris, 414 km for Versailles and 787 km for Lyon, so
  // index 1 wins although Lyon comes first.
  EXPECT_EQ(*consensus.Medoid, 1u);
  EXPECT_DOUBLE_EQ(*consensus.DistanceKm[1], 0.0);
  EXPECT_NEAR(*consensus.DistanceKm[2], 18.4, 0.5);
  // Country 3/3, city 2/3, within 50 km 2/3.
  EXPECT_DOUBLE_EQ(*consensus.Agreement, 7.0 / 9.0);
}

TEST(Consensus, FailedServicesAndMissingValuesStayOutOfTheVote) {
  const std::vector<TServiceView> views = {
      {"DE", "Berlin", kLyon}, {"FR", "", std::nullopt}, {"FR", "", std::nullopt}};
  // The flags run parallel to the views. The failed first view has a city and a position, so
  // counting it would fill City and Medoid.
  const TConsensus failedFirst = FindConsensus(views, {false, true, true});
  EXPECT_EQ(failedFirst.CountryCode, "FR");
  EXPECT_EQ(failedFirst.City, "") << "no city from the answering services";
  EXPECT_FALSE(failedFirst.Medoid) << "no position from the answering services";
  EXPECT_FALSE(failedFirst.DistanceKm[1]);
  EXPECT_DOUBLE_EQ(*failedFirst.Agreement, 1.0) << "only the country can be checked";

  // With no answering service there is no share to compute, so Agreement is absent rather than
  // zero.
  const TConsensus none = FindConsensus(views, {false, false, false});
  EXPECT_FALSE(none.Agreement);
  EXPECT_EQ(none.CountryCode, "");
}

TEST(Consensus, TiesGoToTheEarlierServiceAndSaySo) {
  const std::vector<TServiceView> views = {{"US", "Sunnyvale", std::nullopt},
                                           {"CA", "Mountain View", std::nullopt},
                                           {"US", "", std::nullopt}};
  const TConsensus consensus = FindConsensus(views, {true, true, true});
  EXPECT_EQ(consensus.CountryCode, "US");
  EXPECT_FALSE(consensus.CountryTie);
  EXPECT_EQ(consensus.City, "Sunnyvale");
  EXPECT_TRUE(consensus.CityTie);
}

// The point comes from the answers that agree with the consensus city: a service far off (a
// country's centroid) that the city vote went against never becomes the medoid.
TEST(Consensus, ThePointComesFromTheAnswersThatAgreeWithTheCity) {
  const TPosition centroid{46.2276, 2.2137};  // France's
  // Two positions are a tie for the medoid; the first is a country's centroid.
  const std::vector<TServiceView> views = {{"FR", "", centroid}, {"FR", "Paris", kParis}};
  const TConsensus consensus = FindConsensus(views, {true, true});
  EXPECT_EQ(consensus.City, "Paris");
  ASSERT_TRUE(consensus.Medoid);
  EXPECT_EQ(*consensus.Medoid, 1u);
  EXPECT_NEAR(*consensus.DistanceKm[0], 293, 5);
}

}  // namespace
}  // namespace orbisto::cli

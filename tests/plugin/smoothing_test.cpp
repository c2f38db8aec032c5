// Spatial smoothing: small maps whose final state is worked out by hand
// from the neighbourhood, the ceil(T / 2.0) threshold and the
// column-by-column sweep with immediate updates.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "libreriaFunciones.h"

namespace {

struct Case {
  std::string name;
  int H, V, clases;
  std::vector<int> mapa;      // row by row, H per row
  std::vector<int> esperado;  // the map once stable
};

std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SpacialSmoothing : public testing::TestWithParam<Case> {};

TEST_P(SpacialSmoothing, SweepsUntilStable) {
  const Case &c = GetParam();
  std::vector<int> mapa = c.mapa;
  spacialSmoothing(mapa.data(), c.H, c.V, c.clases);
  EXPECT_EQ(mapa, c.esperado);
}

const Case kCases[] = {
    // Inner pixels: T = 8, a class needs 5 votes.
    {"InnerEightAgree", 3, 3, 3, {2, 2, 2, 2, 1, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2, 2, 2, 2}},
    {"InnerFiveOfEight", 3, 3, 3, {2, 2, 2, 2, 1, 2, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 1, 1, 1}},
    {"InnerFourFourKeeps", 3, 3, 3, {2, 2, 2, 2, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 1, 1, 1, 1, 1}},
    // Edges: T = 5, 4 votes needed; the top middle pixel has 3 and the
    // top corners 2 of 3, so nothing moves in the second map.
    {"EdgeFourOfFive", 3, 2, 3, {1, 2, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
    {"EdgeThreeOfFiveKeeps", 3, 3, 3, {1, 1, 1, 2, 2, 2, 2, 2, 2}, {1, 1, 1, 2, 2, 2, 2, 2, 2}},
    // Corners: T = 3, all three must agree.
    {"CornerAllThree", 2, 2, 3, {2, 1, 1, 1}, {1, 1, 1, 1}},
    {"CornerTwoOfThreeKeeps", 2, 2, 3, {2, 1, 1, 2}, {2, 1, 1, 2}},
    // Maps one pixel wide or high: T = 2 needs both, T = 1 and 0 never.
    {"OneWideBothAgree", 1, 3, 3, {1, 2, 1}, {1, 1, 1}},
    {"TwoPixelsNeverChange", 2, 1, 3, {1, 2}, {1, 2}},
    {"SinglePixel", 1, 1, 3, {2}, {2}},
    // Class 0 votes and wins like any other class.
    {"ClassZeroWins", 3, 3, 3, {0, 0, 0, 0, 1, 1, 0, 1, 1}, {0, 0, 0, 0, 0, 1, 0, 1, 1}},
    {"SpeckRemoved",
     5,
     5,
     3,
     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
     std::vector<int>(25, 1)},
    // Column order with immediate updates: (0, 1) turns to 1 first and then
    // gives the centre its fifth vote for 1 in the same sweep. A row-order
    // sweep would turn the whole map to 2 instead, and a sweep that read
    // only the previous sweep's values would change (1, 0) to 2.
    {"ChangePropagatesWithinSweep",
     3,
     3,
     3,
     {1, 1, 2, 2, 2, 2, 1, 1, 2},
     {1, 1, 2, 1, 1, 2, 1, 1, 2}},
    {"CheckerboardStable",
     4,
     4,
     3,
     {1, 2, 1, 2, 2, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 1},
     {1, 2, 1, 2, 2, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 1}},
    // Values without a counter: the pixels holding them are won by their
    // neighbours' class (the centre first, which then completes the
    // corner's three votes).
    {"OutOfRangePixelsWon",
     3,
     3,
     3,
     {1, 1, 1, 1, INT_MIN, 1, 1, 1, INT_MAX},
     {1, 1, 1, 1, 1, 1, 1, 1, 1}},
    // They cast no vote but count in T: the centre's four votes for 2 of
    // eight neighbours are not enough, though they are four of five voters.
    {"OutOfRangeNeighboursStillCount",
     3,
     3,
     3,
     {-5, -5, 2, 2, 1, 1, 2, 2, 99},
     {-5, -5, 2, 2, 1, 1, 2, 2, 99}},
    {"NoClassesLeavesMap", 3, 3, -1, {2, 2, 2, 2, 1, 2, 2, 2, 2}, {2, 2, 2, 2, 1, 2, 2, 2, 2}},
};

INSTANTIATE_TEST_SUITE_P(Maps, SpacialSmoothing, testing::ValuesIn(kCases), case_name);

// spacialSmoothing3 on a 3 x 3 map whose centre has a unanimous majority
// for 2: the centre moves only where mapa2 or mapa3 proposes 2 there.
TEST(SpacialSmoothing3, WinnerMustBeProposedByAnotherMap) {
  const std::vector<int> mapa0 = {2, 2, 2, 2, 1, 2, 2, 2, 2};
  const std::vector<int> sin2 = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<int> con2 = {0, 0, 0, 0, 2, 0, 0, 0, 0};
  const struct {
    const char *name;
    const std::vector<int> &mapa2, &mapa3;
    int centro;
  } cases[] = {
      {"neither", sin2, sin2, 1},
      {"mapa2", con2, sin2, 2},
      {"mapa3", sin2, con2, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> mapa = mapa0, mapa2 = c.mapa2, mapa3 = c.mapa3;
    spacialSmoothing3(mapa.data(), mapa2.data(), mapa3.data(), 3, 3, 3);
    std::vector<int> esperado = mapa0;
    esperado[4] = c.centro;
    EXPECT_EQ(mapa, esperado);
    EXPECT_EQ(mapa2, c.mapa2);
    EXPECT_EQ(mapa3, c.mapa3);
  }
}

// With every class proposed at every pixel, spacialSmoothing3 follows the
// same sweeps as spacialSmoothing.
TEST(SpacialSmoothing3, UnrestrictedMatchesSingleMap) {
  for (const Case &c : kCases) {
    if (c.clases != 3) continue;
    SCOPED_TRACE(c.name);
    std::vector<int> mapa = c.mapa;
    std::vector<int> unos(mapa.size(), 1), doses(mapa.size(), 2);
    // Only classes 1 and 2 are proposed; skip maps whose result holds 0.
    bool usa0 = false;
    for (int v : c.esperado) usa0 = usa0 || v == 0;
    if (usa0) continue;
    spacialSmoothing3(mapa.data(), unos.data(), doses.data(), c.H, c.V, c.clases);
    EXPECT_EQ(mapa, c.esperado);
  }
}

}  // namespace

// What is made of a model's outputs: probabilities whose first maximum is
// the class map's, confidence, the smoothed index map (the plug-in's
// filter), and class names and colours from a class table.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "libreriaFunciones.h"
#include "model.hpp"

namespace {

std::size_t first_max(const double *v, std::size_t K) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < K; ++k)
    if (v[k] > v[best]) best = k;
  return best;
}

TEST(Softmax, SumsToOneAndKeepsTheFirstMaximumEvenWhereRoundingTies) {
  const std::size_t K = 4;
  // Rows: ordinary; a second output below the first by less than exp
  // resolves (a tie after rounding, the second class first); equal
  // outputs (the first maximum wins); a NaN row; large outputs.
  const std::vector<double> Y = {0.1,  0.7,  -0.3, 0.2,                 //
                                 0.5,  0.5 + 1e-16, 0.5, 0.0,  //
                                 0.25, 0.25, 0.25, 0.25,               //
                                 0.1,  NAN,  0.2,  0.3,                //
                                 800,  -800, 799.5, 0};
  const std::size_t n = Y.size() / K;
  std::vector<double> P(Y.size());
  elm::softmax(Y.data(), n, K, P.data());
  for (std::size_t i = 0; i < n; ++i) {
    const double *p = &P[i * K];
    if (i == 3) {
      for (std::size_t k = 0; k < K; ++k) EXPECT_TRUE(std::isnan(p[k]));
      continue;
    }
    double sum = 0;
    for (std::size_t k = 0; k < K; ++k) {
      EXPECT_GE(p[k], 0.0);
      sum += p[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12) << "row " << i;
    EXPECT_EQ(first_max(p, K), first_max(&Y[i * K], K)) << "row " << i;
  }
  // In place gives the same values.
  std::vector<double> in_place = Y;
  elm::softmax(in_place.data(), n, K, in_place.data());
  for (std::size_t i = 0; i < P.size(); ++i) {
    if (!std::isnan(P[i])) {
      EXPECT_EQ(in_place[i], P[i]);
    }
  }
}

TEST(Softmax, TiesAfterRoundingOnRandomCloseOutputs) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::size_t K = 3, n = 20000;
  std::vector<double> Y(n * K);
  for (std::size_t i = 0; i < n; ++i) {
    const double base = u(rng);
    for (std::size_t k = 0; k < K; ++k) Y[i * K + k] = base + u(rng) * 1e-15;
  }
  std::vector<double> P(Y.size()), C(n);
  elm::softmax(Y.data(), n, K, P.data());
  elm::confidence(P.data(), n, K, C.data());
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(first_max(&P[i * K], K), first_max(&Y[i * K], K)) << "row " << i;
    ASSERT_GT(C[i], 0.0);
    ASSERT_LE(C[i], 1.0);
  }
}

TEST(Confidence, IsTheGapBetweenTheTwoLargestInZeroOne) {
  const std::vector<double> P = {0.2, 0.5, 0.3, 1.0, 0.0, 0.0, 0.4, 0.4, 0.2, NAN, 0.5, 0.5};
  std::vector<double> C(4);
  elm::confidence(P.data(), 4, 3, C.data());
  EXPECT_DOUBLE_EQ(C[0], 0.2);
  EXPECT_EQ(C[1], 1.0);
  EXPECT_EQ(C[2], 0.0);
  EXPECT_TRUE(std::isnan(C[3]));
  const double one[] = {1.0};
  double c = -1;
  elm::confidence(one, 1, 1, &c);
  EXPECT_EQ(c, 1.0);
}

// The toolkit's smoothing of an index map and the plug-in's of the same
// labels (index + 1, as elm-classify's maps hold them) agree.
TEST(SmoothIndexMap, EqualsThePluginsFilterOnRandomMaps) {
  std::mt19937 rng(11);
  for (const auto &[w, h, K] : {std::tuple{1, 1, 2}, {7, 5, 2}, {23, 17, 3}, {40, 31, 5}}) {
    std::uniform_int_distribution<int> cls(0, K - 1);
    std::vector<std::int64_t> index(static_cast<std::size_t>(w * h));
    // Blobs with noise, so that the sweeps change many pixels.
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        index[r * w + c] = rng() % 4 ? ((r / 4 + c / 5) % K) : cls(rng);
    std::vector<int> plugin(index.size());
    for (std::size_t p = 0; p < index.size(); ++p) plugin[p] = static_cast<int>(index[p]) + 1;
    spacialSmoothing(plugin.data(), w, h, K + 1);
    elm::smooth_index_map(index.data(), w, h, K);
    for (std::size_t p = 0; p < index.size(); ++p)
      ASSERT_EQ(index[p] + 1, plugin[p]) << w << " x " << h << ", pixel " << p;
  }
}

TEST(SmoothIndexMap, APixelWithoutClassKeepsNoneAndCastsNoVote) {
  // The centre has no class and 8 neighbours of class 1: it stays -1. The
  // corner (0, 0) has 3 neighbours, one of them -1: class 1 holds 2 of 3,
  // not more than ceil(3 / 2) = 2, so class 0 stays.
  std::vector<std::int64_t> m = {0, 1, 1, 1, -1, 1, 1, 1, 1};
  elm::smooth_index_map(m.data(), 3, 3, 2);
  EXPECT_EQ(m, (std::vector<std::int64_t>{0, 1, 1, 1, -1, 1, 1, 1, 1}));
}

elm::Model three_classes() {
  elm::Model m;
  m.bands = 1;
  m.classes = {1, 2, 10};
  m.input_weights = {1};
  m.biases = {0};
  m.output_weights = {1, 2, 3};
  m.scale_offset = {0};
  m.scale_factor = {1};
  return m;
}

TEST(ClassTable, SetsNamesAndColoursOfTheModelsClasses) {
  elm::Model m = three_classes();
  elm::apply_class_table(m,
                         "\xEF\xBB\xBFvalue,name,colour\r\n"
                         "# comment\n"
                         "1,Corn,#FF0000\n"
                         "\n"
                         "10, \"Woods, mixed \"\"old\"\"\" , #00aa00\n",
                         "t.csv");
  EXPECT_EQ(m.class_names.at(1), "Corn");
  EXPECT_EQ(m.class_names.at(10), "Woods, mixed \"old\"");
  EXPECT_EQ(m.class_colours.at(1), "#FF0000");
  EXPECT_EQ(m.class_colours.at(10), "#00aa00");
  EXPECT_EQ(elm::class_name(m, 2), "class 2");
  EXPECT_EQ(elm::class_name(m, 10), "Woods, mixed \"old\"");
  // They survive the file.
  const elm::Model back = elm::decode_npz(elm::encode_npz(m), "m.npz");
  EXPECT_EQ(back.class_names, m.class_names);
  EXPECT_EQ(back.class_colours, m.class_colours);
}

struct BadTable {
  const char *name, *text, *problem;
};

class ClassTableRefuses : public testing::TestWithParam<BadTable> {};

TEST_P(ClassTableRefuses, NamingTheLine) {
  elm::Model m = three_classes();
  try {
    elm::apply_class_table(m, GetParam().text, "t.csv");
    FAIL() << "accepted";
  } catch (const elm::ModelError &e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().problem), std::string::npos) << e.what();
  }
  EXPECT_TRUE(m.class_names.empty());  // left as it was
}

const BadTable kBadTables[] = {
    {"UnknownClass", "1,Corn\n3,Soy\n", "t.csv: line 2: class 3 is not one of the model's classes"},
    {"Twice", "1,Corn\n1,Soy\n", "line 2: class 1 is given twice"},
    {"NoName", "1,\n", "line 1: value,name[,colour] expected"},
    {"TooManyFields", "1,Corn,#ff0000,x\n", "value,name[,colour] expected"},
    {"BadColour", "1,Corn,red\n", "line 1: the colour of class 1 is \"red\", not #rrggbb"},
    {"NotAValue", "1,Corn\nx,Soy\n", "line 2: \"x\" is not a class value"},
    {"OpenQuote", "1,\"Corn\n", "line 1: a quoted field is not closed"},
    {"ControlCharacter", "1,Co\x01rn\n", "holds a control character"},
    {"Empty", "value,name\n", "t.csv: no class is given"},
};

INSTANTIATE_TEST_SUITE_P(Tables, ClassTableRefuses, testing::ValuesIn(kBadTables),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// Training and application of the model: reproducibility, the scaling's
// constants, sample weights, refusals, and the outputs' forms.
#include <gtest/gtest.h>

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernels.hpp"
#include "core/network.hpp"
#include "core/solvers.hpp"
#include "model.hpp"
#include "same_model.hpp"
#include "training_set.hpp"

namespace {

// n samples of d bands in three separable classes (labels 4, -1, 9), with
// a deterministic jitter.
struct Data {
  // X is row-major, so band b of sample i sits at X[i * d + b]. n and d are stored apart from the
  // vectors, so a test that appends rows must set n again before fitting.
  std::size_t n, d;
  std::vector<double> X;
  std::vector<std::int64_t> y;
};
// Sample i belongs to class i % 3, so the classes are interleaved and differ by at most one
// sample. Nothing is random: two calls with the same arguments return the same rows.
Data three_classes(std::size_t n = 90, std::size_t d = 5) {
  Data s{n, d, {}, {}};
  // The labels are out of order and one is negative, so a result in order of appearance, or a
  // class index returned in place of a label, cannot pass for the right answer.
  const std::int64_t labels[] = {4, -1, 9};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i % 3;
    s.y.push_back(labels[k]);
    for (std::size_t b = 0; b < d; ++b) {
      const double jitter = static_cast<double>((i * 7919 + b * 104729) % 1000) / 1000.0;
      // In band 0 the three classes start at 100, 240 and 420 with a jitter below 30, so they
      // never meet there. Band 1 starts them at 120, 280 and 300, where the last two overlap.
      // Sample 0 has no jitter in band 0, which makes 100 the smallest value of the set.
      s.X.push_back(100.0 * (k + 1) * (1.0 + 0.2 * ((b + k) % 3)) + 30.0 * jitter);
    }
  }
  return s;
}

// Base settings for the tests in this file. Each test changes only the fields it is about, so a
// new value here reaches every comparison below.
elm::TrainOptions options(elm::Solver solver = elm::Solver::Cholesky,
                          elm::Scaling scaling = elm::Scaling::Global) {
  elm::TrainOptions o;
  // A fixed ridge and the plug-in's draw, whatever the defaults.
  o.ridge_auto = false;
  o.weight_draw = elm::WeightDraw::Plugin;
  // BlocksGiveTheBitsOfOneCallWhereverTheCallSplits passes this same 40 to classification_block,
  // so the two numbers must change together.
  o.neurons = 40;
  o.solver = solver;
  o.scaling = scaling;
  o.seed = 1234;
  return o;
}

// Tests that compare bits need the floating-point sums formed in one fixed order, and a different
// thread count may split them differently. The setting belongs to the whole process and stays in
// force after the test.
class OneThread : public ::testing::Test {
 protected:
  void SetUp() override { openblas_set_num_threads(1); }
};

struct SolverCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
  // characters that GoogleTest accepts there.
  const char *name;
  elm::Solver solver;
  elm::Scaling scaling;
  bool ridge_auto;
  std::size_t neurons;
};

class Fit : public OneThread, public ::testing::WithParamInterface<SolverCase> {
 protected:
  // The shared settings with the fields of the current case laid over them. The fixed ridge stays
  // set but is used only where ridge_auto is false.
  elm::TrainOptions opts() const {
    elm::TrainOptions o = options(GetParam().solver, GetParam().scaling);
    o.ridge_auto = GetParam().ridge_auto;
    o.neurons = GetParam().neurons;
    return o;
  }
};

TEST_P(Fit, ReproducesFromTheSeedBitForBitAndSeparatesTheClasses) {
  const Data s = three_classes();
  elm::TrainInfo info;
  const elm::Model a = elm::fit(s.X.data(), s.y.data(), s.n, s.d, opts(), nullptr, &info);
  const elm::Model b = elm::fit(s.X.data(), s.y.data(), s.n, s.d, opts());
  expect_same_network(a, b);
  // The model keeps its classes in ascending order, not in the order 4, -1, 9 in which the samples
  // bring them. Output column k therefore belongs to classes[k].
  EXPECT_EQ(a.classes, (std::vector<std::int64_t>{-1, 4, 9}));
  EXPECT_EQ(a.seed, 1234u);
  EXPECT_NO_THROW(a.validate());

  elm::TrainOptions other = opts();
  other.seed = 1235;
  // Comparing the drawn input weights shows that the seed reaches the draw. Comparing only the
  // predictions would not, since another network may separate these classes just as well.
  EXPECT_NE(elm::fit(s.X.data(), s.y.data(), s.n, s.d, other).input_weights, a.input_weights);

  std::vector<std::int64_t> labels(s.n);
  elm::predict(a, s.X.data(), s.n, labels.data());
  EXPECT_EQ(labels, s.y);
  // Exact comparison is sound here: with every sample right the ratio is n / n, which is 1.0
  // without rounding.
  EXPECT_EQ(info.training_accuracy, 1.0);
}

TEST_P(Fit, GivesTheBitsOfThePlainComputation) {
  // The network and training accuracy recomputed the plain way from the
  // model's own scaling and weights: the whole hidden layer in one array,
  // then core's solver on it. Enough samples for several blocks of the
  // hidden layer's and the solvers' blocked passes, the last one partial.
  const elm::TrainOptions o = opts();
  // The block length depends on the number of neurons, so it is asked for with the neurons of the
  // case, and the sample count follows from it: two full blocks and a rest of 37.
  const int block = elm::core::classification_block(static_cast<int>(o.neurons));
  const Data s = three_classes(2 * static_cast<std::size_t>(block) + 37, 6);
  elm::TrainInfo info;
  const elm::Model m = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o, nullptr, &info);
  const int n = static_cast<int>(s.n), d = static_cast<int>(s.d);
  const int L = static_cast<int>(m.neurons()), K = static_cast<int>(m.outputs());
  std::vector<double> X(s.X.size());
  for (std::size_t i = 0; i < s.n; ++i)
    for (std::size_t b = 0; b < s.d; ++b) {
      // Global scaling stores a single offset and factor for all bands, Band scaling one pair per
      // band. Index 0 serves every band in the first case.
      const std::size_t k = m.scale_offset.size() > 1 ? b : 0;
      // Subtract, then multiply by the stored factor. Dividing by its reciprocal could round
      // differently and break the bit comparison of the output weights.
      X[i * s.d + b] = (s.X[i * s.d + b] - m.scale_offset[k]) * m.scale_factor[k];
    }
  // Both arrays run along the samples: H has one row per neuron, T one row per class. T starts at
  // -1 everywhere and gets a single +1 per sample in the loop below.
  std::vector<double> H(m.neurons() * s.n), T(m.outputs() * s.n, -1.0);
  elm::core::hidden_layer(X.data(), n, d, m.input_weights.data(), m.biases.data(), L, m.activation,
                          H.data());
  std::vector<std::size_t> index(s.n);
  for (std::size_t i = 0; i < s.n; ++i) {
    // The position of the label among the sorted classes: label 4 gives 1, because the classes are
    // -1, 4, 9. It is kept for counting the right answers later.
    index[i] = static_cast<std::size_t>(std::find(m.classes.begin(), m.classes.end(), s.y[i]) -
                                        m.classes.begin());
    T[index[i] * s.n + i] = 1.0;
  }
  std::vector<double> beta(m.output_weights.size());
  elm::core::Status st;
  if (o.solver == elm::Solver::Chain)
    st = elm::core::solve_chain(H.data(), L, n, T.data(), K, beta.data());
  else if (o.ridge_auto)
    st = elm::core::solve_ridge_auto(H.data(), L, n, T.data(), K, {}, beta.data(), nullptr);
  else
    st = elm::core::solve_ridge(H.data(), L, n, T.data(), K, o.ridge, beta.data());
  // Stops the test here, because beta holds nothing worth comparing after a failed solve.
  ASSERT_TRUE(st.ok()) << st.what;
  // Equality without tolerance: fit must hand the solver the same bits as this plain computation,
  // however it cuts the work into blocks.
  EXPECT_EQ(m.output_weights, beta);

  std::vector<double> Y(s.n * m.outputs());
  // H is stored neurons by samples, so it enters transposed. The product has one row per sample
  // and one column per class, the layout the loop below reads.
  elm::core::gemm(H.data(), beta.data(), Y.data(), n, L, K, true, false);
  std::size_t right = 0;
  for (std::size_t i = 0; i < s.n; ++i) {
    const double *y = &Y[i * m.outputs()];
    // max_element returns the first of equal maxima, so a tie goes to the lower class index. The
    // comparison adds 1 for a right answer and 0 for a wrong one.
    right += static_cast<std::size_t>(std::max_element(y, y + K) - y) == index[i];
  }
  EXPECT_EQ(info.training_accuracy, static_cast<double>(right) / static_cast<double>(s.n));
}

INSTANTIATE_TEST_SUITE_P(Solvers, Fit,
                         ::testing::ValuesIn(std::vector<SolverCase>{
                             // The chain needs a hidden layer of full rank: few neurons.
                             {"Chain", elm::Solver::Chain, elm::Scaling::Band, false, 8},
                             {"Cholesky", elm::Solver::Cholesky, elm::Scaling::Global, false, 40},
                             {"CholeskyAutoBand", elm::Solver::Cholesky, elm::Scaling::Band, true,
                              40},
                         }),
                         [](const auto &info) { return std::string(info.param.name); });

// One-vs-one against the plain computation: the whole hidden layer, then
// for each pair core's solver on the columns of its two classes (the
// first's samples, then the second's; targets +1 / -1 and their negation),
// and the votes of the pairs' outputs.
class OneVsOne : public OneThread, public ::testing::WithParamInterface<bool> {};

// Rebuilds the fit one pair at a time and compares the weights bit for bit, then rebuilds the
// scores and labels from the pair outputs. The parameter chooses between the given ridge and the
// automatic one.
TEST_P(OneVsOne, SolvesEachPairOnItsTwoClassesAndVotes) {
  elm::TrainOptions o = options(elm::Solver::Cholesky, elm::Scaling::Band);
  o.multiclass = elm::Multiclass::OneVsOne;
  o.ridge_auto = GetParam();
  o.ridge = 1e-4;
  // Four classes with unequal counts, overlapping: the votes are not unanimous.
  Data s{0, 4, {}, {}};
  for (std::size_t i = 0; i < 160; ++i) {
    // i % 7 % 4 runs through 0, 1, 2, 3, 0, 1, 2, so class 3 comes half as often as the others.
    // Over 160 samples the counts are 46, 46, 45 and 23.
    const std::int64_t label = static_cast<std::int64_t>(i % 7 % 4);
    // Labels are ten times the class index and ascend, so label / 10 below gives the index the
    // model uses for the class.
    s.y.push_back(label * 10);
    for (std::size_t b = 0; b < s.d; ++b) {
      const double jitter = static_cast<double>((i * 7919 + b * 104729) % 1000) / 1000.0;
      // Neighbouring classes lie 10 apart in even bands and 13 in odd ones, while the jitter
      // spreads over nearly 25. That is where the overlap comes from.
      s.X.push_back(10.0 * label * (1.0 + 0.3 * static_cast<double>(b % 2)) + 25.0 * jitter);
    }
  }
  s.n = s.y.size();
  elm::TrainInfo info;
  const elm::Model m = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o, nullptr, &info);
  const std::size_t L = m.neurons(), K = m.outputs(), P = m.output_columns();
  // Four classes make 4 * 3 / 2 = 6 pairs, and the model holds one column of output weights per
  // pair instead of one per class.
  ASSERT_EQ(P, 6u);
  ASSERT_EQ(m.output_weights.size(), L * P);
  EXPECT_EQ(m.multiclass, elm::Multiclass::OneVsOne);

  std::vector<double> X(s.X.size());
  for (std::size_t i = 0; i < s.n; ++i)
    for (std::size_t b = 0; b < s.d; ++b)
      X[i * s.d + b] = (s.X[i * s.d + b] - m.scale_offset[b]) * m.scale_factor[b];
  const int n = static_cast<int>(s.n), iL = static_cast<int>(L);
  std::vector<double> H(L * s.n);
  elm::core::hidden_layer(X.data(), n, static_cast<int>(s.d), m.input_weights.data(),
                          m.biases.data(), iL, m.activation, H.data());
  // Sample numbers per class, in ascending order. The order decides how the solver's sums are
  // rounded, so the bit comparison of the weights depends on it.
  std::vector<std::vector<std::size_t>> members(K);
  for (std::size_t i = 0; i < s.n; ++i) members[static_cast<std::size_t>(s.y[i] / 10)].push_back(i);
  std::vector<double> F(s.n * P);  // the pairs' outputs of every sample
  // p numbers the pairs in the order of the two loops: (0,1), (0,2), (0,3), (1,2), (1,3), (2,3).
  // The voting loops below must run in the same order, as they read F by this number.
  std::size_t p = 0;
  for (std::size_t a = 0; a < K; ++a)
    for (std::size_t b = a + 1; b < K; ++b, ++p) {
      std::vector<std::size_t> cols = members[a];
      cols.insert(cols.end(), members[b].begin(), members[b].end());
      const std::size_t m2 = cols.size();
      std::vector<double> Hp(L * m2), T(2 * m2), beta(L * 2);
      // Copies the columns of the pair's samples into a smaller, dense layer with the same
      // neurons. Its row length is m2, no longer n.
      for (std::size_t l = 0; l < L; ++l)
        for (std::size_t j = 0; j < m2; ++j) Hp[l * m2 + j] = H[l * s.n + cols[j]];
      for (std::size_t j = 0; j < m2; ++j) {
        // The first members[a].size() columns belong to class a and get +1, the rest to class b
        // and get -1. A positive output of the pair therefore speaks for a.
        T[j] = j < members[a].size() ? 1.0 : -1.0;
        T[m2 + j] = -T[j];
      }
      const int im = static_cast<int>(m2);
      const elm::core::Status st =
          o.ridge_auto
              ? elm::core::solve_ridge_auto(Hp.data(), iL, im, T.data(), 2, {}, beta.data(), nullptr)
              : elm::core::solve_ridge(Hp.data(), iL, im, T.data(), 2, o.ridge, beta.data());
      ASSERT_TRUE(st.ok()) << st.what;
      // The solver returns two columns per neuron, one for each target row. Only the first, the
      // one with +1 for class a, is stored in the model, as column p of its weights.
      for (std::size_t l = 0; l < L; ++l) EXPECT_EQ(m.output_weights[l * P + p], beta[l * 2]) << p;
      // A plain sum instead of a BLAS product, so F agrees with the model's own outputs only to
      // rounding. The scores are compared with a tolerance for that reason.
      for (std::size_t i = 0; i < s.n; ++i)
        for (std::size_t l = 0; l < L; ++l) F[i * P + p] += H[l * s.n + i] * beta[l * 2];
    }

  // Scores: votes, plus the summed margin squashed into (-1/3, 1/3).
  std::vector<double> Y(s.n * K);
  elm::decision_function(m, s.X.data(), s.n, Y.data());
  std::vector<std::int64_t> labels(s.n);
  elm::predict(m, s.X.data(), s.n, labels.data());
  std::size_t right = 0;
  for (std::size_t i = 0; i < s.n; ++i) {
    std::vector<double> votes(K, 0.0), margin(K, 0.0);
    p = 0;
    for (std::size_t a = 0; a < K; ++a)
      for (std::size_t b = a + 1; b < K; ++b, ++p) {
        // An output of exactly 0 counts for b, since only a value above 0 votes for a.
        votes[F[i * P + p] > 0 ? a : b] += 1;
        // The same output is added for one class and subtracted for the other, so the margins of a
        // sample sum to zero up to rounding.
        margin[a] += F[i * P + p];
        margin[b] -= F[i * P + p];
      }
    std::size_t best = 0;
    for (std::size_t c = 0; c < K; ++c) {
      // The margin only orders classes with equal votes: two margin terms differ by less than 2/3,
      // which is less than one vote. A margin of 2 adds 2 / 9, about 0.22, and a margin of -2
      // takes away as much.
      const double score = votes[c] + margin[c] / (3 * (std::fabs(margin[c]) + 1));
      EXPECT_NEAR(Y[i * K + c], score, 1e-9) << i << " " << c;
      // The strict comparison leaves an exact tie with the lower class index.
      if (score > votes[best] + margin[best] / (3 * (std::fabs(margin[best]) + 1))) best = c;
    }
    EXPECT_EQ(labels[i], m.classes[best]) << i;
    right += m.classes[best] == s.y[i];
  }
  EXPECT_EQ(info.training_accuracy, static_cast<double>(right) / static_cast<double>(s.n));
  // A floor beside the exact comparison: two computations that agreed on poor answers would pass
  // the line above but not this one.
  EXPECT_GT(info.training_accuracy, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Ridge, OneVsOne, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "LeaveOneOut" : "Given"; });

// The pairs are shared among the BLAS's threads: the model must not depend
// on which thread solved which pair.
TEST(OneVsOneThreads, SeveralThreadsGiveOneModel) {
  // This test does not use the OneThread fixture, so it saves the process-wide thread count itself
  // and puts it back at the end.
  const int before = openblas_get_num_threads();
  openblas_set_num_threads(4);
  const Data s = three_classes(300, 6);
  elm::TrainOptions o = options(elm::Solver::Cholesky, elm::Scaling::Band);
  o.multiclass = elm::Multiclass::OneVsOne;
  o.ridge_auto = true;
  const elm::Model a = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o);
  // Threads may share out the pairs differently on each run, so one repeat could agree by luck.
  // EXPECT lets the test go on to the line that restores the thread count.
  for (int run = 0; run < 3; ++run)
    EXPECT_EQ(elm::fit(s.X.data(), s.y.data(), s.n, s.d, o).output_weights, a.output_weights);
  EXPECT_EQ(openblas_get_num_threads(), 4);  // restored after the pairs
  openblas_set_num_threads(before);
}

TEST_F(OneThread, TheRngArgumentContinuesTheGivenStream) {
  // fit draws the weights first, then the biases, from the stream it is
  // given: a stream advanced by a draw gives other weights than the seed.
  const Data s = three_classes();
  // Both streams start from 1234, the seed in options(), so the fresh one must act exactly like a
  // fit that is given no stream.
  elm::core::Rng fresh(1234), advanced(1234);
  advanced.next();
  const elm::Model a =
      elm::fit(s.X.data(), s.y.data(), s.n, s.d, options(), nullptr, nullptr, &fresh);
  const elm::Model b =
      elm::fit(s.X.data(), s.y.data(), s.n, s.d, options(), nullptr, nullptr, &advanced);
  EXPECT_EQ(a.input_weights, elm::fit(s.X.data(), s.y.data(), s.n, s.d, options()).input_weights);
  EXPECT_NE(a.input_weights, b.input_weights);
  // One value was taken from the advanced stream, so its first weight is the second weight of the
  // fresh one. This also shows that each weight takes one draw.
  EXPECT_EQ(a.input_weights[1], b.input_weights[0]);
  // The two ranges differ: weights lie in [-1, 1), biases in [0, 1). The upper end is excluded in
  // both.
  for (double v : a.input_weights) EXPECT_TRUE(v >= -1.0 && v < 1.0);
  for (double v : a.biases) EXPECT_TRUE(v >= 0.0 && v < 1.0);
}

TEST_F(OneThread, ScalingConstantsAreTheDocumentedOnes) {
  const Data s = three_classes();
  elm::TrainOptions o = options(elm::Solver::Cholesky, elm::Scaling::Band);
  const elm::Model band = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o);
  ASSERT_EQ(band.scale_offset.size(), s.d);
  for (std::size_t b = 0; b < s.d; ++b) {
    // The scaled values must have mean 0 and variance 1 in each band. The squares are summed
    // without subtracting the mean, which is checked to be zero.
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < s.n; ++i)
      mean += (s.X[i * s.d + b] - band.scale_offset[b]) * band.scale_factor[b];
    for (std::size_t i = 0; i < s.n; ++i) {
      const double x = (s.X[i * s.d + b] - band.scale_offset[b]) * band.scale_factor[b];
      var += x * x;
    }
    EXPECT_NEAR(mean / s.n, 0.0, 1e-12);
    // The variance divides by n, not n - 1. With 90 samples the other convention would give 89 /
    // 90, about 0.989, far outside the tolerance.
    EXPECT_NEAR(var / s.n, 1.0, 1e-12);
  }
  o.scaling = elm::Scaling::Global;
  o.range_given = true;
  // The given range is wider than the data, which lie between 100 and 450, so constants taken from
  // the samples could not pass. The factor is 1 / (850 - 50); a value of 450 scales to 0.5.
  o.range_min = 50;
  o.range_max = 850;
  const elm::Model global = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o);
  EXPECT_EQ(global.scale_offset, std::vector<double>{50});
  EXPECT_EQ(global.scale_factor, std::vector<double>{1.0 / 800});
  o.range_given = false;
  const elm::Model own = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o);
  // Without a given range the offset is the smallest value over all samples and all bands
  // together.
  EXPECT_EQ(own.scale_offset[0], *std::min_element(s.X.begin(), s.X.end()));
}

TEST_F(OneThread, IntegerWeightsEqualRepeatedRows) {
  const Data s = three_classes(30, 4);
  std::vector<double> w(s.n, 1.0);
  Data repeated = s;
  for (std::size_t i = 0; i < s.n; i += 4) {
    // Weight 3 stands for the row itself and the two copies appended below. Rows 0, 4, ..., 28 are
    // treated so: 8 of 30, which makes 46 rows in the repeated set.
    w[i] = 3;
    for (int copy = 0; copy < 2; ++copy) {
      // The rows are copied from s, not from repeated: inserting a vector's own range into itself
      // is undefined, because the vector may reallocate.
      repeated.X.insert(repeated.X.end(), s.X.begin() + i * s.d, s.X.begin() + (i + 1) * s.d);
      repeated.y.push_back(s.y[i]);
    }
  }
  repeated.n = repeated.y.size();
  for (const elm::Scaling scaling : {elm::Scaling::Band, elm::Scaling::Global}) {
    const elm::TrainOptions o = options(elm::Solver::Cholesky, scaling);
    const elm::Model a = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o, w.data());
    const elm::Model b = elm::fit(repeated.X.data(), repeated.y.data(), repeated.n, s.d, o);
    for (std::size_t i = 0; i < a.scale_offset.size(); ++i) {
      // The sums behind the constants run over different numbers of terms in the two fits, so they
      // agree to rounding, not to the bit. The tolerance is relative to the constant's size.
      EXPECT_NEAR(a.scale_offset[i], b.scale_offset[i], 1e-9 * std::abs(b.scale_offset[i]));
      EXPECT_NEAR(a.scale_factor[i], b.scale_factor[i], 1e-9 * std::abs(b.scale_factor[i]));
    }
    // Both models score the same 30 original rows. The shared seed gives them the same hidden
    // neurons, so the outputs can be compared one by one.
    std::vector<double> ya(s.n * 3), yb(s.n * 3);
    elm::decision_function(a, s.X.data(), s.n, ya.data());
    elm::decision_function(b, s.X.data(), s.n, yb.data());
    for (std::size_t i = 0; i < ya.size(); ++i) EXPECT_NEAR(ya[i], yb[i], 1e-6) << i;
  }
}

// --class-weight balanced: n / (K n_k) per row. With class counts 4, 8, 8
// the weights are 2:1:1 up to a common factor, which the relative ridge
// cancels: the model of the rows of the small class given twice.
TEST_F(OneThread, BalancedWeightsEqualRepeatedSamples) {
  const Data all = three_classes(60, 4);
  Data s{0, all.d, {}, {}};
  std::map<std::int64_t, int> kept;
  for (std::size_t i = 0; i < all.n; ++i) {
    // Keeps the first 4 samples of label 4 and the first 8 of each other label. The 60 rows hold
    // 20 of each class, so no quota runs short.
    const int want = all.y[i] == 4 ? 4 : 8;
    if (kept[all.y[i]] == want) continue;
    ++kept[all.y[i]];
    s.X.insert(s.X.end(), all.X.begin() + i * all.d, all.X.begin() + (i + 1) * all.d);
    s.y.push_back(all.y[i]);
  }
  s.n = s.y.size();
  ASSERT_EQ(s.n, 20u);
  const std::vector<double> w = elm::balanced_weights(s.y.data(), s.n);
  for (std::size_t i = 0; i < s.n; ++i)
    EXPECT_DOUBLE_EQ(w[i], s.y[i] == 4 ? 20.0 / 12 : 20.0 / 24) << i;
  Data repeated = s;
  // One more copy of each row of label 4 raises that class from 4 to 8 rows, 24 in all, matching
  // its double weight.
  for (std::size_t i = 0; i < s.n; ++i)
    if (s.y[i] == 4) {
      repeated.X.insert(repeated.X.end(), s.X.begin() + i * s.d, s.X.begin() + (i + 1) * s.d);
      repeated.y.push_back(s.y[i]);
    }
  repeated.n = repeated.y.size();
  const elm::TrainOptions o = options(elm::Solver::Cholesky, elm::Scaling::Global);
  const elm::Model a = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o, w.data());
  const elm::Model b = elm::fit(repeated.X.data(), repeated.y.data(), repeated.n, s.d, o);
  std::vector<double> ya(s.n * 3), yb(s.n * 3);
  elm::decision_function(a, s.X.data(), s.n, ya.data());
  elm::decision_function(b, s.X.data(), s.n, yb.data());
  for (std::size_t i = 0; i < ya.size(); ++i) EXPECT_NEAR(ya[i], yb[i], 1e-6) << i;
}

struct RefusalCase {
  const char *name;
  // Spoils one thing in an otherwise valid setup. The weights arrive empty, and an edit that
  // leaves them so makes the test pass a null pointer to fit.
  std::function<void(Data &, elm::TrainOptions &, std::vector<double> &)> edit;
  // Text that must occur somewhere in the message; the wording around it is free.
  const char *problem;
};

// Each case must end in a ModelError. Any other exception leaves the test's catch and fails it.
class Refusal : public OneThread, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, SaysWhatToChange) {
  Data s = three_classes();
  elm::TrainOptions o = options();
  std::vector<double> w;
  GetParam().edit(s, o, w);
  try {
    elm::fit(s.X.data(), s.y.data(), s.n, s.d, o, w.empty() ? nullptr : w.data());
    FAIL() << "accepted";
  } catch (const elm::ModelError &e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().problem), std::string::npos) << e.what();
    // The model layer describes the problem; the interfaces name their options.
    EXPECT_EQ(std::string(e.what()).find("--"), std::string::npos) << e.what();
  }
}

// A failed solve says what would get past it as a code each interface words.
TEST_F(OneThread, FailedSolveCarriesItsRemedy) {
  Data s = three_classes();
  elm::TrainOptions o = options();
  o.solver = elm::Solver::Chain;
  // Every row becomes a copy of row 0, so all samples give the same column of the hidden layer and
  // its rank is 1. The chain solver needs full rank and has to give up.
  for (std::size_t i = 0; i < s.n; ++i)
    for (std::size_t b = 0; b < s.d; ++b) s.X[i * s.d + b] = s.X[b];
  try {
    elm::fit(s.X.data(), s.y.data(), s.n, s.d, o);
    FAIL() << "accepted";
  } catch (const elm::ModelError &e) {
    // The interfaces read this code rather than the message text, so the error must carry the
    // right value as well as the right words.
    EXPECT_EQ(e.remedy, elm::Remedy::CholeskySolver) << e.what();
  }
}

// Samples and bands are numbered from 0 in the messages: with 5 bands, X[7] is band 2 of sample 1,
// since 7 = 1 * 5 + 2.
INSTANTIATE_TEST_SUITE_P(
    Fit, Refusal,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {"NaNSample", [](Data &s, elm::TrainOptions &, std::vector<double> &) { s.X[7] = NAN; },
         "training sample 1 holds a value that is not finite in band 2"},
        {"InfiniteSample",
         [](Data &s, elm::TrainOptions &, std::vector<double> &) { s.X[0] = -HUGE_VAL; },
         "training sample 0"},
        {"NoSample", [](Data &s, elm::TrainOptions &, std::vector<double> &) { s.n = 0; },
         "no training sample"},
        {"ChainWithWeights",
         [](Data &s, elm::TrainOptions &o, std::vector<double> &w) {
           o.solver = elm::Solver::Chain;
           // The weights are all valid, so the refusal can only be about combining them with the
           // chain solver.
           w.assign(s.n, 1.0);
         },
         "the chain solver takes no sample weights"},
        {"ZeroWeight",
         [](Data &s, elm::TrainOptions &, std::vector<double> &w) {
           // Every other weight is valid, so the message has to name index 3 and not merely report
           // that some weight is bad.
           w.assign(s.n, 1.0);
           w[3] = 0;
         },
         "sample weight 3 is not a finite value > 0"},
        {"NegativeRidge", [](Data &, elm::TrainOptions &o, std::vector<double> &) { o.ridge = -1; },
         "the ridge must be a finite value >= 0"},
        {"OneVsOneChain",
         [](Data &, elm::TrainOptions &o, std::vector<double> &) {
           o.multiclass = elm::Multiclass::OneVsOne;
           o.solver = elm::Solver::Chain;
         },
         "one-vs-one takes the cholesky solver"},
        {"OneVsOneKFold",
         [](Data &, elm::TrainOptions &o, std::vector<double> &) {
           o.multiclass = elm::Multiclass::OneVsOne;
           // One-vs-one with an automatic ridge is accepted elsewhere in these tests; it is the
           // fold count that brings the refusal here.
           o.ridge_auto = true;
           o.folds = 3;
         },
         "not by k-fold validation"},
        {"ChainOnRepeatedSamples",
         // Every sample the same: the hidden layer has rank 1.
         [](Data &s, elm::TrainOptions &o, std::vector<double> &) {
           o.solver = elm::Solver::Chain;
           for (std::size_t i = 0; i < s.n; ++i)
             for (std::size_t b = 0; b < s.d; ++b) s.X[i * s.d + b] = s.X[b];
         },
         "its rank is below the smaller of neurons and training pixels"},
    }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OneThread, OutputsComeInOnePassAndNonFiniteRowsHaveNoClass) {
  const Data s = three_classes();
  const elm::Model m = elm::fit(s.X.data(), s.y.data(), s.n, s.d, options());
  std::vector<double> X = s.X;
  // Only the copy is spoiled, after training: row 2 gets a NaN in its second band, row 5 an
  // infinity in its first. The other rows must come out as usual.
  X[2 * s.d + 1] = NAN;
  X[5 * s.d] = HUGE_VAL;
  const std::size_t K = m.outputs();
  std::vector<double> Y(s.n * K), Y2(s.n * K);
  std::vector<std::int64_t> index(s.n), labels(s.n);
  elm::decision_function(m, X.data(), s.n, Y.data());
  elm::predict_index(m, X.data(), s.n, index.data(), Y2.data());
  // -77 is the label for rows without a class. It is none of the model's classes, so it cannot be
  // mistaken for a prediction.
  elm::predict(m, X.data(), s.n, labels.data(), -77);
  for (std::size_t i = 0; i < s.n; ++i) {
    const bool bad = i == 2 || i == 5;
    EXPECT_EQ(index[i] < 0, bad) << i;
    // A row without a class has a negative index, which must not be used to look into classes. The
    // conditional reads the table only for the other rows.
    EXPECT_EQ(labels[i], bad ? -77 : m.classes[static_cast<std::size_t>(index[i])]);
    for (std::size_t k = 0; k < K; ++k) {
      // A single bad band turns all outputs of its row into NaN and none in the rows around it,
      // although they are computed in the same block.
      EXPECT_EQ(std::isnan(Y[i * K + k]), bad);
      if (!bad) {
        // predict_index fills the outputs in the same call as the indices, and they must be the
        // bits decision_function gives.
        EXPECT_EQ(Y[i * K + k], Y2[i * K + k]);
      }
    }
    if (!bad) {
      const double *y = &Y[i * K];
      EXPECT_EQ(std::max_element(y, y + K) - y, index[i]);
    }
  }
}

TEST_F(OneThread, BlocksGiveTheBitsOfOneCallWhereverTheCallSplits) {
  // Enough pixels for several of classify's blocks; the second call starts
  // at a block boundary.
  const elm::Model m = [] {
    const Data s = three_classes();
    return elm::fit(s.X.data(), s.y.data(), s.n, s.d, options());
  }();
  // 40 is the number of neurons set in options(). With another value the split below might no
  // longer fall on a block boundary.
  const std::size_t block = static_cast<std::size_t>(elm::core::classification_block(40));
  const Data big = three_classes(2 * block + 37);
  const std::size_t K = m.outputs();
  std::vector<double> whole(big.n * K), parts(big.n * K);
  elm::decision_function(m, big.X.data(), big.n, whole.data());
  elm::decision_function(m, big.X.data(), block, parts.data());
  // Rows already done are skipped in both arrays, each by its own row length: d bands in the
  // input, K outputs in the result. This call covers the remaining block + 37 rows.
  elm::decision_function(m, big.X.data() + block * big.d, big.n - block, parts.data() + block * K);
  EXPECT_EQ(whole, parts);
}

// The chunked reduction gives the model of the whole hidden layer to
// rounding (outputs within 1e-9 of their scale), the same bits whether the
// hidden layer is kept or formed again for the training accuracy, and
// those of the whole layer when one chunk holds every sample.
TEST_F(OneThread, ChunkedTrainingGivesTheWholeLayersModel) {
  // With chunks of 4096 the samples fall into two full chunks and one of 1808, so the last one is
  // partial.
  const Data s = three_classes(10000, 6);
  for (const bool weighted : {false, true}) {
    std::vector<double> w(s.n);
    // The weights 1, 2, 3 follow i % 3, as the classes do, so each class has one weight
    // throughout.
    for (std::size_t i = 0; i < s.n; ++i) w[i] = 1.0 + static_cast<double>(i % 3);
    const double *wp = weighted ? w.data() : nullptr;
    elm::TrainOptions whole = options();
    whole.chunk = s.n;
    elm::TrainOptions chunked = options();
    chunked.chunk = 4096;
    elm::TrainOptions bounded = chunked;
    // With no bytes allowed for keeping the hidden layer, it must be formed again for the training
    // accuracy. Nothing else differs from the chunked run, so the weights must match to the bit.
    bounded.keep_hidden_bytes = 0;
    elm::TrainInfo iw, ic, ib;
    const elm::Model a = elm::fit(s.X.data(), s.y.data(), s.n, s.d, whole, wp, &iw);
    const elm::Model b = elm::fit(s.X.data(), s.y.data(), s.n, s.d, chunked, wp, &ic);
    const elm::Model c = elm::fit(s.X.data(), s.y.data(), s.n, s.d, bounded, wp, &ib);
    EXPECT_EQ(b.output_weights, c.output_weights);
    EXPECT_EQ(ic.training_accuracy, ib.training_accuracy);
    EXPECT_EQ(iw.training_accuracy, ic.training_accuracy);
    std::vector<double> ya(s.n * 3), yb(s.n * 3);
    elm::decision_function(a, s.X.data(), s.n, ya.data());
    elm::decision_function(b, s.X.data(), s.n, yb.data());
    // ASSERT stops at the first difference; EXPECT could report up to 30000 of them.
    for (std::size_t i = 0; i < ya.size(); ++i) ASSERT_NEAR(ya[i], yb[i], 1e-9) << i;
    // Weighted columns are scaled in blocks that chunks of 4096 keep whole.
    if (weighted) {
      EXPECT_EQ(a.output_weights, b.output_weights);
    }
  }
}

// ridge auto by k-fold: folds by fold id are folds by consecutive runs when
// the ids say so; the chosen ridge is one of the grid and the model solves
// with it on the sums of every fold.
TEST_F(OneThread, KFoldRidgeByFoldIdsOrRuns) {
  const Data s = three_classes(600, 5);
  elm::TrainOptions runs = options();
  runs.ridge_auto = true;
  runs.folds = 4;
  elm::TrainOptions ids = runs;
  // Integer division cuts the 600 samples into runs of 150: sample 149 gives 596 / 600 = 0, sample
  // 150 gives 1 and sample 599 gives 3.
  for (std::size_t i = 0; i < s.n; ++i) ids.fold_of.push_back(static_cast<std::int32_t>(i * 4 / s.n));
  std::string said;
  // Set after ids was copied from runs, so only the first fit logs. Each message replaces the one
  // before, so the text checked below must be in the last one.
  runs.log = [&](std::string_view text) { said = text; };
  const elm::Model a = elm::fit(s.X.data(), s.y.data(), s.n, s.d, runs);
  const elm::Model b = elm::fit(s.X.data(), s.y.data(), s.n, s.d, ids);
  EXPECT_EQ(a.output_weights, b.output_weights);
  EXPECT_NE(said.find("chosen by k-fold validation"), std::string::npos) << said;
  elm::TrainOptions fixed = options();
  // Feeds the chosen ridge back as a fixed one. The outputs should then agree, which shows that
  // the final model is solved on all samples and not on those of some folds.
  fixed.ridge = a.ridge;
  const elm::Model c = elm::fit(s.X.data(), s.y.data(), s.n, s.d, fixed);
  EXPECT_EQ(a.ridge, c.ridge);
  // The weights themselves are ill-conditioned at a small ridge; the
  // outputs are not.
  std::vector<double> ya(s.n * 3), yc(s.n * 3);
  elm::decision_function(a, s.X.data(), s.n, ya.data());
  elm::decision_function(c, s.X.data(), s.n, yc.data());
  for (std::size_t i = 0; i < ya.size(); ++i) ASSERT_NEAR(ya[i], yc[i], 1e-4) << i;
  // Interleaved ids are other folds, another validation.
  for (std::size_t i = 0; i < s.n; ++i) ids.fold_of[i] = static_cast<std::int32_t>(i % 4);
  // Only acceptance is checked, because these folds may well lead to another ridge.
  EXPECT_NO_THROW(elm::fit(s.X.data(), s.y.data(), s.n, s.d, ids));
  // Four folds take the ids 0 to 3, so 4 is the first one out of range and must be refused.
  ids.fold_of[0] = 4;
  EXPECT_THROW(elm::fit(s.X.data(), s.y.data(), s.n, s.d, ids), elm::ModelError);
}

TEST_F(OneThread, GivenClassesMayHoldClassesWithoutSamples) {
  const Data s = three_classes();
  elm::TrainOptions o = options();
  // No sample has label 2, yet the class stays in the model. The list is kept as given, not cut
  // down to the labels found.
  o.classes = {-1, 2, 4, 9};
  const elm::Model m = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o);
  EXPECT_EQ(m.classes, o.classes);
  // The opposite case: the samples still hold label 9, which the list leaves out, so there is no
  // class to train them for.
  o.classes = {-1, 4};
  EXPECT_THROW(elm::fit(s.X.data(), s.y.data(), s.n, s.d, o), elm::ModelError);
}

// Shares reduced to sums, written, read and added give the model of one
// fit over every sample (outputs within 1e-7); partials that do not belong
// together are refused by name.
TEST_F(OneThread, PartialSumsReduceToTheWholeFit) {
  const Data s = three_classes(900, 5);
  elm::TrainOptions o = options();
  // Each share sees only its own samples. Range and classes are given so that all shares scale and
  // order their outputs alike; otherwise their sums could not be added.
  o.range_given = true;
  o.range_min = 0;
  o.range_max = 1000;
  o.classes = {-1, 4, 9};
  const elm::Model whole = elm::fit(s.X.data(), s.y.data(), s.n, s.d, o);
  const std::size_t cut = 400;
  // Trains on the rows from first to first + count - 1 and sends the result through encoding and
  // decoding, so every partial used below has passed through the file format.
  auto share = [&](std::size_t first, std::size_t count, const elm::TrainOptions &opts) {
    elm::PartialSums p = elm::fit_partial(s.X.data() + first * s.d, s.y.data() + first, count,
                                          s.d, opts);
    // The row number serves as the pixel number. The reduction uses these lists to find samples
    // that two partials share.
    for (std::size_t i = first; i < first + count; ++i)
      p.network.training_pixels.push_back(static_cast<std::int64_t>(i));
    // 30 by 30 gives 900 pixels, one for each sample, so every pixel number lies inside the scene.
    p.network.scene_rows = 30;
    p.network.scene_cols = 30;
    return elm::decode_partial(elm::encode_partial(p), "share");
  };
  const std::vector<elm::PartialSums> parts = {share(0, cut, o), share(cut, s.n - cut, o)};
  // Fold 0 holds all 500 samples of the second share: a partial made with these options is a
  // single fold.
  EXPECT_EQ(parts[1].folds[0].samples, static_cast<std::int64_t>(s.n - cut));
  const elm::Model reduced = elm::reduce_partials(parts, {"a.npz", "b.npz"}, o);
  // The input weights come from the seed and not from the samples, so they match exactly. The
  // outputs below only agree to a tolerance, as the sums were added in another order.
  EXPECT_EQ(reduced.input_weights, whole.input_weights);
  EXPECT_EQ(reduced.training_pixels.size(), s.n);
  EXPECT_TRUE(reduced.extra.empty());
  std::vector<double> yw(s.n * 3), yr(s.n * 3);
  elm::decision_function(whole, s.X.data(), s.n, yw.data());
  elm::decision_function(reduced, s.X.data(), s.n, yr.data());
  for (std::size_t i = 0; i < yw.size(); ++i) ASSERT_NEAR(yw[i], yr[i], 1e-7) << i;

  elm::TrainOptions kfold = o;
  kfold.ridge_auto = true;
  EXPECT_GT(elm::reduce_partials(parts, {"a.npz", "b.npz"}, kfold).ridge, 0.0);
  // Validation needs a fold to hold out and another to train on. Two partials provide that, a
  // single one does not.
  EXPECT_THROW(elm::reduce_partials({parts[0]}, {"a.npz"}, kfold), elm::ModelError);

  // Pairs the first share with another partial and expects a refusal that contains the given text.
  // The file names passed along are what the message uses to tell the two apart.
  auto refused = [&](const elm::PartialSums &other, const std::string &problem) {
    try {
      elm::reduce_partials({parts[0], other}, {"a.npz", "b.npz"}, o);
      ADD_FAILURE() << "accepted: " << problem;
    } catch (const elm::ModelError &e) {
      EXPECT_NE(std::string(e.what()).find(problem), std::string::npos) << e.what();
    }
  };
  elm::TrainOptions seed = o;
  seed.seed = 99;
  refused(share(cut, s.n - cut, seed), "b.npz: cannot be added to a.npz: seed 99 against 1234");
  elm::TrainOptions range = o;
  // Scales by 1 / 999 instead of 1 / 1000. Even so small a difference makes the sums belong to
  // different hidden layers.
  range.range_max = 999;
  refused(share(cut, s.n - cut, range), "other scaling constants");
  // Starts one row early, at 399, which is the last row of the first share. Adding both would
  // count that sample twice.
  refused(share(cut - 1, s.n - cut + 1, o), "shares training pixel 399 with a.npz");
  try {
    // Both kinds of file are npz archives, so the decoder has to recognise a model by its content
    // and say so.
    elm::decode_partial(elm::encode_npz(whole), "m.npz");
    ADD_FAILURE() << "a model file read as partial sums";
  } catch (const elm::ModelError &e) {
    EXPECT_NE(std::string(e.what()).find("m.npz: is a model file, not partial sums"),
              std::string::npos);
  }
}

}  // namespace

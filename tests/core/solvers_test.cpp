// The solvers: ridge against the chain, the closed-form leave-one-out
// against refitting without each sample, weights as repeated samples, and
// the failures that must never produce weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/network.hpp"
#include "core/solvers.hpp"

namespace {

using namespace elm::core;
using Matrix = std::vector<double>;

constexpr double kSentinel = 12345.0;

// A small training problem: samples with class-dependent means plus noise,
// a sigmoid hidden layer H (L x Ns) and +1/-1 targets T (K x Ns).
struct Problem {
  int Ns, L, K, d;
  Matrix H, T;

  Problem(int ns, int l, int k, int dim, unsigned seed, double noise = 0.3)
      : Ns(ns), L(l), K(k), d(dim) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> e(0.0, noise);
    Matrix X(static_cast<std::size_t>(Ns) * d), W(static_cast<std::size_t>(L) * d), b(L);
    for (double &w : W) w = u(gen);
    for (double &x : b) x = u(gen);
    T.assign(static_cast<std::size_t>(K) * Ns, -1.0);
    for (int s = 0; s < Ns; ++s) {
      const int c = s % K;
      T[static_cast<std::size_t>(c) * Ns + s] = 1.0;
      for (int j = 0; j < d; ++j) X[static_cast<std::size_t>(s) * d + j] = (j % K == c) + e(gen);
    }
    H.resize(static_cast<std::size_t>(L) * Ns);
    hidden_layer(X.data(), Ns, d, W.data(), b.data(), L, Activation::Sigmoid, H.data());
  }
  double trace() const {
    double t = 0.0;
    for (double h : H) t += h * h;
    return t;
  }
};

double max_rel_diff(const Matrix &a, const Matrix &b) {
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    num = std::max(num, std::fabs(a[i] - b[i]));
    den = std::max(den, std::fabs(b[i]));
  }
  return num / den;
}

// x = A^-1 y for a small dense A (n x n), by Gaussian elimination with
// partial pivoting; y holds k columns (n x k).
Matrix solve_dense(Matrix A, Matrix y, int n, int k) {
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[p * n + c])) p = r;
    for (int j = 0; j < n; ++j) std::swap(A[c * n + j], A[p * n + j]);
    for (int j = 0; j < k; ++j) std::swap(y[c * k + j], y[p * k + j]);
    for (int r = c + 1; r < n; ++r) {
      const double f = A[r * n + c] / A[c * n + c];
      for (int j = c; j < n; ++j) A[r * n + j] -= f * A[c * n + j];
      for (int j = 0; j < k; ++j) y[r * k + j] -= f * y[c * k + j];
    }
  }
  for (int c = n - 1; c >= 0; --c)
    for (int j = 0; j < k; ++j) {
      double v = y[c * k + j];
      for (int i = c + 1; i < n; ++i) v -= A[c * n + i] * y[i * k + j];
      y[c * k + j] = v / A[c * n + c];
    }
  return y;
}

struct Loo {
  double press = 0.0;  // mean squared residual
  double wrong = 0.0;  // fraction of wrong classes
};

// Predicting each sample from a ridge fit (absolute ridge la, primal normal
// equations) on all the others.
Loo brute_force_loo(const Problem &p, double la) {
  Loo loo;
  for (int out = 0; out < p.Ns; ++out) {
    Matrix G(static_cast<std::size_t>(p.L) * p.L, 0.0), R(static_cast<std::size_t>(p.L) * p.K, 0.0);
    for (int s = 0; s < p.Ns; ++s) {
      if (s == out) continue;
      for (int i = 0; i < p.L; ++i) {
        for (int j = 0; j < p.L; ++j) G[i * p.L + j] += p.H[i * p.Ns + s] * p.H[j * p.Ns + s];
        for (int k = 0; k < p.K; ++k) R[i * p.K + k] += p.H[i * p.Ns + s] * p.T[k * p.Ns + s];
      }
    }
    for (int i = 0; i < p.L; ++i) G[i * p.L + i] += la;
    const Matrix beta = solve_dense(G, R, p.L, p.K);
    int guess = 0;
    double top = -HUGE_VAL;
    for (int k = 0; k < p.K; ++k) {
      double y = 0.0;
      for (int i = 0; i < p.L; ++i) y += p.H[i * p.Ns + out] * beta[i * p.K + k];
      const double r = p.T[k * p.Ns + out] - y;
      loo.press += r * r;
      if (y > top) top = y, guess = k;
    }
    loo.wrong += p.T[guess * p.Ns + out] != 1.0;
  }
  loo.press /= static_cast<double>(p.Ns) * p.K;
  loo.wrong /= p.Ns;
  return loo;
}

struct Shape {
  const char *name;
  int Ns, L;
};

class RidgeShapes : public ::testing::TestWithParam<Shape> {};

// Without a ridge, the normal equations give the chain's weights: the
// least-squares solution (primal) or the minimum-norm one (dual).
TEST_P(RidgeShapes, ZeroRidgeEqualsTheChainWithinRounding) {
  const Shape c = GetParam();
  const Problem p(c.Ns, c.L, 4, 6, 1, 1.0);
  Matrix chain(static_cast<std::size_t>(p.L) * p.K), ridge(chain.size());
  ASSERT_TRUE(solve_chain(p.H.data(), p.L, p.Ns, p.T.data(), p.K, chain.data()).ok());
  RidgeInfo info;
  ASSERT_TRUE(
      solve_ridge(p.H.data(), p.L, p.Ns, p.T.data(), p.K, 0.0, ridge.data(), nullptr, &info).ok());
  EXPECT_EQ(info.form, c.Ns >= c.L ? Form::Primal : Form::Dual);
  EXPECT_LT(max_rel_diff(ridge, chain), 1e-7);
}

// The closed form's errors of every grid value are those of refitting
// without each sample, and the choice is the grid's fewest wrong classes,
// then smallest squared error.
TEST_P(RidgeShapes, AutoChoosesTheRidgeOfBruteForceLeaveOneOut) {
  const Shape c = GetParam();
  const Problem p(c.Ns, c.L, 3, 5, 2, 0.6);
  const std::vector<double> grid = {1e-6, 1e-4, 1e-3, 1e-2, 1e-1, 1.0};
  RidgeInfo info;
  Matrix beta(static_cast<std::size_t>(p.L) * p.K);
  ASSERT_TRUE(
      solve_ridge_auto(p.H.data(), p.L, p.Ns, p.T.data(), p.K, grid, beta.data(), &info).ok());
  ASSERT_EQ(info.press.size(), grid.size());
  ASSERT_EQ(info.wrong.size(), grid.size());
  std::size_t best = 0;
  std::vector<Loo> brute;
  for (std::size_t g = 0; g < grid.size(); ++g) {
    brute.push_back(brute_force_loo(p, grid[g] * p.trace() / p.L));
    EXPECT_NEAR(info.press[g], brute[g].press, 1e-6 * brute[g].press) << "ridge " << grid[g];
    EXPECT_EQ(info.wrong[g], brute[g].wrong) << "ridge " << grid[g];
    if (brute[g].wrong < brute[best].wrong ||
        (brute[g].wrong == brute[best].wrong && brute[g].press < brute[best].press))
      best = g;
  }
  // The case is made so that the errors differ along the grid.
  EXPECT_NE(brute.front().wrong, brute.back().wrong);
  EXPECT_GT(best, 0u) << "the case must not choose the grid's end";
  EXPECT_LT(best, grid.size() - 1) << "the case must not choose the grid's end";
  EXPECT_EQ(info.lambda, grid[best]);

  // The weights are those of a plain solve with the chosen ridge.
  Matrix plain(beta.size());
  ASSERT_TRUE(solve_ridge(p.H.data(), p.L, p.Ns, p.T.data(), p.K, info.lambda, plain.data()).ok());
  EXPECT_EQ(0, std::memcmp(plain.data(), beta.data(), beta.size() * sizeof(double)));
}

INSTANTIATE_TEST_SUITE_P(Forms, RidgeShapes,
                         ::testing::Values(Shape{"Primal", 60, 12}, Shape{"Dual", 25, 40}),
                         [](const auto &info) { return std::string(info.param.name); });

// Integer weights act as repeated samples. Twice every sample of a dual
// problem (25 samples, 40 neurons) becomes a primal one (50 samples): the
// ridge means the same in both forms.
TEST(Ridge, WeightsActAsRepeatedSamplesInEitherForm) {
  const Problem p(25, 40, 3, 5, 3);
  std::vector<double> w(p.Ns);
  for (int s = 0; s < p.Ns; ++s) w[s] = 1 + s % 3;
  Problem rep = p;
  rep.Ns = 0;
  for (double x : w) rep.Ns += static_cast<int>(x);
  rep.H.assign(static_cast<std::size_t>(p.L) * rep.Ns, 0.0);
  rep.T.assign(static_cast<std::size_t>(p.K) * rep.Ns, 0.0);
  for (int s = 0, r = 0; s < p.Ns; ++s)
    for (int copy = 0; copy < w[s]; ++copy, ++r) {
      for (int i = 0; i < p.L; ++i) rep.H[i * rep.Ns + r] = p.H[i * p.Ns + s];
      for (int k = 0; k < p.K; ++k) rep.T[k * rep.Ns + r] = p.T[k * p.Ns + s];
    }
  for (const double lambda : {1e-4, 1e-1}) {
    Matrix weighted(static_cast<std::size_t>(p.L) * p.K), repeated(weighted.size());
    RidgeInfo wi, ri;
    ASSERT_TRUE(
        solve_ridge(p.H.data(), p.L, p.Ns, p.T.data(), p.K, lambda, weighted.data(), w.data(), &wi)
            .ok());
    ASSERT_TRUE(solve_ridge(rep.H.data(), rep.L, rep.Ns, rep.T.data(), rep.K, lambda,
                            repeated.data(), nullptr, &ri)
                    .ok());
    EXPECT_EQ(wi.form, Form::Dual);
    EXPECT_EQ(ri.form, Form::Primal);
    EXPECT_NEAR(wi.lambda_abs, ri.lambda_abs, 1e-12 * ri.lambda_abs);
    EXPECT_LT(max_rel_diff(weighted, repeated), 1e-8) << "ridge " << lambda;
  }
}

// Every failure leaves the weights as they were.
TEST(Ridge, FailuresSayWhichAndWriteNoWeights) {
  const Problem p(30, 10, 3, 4, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    Code code;
    Problem problem;
    double lambda;
    std::vector<double> w;
  };
  std::vector<Case> cases;
  cases.push_back({"NaN in the hidden layer", Code::NonFinite, p, 1e-3, {}});
  cases.back().problem.H[17] = nan;
  cases.push_back({"infinite target", Code::NonFinite, p, 1e-3, {}});
  cases.back().problem.T[5] = -inf;
  cases.push_back({"zero weight", Code::NonFinite, p, 1e-3, std::vector<double>(p.Ns, 1.0)});
  cases.back().w[3] = 0.0;
  cases.push_back({"negative ridge", Code::BadArgument, p, -1.0, {}});
  cases.push_back({"NaN ridge", Code::BadArgument, p, nan, {}});
  // Two equal neurons: H H^T is singular in the primal form...
  cases.push_back({"primal singular Gram", Code::NotFactorable, p, 0.0, {}});
  for (int s = 0; s < p.Ns; ++s) cases.back().problem.H[1 * p.Ns + s] = p.H[s];
  // ...and two equal samples make H^T H singular in the dual form.
  const Problem q(8, 20, 2, 4, 5);
  cases.push_back({"dual singular Gram", Code::NotFactorable, q, 0.0, {}});
  for (int i = 0; i < q.L; ++i) cases.back().problem.H[i * q.Ns + 1] = q.H[i * q.Ns];
  cases.push_back({"hidden layer of zeros", Code::NotFactorable, p, 1e-3, {}});
  std::fill(cases.back().problem.H.begin(), cases.back().problem.H.end(), 0.0);

  for (Case &c : cases) {
    Problem &pr = c.problem;
    Matrix beta(static_cast<std::size_t>(pr.L) * pr.K, kSentinel);
    const double *w = c.w.empty() ? nullptr : c.w.data();
    const Status s =
        solve_ridge(pr.H.data(), pr.L, pr.Ns, pr.T.data(), pr.K, c.lambda, beta.data(), w);
    EXPECT_EQ(s.code, c.code) << c.name << ": " << s.what;
    EXPECT_NE(std::string(s.what), "") << c.name;
    EXPECT_TRUE(std::all_of(beta.begin(), beta.end(), [](double x) { return x == kSentinel; }))
        << c.name;
    if (c.code == Code::NotFactorable || c.lambda < 0 || std::isnan(c.lambda)) continue;
    const Status a =
        solve_ridge_auto(pr.H.data(), pr.L, pr.Ns, pr.T.data(), pr.K, {}, beta.data(), nullptr, w);
    EXPECT_EQ(a.code, c.code) << c.name << " (auto)";
  }
}

// With two equal neurons the Gram matrix is singular: a ridge too small to
// mend it is no candidate, and a grid of nothing else is refused.
TEST(Ridge, AutoPassesOverRidgesThatLeaveTheGramSingular) {
  Problem p(60, 12, 3, 5, 7);
  for (int s = 0; s < p.Ns; ++s) p.H[1 * p.Ns + s] = p.H[s];
  RidgeInfo info;
  Matrix beta(static_cast<std::size_t>(p.L) * p.K, kSentinel);
  ASSERT_TRUE(solve_ridge_auto(p.H.data(), p.L, p.Ns, p.T.data(), p.K, {1e-18, 1e-3, 1e-1},
                               beta.data(), &info)
                  .ok());
  EXPECT_TRUE(std::isinf(info.press[0]));
  EXPECT_GE(info.lambda, 1e-3);
  EXPECT_EQ(
      solve_ridge_auto(p.H.data(), p.L, p.Ns, p.T.data(), p.K, {1e-18}, beta.data(), &info).code,
      Code::NotFactorable);
}

TEST(Ridge, GridValuesMustBePositive) {
  const Problem p(30, 10, 3, 4, 6);
  RidgeInfo info;
  EXPECT_EQ(choose_ridge(p.H.data(), p.L, p.Ns, p.T.data(), p.K, {1e-3, 0.0}, &info).code,
            Code::BadArgument);
}

// ---- Sums over chunks.

// Columns [first, first + count) of a K x Ns or L x Ns matrix.
GramSums sums_of(const Problem &p, const std::vector<std::pair<int, int>> &chunks,
                 const double *w = nullptr) {
  GramSums s;
  EXPECT_TRUE(make_sums(p.L, p.K, &s).ok());
  for (const auto &[first, count] : chunks) {
    const Status st = add_samples(p.H.data() + first, p.Ns, p.T.data() + first, p.Ns, count,
                                  w ? w + first : nullptr, &s);
    EXPECT_TRUE(st.ok()) << st.what;
  }
  return s;
}

class SumsWeighted : public ::testing::TestWithParam<bool> {};

// One call over every sample gives solve_ridge's bits; any chunking gives
// the same weights to rounding, and sums of parts add up to the whole.
TEST_P(SumsWeighted, OneChunkGivesTheBitsOfSolveRidgeAndChunksTheSameToRounding) {
  const Problem p(1300, 30, 4, 6, 5);
  std::vector<double> weights(p.Ns);
  for (int s = 0; s < p.Ns; ++s) weights[s] = 0.5 + s % 4;
  const double *w = GetParam() ? weights.data() : nullptr;
  Matrix plain(static_cast<std::size_t>(p.L) * p.K), one(plain.size()), chunked(plain.size()),
      halves(plain.size());
  ASSERT_TRUE(solve_ridge(p.H.data(), p.L, p.Ns, p.T.data(), p.K, 1e-6, plain.data(), w).ok());
  RidgeInfo info;
  ASSERT_TRUE(solve_sums(sums_of(p, {{0, p.Ns}}, w), 1e-6, one.data(), &info).ok());
  EXPECT_EQ(0, std::memcmp(plain.data(), one.data(), one.size() * sizeof(double)));
  EXPECT_EQ(info.form, Form::Primal);
  ASSERT_TRUE(
      solve_sums(sums_of(p, {{0, 512}, {512, 100}, {612, 688}}, w), 1e-6, chunked.data()).ok());
  EXPECT_LT(max_rel_diff(chunked, plain), 1e-9);
  GramSums a = sums_of(p, {{0, 700}}, w), b = sums_of(p, {{700, 600}}, w);
  ASSERT_TRUE(add_sums(b, &a).ok());
  EXPECT_EQ(a.samples, p.Ns);
  double weight = 0;
  for (int s = 0; s < p.Ns; ++s) weight += w ? w[s] : 1.0;
  EXPECT_NEAR(a.weight, weight, 1e-9);
  EXPECT_NEAR(a.target_squares, weight * p.K, 1e-9);  // +1 / -1 targets
  ASSERT_TRUE(solve_sums(a, 1e-6, halves.data()).ok());
  EXPECT_LT(max_rel_diff(halves, plain), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Sums, SumsWeighted, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Weighted" : "Unweighted"; });

// The k-fold errors from sums alone are those of refitting without each
// fold and measuring on it; the choice is the smallest of them.
TEST(Sums, KFoldFromSumsEqualsRefittingEachFold) {
  const Problem p(240, 20, 3, 5, 7, 0.8);
  const std::vector<double> grid = {1e-8, 1e-6, 1e-4, 1e-2, 1.0};
  const std::vector<std::pair<int, int>> folds = {{0, 70}, {70, 90}, {160, 80}};
  std::vector<GramSums> sums;
  for (const auto &f : folds) sums.push_back(sums_of(p, {f}));
  RidgeInfo info;
  const Status st = choose_ridge_folds(sums, grid, &info);
  ASSERT_TRUE(st.ok()) << st.what;
  ASSERT_EQ(info.press.size(), grid.size());
  std::size_t best = 0;
  std::vector<double> brute(grid.size(), 0.0);
  for (std::size_t g = 0; g < grid.size(); ++g) {
    for (const auto &[first, count] : folds) {
      // The other samples, refitted with the relative ridge.
      Problem in = p;
      in.Ns = p.Ns - count;
      in.H.clear();
      in.T.clear();
      for (int r = 0; r < p.L; ++r)
        for (int s = 0; s < p.Ns; ++s)
          if (s < first || s >= first + count) in.H.push_back(p.H[r * p.Ns + s]);
      for (int k = 0; k < p.K; ++k)
        for (int s = 0; s < p.Ns; ++s)
          if (s < first || s >= first + count) in.T.push_back(p.T[k * p.Ns + s]);
      Matrix beta(static_cast<std::size_t>(p.L) * p.K);
      ASSERT_TRUE(solve_ridge(in.H.data(), in.L, in.Ns, in.T.data(), in.K, grid[g], beta.data())
                      .ok());
      for (int s = first; s < first + count; ++s)
        for (int k = 0; k < p.K; ++k) {
          double y = 0.0;
          for (int i = 0; i < p.L; ++i) y += p.H[i * p.Ns + s] * beta[i * p.K + k];
          brute[g] += (p.T[k * p.Ns + s] - y) * (p.T[k * p.Ns + s] - y);
        }
    }
    brute[g] /= static_cast<double>(p.Ns) * p.K;
    EXPECT_NEAR(info.press[g], brute[g], 1e-6 * brute[g]) << "ridge " << grid[g];
    if (brute[g] <= brute[best]) best = g;
  }
  EXPECT_NE(brute.front(), brute.back());
  EXPECT_EQ(info.lambda, grid[best]);
  EXPECT_TRUE(info.wrong.empty());
}

TEST(Sums, RefusesWhatCannotBeAddedOrValidated) {
  const Problem p(50, 10, 3, 4, 9);
  GramSums a = sums_of(p, {{0, 50}}), other;
  ASSERT_TRUE(make_sums(11, 3, &other).ok());
  EXPECT_EQ(add_sums(other, &a).code, Code::BadArgument);
  RidgeInfo info;
  EXPECT_EQ(choose_ridge_folds({a}, {}, &info).code, Code::BadArgument);  // one fold
  GramSums empty;
  ASSERT_TRUE(make_sums(10, 3, &empty).ok());
  EXPECT_EQ(choose_ridge_folds({a, empty}, {}, &info).code, Code::BadArgument);
  Matrix H = p.H;
  H[3] = NAN;
  EXPECT_EQ(add_samples(H.data(), p.Ns, p.T.data(), p.Ns, p.Ns, nullptr, &a).code,
            Code::NonFinite);
  Matrix beta(30, kSentinel);
  EXPECT_EQ(solve_sums(empty, 1e-6, beta.data()).code, Code::NotFactorable);
  EXPECT_EQ(beta[0], kSentinel);
}

}  // namespace

// ELM training and classification: the random draw, the fit, the outputs'
// orientation, messages, and the failures that must not look like results.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/network.hpp"
#include "core/solvers.hpp"
#include "libreriaFunciones.h"
#include "sanitizer.hpp"
#include "standin.hpp"

namespace {

const double kSentinel = 12345.0;
using Matrix = std::vector<double>;

// A small problem: patterns (Ns x d) in [0, 1], targets (K x Ns) coded +1/-1.
struct Problem {
  int Ns, L, K, d;
  Matrix P, T;

  Problem(int ns, int l, int k, int dim, unsigned seed) : Ns(ns), L(l), K(k), d(dim) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    P.resize(static_cast<std::size_t>(Ns) * d);
    for (double &x : P) x = unit(gen);
    T.assign(static_cast<std::size_t>(K) * Ns, -1.0);
    for (int s = 0; s < Ns; ++s) T[(s % K) * Ns + s] = 1.0;
  }
};

// The caller's arrays of a network and its training output.
struct Network {
  Matrix W, b, beta, Y;
  int fallo = 0;

  explicit Network(const Problem &p)
      : W(static_cast<std::size_t>(p.L) * p.d, kSentinel),
        b(p.L, kSentinel),
        beta(static_cast<std::size_t>(p.L) * p.K, kSentinel),
        Y(static_cast<std::size_t>(p.Ns) * p.K, kSentinel) {}

  void train(Problem &p, int N = 1, int tipo = 0) {
    char fPesos[100] = {0}, fDesviaciones[100] = {0};
    entrenamientoELM(Y.data(), p.Ns, p.L, p.K, p.d, p.T.data(), p.P.data(), W.data(), beta.data(),
                     b.data(), N, tipo, fPesos, fDesviaciones, &fallo);
  }

  Matrix classify(Problem &p, Matrix &patterns, int Nt, int N = 1) {
    Matrix out(static_cast<std::size_t>(Nt) * p.K, kSentinel);
    clasificacionELM(out.data(), Nt, p.L, p.K, p.d, patterns.data(), W.data(), beta.data(),
                     b.data(), N);
    return out;
  }
};

double max_diff(const Matrix &a, const Matrix &b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Hidden-layer response (L x Ns) of a network by the definition.
Matrix hidden(const Problem &p, const Network &n) {
  Matrix H(static_cast<std::size_t>(p.L) * p.Ns);
  for (int h = 0; h < p.L; ++h)
    for (int s = 0; s < p.Ns; ++s) {
      double x = n.b[h];
      for (int e = 0; e < p.d; ++e) x += n.W[h * p.d + e] * p.P[s * p.d + e];
      H[h * p.Ns + s] = 1.0 / (1.0 + std::exp(-x));
    }
  return H;
}

// A drawn network (tipo 0): every weight in [-1, 1) and every bias in
// [0, 1), all written, and spread over their ranges rather than repeated.
TEST(TrainingTest, DrawnWeightsAndBiasesFillTheirRanges) {
  Problem p(60, 200, 3, 25, 1);
  Network n(p);
  n.train(p);
  ASSERT_EQ(n.fallo, 0);
  const auto check = [](const Matrix &v, double lo, double hi, const char *what) {
    double mean = 0.0;
    for (double x : v) {
      EXPECT_GE(x, lo) << what;
      EXPECT_LT(x, hi) << what;
      mean += x / static_cast<double>(v.size());
    }
    Matrix sorted = v;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << what;
    // Far from either end: a uniform mean over this many values.
    EXPECT_NEAR(mean, (lo + hi) / 2, (hi - lo) / 8) << what;
    EXPECT_LT(sorted.front(), lo + (hi - lo) / 4) << what;
    EXPECT_GT(sorted.back(), hi - (hi - lo) / 4) << what;
  };
  check(n.W, -1.0, 1.0, "input weights");
  check(n.b, 0.0, 1.0, "biases");
}

TEST(TrainingTest, TwoTrainingsInOneSecondDrawTheSameNetwork) {
  Problem p(12, 6, 3, 4, 2);
  Network first(p), second(p);
  std::time_t before, after;
  do {
    before = std::time(nullptr);
    first.train(p);
    second.train(p);
    after = std::time(nullptr);
  } while (before != after);
  EXPECT_EQ(first.W, second.W);
  EXPECT_EQ(first.b, second.b);
  EXPECT_EQ(first.beta, second.beta);
  EXPECT_EQ(first.Y, second.Y);
}

TEST(TrainingTest, GivenNetworkIsKeptAndReproducible) {
  Problem p(15, 5, 2, 3, 3);
  Network first(p), second(p);
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (double &w : first.W) w = dist(gen);
  for (double &b : first.b) b = dist(gen);
  second.W = first.W;
  second.b = first.b;
  const Matrix givenW = first.W, givenB = first.b;
  first.train(p, 1, 1);
  second.train(p, 1, 7);
  ASSERT_EQ(first.fallo, 0);
  EXPECT_EQ(first.W, second.W);
  EXPECT_EQ(first.b, second.b);
  EXPECT_EQ(first.beta, second.beta);
  EXPECT_EQ(first.Y, second.Y);
  EXPECT_EQ(first.W, givenW);  // used as given, not drawn
  EXPECT_EQ(first.b, givenB);
}

struct FitCase {
  const char *name;
  int Ns, L, K, d;
};

void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }

class FitTest : public ::testing::TestWithParam<FitCase> {};

// A fixed network (trained with tipo 1), so that the conditioning does not
// depend on the clock's seed.
void fix_network(Network &n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> weight(-1.0, 1.0), bias(0.0, 1.0);
  for (double &w : n.W) w = weight(gen);
  for (double &x : n.b) x = bias(gen);
}

// L >= Ns reproduces the targets; L < Ns leaves a residual orthogonal to
// the hidden-layer response (least squares). Either way classifying the
// training patterns gives Y back, and each call shows "sigmoide\n" once.
TEST_P(FitTest, FitsTargetsAndClassificationGivesYBack) {
  const FitCase c = GetParam();
  Problem p(c.Ns, c.L, c.K, c.d, 5);
  Network n(p);
  fix_network(n, 11);
  host::MessageCapture capture;
  n.train(p, 1, 1);
  ASSERT_EQ(n.fallo, 0);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"sigmoide\n"});

  Matrix Tt(static_cast<std::size_t>(p.Ns) * p.K);  // T^T, Ns x K like Y
  for (int s = 0; s < p.Ns; ++s)
    for (int k = 0; k < p.K; ++k) Tt[s * p.K + k] = p.T[k * p.Ns + s];
  if (c.L >= c.Ns) {
    EXPECT_LT(max_diff(n.Y, Tt), 1e-6);
  } else {
    const Matrix H = hidden(p, n);
    for (int h = 0; h < p.L; ++h)
      for (int k = 0; k < p.K; ++k) {
        double dot = 0.0;
        for (int s = 0; s < p.Ns; ++s)
          dot += H[h * p.Ns + s] * (n.Y[s * p.K + k] - Tt[s * p.K + k]);
        EXPECT_NEAR(dot, 0.0, 1e-6) << "hidden " << h << " output " << k;
      }
  }

  capture.clear();
  const Matrix Ytest = n.classify(p, p.P, p.Ns);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"sigmoide\n"});
  EXPECT_LT(max_diff(Ytest, n.Y), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FitTest,
                         ::testing::Values(FitCase{"MoreHiddenThanSamples", 10, 20, 3, 5},
                                           FitCase{"AsManyHiddenAsSamples", 8, 8, 2, 4},
                                           FitCase{"FewerHiddenThanSamples", 40, 6, 3, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// core's chain solve gives the plug-in's output weights bit for bit for
// the same network and samples, on both sides of the pseudo-inverse.
TEST_P(FitTest, CoreChainSolveGivesTheTrainingsOutputWeights) {
  const FitCase c = GetParam();
  Problem p(c.Ns, c.L, c.K, c.d, 7);
  Network n(p);
  fix_network(n, 12);
  host::MessageCapture capture;
  n.train(p, 1, 1);
  ASSERT_EQ(n.fallo, 0);

  Matrix H(static_cast<std::size_t>(p.L) * p.Ns);
  elm::core::hidden_layer(p.P.data(), p.Ns, p.d, n.W.data(), n.b.data(), p.L,
                          elm::core::Activation::Sigmoid, H.data());
  Matrix beta(n.beta.size(), kSentinel);
  ASSERT_TRUE(elm::core::solve_chain(H.data(), p.L, p.Ns, p.T.data(), p.K, beta.data()).ok());
  EXPECT_EQ(0, std::memcmp(beta.data(), n.beta.data(), beta.size() * sizeof(double)));
}

TEST(TrainingTest, RankDeficientHiddenLayerFailsLeavingOutputsUnwritten) {
  Problem p(4, 2, 2, 3, 6);
  Network n(p);
  std::fill(n.W.begin(), n.W.end(), 0.0);  // H = 0.5 everywhere: Gram [[1, 1], [1, 1]]
  std::fill(n.b.begin(), n.b.end(), 0.0);
  host::MessageCapture capture;
  n.train(p, 1, 1);
  EXPECT_EQ(n.fallo, 1);
  ASSERT_EQ(capture.lines().size(), 6u);
  EXPECT_EQ(capture.lines()[0], "sigmoide\n");
  EXPECT_EQ(capture.lines()[1], "\tDPOTRF INFO=2 \n");
  EXPECT_EQ(n.beta, Matrix(n.beta.size(), kSentinel));
  EXPECT_EQ(n.Y, Matrix(n.Y.size(), kSentinel));
}

TEST(ActivationCodeTest, UnknownCodeFailsTrainingAndDecidesNothingInClassification) {
  for (int code : {0, 5}) {
    Problem p(10, 4, 2, 3, 7);
    Network n(p);
    host::MessageCapture capture;
    n.train(p, code);
    EXPECT_EQ(n.fallo, 1) << code;
    const std::string says = "Unknown activation function " + std::to_string(code) + "\n";
    EXPECT_EQ(capture.lines(), std::vector<std::string>{says});
    EXPECT_EQ(n.beta, Matrix(n.beta.size(), kSentinel));
    EXPECT_EQ(n.Y, Matrix(n.Y.size(), kSentinel));

    Network good(p);
    good.train(p);
    ASSERT_EQ(good.fallo, 0);
    capture.clear();
    const Matrix Ytest = good.classify(p, p.P, p.Ns, code);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{says});
    for (double y : Ytest) EXPECT_TRUE(std::isnan(y)) << code;
  }
}

// Other activations flow through training and classification alike.
TEST(ActivationCodeTest, EveryKnownCodeTrainsAndClassifies) {
  const char *messages[] = {"sigmoide\n", "seno\n", "tangente\n", "activacionEELM\n"};
  for (int code = 1; code <= 4; ++code) {
    Problem p(8, 12, 2, 3, 8);
    Network n(p);
    host::MessageCapture capture;
    n.train(p, code);
    ASSERT_EQ(n.fallo, 0) << code;
    const Matrix Ytest = n.classify(p, p.P, p.Ns, code);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{messages[code - 1], messages[code - 1]}));
    EXPECT_LT(max_diff(Ytest, n.Y), 1e-12) << code;
  }
}

// Caps the address space at what is in use plus `extra` bytes.
void limit_address_space(rlim_t extra) {
  long pages = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + extra;
  const struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}

// One hidden neuron over 8M samples: training's hidden layer is 64 MB, so
// under a limit of 32 MB more it cannot be obtained; classification holds
// one block of pixels (about 2 MB), too much under 1 MB more. These run in
// the child of a death test; the exit status says whether it held.
constexpr int kManySamples = 8 << 20;

void warm_up_blas(Problem &p, Network &n) {
  Matrix tmp(static_cast<std::size_t>(p.Ns));  // OpenBLAS takes its buffers at first use
  producto_lapack(n.W.data(), p.P.data(), tmp.data(), 1, 1, p.Ns, 0, 1);
}

void training_out_of_memory_child() {
  alarm(30);
  Problem p(kManySamples, 1, 1, 1, 9);
  Network n(p);
  n.W = {0.5};
  n.b = {0.1};
  warm_up_blas(p, n);
  host::MessageCapture capture;
  limit_address_space(32u << 20);
  n.train(p, 1, 1);
  const bool ok = n.fallo == 1 && capture.lines() == std::vector<std::string>{"no memoria \n"} &&
                  n.beta[0] == kSentinel && n.Y[0] == kSentinel;
  std::_Exit(ok ? 0 : 1);
}

void classification_out_of_memory_child() {
  alarm(30);
  Problem p(kManySamples, 1, 1, 1, 10);
  Network n(p);
  n.W = {0.5};
  n.b = {0.1};
  n.beta = {2.0};
  warm_up_blas(p, n);
  Matrix Ytest(kManySamples, kSentinel);
  host::MessageCapture capture;
  limit_address_space(1u << 20);
  clasificacionELM(Ytest.data(), kManySamples, 1, 1, 1, p.P.data(), n.W.data(), n.beta.data(),
                   n.b.data(), 1);
  bool ok = capture.lines() == std::vector<std::string>{"no memoria \n"};
  for (double y : Ytest) ok = ok && std::isnan(y);
  std::_Exit(ok ? 0 : 1);
}

TEST(EngineDeathTest, OutOfMemoryIsReportedAndLeavesNoFakeResult) {
#ifdef ELM_UNDER_ASAN
  GTEST_SKIP() << "address-space limits do not mix with AddressSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(training_out_of_memory_child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(classification_out_of_memory_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

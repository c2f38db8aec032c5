// Matrix kernels, activations, the dispatcher and the sort comparison.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libreriaFunciones.h"
#include "standin.hpp"

namespace {

// Compares the matrix product and sum, the activations and the sort comparison with values worked
// out here. The product is checked against a triple loop written from the definition, and the
// activations against a table of inputs, outputs and messages, once by direct call and once
// through funcActivacion. Product and activation outputs start as NaN or a known number, so that a
// kernel that reads old content or skips an element is noticed.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> random_matrix(int rows, int cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> m(static_cast<std::size_t>(rows) * cols);
  for (double &x : m) x = dist(gen);
  return m;
}

// op(A) * op(B) by the definition, A and B in the stored shapes the flags imply.
std::vector<double> naive_product(const std::vector<double> &A, const std::vector<double> &B, int m,
                                  int p, int n, bool ta, bool tb) {
  std::vector<double> C(static_cast<std::size_t>(m) * n, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int e = 0; e < p; ++e) {
        // A transposed operand is stored with its shape swapped, A as p x m and B as n x p. With m
        // = 3 and p = 5, element (2, 1) of op(A) is A[1 * 3 + 2] = A[5] when transposed and A[2 *
        // 5 + 1] = A[11] when not.
        const double a = ta ? A[e * m + i] : A[i * p + e];
        const double b = tb ? B[j * p + e] : B[e * n + j];
        s += a * b;
      }
      C[i * n + j] = s;
    }
  return C;
}

struct ProductCase {
  int m, p, n, transA, transB;
};

// GoogleTest finds this by argument-dependent lookup and prints the case with it instead of its
// raw bytes.
void PrintTo(const ProductCase &c, std::ostream *os) {
  *os << c.m << "x" << c.p << "x" << c.n << " trans " << c.transA << "," << c.transB;
}

class ProductTest : public ::testing::TestWithParam<ProductCase> {};

TEST_P(ProductTest, MatchesNaiveLoopAndIgnoresEarlierC) {
  const ProductCase c = GetParam();
  // Only 1 means transpose, so the cases with flag 2 expect the plain product.
  const bool ta = c.transA == 1, tb = c.transB == 1;
  // The element count is the same for either stored shape, so the random data need not follow the
  // flags.
  std::vector<double> A = random_matrix(c.m, c.p, 1);
  std::vector<double> B = random_matrix(c.p, c.n, 2);
  // NaN times zero is still NaN, so even scaling the old C by zero would spoil the result.
  std::vector<double> C(static_cast<std::size_t>(c.m) * c.n, kNaN);
  producto_lapack(A.data(), B.data(), C.data(), c.m, c.p, c.n, c.transA, c.transB);
  const std::vector<double> want = naive_product(A, B, c.m, c.p, c.n, ta, tb);
  for (std::size_t i = 0; i < C.size(); ++i) EXPECT_NEAR(C[i], want[i], 1e-12) << "element " << i;
}

// Distinct m, p, n so that a wrong leading dimension or a swapped shape shows.
INSTANTIATE_TEST_SUITE_P(AllTransposes, ProductTest,
                         ::testing::Values(ProductCase{3, 5, 4, 0, 0}, ProductCase{3, 5, 4, 1, 0},
                                           ProductCase{3, 5, 4, 0, 1}, ProductCase{3, 5, 4, 1, 1},
                                           ProductCase{3, 5, 4, 2, 0}, ProductCase{3, 5, 4, 2, 1},
                                           ProductCase{2, 3, 2, 1, 0}, ProductCase{1, 7, 1, 0, 1}));

TEST(ProductTest, TransposeFlagTwoActsAsZero) {
  std::vector<double> A = random_matrix(4, 3, 3), B = random_matrix(3, 2, 4);
  std::vector<double> C0(8, kNaN), C2(8, kNaN);
  producto_lapack(A.data(), B.data(), C0.data(), 4, 3, 2, 0, 0);
  producto_lapack(A.data(), B.data(), C2.data(), 4, 3, 2, 2, 2);
  // NaN is unequal to itself, so this equality also proves that both calls wrote every element.
  EXPECT_EQ(C0, C2);
}

TEST(SumTest, AddsElementwiseAndZeroCountChangesNothing) {
  std::vector<double> A = {1.0, -2.0, 0.5}, B = {10.0, 20.0, 30.0};
  suma_lapack(A.data(), B.data(), 3);
  // The sum goes into the second argument. These values are exact in binary, so no tolerance is
  // needed.
  EXPECT_EQ(B, (std::vector<double>{11.0, 18.0, 30.5}));
  EXPECT_EQ(A, (std::vector<double>{1.0, -2.0, 0.5}));
  suma_lapack(A.data(), B.data(), 0);
  EXPECT_EQ(B, (std::vector<double>{11.0, 18.0, 30.5}));
}

using Activation = void (*)(double *, double *, int);

// An activation with its two ways in, the code for funcActivacion and the function itself. The
// name only labels the test and may differ from the message: tangenteh prints "tangente".
struct ActivationCase {
  const char *name;
  int code;
  Activation fn;
  const char *message;
  std::vector<std::pair<double, double>> values;  // input, expected output
};

const std::vector<ActivationCase> &activation_cases() {
  // The far inputs have exact results: for -1000 the sigmoid divides 1 by an overflowed exp(1000),
  // giving 0, and for 30 the Gaussian's exp(-900) underflows to 0.
  static const std::vector<ActivationCase> cases = {
      {"sigmoide",
       1,
       sigmoide,
       "sigmoide\n",
       {{0.0, 0.5}, {-1000.0, 0.0}, {1000.0, 1.0}, {2.0, 1.0 / (1.0 + std::exp(-2.0))}}},
      {"seno", 2, seno, "seno\n", {{0.0, 0.0}, {M_PI / 2, 1.0}, {-1.0, std::sin(-1.0)}}},
      {"tangenteh",
       3,
       tangenteh,
       "tangente\n",
       {{0.0, 0.0}, {1.0, std::tanh(1.0)}, {-1000.0, -1.0}, {1000.0, 1.0}}},
      {"activacionEELM",
       4,
       activacionEELM,
       "activacionEELM\n",
       {{0.0, 1.0}, {30.0, 0.0}, {-30.0, 0.0}, {1.5, std::exp(-2.25)}}},
  };
  return cases;
}

void PrintTo(const ActivationCase &c, std::ostream *os) { *os << c.name; }

class ActivationTest : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(ActivationTest, ValuesAndOneMessagePerCall) {
  const ActivationCase &c = GetParam();
  std::vector<double> in, want;
  for (const auto &v : c.values) {
    in.push_back(v.first);
    want.push_back(v.second);
  }
  const int m = static_cast<int>(in.size());
  // The first pass calls the function directly, the second goes through funcActivacion with its
  // code; both must give the same values and message.
  for (int via_dispatcher = 0; via_dispatcher < 2; ++via_dispatcher) {
    host::MessageCapture capture;
    std::vector<double> out(in.size(), kNaN);
    if (via_dispatcher)
      funcActivacion(c.code, out.data(), in.data(), m);
    else
      c.fn(out.data(), in.data(), m);
    ASSERT_EQ(capture.lines(), std::vector<std::string>{c.message});
    // EXPECT_DOUBLE_EQ accepts a distance of 4 units in the last place, room for an exp that
    // rounds differently.
    for (int i = 0; i < m; ++i) EXPECT_DOUBLE_EQ(out[i], want[i]) << c.name << "(" << in[i] << ")";

    // An empty call still prints its message, once, and writes nothing.
    capture.clear();
    double untouched = 42.0;
    if (via_dispatcher)
      funcActivacion(c.code, &untouched, in.data(), 0);
    else
      c.fn(&untouched, in.data(), 0);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.message});
    EXPECT_EQ(untouched, 42.0);
  }
}

// The lambda's result becomes part of the test name, so names in the table must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(AllFunctions, ActivationTest, ::testing::ValuesIn(activation_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DispatcherTest, UnknownCodesPrintNothingAndLeaveH) {
  // 0 and 5 are the neighbours of the valid codes 1 to 4.
  for (int code : {0, 5, -1}) {
    host::MessageCapture capture;
    std::vector<double> in = {0.0, 1.0}, out = {7.0, 8.0};
    funcActivacion(code, out.data(), in.data(), 2);
    EXPECT_TRUE(capture.lines().empty()) << "code " << code;
    EXPECT_EQ(out, (std::vector<double>{7.0, 8.0})) << "code " << code;
  }
}

// The expected result is a - b cut towards zero, then held within the int range. So 1.0 against
// 1.9 gives 0, and 3.0 against -4.0 gives 7, not just a sign. A NaN difference, which inf - inf
// also produces, counts as equal.
TEST(CompareTest, TruncatedDifferenceClampedAndNaNEqual) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b;
    int want;
  };
  const Case cases[] = {
      {2.0, 1.0, 1},
      {1.0, 2.0, -1},
      {1.0, 1.9, 0},
      {-1.5, 0.0, -1},
      {5.0, 5.0, 0},
      {3.0, -4.0, 7},
      {1e300, -1e300, INT_MAX},
      {-1e300, 1e300, INT_MIN},
      {2147483647.5, 0.0, INT_MAX},
      {2147483648.0, 0.0, INT_MAX},
      {-2147483648.9, 0.0, INT_MIN},
      {-3e9, 0.0, INT_MIN},
      {inf, 0.0, INT_MAX},
      {0.0, inf, INT_MIN},
      {kNaN, 1.0, 0},
      {1.0, kNaN, 0},
      {inf, inf, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(qSortComparar(&c.a, &c.b), c.want) << c.a << " vs " << c.b;
}

// qsort needs a consistent order, which this comparison gives for whole numbers. Among fractions,
// 1.0 ties with 1.9 and 1.9 with 2.8, yet 1.0 comes before 2.8.
TEST(CompareTest, SortsLabelsAscendingWithQsort) {
  std::vector<double> v = {3.0, 1.0, 2.0, 1.0, 0.0};
  std::qsort(v.data(), v.size(), sizeof(double), qSortComparar);
  EXPECT_EQ(v, (std::vector<double>{0.0, 1.0, 1.0, 2.0, 3.0}));
}

}  // namespace

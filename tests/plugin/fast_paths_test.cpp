// The engine's fast paths against the plain computation, bit for bit: the
// vector activations, the fused bias-and-activation pass, the
// pseudo-inverse with two work matrices, training without the bias matrix,
// and classification in blocks of pixels. The plain forms below follow the
// documented steps literally.
#include <cblas.h>
#include <gtest/gtest.h>
#include <lapacke.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/activation.hpp"
#include "core/network.hpp"
#include "internal.hpp"
#include "libreriaFunciones.h"
#include "standin.hpp"

namespace {

using Matrix = std::vector<double>;

Matrix random_matrix(std::size_t n, double lo, double hi, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  Matrix m(n);
  for (double &x : m) x = u(gen);
  return m;
}

// Number of elements whose bits differ (NaNs compared by their bits too).
std::size_t differing(const double *a, const double *b, std::size_t n) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad += std::memcmp(a + i, b + i, sizeof(double)) != 0;
  return bad;
}

std::size_t differing(const Matrix &a, const Matrix &b) {
  return a.size() == b.size() ? differing(a.data(), b.data(), a.size()) : a.size() + b.size();
}

double plain_element(int code, double x) {
  switch (code) {
    case 1:
      return 1.0 / (1.0 + std::exp(-x));
    case 2:
      return std::sin(x);
    case 3:
      return std::tanh(x);
    default:
      return std::exp(-(x * x));
  }
}

// H (L x n) = f(W X^T + bias) the documented way: product, a full bias
// matrix added with suma_lapack, then the element loop into a new matrix.
Matrix plain_hidden(Matrix W, Matrix X, const Matrix &bias, int L, int d, int n, int code) {
  Matrix tempH(static_cast<std::size_t>(L) * n), biases(tempH.size()), H(tempH.size());
  producto_lapack(W.data(), X.data(), tempH.data(), L, d, n, 0, 1);
  for (int h = 0; h < L; ++h)
    for (int s = 0; s < n; ++s) biases[static_cast<std::size_t>(h) * n + s] = bias[h];
  suma_lapack(biases.data(), tempH.data(), static_cast<int>(tempH.size()));
  for (std::size_t i = 0; i < H.size(); ++i) H[i] = plain_element(code, tempH[i]);
  return H;
}

// The pseudo-inverse with its three r x c work matrices.
Matrix plain_pinv(Matrix G, int r, int c) {
  const bool t = r < c;
  const int k = t ? r : c;
  Matrix A(static_cast<std::size_t>(k) * k), M(A.size());
  std::vector<lapack_int> ipiv(k);
  if (t)
    producto_lapack(G.data(), G.data(), A.data(), r, c, r, 0, 1);
  else
    producto_lapack(G.data(), G.data(), A.data(), c, r, c, 1, 0);
  EXPECT_EQ(LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', k, A.data(), k), 0);
  for (int i = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j) A[static_cast<std::size_t>(i) * k + j] = 0.0;
  double *L = A.data();
  producto_lapack(L, L, M.data(), k, k, k, 1, 0);
  LAPACKE_dgetrf(LAPACK_ROW_MAJOR, k, k, M.data(), k, ipiv.data());
  LAPACKE_dgetri(LAPACK_ROW_MAJOR, k, M.data(), k, ipiv.data());
  const std::size_t rc = static_cast<std::size_t>(r) * c;
  Matrix aux(rc), aux2(rc), result(rc);
  if (t) {
    producto_lapack(G.data(), L, aux.data(), c, r, r, 1, 0);
    producto_lapack(aux.data(), M.data(), aux2.data(), c, r, r, 0, 0);
    producto_lapack(aux2.data(), M.data(), aux.data(), c, r, r, 0, 0);
    producto_lapack(aux.data(), L, result.data(), c, r, r, 0, 1);
  } else {
    producto_lapack(L, M.data(), aux.data(), c, c, c, 0, 0);
    producto_lapack(aux.data(), M.data(), aux2.data(), c, c, c, 0, 0);
    producto_lapack(aux2.data(), L, aux.data(), c, c, c, 0, 1);
    producto_lapack(aux.data(), G.data(), result.data(), c, c, r, 0, 1);
  }
  return result;
}

// Messages are collected, and OpenBLAS runs on one thread: with several,
// how it shares a product's rows among its threads depends on the shape,
// and so do the last bits of some elements (see docs/performance.md).
class FastPaths : public ::testing::Test {
 protected:
  void SetUp() override { openblas_set_num_threads(1); }
  host::MessageCapture log_;
};

TEST_F(FastPaths, VectorActivationsMatchThePlainLoopsAndPrintOnce) {
  Matrix x = random_matrix(10007, -40.0, 40.0, 1);
  const double specials[] = {0.0,
                             -0.0,
                             1000.0,
                             -1000.0,
                             745.5,
                             -745.5,
                             1e-310,
                             512.0,
                             -512.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < sizeof specials / sizeof *specials; ++i) x[i * 97] = specials[i];
  struct Case {
    void (*f)(double *, double *, int);
    int code;
    const char *message;
  };
  for (const Case &c :
       {Case{sigmoide, 1, "sigmoide\n"}, Case{activacionEELM, 4, "activacionEELM\n"}}) {
    log_.clear();
    Matrix y(x.size()), ref(x.size());
    c.f(y.data(), x.data(), static_cast<int>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) ref[i] = plain_element(c.code, x[i]);
#ifdef __clang__
    // clang may fold -(x * x) into x * -x: a NaN's Gaussian has no fixed sign.
    for (std::size_t i = 0; i < x.size(); ++i)
      if (c.code == 4 && std::isnan(y[i]) && std::isnan(ref[i])) y[i] = ref[i];
#endif
    EXPECT_EQ(differing(y, ref), 0u) << c.message;
    EXPECT_EQ(log_.lines(), std::vector<std::string>{c.message});
  }
}

TEST_F(FastPaths, FusedBiasAndActivationMatchesSumaLapackThenTheActivation) {
  const int L = 13, d = 7, n = 1001;
  const Matrix W = random_matrix(L * d, -1, 1, 2), X = random_matrix(n * d, 0, 1, 3);
  const Matrix bias = random_matrix(L, 0, 1, 4);
  for (int code = 1; code <= 4; ++code) {
    Matrix H(static_cast<std::size_t>(L) * n);
    Matrix Wc = W, Xc = X;
    producto_lapack(Wc.data(), Xc.data(), H.data(), L, d, n, 0, 1);
    log_.clear();
    elm::core::activate_rows(static_cast<elm::core::Activation>(code), H.data(), bias.data(), L, n);
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(differing(H, plain_hidden(W, X, bias, L, d, n, code)), 0u) << "code " << code;
  }
}

TEST_F(FastPaths, PseudoInverseWithTwoWorkMatricesIsUnchanged) {
  // 512 x 1500: the chain in three blocks of 512 rows, the last partial.
  for (const auto &shape : {std::pair<int, int>{40, 300}, {300, 40}, {64, 64}, {512, 1500}}) {
    const int r = shape.first, c = shape.second;
    Matrix G = random_matrix(static_cast<std::size_t>(r) * c, -2, 2, 5);
    for (double &g : G) g = 1.0 / (1.0 + std::exp(-g));
    int fallo = 0;
    double *fast = pseudoinversa(G.data(), r, c, &fallo);
    ASSERT_EQ(fallo, 0);
    const Matrix ref = plain_pinv(G, r, c);
    EXPECT_EQ(differing(fast, ref.data(), ref.size()), 0u) << r << " x " << c;
    std::free(fast);
  }
}

// Both sides of the pseudo-inverse: L < Ns (in one block of rows, and in
// three of 512 with 512 neurons) and L >= Ns.
TEST_F(FastPaths, TrainingWithoutTheBiasMatrixIsUnchanged) {
  for (const auto &size : {std::pair<int, int>{700, 120}, {1500, 512}, {90, 120}}) {
    const int Ns = size.first, L = size.second, d = 25, K = 5;
    Matrix W = random_matrix(L * d, -1, 1, 6), bias = random_matrix(L, 0, 1, 7);
    Matrix P = random_matrix(Ns * d, 0, 1, 8), T(static_cast<std::size_t>(K) * Ns, -1.0);
    for (int s = 0; s < Ns; ++s) T[static_cast<std::size_t>(s % K) * Ns + s] = 1.0;
    Matrix beta(static_cast<std::size_t>(L) * K), Y(static_cast<std::size_t>(Ns) * K);
    int fallo = 0;
    char none[1] = "";
    log_.clear();
    entrenamientoELM(Y.data(), Ns, L, K, d, T.data(), P.data(), W.data(), beta.data(), bias.data(),
                     1, 1, none, none, &fallo);
    ASSERT_EQ(fallo, 0);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"sigmoide\n"});

    Matrix H = plain_hidden(W, P, bias, L, d, Ns, 1);
    Matrix Hinv = plain_pinv(H, L, Ns);
    Matrix beta_ref(beta.size()), Y_ref(Y.size());
    producto_lapack(Hinv.data(), T.data(), beta_ref.data(), L, Ns, K, 1, 1);
    producto_lapack(H.data(), beta_ref.data(), Y_ref.data(), Ns, L, K, 1, 0);
    EXPECT_EQ(differing(beta, beta_ref), 0u) << Ns << " samples";
    EXPECT_EQ(differing(Y, Y_ref), 0u) << Ns << " samples";
  }
}

// Pixel counts around the block size: one partial block, whole blocks
// only, and several blocks with a partial one at the end.
class BlockedClassification : public FastPaths, public ::testing::WithParamInterface<int> {};

TEST_P(BlockedClassification, OutputsEqualThoseOfASingleBlock) {
  const int L = GetParam(), d = 31, K = 7;
  const int block = elm::core::classification_block(L);
  ASSERT_EQ(block % 64, 0);
  Matrix W = random_matrix(static_cast<std::size_t>(L) * d, -1, 1, 9);
  Matrix bias = random_matrix(L, 0, 1, 10), beta = random_matrix(L * K, -3, 3, 11);
  for (int Nt : {block / 2 + 3, 2 * block, 3 * block + 37}) {
    Matrix testP = random_matrix(static_cast<std::size_t>(Nt) * d, 0, 1, 12);
    Matrix Y(static_cast<std::size_t>(Nt) * K);
    log_.clear();
    clasificacionELM(Y.data(), Nt, L, K, d, testP.data(), W.data(), beta.data(), bias.data(), 1);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"sigmoide\n"});

    Matrix H = plain_hidden(W, testP, bias, L, d, Nt, 1);
    Matrix Y_ref(Y.size());
    producto_lapack(H.data(), beta.data(), Y_ref.data(), Nt, L, K, 1, 0);
    EXPECT_EQ(differing(Y, Y_ref), 0u) << "L " << L << ", " << Nt << " pixels";
  }
}

INSTANTIATE_TEST_SUITE_P(HiddenNeurons, BlockedClassification, ::testing::Values(37, 100, 500));

}  // namespace

// The pseudo-inverse: Moore-Penrose identities against an SVD oracle, the
// failure path with its exact messages on both streams, and pinv_chol.
#include <cblas.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lapacke.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "libreriaFunciones.h"
#include "sanitizer.hpp"
#include "standin.hpp"

// Test seams: the executable's definitions take precedence over LAPACKE's,
// so a test can make the LU factorisation or the inversion fail.
namespace {
// Runs pseudoinversa and pinv_chol on full-rank and rank-deficient input, and pseudoinversa also
// on NaN input and with a factorisation, inversion or allocation that fails. Good results are held
// against an inverse built from an SVD; a failing pseudoinversa must return null, set fallo and
// send a fixed run of messages. StderrCapture and OrderedCapture work together to show the order
// between standard error and host messages. The two variables here steer the LAPACKE replacements
// below: 0 lets a call through, any other value is returned as its info code, so a test must set
// them back to 0.
int fail_dgetrf_with = 0;
int fail_dgetri_with = 0;
}  // namespace

// When the switch is set, the call returns that code with a unchanged and ipiv unwritten.
extern "C" lapack_int LAPACKE_dgetrf(int layout, lapack_int m, lapack_int n, double *a,
                                     lapack_int lda, lapack_int *ipiv) {
  using Fn = lapack_int (*)(int, lapack_int, lapack_int, double *, lapack_int, lapack_int *);
  // RTLD_NEXT searches the objects loaded after this one and so finds the library's routine; an
  // ordinary lookup could find this function and recurse. The static limits the search to the
  // first call.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "LAPACKE_dgetrf"));
  return fail_dgetrf_with ? fail_dgetrf_with : real(layout, m, n, a, lda, ipiv);
}

// A switch of its own lets the LU factorisation succeed and the inversion alone fail.
extern "C" lapack_int LAPACKE_dgetri(int layout, lapack_int n, double *a, lapack_int lda,
                                     const lapack_int *ipiv) {
  using Fn = lapack_int (*)(int, lapack_int, double *, lapack_int, const lapack_int *);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "LAPACKE_dgetri"));
  return fail_dgetri_with ? fail_dgetri_with : real(layout, n, a, lda, ipiv);
}

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Matrix = std::vector<double>;

Matrix random_matrix(int rows, int cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  Matrix m(static_cast<std::size_t>(rows) * cols);
  for (double &x : m) x = dist(gen);
  return m;
}

// A is m x p and B is p x n, both stored by rows. Being a plain loop, it keeps the checks
// independent of producto_lapack.
Matrix mul(const Matrix &A, const Matrix &B, int m, int p, int n) {
  Matrix C(static_cast<std::size_t>(m) * n, 0.0);
  for (int i = 0; i < m; ++i)
    for (int e = 0; e < p; ++e)
      for (int j = 0; j < n; ++j) C[i * n + j] += A[i * p + e] * B[e * n + j];
  return C;
}

Matrix transpose(const Matrix &A, int rows, int cols) {
  Matrix T(A.size());
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) T[j * rows + i] = A[i * cols + j];
  return T;
}

// Runs over the length of a, so b must be at least as long.
double max_diff(const Matrix &a, const Matrix &b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// The oracle: V * S^+ * U^T from LAPACKE_dgesvd (c x r).
Matrix svd_pinv(Matrix G, int r, int c) {
  // The thin SVD has k = min(r, c) singular values, with U as r x k and Vt as k x c. G is taken by
  // value because dgesvd overwrites its input.
  const int k = std::min(r, c);
  Matrix s(k), U(static_cast<std::size_t>(r) * k), Vt(static_cast<std::size_t>(k) * c), superb(k);
  EXPECT_EQ(LAPACKE_dgesvd(LAPACK_ROW_MAJOR, 'S', 'S', r, c, G.data(), c, s.data(), U.data(), k,
                           Vt.data(), c, superb.data()),
            0);
  // Each term is divided by its singular value with no cut-off for small ones, so the oracle is
  // meant for G of full rank.
  Matrix X(static_cast<std::size_t>(c) * r, 0.0);
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < r; ++j)
      for (int l = 0; l < k; ++l) X[i * r + j] += Vt[l * c + i] * U[j * k + l] / s[l];
  return X;
}

// Standard error redirected to an anonymous file while alive.
class StderrCapture {
 public:
  // Descriptor 2 is duplicated before it is redirected, so that restore can put it back.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
    // Text still buffered from before must leave now, or it would end up in the file.
    std::fflush(stderr);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Bytes written to standard error so far.
  long size() const {
    // Asks for the file's length without flushing or moving its position, so the message sink can
    // call it in the middle of a run. It counts only bytes that have left the stdio buffer.
    struct stat st;
    return fstat(fileno(file_), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  // The file shares its offset with descriptor 2. Rewinding moves it for both, and reading through
  // to the end puts it back where later output belongs.
  std::string text() {
    std::fflush(stderr);
    std::string s(static_cast<std::size_t>(size()), '\0');
    std::rewind(file_);
    s.resize(std::fread(&s[0], 1, s.size(), file_));
    return s;
  }
  // Can be called twice: saved_ is -1 once the redirection is undone. The flush comes before dup2
  // so that pending text still goes to the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::FILE *file_;
  int saved_;
};

// Host messages, each with the bytes standard error held when it arrived.
struct Event {
  std::string text;
  long stderr_bytes;
};

class OrderedCapture {
 public:
  // The sink keeps references to this object and to err, so err must outlive it and it must not be
  // copied or moved while installed.
  explicit OrderedCapture(const StderrCapture &err) {
    host::set_message_sink([this, &err](const char *text) {
      events_.push_back({text, err.size()});
    });
  }
  // Runs before events_ is destroyed, so no message can reach a dead vector.
  ~OrderedCapture() { host::reset_message_sink(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const Event &e : events_) t.push_back(e.text);
    return t;
  }
  const std::vector<Event> &events() const { return events_; }

 private:
  std::vector<Event> events_;
};

// The texts that follow the specific first line of a failure, in the order they are sent. Each
// entry is one host message, even where it spans several lines.
const std::vector<std::string> kErrorTexts = {
    "********** ERROR ***********\n\n",
    "Modify the parameters and try it again.\n",
    "There is a problem with the pseudoinverse computation.\nI can not continue.\n",
    "\n\n\n********** ERROR ***********\n",
};

std::vector<std::string> failure_messages(const std::string &first) {
  std::vector<std::string> m = {first};
  m.insert(m.end(), kErrorTexts.begin(), kErrorTexts.end());
  return m;
}

struct Shape {
  int r, c;
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.r << "x" << s.c; }

class MoorePenroseTest : public ::testing::TestWithParam<Shape> {};

TEST_P(MoorePenroseTest, ConditionsHoldAndMatchSvd) {
  const int r = GetParam().r, c = GetParam().c;
  // The seed depends on the shape, so each shape has its own matrix: 3 x 7 gives 17 * 3 + 7 = 58.
  Matrix G = random_matrix(r, c, 17u * r + c);
  // Kept to show that pseudoinversa leaves its input as it was, although it takes a non-const
  // pointer.
  const Matrix G0 = G;
  int fallo = 0;
  host::MessageCapture capture;
  double *raw = pseudoinversa(G.data(), r, c, &fallo);
  ASSERT_EQ(fallo, 0);
  ASSERT_NE(raw, nullptr);
  // The caller owns the c x r result and releases it with free, so it is copied first.
  const Matrix X(raw, raw + static_cast<std::size_t>(c) * r);
  std::free(raw);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(G, G0);

  const double tol = 1e-9;
  // GX is r x r and XG is c x c. The four conditions checked next, G X G = G, X G X = X and the
  // symmetry of both products, hold together for one matrix only, the pseudo-inverse.
  const Matrix GX = mul(G, X, r, c, r), XG = mul(X, G, c, r, c);
  EXPECT_LT(max_diff(mul(GX, G, r, r, c), G), tol);
  EXPECT_LT(max_diff(mul(XG, X, c, c, r), X), tol);
  EXPECT_LT(max_diff(GX, transpose(GX, r, r)), tol);
  EXPECT_LT(max_diff(XG, transpose(XG, c, c)), tol);
  EXPECT_LT(max_diff(X, svd_pinv(G0, r, c)), tol);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MoorePenroseTest,
                         ::testing::Values(Shape{3, 7}, Shape{9, 4}, Shape{5, 5}, Shape{1, 6},
                                           Shape{6, 1}, Shape{40, 25}),
                         [](const auto &info) {
                           return std::to_string(info.param.r) + "x" + std::to_string(info.param.c);
                         });

TEST(PseudoinverseTest, OneByOneIsReciprocal) {
  for (double g : {4.0, -2.0, 3.0, 1e-3}) {
    int fallo = 0;
    double *x = pseudoinversa(&g, 1, 1, &fallo);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(fallo, 0);
    // The tolerance is relative to the result: for g = 1e-3 it allows 1e-9 around 1000.
    EXPECT_NEAR(*x, 1.0 / g, 1e-12 / std::fabs(g));
    std::free(x);
  }
}

// Success does not clear fallo, so a caller who wants the outcome of one call must set it to 0
// first.
TEST(PseudoinverseTest, FlagSetEarlierStaysSet) {
  Matrix G = random_matrix(4, 3, 5);
  int fallo = 1;
  double *x = pseudoinversa(G.data(), 4, 3, &fallo);
  EXPECT_NE(x, nullptr);
  EXPECT_EQ(fallo, 1);
  std::free(x);
}

struct FailureCase {
  const char *name;
  int r, c;
  Matrix G;
  // The code expected in the DPOTRF message: k > 0 when the leading minor of order k is not
  // positive definite, negative for a bad argument, 0 for success.
  int info;
};

const std::vector<FailureCase> &failure_cases() {
  static const std::vector<FailureCase> cases = [] {
    std::vector<FailureCase> v;
    Matrix zero_row = random_matrix(3, 5, 8);
    // With r < c the factorised matrix is G * G^T. Its row and column 1 are zero here, so order 1
    // passes and order 2 fails.
    std::fill(zero_row.begin() + 5, zero_row.begin() + 10, 0.0);  // row 1: minor of order 2
    v.push_back({"ZeroRowWide", 3, 5, zero_row, 2});
    Matrix zero_col = random_matrix(5, 3, 9);
    // With r > c it is G^T * G, where a zero column 2 empties the last row and column, so the
    // failure comes at order 3.
    for (int i = 0; i < 5; ++i) zero_col[i * 3 + 2] = 0.0;  // column 2: minor of order 3
    v.push_back({"ZeroColumnTall", 5, 3, zero_col, 3});
    v.push_back({"OneByOneZero", 1, 1, {0.0}, 1});
    Matrix nan = random_matrix(3, 4, 11);
    nan[6] = kNaN;
    // Must stay the last case, because the NaN death test takes it with back(). -4 is LAPACKE's
    // code for a NaN in its fourth argument, the matrix.
    v.push_back({"NaN", 3, 4, nan, -4});
    return v;
  }();
  return cases;
}

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// Runs a failing case and checks perror's line on standard error, written
// before the INFO line and the four texts, each a host message of its own.
void expect_cholesky_failure(const FailureCase &fc) {
  Matrix G = fc.G;
  int fallo = 0;
  double *x;
  std::string err;
  std::vector<Event> events;
  std::vector<std::string> texts;
  {
    // The order of these two matters: capture refers to capture_err and must be destroyed first.
    // Everything is copied out before the block ends, so the checks run with both redirections
    // undone.
    StderrCapture capture_err;
    OrderedCapture capture(capture_err);
    x = pseudoinversa(G.data(), fc.r, fc.c, &fallo);
    events = capture.events();
    texts = capture.texts();
    err = capture_err.text();
  }
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(fallo, 1);
  const std::string prefix = " ERROR lapack dpotrf: ";
  // Only the prefix is compared, since what perror adds after it depends on errno.
  EXPECT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts, failure_messages("\tDPOTRF INFO=" + std::to_string(fc.info) + " \n"));
  // Equal sizes mean that all of perror's text was already there when the first host message
  // arrived.
  EXPECT_EQ(events.front().stderr_bytes, static_cast<long>(err.size()))
      << "perror must come before the host messages";
}

class CholeskyFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CholeskyFailureTest, MessagesInOrderAndFlag) { expect_cholesky_failure(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Inputs, CholeskyFailureTest, ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The factorisations take the BLAS to one thread for their length: the
// count the caller set is back after a success and after every failure.
TEST(PseudoinverseTest, BlasThreadCountIsRestoredWhateverTheOutcome) {
  const int before = openblas_get_num_threads();
  // Any count other than 1 would do: had the single thread of the factorisations been left in
  // place, it would show.
  openblas_set_num_threads(3);
  std::vector<FailureCase> cases = failure_cases();
  cases.push_back({"Succeeds", 40, 25, random_matrix(40, 25, 4), 0});
  for (FailureCase &c : cases) {
    int fallo = 0;
    {
      StderrCapture quiet;
      host::MessageCapture capture;
      // free accepts null, so failing and succeeding cases go the same way.
      std::free(pseudoinversa(c.G.data(), c.r, c.c, &fallo));
    }
    // info is 0 only for the added case that succeeds, so the comparison gives the expected flag,
    // 0 or 1.
    EXPECT_EQ(fallo, c.info != 0) << c.name;
    EXPECT_EQ(openblas_get_num_threads(), 3) << c.name;
  }
  openblas_set_num_threads(before);
}

// LAPACKE reads LAPACKE_NANCHECK once per process, so the check runs in a
// fresh process in which no LAPACKE routine has been called before.
TEST(PseudoinverseDeathTest, NaNFailsEvenWithLapackeNaNCheckOff) {
  // The threadsafe style starts the test program again for the child, where a plain fork would
  // inherit what LAPACKE has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child do not count in the parent, so the child passes them on as
  // its exit status.
  EXPECT_EXIT(
      {
        setenv("LAPACKE_NANCHECK", "0", 1);
        expect_cholesky_failure(failure_cases().back());
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PseudoinverseTest, FailedLuOrInversionIsAFailure) {
  struct Case {
    // The switch to set for this case. It goes back to 0 right after the call, before the checks,
    // so that later tests reach the real routine.
    int *seam;
    int info;
    const char *line;
  };
  const Case cases[] = {{&fail_dgetrf_with, 2, "\tDGETRF INFO=2 \n"},
                        {&fail_dgetri_with, 3, "\tDGETRI INFO=3 \n"}};
  for (const Case &c : cases) {
    // This G has full rank, so the Cholesky step passes and the failure comes from the switched
    // routine.
    Matrix G = random_matrix(3, 5, 12);
    int fallo = 0;
    host::MessageCapture capture;
    *c.seam = c.info;
    double *x = pseudoinversa(G.data(), 3, 5, &fallo);
    *c.seam = 0;
    EXPECT_EQ(x, nullptr) << c.line;
    EXPECT_EQ(fallo, 1) << c.line;
    EXPECT_EQ(capture.lines(), failure_messages(c.line));
  }
}

// Address space in use by this process, in bytes.
rlim_t address_space_in_use() {
  // The first number in statm is the total virtual size in pages, the quantity that RLIMIT_AS
  // limits.
  long pages = 0;
  if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// A tall G of 64 MB leaves room for the result but not for the work
// matrices under the address-space limit: a reported failure, no crash.
// Runs in the child of a death test; the exit status says whether it held.
void out_of_memory_child() {
  alarm(30);  // a hang under the limit is a failure, not a stuck suite
  // 8 * 2^20 = 8388608 rows of one 8-byte double.
  const int r = 8 << 20;
  Matrix G(r, 1.0);
  int fallo = 0;
  double gram = 0.0;  // OpenBLAS takes its work buffers at its first product
  // Must come before the limit is set, or the failure could arise inside OpenBLAS instead of
  // pseudoinversa. The product is G^T * G, a single number.
  producto_lapack(G.data(), G.data(), &gram, 1, r, 1, 1, 0);
  host::MessageCapture capture;
  // 100 MB above present use: the 64 MB result fits, but a second block of that size would need
  // 128 MB.
  const rlim_t limit = address_space_in_use() + (100u << 20);
  const struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_AS, &rl);
  double *x = pseudoinversa(G.data(), r, 1, &fallo);
  const bool ok =
      x == nullptr && fallo == 1 && capture.lines() == failure_messages("no memoria \n");
  // Ends the child without destructors or exit handlers, which would still run under the limit.
  std::_Exit(ok ? 0 : 1);
}

TEST(PseudoinverseDeathTest, OutOfMemoryIsAReportedFailure) {
#ifdef ELM_UNDER_ASAN
  GTEST_SKIP() << "address-space limits do not mix with AddressSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(out_of_memory_child(), ::testing::ExitedWithCode(0), "");
}

TEST(PinvCholTest, MatchesPseudoinverseOnBothSides) {
  for (Shape s : {Shape{3, 6}, Shape{6, 3}, Shape{4, 4}}) {
    Matrix A = random_matrix(s.r, s.c, 21u + s.r);
    // The caller supplies B with the transposed shape, 6 x 3 for a 3 x 6 A.
    Matrix B(static_cast<std::size_t>(s.c) * s.r, kNaN);
    host::MessageCapture capture;
    pinv_chol(A.data(), B.data(), s.r, s.c);
    // Unlike pseudoinversa, which is silent on success, pinv_chol sends one line with the shape on
    // each call.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{" PINV cholesky " + std::to_string(s.r) +
                                                        "x" + std::to_string(s.c) + "\n"});
    EXPECT_LT(max_diff(B, svd_pinv(A, s.r, s.c)), 1e-9) << s.r << "x" << s.c;
  }
}

TEST(PinvCholTest, RankDeficientReportsOnStderrAndStillFillsB) {
  Matrix A = random_matrix(3, 5, 30);
  // Elements 5 to 9 are row 1, so A * A^T is singular and the Cholesky step fails.
  std::fill(A.begin() + 5, A.begin() + 10, 0.0);
  const double sentinel = 12345.0;
  Matrix B(15, sentinel);
  std::string err;
  {
    StderrCapture capture_err;
    host::MessageCapture capture;
    pinv_chol(A.data(), B.data(), 3, 5);
    err = capture_err.text();
    // The host gets the same single line as on success; the failure appears on standard error
    // only.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{" PINV cholesky 3x5\n"});
  }
  EXPECT_EQ(err.rfind(" ERROR lapack dpotrf: ", 0), 0u) << err;
  // This asks only that each element was overwritten, not what it holds: after a failed
  // factorisation even a NaN passes.
  for (double b : B) EXPECT_NE(b, sentinel);
}

}  // namespace

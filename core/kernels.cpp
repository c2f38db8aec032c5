// The matrix product over CBLAS and the finiteness scan.
#include "core/kernels.hpp"

#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace elm::core {

void gemm(const double *A, const double *B, double *C, int m, int p, int n, bool ta,
          bool tb) noexcept {
  const int lda = ta ? m : p;
  const int ldb = tb ? p : n;
  cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n,
              p, 1.0, A, lda, B, ldb, 0.0, C, n);
}

bool all_finite(const double *x, std::size_t n) noexcept {
  // A value is finite unless its exponent bits are all ones; OR-ing the
  // test over blocks lets the loop vectorise and still stop early.
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
  constexpr std::size_t kBlock = 4096;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = n - start < kBlock ? n : start + kBlock;
    std::uint64_t bad = 0;
    for (std::size_t i = start; i < end; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, x + i, sizeof bits);
      bad |= static_cast<std::uint64_t>((bits & kExponent) == kExponent);
    }
    if (bad) return false;
  }
  return true;
}

bool positive_finite(const double *w, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!(w[i] > 0.0) || !std::isfinite(w[i])) return false;
  return true;
}

void scaled_columns(const double *M, int rows, int ld, int s, int b, const double *w,
                    double *out) noexcept {
  for (int r = 0; r < rows; ++r) {
    const double *src = M + static_cast<std::int64_t>(r) * ld + s;
    double *dst = out + static_cast<std::int64_t>(r) * b;
    for (int j = 0; j < b; ++j) dst[j] = src[j] * std::sqrt(w[s + j]);
  }
}

}  // namespace elm::core

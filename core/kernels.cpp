// The matrix product over CBLAS and the finiteness scan.
#include "core/kernels.hpp"

#include <cblas.h>

#include <cmath>

namespace elm::core {

void gemm(const double *A, const double *B, double *C, int m, int p, int n, bool ta,
          bool tb) noexcept {
  const int lda = ta ? m : p;
  const int ldb = tb ? p : n;
  cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n,
              p, 1.0, A, lda, B, ldb, 0.0, C, n);
}

bool all_finite(const double *x, std::size_t n) noexcept {
  // x - x is 0 for a finite x and NaN otherwise; one test per element.
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) acc += x[i] - x[i];
  return acc == 0.0;
}

}  // namespace elm::core

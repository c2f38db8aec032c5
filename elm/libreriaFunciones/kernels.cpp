// The two algebra kernels and the comparison function for qsort.
#include <cblas.h>

#include <climits>
#include <cmath>

#include "core/kernels.hpp"
#include "internal.hpp"

extern "C" {

// C (m x n) = op(A) * op(B) with inner dimension p, one row-major dgemm.
// Only the value 1 transposes; leading dimensions follow the stored shapes.
ELM_EXPORT void producto_lapack(double *A, double *B, double *C, int m, int p, int n, int transA,
                                int transB) {
  elm::core::gemm(A, B, C, m, p, n, transA == 1, transB == 1);
}

// B[i] += A[i] for i < n, one daxpy.
ELM_EXPORT void suma_lapack(double *A, double *B, int n) { cblas_daxpy(n, 1.0, A, 1, B, 1); }

// The difference of two doubles truncated toward zero: ascending order,
// values less than 1 apart equal. A difference beyond the range of int is
// clamped to it; a NaN on either side compares equal.
ELM_EXPORT int qSortComparar(const void *A, const void *B) {
  const double d = *static_cast<const double *>(A) - *static_cast<const double *>(B);
  if (std::isnan(d)) return 0;
  if (d >= 2147483648.0) return INT_MAX;
  if (d <= -2147483649.0) return INT_MIN;
  return static_cast<int>(d);
}

}  // extern "C"

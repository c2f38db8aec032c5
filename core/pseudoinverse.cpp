// The pseudo-inverse chain through the Cholesky factor of the Gram matrix
// on the smaller side (no SVD), and the training solve built on it.
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/blas_threads.hpp"
#include "core/kernels.hpp"
#include "core/solvers.hpp"

namespace elm::core {

namespace {

static_assert(sizeof(lapack_int) == sizeof(int), "pivot indices are int");

// LAPACKE refuses a matrix with a NaN in the triangle it reads only while
// its NaN check is on (LAPACKE_NANCHECK); this check always holds.
bool lower_triangle_has_nan(const double *a, int k) {
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j)
      if (std::isnan(a[static_cast<std::int64_t>(i) * k + j])) return true;
  return false;
}

// Rows per block of the chain with k columns: about 2 MiB of work array
// per BLAS thread and at least 512 rows, a multiple of 64 (2 MiB blocks
// without the lower bound were slower with many threads and with many
// neurons on one thread).
int chain_block(int k) {
  const std::int64_t threads = std::max(1, openblas_get_num_threads());
  const std::int64_t rows = (std::int64_t{1} << 18) * threads / (k > 0 ? k : 1);
  return rows < 512 ? 512 : static_cast<int>(std::min<std::int64_t>(rows, 1 << 30) / 64 * 64);
}

Status no_memory() { return Status::failure(Code::NoMemory, "no memory for the pseudo-inverse"); }

}  // namespace

Status pseudo_inverse(const double *G, int rows, int cols, CBuffer<double> *out,
                      bool one_thread_factors) noexcept {
  const int r = rows;
  const int c = cols;
  const bool transpuesta = r < c;
  const int k = transpuesta ? r : c;
  const std::int64_t kk = static_cast<std::int64_t>(k) * k;
  const std::int64_t rc = static_cast<std::int64_t>(r) * c;

  CBuffer<double> A = zeroed<double>(kk);
  CBuffer<double> M = zeroed<double>(kk);
  CBuffer<lapack_int> ipiv = zeroed<lapack_int>(k);
  if (!A || !M || !ipiv) return no_memory();

  if (transpuesta)
    gemm(G, G, A.get(), r, c, r, false, true);  // G * G^T
  else
    gemm(G, G, A.get(), c, r, c, true, false);  // G^T * G

  std::optional<OneBlasThread> one_thread;
  if (one_thread_factors && k <= kOneThreadFactorsUpTo) one_thread.emplace();
  // A NaN takes the path of LAPACKE's own refusal (argument 4, the matrix).
  const int info = lower_triangle_has_nan(A.get(), k)
                       ? -4
                       : LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', k, A.get(), k);
  if (info != 0)
    return Status::failure(Code::NotFactorable, "the Gram matrix is not positive definite", info);

  // dpotrf leaves the strict upper triangle as it was: clear it so A is L.
  double *L = A.get();
  for (int i = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j) L[static_cast<std::int64_t>(i) * k + j] = 0.0;

  gemm(L, L, M.get(), k, k, k, true, false);  // L^T * L

  // M = (L^T L)^-1; a failed factor must not be assembled into a result.
  int lu = LAPACKE_dgetrf(LAPACK_ROW_MAJOR, k, k, M.get(), k, ipiv.get());
  if (lu != 0) return Status::failure(Code::LuFailed, "the LU factorisation failed", lu);
  lu = LAPACKE_dgetri(LAPACK_ROW_MAJOR, k, M.get(), k, ipiv.get());
  if (lu != 0) return Status::failure(Code::InverseFailed, "the inversion failed", lu);

  one_thread.reset();

  // L * M * M * L^T is A^-1; the chain is evaluated left to right.
  if (transpuesta) {
    // Each row of G^T L M M L^T depends on that row of G^T alone, so the
    // chain runs through blocks of rows (multiples of 64, where the whole
    // products' register tiles start: the same bits) with two block-sized
    // work arrays, writing the result's rows in place. Besides G only the
    // result is held whole.
    const int block = c < chain_block(r) ? c : chain_block(r);
    const std::int64_t wide = static_cast<std::int64_t>(block) * r;
    CBuffer<double> result = zeroed<double>(rc);
    CBuffer<double> aux = zeroed<double>(wide);
    CBuffer<double> aux2 = zeroed<double>(wide);
    if (!result || !aux || !aux2) return no_memory();
    for (int i0 = 0; i0 < c; i0 += block) {
      const int b = c - i0 < block ? c - i0 : block;
      // Rows i0 .. i0 + b - 1 of G^T are columns of G, c apart.
      cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, b, r, r, 1.0, G + i0, c, L, r, 0.0,
                  aux.get(), r);
      gemm(aux.get(), M.get(), aux2.get(), b, r, r, false, false);
      gemm(aux2.get(), M.get(), aux.get(), b, r, r, false, false);
      gemm(aux.get(), L, result.get() + static_cast<std::int64_t>(i0) * r, b, r, r, false, true);
    }
    *out = std::move(result);
    return {};
  }

  // Two work matrices suffice: the last product of the chain goes into
  // aux2, which is free by then, and aux2 is the result.
  CBuffer<double> aux = zeroed<double>(rc);
  CBuffer<double> aux2 = zeroed<double>(rc);
  if (!aux || !aux2) return no_memory();
  gemm(L, M.get(), aux.get(), c, c, c, false, false);
  gemm(aux.get(), M.get(), aux2.get(), c, c, c, false, false);
  gemm(aux2.get(), L, aux.get(), c, c, c, false, true);
  gemm(aux.get(), G, aux2.get(), c, c, r, false, true);
  *out = std::move(aux2);
  return {};
}

Status solve_chain(const double *H, int L, int Ns, const double *T, int K, double *beta) noexcept {
  CBuffer<double> Hinv;  // Ns x L
  const Status s = pseudo_inverse(H, L, Ns, &Hinv);
  if (!s.ok()) return s;
  gemm(Hinv.get(), T, beta, L, Ns, K, true, true);  // Hinv^T * T^T
  return {};
}

}  // namespace elm::core

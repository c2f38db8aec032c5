// The pseudo-inverse chain through the Cholesky factor of the Gram matrix
// on the smaller side (no SVD), and the training solve built on it.
#include <lapacke.h>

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

Status no_memory() { return Status::failure(Code::NoMemory, "no memory for the pseudo-inverse"); }

}  // namespace

Status pseudo_inverse(const double *G, int rows, int cols, CBuffer<double> *out,
                      CBuffer<double> *release_G, bool one_thread_factors) noexcept {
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

  // Two work matrices suffice: the last product of the chain goes into
  // aux2, which is free by then, and aux2 is the result.
  CBuffer<double> aux = zeroed<double>(rc);
  CBuffer<double> aux2 = zeroed<double>(rc);
  if (!aux || !aux2) return no_memory();

  // L * M * M * L^T is A^-1; the chain is evaluated left to right.
  if (transpuesta) {
    gemm(G, L, aux.get(), c, r, r, true, false);
    if (release_G) release_G->reset();  // G's last use
    gemm(aux.get(), M.get(), aux2.get(), c, r, r, false, false);
    gemm(aux2.get(), M.get(), aux.get(), c, r, r, false, false);
    gemm(aux.get(), L, aux2.get(), c, r, r, false, true);
  } else {
    gemm(L, M.get(), aux.get(), c, c, c, false, false);
    gemm(aux.get(), M.get(), aux2.get(), c, c, c, false, false);
    gemm(aux2.get(), L, aux.get(), c, c, c, false, true);
    gemm(aux.get(), G, aux2.get(), c, c, r, false, true);
  }
  *out = std::move(aux2);
  return {};
}

Status solve_chain(const double *H, int L, int Ns, const double *T, int K, double *beta,
                   CBuffer<double> *release_H) noexcept {
  CBuffer<double> Hinv;  // Ns x L
  const Status s = pseudo_inverse(H, L, Ns, &Hinv, release_H);
  if (!s.ok()) return s;
  gemm(Hinv.get(), T, beta, L, Ns, K, true, true);  // Hinv^T * T^T
  return {};
}

}  // namespace elm::core

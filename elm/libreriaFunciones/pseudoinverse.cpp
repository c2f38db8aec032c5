// Moore-Penrose pseudo-inverse of a full-rank matrix through the Cholesky
// factor of its Gram matrix on the smaller side (no SVD), in two variants.
#include <cblas.h>
#include <lapacke.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal.hpp"

namespace {

static_assert(sizeof(lapack_int) == sizeof(int), "pivot indices are int");

// The four closing texts of every failed pseudo-inverse, then the flag.
double *fail_pseudoinverse(int *fallo) {
  imprimir_mensaje("********** ERROR ***********\n\n");
  imprimir_mensaje("Modify the parameters and try it again.\n");
  imprimir_mensaje("There is a problem with the pseudoinverse computation.\nI can not continue.\n");
  imprimir_mensaje("\n\n\n********** ERROR ***********\n");
  *fallo = 1;
  return nullptr;
}

double *out_of_memory(int *fallo) {
  imprimir_mensaje("no memoria \n");
  return fail_pseudoinverse(fallo);
}

// LAPACKE refuses a matrix with a NaN in the triangle it reads only while
// its NaN check is on (LAPACKE_NANCHECK); this check always holds.
bool lower_triangle_has_nan(const double *a, int k) {
  for (int i = 0; i < k; ++i)
    for (int j = 0; j <= i; ++j)
      if (std::isnan(a[static_cast<std::int64_t>(i) * k + j])) return true;
  return false;
}

// Row-major C (m x n) = op(A) * op(B), one direct dgemm (as producto_lapack).
void dgemm(const double *A, const double *B, double *C, int m, int p, int n, bool ta, bool tb) {
  cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n,
              p, 1.0, A, ta ? m : p, B, tb ? p : n, 0.0, C, n);
}

}  // namespace

namespace elm {

double *pseudo_inverse(double *G, int filas, int columnas, int *fallo, CBuffer<double> *release_G) {
  const int r = filas;
  const int c = columnas;
  elm::OwnMessage msg;
  const bool transpuesta = r < c;
  const int k = transpuesta ? r : c;
  const std::int64_t kk = static_cast<std::int64_t>(k) * k;
  const std::int64_t rc = static_cast<std::int64_t>(r) * c;

  elm::CBuffer<double> A = elm::zeroed<double>(kk);
  elm::CBuffer<double> M = elm::zeroed<double>(kk);
  elm::CBuffer<lapack_int> ipiv = elm::zeroed<lapack_int>(k);
  if (!msg.ok() || !A || !M || !ipiv) return out_of_memory(fallo);

  if (transpuesta)
    producto_lapack(G, G, A.get(), r, c, r, 0, 1);  // G * G^T
  else
    producto_lapack(G, G, A.get(), c, r, c, 1, 0);  // G^T * G

  // A NaN takes the path of LAPACKE's own refusal (argument 4, the matrix).
  const int info = lower_triangle_has_nan(A.get(), k)
                       ? -4
                       : LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', k, A.get(), k);
  if (info != 0) {
    std::perror(" ERROR lapack dpotrf");
    msg.say("\tDPOTRF INFO=%d \n", info);
    return fail_pseudoinverse(fallo);
  }

  // dpotrf leaves the strict upper triangle as it was: clear it so A is L.
  double *L = A.get();
  for (int i = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j) L[static_cast<std::int64_t>(i) * k + j] = 0.0;

  producto_lapack(L, L, M.get(), k, k, k, 1, 0);  // L^T * L

  // M = (L^T L)^-1; a failed factor must not be assembled into a result.
  int lu = LAPACKE_dgetrf(LAPACK_ROW_MAJOR, k, k, M.get(), k, ipiv.get());
  if (lu != 0) {
    msg.say("\tDGETRF INFO=%d \n", lu);
    return fail_pseudoinverse(fallo);
  }
  lu = LAPACKE_dgetri(LAPACK_ROW_MAJOR, k, M.get(), k, ipiv.get());
  if (lu != 0) {
    msg.say("\tDGETRI INFO=%d \n", lu);
    return fail_pseudoinverse(fallo);
  }

  // Two work matrices suffice: the last product of the chain goes into
  // aux2, which is free by then, and aux2 is the result.
  elm::CBuffer<double> aux = elm::zeroed<double>(rc);
  elm::CBuffer<double> aux2 = elm::zeroed<double>(rc);
  if (!aux || !aux2) return out_of_memory(fallo);

  // L * M * M * L^T is A^-1; the chain is evaluated left to right.
  if (transpuesta) {
    producto_lapack(G, L, aux.get(), c, r, r, 1, 0);
    if (release_G) release_G->reset();  // G's last use
    producto_lapack(aux.get(), M.get(), aux2.get(), c, r, r, 0, 0);
    producto_lapack(aux2.get(), M.get(), aux.get(), c, r, r, 0, 0);
    producto_lapack(aux.get(), L, aux2.get(), c, r, r, 0, 1);
  } else {
    producto_lapack(L, M.get(), aux.get(), c, c, c, 0, 0);
    producto_lapack(aux.get(), M.get(), aux2.get(), c, c, c, 0, 0);
    producto_lapack(aux2.get(), L, aux.get(), c, c, c, 0, 1);
    producto_lapack(aux.get(), G, aux2.get(), c, c, r, 0, 1);
  }
  return aux2.release();
}

}  // namespace elm

extern "C" {

ELM_EXPORT double *pseudoinversa(double *G, int filas, int columnas, int *fallo) {
  return elm::pseudo_inverse(G, filas, columnas, fallo, nullptr);
}

ELM_EXPORT void pinv_chol(double *A, double *B, int m, int n) {
  const int p = m < n ? m : n;
  const std::int64_t pp = static_cast<std::int64_t>(p) * p;
  elm::CBuffer<double> l = elm::zeroed<double>(pp);
  elm::CBuffer<double> mm = elm::zeroed<double>(pp);
  elm::CBuffer<double> tmp = elm::zeroed<double>(pp);
  elm::CBuffer<double> tmp2 = elm::zeroed<double>(pp);
  elm::OwnMessage msg;
  if (!l || !mm || !tmp || !tmp2) {
    std::perror("no memoria");
    std::exit(-1);
  }

  msg.say(" PINV cholesky %dx%d\n", m, n);

  const bool flag = m < n;
  if (flag)
    dgemm(A, A, l.get(), m, n, m, false, true);  // A * A^T
  else
    dgemm(A, A, l.get(), n, m, n, true, false);  // A^T * A

  // Failures of the three factorisations are reported and passed over.
  if (LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', p, l.get(), p) != 0)
    std::perror(" ERROR lapack dpotrf");
  for (int i = 0; i < p - 1; ++i)
    for (int j = i + 1; j < p; ++j) l[static_cast<std::int64_t>(i) * p + j] = 0.0;

  dgemm(l.get(), l.get(), mm.get(), p, p, p, true, false);  // l^T * l

  {
    elm::CBuffer<lapack_int> ipiv = elm::zeroed<lapack_int>(n);
    if (!ipiv) {
      imprimir_mensaje("no memoria \n");
      std::exit(-1);
    }
    if (LAPACKE_dgetrf(LAPACK_ROW_MAJOR, p, p, mm.get(), p, ipiv.get()) != 0)
      std::perror(" ERROR lapack dgetrf");
    if (LAPACKE_dgetri(LAPACK_ROW_MAJOR, p, mm.get(), p, ipiv.get()) != 0)
      std::perror(" ERROR lapack dgetri");
  }

  // L * (M * (M * L^T)), then with A^T.
  dgemm(mm.get(), l.get(), tmp.get(), p, p, p, false, true);
  dgemm(mm.get(), tmp.get(), tmp2.get(), p, p, p, false, false);
  dgemm(l.get(), tmp2.get(), tmp.get(), p, p, p, false, false);
  if (flag)
    dgemm(A, tmp.get(), B, n, m, m, true, false);
  else
    dgemm(tmp.get(), A, B, n, p, m, false, true);
}

}  // extern "C"

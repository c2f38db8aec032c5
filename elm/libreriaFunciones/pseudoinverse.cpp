// The pseudo-inverse with the plug-in's messages over core's chain, and
// pinv_chol, its second variant, which reports and passes over failures.
#include <lapacke.h>

#include <cstdio>
#include <cstdlib>

#include "core/kernels.hpp"
#include "core/solvers.hpp"
#include "internal.hpp"

namespace {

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

}  // namespace

extern "C" {

ELM_EXPORT double *pseudoinversa(double *G, int filas, int columnas, int *fallo) {
  elm::OwnMessage msg;
  if (!msg.ok()) return out_of_memory(fallo);
  elm::CBuffer<double> result;
  // The plug-in runs on the host's one thread: its small factorisations
  // may take the BLAS to one thread for their length.
  const elm::core::Status s =
      elm::core::pseudo_inverse(G, filas, columnas, &result, /*one_thread_factors=*/true);
  switch (s.code) {
    case elm::core::Code::Ok:
      return result.release();
    case elm::core::Code::NotFactorable:
      std::perror(" ERROR lapack dpotrf");
      msg.say("\tDPOTRF INFO=%d \n", s.info);
      return fail_pseudoinverse(fallo);
    case elm::core::Code::LuFailed:
      msg.say("\tDGETRF INFO=%d \n", s.info);
      return fail_pseudoinverse(fallo);
    case elm::core::Code::InverseFailed:
      msg.say("\tDGETRI INFO=%d \n", s.info);
      return fail_pseudoinverse(fallo);
    default:
      return out_of_memory(fallo);
  }
}

ELM_EXPORT void pinv_chol(double *A, double *B, int m, int n) {
  using elm::core::gemm;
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
    gemm(A, A, l.get(), m, n, m, false, true);  // A * A^T
  else
    gemm(A, A, l.get(), n, m, n, true, false);  // A^T * A

  // Failures of the three factorisations are reported and passed over.
  if (LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', p, l.get(), p) != 0)
    std::perror(" ERROR lapack dpotrf");
  for (int i = 0; i < p - 1; ++i)
    for (int j = i + 1; j < p; ++j) l[static_cast<std::int64_t>(i) * p + j] = 0.0;

  gemm(l.get(), l.get(), mm.get(), p, p, p, true, false);  // l^T * l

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
  gemm(mm.get(), l.get(), tmp.get(), p, p, p, false, true);
  gemm(mm.get(), tmp.get(), tmp2.get(), p, p, p, false, false);
  gemm(l.get(), tmp2.get(), tmp.get(), p, p, p, false, false);
  if (flag)
    gemm(A, tmp.get(), B, n, m, m, true, false);
  else
    gemm(tmp.get(), A, B, n, p, m, false, true);
}

}  // extern "C"

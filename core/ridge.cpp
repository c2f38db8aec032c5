// Ridge output weights through the regularised normal equations (dsyrk,
// dpotrf, dpotrs) and the choice of the ridge by closed-form leave-one-out.
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/kernels.hpp"
#include "core/solvers.hpp"

namespace elm::core {

namespace {

using I64 = std::int64_t;

// Samples per block where weighted columns or leave-one-out terms are
// formed: a few MiB of work arrays whatever the training set's size.
constexpr int kSampleBlock = 512;

Status no_memory() { return Status::failure(Code::NoMemory, "no memory for the ridge solve"); }

// Everything the solve and the choice share: the form, the Gram matrix
// (lower triangle), its trace and the right-hand side. Primal: G = Hs Hs^T
// (L x L), R = Hs Ts^T (L x K). Dual: G = Hs^T Hs (Ns x Ns), R = Ts^T
// (Ns x K). Hs and Ts are H and T with columns scaled by sqrt(w).
struct System {
  Form form = Form::Primal;
  int n = 0;  // order of G
  double trace = 0.0;
  CBuffer<double> G;
  CBuffer<double> R;
};

Status check_inputs(const double *H, int L, int Ns, const double *T, int K, const double *w) {
  if (L <= 0 || Ns <= 0 || K <= 0)
    return Status::failure(Code::BadArgument, "neurons, samples and outputs must be positive");
  if (!all_finite(H, static_cast<std::size_t>(L) * Ns))
    return Status::failure(Code::NonFinite, "the hidden layer holds a value that is not finite");
  if (!all_finite(T, static_cast<std::size_t>(K) * Ns))
    return Status::failure(Code::NonFinite, "the targets hold a value that is not finite");
  if (w && !positive_finite(w, static_cast<std::size_t>(Ns)))
    return Status::failure(Code::NonFinite, "a sample weight is not a positive finite number");
  return {};
}

Status build_system(const double *H, int L, int Ns, const double *T, int K, const double *w,
                    System *sys) {
  sys->form = Ns >= L ? Form::Primal : Form::Dual;
  const int n = sys->form == Form::Primal ? L : Ns;
  sys->n = n;
  sys->G = zeroed<double>(static_cast<I64>(n) * n);
  sys->R = zeroed<double>(static_cast<I64>(n) * K);
  if (!sys->G || !sys->R) return no_memory();
  double *G = sys->G.get();
  double *R = sys->R.get();

  if (sys->form == Form::Primal) {
    if (!w) {
      cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, L, Ns, 1.0, H, Ns, 0.0, G, L);
      gemm(H, T, R, L, Ns, K, false, true);  // H * T^T
    } else {
      const int b = std::min(kSampleBlock, Ns);
      CBuffer<double> Hb = zeroed<double>(static_cast<I64>(L) * b);
      CBuffer<double> Tb = zeroed<double>(static_cast<I64>(K) * b);
      if (!Hb || !Tb) return no_memory();
      for (int s = 0; s < Ns; s += b) {
        const int m = std::min(b, Ns - s);
        scaled_columns(H, L, Ns, s, m, w, Hb.get());
        scaled_columns(T, K, Ns, s, m, w, Tb.get());
        const double keep = s == 0 ? 0.0 : 1.0;
        cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, L, m, 1.0, Hb.get(), m, keep, G, L);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, K, m, 1.0, Hb.get(), m, Tb.get(), m,
                    keep, R, K);
      }
    }
  } else {
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, Ns, L, 1.0, H, Ns, 0.0, G, Ns);
    for (int i = 0; i < Ns; ++i) {
      const double si = w ? std::sqrt(w[i]) : 1.0;
      if (w)
        for (int j = 0; j <= i; ++j) G[static_cast<I64>(i) * Ns + j] *= si * std::sqrt(w[j]);
      for (int k = 0; k < K; ++k)
        R[static_cast<I64>(i) * K + k] = si * T[static_cast<I64>(k) * Ns + i];
    }
  }
  double trace = 0.0;
  for (int i = 0; i < n; ++i) trace += G[static_cast<I64>(i) * n + i];
  sys->trace = trace;
  if (!(trace > 0.0))
    return Status::failure(Code::NotFactorable,
                           "the hidden layer is zero on every training sample");
  return {};
}

double absolute_ridge(double lambda, double trace, int L) { return lambda * trace / L; }

// Solves with the system's G (destroyed) and R, writing beta (L x K) only
// when every value is finite.
Status factor_and_solve(System &sys, const double *H, int L, int Ns, int K, const double *w,
                        double lambda_abs, double *beta) {
  const int n = sys.n;
  double *G = sys.G.get();
  double *R = sys.R.get();
  for (int i = 0; i < n; ++i) G[static_cast<I64>(i) * n + i] += lambda_abs;
  const double norm = LAPACKE_dlansy(LAPACK_ROW_MAJOR, '1', 'L', n, G, n);
  int info = LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', n, G, n);
  if (info != 0)
    return Status::failure(Code::NotFactorable,
                           "the Gram matrix plus the ridge is not positive definite", info);
  // A factor of a matrix singular to working precision (as dposvx judges
  // it: reciprocal condition below the machine epsilon) would give weights
  // without a correct digit.
  double rcond = 0.0;
  info = LAPACKE_dpocon(LAPACK_ROW_MAJOR, 'L', n, G, n, norm, &rcond);
  if (info != 0 || !(rcond >= std::numeric_limits<double>::epsilon()))
    return Status::failure(Code::NotFactorable,
                           "the Gram matrix plus the ridge is singular to working precision");
  info = LAPACKE_dpotrs(LAPACK_ROW_MAJOR, 'L', n, K, G, n, R, K);
  if (info != 0) return Status::failure(Code::BadArgument, "dpotrs refused its arguments", info);

  CBuffer<double> out;
  if (sys.form == Form::Primal) {
    out = std::move(sys.R);
  } else {
    if (w)
      for (int i = 0; i < Ns; ++i)
        for (int k = 0; k < K; ++k) R[static_cast<I64>(i) * K + k] *= std::sqrt(w[i]);
    out = zeroed<double>(static_cast<I64>(L) * K);
    if (!out) return no_memory();
    gemm(H, R, out.get(), L, Ns, K, false, false);  // H * W^1/2 A
  }
  if (!all_finite(out.get(), static_cast<std::size_t>(L) * K))
    return Status::failure(Code::NonFiniteResult, "the output weights are not finite");
  std::copy(out.get(), out.get() + static_cast<I64>(L) * K, beta);
  return {};
}

// PRESS of every grid value, from the eigendecomposition of the system's
// Gram matrix (taken from a copy; sys.G is left as it was).
struct LooErrors {
  std::vector<double> press;  // mean squared leave-one-out residual
  std::vector<double> wrong;  // fraction of samples whose leave-one-out class is wrong
};

// The eigendecomposition G = V diag(D) V^T of the system's Gram matrix
// (eigenvalues ascending, rounding below zero clipped).
Status eigen_of(const System &sys, CBuffer<double> *V, CBuffer<double> *D) {
  const int n = sys.n;
  const I64 nn = static_cast<I64>(n) * n;
  *V = zeroed<double>(nn);
  *D = zeroed<double>(n);
  if (!*V || !*D) return no_memory();
  std::copy(sys.G.get(), sys.G.get() + nn, V->get());
  const int info = LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', n, V->get(), n, D->get());
  if (info != 0)
    return Status::failure(Code::EigenFailed, "the Gram matrix's eigendecomposition failed", info);
  for (int j = 0; j < n; ++j) (*D)[j] = std::max((*D)[j], 0.0);
  return {};
}

// A ridge that leaves G + lambda I singular to working precision is no
// candidate: its solve would be refused, and its error figures are
// rounding. The margin n covers the 1-norm estimate of the solve's check
// against this 2-norm condition. D ascending.
bool usable_ridge(const double *D, int n, double lambda_abs) {
  return (D[0] + lambda_abs) >= n * std::numeric_limits<double>::epsilon() * (D[n - 1] + lambda_abs);
}

// Per eigenvalue j and grid value g, the weight c_j(g) of the hat matrix
// S = A^T diag(c) A, A = V^T Hs (primal) or V^T (dual), into C (n x ng);
// and QC (n x ng x K) = (V^T R)_jk c_j(g). The dual uses the complement
// I - S = V diag(lambda / (D + lambda)) V^T, exact without cancellation;
// the primal form has S itself.
struct HatWeights {
  CBuffer<double> C, QC;
};
Status hat_weights(const System &sys, const double *V, const double *D, int L, int K,
                   const std::vector<double> &grid, HatWeights *hw) {
  const int n = sys.n, ng = static_cast<int>(grid.size());
  const bool primal = sys.form == Form::Primal;
  hw->C = zeroed<double>(static_cast<I64>(n) * ng);
  hw->QC = zeroed<double>(static_cast<I64>(n) * ng * K);
  CBuffer<double> Q = zeroed<double>(static_cast<I64>(n) * K);
  if (!hw->C || !Q || !hw->QC) return no_memory();
  for (int j = 0; j < n; ++j)
    for (int g = 0; g < ng; ++g) {
      const double la = absolute_ridge(grid[g], sys.trace, L);
      hw->C[static_cast<I64>(j) * ng + g] = primal ? 1.0 / (D[j] + la) : la / (D[j] + la);
    }
  gemm(V, sys.R.get(), Q.get(), n, n, K, true, false);  // V^T R
  for (int j = 0; j < n; ++j)
    for (int g = 0; g < ng; ++g)
      for (int k = 0; k < K; ++k)
        hw->QC[(static_cast<I64>(j) * ng + g) * K + k] =
            Q[static_cast<I64>(j) * K + k] * hw->C[static_cast<I64>(j) * ng + g];
  return {};
}

// The sums of the leave-one-out errors over samples and the weight of
// those whose leave-one-out class is wrong, per grid value.
struct LooSums {
  std::vector<double> squares, wrong;
  double weight = 0.0;
};

// Adds the m samples from s of one block: S (m x ng) the diagonal of S
// (or I - S), F (m x ng x K) the fitted values (or residuals).
void add_block_errors(bool primal, const double *S, const double *F, int s, int m, int ng,
                      const double *T, int Ns, int K, const double *w, LooSums *out) {
  for (int i = 0; i < m; ++i) {
    const int sample = s + i;
    const double si = w ? std::sqrt(w[sample]) : 1.0;
    out->weight += w ? w[sample] : 1.0;
    for (int g = 0; g < ng; ++g) {
      const double sii = S[static_cast<I64>(i) * ng + g];
      const double rest = primal ? 1.0 - sii : sii;  // 1 - S_ii
      // The leave-one-out output is t - r; its class the largest output.
      double sum = 0.0, best_t = -HUGE_VAL, best_y = -HUGE_VAL;
      int truth = 0, guess = 0;
      for (int k = 0; k < K; ++k) {
        const double f = F[(static_cast<I64>(i) * ng + g) * K + k];
        const double t = si * T[static_cast<I64>(k) * Ns + sample];
        const double r = (primal ? t - f : f) / rest;
        sum += r * r;
        if (t > best_t) best_t = t, truth = k;
        if (t - r > best_y) best_y = t - r, guess = k;
      }
      out->squares[g] += sum;
      if (guess != truth || !std::isfinite(sum)) out->wrong[g] += w ? w[sample] : 1.0;
    }
  }
}

Status leave_one_out(const System &sys, const double *H, int L, int Ns, const double *T, int K,
                     const double *w, const std::vector<double> &grid, LooErrors *out) {
  const int n = sys.n;
  const int ng = static_cast<int>(grid.size());
  CBuffer<double> V, D;
  Status st = eigen_of(sys, &V, &D);
  if (!st.ok()) return st;
  HatWeights hw;
  st = hat_weights(sys, V.get(), D.get(), L, K, grid, &hw);
  if (!st.ok()) return st;

  // Block by block of samples: rows A_i of A^T, their squares, then the
  // diagonal of S (or I - S) and the fitted values (or residuals).
  const bool primal = sys.form == Form::Primal;
  const int b = std::min(kSampleBlock, Ns);
  CBuffer<double> A = zeroed<double>(static_cast<I64>(b) * n);
  CBuffer<double> A2 = zeroed<double>(static_cast<I64>(b) * n);
  CBuffer<double> S = zeroed<double>(static_cast<I64>(b) * ng);
  CBuffer<double> F = zeroed<double>(static_cast<I64>(b) * ng * K);
  if (!A || !A2 || !S || !F) return no_memory();
  LooSums sums{std::vector<double>(ng, 0.0), std::vector<double>(ng, 0.0), 0.0};
  for (int s = 0; s < Ns; s += b) {
    const int m = std::min(b, Ns - s);
    const double *Arows;
    if (primal) {
      // A^T rows = Hs[:, s..s+m)^T V
      cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, m, n, L, 1.0, H + s, Ns, V.get(), n, 0.0,
                  A.get(), n);
      if (w)
        for (int i = 0; i < m; ++i) {
          const double si = std::sqrt(w[s + i]);
          for (int j = 0; j < n; ++j) A[static_cast<I64>(i) * n + j] *= si;
        }
      Arows = A.get();
    } else {
      Arows = V.get() + static_cast<I64>(s) * n;  // rows of V
    }
    for (I64 e = 0; e < static_cast<I64>(m) * n; ++e) A2[e] = Arows[e] * Arows[e];
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, ng, n, 1.0, A2.get(), n, hw.C.get(),
                ng, 0.0, S.get(), ng);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, ng * K, n, 1.0, Arows, n,
                hw.QC.get(), ng * K, 0.0, F.get(), ng * K);
    add_block_errors(primal, S.get(), F.get(), s, m, ng, T, Ns, K, w, &sums);
  }
  out->press.resize(ng);
  out->wrong.resize(ng);
  for (int g = 0; g < ng; ++g) {
    const double v = sums.squares[g] / (sums.weight * K);
    const bool usable = usable_ridge(D.get(), n, absolute_ridge(grid[g], sys.trace, L));
    out->press[g] = std::isfinite(v) && usable ? v : std::numeric_limits<double>::infinity();
    out->wrong[g] = sums.wrong[g] / sums.weight;
  }
  return {};
}

Status check_grid(const std::vector<double> &grid) {
  for (double v : grid)
    if (!(v > 0.0) || !std::isfinite(v))
      return Status::failure(Code::BadArgument,
                             "every ridge of the grid must be positive and finite");
  return {};
}

Status choose(const System &sys, const double *H, int L, int Ns, const double *T, int K,
              const double *w, const std::vector<double> &given, RidgeInfo *info) {
  std::vector<double> grid = given.empty() ? default_ridge_grid() : given;
  Status st = check_grid(grid);
  if (!st.ok()) return st;
  std::sort(grid.begin(), grid.end());
  LooErrors loo;
  st = leave_one_out(sys, H, L, Ns, T, K, w, grid, &loo);
  if (!st.ok()) return st;
  // Fewest wrong classes, then the smallest PRESS, then the larger ridge.
  int best = -1;
  for (int g = 0; g < static_cast<int>(grid.size()); ++g) {
    if (!std::isfinite(loo.press[g])) continue;
    if (best < 0 || loo.wrong[g] < loo.wrong[best] ||
        (loo.wrong[g] == loo.wrong[best] && loo.press[g] <= loo.press[best]))
      best = g;
  }
  if (best < 0)
    return Status::failure(Code::NotFactorable,
                           "every ridge of the grid leaves the Gram matrix singular to working "
                           "precision");
  info->form = sys.form;
  info->lambda = grid[best];
  info->lambda_abs = absolute_ridge(grid[best], sys.trace, L);
  info->grid = std::move(grid);
  info->press = std::move(loo.press);
  info->wrong = std::move(loo.wrong);
  return {};
}

}  // namespace

std::vector<double> default_ridge_grid() {
  std::vector<double> grid;
  for (int e = -24; e <= 0; ++e) grid.push_back(std::pow(10.0, e / 2.0));
  return grid;
}

Status solve_ridge(const double *H, int L, int Ns, const double *T, int K, double lambda,
                   double *beta, const double *sample_weight, RidgeInfo *info) noexcept {
  if (!(lambda >= 0.0) || !std::isfinite(lambda))
    return Status::failure(Code::BadArgument, "the ridge must be a finite number >= 0");
  Status st = check_inputs(H, L, Ns, T, K, sample_weight);
  if (!st.ok()) return st;
  System sys;
  st = build_system(H, L, Ns, T, K, sample_weight, &sys);
  if (!st.ok()) return st;
  const double lambda_abs = absolute_ridge(lambda, sys.trace, L);
  if (!std::isfinite(lambda_abs))
    return Status::failure(Code::BadArgument,
                           "the ridge times the Gram matrix's mean diagonal is not finite: "
                           "the ridge is too large for these samples; use a smaller one");
  const Form form = sys.form;
  st = factor_and_solve(sys, H, L, Ns, K, sample_weight, lambda_abs, beta);
  if (st.ok() && info) {
    info->form = form;
    info->lambda = lambda;
    info->lambda_abs = lambda_abs;
  }
  return st;
}

namespace {

// The choice, and with beta the solve with the chosen lambda on the same
// Gram matrix.
Status choose_and_solve(const double *H, int L, int Ns, const double *T, int K,
                        const std::vector<double> &grid, double *beta, RidgeInfo *info,
                        const double *w) noexcept {
  try {
    Status st = check_inputs(H, L, Ns, T, K, w);
    if (!st.ok()) return st;
    System sys;
    st = build_system(H, L, Ns, T, K, w, &sys);
    if (!st.ok()) return st;
    RidgeInfo local;
    RidgeInfo *out = info ? info : &local;
    st = choose(sys, H, L, Ns, T, K, w, grid, out);
    if (!st.ok() || !beta) return st;
    return factor_and_solve(sys, H, L, Ns, K, w, out->lambda_abs, beta);
  } catch (const std::bad_alloc &) {
    return no_memory();
  }
}

}  // namespace

Status solve_sums(const GramSums &sums, double lambda, double *beta, RidgeInfo *info) noexcept {
  if (!(lambda >= 0.0) || !std::isfinite(lambda))
    return Status::failure(Code::BadArgument, "the ridge must be a finite number >= 0");
  const int L = sums.L, K = sums.K;
  if (L <= 0 || K <= 0 || sums.G.size() != static_cast<std::size_t>(L) * L ||
      sums.B.size() != static_cast<std::size_t>(L) * K)
    return Status::failure(Code::BadArgument, "the sums are not of L x L and L x K values");
  System sys;
  sys.n = L;
  sys.G = zeroed<double>(static_cast<I64>(L) * L);
  sys.R = zeroed<double>(static_cast<I64>(L) * K);
  if (!sys.G || !sys.R) return no_memory();
  std::copy(sums.G.begin(), sums.G.end(), sys.G.get());
  std::copy(sums.B.begin(), sums.B.end(), sys.R.get());
  for (int i = 0; i < L; ++i) sys.trace += sys.G[static_cast<I64>(i) * L + i];
  if (!(sys.trace > 0.0))
    return Status::failure(Code::NotFactorable,
                           "the hidden layer is zero on every training sample");
  const double lambda_abs = absolute_ridge(lambda, sys.trace, L);
  if (!std::isfinite(lambda_abs))
    return Status::failure(Code::BadArgument,
                           "the ridge times the Gram matrix's mean diagonal is not finite: "
                           "the ridge is too large for these samples; use a smaller one");
  Status st = factor_and_solve(sys, nullptr, L, 0, K, nullptr, lambda_abs, beta);
  if (st.ok() && info) {
    info->form = Form::Primal;
    info->lambda = lambda;
    info->lambda_abs = lambda_abs;
  }
  return st;
}

Status choose_ridge(const double *H, int L, int Ns, const double *T, int K,
                    const std::vector<double> &grid, RidgeInfo *info,
                    const double *sample_weight) noexcept {
  return choose_and_solve(H, L, Ns, T, K, grid, nullptr, info, sample_weight);
}

Status solve_ridge_auto(const double *H, int L, int Ns, const double *T, int K,
                        const std::vector<double> &grid, double *beta, RidgeInfo *info,
                        const double *sample_weight) noexcept {
  return choose_and_solve(H, L, Ns, T, K, grid, beta, info, sample_weight);
}

}  // namespace elm::core

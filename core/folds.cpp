// k-fold choice of the ridge from per-fold sums of the normal equations.
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "core/kernels.hpp"
#include "core/solvers.hpp"

namespace elm::core {

namespace {

using I64 = std::int64_t;

// Walks the diagonal of a row-major L x L array. Divided by L it gives the mean diagonal entry,
// the scale by which grid values become absolute ridges.
double trace_of(const std::vector<double> &G, int L) {
  double t = 0.0;
  for (int i = 0; i < L; ++i) t += G[static_cast<I64>(i) * L + i];
  return t;
}

// The size test runs first because the later tests read folds[0]. The negated comparisons also
// refuse NaN, which a plain <= 0 would let through.
Status check_folds(const std::vector<GramSums> &folds, const std::vector<double> &grid) {
  if (folds.size() < 2)
    return Status::failure(Code::BadArgument, "k-fold validation needs at least 2 folds");
  for (const GramSums &f : folds)
    if (f.L != folds[0].L || f.K != folds[0].K ||
        f.G.size() != static_cast<std::size_t>(f.L) * f.L ||
        f.B.size() != static_cast<std::size_t>(f.L) * f.K || f.L <= 0 || f.K <= 0)
      return Status::failure(Code::BadArgument, "the folds' sums differ in size");
  for (const GramSums &f : folds)
    if (!(f.weight > 0.0))
      return Status::failure(Code::BadArgument, "a fold has no sample");
  for (double v : grid)
    if (!(v > 0.0) || !std::isfinite(v))
      return Status::failure(Code::BadArgument,
                             "every ridge of the grid must be positive and finite");
  return {};
}

// The squared error on one fold of the models of the other folds, for every
// grid value (infinity where the held-in Gram matrix plus the ridge is
// singular to working precision).
Status fold_errors(const GramSums &total, const GramSums &fold, const std::vector<double> &grid,
                   std::vector<double> *errors) {
  const int L = total.L, K = total.K, ng = static_cast<int>(grid.size());
  const std::size_t LL = static_cast<std::size_t>(L) * L, LK = static_cast<std::size_t>(L) * K;
  std::vector<double> V(LL), D(L), Bin(LK), Gf(fold.G), tmp(LL), M(LL), P(LK), Q(LK), Y(LK), Z(LK);
  // Subtracting the fold from the total gives the held-in sums without adding up the other folds
  // again for each fold.
  for (std::size_t e = 0; e < LL; ++e) V[e] = total.G[e] - fold.G[e];
  for (std::size_t e = 0; e < LK; ++e) Bin[e] = total.B[e] - fold.B[e];
  const double trace_in = trace_of(V, L);
  if (!(trace_in > 0.0))
    return Status::failure(Code::NotFactorable, "the hidden layer is zero outside a fold");
  // On return the columns of V are the eigenvectors and D holds the eigenvalues in ascending
  // order, which the test on D[0] and D[L - 1] below relies on. Only the lower triangle of V is
  // read.
  const int info = LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', L, V.data(), L, D.data());
  if (info != 0)
    return Status::failure(Code::EigenFailed, "a fold's eigendecomposition failed", info);
  // Rounding can leave a tiny negative eigenvalue in a matrix that is semidefinite in exact
  // arithmetic.
  for (double &v : D) v = std::max(v, 0.0);
  for (int i = 0; i < L; ++i)  // the fold's Gram matrix whole, from its lower triangle
    for (int j = i + 1; j < L; ++j) Gf[static_cast<I64>(i) * L + j] = Gf[static_cast<I64>(j) * L + i];
  gemm(V.data(), Bin.data(), P.data(), L, L, K, true, false);   // V^T B_in
  gemm(V.data(), fold.B.data(), Q.data(), L, L, K, true, false);  // V^T B_f
  gemm(Gf.data(), V.data(), tmp.data(), L, L, L, false, false);   // G_f V
  gemm(V.data(), tmp.data(), M.data(), L, L, L, true, false);     // V^T G_f V
  errors->assign(ng, std::numeric_limits<double>::infinity());
  for (int g = 0; g < ng; ++g) {
    // The ridge is relative to the mean diagonal: grid value 0.01 with trace 50 and L = 10 gives
    // la = 0.05.
    const double la = grid[g] * trace_in / L;
    // D[0] + la over D[L - 1] + la is the reciprocal condition number. A skipped value keeps the
    // infinity assigned above.
    if (!((D[0] + la) >= L * std::numeric_limits<double>::epsilon() * (D[L - 1] + la))) continue;
    // In the eigenbasis the solve is a division by row, so one decomposition serves the whole
    // grid. The weights would be V Y, but they are never formed.
    for (int j = 0; j < L; ++j)
      for (int k = 0; k < K; ++k) Y[static_cast<I64>(j) * K + k] = P[static_cast<I64>(j) * K + k] / (D[j] + la);
    gemm(M.data(), Y.data(), Z.data(), L, L, K, false, false);
    double cross = 0.0, quad = 0.0;
    // Expands the squared residual as target_squares - 2 tr(Y^T Q) + tr(Y^T M Y). Each trace is an
    // element-wise sum, so no sample is needed.
    for (std::size_t e = 0; e < LK; ++e) cross += Y[e] * Q[e], quad += Y[e] * Z[e];
    const double err = fold.target_squares - 2.0 * cross + quad;
    // Cancellation can push a near-zero error slightly below zero.
    if (std::isfinite(err)) (*errors)[g] = std::max(err, 0.0);
  }
  return {};
}

}  // namespace

// info is written only once a ridge has been chosen, so a failure status leaves it as it was.
Status choose_ridge_folds(const std::vector<GramSums> &folds, const std::vector<double> &given,
                          RidgeInfo *info) noexcept {
  try {
    std::vector<double> grid = given.empty() ? default_ridge_grid() : given;
    Status st = check_folds(folds, grid);
    if (!st.ok()) return st;
    // Ascending order is what lets the <= below settle ties for the larger ridge.
    std::sort(grid.begin(), grid.end());
    GramSums total;
    st = make_sums(folds[0].L, folds[0].K, &total);
    for (const GramSums &f : folds)
      if (st.ok()) st = add_sums(f, &total);
    if (!st.ok()) return st;
    const int ng = static_cast<int>(grid.size());
    std::vector<double> sum(ng, 0.0), errors;
    for (const GramSums &f : folds) {
      st = fold_errors(total, f, grid, &errors);
      if (!st.ok()) return st;
      // An infinite error in one fold makes the sum infinite and rules that ridge out.
      for (int g = 0; g < ng; ++g) sum[g] += errors[g];
    }
    // The smallest error, then the larger ridge.
    int best = -1;
    for (int g = 0; g < ng; ++g) {
      sum[g] /= total.weight * total.K;
      // With means 0.30, 0.25, 0.25 best ends at 2, the later and larger ridge.
      if (std::isfinite(sum[g]) && (best < 0 || sum[g] <= sum[best])) best = g;
    }
    if (best < 0)
      return Status::failure(Code::NotFactorable,
                             "every ridge of the grid leaves a fold's Gram matrix singular to "
                             "working precision");
    info->form = Form::Primal;
    info->lambda = grid[best];
    // Scaled by the trace over all folds, unlike the held-in trace used for the errors. It must be
    // computed before grid is moved from.
    info->lambda_abs = grid[best] * trace_of(total.G, total.L) / total.L;
    info->grid = std::move(grid);
    info->press = std::move(sum);
    info->wrong.clear();
    return {};
  } catch (const std::bad_alloc &) {
    return Status::failure(Code::NoMemory, "no memory for the k-fold validation");
  }
}

}  // namespace elm::core

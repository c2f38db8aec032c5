// solvers.hpp: output weights beta (L x K) from a hidden layer H (L x Ns)
// and targets T (K x Ns), in the orientations of kernels.hpp. No solver
// prints; each returns a Status and, on failure, leaves beta unwritten.
#pragma once

#include <cstdint>
#include <vector>

#include "core/buffer.hpp"
#include "core/status.hpp"

namespace elm::core {

// ---- The pseudo-inverse chain.

// Moore-Penrose pseudo-inverse of a full-rank G (rows x cols) through the
// Cholesky factor L of its Gram matrix on the smaller side, A^-1 assembled
// as L (L^T L)^-1 (L^T L)^-1 L^T and chained with G left to right. On
// success *out is a new cols x rows array; besides G and it, the chain
// holds two blocks of rows (when rows < cols) or two cols x cols and
// cols x rows work matrices. With one_thread_factors the factorisations of an order up
// to kOneThreadFactorsUpTo run on one BLAS thread (blas_threads.hpp; the
// same bits as with one thread throughout). Failures: NoMemory,
// NotFactorable (info of dpotrf, -4 for a NaN in the Gram matrix),
// LuFailed, InverseFailed.
Status pseudo_inverse(const double *G, int rows, int cols, CBuffer<double> *out,
                      bool one_thread_factors = false) noexcept;

// beta = pinv(H)^T T^T: the plug-in's training solve, bit for bit.
Status solve_chain(const double *H, int L, int Ns, const double *T, int K, double *beta) noexcept;

// ---- Regularised normal equations.
//
// lambda is relative: the absolute ridge is lambda * trace(H H^T) / L, the
// mean of the diagonal of the L x L Gram matrix, in the primal and in the
// dual form alike (so the form never changes the model). With sample
// weights w (Ns, all > 0) H's columns and T's columns count as scaled by
// sqrt(w): weighted least squares, w acting as frequencies.
//   primal (Ns >= L): (H W H^T + lambda_abs I) beta = H W T^T
//   dual   (Ns <  L): (W^1/2 H^T H W^1/2 + lambda_abs I) A = W^1/2 T^T,
//                     beta = H W^1/2 A
// The Gram matrix is formed by dsyrk and solved by dpotrf / dpotrs; besides
// beta the only large array is the Gram matrix (L x L, or Ns x Ns).

enum class Form { Primal, Dual };

struct RidgeInfo {
  Form form = Form::Primal;
  double lambda = 0.0;      // relative, as given or as chosen
  double lambda_abs = 0.0;  // lambda * trace / L
  // With choose_ridge / solve_ridge_auto, for each value of the grid: the
  // mean squared leave-one-out residual (PRESS / (Ns K)) and the fraction
  // of samples whose leave-one-out class (largest output) is wrong.
  std::vector<double> grid;
  std::vector<double> press;
  std::vector<double> wrong;
};

// Failures: BadArgument (sizes, lambda < 0 or not finite), NonFinite
// (H, T or w holds a NaN or infinity, or w a value <= 0), NoMemory,
// NotFactorable (the Gram matrix plus the ridge is not positive definite,
// info then dpotrf's, or its reciprocal condition is below the machine
// epsilon, info 0; a larger ridge or fewer neurons help), NonFiniteResult.
Status solve_ridge(const double *H, int L, int Ns, const double *T, int K, double lambda,
                   double *beta, const double *sample_weight = nullptr,
                   RidgeInfo *info = nullptr) noexcept;

// The relative grid of choose_ridge: 10^e for e = -12, -11.5, ..., 0 (25
// values): it reaches far down because with inputs scaled to [0, 1] the
// hidden layer's Gram matrix has a wide spectrum.
std::vector<double> default_ridge_grid();

// The lambda of the grid with the smallest leave-one-out error, in closed
// form from one eigendecomposition (dsyevd) of the Gram matrix G = V D V^T:
// with S the hat matrix, the leave-one-out residual of sample i is
// r_i = (t_i - yhat_i) / (1 - S_ii), its leave-one-out output t_i - r_i.
// The choice: fewest samples whose leave-one-out class is wrong, then the
// smallest PRESS (the sum of the squared residuals over samples and
// outputs), then the larger lambda, among the values that leave G + lambda I
// well-conditioned (2-norm reciprocal condition, exact from D, at least n
// machine epsilons; the others get an infinite PRESS). grid empty = the default. Memory: a
// second Gram-sized array (the eigenvectors) and blocks of a few MiB.
// Failures: those of solve_ridge, EigenFailed.
Status choose_ridge(const double *H, int L, int Ns, const double *T, int K,
                    const std::vector<double> &grid, RidgeInfo *info,
                    const double *sample_weight = nullptr) noexcept;

// choose_ridge, then solve_ridge with the chosen lambda on the same Gram
// matrix: beta has the bits of solve_ridge(info->lambda).
Status solve_ridge_auto(const double *H, int L, int Ns, const double *T, int K,
                        const std::vector<double> &grid, double *beta, RidgeInfo *info,
                        const double *sample_weight = nullptr) noexcept;

}  // namespace elm::core

namespace elm::core {

// ---- Sums over chunks of samples.
//
// The primal normal equations need only sums over the samples: G = Hs Hs^T
// (L x L), B = Hs Ts^T (L x K), with Hs, Ts the hidden layer and targets
// with columns scaled by sqrt(w). They add over any split of the samples
// into chunks, so a training set is reduced chunk by chunk (memory L^2 plus
// one chunk) and partial sums from several processes or machines add up.
struct GramSums {
  int L = 0, K = 0;
  std::vector<double> G;      // L x L, row-major; the lower triangle is kept
  std::vector<double> B;      // L x K
  double target_squares = 0;  // sum of w ||t||^2
  double weight = 0;          // sum of w (the sample count without weights)
  std::int64_t samples = 0;   // samples added
};

// Zeroed sums for L neurons and K outputs (NoMemory, BadArgument).
Status make_sums(int L, int K, GramSums *sums) noexcept;

// Adds m samples: H is L x m with leading dimension ldh, T is K x m with
// leading dimension ldt, w (m values > 0) or null. G by dsyrk, B by dgemm;
// weighted columns are scaled in blocks of 512 samples, as solve_ridge does.
// One call over all the samples gives the bits solve_ridge's Gram matrix and
// right-hand side have. Failures: BadArgument (sizes), NonFinite.
Status add_samples(const double *H, int ldh, const double *T, int ldt, int m, const double *w,
                   GramSums *sums) noexcept;

// sums += other (same L and K, else BadArgument).
Status add_sums(const GramSums &other, GramSums *sums) noexcept;

// The ridge solve from sums: (G + lambda_abs I) beta = B with lambda_abs =
// lambda * trace(G) / L, as solve_ridge's primal form (the same bits when
// the sums are those of one add_samples call). Failures as solve_ridge's.
Status solve_sums(const GramSums &sums, double lambda, double *beta,
                  RidgeInfo *info = nullptr) noexcept;

// k-fold choice of the ridge from per-fold sums alone (at least 2 folds,
// each with samples): for fold f and every lambda of the grid, the model of
// the other folds (G - G_f, B - B_f, its own relative ridge lambda) and its
// squared error on fold f, exactly
//   sum_f w ||t - beta^T h||^2 = tt_f - 2 tr(beta^T B_f) + tr(beta^T G_f beta),
// from one eigendecomposition of G - G_f per fold. info->press is the total
// squared error over the folds divided by (weight K); info->wrong is left
// empty. The choice: the smallest error, then the larger lambda, among the
// values that leave every fold's G - G_f + lambda I well-conditioned (as
// choose_ridge judges it). info->lambda_abs is for the sum of all folds.
// Failures: BadArgument, NoMemory, EigenFailed, NotFactorable.
Status choose_ridge_folds(const std::vector<GramSums> &folds, const std::vector<double> &grid,
                          RidgeInfo *info) noexcept;

}  // namespace elm::core

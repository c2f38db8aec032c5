// Sums of the primal normal equations over chunks of samples.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/kernels.hpp"
#include "core/solvers.hpp"

namespace elm::core {

namespace {

using I64 = std::int64_t;

// Weighted columns are scaled in blocks of this many samples (the block of
// solve_ridge's weighted path, so that one call gives its bits).
constexpr int kWeightBlock = 512;

// Runs before anything is accumulated, so a refused block leaves the sums as they were. H has one
// row per neuron and T one row per output, with samples along the columns.
Status check_block(const double *H, int ldh, const double *T, int ldt, int m, const double *w,
                   const GramSums &s) {
  // The products are formed as size_t because L * L can pass the range of int: L = 50000 gives
  // 2500000000.
  if (s.L <= 0 || s.K <= 0 || s.G.size() != static_cast<std::size_t>(s.L) * s.L ||
      s.B.size() != static_cast<std::size_t>(s.L) * s.K || m < 0 || ldh < m || ldt < m)
    return Status::failure(Code::BadArgument, "the sums and the block disagree in size");
  // Only the first m values of each row are scanned; the padding up to ldh may hold anything.
  for (int r = 0; r < s.L; ++r)
    if (!all_finite(H + static_cast<I64>(r) * ldh, static_cast<std::size_t>(m)))
      return Status::failure(Code::NonFinite, "the hidden layer holds a value that is not finite");
  for (int k = 0; k < s.K; ++k)
    if (!all_finite(T + static_cast<I64>(k) * ldt, static_cast<std::size_t>(m)))
      return Status::failure(Code::NonFinite, "the targets hold a value that is not finite");
  if (w && !positive_finite(w, static_cast<std::size_t>(m)))
    return Status::failure(Code::NonFinite, "a sample weight is not a positive finite number");
  return {};
}

// Adds H * H' to G and H * T' to B. A beta of 1.0 keeps what earlier chunks left there, and dsyrk
// updates only the lower triangle of G, so the upper one keeps its zeros from make_sums.
void add_products(const double *H, int ldh, const double *T, int ldt, int m, GramSums *s) {
  cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, s->L, m, 1.0, H, ldh, 1.0, s->G.data(),
              s->L);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s->L, s->K, m, 1.0, H, ldh, T, ldt, 1.0,
              s->B.data(), s->K);
}

}  // namespace

Status make_sums(int L, int K, GramSums *sums) noexcept {
  if (L <= 0 || K <= 0)
    return Status::failure(Code::BadArgument, "neurons and outputs must be positive");
  try {
    sums->L = L;
    sums->K = K;
    sums->G.assign(static_cast<std::size_t>(L) * L, 0.0);
    sums->B.assign(static_cast<std::size_t>(L) * K, 0.0);
    sums->target_squares = sums->weight = 0.0;
    sums->samples = 0;
  } catch (const std::bad_alloc &) {
    return Status::failure(Code::NoMemory, "no memory for the Gram matrix");
  }
  return {};
}

// A null w gives every sample the weight 1. An empty chunk that passes the checks returns Ok and
// changes nothing.
Status add_samples(const double *H, int ldh, const double *T, int ldt, int m, const double *w,
                   GramSums *s) noexcept {
  Status st = check_block(H, ldh, T, ldt, m, w, *s);
  if (!st.ok() || m == 0) return st;
  const int L = s->L, K = s->K;
  if (!w) {
    add_products(H, ldh, T, ldt, m, s);
    for (int k = 0; k < K; ++k)
      for (int i = 0; i < m; ++i) {
        const double t = T[static_cast<I64>(k) * ldt + i];
        s->target_squares += t * t;
      }
    s->weight += m;
  } else {
    const int b = std::min(kWeightBlock, m);
    std::vector<double> Hb, Tb;
    // Both buffers are obtained before the first product is added, so a shortage leaves the sums
    // unchanged.
    try {
      Hb.resize(static_cast<std::size_t>(L) * b);
      Tb.resize(static_cast<std::size_t>(K) * b);
    } catch (const std::bad_alloc &) {
      return Status::failure(Code::NoMemory, "no memory for a block of weighted samples");
    }
    // With m = 1200 the blocks hold 512, 512 and 176 samples.
    for (int first = 0; first < m; first += b) {
      const int c = std::min(b, m - first);
      scaled_columns(H, L, ldh, first, c, w, Hb.data());
      scaled_columns(T, K, ldt, first, c, w, Tb.data());
      // The scaled blocks are packed, so their row stride is c rather than ldh or ldt; in a short
      // last block it shrinks too.
      add_products(Hb.data(), c, Tb.data(), c, c, s);
    }
    for (int i = 0; i < m; ++i) {
      double tt = 0.0;
      for (int k = 0; k < K; ++k) {
        const double t = T[static_cast<I64>(k) * ldt + i];
        tt += t * t;
      }
      // The squares come from the unscaled targets, so the weight enters here once: targets 1 and
      // 3 with weight 2 add 20 to target_squares and 2 to weight.
      s->target_squares += w[i] * tt;
      s->weight += w[i];
    }
  }
  s->samples += m;
  return {};
}

// Merges sums gathered separately, element by element. The sizes are compared first, so a mismatch
// leaves s untouched.
Status add_sums(const GramSums &other, GramSums *s) noexcept {
  if (other.L != s->L || other.K != s->K || other.G.size() != s->G.size() ||
      other.B.size() != s->B.size())
    return Status::failure(Code::BadArgument, "sums of other sizes cannot be added");
  for (std::size_t i = 0; i < s->G.size(); ++i) s->G[i] += other.G[i];
  for (std::size_t i = 0; i < s->B.size(); ++i) s->B[i] += other.B[i];
  s->target_squares += other.target_squares;
  s->weight += other.weight;
  s->samples += other.samples;
  return {};
}

}  // namespace elm::core

// The forward pass: hidden layer and blocked classification.
#include "core/network.hpp"

#include <cblas.h>

#include <algorithm>

#include "core/buffer.hpp"
#include "core/kernels.hpp"

namespace elm::core {

void hidden_layer(const double *X, int n, int d, const double *W, const double *bias, int L,
                  Activation f, double *H) noexcept {
  gemm(W, X, H, L, d, n, false, true);  // W * X^T
  activate_rows(f, H, bias, L, n);
}

void hidden_layer_columns(const double *X, int n, int d, const double *W, const double *bias, int L,
                          Activation f, double *H, int ldh) noexcept {
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, n, d, 1.0, W, d, X, d, 0.0, H, ldh);
  for (int h = 0; h < L; ++h)
    activate_rows(f, H + static_cast<std::int64_t>(h) * ldh, bias + h, 1, n);
}

int classification_block(int L) noexcept {
  // One thread works through blocks of about 2 MiB, which stay in the
  // caches between the products and the activation. Several BLAS threads
  // get about 4 MiB each: smaller products leave them waiting on one
  // another more than computing.
  const std::int64_t threads = std::max(1, openblas_get_num_threads());
  const std::int64_t mib2 = threads == 1 ? 1 : 2 * threads;
  const std::int64_t target = std::min<std::int64_t>(
      (std::int64_t{1} << 18) * mib2 / (L > 0 ? L : 1), std::int64_t{1} << 30);
  return target < 64 ? 64 : static_cast<int>(target / 64 * 64);
}

namespace {
int block_for(std::int64_t n, int L) {
  const int block = classification_block(L);
  return n < block ? static_cast<int>(n) : block;
}
}  // namespace

void classify(const double *X, std::int64_t n, int d, const double *W, const double *bias, int L,
              Activation f, const double *beta, int K, double *Y, double *work) noexcept {
  const int block = block_for(n, L);
  for (std::int64_t s = 0; s < n; s += block) {
    const int m = n - s < block ? static_cast<int>(n - s) : block;
    hidden_layer(X + s * d, m, d, W, bias, L, f, work);
    gemm(work, beta, Y + s * K, m, L, K, true, false);  // work^T * beta
  }
}

Status classify(const double *X, std::int64_t n, int d, const double *W, const double *bias, int L,
                Activation f, const double *beta, int K, double *Y) noexcept {
  CBuffer<double> work = zeroed<double>(static_cast<std::int64_t>(L) * block_for(n, L));
  if (!work) return Status::failure(Code::NoMemory, "no memory for the hidden layer of a block");
  classify(X, n, d, W, bias, L, f, beta, K, Y, work.get());
  return {};
}

}  // namespace elm::core

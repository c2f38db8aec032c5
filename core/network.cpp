// The forward pass: hidden layer and blocked classification.
#include "core/network.hpp"

#include <cblas.h>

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
  const int target = (1 << 18) / (L > 0 ? L : 1);
  return target < 64 ? 64 : target / 64 * 64;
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

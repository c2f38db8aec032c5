// network.hpp: the ELM's forward pass. Shapes and orientations as in
// kernels.hpp.
#pragma once

#include <cstdint>

#include "core/activation.hpp"
#include "core/status.hpp"

namespace elm::core {

// H (L x n) = f(W X^T + bias): X n x d, W L x d, bias L; H is the caller's
// L x n array. The product, then the bias and f in one pass over it.
void hidden_layer(const double *X, int n, int d, const double *W, const double *bias, int L,
                  Activation f, double *H) noexcept;

// The same for n samples written as columns of a wider array: H is
// L x ldh and the n columns from H[0] are written. Starting at a column
// that is a multiple of 64 (see classification_block), the values have the
// bits of one hidden_layer call over all the columns.
void hidden_layer_columns(const double *X, int n, int d, const double *W, const double *bias, int L,
                          Activation f, double *H, int ldh) noexcept;

// Pixels per block of classify with L hidden neurons: about 2 MiB of
// hidden layer with one BLAS thread and 4 MiB per thread with several
// (openblas_get_num_threads), and a multiple
// of 64 so that the blocks start where the whole product's register tiles
// start (OpenBLAS computes the rows of a partial tile another way, so only
// whole tiles give the same bits).
int classification_block(int L) noexcept;

// Y (n x K) = H^T beta with H = f(W X^T + bias), block by block of pixels
// (classification_block(L)): every element has the bits of the whole
// products. work holds L * min(n, classification_block(L)) doubles.
void classify(const double *X, std::int64_t n, int d, const double *W, const double *bias, int L,
              Activation f, const double *beta, int K, double *Y, double *work) noexcept;
// The same with a work array of its own (NoMemory when it cannot get it).
Status classify(const double *X, std::int64_t n, int d, const double *W, const double *bias, int L,
                Activation f, const double *beta, int K, double *Y) noexcept;

}  // namespace elm::core

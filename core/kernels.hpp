// kernels.hpp: the one matrix product every other operation goes through.
//
// Storage convention of core (and of the plug-in): every matrix is a dense
// array of double stored row by row with no gap; element (i, j) of an
// R x C matrix is at i * C + j. Orientations used throughout:
//   samples X            samples x bands
//   targets T            outputs x samples (+1 / -1 coding)
//   input weights W      hidden neurons x bands
//   hidden layer H       hidden neurons x samples
//   output weights beta  hidden neurons x outputs
//   network outputs Y    samples x outputs
#pragma once

#include <cstddef>

namespace elm::core {

// C (m x n) = op(A) * op(B), inner dimension p, one row-major dgemm with
// leading dimensions those of the stored shapes: A is p x m when ta, else
// m x p; B is n x p when tb, else p x n.
void gemm(const double *A, const double *B, double *C, int m, int p, int n, bool ta,
          bool tb) noexcept;

// True when every one of the n values is finite.
bool all_finite(const double *x, std::size_t n) noexcept;

// True when every one of the n weights is a positive finite number.
bool positive_finite(const double *w, std::size_t n) noexcept;

// Copies columns [s, s + b) of M (rows x ld) into out (rows x b), each
// scaled by sqrt(w): the rows of a weighted least-squares problem.
void scaled_columns(const double *M, int rows, int ld, int s, int b, const double *w,
                    double *out) noexcept;

}  // namespace elm::core

// fast_exp.hpp: element-wise exp and sigmoid, bit for bit the C library's.
//
// The vector form reproduces, four doubles at a time, the operation
// sequence of the C library's AVX2/FMA exp (glibc's table-driven exp with a
// 128-entry table of 2^(i/128)) on its main path, 2^-54 <= |x| < 512; every
// other argument goes to the C library's exp itself. It is used only when
// the processor has AVX2 and FMA and a self-check against the C library
// agrees on every value; otherwise the plain scalar loops run. Either way
// the results are those of the plain loops below.
#pragma once

#include <cstddef>

namespace elm::core {

// y[i] = exp(x[i]).
void exp_n(const double *x, double *y, std::size_t n);
// y[i] = 1 / (1 + exp(-x[i])); y may equal x.
void sigmoid_n(const double *x, double *y, std::size_t n);
// y[i] = 1 / (1 + exp(-(x[i] + bias))): the sigmoid of a row of
// pre-activations plus its bias, in one pass; y may equal x.
void sigmoid_bias_n(const double *x, double bias, double *y, std::size_t n);
// y[i] = exp(-(x[i] * x[i])); y may equal x.
void gaussian_n(const double *x, double *y, std::size_t n);

// True when the vector form is in use (decided once, on first use).
bool fast_exp_active();

// The two forms, for tests and benchmarks. The vector ones may be called
// only when vector_exp_supported() is true.
namespace fast_exp_detail {
bool vector_exp_supported();  // the processor has AVX2 and FMA
bool self_check();            // vector form == C library on a fixed set
void exp_vector(const double *x, double *y, std::size_t n);
void sigmoid_vector(const double *x, double bias, double *y, std::size_t n);
// sigmoid_vector's four-lane form, which it runs where the processor has
// no AVX-512 (sigmoid_vector's eight-lane form gives the same bits).
void sigmoid_vector4(const double *x, double bias, double *y, std::size_t n);
void gaussian_vector(const double *x, double *y, std::size_t n);
void exp_scalar(const double *x, double *y, std::size_t n);
void sigmoid_scalar(const double *x, double bias, double *y, std::size_t n);
void gaussian_scalar(const double *x, double *y, std::size_t n);
}  // namespace fast_exp_detail

}  // namespace elm::core

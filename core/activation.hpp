// activation.hpp: the hidden layer's transfer functions. The sigmoid and
// the Gaussian go through the vector exp of fast_exp.hpp, which gives the
// C library's bits; sine and tanh are the C library's.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace elm::core {

// The codes are the plug-in's.
enum class Activation { Sigmoid = 1, Sine = 2, Tanh = 3, Eelm = 4 };

// The activation of a code 1 to 4, or nothing.
std::optional<Activation> activation_from_code(int code) noexcept;
// "sigmoid", "sine", "tanh", "eelm" and back (nothing for any other name).
std::string_view activation_name(Activation f) noexcept;
std::optional<Activation> activation_from_name(std::string_view name) noexcept;

// y[i] = f(x[i]) for i < n: 1 / (1 + exp(-x)), sin x, tanh x, exp(-(x * x)).
// y may equal x.
void activate(Activation f, const double *x, double *y, std::size_t n) noexcept;

// X[h * cols + j] = f(X[h * cols + j] + bias[h]) in place, for h < rows and
// j < cols. The bits are those of the bias added first and f applied to
// the sum.
void activate_rows(Activation f, double *X, const double *bias, int rows, int cols) noexcept;

}  // namespace elm::core

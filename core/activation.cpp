// The transfer functions, element by element and row by row with a bias.
#include "core/activation.hpp"

#include <cmath>
#include <cstdint>

#include "core/fast_exp.hpp"

namespace elm::core {

namespace {
// The order must follow the enum codes: entry i names code i + 1, so Tanh, code 3, sits at index
// 2. Both name lookups below rely on that offset of one.
constexpr std::string_view kNames[] = {"sigmoid", "sine", "tanh", "eelm"};
}  // namespace

std::optional<Activation> activation_from_code(int code) noexcept {
  // The range is checked before the cast, so 0 or 5 gives nothing instead of an Activation that
  // matches no case in activate and would index outside kNames.
  if (code < 1 || code > 4) return std::nullopt;
  return static_cast<Activation>(code);
}

std::string_view activation_name(Activation f) noexcept { return kNames[static_cast<int>(f) - 1]; }

std::optional<Activation> activation_from_name(std::string_view name) noexcept {
  for (int i = 0; i < 4; ++i)
    if (name == kNames[i]) return static_cast<Activation>(i + 1);
  return std::nullopt;
}

void activate(Activation f, const double *x, double *y, std::size_t n) noexcept {
  switch (f) {
    case Activation::Sigmoid:
      sigmoid_n(x, y, n);
      break;
    case Activation::Sine:
      for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(x[i]);
      break;
    case Activation::Tanh:
      for (std::size_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
      break;
    case Activation::Eelm:
      gaussian_n(x, y, n);
      break;
  }
}

void activate_rows(Activation f, double *X, const double *bias, int rows, int cols) noexcept {
  // A negative cols becomes 0 here, since converting it straight to size_t would give a huge
  // count.
  const std::size_t n = cols > 0 ? static_cast<std::size_t>(cols) : 0;
  for (int h = 0; h < rows; ++h) {
    double *row = X + static_cast<std::int64_t>(h) * cols;
    if (f == Activation::Sigmoid) {
      sigmoid_bias_n(row, bias[h], row, n);  // one pass: add the bias, activate
      continue;
    }
    // Sums are written back into the row first, which activate allows as y may equal x.
    for (std::size_t j = 0; j < n; ++j) row[j] += bias[h];
    activate(f, row, row, n);
  }
}

}  // namespace elm::core

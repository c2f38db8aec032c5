// The hidden layer's transfer functions and their dispatcher. Each shows
// its name once per call, before any element, then maps tempH into H.
//
// The sigmoid and the Gaussian run through the vector exp of fast_exp.cpp,
// which gives the C library's bits (or falls back to the plain loop).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "internal.hpp"
#include "libreriaFunciones/fast_exp.hpp"

namespace {

std::size_t count(int m) { return m > 0 ? static_cast<std::size_t>(m) : 0; }

}  // namespace

extern "C" {

ELM_EXPORT void sigmoide(double *H, double *tempH, int m) {
  imprimir_mensaje("sigmoide\n");
  elm::sigmoid_n(tempH, H, count(m));  // H[i] = 1 / (1 + exp(-tempH[i]))
}

ELM_EXPORT void seno(double *H, double *tempH, int m) {
  imprimir_mensaje("seno\n");
  for (int i = 0; i < m; ++i) H[i] = std::sin(tempH[i]);
}

ELM_EXPORT void tangenteh(double *H, double *tempH, int m) {
  imprimir_mensaje("tangente\n");
  for (int i = 0; i < m; ++i) H[i] = std::tanh(tempH[i]);
}

ELM_EXPORT void activacionEELM(double *H, double *tempH, int m) {
  imprimir_mensaje("activacionEELM\n");
  elm::gaussian_n(tempH, H, count(m));  // H[i] = exp(-(tempH[i] * tempH[i]))
}

// Codes 1 to 4; any other code leaves H as it was and prints nothing.
ELM_EXPORT void funcActivacion(int FUNC_ACTIVATION, double *H, double *tempH, int size) {
  switch (FUNC_ACTIVATION) {
    case 1:
      sigmoide(H, tempH, size);
      break;
    case 2:
      seno(H, tempH, size);
      break;
    case 3:
      tangenteh(H, tempH, size);
      break;
    case 4:
      activacionEELM(H, tempH, size);
      break;
    default:
      break;
  }
}

}  // extern "C"

namespace elm {

bool activation_message(int code) {
  static const char *const kMessages[] = {"sigmoide\n", "seno\n", "tangente\n", "activacionEELM\n"};
  if (code < 1 || code > 4) return false;
  imprimir_mensaje(kMessages[code - 1]);
  return true;
}

void activate_rows(int code, double *X, const double *bias, int rows, int cols) {
  if (code < 1 || code > 4) return;
  for (int h = 0; h < rows; ++h) {
    double *row = X + static_cast<std::int64_t>(h) * cols;
    const std::size_t n = count(cols);
    if (code == 1) {
      sigmoid_bias_n(row, bias[h], row, n);  // one pass: add the bias, activate
      continue;
    }
    for (std::size_t j = 0; j < n; ++j) row[j] += bias[h];
    switch (code) {
      case 2:
        for (std::size_t j = 0; j < n; ++j) row[j] = std::sin(row[j]);
        break;
      case 3:
        for (std::size_t j = 0; j < n; ++j) row[j] = std::tanh(row[j]);
        break;
      default:
        gaussian_n(row, row, n);
        break;
    }
  }
}

}  // namespace elm

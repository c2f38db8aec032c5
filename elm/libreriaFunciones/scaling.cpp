// Feature scaling and target coding: the value range of an array, min-max
// scaling with a given range, and +1/-1 coding of labels.
#include <cstdint>

#include "internal.hpp"

namespace {

// The starts are part of the contract: the maximum never falls below the
// smallest positive normal double, the minimum never rises above the
// largest finite one. NaN never compares and is passed over.
constexpr double kMaximoInicial = 2.2250738585072014e-308;
constexpr double kMinimoInicial = 1.7976931348623157e+308;

double maximo(const double *M, int size) {
  double m = kMaximoInicial;
  for (int i = 0; i < size; ++i)
    if (M[i] > m) m = M[i];
  return m;
}

double minimo(const double *M, int size) {
  double m = kMinimoInicial;
  for (int i = 0; i < size; ++i)
    if (M[i] < m) m = M[i];
  return m;
}

}  // namespace

extern "C" {

ELM_EXPORT double buscaMaximoELM(double *M, int size) { return maximo(M, size); }
ELM_EXPORT double buscaMinimoELM(double *M, int size) { return minimo(M, size); }
ELM_EXPORT double buscaMaximo2(double *M, int size) { return maximo(M, size); }
ELM_EXPORT double buscaMinimo2(double *M, int size) { return minimo(M, size); }

ELM_EXPORT void escalarMatriz(double *M, int size, double maximo, double minimo) {
  // The difference is divided by the range for every element (no
  // reciprocal), so a zero range gives IEEE NaN or infinities.
  for (int i = 0; i < size; ++i) M[i] = (M[i] - minimo) / (maximo - minimo);
}

ELM_EXPORT void procesarTargets(double *T, double *tempT, double *etiquetas, int NumeroDatos,
                                int NumeroNeuronasSalida) {
  if (NumeroDatos <= 0 || NumeroNeuronasSalida <= 0) return;
  const std::int64_t n = NumeroDatos;
  for (std::int64_t i = 0; i < n; ++i) {
    // The first tag equal to the label wins; a NaN label matches none.
    for (int j = 0; j < NumeroNeuronasSalida; ++j) {
      if (etiquetas[j] == T[i]) {
        tempT[j * n + i] = 1.0;
        break;
      }
    }
  }
  // On entry tempT is zero-filled, so ones become +1 and zeros -1.
  const std::int64_t total = n * NumeroNeuronasSalida;
  for (std::int64_t i = 0; i < total; ++i) tempT[i] = tempT[i] + tempT[i] - 1.0;
}

}  // extern "C"

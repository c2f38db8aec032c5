// Feature scaling and target coding: the value range of an array, min-max
// scaling with a given range, and +1/-1 coding of labels.
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

namespace elm {

void value_range(const double *M, std::int64_t size, double *max, double *min) {
  double h = kMaximoInicial, l = kMinimoInicial;
  std::int64_t i = 0;
#ifdef __SSE2__
  // _mm_max_pd(x, m) is, lane by lane, `x > m ? x : m`: the scalar step
  // below, NaN passed over included (and likewise for the minimum).
  __m128d hi[4], lo[4];
  for (int a = 0; a < 4; ++a) {
    hi[a] = _mm_set1_pd(kMaximoInicial);
    lo[a] = _mm_set1_pd(kMinimoInicial);
  }
  for (; i + 8 <= size; i += 8) {
    for (int a = 0; a < 4; ++a) {
      const __m128d x = _mm_loadu_pd(M + i + 2 * a);
      hi[a] = _mm_max_pd(x, hi[a]);
      lo[a] = _mm_min_pd(x, lo[a]);
    }
  }
  for (int a = 0; a < 4; ++a) {
    double lanes[2];
    _mm_storeu_pd(lanes, hi[a]);
    for (double x : lanes)
      if (x > h) h = x;
    _mm_storeu_pd(lanes, lo[a]);
    for (double x : lanes)
      if (x < l) l = x;
  }
#endif
  for (; i < size; ++i) {
    if (M[i] > h) h = M[i];
    if (M[i] < l) l = M[i];
  }
  // Equal values have equal bits, zeros excepted: a zero minimum is the
  // first zero of the array, as the one-lane loop keeps it. (A zero never
  // is the maximum, which starts above it.)
  if (l == 0.0) {
    for (std::int64_t j = 0; j < size; ++j) {
      if (M[j] == 0.0) {
        l = M[j];
        break;
      }
    }
  }
  *max = h;
  *min = l;
}

}  // namespace elm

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

// Evaluation: the winner-take-all decision over the network's outputs, the
// reference classes decoded from the targets, and the accuracy report.
#include <cstdint>

#include "internal.hpp"

namespace elm {

void decide_classes(std::int64_t n, int K, const double *Y, int *clasificacion) {
  const std::int64_t k = K;
  for (std::int64_t i = 0; i < n; ++i) {
    // Y holds one row per sample; no output at or below -1000 (or NaN) wins.
    double maxY = -1000.0;
    int indiceY = 0;
    for (std::int64_t j = 0; j < k; ++j) {
      if (Y[i * k + j] > maxY) {
        maxY = Y[i * k + j];
        indiceY = static_cast<int>(j + 1);
      }
    }
    clasificacion[i] = indiceY;
  }
}

}  // namespace elm

namespace {

const char kRule[] = "+--------------------------------------------+\n";

}  // namespace

extern "C" {

ELM_EXPORT void calculaPrecision(int NumeroDatos, int NumeroNeuronasSalida, double *T, double *Y,
                                 int *realidad, int *clasificacion) {
  const std::int64_t n = NumeroDatos;
  const std::int64_t k = NumeroNeuronasSalida;
  for (std::int64_t i = 0; i < n; ++i) {
    // T holds one row per output neuron; only a positive entry can win and
    // the sample has a reference class only when that entry is exactly 1.
    double maxT = 0.0;
    int indiceT = 0;
    for (std::int64_t j = 0; j < k; ++j) {
      if (T[j * n + i] > maxT) {
        maxT = T[j * n + i];
        indiceT = static_cast<int>(j + 1);
      }
    }
    realidad[i] = maxT == 1.0 ? indiceT : -1;
  }
  elm::decide_classes(n, NumeroNeuronasSalida, Y, clasificacion);
}

ELM_EXPORT void imprimePrecision(int *realidad, int *clasificacion, int NumeroDatos,
                                 int NumeroNeuronasSalida) {
  elm::OwnMessage msg;
  const int k = NumeroNeuronasSalida < 0 ? 0 : NumeroNeuronasSalida;
  elm::CBuffer<double> totalCategoria = elm::zeroed<double>(k);
  elm::CBuffer<double> fallosAA = elm::zeroed<double>(k);
  if (!totalCategoria || !fallosAA) {
    msg.say("Not enough memory for the accuracy of %d classes\n", k);
    return;
  }

  double fallos = 0.0;
  double noComprobados = 0.0;
  for (int i = 0; i < NumeroDatos; ++i) {
    const int r = realidad[i];
    // A reference class outside 1 .. K has no counter: it is left unchecked.
    if (r < 1 || r > k) {
      noComprobados += 1.0;
      continue;
    }
    totalCategoria[r - 1] += 1.0;
    if (clasificacion[i] != r) {
      fallos += 1.0;
      fallosAA[r - 1] += 1.0;
    }
  }

  // With no scored sample both quotients are 0/0 and print as NaN.
  const double precision = 1.0 - fallos / (NumeroDatos - noComprobados);
  double precisionAA = 0.0;
  int clasesNoNulas = 0;
  for (int c = 0; c < k; ++c) {
    if (totalCategoria[c] != 0.0) {
      precisionAA += 1.0 - fallosAA[c] / totalCategoria[c];
      ++clasesNoNulas;
    }
  }
  precisionAA /= clasesNoNulas;

  imprimir_mensaje(kRule);
  msg.say("%s: %f\n", "test FAILS", fallos);
  msg.say("%s: %f\n", "FINAL ACCURACY OA", precision);
  msg.say("%s: %f\n", "FINAL ACCURACY AA", precisionAA);
  msg.say("%s: %f\n", "Unchecked", noComprobados);
  imprimir_mensaje(kRule);
}

}  // extern "C"

// ELM training and classification: a random hidden layer through the
// kernels, output weights from the pseudo-inverse of its response.
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "internal.hpp"

namespace {

bool known_activation(int code) { return code >= 1 && code <= 4; }

void say_unknown_activation(int code) {
  elm::SharedMessage msg;
  msg.say("Unknown activation function %d\n", code);
}

void say_no_memory() { imprimir_mensaje("no memoria \n"); }

// rows x cols matrix whose row h holds values[h] throughout.
void fill_rows(double *m, const double *values, int rows, int cols) {
  for (int h = 0; h < rows; ++h) {
    double *row = m + static_cast<std::int64_t>(h) * cols;
    for (int s = 0; s < cols; ++s) row[s] = values[h];
  }
}

// H (L x n) = f(W * X^T + bias), X n x d; tempH and the bias matrix are
// released here. Null when memory runs out.
elm::CBuffer<double> hidden_layer(double *X, int n, int L, int d, double *W, double *bias,
                                  int code) {
  const std::int64_t count = static_cast<std::int64_t>(L) * n;
  elm::CBuffer<double> tempH = elm::zeroed<double>(count);
  if (!tempH) return tempH;
  producto_lapack(W, X, tempH.get(), L, d, n, 0, 1);
  {
    elm::CBuffer<double> desviaciones = elm::zeroed<double>(count);
    if (!desviaciones) return desviaciones;
    fill_rows(desviaciones.get(), bias, L, n);
    suma_lapack(desviaciones.get(), tempH.get(), static_cast<int>(count));
  }
  elm::CBuffer<double> H = elm::zeroed<double>(count);
  if (H) funcActivacion(code, H.get(), tempH.get(), static_cast<int>(count));
  return H;
}

}  // namespace

extern "C" {

ELM_EXPORT void entrenamientoELM(double *Y, int NumeroDatosEntrenamiento, int NumeroNeuronasOcultas,
                                 int NumeroNeuronasSalida, int NumeroNeuronasEntrada, double *T,
                                 double *P, double *PesosEntrada, double *PesosSalida,
                                 double *DesviacionesNeuronasOcultas, int N, int tipo,
                                 char * /*fPesos*/, char * /*fDesviaciones*/, int *fallo) {
  const int Ns = NumeroDatosEntrenamiento;
  const int L = NumeroNeuronasOcultas;
  const int K = NumeroNeuronasSalida;
  const int d = NumeroNeuronasEntrada;

  srand48(std::time(nullptr));
  if (tipo == 0) {
    const std::int64_t weights = static_cast<std::int64_t>(L) * d;
    for (std::int64_t i = 0; i < weights; ++i) PesosEntrada[i] = 2.0 * drand48() - 1.0;
    for (int h = 0; h < L; ++h) DesviacionesNeuronasOcultas[h] = drand48();
  }

  // Without a transfer function the hidden layer would stay unwritten.
  if (!known_activation(N)) {
    say_unknown_activation(N);
    *fallo = 1;
    return;
  }

  elm::CBuffer<double> H = hidden_layer(P, Ns, L, d, PesosEntrada, DesviacionesNeuronasOcultas, N);
  if (!H) {
    say_no_memory();
    *fallo = 1;
    return;
  }

  elm::CBuffer<double> Hinv(pseudoinversa(H.get(), L, Ns, fallo));  // Ns x L
  if (*fallo == 1) return;

  producto_lapack(Hinv.get(), T, PesosSalida, L, Ns, K, 1, 1);  // Hinv^T * T^T
  Hinv.reset();
  producto_lapack(H.get(), PesosSalida, Y, Ns, L, K, 1, 0);  // H^T * PesosSalida
}

ELM_EXPORT void clasificacionELM(double *Ytest, int NumeroDatosTest, int NumeroNeuronasOcultas,
                                 int NumeroNeuronasSalida, int NumeroNeuronasEntrada, double *testP,
                                 double *PesosEntrada, double *PesosSalida,
                                 double *DesviacionesNeuronasOcultas, int N) {
  const int Nt = NumeroDatosTest;
  const int L = NumeroNeuronasOcultas;
  const int K = NumeroNeuronasSalida;
  const int d = NumeroNeuronasEntrada;

  // No output at all is left as NaN, which decides no class for any sample.
  const auto no_output = [&] {
    const std::int64_t count = static_cast<std::int64_t>(Nt) * K;
    for (std::int64_t i = 0; i < count; ++i) Ytest[i] = std::numeric_limits<double>::quiet_NaN();
  };

  if (!known_activation(N)) {
    no_output();
    say_unknown_activation(N);
    return;
  }

  elm::CBuffer<double> Htest =
      hidden_layer(testP, Nt, L, d, PesosEntrada, DesviacionesNeuronasOcultas, N);
  if (!Htest) {
    no_output();
    say_no_memory();
    return;
  }
  producto_lapack(Htest.get(), PesosSalida, Ytest, Nt, L, K, 1, 0);  // Htest^T * PesosSalida
}

}  // extern "C"

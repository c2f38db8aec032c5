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

// H (L x n) = f(W * X^T + bias), X n x d: the product, then the bias
// and the activation in one pass over it, in place. The bits are those of
// a bias matrix added with suma_lapack and funcActivacion into a second
// matrix; neither is needed. Shows the activation's message when `show`.
// Null when memory runs out.
elm::CBuffer<double> hidden_layer(double *X, int n, int L, int d, double *W, double *bias, int code,
                                  bool show) {
  elm::CBuffer<double> H = elm::zeroed<double>(static_cast<std::int64_t>(L) * n);
  if (!H) return H;
  producto_lapack(W, X, H.get(), L, d, n, 0, 1);
  if (show) elm::activation_message(code);
  elm::activate_rows(code, H.get(), bias, L, n);
  return H;
}

}  // namespace

namespace elm {

// Pixels per block of the classification: about 2 MiB of hidden layer,
// and a multiple of 64 so that the blocks start where the whole product's
// register tiles start (OpenBLAS computes the rows of a partial tile
// another way, so only whole tiles give the same bits).
int classification_block(int L) {
  const int target = (1 << 18) / (L > 0 ? L : 1);
  return target < 64 ? 64 : target / 64 * 64;
}

}  // namespace elm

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

  elm::CBuffer<double> H =
      hidden_layer(P, Ns, L, d, PesosEntrada, DesviacionesNeuronasOcultas, N, true);
  if (!H) {
    say_no_memory();
    *fallo = 1;
    return;
  }

  // The pseudo-inverse lets H go once it has used it (when L < Ns), so
  // that no more than two L x Ns matrices are held at a time.
  elm::CBuffer<double> Hinv(elm::pseudo_inverse(H.get(), L, Ns, fallo, &H));  // Ns x L
  if (*fallo == 1) return;

  producto_lapack(Hinv.get(), T, PesosSalida, L, Ns, K, 1, 1);  // Hinv^T * T^T
  Hinv.reset();
  if (!H) {
    // The same product and pass give H again, bit for bit.
    H = hidden_layer(P, Ns, L, d, PesosEntrada, DesviacionesNeuronasOcultas, N, false);
    if (!H) {
      say_no_memory();
      *fallo = 1;
      return;
    }
  }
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

  // Block by block of pixels: the hidden layer of a block (L x block),
  // then its outputs. Each output element is computed as by the whole
  // products (see elm::classification_block).
  const int block = Nt < elm::classification_block(L) ? Nt : elm::classification_block(L);
  elm::CBuffer<double> Hblock = elm::zeroed<double>(static_cast<std::int64_t>(L) * block);
  if (!Hblock) {
    no_output();
    say_no_memory();
    return;
  }
  elm::activation_message(N);
  for (int s = 0; s < Nt; s += block) {
    const int n = Nt - s < block ? Nt - s : block;
    double *patterns = testP + static_cast<std::int64_t>(s) * d;
    producto_lapack(PesosEntrada, patterns, Hblock.get(), L, d, n, 0, 1);
    elm::activate_rows(N, Hblock.get(), DesviacionesNeuronasOcultas, L, n);
    producto_lapack(Hblock.get(), PesosSalida, Ytest + static_cast<std::int64_t>(s) * K, n, L, K, 1,
                    0);  // Hblock^T * PesosSalida
  }
}

}  // extern "C"

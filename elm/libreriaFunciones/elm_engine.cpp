// ELM training and classification: the plug-in's messages and random
// draw around core's hidden layer, chain solve and blocked classification.
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/network.hpp"
#include "internal.hpp"

namespace {

void say_unknown_activation(int code) {
  elm::SharedMessage msg;
  msg.say("Unknown activation function %d\n", code);
}

void say_no_memory() { imprimir_mensaje("no memoria \n"); }

// H (L x n) = f(W * X^T + bias), X n x d, into a new array, showing the
// activation's message. Null when memory runs out.
elm::CBuffer<double> hidden_layer(const double *X, int n, int L, int d, const double *W,
                                  const double *bias, elm::core::Activation f) {
  elm::CBuffer<double> H = elm::zeroed<double>(static_cast<std::int64_t>(L) * n);
  if (!H) return H;
  elm::activation_message(static_cast<int>(f));
  elm::core::hidden_layer(X, n, d, W, bias, L, f, H.get());
  return H;
}

}  // namespace

namespace elm {

bool ImageWork::allocate(std::int64_t pixels, int B, int L) {
  const int most = core::classification_block(L);
  block = pixels < most ? static_cast<int>(pixels) : most;
  patterns = zeroed<double>(static_cast<std::int64_t>(block) * B);
  hidden = zeroed<double>(static_cast<std::int64_t>(block) * L);
  return patterns && hidden;
}

void classify_image(const double *datos, std::int64_t pixels, int B, double maximo, double minimo,
                    int L, int K, const double *PesosEntrada, const double *PesosSalida,
                    const double *DesviacionesNeuronasOcultas, double *Ytest, ImageWork &work) {
  activation_message(static_cast<int>(core::Activation::Sigmoid));
  // The blocks are those of core::classify over the whole test set, so
  // every output has the bits of clasificacionELM's.
  for (std::int64_t p0 = 0; p0 < pixels; p0 += work.block) {
    const std::int64_t n = pixels - p0 < work.block ? pixels - p0 : work.block;
    scale_pixels(datos + p0, pixels, n, B, maximo, minimo, work.patterns.get());
    core::classify(work.patterns.get(), n, B, PesosEntrada, DesviacionesNeuronasOcultas, L,
                   core::Activation::Sigmoid, PesosSalida, K, Ytest + p0 * K, work.hidden.get());
  }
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
  const auto f = elm::core::activation_from_code(N);
  if (!f) {
    say_unknown_activation(N);
    *fallo = 1;
    return;
  }

  elm::CBuffer<double> H = hidden_layer(P, Ns, L, d, PesosEntrada, DesviacionesNeuronasOcultas, *f);
  if (!H) {
    say_no_memory();
    *fallo = 1;
    return;
  }

  // The pseudo-inverse holds no more than its result besides H (when
  // L < Ns it runs its chain through blocks of rows), so H is kept for the
  // training outputs: two L x Ns matrices at a time.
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

  const auto f = elm::core::activation_from_code(N);
  if (!f) {
    no_output();
    say_unknown_activation(N);
    return;
  }

  // The hidden layer of one block of pixels at a time (see
  // elm::core::classification_block): each output as by the whole products.
  const int block =
      Nt < elm::core::classification_block(L) ? Nt : elm::core::classification_block(L);
  elm::CBuffer<double> Hblock = elm::zeroed<double>(static_cast<std::int64_t>(L) * block);
  if (!Hblock) {
    no_output();
    say_no_memory();
    return;
  }
  elm::activation_message(N);
  elm::core::classify(testP, Nt, d, PesosEntrada, DesviacionesNeuronasOcultas, L, *f, PesosSalida,
                      K, Ytest, Hblock.get());
}

}  // extern "C"

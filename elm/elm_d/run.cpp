// The classification run: checks the inputs, then quotas, sampling,
// scaling and coding, training, classification, the accuracy reports, the
// host's summary and the hand-back of the class map.
#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "elm_d.h"
#include "internal.hpp"

namespace {

constexpr guint32 kFailed = 4294967295u;
constexpr int kSlot0 = 4;    // hidden neurons, as text
constexpr int kSlot1 = 256;  // training quotas, as text
constexpr int kTipo = 0;     // draw new input weights and biases
constexpr int kN = 1;        // sigmoid activation

const char kBannerEdge[] = "####################################### \n";
const char kBannerName[] = "###              ELM                ### \n";

// The shared message buffer for the length of one run: released and set
// back to null on every way out.
class RunMessage {
 public:
  RunMessage() { mensaje = static_cast<char *>(std::calloc(elm::kMessageSize, 1)); }
  ~RunMessage() {
    std::free(mensaje);
    mensaje = nullptr;
  }
  RunMessage(const RunMessage &) = delete;
  RunMessage &operator=(const RunMessage &) = delete;
  bool ok() const { return mensaje != nullptr; }
};

// Prints one line saying why the run stops, flags it and gives the failed
// result; the caller's buffers are released on return.
__attribute__((format(printf, 3, 4))) guint32 refuse(elm::SharedMessage &msg, int *fail,
                                                     const char *fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  if (char *buf = msg.data()) {
    elm::vformat_line(buf, fmt, args);
    imprimir_mensaje(buf);
  } else {
    std::vfprintf(stderr, fmt, args);
  }
  va_end(args);
  *fail = 1;
  return kFailed;
}

// True when a * b * c stays below 2^31 (all non-negative).
bool fits(std::int64_t a, std::int64_t b, std::int64_t c = 1) {
  return elm::fits_int(a, b) && elm::fits_int(a * b, c);
}

double seconds(const timeval &start, const timeval &end) {
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_usec - start.tv_usec) * 0.000001;
}

guint32 classify(image_struct *image1, image_struct *ground_truth, guint32 **clasificacion,
                 const guchar *param, int *fail) {
  using elm::CBuffer;
  using elm::zeroed;

  RunMessage shared;
  CBuffer<char> param1 = zeroed<char>(kSlot0 + 1);
  CBuffer<char> param2 = zeroed<char>(kSlot1 + 1);
  CBuffer<char> error = zeroed<char>(elm::kMessageSize);
  elm::SharedMessage msg;
  *fail = 0;
  // The copies are one byte wider than their slots: a text that fills its
  // slot still ends in a NUL, and the host's block is never written.
  if (param1 && param2) {
    std::memcpy(param1.get(), param, kSlot0);
    std::memcpy(param2.get(), param + kSlot0, kSlot1);
  }

  imprimir_mensaje(kBannerEdge);
  imprimir_mensaje(kBannerName);
  imprimir_mensaje(kBannerEdge);
  if (!shared.ok() || !param1 || !param2 || !error)
    return refuse(msg, fail, "Cannot classify: not enough memory to start the run\n");

  const guint32 h = get_image_width(image1);
  const guint32 v = get_image_height(image1);
  const guint32 b = get_image_bands(image1);
  const guint32 classes = image_classes_number(ground_truth);
  nclases = classes + 1;

  // Every input is checked before anything is changed: a refused run leaves
  // the image, the ground truth, the sample log and the map as they were.
  const guint32 gt_h = get_image_width(ground_truth);
  const guint32 gt_v = get_image_height(ground_truth);
  if (gt_h != h || gt_v != v)
    return refuse(msg, fail,
                  "Cannot classify: the ground truth is %u x %u pixels, the image %u x %u\n", gt_h,
                  gt_v, h, v);
  if (b == 0) return refuse(msg, fail, "Cannot classify: the image has no band\n");
  if (classes == 0)
    return refuse(msg, fail, "Cannot classify: the ground truth has no labelled class\n");
  // Every count and product of counts that sizes a buffer is a 32-bit int.
  const std::int64_t pixels = static_cast<std::int64_t>(h) * v;
  if (!fits(h, v, b))
    return refuse(msg, fail, "Cannot classify: %u x %u pixels of %u bands pass 2147483647 values\n",
                  h, v, b);
  if (classes > INT32_MAX - 1)
    return refuse(msg, fail, "Cannot classify: %u classes pass 2147483646\n", classes);

  const double *labels = get_image_data(ground_truth);
  for (std::int64_t p = 0; p < pixels; ++p) {
    if (elm::class_of(labels[p], nclases) < 0)
      return refuse(msg, fail,
                    "Cannot classify: pixel %lld has the label %g, not a class from 0 to %u\n",
                    static_cast<long long>(p), labels[p], classes);
  }

  const int NumeroNeuronasOcultas = std::atoi(param1.get());
  const int L = NumeroNeuronasOcultas;
  if (L < 1)
    return refuse(msg, fail, "Cannot classify: the hidden layer needs at least 1 neuron, not %d\n",
                  L);
  const int K = static_cast<int>(classes);
  if (!fits(pixels, K))
    return refuse(msg, fail,
                  "Cannot classify: %u x %u pixels of %d classes pass 2147483647 outputs\n", h, v,
                  K);
  if (!fits(L, b))
    return refuse(msg, fail,
                  "Cannot classify: %d hidden neurons of %u bands pass 2147483647 weights\n", L, b);
  if (!fits(L, K))
    return refuse(msg, fail,
                  "Cannot classify: %d hidden neurons of %d classes pass 2147483647 weights\n", L,
                  K);
  if (!fits(L, pixels))
    return refuse(msg, fail,
                  "Cannot classify: %d hidden neurons over %u x %u pixels pass 2147483647 values\n",
                  L, h, v);

  // Reading a PV image as BV would classify scrambled samples.
  if (get_image_data_type(image1) == PV) exchange_pv_bv(image1, error.get());
  if (get_image_data_type(image1) != BV)
    return refuse(msg, fail,
                  "Cannot classify: the image is not in BV layout after the conversion\n");
  double *fetiquetas = get_image_data(ground_truth);
  double *fdatos = get_image_data(image1);

  CBuffer<int> ntrain = zeroed<int>(K);
  if (!ntrain)
    return refuse(msg, fail, "Cannot classify: not enough memory for the quotas of %d classes\n",
                  K);
  parse_muestras_entrenamiento(param2.get(), ntrain.get(), K);
  verifica_muestras_entrenamiento(ntrain.get(), ground_truth, K);

  CBuffer<int> tamClasesEntrenamiento = zeroed<int>(std::int64_t{K} + 1);
  if (!tamClasesEntrenamiento)
    return refuse(msg, fail, "Cannot classify: not enough memory for the quotas of %d classes\n",
                  K);
  std::int64_t sum = 0;
  for (int c = 1; c <= K; ++c) {
    tamClasesEntrenamiento[c] = ntrain[c - 1];
    sum += ntrain[c - 1];
  }
  if (sum <= 0)
    return refuse(msg, fail,
                  "Cannot classify: the training quotas sum to 0, nothing to train on\n");
  if (sum > INT32_MAX)
    return refuse(msg, fail, "Cannot classify: %lld training samples pass 2147483647\n",
                  static_cast<long long>(sum));
  const int filas = static_cast<int>(sum);
  if (!fits(filas, b))
    return refuse(msg, fail,
                  "Cannot classify: %d training samples of %u bands pass 2147483647 values\n",
                  filas, b);
  if (!fits(filas, K))
    return refuse(msg, fail,
                  "Cannot classify: %d training samples of %d classes pass 2147483647 targets\n",
                  filas, K);
  if (!fits(L, filas))
    return refuse(
        msg, fail,
        "Cannot classify: %d hidden neurons over %d training samples pass 2147483647 values\n", L,
        filas);

  const int filasTest = static_cast<int>(pixels);
  const int columnas = static_cast<int>(b);
  const int samples = static_cast<int>(pixels * b);
  // All the run's buffers are obtained here, before any label is cleared, so
  // that a shortage is refused with the ground truth untouched. Each is still
  // released as soon as its stage is over.
  CBuffer<int> clasificacionEnt = zeroed<int>(filas);
  CBuffer<int> realidadEnt = zeroed<int>(filas);
  CBuffer<guint32> clasificacionTest = zeroed<guint32>(filasTest);
  CBuffer<int> realidadTest = zeroed<int>(filasTest);
  CBuffer<double> T = zeroed<double>(filas);
  CBuffer<double> P = zeroed<double>(std::int64_t{filas} * columnas);
  CBuffer<double> testT = zeroed<double>(filasTest);
  CBuffer<double> testP = zeroed<double>(samples);
  CBuffer<double> etiquetas = zeroed<double>(K);
  CBuffer<double> tempT = zeroed<double>(std::int64_t{K} * filas);
  CBuffer<double> tempTestT = zeroed<double>(std::int64_t{K} * filasTest);
  CBuffer<double> Y = zeroed<double>(std::int64_t{filas} * K);
  CBuffer<double> PesosEntrada = zeroed<double>(std::int64_t{L} * columnas);
  CBuffer<double> PesosSalida = zeroed<double>(std::int64_t{L} * K);
  CBuffer<double> DesviacionesNeuronasOcultas = zeroed<double>(L);
  CBuffer<double> Ytest = zeroed<double>(std::int64_t{filasTest} * K);
  if (!clasificacionEnt || !realidadEnt || !clasificacionTest || !realidadTest || !T || !P ||
      !testT || !testP || !etiquetas || !tempT || !tempTestT || !Y || !PesosEntrada ||
      !PesosSalida || !DesviacionesNeuronasOcultas || !Ytest)
    return refuse(msg, fail, "Cannot classify: not enough memory for the buffers of the run\n");

  const double max = buscaMaximoELM(fdatos, samples);
  const double min = buscaMinimoELM(fdatos, samples);
  msg.say("Max: %f, Min: %f\n", max, min);

  if (!elm::cargar_entrenamiento(filas, tamClasesEntrenamiento.get(), static_cast<int>(h),
                                 static_cast<int>(v), columnas, T.get(), P.get(), fetiquetas,
                                 fdatos))
    return refuse(msg, fail, "Cannot classify: not enough memory to draw the training samples\n");
  cargarTest(static_cast<int>(h), static_cast<int>(v), columnas, testT.get(), testP.get(),
             fetiquetas, fdatos);

  escalarMatriz(P.get(), filas * columnas, max, min);
  escalarMatriz(testP.get(), samples, max, min);
  imprimir_mensaje("Preprocessing of the classification data\n");

  for (int j = 0; j < K; ++j) etiquetas[j] = j + 1.0;
  const int NumeroNeuronasSalida = K;
  imprimir_mensaje("Tags:\n");
  for (int j = 0; j < K; ++j) msg.say(" %.0f \n", etiquetas[j]);
  imprimir_mensaje("\n");
  msg.say("%s: %d\n", "Number of tags:", K);
  msg.say("%s: %d\n", "Number of output-neuron", NumeroNeuronasSalida);
  imprimir_mensaje("\n");

  // The coded targets (one row per output neuron) take the labels' place.
  procesarTargets(T.get(), tempT.get(), etiquetas.get(), filas, NumeroNeuronasSalida);
  T = std::move(tempT);
  procesarTargets(testT.get(), tempTestT.get(), etiquetas.get(), filasTest, NumeroNeuronasSalida);
  testT = std::move(tempTestT);
  etiquetas.reset();

  imprimir_mensaje("start training time\n");
  char fPesos[100] = {};
  char fDesviaciones[100] = {};
  double tAcumuladoEnt = 0.0;
  double tAcumuladoTest = 0.0;
  timeval start1{}, end1{};
  gettimeofday(&start1, nullptr);
  entrenamientoELM(Y.get(), filas, NumeroNeuronasOcultas, NumeroNeuronasSalida, columnas, T.get(),
                   P.get(), PesosEntrada.get(), PesosSalida.get(),
                   DesviacionesNeuronasOcultas.get(), kN, kTipo, fPesos, fDesviaciones, fail);
  gettimeofday(&end1, nullptr);
  // Training has shown its error block; the map stays as it was.
  if (*fail == 1) return kFailed;
  const double tEnt = seconds(start1, end1);
  msg.say("\n%s: %f %s\n", "Training time ELM", tEnt, "seconds");
  tAcumuladoEnt += tEnt;

  gettimeofday(&start1, nullptr);
  clasificacionELM(Ytest.get(), filasTest, NumeroNeuronasOcultas, NumeroNeuronasSalida, columnas,
                   testP.get(), PesosEntrada.get(), PesosSalida.get(),
                   DesviacionesNeuronasOcultas.get(), kN);
  gettimeofday(&end1, nullptr);
  const double tTest = seconds(start1, end1);
  msg.say("\n%s: %f %s\n", "Classification time ELM", tTest, "seconds");
  tAcumuladoTest += tTest;
  PesosEntrada.reset();
  PesosSalida.reset();
  DesviacionesNeuronasOcultas.reset();

  calculaPrecision(filas, NumeroNeuronasSalida, T.get(), Y.get(), realidadEnt.get(),
                   clasificacionEnt.get());
  imprimePrecision(realidadEnt.get(), clasificacionEnt.get(), filas, NumeroNeuronasSalida);
  // Decided classes are 0 .. K, so the map can hold them as unsigned.
  int *mapa = reinterpret_cast<int *>(clasificacionTest.get());
  calculaPrecision(filasTest, NumeroNeuronasSalida, testT.get(), Ytest.get(), realidadTest.get(),
                   mapa);
  imprimePrecision(realidadTest.get(), mapa, filasTest, NumeroNeuronasSalida);
  Y.reset();
  Ytest.reset();
  P.reset();
  testP.reset();

  result_struct resultados{};
  guint32 *puntos = nullptr;
  matriz_confusion(ground_truth, clasificacionTest.get(), puntos, 0, &resultados);
  msg.say("OA:%G-AA:%G-Kappa:%G-QD:%G-AD:%G\n", resultados.OA, resultados.AA, resultados.Kappa,
          resultados.QD, resultados.AD);

  // The map passes to the host through the C heap: an old one is freed.
  if (*clasificacion) std::free(*clasificacion);
  *clasificacion = clasificacionTest.release();
  clasificacionEnt.reset();
  realidadEnt.reset();
  realidadTest.reset();
  T.reset();
  testT.reset();
  ntrain.reset();

  msg.say("\n%s: %f %s\n", "Total time Training", tAcumuladoEnt, "seconds");
  msg.say("\n%s: %f %s\n", "Total time Test", tAcumuladoTest, "seconds");
  return 1;
}

}  // namespace

extern "C" {

ELM_EXPORT guint32 run(image_struct *image1, image_struct *image2, image_struct *ground_truth,
                       guint32 **clasificacion, guint32 **segmentacion, guchar *param, int *fail) {
  (void)image2;
  (void)segmentacion;
  // Nothing in the run throws; the guard keeps it so at the C boundary.
  try {
    return classify(image1, ground_truth, clasificacion, param, fail);
  } catch (...) {
    *fail = 1;
    return kFailed;
  }
}

}  // extern "C"

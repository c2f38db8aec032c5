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

using elm::CBuffer;
using elm::zeroed;

constexpr guint32 kFailed = 4294967295u;
constexpr guint32 kCompleted = 1;
constexpr int kNeuronsSlot = 4;   // slot 0 of the parameter block: hidden neurons, as text
constexpr int kQuotasSlot = 256;  // slot 1: the training quotas, as text
constexpr int kNewWeights = 0;    // training's `tipo`: draw new input weights and biases
constexpr int kSigmoid = 1;       // training's activation code: the sigmoid, as classify_image's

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

// Prints one line saying why the run stops and flags it; returns false so
// that a check can end with `return refuse(...)`.
__attribute__((format(printf, 3, 4))) bool refuse(elm::SharedMessage &msg, int *fail,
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
  return false;
}

// True when a * b * c stays below 2^31 (all non-negative).
bool fits(std::int64_t a, std::int64_t b, std::int64_t c = 1) {
  return elm::fits_int(a, b) && elm::fits_int(a * b, c);
}

double seconds(const timeval &start, const timeval &end) {
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_usec - start.tv_usec) * 0.000001;
}

// The sizes of a run, each checked to fit the 32-bit counts that size its
// buffers and bound its loops.
struct Sizes {
  guint32 h = 0, v = 0, b = 0;  // columns, rows, bands of the image
  guint32 classes = 0;          // labelled classes of the ground truth
  std::int64_t pixels = 0;      // h * v, every one a test sample
  int L = 0;                    // hidden neurons
  int K = 0;                    // output neurons, one per labelled class
  int filas = 0;                // training samples, the sum of the quotas
};

// The images and the sizes that need no quota. Every input is checked
// before anything is changed: a refused run leaves the image, the ground
// truth, the sample log and the map as they were.
bool check_inputs(image_struct *ground_truth, const char *param1, Sizes &s, elm::SharedMessage &msg,
                  int *fail) {
  const guint32 classes = s.classes;
  const guint32 gt_h = get_image_width(ground_truth);
  const guint32 gt_v = get_image_height(ground_truth);
  if (gt_h != s.h || gt_v != s.v)
    return refuse(msg, fail,
                  "Cannot classify: the ground truth is %u x %u pixels, the image %u x %u\n", gt_h,
                  gt_v, s.h, s.v);
  if (s.b == 0) return refuse(msg, fail, "Cannot classify: the image has no band\n");
  if (classes == 0)
    return refuse(msg, fail, "Cannot classify: the ground truth has no labelled class\n");
  s.pixels = static_cast<std::int64_t>(s.h) * s.v;
  if (!fits(s.h, s.v, s.b))
    return refuse(msg, fail, "Cannot classify: %u x %u pixels of %u bands pass 2147483647 values\n",
                  s.h, s.v, s.b);
  if (classes > INT32_MAX - 1)
    return refuse(msg, fail, "Cannot classify: %u classes pass 2147483646\n", classes);

  const double *labels = get_image_data(ground_truth);
  for (std::int64_t p = 0; p < s.pixels; ++p) {
    if (elm::class_of(labels[p], nclases) < 0)
      return refuse(msg, fail,
                    "Cannot classify: pixel %lld has the label %g, not a class from 0 to %u\n",
                    static_cast<long long>(p), labels[p], classes);
  }

  s.L = std::atoi(param1);
  if (s.L < 1)
    return refuse(msg, fail, "Cannot classify: the hidden layer needs at least 1 neuron, not %d\n",
                  s.L);
  s.K = static_cast<int>(classes);
  if (!fits(s.pixels, s.K))
    return refuse(msg, fail,
                  "Cannot classify: %u x %u pixels of %d classes pass 2147483647 outputs\n", s.h,
                  s.v, s.K);
  if (!fits(s.L, s.b))
    return refuse(msg, fail,
                  "Cannot classify: %d hidden neurons of %u bands pass 2147483647 weights\n", s.L,
                  s.b);
  if (!fits(s.L, s.K))
    return refuse(msg, fail,
                  "Cannot classify: %d hidden neurons of %d classes pass 2147483647 weights\n", s.L,
                  s.K);
  if (!fits(s.L, s.pixels))
    return refuse(msg, fail,
                  "Cannot classify: %d hidden neurons over %u x %u pixels pass 2147483647 values\n",
                  s.L, s.h, s.v);
  return true;
}

// The quotas (printing one line per labelled class) and the training
// samples they sum to, checked like the other sizes.
bool settle_quotas(char *param2, image_struct *ground_truth, Sizes &s,
                   CBuffer<int> &tamClasesEntrenamiento, elm::SharedMessage &msg, int *fail) {
  const int K = s.K;
  CBuffer<int> ntrain = zeroed<int>(K);
  if (!ntrain)
    return refuse(msg, fail, "Cannot classify: not enough memory for the quotas of %d classes\n",
                  K);
  parse_muestras_entrenamiento(param2, ntrain.get(), K);
  verifica_muestras_entrenamiento(ntrain.get(), ground_truth, K);

  tamClasesEntrenamiento = zeroed<int>(std::int64_t{K} + 1);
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
  s.filas = static_cast<int>(sum);
  if (!fits(s.filas, s.b))
    return refuse(msg, fail,
                  "Cannot classify: %d training samples of %u bands pass 2147483647 values\n",
                  s.filas, s.b);
  if (!fits(s.filas, K))
    return refuse(msg, fail,
                  "Cannot classify: %d training samples of %d classes pass 2147483647 targets\n",
                  s.filas, K);
  if (!fits(s.L, s.filas))
    return refuse(
        msg, fail,
        "Cannot classify: %d hidden neurons over %d training samples pass 2147483647 values\n", s.L,
        s.filas);
  return true;
}

// The run's buffers, each released as soon as its stage is over. The test
// set is never held whole: its reference classes come from the labels, and
// its patterns are scaled block by block as they are classified.
struct Buffers {
  CBuffer<int> clasificacionEnt, realidadEnt, realidadTest;
  CBuffer<guint32> clasificacionTest;
  CBuffer<double> T, P, etiquetas, tempT, Y;
  CBuffer<double> PesosEntrada, PesosSalida, DesviacionesNeuronasOcultas, Ytest;
  elm::ImageWork test;
  double maximo = 0.0, minimo = 0.0;  // the image's value range, for both scalings
};

// All the buffers are obtained before any label is cleared, so that a
// shortage is refused with the ground truth untouched.
bool allocate(const Sizes &s, Buffers &r) {
  const std::int64_t filas = s.filas, pixels = s.pixels, K = s.K, L = s.L;
  r.clasificacionEnt = zeroed<int>(filas);
  r.realidadEnt = zeroed<int>(filas);
  r.clasificacionTest = zeroed<guint32>(pixels);
  r.realidadTest = zeroed<int>(pixels);
  r.T = zeroed<double>(filas);
  r.P = zeroed<double>(filas * s.b);
  r.etiquetas = zeroed<double>(K);
  r.tempT = zeroed<double>(K * filas);
  r.Y = zeroed<double>(filas * K);
  r.PesosEntrada = zeroed<double>(L * s.b);
  r.PesosSalida = zeroed<double>(L * K);
  r.DesviacionesNeuronasOcultas = zeroed<double>(L);
  r.Ytest = zeroed<double>(pixels * K);
  const bool test = r.test.allocate(pixels, static_cast<int>(s.b), s.L);
  return r.clasificacionEnt && r.realidadEnt && r.clasificacionTest && r.realidadTest && r.T &&
         r.P && r.etiquetas && r.tempT && r.Y && r.PesosEntrada && r.PesosSalida &&
         r.DesviacionesNeuronasOcultas && r.Ytest && test;
}

// The value range, the training and test sets, their scaling, the tags and
// the coded targets, with their lines in the run's order. The maximum and
// the minimum come from one pass; of the test set only the reference
// classes are formed here (what cargarTest and procesarTargets give them),
// its patterns being copied and scaled as they are classified.
bool prepare(const Sizes &s, const int *tamClasesEntrenamiento, double *fetiquetas,
             const double *fdatos, Buffers &r, elm::SharedMessage &msg, int *fail) {
  const int columnas = static_cast<int>(s.b);
  const int K = s.K;
  elm::value_range(fdatos, s.pixels * columnas, &r.maximo, &r.minimo);
  const double max = r.maximo, min = r.minimo;
  msg.say("Max: %f, Min: %f\n", max, min);

  if (!elm::cargar_entrenamiento(s.filas, tamClasesEntrenamiento, static_cast<int>(s.h),
                                 static_cast<int>(s.v), columnas, r.T.get(), r.P.get(), fetiquetas,
                                 fdatos))
    return refuse(msg, fail, "Cannot classify: not enough memory to draw the training samples\n");
  elm::load_test_labels(static_cast<int>(s.h), static_cast<int>(s.v), fetiquetas, K,
                        r.realidadTest.get());

  escalarMatriz(r.P.get(), s.filas * columnas, max, min);
  imprimir_mensaje("Preprocessing of the classification data\n");

  for (int j = 0; j < K; ++j) r.etiquetas[j] = j + 1.0;
  const int NumeroNeuronasSalida = K;
  imprimir_mensaje("Tags:\n");
  for (int j = 0; j < K; ++j) msg.say(" %.0f \n", r.etiquetas[j]);
  imprimir_mensaje("\n");
  msg.say("%s: %d\n", "Number of tags:", K);
  msg.say("%s: %d\n", "Number of output-neuron", NumeroNeuronasSalida);
  imprimir_mensaje("\n");

  // The coded targets (one row per output neuron) take the labels' place.
  procesarTargets(r.T.get(), r.tempT.get(), r.etiquetas.get(), s.filas, NumeroNeuronasSalida);
  r.T = std::move(r.tempT);
  r.etiquetas.reset();
  return true;
}

// The two timed calls. Returns false when training fails, having shown its
// error block.
bool train_and_classify(const Sizes &s, const double *fdatos, Buffers &r, double &tAcumuladoEnt,
                        double &tAcumuladoTest, elm::SharedMessage &msg, int *fail) {
  const int columnas = static_cast<int>(s.b);
  imprimir_mensaje("start training time\n");
  char fPesos[100] = {};
  char fDesviaciones[100] = {};
  timeval start1{}, end1{};
  gettimeofday(&start1, nullptr);
  entrenamientoELM(r.Y.get(), s.filas, s.L, s.K, columnas, r.T.get(), r.P.get(),
                   r.PesosEntrada.get(), r.PesosSalida.get(), r.DesviacionesNeuronasOcultas.get(),
                   kSigmoid, kNewWeights, fPesos, fDesviaciones, fail);
  gettimeofday(&end1, nullptr);
  if (*fail == 1) return false;
  const double tEnt = seconds(start1, end1);
  msg.say("\n%s: %f %s\n", "Training time ELM", tEnt, "seconds");
  tAcumuladoEnt += tEnt;

  gettimeofday(&start1, nullptr);
  // clasificacionELM of the scaled test set, its patterns formed block by block.
  elm::classify_image(fdatos, s.pixels, columnas, r.maximo, r.minimo, s.L, s.K,
                      r.PesosEntrada.get(), r.PesosSalida.get(),
                      r.DesviacionesNeuronasOcultas.get(), r.Ytest.get(), r.test);
  gettimeofday(&end1, nullptr);
  const double tTest = seconds(start1, end1);
  msg.say("\n%s: %f %s\n", "Classification time ELM", tTest, "seconds");
  tAcumuladoTest += tTest;
  r.PesosEntrada.reset();
  r.PesosSalida.reset();
  r.DesviacionesNeuronasOcultas.reset();
  r.test = elm::ImageWork();
  return true;
}

// The accuracy of both sets, the host's summary, the hand-back of the map
// and the totals.
void report(const Sizes &s, image_struct *ground_truth, guint32 **clasificacion, Buffers &r,
            double tAcumuladoEnt, double tAcumuladoTest, elm::SharedMessage &msg) {
  const int filasTest = static_cast<int>(s.pixels);
  const int NumeroNeuronasSalida = s.K;
  calculaPrecision(s.filas, NumeroNeuronasSalida, r.T.get(), r.Y.get(), r.realidadEnt.get(),
                   r.clasificacionEnt.get());
  imprimePrecision(r.realidadEnt.get(), r.clasificacionEnt.get(), s.filas, NumeroNeuronasSalida);
  // Decided classes are 0 .. K, so the map can hold them as unsigned.
  int *mapa = reinterpret_cast<int *>(r.clasificacionTest.get());
  // calculaPrecision of the test set: its reference classes are known.
  elm::decide_classes(filasTest, NumeroNeuronasSalida, r.Ytest.get(), mapa);
  imprimePrecision(r.realidadTest.get(), mapa, filasTest, NumeroNeuronasSalida);
  r.Y.reset();
  r.Ytest.reset();
  r.P.reset();

  result_struct resultados{};
  guint32 *puntos = nullptr;
  matriz_confusion(ground_truth, r.clasificacionTest.get(), puntos, 0, &resultados);
  msg.say("OA:%G-AA:%G-Kappa:%G-QD:%G-AD:%G\n", resultados.OA, resultados.AA, resultados.Kappa,
          resultados.QD, resultados.AD);

  // The map passes to the host through the C heap: an old one is freed.
  if (*clasificacion) std::free(*clasificacion);
  *clasificacion = r.clasificacionTest.release();
  r.clasificacionEnt.reset();
  r.realidadEnt.reset();
  r.realidadTest.reset();
  r.T.reset();

  msg.say("\n%s: %f %s\n", "Total time Training", tAcumuladoEnt, "seconds");
  msg.say("\n%s: %f %s\n", "Total time Test", tAcumuladoTest, "seconds");
}

guint32 classify(image_struct *image1, image_struct *ground_truth, guint32 **clasificacion,
                 const guchar *param, int *fail) {
  RunMessage shared;
  CBuffer<char> param1 = zeroed<char>(kNeuronsSlot + 1);
  CBuffer<char> param2 = zeroed<char>(kQuotasSlot + 1);
  CBuffer<char> error = zeroed<char>(elm::kMessageSize);
  elm::SharedMessage msg;
  *fail = 0;
  // The copies are one byte wider than their slots: a text that fills its
  // slot still ends in a NUL, and the host's block is never written.
  if (param1 && param2) {
    std::memcpy(param1.get(), param, kNeuronsSlot);
    std::memcpy(param2.get(), param + kNeuronsSlot, kQuotasSlot);
  }

  imprimir_mensaje(kBannerEdge);
  imprimir_mensaje(kBannerName);
  imprimir_mensaje(kBannerEdge);
  if (!shared.ok() || !param1 || !param2 || !error) {
    refuse(msg, fail, "Cannot classify: not enough memory to start the run\n");
    return kFailed;
  }

  Sizes s;
  s.h = get_image_width(image1);
  s.v = get_image_height(image1);
  s.b = get_image_bands(image1);
  s.classes = image_classes_number(ground_truth);
  nclases = s.classes + 1;
  if (!check_inputs(ground_truth, param1.get(), s, msg, fail)) return kFailed;

  // Reading a PV image as BV would classify scrambled samples.
  if (get_image_data_type(image1) == PV) exchange_pv_bv(image1, error.get());
  if (get_image_data_type(image1) != BV) {
    refuse(msg, fail, "Cannot classify: the image is not in BV layout after the conversion\n");
    return kFailed;
  }
  double *fetiquetas = get_image_data(ground_truth);
  const double *fdatos = get_image_data(image1);

  CBuffer<int> tamClasesEntrenamiento;
  if (!settle_quotas(param2.get(), ground_truth, s, tamClasesEntrenamiento, msg, fail))
    return kFailed;
  Buffers r;
  if (!allocate(s, r)) {
    refuse(msg, fail, "Cannot classify: not enough memory for the buffers of the run\n");
    return kFailed;
  }
  if (!prepare(s, tamClasesEntrenamiento.get(), fetiquetas, fdatos, r, msg, fail)) return kFailed;

  double tAcumuladoEnt = 0.0;
  double tAcumuladoTest = 0.0;
  // A failed training has shown its error block; the map stays as it was.
  if (!train_and_classify(s, fdatos, r, tAcumuladoEnt, tAcumuladoTest, msg, fail)) return kFailed;
  report(s, ground_truth, clasificacion, r, tAcumuladoEnt, tAcumuladoTest, msg);
  return kCompleted;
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

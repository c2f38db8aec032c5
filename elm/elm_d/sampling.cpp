// Sample extraction: the random draw of the training set within the
// per-class quotas, and the test set of every pixel.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "elm_d.h"
#include "internal.hpp"

namespace {

const char kSampleLog[] = "plugins/output/entMCN1.txt";

std::int64_t pixel_count(int H, int V) {
  return H > 0 && V > 0 ? static_cast<std::int64_t>(H) * V : 0;
}

// Copies band k of pixel pos (BV layout) into row `row` of P.
void copy_pixel(double *P, std::int64_t row, int B, const double *datos, std::int64_t pixels,
                std::int64_t pos) {
  for (int k = 0; k < B; ++k) P[row * B + k] = datos[pos + pixels * k];
}

// Row s of P (s < rows) from the pixel at positions[s], copied in
// increasing pixel order: the planes are then read forwards, and a cache
// line of a plane serves its neighbouring drawn pixels, instead of every
// copy missing the cache in every plane. `order` has room for `rows`.
void gather_rows(const double *datos, std::int64_t pixels, int B, const double *positions,
                 std::int64_t rows, std::int64_t *order, double *P) {
  for (std::int64_t s = 0; s < rows; ++s) order[s] = s;
  std::sort(order, order + rows,
            [positions](std::int64_t a, std::int64_t b) { return positions[a] < positions[b]; });
  for (std::int64_t i = 0; i < rows; ++i)
    copy_pixel(P, order[i], B, datos, pixels, static_cast<std::int64_t>(positions[order[i]]));
}

void zero_rows(double *T, double *P, std::int64_t from, std::int64_t to, int B) {
  for (std::int64_t s = from; s < to; ++s) {
    T[s] = 0.0;
    for (int k = 0; k < B; ++k) P[s * B + k] = 0.0;
  }
}

// Prints cargarTest's per-class lines, or its shortage line.
void print_test_counts(const std::int64_t *contadorClasesTest, std::int64_t classes) {
  elm::SharedMessage msg;
  if (!contadorClasesTest) {
    msg.say("Not enough memory to count the test data of %u classes\n", nclases);
    return;
  }
  for (std::int64_t c = 0; c < classes; ++c)
    msg.say("%s[%d]=%d\n", "Test Data", static_cast<int>(c),
            static_cast<int>(contadorClasesTest[c]));
}

}  // namespace

namespace elm {

namespace {

// Pixels per run of the transposition: B bands of this many pixels are
// read as B short runs, and their rows (B doubles each) are written while
// they stay in the second-level cache.
constexpr std::int64_t kTransposeRun = 512;

void scale_run(const double *planes, std::int64_t pixels, std::int64_t n, std::int64_t bands,
               double maximo, double minimo, double *out) {
  std::int64_t k = 0;
#ifdef __SSE2__
  // Two bands of two pixels at a time, transposed in registers, so that
  // each store writes two neighbouring bands of one pixel.
  const __m128d lo = _mm_set1_pd(minimo), range = _mm_set1_pd(maximo - minimo);
  for (; k + 2 <= bands; k += 2) {
    const double *band = planes + k * pixels;
    double *row = out + k;
    std::int64_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const __m128d a = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(band + i), lo), range);
      const __m128d b = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(band + pixels + i), lo), range);
      _mm_storeu_pd(row + i * bands, _mm_unpacklo_pd(a, b));
      _mm_storeu_pd(row + (i + 1) * bands, _mm_unpackhi_pd(a, b));
    }
    for (; i < n; ++i) {
      row[i * bands] = (band[i] - minimo) / (maximo - minimo);
      row[i * bands + 1] = (band[pixels + i] - minimo) / (maximo - minimo);
    }
  }
#endif
  for (; k < bands; ++k) {
    const double *band = planes + k * pixels;
    for (std::int64_t i = 0; i < n; ++i)
      out[i * bands + k] = (band[i] - minimo) / (maximo - minimo);
  }
}

}  // namespace

void scale_pixels(const double *planes, std::int64_t pixels, std::int64_t n, std::int64_t bands,
                  double maximo, double minimo, double *out) {
  for (std::int64_t q = 0; q < n; q += kTransposeRun)
    scale_run(planes + q, pixels, std::min(kTransposeRun, n - q), bands, maximo, minimo,
              out + q * bands);
}

void load_test_labels(int H, int V, const double *etiquetas, int K, int *realidad) {
  const std::int64_t classes = nclases;
  const std::int64_t pixels = pixel_count(H, V);
  CBuffer<std::int64_t> contadorClasesTest = zeroed<std::int64_t>(classes);
  for (std::int64_t p = 0; p < pixels; ++p) {
    const int c = class_of(etiquetas[p], classes);
    if (c >= 0 && contadorClasesTest) ++contadorClasesTest[c];
    // The coded targets hold +1 only in row c - 1 for a tag c in 1 .. K,
    // and that row is the reference class calculaPrecision finds.
    realidad[p] = c >= 1 && c <= K ? c : -1;
  }
  print_test_counts(contadorClasesTest.get(), classes);
}

bool cargar_entrenamiento(int totalEntrenamiento, const int *tamClasesEntrenamiento, int H, int V,
                          int B, double *T, double *P, double *etiquetas, const double *datos) {
  const std::int64_t classes = nclases;
  const std::int64_t pixels = pixel_count(H, V);
  const std::int64_t rows = totalEntrenamiento > 0 ? totalEntrenamiento : 0;
  const int bands = B > 0 ? B : 0;
  // rand() yields 0 .. RAND_MAX: positions beyond can never be drawn.
  const std::int64_t reachable = std::min<std::int64_t>(pixels, std::int64_t{RAND_MAX} + 1);

  CBuffer<std::int64_t> contador = zeroed<std::int64_t>(classes);
  CBuffer<std::int64_t> cupo = zeroed<std::int64_t>(classes);
  if (!contador || !cupo) return false;

  // What each class can give: its quota, but never more pixels than it has
  // (a drawn pixel becomes class 0, so its class has one fewer left). A label
  // outside 0 .. nclases - 1 belongs to no class and is never drawn.
  for (std::int64_t p = 0; p < reachable; ++p) {
    const int c = class_of(etiquetas[p], classes);
    if (c >= 0) ++cupo[c];
  }
  std::int64_t attainable = 0;
  for (std::int64_t c = 0; c < classes; ++c) {
    cupo[c] = std::min<std::int64_t>(std::max(tamClasesEntrenamiento[c], 0), cupo[c]);
    attainable += cupo[c];
  }
  // The draw stops when no class can give more.
  const std::int64_t total = std::min(rows, attainable);

  CBuffer<double> puntosEntrenamientoMcNemar = zeroed<double>(total);
  CBuffer<std::int64_t> order = zeroed<std::int64_t>(total);
  if (!puntosEntrenamientoMcNemar || !order) return false;

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::int64_t indice = 0;
  while (indice < total) {
    const std::int64_t pos = std::rand() % reachable;
    const int c = class_of(etiquetas[pos], classes);
    // Class 0 has quota 0 in a run, so unlabelled and drawn pixels are
    // always rejected: that is what makes the draw without repetition.
    if (c < 0 || contador[c] >= cupo[c]) continue;
    puntosEntrenamientoMcNemar[indice] = static_cast<double>(pos);
    T[indice] = c;
    etiquetas[pos] = 0.0;
    ++contador[c];
    ++indice;
  }
  gather_rows(datos, pixels, bands, puntosEntrenamientoMcNemar.get(), indice, order.get(), P);
  zero_rows(T, P, indice, rows, bands);

  // Only the positions really drawn go to the log.
  guardarDatos(kSampleLog, puntosEntrenamientoMcNemar.get(), static_cast<int>(indice));
  SharedMessage msg;
  for (std::int64_t c = 0; c < classes; ++c)
    msg.say("%s[%d]=%d\n", "Training data", static_cast<int>(c), static_cast<int>(contador[c]));
  return true;
}

}  // namespace elm

extern "C" {

ELM_EXPORT void cargarEntrenamiento(int totalEntrenamiento, int *tamClasesEntrenamiento, int H,
                                    int V, int B, double *T, double *P, double *etiquetas,
                                    double *datos) {
  if (elm::cargar_entrenamiento(totalEntrenamiento, tamClasesEntrenamiento, H, V, B, T, P,
                                etiquetas, datos))
    return;
  zero_rows(T, P, 0, totalEntrenamiento, B > 0 ? B : 0);
  elm::SharedMessage msg;
  msg.say("Not enough memory to draw %d training samples\n", totalEntrenamiento);
}

ELM_EXPORT void cargarTest(int H, int V, int B, double *T, double *P, double *etiquetas,
                           double *datos) {
  const std::int64_t classes = nclases;
  const std::int64_t pixels = pixel_count(H, V);
  const int bands = B > 0 ? B : 0;
  elm::CBuffer<std::int64_t> contadorClasesTest = elm::zeroed<std::int64_t>(classes);

  for (std::int64_t p = 0; p < pixels; ++p) {
    // A label outside 0 .. nclases - 1 is counted in no class and, like an
    // unlabelled pixel, gets label 0.
    const int c = elm::class_of(etiquetas[p], classes);
    T[p] = c >= 0 ? c : 0.0;
    copy_pixel(P, p, bands, datos, pixels, p);
    if (c >= 0 && contadorClasesTest) ++contadorClasesTest[c];
  }
  print_test_counts(contadorClasesTest.get(), classes);
}

}  // extern "C"

// Sample extraction: the random draw of the training set within the
// per-class quotas, and the test set of every pixel.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>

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

void zero_rows(double *T, double *P, std::int64_t from, std::int64_t to, int B) {
  for (std::int64_t s = from; s < to; ++s) {
    T[s] = 0.0;
    for (int k = 0; k < B; ++k) P[s * B + k] = 0.0;
  }
}

}  // namespace

namespace elm {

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
  if (!puntosEntrenamientoMcNemar) return false;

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
    copy_pixel(P, indice, bands, datos, pixels, pos);
    etiquetas[pos] = 0.0;
    ++contador[c];
    ++indice;
  }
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

  elm::SharedMessage msg;
  if (!contadorClasesTest) {
    msg.say("Not enough memory to count the test data of %u classes\n", nclases);
    return;
  }
  for (std::int64_t c = 0; c < classes; ++c)
    msg.say("%s[%d]=%d\n", "Test Data", static_cast<int>(c),
            static_cast<int>(contadorClasesTest[c]));
}

}  // extern "C"

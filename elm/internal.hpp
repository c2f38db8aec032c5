// internal.hpp: helpers shared by the plug-in's sources; nothing here is
// exported (the library is built with hidden visibility).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/buffer.hpp"
#include "global_data.h"
#include "libreriaFunciones.h"

namespace elm {

// Size of every message buffer of the plug-in, the shared `mensaje` included.
constexpr std::size_t kMessageSize = 300;

// Formats into buf (kMessageSize bytes) with a bounded call. A text that
// does not fit is cut and still ends in a line feed when the format did.
__attribute__((format(printf, 2, 3))) void format_line(char *buf, const char *fmt, ...);
void vformat_line(char *buf, const char *fmt, std::va_list args);

// Owning arrays from the C heap (null when memory runs out), from core.
using core::advise_huge_pages;
using core::CBuffer;
using core::FreeDeleter;
using core::kHugePagesFrom;
using core::zeroed;

// The buffer a stage prints through: the shared `mensaje` while a run has
// it, else a zero-filled buffer of this object's own.
class SharedMessage {
 public:
  SharedMessage();
  SharedMessage(const SharedMessage &) = delete;
  SharedMessage &operator=(const SharedMessage &) = delete;

  // Formats one line into the buffer and hands it to imprimir_mensaje.
  // Without any buffer (out of memory) the line goes to standard error.
  __attribute__((format(printf, 2, 3))) void say(const char *fmt, ...);
  char *data() { return buf_; }

 private:
  CBuffer<char> own_;
  char *buf_;
};

// A zero-filled 300-byte buffer of the operation's own (never `mensaje`).
class OwnMessage {
 public:
  OwnMessage();
  OwnMessage(const OwnMessage &) = delete;
  OwnMessage &operator=(const OwnMessage &) = delete;

  __attribute__((format(printf, 2, 3))) void say(const char *fmt, ...);
  bool ok() const { return buf_ != nullptr; }
  char *data() { return buf_.get(); }

 private:
  CBuffer<char> buf_;
};

// True when a * b (both non-negative) stays below 2^31.
constexpr bool fits_int(std::int64_t a, std::int64_t b) {
  return a >= 0 && b >= 0 && (a == 0 || b <= INT32_MAX / a);
}

// Class number of a label by truncation toward zero, or -1 when it falls
// outside 0 .. classes - 1 or is not a number.
inline int class_of(double label, std::int64_t classes) {
  if (!(label > -1.0) || !(label < static_cast<double>(classes))) return -1;
  return static_cast<int>(label);
}

}  // namespace elm

namespace elm {

// cargarEntrenamiento as run() drives it: returns false, having changed
// nothing (no label, no row, no log line), when its temporaries cannot be
// obtained.
bool cargar_entrenamiento(int totalEntrenamiento, const int *tamClasesEntrenamiento, int H, int V,
                          int B, double *T, double *P, double *etiquetas, const double *datos);

// Rows 0 .. n - 1 of out (`bands` values each) from pixels 0 .. n - 1 of
// the band planes at `planes` (`pixels` apart): the patterns cargarTest
// copies, each given escalarMatriz's quotient with (maximo, minimo), bit for
// bit (sampling.cpp).
void scale_pixels(const double *planes, std::int64_t pixels, std::int64_t n, std::int64_t bands,
                  double maximo, double minimo, double *out);

// What the run needs of cargarTest and procesarTargets (tags 1.0 .. K) for
// the test set of every pixel: cargarTest's lines, and in realidad (H*V)
// the reference class calculaPrecision decodes from the coded targets, the
// pixel's class for 1 .. K and -1 otherwise. Neither the patterns nor the
// coded targets are formed: classify_image scales the patterns block by
// block as it classifies them.
void load_test_labels(int H, int V, const double *etiquetas, int K, int *realidad);

// The work arrays of classify_image: the scaled patterns and the hidden
// layer of one block of pixels (core::classification_block).
struct ImageWork {
  int block = 0;
  CBuffer<double> patterns, hidden;
  bool allocate(std::int64_t pixels, int B, int L);
};

// clasificacionELM (sigmoid) of the test set that cargarTest and
// escalarMatriz with (maximo, minimo) would give, the patterns of each
// block copied from the planes of the BV image `datos` and scaled just
// before the block is classified: Ytest (pixels x K) with the bits of those
// calls in turn, the activation's message shown once.
void classify_image(const double *datos, std::int64_t pixels, int B, double maximo, double minimo,
                    int L, int K, const double *PesosEntrada, const double *PesosSalida,
                    const double *DesviacionesNeuronasOcultas, double *Ytest, ImageWork &work);

// The decided classes of calculaPrecision: for each of the n rows of Y
// (n x K) the first output above every other and above -1000, as 1 .. K,
// or 0 when none is.
void decide_classes(std::int64_t n, int K, const double *Y, int *clasificacion);

// buscaMaximoELM and buscaMinimoELM of the same array in one pass, with
// their results bit for bit (scaling.cpp).
void value_range(const double *M, std::int64_t size, double *max, double *min);

}  // namespace elm

namespace elm {

// Shows the message of activation `code` (1 to 4) as the activation itself
// does; returns false, showing nothing, for any other code.
bool activation_message(int code);

}  // namespace elm

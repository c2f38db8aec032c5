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

// cargarTest, escalarMatriz of its patterns with (maximo, minimo) and
// procesarTargets of its labels against the tags 1.0 .. K, in one pass over
// the image: P (H*V x B) receives the scaled patterns and coded (K x H*V)
// the +1/-1 targets, with the bits of those three calls in turn; the label
// array itself is not formed. Prints cargarTest's lines.
void load_test_set(int H, int V, int B, const double *etiquetas, const double *datos, double maximo,
                   double minimo, int K, double *P, double *coded);

// buscaMaximoELM and buscaMinimoELM of the same array in one pass, with
// their results bit for bit (scaling.cpp).
void value_range(const double *M, std::int64_t size, double *max, double *min);

}  // namespace elm

namespace elm {

// Shows the message of activation `code` (1 to 4) as the activation itself
// does; returns false, showing nothing, for any other code.
bool activation_message(int code);

// pseudoinversa (pseudoinverse.cpp), which also releases G through
// *release_G (when not null) as soon as it has no further use for it.
double *pseudo_inverse(double *G, int filas, int columnas, int *fallo, CBuffer<double> *release_G);

}  // namespace elm

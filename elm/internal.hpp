// internal.hpp: helpers shared by the plug-in's sources; nothing here is
// exported (the library is built with hidden visibility).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/mman.h>

#include "elm_d.h"
#include "libreriaFunciones.h"

namespace elm {

// Size of every message buffer of the plug-in, the shared `mensaje` included.
constexpr std::size_t kMessageSize = 300;

// Formats into buf (kMessageSize bytes) with a bounded call. A text that
// does not fit is cut and still ends in a line feed when the format did.
__attribute__((format(printf, 2, 3))) void format_line(char *buf, const char *fmt, ...);
void vformat_line(char *buf, const char *fmt, std::va_list args);

// Owning pointer to memory from the C heap, released with free().
struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
template <class T>
using CBuffer = std::unique_ptr<T[], FreeDeleter>;

// Buffers from this size on are asked to live on huge pages: the BLAS
// threads that first write a matrix then take a page fault every 2 MiB
// instead of every 4 KiB. Only the memory's mapping changes.
constexpr std::size_t kHugePagesFrom = std::size_t{8} << 20;
inline void advise_huge_pages(void *p, std::size_t bytes) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t page = (start + 4095) & ~std::uintptr_t{4095};
  if (page - start < bytes)
    madvise(reinterpret_cast<void *>(page), bytes - (page - start), MADV_HUGEPAGE);
}

// Zero-filled array of n elements from the C heap, or null when it cannot
// be obtained (or n is negative). Never throws.
template <class T>
CBuffer<T> zeroed(std::int64_t n) {
  if (n < 0) return CBuffer<T>();
  const std::size_t count = n == 0 ? 1 : static_cast<std::size_t>(n);
  T *p = static_cast<T *>(std::calloc(count, sizeof(T)));
  if (p && count * sizeof(T) >= kHugePagesFrom) advise_huge_pages(p, count * sizeof(T));
  return CBuffer<T>(p);
}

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

// ---- Activations in passes of their own (activation.cpp), for callers
// that show the activation's message once and then apply it block by block.

// Shows the message of activation `code` (1 to 4) as the activation itself
// does; returns false, showing nothing, for any other code.
bool activation_message(int code);

// X[h * cols + j] = f(X[h * cols + j] + bias[h]) in place, for h < rows and
// j < cols, f the activation `code` (1 to 4; any other code changes
// nothing). The bits are those of the bias matrix added with suma_lapack
// and the activation applied afterwards. Shows no message.
void activate_rows(int code, double *X, const double *bias, int rows, int cols);

// Pixels per block of clasificacionELM with L hidden neurons (elm_engine.cpp).
int classification_block(int L);

// pseudoinversa (pseudoinverse.cpp), which also releases G through
// *release_G (when not null) as soon as it has no further use for it.
double *pseudo_inverse(double *G, int filas, int columnas, int *fallo, CBuffer<double> *release_G);

}  // namespace elm

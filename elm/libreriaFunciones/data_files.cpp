// Data and result files: a raw store and load of doubles, a reader of
// whitespace-separated integers, a writer of one integer per line and an
// appender of one line of accuracies and times. Each call opens, uses and
// closes its own file.
#include <cstdio>
#include <cstdlib>

#include "internal.hpp"

namespace {

// A byte or element count below zero transfers nothing.
std::size_t count_of(int tam) { return tam > 0 ? static_cast<std::size_t>(tam) : 0; }

// The writers have no error channel: a file that cannot be opened is
// reported on standard error and the call does nothing else.
void report_unwritable(const char *fichero) {
  std::fprintf(stderr, "No puedo grabar fichero %s\n", fichero);
}

}  // namespace

extern "C" {

// Writes the first tam bytes of matriz (not tam doubles) to fichero,
// unchanged, replacing what the file held.
ELM_EXPORT void guardarAleatorios(const char *fichero, double *matriz, int tam) {
  std::FILE *f = std::fopen(fichero, "wb");
  if (!f) {
    report_unwritable(fichero);
    return;
  }
  const std::size_t bytes = count_of(tam);
  if (bytes > 0) std::fwrite(matriz, 1, bytes, f);
  std::fclose(f);
}

// Reads up to tam bytes of fichero into the front of matriz; a shorter
// file fills only the front and leaves the rest as it was. When the file
// cannot be opened, prints "File error" on standard error and ends the
// process with status 1.
ELM_EXPORT void cargarAleatorios(const char *fichero, double *matriz, int tam) {
  std::FILE *f = std::fopen(fichero, "rb");
  if (!f) {
    std::fputs("File error", stderr);
    std::exit(1);
  }
  const std::size_t bytes = count_of(tam);
  if (bytes > 0) {
    const std::size_t leidos = std::fread(matriz, 1, bytes, f);
    (void)leidos;  // A short file is not reported.
  }
  std::fclose(f);
}

// Reads the decimal integers of fichero (separated by spaces, tabs or
// line breaks) into matriz[0], matriz[1], ... in file order. There is no
// capacity argument: matriz must have room for every integer in the
// file. Reading stops at the end of the file or at the first token that
// is not a decimal integer, which is left unread. When the file cannot be
// opened, passes "no puedo abrir fichero\n" to imprimir_mensaje and ends
// the process with status -1 (255 to the system).
ELM_EXPORT void leeDatos(const char *fichero, int *matriz) {
  std::FILE *f = std::fopen(fichero, "r");
  if (!f) {
    imprimir_mensaje("no puedo abrir fichero\n");
    std::exit(-1);
  }
  int i = 0;
  while (!std::feof(f)) {
    int valor;
    if (std::fscanf(f, "%d", &valor) != 1) break;
    matriz[i++] = valor;
  }
  std::fclose(f);
}

// Writes tam integers of matriz to fichero as text, "%d\n" each,
// replacing what the file held.
ELM_EXPORT void guardarDatosClasificacion(const char *fichero, int *matriz, int tam) {
  std::FILE *f = std::fopen(fichero, "wb");
  if (!f) {
    report_unwritable(fichero);
    return;
  }
  for (int i = 0; i < tam; ++i) std::fprintf(f, "%d\n", matriz[i]);
  std::fclose(f);
}

// Appends one line "%f\t%f\t%f\t%f\n" to fichero (created if missing):
// training accuracy and time, then classification accuracy and time.
ELM_EXPORT void guardarPrecisiones(const char *fichero, double pEnt, double tEnt, double pClas,
                                   double tClas) {
  std::FILE *f = std::fopen(fichero, "a");
  if (!f) {
    report_unwritable(fichero);
    return;
  }
  std::fprintf(f, "%f\t%f\t%f\t%f\n", pEnt, tEnt, pClas, tClas);
  std::fclose(f);
}

}  // extern "C"

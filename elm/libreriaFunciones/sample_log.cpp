// The sample log writer: appends one "%f\n" line per value.
#include <cerrno>
#include <cstdio>

#include "internal.hpp"

extern "C" {

ELM_EXPORT void guardarDatos(const char *fichero, double *matriz, int tam) {
  elm::OwnMessage msg;
  std::FILE *f = std::fopen(fichero, "a");
  if (!f) {
    const int cause = errno;
    msg.say("(%s)\n", fichero);
    // The host's message service may touch errno; report the open's cause.
    errno = cause;
    std::perror("Error");
    return;
  }
  for (int i = 0; i < tam; ++i) std::fprintf(f, "%f\n", matriz[i]);
  std::fclose(f);
}

}  // extern "C"

// The hidden layer's transfer functions and their dispatcher. Each shows
// its name once per call, before any element, then maps tempH into H.
#include <cmath>

#include "internal.hpp"

extern "C" {

ELM_EXPORT void sigmoide(double *H, double *tempH, int m) {
  imprimir_mensaje("sigmoide\n");
  for (int i = 0; i < m; ++i) H[i] = 1.0 / (1.0 + std::exp(-tempH[i]));
}

ELM_EXPORT void seno(double *H, double *tempH, int m) {
  imprimir_mensaje("seno\n");
  for (int i = 0; i < m; ++i) H[i] = std::sin(tempH[i]);
}

ELM_EXPORT void tangenteh(double *H, double *tempH, int m) {
  imprimir_mensaje("tangente\n");
  for (int i = 0; i < m; ++i) H[i] = std::tanh(tempH[i]);
}

ELM_EXPORT void activacionEELM(double *H, double *tempH, int m) {
  imprimir_mensaje("activacionEELM\n");
  for (int i = 0; i < m; ++i) H[i] = std::exp(-(tempH[i] * tempH[i]));
}

// Codes 1 to 4; any other code leaves H as it was and prints nothing.
ELM_EXPORT void funcActivacion(int FUNC_ACTIVATION, double *H, double *tempH, int size) {
  switch (FUNC_ACTIVATION) {
    case 1:
      sigmoide(H, tempH, size);
      break;
    case 2:
      seno(H, tempH, size);
      break;
    case 3:
      tangenteh(H, tempH, size);
      break;
    case 4:
      activacionEELM(H, tempH, size);
      break;
    default:
      break;
  }
}

}  // extern "C"

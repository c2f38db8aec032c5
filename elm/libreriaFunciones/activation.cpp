// The hidden layer's transfer functions and their dispatcher. Each shows
// its name once per call, before any element, then maps tempH into H
// through core's element functions (the C library's bits).
#include <cstddef>

#include "core/activation.hpp"
#include "internal.hpp"

namespace {

std::size_t count(int m) { return m > 0 ? static_cast<std::size_t>(m) : 0; }

const char *const kMessages[] = {"sigmoide\n", "seno\n", "tangente\n", "activacionEELM\n"};

void show_and_apply(elm::core::Activation f, double *H, const double *tempH, int m) {
  imprimir_mensaje(kMessages[static_cast<int>(f) - 1]);
  elm::core::activate(f, tempH, H, count(m));
}

}  // namespace

extern "C" {

ELM_EXPORT void sigmoide(double *H, double *tempH, int m) {
  show_and_apply(elm::core::Activation::Sigmoid, H, tempH, m);  // 1 / (1 + exp(-x))
}

ELM_EXPORT void seno(double *H, double *tempH, int m) {
  show_and_apply(elm::core::Activation::Sine, H, tempH, m);
}

ELM_EXPORT void tangenteh(double *H, double *tempH, int m) {
  show_and_apply(elm::core::Activation::Tanh, H, tempH, m);
}

ELM_EXPORT void activacionEELM(double *H, double *tempH, int m) {
  show_and_apply(elm::core::Activation::Eelm, H, tempH, m);  // exp(-(x * x))
}

// Codes 1 to 4; any other code leaves H as it was and prints nothing.
ELM_EXPORT void funcActivacion(int FUNC_ACTIVATION, double *H, double *tempH, int size) {
  if (const auto f = elm::core::activation_from_code(FUNC_ACTIVATION))
    show_and_apply(*f, H, tempH, size);
}

}  // extern "C"

namespace elm {

bool activation_message(int code) {
  if (!core::activation_from_code(code)) return false;
  imprimir_mensaje(kMessages[code - 1]);
  return true;
}

}  // namespace elm

// Training quotas: the per-class quota list of the parameter block, its
// check against the ground truth, and the even split of one total.
#include <climits>
#include <cstring>

#include "elm_d.h"
#include "internal.hpp"

namespace {

// The integer atoi reads at the start of text (leading white space, an
// optional sign, digits), saturated to the range of int instead of
// overflowing.
int read_quota(const char *text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

extern "C" {

ELM_EXPORT void parse_muestras_entrenamiento(char *parametro, int *ntrain, int num_clases) {
  // strtok_r splits in place like strtok, without touching the hidden state
  // that strtok shares with the rest of the host process.
  char *rest = nullptr;
  int k = 0;
  for (char *field = strtok_r(parametro, ";", &rest); field && k < num_clases;
       field = strtok_r(nullptr, ";", &rest)) {
    ntrain[k++] = read_quota(field);
  }
  for (k = 0; k < num_clases; ++k)
    if (ntrain[k] < 0) ntrain[k] = 0;
}

ELM_EXPORT void verifica_muestras_entrenamiento(int *ntrain, image_struct *ground_truth,
                                                int num_clases) {
  elm::SharedMessage msg;
  const double *labels = get_image_data(ground_truth);
  const std::int64_t pixels =
      static_cast<std::int64_t>(get_image_width(ground_truth)) * get_image_height(ground_truth);
  // One counter per class number 0 .. num_clases.
  const std::int64_t classes = num_clases < 0 ? 0 : static_cast<std::int64_t>(num_clases) + 1;
  elm::CBuffer<guint32> total_training_by_class = elm::zeroed<guint32>(classes);
  if (!total_training_by_class) {
    msg.say("Not enough memory to count the training data of %d classes\n", num_clases);
    return;
  }

  for (std::int64_t p = 0; p < pixels; ++p) {
    const int c = elm::class_of(labels[p], classes);
    if (c >= 0) ++total_training_by_class[c];
  }

  for (int k = 0; k < num_clases; ++k) {
    const int c = k + 1;
    const guint32 n = total_training_by_class[c];
    // A negative request compares as a huge count and is replaced too.
    if (ntrain[k] == 0 || static_cast<guint32>(ntrain[k]) > n) ntrain[k] = static_cast<int>(n / 2);
    msg.say("Total training data in class %d = %d \t Selected = %d - \n", c, static_cast<int>(n),
            ntrain[k]);
  }
}

ELM_EXPORT int determinarNumeroEntrenamiento(int totalEntrenamiento, int *tamClasesEntrenamiento,
                                             int H, int V, double *etiquetas) {
  const guint32 classes = nclases;
  // Without a labelled class there is no share to give (nclases - 1 would
  // divide by zero or wrap around).
  if (classes < 2) {
    for (guint32 c = 0; c < classes; ++c) tamClasesEntrenamiento[c] = 0;
    return 0;
  }
  elm::SharedMessage msg;
  const guint32 totalClaseEntrenamiento = static_cast<guint32>(totalEntrenamiento) / (classes - 1);

  for (guint32 c = 0; c < classes; ++c) tamClasesEntrenamiento[c] = 0;
  const std::int64_t pixels = static_cast<std::int64_t>(H) * V;
  for (std::int64_t p = 0; p < pixels; ++p) {
    const int c = elm::class_of(etiquetas[p], classes);
    if (c >= 0) ++tamClasesEntrenamiento[c];
  }
  tamClasesEntrenamiento[0] = 0;

  for (guint32 c = 0; c < classes; ++c)
    msg.say("%s[%d]=%d\n", "Data available in class", static_cast<int>(c),
            tamClasesEntrenamiento[c]);
  msg.say("==============>%d\n", static_cast<int>(totalClaseEntrenamiento));

  // Counts are never negative, so comparing them as unsigned is exact.
  for (guint32 c = 1; c < classes; ++c) {
    const guint32 available = static_cast<guint32>(tamClasesEntrenamiento[c]);
    tamClasesEntrenamiento[c] = available < totalClaseEntrenamiento
                                    ? static_cast<int>(available / 2)
                                    : static_cast<int>(totalClaseEntrenamiento);
  }

  int sum = 0;
  for (guint32 c = 0; c < classes; ++c) {
    msg.say("%s[%d]=%d\n", "Training data", static_cast<int>(c), tamClasesEntrenamiento[c]);
    sum += tamClasesEntrenamiento[c];
  }
  msg.say("==============>%d\n", sum);
  return sum;
}

}  // extern "C"

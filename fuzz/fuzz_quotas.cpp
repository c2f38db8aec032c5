// Fuzzes the training-samples text: arbitrary bytes as the quota slot,
// parsed and checked against a small ground truth whose labels include
// values outside the class range. Every final quota must be attainable.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "elm_d.h"
#include "standin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  constexpr int kClasses = 4;
  static const std::vector<double> labels = {0, 1, 1, 2,   2, 2, 3,    4, 1.7, -1,
                                             9, 0, 2, NAN, 3, 4, -0.5, 4, 4,   2};
  static host::Image gt = host::make_ground_truth(5, 4, labels, kClasses);
  host::set_message_sink([](const char *) {});

  // The first byte picks how many classes the caller claims; the rest is the slot.
  const int num_clases = size > 0 ? data[0] % (kClasses + 2) : 0;
  char text[257] = {0};
  if (size > 1) std::memcpy(text, data + 1, size - 1 < 256 ? size - 1 : 256);

  int ntrain[kClasses + 1] = {0};
  nclases = static_cast<guint32>(kClasses + 1);
  parse_muestras_entrenamiento(text, ntrain, num_clases);
  for (int k = 0; k < num_clases; ++k)
    if (ntrain[k] < 0) std::abort();

  verifica_muestras_entrenamiento(ntrain, gt.get(), num_clases);
  int count[kClasses + 2] = {0};
  for (double label : labels)
    if (label >= 0 && label < kClasses + 1) ++count[static_cast<int>(label)];
  for (int k = 0; k < num_clases; ++k)
    if (ntrain[k] < 0 || ntrain[k] > count[k + 1]) std::abort();
  host::reset_message_sink();
  return 0;
}

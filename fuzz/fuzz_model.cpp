// Fuzzes the model loader: any bytes as a .npz file. A model is loaded or
// refused with a ModelError; a loaded model must encode and load again to
// the same arrays.
#include <cstdint>
#include <string_view>

#include "model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  try {
    const elm::Model m = elm::decode_npz(bytes, "fuzz.npz");
    const elm::Model again = elm::decode_npz(elm::encode_npz(m), "again.npz");
    if (again.input_weights != m.input_weights || again.output_weights != m.output_weights ||
        again.classes != m.classes || again.extra != m.extra)
      __builtin_trap();
  } catch (const elm::ModelError &) {
  }
  return 0;
}

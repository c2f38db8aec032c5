// Fuzzes the NumPy reader of elm-classify: any bytes as a .npy file. A
// file is read, or refused with an InputError; then, for one band, the
// ground-truth check, which accepts or refuses the same way.
#include <cstdint>

#include "reader_input.hpp"
#include "labels.hpp"
#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string path = fuzz::put("in.npy", data, size);
  try {
    const elm::raster::Raster r = elm::raster::read_raster(path, "");
    if (r.samples.size() != r.pixels() * r.bands) __builtin_trap();
    if (r.bands == 1) elm::raster::check_labels(r, path);
  } catch (const elm::raster::InputError &) {
  }
  return 0;
}

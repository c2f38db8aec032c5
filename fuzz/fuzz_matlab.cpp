// Fuzzes the MATLAB reader of elm-classify (matio underneath): any bytes as
// a .mat file. A file is read, or refused with an InputError.
#include <cstdint>

#include "reader_input.hpp"
#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string path = fuzz::put("in.mat", data, size);
  try {
    const elm::raster::Raster r = elm::raster::read_raster(path, "");
    if (r.samples.size() != r.pixels() * r.bands) __builtin_trap();
  } catch (const elm::raster::InputError &) {
  }
  return 0;
}

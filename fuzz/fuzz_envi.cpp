// Fuzzes the ENVI header as elm-classify reads it (GDAL underneath): any
// bytes as scene.hdr, beside a fixed 2 KiB data file. A scene is read, or
// refused with an InputError.
#include <cstdint>
#include <vector>

#include "reader_input.hpp"
#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const std::string scene = [] {
    std::vector<std::uint8_t> bytes(2048);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    return fuzz::put("scene", bytes.data(), bytes.size());
  }();
  const std::string header = fuzz::put("scene.hdr", data, size);
  try {
    const elm::raster::Raster r = elm::raster::read_raster(header, "");
    if (r.samples.size() != r.pixels() * r.bands) __builtin_trap();
  } catch (const elm::raster::InputError &) {
  }
  (void)scene;
  return 0;
}

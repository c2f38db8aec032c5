// georef.hpp: the georeferencing a raster carries from its file to the maps.
#pragma once

#include <array>
#include <string>

namespace elm::raster {

// A GDAL geotransform and projection, as read from a raster.
struct Georef {
  bool has_transform = false;
  std::array<double, 6> transform{};
  std::string projection;  // WKT, empty when the file has none
  bool empty() const { return !has_transform && projection.empty(); }
};

}  // namespace elm::raster

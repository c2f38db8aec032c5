// gdal_support.hpp: GDAL as the readers and writers use it: one guard for
// its error handler, one closer for its datasets, georeferencing and
// colour tables.
#pragma once

#include <gdal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "georef.hpp"
#include "readers.hpp"

namespace elm::raster {

// Registers GDAL's drivers once.
void gdal_register();

// For one scope: GDAL's errors are kept quiet (not printed) and the last
// one can be read back for a message.
class GdalErrors {
 public:
  GdalErrors();
  ~GdalErrors();
  GdalErrors(const GdalErrors &) = delete;
  GdalErrors &operator=(const GdalErrors &) = delete;

  // Forgets the errors so far.
  void reset();
  // " (the last error's text)", or "" when there was none.
  std::string message() const;
  // Whether an error of CE_Failure or worse happened since the last reset.
  bool failed() const;
};

struct DatasetCloser {
  void operator()(GDALDatasetH d) const noexcept { GDALClose(d); }
};
// A dataset closed when it goes out of scope (closing writes it).
using Dataset = std::unique_ptr<void, DatasetCloser>;

// Opens path read-only as a raster (drivers registered first); null when
// GDAL cannot, its reason then in the active GdalErrors' message().
Dataset open_raster(const std::string &path);

// What ds says of its bands: names, wavelengths and their units, ENVI's
// bad-band list, each band's NoData value.
BandInfo read_band_info(GDALDatasetH ds);

// Gives ds georef's transform and projection (each only when it has one).
void set_georef(GDALDatasetH ds, const Georef &georef);

// Gives band a colour table: entry c is colours[c], opaque.
void set_palette(GDALRasterBandH band, const std::array<std::uint8_t, 3> *colours,
                 std::size_t count);

}  // namespace elm::raster

// GDAL's error handler and datasets, shared by readers and writers.
#include "gdal_support.hpp"

#include <cpl_error.h>

#include <algorithm>

namespace cli {

void gdal_register() {
  static const bool registered = (GDALAllRegister(), true);
  (void)registered;
}

GdalErrors::GdalErrors() {
  gdal_register();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
}

GdalErrors::~GdalErrors() { CPLPopErrorHandler(); }

void GdalErrors::reset() { CPLErrorReset(); }

std::string GdalErrors::message() const {
  const char *m = CPLGetLastErrorMsg();
  return m && *m ? std::string(" (") + m + ")" : std::string();
}

bool GdalErrors::failed() const { return CPLGetLastErrorType() >= CE_Failure; }

Dataset open_raster(const std::string &path) {
  gdal_register();
  return Dataset(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
}

void set_georef(GDALDatasetH ds, const Georef &georef) {
  if (georef.has_transform) {
    double t[6];
    std::copy(georef.transform.begin(), georef.transform.end(), t);
    GDALSetGeoTransform(ds, t);
  }
  if (!georef.projection.empty()) GDALSetProjection(ds, georef.projection.c_str());
}

void set_palette(GDALRasterBandH band, const std::array<std::uint8_t, 3> *colours,
                 std::size_t count) {
  GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
  for (std::size_t c = 0; c < count; ++c) {
    const GDALColorEntry e{colours[c][0], colours[c][1], colours[c][2], 255};
    GDALSetColorEntry(table, static_cast<int>(c), &e);
  }
  GDALSetRasterColorTable(band, table);
  GDALDestroyColorTable(table);
}

}  // namespace cli

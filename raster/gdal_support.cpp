// GDAL's error handler and datasets, shared by readers and writers.
#include "gdal_support.hpp"

#include <cpl_error.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace elm::raster {

// Wraps the parts of GDAL that reading and writing rasters share. GdalErrors stores nothing
// itself: its methods read and clear GDAL's own last error, so a caller with a guard alive can
// fetch the reason for a null from open_raster. read_band_info gathers metadata through envi_list
// and number, and drops names, wavelengths or bad-band flags that do not cover the dataset's
// bands. Drivers are registered once, by the static's initialiser, however often gdal_register is
// called.
void gdal_register() {
  static const bool registered = (GDALAllRegister(), true);
  (void)registered;
}

GdalErrors::GdalErrors() {
  gdal_register();
  // Handlers form a stack, so the destructor's pop brings back the previous one. The reset after
  // it keeps older errors out of this guard's messages.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
}

GdalErrors::~GdalErrors() { CPLPopErrorHandler(); }

void GdalErrors::reset() { CPLErrorReset(); }

std::string GdalErrors::message() const {
  const char *m = CPLGetLastErrorMsg();
  return m && *m ? std::string(" (") + m + ")" : std::string();
}

// A warning ranks below CE_Failure and does not count.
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
  // The band gets its own copy of the table, so the local one must still be destroyed.
  GDALSetRasterColorTable(band, table);
  GDALDestroyColorTable(table);
}

}  // namespace elm::raster

namespace elm::raster {
namespace {

// The items of an ENVI list "{ a, b, c }", trimmed.
std::vector<std::string> envi_list(const char *text) {
  std::vector<std::string> items;
  if (!text) return items;
  std::string s(text);
  const auto open = s.find('{'), close = s.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return items;
  s = s.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  // The <= lets a trailing comma give a last empty item: "{a,}" yields "a" and "". Empty items are
  // kept so that positions still match bands.
  while (start <= s.size()) {
    const std::size_t end = std::min(s.find(',', start), s.size());
    std::string item = s.substr(start, end - start);
    const auto first = item.find_first_not_of(" \t\r\n");
    item = first == std::string::npos
               ? ""
               : item.substr(first, item.find_last_not_of(" \t\r\n") - first + 1);
    items.push_back(item);
    start = end + 1;
  }
  // "{ }" leaves the loop as one empty item but means an empty list.
  if (items.size() == 1 && items[0].empty()) items.clear();
  return items;
}

bool number(const char *text, double &out) {
  if (!text || !*text) return false;
  char *end = nullptr;
  out = std::strtod(text, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // Text left after the number, as in "450 nm", makes it fail, and so do infinities and NaN. out
  // has been overwritten by then.
  return end && *end == '\0' && std::isfinite(out);
}

}  // namespace

BandInfo read_band_info(GDALDatasetH ds) {
  BandInfo info;
  const int bands = GDALGetRasterCount(ds);
  const auto count = static_cast<std::size_t>(bands);
  std::vector<std::string> names = envi_list(GDALGetMetadataItem(ds, "band_names", "ENVI"));
  // A list of another length cannot be matched to bands, so the band descriptions are tried
  // instead; one missing description drops them all.
  if (names.size() != count) {
    names.clear();
    for (int b = 1; b <= bands; ++b) {
      const char *d = GDALGetDescription(GDALGetRasterBand(ds, b));
      if (!d || !*d) {
        names.clear();
        break;
      }
      names.emplace_back(d);
    }
  }
  info.names = std::move(names);
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    double w = 0;
    // One band without a readable wavelength clears those gathered before it, so in a non-empty
    // list index b - 1 is always band b.
    if (!number(GDALGetMetadataItem(band, "wavelength", nullptr), w)) {
      info.wavelengths.clear();
      break;
    }
    info.wavelengths.push_back(w);
    if (info.wavelength_units.empty())
      if (const char *u = GDALGetMetadataItem(band, "wavelength_units", nullptr))
        info.wavelength_units = u;
  }
  if (info.wavelength_units.empty() && !info.wavelengths.empty())
    if (const char *u = GDALGetMetadataItem(ds, "wavelength_units", nullptr))
      info.wavelength_units = u;
  const std::vector<std::string> bbl = envi_list(GDALGetMetadataItem(ds, "bbl", "ENVI"));
  if (bbl.size() == count) {
    for (const std::string &v : bbl) {
      double flag = 1;
      // Only a readable 0 marks a band as bad; text that is no number counts as 1.
      info.bbl.push_back(number(v.c_str(), flag) && flag == 0 ? 0 : 1);
    }
  }
  for (int b = 1; b <= bands; ++b) {
    int has = 0;
    const double v = GDALGetRasterNoDataValue(GDALGetRasterBand(ds, b), &has);
    info.nodata.push_back(has ? std::optional<double>(v) : std::nullopt);
  }
  if (!info.any_nodata()) info.nodata.clear();
  return info;
}

}  // namespace elm::raster

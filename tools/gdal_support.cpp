// GDAL's error handler and datasets, shared by readers and writers.
#include "gdal_support.hpp"

#include <cpl_error.h>

namespace cli {

// The static's initializer registers the drivers on the first call, and later calls find it done.
void gdal_register() {
  static const bool registered = (GDALAllRegister(), true);
  (void)registered;
}

GdalErrors::GdalErrors() {
  gdal_register();
  // Handlers form a stack: this push is undone by the destructor's pop. The reset then drops any
  // older error, so message() and failed() speak of what follows.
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

}  // namespace cli

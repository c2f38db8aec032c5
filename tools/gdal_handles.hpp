// gdal_handles.hpp: a GDAL dataset owned, and GDAL's errors kept quiet for
// a scope and read back as text.
#pragma once

#include <gdal.h>

#include <memory>
#include <string>

namespace cli {

struct DatasetCloser {
  void operator()(GDALDatasetH d) const noexcept { GDALClose(d); }
};
using DatasetPtr = std::unique_ptr<void, DatasetCloser>;

// GDAL's drivers registered and its errors silenced while alive; the last
// error's text is read with gdal_message().
struct QuietGdal {
  QuietGdal() {
    static const bool registered = (GDALAllRegister(), true);
    (void)registered;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietGdal() { CPLPopErrorHandler(); }
  QuietGdal(const QuietGdal &) = delete;
  QuietGdal &operator=(const QuietGdal &) = delete;
};

// " (GDAL's last error text)", or "" when there is none.
inline std::string gdal_message() {
  const char *m = CPLGetLastErrorMsg();
  return m && *m ? std::string(" (") + m + ")" : std::string();
}

}  // namespace cli

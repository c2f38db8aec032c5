// For a build without GDAL: its formats are refused. elm-classify hands
// every run on them to its GDAL build before reading anything, so that
// these are reached only when that build could not be started.
#include "reader_support.hpp"
#include "output_file.hpp"

namespace cli {
namespace {

constexpr const char *kWithoutGdal = "this build of the tool has no GDAL to read or write it";

}  // namespace

namespace detail {

Raster read_gdal(const std::string &path, unsigned) { fail(path, kWithoutGdal); }

}  // namespace detail

void write_png(OutputFile &out, const std::vector<int> &, std::uint32_t, std::uint32_t) {
  throw OutputError(out.path() + ": " + kWithoutGdal);
}

void write_geotiff(OutputFile &out, const std::vector<int> &, std::uint32_t, std::uint32_t,
                   std::uint32_t, const Georef &) {
  throw OutputError(out.path() + ": " + kWithoutGdal);
}

}  // namespace cli

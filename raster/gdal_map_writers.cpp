// The PNG and GeoTIFF map writers, through GDAL.
#include <gdal.h>
#include <unistd.h>

#include "gdal_support.hpp"
#include "output_file.hpp"

namespace cli {
namespace {

// Writes a map of integer labels as a one-band PNG or GeoTIFF and proves the result by reading it
// back. Both writers fill a GDAL dataset through write_band, pass it to close_and_verify, and call
// out.finish() once the pixels on disk equal the map. GDAL works on out.temp(), while messages
// name out.path(). A problem on the way throws OutputError through fail, so finish() is then not
// reached.
[[noreturn]] void fail(const std::string &path, const std::string &problem) {
  throw OutputError(path + ": " + problem);
}

// Closes a written dataset and reads the file back: a write that failed
// (full disk, file-size limit) shows as an error or as different pixels.
void close_and_verify(OutputFile &out, Dataset &ds, const std::vector<int> &map,
                      std::uint32_t width, std::uint32_t height, GdalErrors &errors) {
  // The closer returns nothing, so a failed final flush shows in GDAL's error state alone;
  // clearing that first ties a failure seen below to the close.
  errors.reset();
  ds.reset();
  if (errors.failed()) fail(out.path(), "write failed" + errors.message());
  Dataset back = open_raster(out.temp());
  if (!back)
    fail(out.path(), "the written file cannot be read back (disk full?)" + errors.message());
  // map must hold width x height labels: GDAL fills this buffer by those dimensions, not by its
  // size.
  std::vector<int> pixels(map.size());
  const CPLErr err =
      GDALRasterIO(GDALGetRasterBand(back.get(), 1), GF_Read, 0, 0, static_cast<int>(width),
                   static_cast<int>(height), pixels.data(), static_cast<int>(width),
                   static_cast<int>(height), GDT_Int32, 0, 0);
  if (err != CE_None || pixels != map)
    fail(out.path(),
         "the written file is incomplete (disk full or file-size limit?)" + errors.message());
}

void write_band(OutputFile &out, GDALDatasetH ds, const std::vector<int> &map, std::uint32_t width,
                std::uint32_t height, const GdalErrors &errors) {
  // GDAL converts the 32-bit labels to the band's own type. GDALRasterIO takes a non-const buffer
  // for both directions, hence the const_cast; GF_Write just reads it.
  const CPLErr err =
      GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, static_cast<int>(width),
                   static_cast<int>(height), const_cast<int *>(map.data()), static_cast<int>(width),
                   static_cast<int>(height), GDT_Int32, 0, 0);
  if (err != CE_None) fail(out.path(), "write failed" + errors.message());
}

}  // namespace

void write_png(OutputFile &out, const std::vector<int> &map, std::uint32_t width,
               std::uint32_t height) {
  // Has to come first: its constructor registers the drivers looked up next, and the datasets
  // declared later are destroyed while its quiet handler is still in place.
  GdalErrors errors;
  GDALDriverH mem = GDALGetDriverByName("MEM");
  GDALDriverH png = GDALGetDriverByName("PNG");
  if (!mem || !png) fail(out.path(), "GDAL has no PNG driver");
  // GDAL's PNG driver can only copy an existing dataset, so the image is built in memory first.
  Dataset src(
      GDALCreate(mem, "", static_cast<int>(width), static_cast<int>(height), 1, GDT_Byte, nullptr));
  if (!src) fail(out.path(), "cannot build the image" + errors.message());
  write_band(out, src.get(), map, width, height, errors);
  set_palette(GDALGetRasterBand(src.get(), 1), kPalette.data(), kPalette.size());
  Dataset ds(GDALCreateCopy(png, out.temp().c_str(), src.get(), FALSE, nullptr, nullptr, nullptr));
  if (!ds) fail(out.path(), "write failed" + errors.message());
  close_and_verify(out, ds, map, width, height, errors);
  // GDAL leaves a side-car of metadata next to some files; none is wanted.
  ::unlink((out.temp() + ".aux.xml").c_str());
  out.finish();
}

void write_geotiff(OutputFile &out, const std::vector<int> &map, std::uint32_t width,
                   std::uint32_t height, std::uint32_t classes, const Georef &georef) {
  GdalErrors errors;
  GDALDriverH tiff = GDALGetDriverByName("GTiff");
  if (!tiff) fail(out.path(), "GDAL has no GeoTIFF driver");
  // Takes the smallest type that holds labels up to classes: 255 gives Byte, 256 gives UInt16,
  // 65536 gives UInt32.
  const GDALDataType type = classes <= 255 ? GDT_Byte : classes <= 65535 ? GDT_UInt16 : GDT_UInt32;
  const char *options[] = {"COMPRESS=DEFLATE", nullptr};
  Dataset ds(GDALCreate(tiff, out.temp().c_str(), static_cast<int>(width), static_cast<int>(height),
                        1, type, const_cast<char **>(options)));
  if (!ds) fail(out.path(), "write failed" + errors.message());
  set_georef(ds.get(), georef);
  // The comparison is strict because label 0 takes an entry too, so label classes needs index
  // classes.
  if (type == GDT_Byte && classes < kPalette.size())
    set_palette(GDALGetRasterBand(ds.get(), 1), kPalette.data(), kPalette.size());
  write_band(out, ds.get(), map, width, height, errors);
  close_and_verify(out, ds, map, width, height, errors);
  out.finish();
}

}  // namespace cli

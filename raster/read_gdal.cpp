// The GDAL reader: any raster GDAL opens, one raster band per spectral
// band, after the checks GDAL does not make on ENVI files.
#include <cpl_conv.h>
#include <gdal_priv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "gdal_support.hpp"
#include "reader_support.hpp"

namespace elm::raster {
namespace detail {
namespace {

// The files GDAL reads for the dataset (path first when GDAL lists none).
std::vector<std::string> file_list(GDALDatasetH ds, const std::string &path) {
  std::vector<std::string> files;
  char **list = GDALGetFileList(ds);
  for (char **f = list; f && *f; ++f) files.emplace_back(*f);
  CSLDestroy(list);
  if (files.empty()) files.push_back(path);
  return files;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string &s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// GDAL reads an ENVI header's unknown interleave as BSQ and ignores a
// header offset past the data file's end, classifying scrambled or shifted
// samples without a word: refuse both.
void check_envi_header(const std::vector<std::string> &files, const std::string &path) {
  std::string header, data = files.front();
  for (const auto &f : files)
    if (lower_extension(f) == "hdr") header = f;
  if (header.empty()) return;
  std::ifstream in(header);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = lower(trimmed(line.substr(0, eq)));
    const std::string value = trimmed(line.substr(eq + 1));
    if (key == "interleave") {
      const std::string v = lower(value);
      if (v != "bsq" && v != "bil" && v != "bip")
        fail(path, "the ENVI header " + header + " gives interleave = " + value +
                       "; it must be bsq, bil or bip");
    } else if (key == "header offset") {
      char *end = nullptr;
      const unsigned long long offset = std::strtoull(value.c_str(), &end, 10);
      struct stat st;
      if (end != value.c_str() && ::stat(data.c_str(), &st) == 0 &&
          offset >= static_cast<unsigned long long>(st.st_size)) {
        std::ostringstream s;
        s << "the ENVI header " << header << " gives header offset = " << offset
          << ", past the end of the data file " << data << " (" << st.st_size << " bytes)";
        fail(path, s.str());
      }
    }
  }
}

// Opens path for reading. An uncompressed GeoTIFF is then read through a
// map of the file, not block by block through the cache (decided when the
// file is opened, for the calling thread). The same values; a user's own
// setting of the option stands.
Dataset open_for_reading(const std::string &path) {
  const CPLConfigOptionSetter mapped_tiff("GTIFF_VIRTUAL_MEM_IO", "YES", true);
  return open_raster(path);
}

// The threads that read a raster of the given format and size: one unless
// the driver's datasets of one file may be read on several threads at once
// (each with a dataset of its own), and one per 2^17 samples at most, so
// that opening the file again costs less than the reading it shares.
unsigned reading_threads(const std::string &format, std::size_t samples, unsigned threads) {
  constexpr std::size_t kSamplesPerThread = std::size_t{1} << 17;
  if (format != "GDAL ENVI" && format != "GDAL GTiff") return 1;
  return static_cast<unsigned>(
      std::clamp<std::size_t>(samples / kSamplesPerThread, 1, std::max(1u, threads)));
}

}  // namespace

Raster read_gdal(const std::string &path, unsigned threads) {
  GdalErrors errors;
  Dataset ds = open_for_reading(path);
  if (!ds) fail(path, "not a raster GDAL can read" + errors.message());

  Raster out;
  GDALDriverH driver = GDALGetDatasetDriver(ds.get());
  out.format = std::string("GDAL ") + (driver ? GDALGetDriverShortName(driver) : "raster");
  const int w = GDALGetRasterXSize(ds.get()), h = GDALGetRasterYSize(ds.get());
  const int bands = GDALGetRasterCount(ds.get());
  if (bands == 0) fail(path, "the raster has no band");
  set_shape(out, path,
            {static_cast<std::uint64_t>(h), static_cast<std::uint64_t>(w),
             static_cast<std::uint64_t>(bands)});
  for (int b = 1; b <= bands; ++b) {
    if (GDALDataTypeIsComplex(GDALGetRasterDataType(GDALGetRasterBand(ds.get(), b))))
      fail(path, "band " + std::to_string(b) + " holds complex samples");
  }
  const char *interleave = GDALGetMetadataItem(ds.get(), "INTERLEAVE", "IMAGE_STRUCTURE");
  out.layout =
      bands > 1 && interleave && std::strcmp(interleave, "PIXEL") == 0 ? Layout::PV : Layout::BV;

  const GSpacing sample = sizeof(double);
  GSpacing pixel_space, line_space, band_space;
  if (out.layout == Layout::PV) {
    pixel_space = sample * bands;
    line_space = pixel_space * w;
    band_space = sample;
  } else {
    pixel_space = sample;
    line_space = sample * w;
    band_space = line_space * h;
  }
  out.files = file_list(ds.get(), path);
  if (out.format == "GDAL ENVI") check_envi_header(out.files, path);
  check_raw_extent(ds.get(), path);

  size_samples(out);
  // Each thread reads a band of rows, all bands, with a dataset of its own
  // (the first thread with ds); GDAL's errors and options are per thread.
  const bool bv = out.layout == Layout::BV;
  const auto read_rows = [&](std::size_t first, std::size_t end) {
    GdalErrors part_errors;
    Dataset own;
    GDALDatasetH from = ds.get();
    if (first != 0) {
      own = open_for_reading(path);
      if (!own) fail(path, "cannot read its samples" + part_errors.message());
      from = own.get();
    }
    // A raw file (ENVI, ...) interleaved by band or by line is read straight
    // into the samples rather than line by line through the block cache (by
    // pixel, that costs a read of the whole line per band). The
    // value read is the same; a user's own setting stands.
    std::optional<CPLConfigOptionSetter> one_big_read;
    if (bv) one_big_read.emplace("GDAL_ONE_BIG_READ", "YES", true);
    const int r0 = static_cast<int>(first), rows = static_cast<int>(end - first);
    const std::size_t pixel0 = first * static_cast<std::size_t>(w);
    double *into = out.samples.data() + (bv ? pixel0 : pixel0 * static_cast<std::size_t>(bands));
    const CPLErr err =
        GDALDatasetRasterIOEx(from, GF_Read, 0, r0, w, rows, into, w, rows, GDT_Float64, bands,
                              nullptr, pixel_space, line_space, band_space, nullptr);
    if (err != CE_None) fail(path, "cannot read its samples" + part_errors.message());
  };
  in_parallel(reading_threads(out.format, out.samples.size(), threads), static_cast<std::size_t>(h),
              read_rows);

  double transform[6];
  if (GDALGetGeoTransform(ds.get(), transform) == CE_None) {
    out.georef.has_transform = true;
    std::copy(transform, transform + 6, out.georef.transform.begin());
  }
  if (const char *wkt = GDALGetProjectionRef(ds.get())) out.georef.projection = wkt;
  int has_nodata = 0;
  const double nodata = GDALGetRasterNoDataValue(GDALGetRasterBand(ds.get(), 1), &has_nodata);
  if (has_nodata) out.nodata = nodata;
  out.band_info = read_band_info(ds.get());
  return out;
}

}  // namespace detail

// A raw raster (ENVI, ...) shorter than its header says reads as zeros past
// the end without an error: measure the data file first.
void check_raw_extent(void *dataset, const std::string &path) {
  const int w = GDALGetRasterXSize(dataset), h = GDALGetRasterYSize(dataset);
  const int bands = GDALGetRasterCount(dataset);
  GDALDataset::RawBinaryLayout raw;
  if (GDALDataset::FromHandle(dataset)->GetRawBinaryLayout(raw) && raw.nPixelOffset >= 0 &&
      raw.nLineOffset >= 0 && raw.nBandOffset >= 0) {
    const auto last = [](GIntBig n) { return static_cast<std::uint64_t>(n > 0 ? n - 1 : 0); };
    const std::uint64_t needed =
        static_cast<std::uint64_t>(raw.nImageOffset) +
        last(h) * static_cast<std::uint64_t>(raw.nLineOffset) +
        last(w) * static_cast<std::uint64_t>(raw.nPixelOffset) +
        last(bands) * static_cast<std::uint64_t>(raw.nBandOffset) +
        static_cast<std::uint64_t>(GDALGetDataTypeSizeBytes(raw.eDataType));
    struct stat st;
    if (::stat(raw.osRawFilename.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) < needed) {
      std::ostringstream s;
      s << "truncated: its header promises " << needed << " bytes of data in " << raw.osRawFilename
        << ", the file holds " << st.st_size;
      detail::fail(path, s.str());
    }
  }
}

}  // namespace elm::raster

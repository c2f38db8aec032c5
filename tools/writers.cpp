// Temporary-then-rename output files, and the PNG and GeoTIFF map writers.
#include "writers.hpp"

#include <fcntl.h>
#include <gdal.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace cli {

// Creates output files under temporary names, fills them with text or class maps, checks the
// result and moves them into place. An OutputFile is constructed first, a writer then fills its
// temporary and ends with finish, and the caller calls publish last; without publish the
// destructor deletes the temporary. The two image writers share GDAL helpers that write one band,
// close the dataset and compare the file with the map. Failures are thrown as OutputError through
// fail. A small static table of temporary paths links live OutputFiles to the signal handler.
const std::array<std::array<std::uint8_t, 3>, 17> kPalette = {{
    {0, 0, 0},
    {0, 0, 191},
    {0, 0, 255},
    {0, 64, 255},
    {0, 128, 255},
    {0, 191, 255},
    {0, 255, 255},
    {64, 255, 191},
    {128, 255, 128},
    {191, 255, 64},
    {255, 255, 0},
    {255, 191, 0},
    {255, 128, 0},
    {255, 64, 0},
    {255, 0, 0},
    {191, 0, 0},
    {128, 0, 0},
}};

namespace {

// Temporaries for the signal handler: fixed storage, no allocation there.
constexpr int kSlots = 8;
constexpr std::size_t kPathMax = 4096;
char pending[kSlots][kPathMax];
volatile sig_atomic_t pending_used[kSlots];

// Returns -1 when the path with its terminating NUL does not fit or all slots are taken. The
// OutputFile still works then, but only its destructor removes the temporary, not the signal
// handler.
int claim_slot(const std::string &temp) {
  if (temp.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!pending_used[i]) {
      std::memcpy(pending[i], temp.c_str(), temp.size() + 1);
      // Set after the path is copied, so a signal arriving in between never makes the handler
      // unlink a half-written name.
      pending_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0) pending_used[slot] = 0;
}

// Restores the default action and raises the signal again, so the parent process sees a death by
// that signal rather than a normal exit. The handler only reads the static table and makes calls
// allowed in a handler.
extern "C" void remove_pending_and_die(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (pending_used[i]) ::unlink(pending[i]);
  // Say why the tool stops (write(2) is safe in a handler).
  const char *text =
      sig == SIGINT    ? "elm-classify: interrupted (SIGINT); unfinished outputs removed\n"
      : sig == SIGTERM ? "elm-classify: terminated (SIGTERM); unfinished outputs removed\n"
                       : "elm-classify: hung up (SIGHUP); unfinished outputs removed\n";
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The mask can only be read by setting it, so it is zero for a moment and then put back.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

[[noreturn]] void fail(const std::string &path, const std::string &problem) {
  throw OutputError(path + ": " + problem);
}

// Yields the last GDAL error in parentheses, ready to append to a message, or an empty string when
// there is none.
std::string gdal_message() {
  const char *m = CPLGetLastErrorMsg();
  return m && *m ? std::string(" (") + m + ")" : std::string();
}

struct DatasetCloser {
  void operator()(GDALDatasetH d) const noexcept { GDALClose(d); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// Quiet GDAL errors for one scope; they are read back with gdal_message.
struct QuietGdal {
  // Drivers are registered once per process, on first use. The reset drops errors left from
  // earlier work, so gdal_message reports only what happens in this scope.
  QuietGdal() {
    static const bool registered = (GDALAllRegister(), true);
    (void)registered;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietGdal() { CPLPopErrorHandler(); }
};

// The caller owns the returned table and must destroy it. Setting it on a band stores a copy, so
// it can be destroyed right after.
GDALColorTableH palette_table() {
  GDALColorTableH table = GDALCreateColorTable(GPI_RGB);
  for (int c = 0; c < static_cast<int>(kPalette.size()); ++c) {
    const GDALColorEntry e{kPalette[c][0], kPalette[c][1], kPalette[c][2], 255};
    GDALSetColorEntry(table, c, &e);
  }
  return table;
}

// Closes a written dataset and reads the file back: a write that failed
// (full disk, file-size limit) shows as an error or as different pixels.
void close_and_verify(OutputFile &out, Dataset &ds, const std::vector<int> &map,
                      std::uint32_t width, std::uint32_t height) {
  // Closing flushes the remaining data, and a failure there is picked up from GDAL's last error.
  // Clearing that error first keeps an older one from being taken for a failed close.
  CPLErrorReset();
  ds.reset();
  if (CPLGetLastErrorType() >= CE_Failure) fail(out.path(), "write failed" + gdal_message());
  Dataset back(
      GDALOpenEx(out.temp().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!back) fail(out.path(), "the written file cannot be read back (disk full?)" + gdal_message());
  // Pixels are read back as Int32, whatever type the file stores, so they compare directly with
  // the map. This also catches values the type could not hold: class 300 in a byte band is clamped
  // to 255 and differs.
  std::vector<int> pixels(map.size());
  const CPLErr err =
      GDALRasterIO(GDALGetRasterBand(back.get(), 1), GF_Read, 0, 0, static_cast<int>(width),
                   static_cast<int>(height), pixels.data(), static_cast<int>(width),
                   static_cast<int>(height), GDT_Int32, 0, 0);
  if (err != CE_None || pixels != map)
    fail(out.path(),
         "the written file is incomplete (disk full or file-size limit?)" + gdal_message());
}

// GDAL converts the ints to the band's own type. The const_cast is needed because the same call
// serves reading and writing; with GF_Write the buffer is only read.
void write_band(OutputFile &out, GDALDatasetH ds, const std::vector<int> &map, std::uint32_t width,
                std::uint32_t height) {
  const CPLErr err =
      GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, static_cast<int>(width),
                   static_cast<int>(height), const_cast<int *>(map.data()), static_cast<int>(width),
                   static_cast<int>(height), GDT_Int32, 0, 0);
  if (err != CE_None) fail(out.path(), "write failed" + gdal_message());
}

}  // namespace

std::optional<MapFormat> map_format(const std::string &path) {
  const std::string ext = lower_extension(path);
  if (ext == "png") return MapFormat::Png;
  if (ext == "tif" || ext == "tiff") return MapFormat::Tiff;
  if (ext == "ppm") return MapFormat::Ppm;
  if (ext == "pgm") return MapFormat::Pgm;
  if (ext == "txt") return MapFormat::Txt;
  return std::nullopt;
}

// The temporary sits beside its target so that the later rename stays within one file system. For
// out/map.png the pattern is out/.map.png.XXXXXX; for a bare map.png it is .map.png.XXXXXX, and
// "." serves only for messages.
OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  const auto slash = path_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (base.empty()) fail(path_, "names a directory, not a file");
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(path_, "is a directory");
  std::string pattern = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    // Saved because the stat below overwrites errno.
    const int e = errno;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT)
      fail(path_, "its directory " + dir + " does not exist");
    fail(path_, "cannot create a file in " + dir + ": " + std::strerror(e));
  }
  ::close(fd);
  temp_ = name.data();
  slot_ = claim_slot(temp_);
}

// Unlinks before giving up the slot, so a signal in between still finds the path listed. After
// publish temp_ is empty and slot_ is -1, so nothing happens.
OutputFile::~OutputFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  release_slot(slot_);
}

void OutputFile::finish(std::optional<std::uint64_t> expected) {
  struct stat st;
  if (::stat(temp_.c_str(), &st) != 0)
    fail(path_, std::string("lost while written: ") + std::strerror(errno));
  // Without an expected size only the existence of the temporary is checked.
  if (expected && static_cast<std::uint64_t>(st.st_size) != *expected) {
    fail(path_, "the write stopped after " + std::to_string(st.st_size) + " of " +
                    std::to_string(*expected) + " bytes (disk full or file-size limit?)");
  }
}

// mkstemp creates the file readable by its owner alone, so the mode is widened to what a plain
// create would give: with umask 022, 0666 becomes 0644. If the rename fails, temp_ and the slot
// stay set and the destructor cleans up.
void OutputFile::publish() {
  ::chmod(temp_.c_str(), 0666 & ~current_umask());
  if (::rename(temp_.c_str(), path_.c_str()) != 0)
    fail(path_, std::string("cannot replace the file: ") + std::strerror(errno));
  temp_.clear();
  release_slot(slot_);
  slot_ = -1;
}

void install_output_signal_handlers() {
  ::signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = remove_pending_and_die;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &sa, nullptr);
}

void write_text(OutputFile &out, const std::string &text) {
  std::FILE *f = std::fopen(out.temp().c_str(), "wb");
  if (!f) fail(out.path(), std::string("cannot write: ") + std::strerror(errno));
  const std::size_t put = std::fwrite(text.data(), 1, text.size(), f);
  // errno is kept after each step because the following calls may change it.
  const int write_errno = errno;
  const bool flushed = std::fflush(f) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (put != text.size() || !flushed || !closed)
    fail(out.path(), std::string("write failed: ") +
                         std::strerror(put != text.size() ? write_errno : flush_errno));
  out.finish(text.size());
}

void write_png(OutputFile &out, const std::vector<int> &map, std::uint32_t width,
               std::uint32_t height) {
  QuietGdal quiet;
  GDALDriverH mem = GDALGetDriverByName("MEM");
  GDALDriverH png = GDALGetDriverByName("PNG");
  if (!mem || !png) fail(out.path(), "GDAL has no PNG driver");
  // The PNG driver can only copy an existing dataset, so the image is first built in memory.
  Dataset src(
      GDALCreate(mem, "", static_cast<int>(width), static_cast<int>(height), 1, GDT_Byte, nullptr));
  if (!src) fail(out.path(), "cannot build the image" + gdal_message());
  write_band(out, src.get(), map, width, height);
  GDALColorTableH table = palette_table();
  GDALSetRasterColorTable(GDALGetRasterBand(src.get(), 1), table);
  GDALDestroyColorTable(table);
  Dataset ds(GDALCreateCopy(png, out.temp().c_str(), src.get(), FALSE, nullptr, nullptr, nullptr));
  if (!ds) fail(out.path(), "write failed" + gdal_message());
  close_and_verify(out, ds, map, width, height);
  // GDAL leaves a side-car of metadata next to some files; none is wanted.
  ::unlink((out.temp() + ".aux.xml").c_str());
  out.finish();
}

void write_geotiff(OutputFile &out, const std::vector<int> &map, std::uint32_t width,
                   std::uint32_t height, std::uint32_t classes, const Georef &georef) {
  QuietGdal quiet;
  GDALDriverH tiff = GDALGetDriverByName("GTiff");
  if (!tiff) fail(out.path(), "GDAL has no GeoTIFF driver");
  // 255 classes still fit a byte, 256 need UInt16 and 65536 need UInt32, since the values run from
  // 0 to classes inclusive.
  const GDALDataType type = classes <= 255 ? GDT_Byte : classes <= 65535 ? GDT_UInt16 : GDT_UInt32;
  const char *options[] = {"COMPRESS=DEFLATE", nullptr};
  Dataset ds(GDALCreate(tiff, out.temp().c_str(), static_cast<int>(width), static_cast<int>(height),
                        1, type, const_cast<char **>(options)));
  if (!ds) fail(out.path(), "write failed" + gdal_message());
  if (georef.has_transform) {
    double transform[6];
    std::copy(georef.transform.begin(), georef.transform.end(), transform);
    GDALSetGeoTransform(ds.get(), transform);
  }
  if (!georef.projection.empty()) GDALSetProjection(ds.get(), georef.projection.c_str());
  // The palette has 17 entries, so it is attached up to classes = 16.
  if (type == GDT_Byte && classes < kPalette.size()) {
    GDALColorTableH table = palette_table();
    GDALSetRasterColorTable(GDALGetRasterBand(ds.get(), 1), table);
    GDALDestroyColorTable(table);
  }
  write_band(out, ds.get(), map, width, height);
  close_and_verify(out, ds, map, width, height);
  out.finish();
}

std::uint64_t ppm_size(std::uint32_t width, std::uint32_t height) {
  const std::string header =
      "P6\n#CREADOR yo\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // The 3ull factor makes the product 64-bit. A 2 x 2 image has a 23-byte header and 12 bytes of
  // pixels, 35 in all.
  return header.size() + 3ull * width * height;
}

std::uint64_t pgm_size(std::uint32_t width, std::uint32_t height, std::uint32_t maxval) {
  const std::string header = "P5\n#CREADOR yo\n" + std::to_string(width) + " " +
                             std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
  // One byte per pixel; the header grows with the digits of maxval.
  return header.size() + 1ull * width * height;
}

// Counts each number's characters plus one separator: classes 3 and 12 give 2 + 3 = 5 bytes.
std::uint64_t txt_size(const std::vector<int> &map) {
  std::uint64_t size = 0;
  for (int v : map) size += std::to_string(v).size() + 1;
  return size;
}

}  // namespace cli

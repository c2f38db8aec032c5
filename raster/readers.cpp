// The readers' dispatch by format, and what the format readers share.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/buffer.hpp"
#include "reader_support.hpp"

namespace elm::raster {
namespace detail {

// The plug-in indexes samples with signed 32-bit products.
constexpr std::uint64_t kMaxSamples = 2147483647u;

// The header declares this [[noreturn]] and callers lean on it: read_npy ends in a call to it with
// no return after, and set_shape reads dims[1] only because a bad dimension count never gets past
// it.
void fail(const std::string &path, const std::string &problem) {
  throw InputError(path + ": " + problem);
}

void set_shape(Raster &out, const std::string &path, const std::vector<std::uint64_t> &dims) {
  if (dims.size() < 2 || dims.size() > 3) {
    std::ostringstream s;
    s << "the array has " << dims.size() << " dimension" << (dims.size() == 1 ? "" : "s")
      << "; rows x columns or rows x columns x bands expected";
    fail(path, s.str());
  }
  // Two dimensions mean one band, so 200 x 300 becomes 200 x 300 x 1.
  const std::uint64_t rows = dims[0], cols = dims[1], bands = dims.size() == 3 ? dims[2] : 1;
  if (rows == 0 || cols == 0 || bands == 0) fail(path, "the array is empty");
  // Each extent is bounded before a product is formed, and rows * cols before it is multiplied by
  // bands. Both products then stay below 2^62 and cannot wrap 64 bits, so the order of these tests
  // matters. For 50000 x 50000 x 1, rows * cols is 2500000000 and the array is refused.
  if (rows > kMaxSamples || cols > kMaxSamples || bands > kMaxSamples ||
      rows * cols > kMaxSamples || rows * cols * bands > kMaxSamples) {
    std::ostringstream s;
    s << "the array of " << rows << " x " << cols << " x " << bands
      << " samples is beyond the plug-in's limit of 2147483647 samples";
    fail(path, s.str());
  }
  out.height = static_cast<std::uint32_t>(rows);
  out.width = static_cast<std::uint32_t>(cols);
  out.bands = static_cast<std::uint32_t>(bands);
}

void size_samples(Raster &out) {
  const std::size_t n = out.pixels() * out.bands;
  // The swap frees the old block first, so old and new samples are not held together. The
  // huge-page advice has to come between reserve and resize: resize writes zeros to the whole
  // block and so touches its pages.
  std::vector<double>().swap(out.samples);
  out.samples.reserve(n);
  if (n * sizeof(double) >= elm::core::kHugePagesFrom)
    elm::core::advise_huge_pages(out.samples.data(), n * sizeof(double));
  out.samples.resize(n);
}

std::size_t sample_size(SampleType t) {
  std::size_t size = 0;
  // The lambda receives a value of the type itself, so sizeof gives 4 for F32 and 2 for U16.
  with_sample_type(t, [&](auto sample) { size = sizeof sample; });
  return size;
}

MappedFile::MappedFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat st;
  // A constructor that throws gets no destructor call, so the failure paths from here on close fd
  // themselves.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(path, "cannot read: not a regular file");
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file leaves data_ null and bytes() an empty view.
  if (size_ > 0) {
    void *p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved before close, which may overwrite errno.
    const int e = errno;
    if (p == MAP_FAILED) {
      ::close(fd);
      fail(path, std::string("cannot read: ") + std::strerror(e));
    }
    // The mapping outlives the descriptor, which can be closed at once.
    data_ = static_cast<const char *>(p);
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char *>(data_), size_);
}

}  // namespace detail

std::string lower_extension(const std::string &path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: scans.v2/image has no extension, while
  // scans/b.tar.GZ gives gz.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// An ENVI scene named by its header: the data file beside it.
std::string envi_data_file(const std::string &hdr) {
  // Drops the four characters of .hdr. The bare stem is tried first, so scene.img.hdr finds
  // scene.img directly, while scene.hdr tries scene and then scene.img.
  const std::string stem = hdr.substr(0, hdr.size() - 4);
  for (const char *ext : {"", ".img", ".dat", ".raw", ".bsq", ".bil", ".bip", ".IMG", ".DAT"}) {
    struct stat st;
    const std::string candidate = stem + ext;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  detail::fail(hdr,
               "no ENVI data file beside this header (looked for the same name without .hdr, "
               "and with .img, .dat, .raw, .bsq, .bil, .bip)");
}

RasterKind raster_kind(const std::string &path, const std::string &variable) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    detail::fail(path, std::string("cannot open: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) detail::fail(path, "is a directory, not a file");
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) detail::fail(path, std::string("cannot open: ") + std::strerror(errno));
  char head[128] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);

  const std::string ext = lower_extension(path);
  // Either the first bytes or the extension is enough, so a MATLAB file without the text signature
  // is still recognised by .mat.
  const bool matlab = (got >= 10 && std::memcmp(head, "MATLAB ", 7) == 0) || ext == "mat";
  const bool numpy = (got >= 6 && std::memcmp(head, "\x93NUMPY", 6) == 0) || ext == "npy";
  if (!variable.empty() && !matlab)
    detail::fail(path, "a variable name (--image-var, --gt-var) applies only to MATLAB files");
  if (matlab) return RasterKind::Matlab;
  if (numpy) return RasterKind::Npy;
  if (ext == "hdr") return RasterKind::EnviHeader;
  return RasterKind::Gdal;
}

Raster read_raster(const std::string &path, const std::string &variable, unsigned threads) {
  threads = std::max(1u, threads);
  switch (raster_kind(path, variable)) {
    case RasterKind::Matlab:
      return detail::read_matlab(path, variable, threads);
    case RasterKind::Npy:
      return detail::read_npy(path, threads);
    case RasterKind::EnviHeader:
      return detail::read_gdal(envi_data_file(path), threads);
    case RasterKind::Gdal:
      break;
  }
  return detail::read_gdal(path, threads);
}

}  // namespace elm::raster

// Readers of MATLAB (matio), NumPy (.npy, through elm_npy) and GDAL rasters.
#include "readers.hpp"

#include <fcntl.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <matio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "npy.hpp"

namespace cli {
namespace {

// The plug-in indexes samples with signed 32-bit products.
constexpr std::uint64_t kMaxSamples = 2147483647u;

// The text is always the path, a colon, a space and the problem. read_matlab_here counts on that
// prefix when it rewords an error of set_shape.
[[noreturn]] void fail(const std::string &path, const std::string &problem) {
  throw InputError(path + ": " + problem);
}

// Rows, columns and bands of an array of the given dimensions, checked
// against the plug-in's limits.
void set_shape(Raster &out, const std::string &path, const std::vector<std::uint64_t> &dims) {
  // Two dimensions make one band; a vector written with a single dimension is refused, not guessed
  // to be a row or a column.
  if (dims.size() < 2 || dims.size() > 3) {
    std::ostringstream s;
    s << "the array has " << dims.size() << " dimension" << (dims.size() == 1 ? "" : "s")
      << "; rows x columns or rows x columns x bands expected";
    fail(path, s.str());
  }
  const std::uint64_t rows = dims[0], cols = dims[1], bands = dims.size() == 3 ? dims[2] : 1;
  if (rows == 0 || cols == 0 || bands == 0) fail(path, "the array is empty");
  // The order matters. Each side is held below 2^31 first, so rows * cols stays below 2^62; the
  // product with bands is formed only once rows * cols has passed too, so neither wraps in 64
  // bits. An array of 3000000000 x 1 x 1 already stops at the first test.
  if (rows > kMaxSamples || cols > kMaxSamples || bands > kMaxSamples ||
      rows * cols > kMaxSamples || rows * cols * bands > kMaxSamples) {
    std::ostringstream s;
    s << "the array of " << rows << " x " << cols << " x " << bands
      << " samples is beyond the plug-in's limit of 2147483647 samples";
    fail(path, s.str());
  }
  // The checks above leave values below 2^31, so these narrowing casts lose nothing.
  out.height = static_cast<std::uint32_t>(rows);
  out.width = static_cast<std::uint32_t>(cols);
  out.bands = static_cast<std::uint32_t>(bands);
}

// Stores a column-major (MATLAB, Fortran-order) array, element (r, c, b) at
// r + rows * c + rows * cols * b, as BV planes with pixels row by row.
template <class T>
void from_column_major(Raster &out, const T *data) {
  // The shape in out must be set already, and data must hold rows * cols * bands elements. With 2
  // rows and 3 columns, element (1, 0) of band 0 is data[1] and goes to samples[3].
  const std::size_t rows = out.height, cols = out.width, plane = rows * cols;
  out.layout = BV;
  // Samples become doubles whatever T is; 64-bit integers beyond 2^53 are rounded to the nearest
  // double.
  out.samples.resize(plane * out.bands);
  for (std::size_t b = 0; b < out.bands; ++b)
    for (std::size_t c = 0; c < cols; ++c)
      for (std::size_t r = 0; r < rows; ++r)
        out.samples[r * cols + c + plane * b] = static_cast<double>(data[r + rows * c + plane * b]);
}

// ---- MATLAB

std::string matio_message;
// matio reads a truncated or corrupted compressed variable "successfully",
// zeros or garbage in place of the lost data, and only logs the problem:
// keep its first error or warning of a read.
std::string matio_damage;
// matio calls this for its log lines. Lower levels are graver, so the test takes errors and
// warnings and leaves out plain messages. matio_message keeps the latest text and matio_damage the
// first grave one; both outlive a read, so the reader clears them before the step it wants to
// judge.
void matio_log(int level, char *message) {
  if (!message) return;
  matio_message = message;
  if (level <= MATIO_LOG_LEVEL_WARNING && matio_damage.empty()) matio_damage = message;
}

struct MatCloser {
  void operator()(mat_t *m) const noexcept { Mat_Close(m); }
};
struct VarFreer {
  void operator()(matvar_t *v) const noexcept { Mat_VarFree(v); }
};
using MatFile = std::unique_ptr<mat_t, MatCloser>;
using MatVar = std::unique_ptr<matvar_t, VarFreer>;

// Cells, structs, characters and sparse arrays end in the default and are not offered as images.
// Complex arrays pass here, as matio marks them by a separate flag that callers test.
bool numeric_class(matio_classes c) {
  switch (c) {
    case MAT_C_DOUBLE:
    case MAT_C_SINGLE:
    case MAT_C_INT8:
    case MAT_C_UINT8:
    case MAT_C_INT16:
    case MAT_C_UINT16:
    case MAT_C_INT32:
    case MAT_C_UINT32:
    case MAT_C_INT64:
    case MAT_C_UINT64:
      return true;
    default:
      return false;
  }
}

// The start of a v5 array: array flags (16 bytes), dimensions, name, each
// a tag and its data. matio allocates what the dimensions' and the name's byte
// counts say before it reads them: none may exceed limit. Returns what is
// wrong, or an empty text (also when too little is given to tell).
std::string check_array_header(const unsigned char *p, std::size_t size, bool swap,
                               std::uint64_t limit) {
  // Builds the number from its lowest byte up, so the host's own byte order plays no part. With
  // swap the bytes are taken from the far end: 00 00 00 0E gives 14. The caller must make sure
  // that at + 4 bytes exist.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(p[at + (swap ? 3 - i : i)]) << (8 * i);
    return v;
  };
  std::size_t at = 16;  // the array flags: matio reads a tag and 8 bytes, whatever the tag says
  for (const char *part : {"dimensions", "name"}) {
    // The caller may hold just the first inflated bytes, so running out is no proof of damage.
    if (size < at + 8) return "";
    const std::uint32_t word = u32(at);
    // In the small form the upper 16 bits hold the byte count and the lower ones the type. A
    // three-letter name may begin with 0x00030001, where the shift gives 3; tag and data then take
    // 8 bytes together.
    if (word >> 16) {  // small element: up to 4 bytes of data within the tag
      at += 8;
      continue;
    }
    const std::uint32_t bytes = u32(at + 4);
    if (bytes > limit) {
      std::ostringstream s;
      s << "corrupted: the " << part << " of an array claim " << bytes << " bytes";
      return s.str();
    }
    // Data is padded to a multiple of 8: a name of 5 bytes takes 8 for the tag and 8 for the data,
    // so the next part begins 16 bytes on.
    at += 8 + (std::size_t{bytes} + 7) / 8 * 8;
  }
  return "";
}

// A v5 file is a 128-byte header and a run of elements, each a tag (type,
// byte count) and its data. matio reads an element cut short by the end of
// the file without a word: check that every element is whole.
void check_v5_elements(const std::string &path, const std::string &file) {
  if (file.size() < 128) fail(path, "truncated: a MATLAB v5 header has 128 bytes");
  const bool swap = file[126] == 'M' && file[127] == 'I';  // written on the other endianness
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(file[at + (swap ? 3 - i : i)]);
      v |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return v;
  };
  // Each round moves on by at least the 8 bytes of a tag, so the loop ends even when an element
  // claims no data. A file of just the header has no elements and passes.
  for (std::uint64_t at = 128; at < file.size();) {
    if (file.size() - at < 8) fail(path, "truncated: the last element's tag is cut short");
    const std::uint32_t type = u32(at);
    // The sum is made in 64 bits, as a corrupted count can be close to 2^32.
    std::uint64_t end = at + 8 + u32(at + 4);
    // An element at byte 128 with 60 bytes of data ends at 196, rounded up to 200. Other types,
    // compressed ones among them, are followed directly by the next tag.
    if (type == 14) end = (end + 7) / 8 * 8;  // miMATRIX data is padded to 8 bytes
    // A file that leaves out the final padding still passes: in the example of 196 rounded to 200,
    // a file of 196 bytes meets 200 <= 196 + 7.
    if (end > file.size() + (type == 14 ? 7 : 0)) {
      std::ostringstream s;
      s << "truncated: the element at byte " << at << " needs " << (end - at)
        << " bytes, the file ends after " << (file.size() - at);
      fail(path, s.str());
    }
    const auto *data = reinterpret_cast<const unsigned char *>(file.data()) + at + 8;
    // Because of that tolerance the count can reach past the end of the file; the smaller value
    // keeps the header check within the bytes held in memory.
    const std::size_t size = std::min<std::uint64_t>(u32(at + 4), file.size() - at - 8);
    std::string problem;
    if (type == 14) {
      // Uncompressed, the dimensions and the name lie inside the element, so neither can be larger
      // than it.
      problem = check_array_header(data, size, swap, size);
    } else if (type == 15) {
      // A compressed element holds a miMATRIX: inflate its first bytes.
      unsigned char head[256];
      z_stream z{};
      if (inflateInit(&z) == Z_OK) {
        // zlib declares its input pointer without const here, but inflate does not write through
        // it.
        z.next_in = const_cast<unsigned char *>(data);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = head;
        z.avail_out = sizeof head;
        // The output stops at 256 bytes, enough for the start of an array. The return code is not
        // consulted: what counts is how many bytes came out, and check_array_header accepts a
        // short start.
        inflate(&z, Z_SYNC_FLUSH);
        const std::size_t got = sizeof head - z.avail_out;
        inflateEnd(&z);
        // The first 8 inflated bytes are the inner array's own tag, which check_array_header does
        // not expect. The limit follows from deflate's best ratio of 1032:1 with a little room:
        // 100 compressed bytes allow a part of 103264 bytes.
        if (got > 8)
          problem = check_array_header(head + 8, got - 8, swap, std::uint64_t{size} * 1032 + 64);
      }
    }
    if (!problem.empty()) fail(path, problem);
    at = end;
  }
}

// A v4 file is a run of records: a 20-byte header (type, rows, columns,
// imaginary flag, name length), the name, the data. matio allocates what a
// header says before reading it: check every record against the file.
void check_v4_records(const std::string &path, const std::string &file) {
  // A record takes at least its 20 header bytes, so the loop moves forward. An empty file has no
  // record to refuse and is left to Mat_Open.
  for (std::uint64_t at = 0; at < file.size();) {
    if (file.size() - at < 20) fail(path, "not a MATLAB file (a record is cut short)");
    std::uint32_t field[5];
    // Names and data have any length, so a record can start at an unaligned address; copying
    // avoids reading integers in place.
    std::memcpy(field, file.data() + at, sizeof field);
    // A valid type is at most 4052, and a swapped one is far larger: 1000 read in the wrong order
    // is 3892510720. A type of 0 looks the same both ways and is taken to be in the host's order.
    if (field[0] > 4052) {  // written on the other endianness
      for (std::uint32_t &f : field) f = __builtin_bswap32(f);
    }
    const std::uint32_t type = field[0], precision = type / 10 % 10;
    // The type is read as decimal digits: the hundreds must be 0, the tens choose the sample
    // format and the ones the kind of matrix. This also keeps precision within the table below.
    if (type > 4052 || type / 100 % 10 != 0 || precision > 5 || type % 10 > 2 || field[3] > 1)
      fail(path, "not a MATLAB file matio can read");
    static const std::uint64_t bytes[] = {8, 4, 4, 2, 2, 1};
    // A type of 30 has precision 3, so 2 bytes a sample: 10 x 20 real samples take 400 bytes. An
    // imaginary flag of 1 doubles that to 800.
    const std::uint64_t data =
        std::uint64_t{field[1]} * field[2] * bytes[precision] * (field[3] + 1);
    const std::uint64_t end = at + 20 + field[4] + data;
    if (end > file.size()) {
      std::ostringstream s;
      s << "truncated or corrupted: the record at byte " << at << " needs " << (end - at)
        << " bytes, the file ends after " << (file.size() - at);
      fail(path, s.str());
    }
    at = end;
  }
}

// Works in two passes over the file: the first lists the variables and what they claim, the second
// reads the chosen one. The checks come before the matio step they guard, since matio allocates
// from what the file says.
Raster read_matlab_here(const std::string &path, const std::string &variable) {
  static const bool log_ready = (Mat_LogInitFunc("elm-classify", matio_log), true);
  (void)log_ready;
  // The whole file is held for the structural checks, and its size bounds what a variable may
  // claim; matio opens the path again by itself.
  std::string file;
  {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // v5 and v7.3 carry "IM" (or "MI") at bytes 126-127; anything else is
  // read as v4.
  const bool v5_header = file.size() >= 128 && ((file[126] == 'I' && file[127] == 'M') ||
                                                (file[126] == 'M' && file[127] == 'I'));
  // A v4 file has no signature, so walking its records is also the test that it is a MATLAB file
  // at all.
  if (!v5_header) check_v4_records(path, file);
  // Cleared so that a failed open does not quote a message of an earlier file.
  matio_message.clear();
  MatFile mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat)
    fail(path, "not a MATLAB file matio can read" +
                   (matio_message.empty() ? std::string() : " (" + matio_message + ")"));
  // The elements are checked after the open tells the version but before any variable is read.
  // v7.3 files also carry the v5-style header, but hold HDF5 and not such elements.
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT5) check_v5_elements(path, file);
  Raster out;
  switch (Mat_GetVersion(mat.get())) {
    case MAT_FT_MAT73:
      out.format = "MATLAB v7.3";
      break;
    case MAT_FT_MAT5:
      out.format = "MATLAB v5";
      break;
    case MAT_FT_MAT4:
      out.format = "MATLAB v4";
      break;
    default:
      out.format = "MATLAB";
      break;
  }

  // The variable's name: the one asked for, or the one numeric array.
  std::vector<std::string> all, numeric;
  // Filled in step with all, so one index serves both; that is why a variable without a name is
  // skipped before either grows.
  std::vector<std::uint64_t> claimed;  // bytes of data each variable claims
  matio_damage.clear();
  // The null that ends the listing may mean the end of the file or a failure, which matio_damage
  // tells apart below.
  while (MatVar info{Mat_VarReadNextInfo(mat.get())}) {
    if (!info->name) continue;
    all.emplace_back(info->name);
    // Long double keeps huge dimensions from wrapping round to a small, harmless-looking product.
    long double bytes = static_cast<long double>(Mat_SizeOfClass(info->class_type));
    for (int d = 0; d < info->rank; ++d) bytes *= static_cast<long double>(info->dims[d]);
    // Converting a value too large for the integer type is undefined, hence the cap: 10^10 x 10^10
    // doubles claim 8 * 10^20 bytes and are stored as 2^60.
    claimed.push_back(bytes > 1e18L ? std::uint64_t{1} << 60 : static_cast<std::uint64_t>(bytes));
    if (numeric_class(info->class_type) && !info->isComplex) numeric.emplace_back(info->name);
  }
  auto listing = [](const std::vector<std::string> &names) {
    std::string s;
    for (const auto &n : names) s += (s.empty() ? "" : ", ") + n;
    return s.empty() ? std::string("nothing") : s;
  };
  // Tested before the name is looked up; otherwise a variable lost to damage would be reported as
  // one the file does not have.
  if (!matio_damage.empty()) fail(path, "is truncated or corrupted (" + matio_damage + ")");
  std::string name = variable;
  // With no name given, the choice must be unambiguous: exactly one real numeric array. A name
  // that was given needs only to exist here, and its class is tested after the read.
  if (name.empty()) {
    if (numeric.empty()) fail(path, "holds no numeric array (it holds " + listing(all) + ")");
    if (numeric.size() > 1)
      fail(path, "holds several numeric arrays (" + listing(numeric) +
                     "): choose one with --image-var or --gt-var");
    name = numeric.front();
  } else if (std::find(all.begin(), all.end(), name) == all.end()) {
    fail(path, "has no variable '" + name + "' (it holds " + listing(all) + ")");
  }

  // matio allocates what the dimensions say before it reads: no file can
  // hold more than deflate's best ratio (1032:1) allows.
  const std::uint64_t claim = claimed[std::find(all.begin(), all.end(), name) - all.begin()];
  // Dividing the claim avoids multiplying the file size. A file of 1000 bytes admits claims up to
  // 1033031 bytes; 1033032 / 1032 is 1001 and is refused.
  if (claim / 1032 > file.size()) {
    std::ostringstream s;
    s << "variable '" << name << "' claims " << claim << " bytes of data, more than a file of "
      << file.size() << " bytes can hold: the file is corrupted";
    fail(path, s.str());
  }
  matio_damage.clear();
  MatVar var(Mat_VarRead(mat.get(), name.c_str()));
  // The log is consulted before the null test, so a read that failed with a reason reports that
  // reason, and one that "succeeded" with lost data is refused too.
  if (!matio_damage.empty())
    fail(path, "variable '" + name + "' is truncated or corrupted (" + matio_damage + ")");
  if (!var) fail(path, "cannot read variable '" + name + "'");
  // A variable asked for by name can be of any class, so the test made while listing is repeated
  // on what was read.
  if (!numeric_class(var->class_type) || var->isComplex || !var->data)
    fail(path, "variable '" + name + "' is not a real numeric array");
  std::vector<std::uint64_t> dims(var->dims, var->dims + var->rank);
  try {
    set_shape(out, path, dims);
  } catch (const InputError &e) {
    // The caught text already starts with the path and ": ", size() + 2 characters. They are cut
    // so that the path appears once, ahead of the variable's name.
    fail(path, "variable '" + name + "': " + std::string(e.what()).substr(path.size() + 2));
  }
  out.variable = name;
  const std::size_t count = static_cast<std::size_t>(out.pixels()) * out.bands;
  std::size_t element = 0;
  // Goes by data_type, the type of the elements in memory, since this size and the casts further
  // down must agree with the buffer.
  switch (var->data_type) {
    case MAT_T_DOUBLE:
      element = 8;
      break;
    case MAT_T_SINGLE:
      element = 4;
      break;
    case MAT_T_INT8:
    case MAT_T_UINT8:
      element = 1;
      break;
    case MAT_T_INT16:
    case MAT_T_UINT16:
      element = 2;
      break;
    case MAT_T_INT32:
    case MAT_T_UINT32:
      element = 4;
      break;
    case MAT_T_INT64:
    case MAT_T_UINT64:
      element = 8;
      break;
    default:
      fail(path, "variable '" + name + "' has a sample type elm-classify does not read");
  }
  // from_column_major reads count elements without looking at the buffer's length, so this test
  // must come first. For 10 x 20 x 3 samples of 16 bits it asks for 1200 bytes.
  if (var->nbytes < count * element) fail(path, "variable '" + name + "' is incomplete");
  const void *d = var->data;
  // Has the same cases as the switch above, which has already refused other types. A type added to
  // one must be added to both.
  switch (var->data_type) {
    case MAT_T_DOUBLE:
      from_column_major(out, static_cast<const double *>(d));
      break;
    case MAT_T_SINGLE:
      from_column_major(out, static_cast<const float *>(d));
      break;
    case MAT_T_INT8:
      from_column_major(out, static_cast<const std::int8_t *>(d));
      break;
    case MAT_T_UINT8:
      from_column_major(out, static_cast<const std::uint8_t *>(d));
      break;
    case MAT_T_INT16:
      from_column_major(out, static_cast<const std::int16_t *>(d));
      break;
    case MAT_T_UINT16:
      from_column_major(out, static_cast<const std::uint16_t *>(d));
      break;
    case MAT_T_INT32:
      from_column_major(out, static_cast<const std::int32_t *>(d));
      break;
    case MAT_T_UINT32:
      from_column_major(out, static_cast<const std::uint32_t *>(d));
      break;
    case MAT_T_INT64:
      from_column_major(out, static_cast<const std::int64_t *>(d));
      break;
    case MAT_T_UINT64:
      from_column_major(out, static_cast<const std::uint64_t *>(d));
      break;
    default:
      break;
  }
  return out;
}

// Whole writes and reads over a pipe.
bool put_all(int fd, const void *data, std::size_t size) {
  const auto *p = static_cast<const char *>(data);
  while (size > 0) {
    // A pipe may take fewer bytes than offered, so the pointer and the rest advance by what was
    // written; a call interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool get_all(int fd, void *data, std::size_t size) {
  auto *p = static_cast<char *>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the writer is gone. Before size reaches 0 that is a failure, and it is how
    // the parent notices a child that died halfway.
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool put_text(int fd, const std::string &text) {
  // The length goes first in the host's byte order, which suits two processes forked from one
  // program.
  const std::uint64_t size = text.size();
  return put_all(fd, &size, sizeof size) && put_all(fd, text.data(), text.size());
}
bool get_text(int fd, std::string &text) {
  std::uint64_t size = 0;
  // Lengths above 1048576 are refused before the resize, so a garbled length cannot ask for a huge
  // allocation.
  if (!get_all(fd, &size, sizeof size) || size > (1u << 20)) return false;
  text.resize(size);
  return get_all(fd, text.data(), size);
}

// A v7.3 file is HDF5, and libhdf5 crashes on some corrupted files (found
// by fuzzing: a null read in H5Gget_info under Mat_Open, not on every
// attempt). Such a file is read in a child process, which hands the raster
// or the refusal back through a pipe: a crash there is reported here.
Raster read_matlab(const std::string &path, const std::string &variable) {
  char head[128] = {};
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    // A file shorter than 128 bytes has no full header; clearing byte 126 makes both signature
    // tests below fail.
    if (std::fread(head, 1, sizeof head, f) != sizeof head) head[126] = 0;
    std::fclose(f);
  }
  // The two bytes before the signature hold the version, 0x0200 for v7.3, stored in the order the
  // signature shows.
  const bool v73 = (head[126] == 'I' && head[127] == 'M' && head[124] == 0 && head[125] == 2) ||
                   (head[126] == 'M' && head[127] == 'I' && head[124] == 2 && head[125] == 0);
  int fds[2];
  // The pipe is created only for v7.3 files. Without a pipe, or without a child below, the file is
  // read in this process, so the shield against crashes is given up rather than the read.
  if (!v73 || ::pipe(fds) != 0) return read_matlab_here(path, variable);
  // Output still buffered at the fork would be copied into the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]), ::close(fds[1]);
    return read_matlab_here(path, variable);
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A crash ends the child quietly, whatever handlers the process has.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, SIG_DFL);
    // Whatever the libraries print to stderr in the child is dropped; the refusal travels through
    // the pipe.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    const int out = fds[1];
    // The order on the pipe is status, shape, format, variable, sample count, samples, and the
    // parent reads in just that order. A failed write ends the sending, and the parent sees a
    // short stream.
    try {
      const Raster r = read_matlab_here(path, variable);
      const std::uint8_t ok = 1;
      const std::uint32_t shape[4] = {r.width, r.height, r.bands,
                                      static_cast<std::uint32_t>(r.layout)};
      const std::uint64_t count = r.samples.size();
      if (put_all(out, &ok, 1) && put_all(out, shape, sizeof shape) && put_text(out, r.format) &&
          put_text(out, r.variable) && put_all(out, &count, sizeof count))
        put_all(out, r.samples.data(), count * sizeof(double));
    } catch (const std::exception &e) {
      // Status 0 is followed by the refusal's text alone.
      const std::uint8_t ok = 0;
      if (put_all(out, &ok, 1)) put_text(out, e.what());
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own copy of the writing end by now. While it stayed open, a read
  // after the child's death would wait forever instead of reporting the end.
  Raster r;
  // The start value 2 stands for no status received; 1 announces a raster and 0 a refusal.
  std::uint8_t ok = 2;
  std::string why;
  bool whole = get_all(fds[0], &ok, 1);
  if (whole && ok == 1) {
    std::uint32_t shape[4];
    std::uint64_t count = 0;
    // The count must match the shape before anything is sized by it, so a garbled stream stops
    // here and not in the resize.
    whole = get_all(fds[0], shape, sizeof shape) && get_text(fds[0], r.format) &&
            get_text(fds[0], r.variable) && get_all(fds[0], &count, sizeof count) &&
            count == std::uint64_t{shape[0]} * shape[1] * shape[2];
    if (whole) {
      r.width = shape[0], r.height = shape[1], r.bands = shape[2];
      r.layout = shape[3] == PV ? PV : BV;
      r.samples.resize(count);
      whole = get_all(fds[0], r.samples.data(), count * sizeof(double));
    }
  } else if (whole && ok == 0) {
    whole = get_text(fds[0], why);
  }
  ::close(fds[0]);
  // The child is waited for after the pipe is drained and closed. Waiting first could hang, since
  // a child with more data than the pipe holds blocks in its write until someone reads.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash during the transfer leaves ok at 1 but whole false, so both are tested. The wait
  // status then tells a child killed by a signal from one that merely ended early.
  if (!whole || ok > 1) {
    fail(path, WIFSIGNALED(status) ? "is corrupted: the HDF5 library crashes on it (signal " +
                                         std::to_string(WTERMSIG(status)) + ")"
                                   : std::string("is corrupted: the HDF5 library fails on it"));
  }
  // The child's text already carries the path, so it is thrown as it is and not passed through
  // fail().
  if (ok == 0) throw InputError(why);
  return r;
}

// ---- NumPy .npy

Raster read_npy(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit, which is the case refused here.
  if (!in.good() && !in.eof()) fail(path, std::string("cannot read: ") + std::strerror(errno));
  try {
    const elm::npy::Header h = elm::npy::parse_header(file);
    Raster out;
    out.format = "NumPy";
    set_shape(out, path, h.shape);
    const std::size_t count = out.pixels() * out.bands;
    const std::size_t have = file.size() - h.data_offset;
    // The size is tested for being positive before it divides, and dividing avoids the product
    // count * size. With 1000 bytes of data and 4-byte samples, 250 samples pass and 251 do not.
    if (h.size <= 0 || have / static_cast<std::size_t>(h.size) < count) {
      std::ostringstream s;
      s << "truncated: the header promises " << count << " samples of " << h.size
        << " bytes, the file holds " << have << " bytes of data";
      fail(path, s.str());
    }
    // Values are decoded in file order first; the order of rows, columns and bands is settled
    // afterwards.
    std::vector<double> values(count);
    elm::npy::decode(h, file.data() + h.data_offset, count, values.data());
    if (h.fortran_order) {
      from_column_major(out, values.data());
    } else {
      // C order (rows, columns, bands): the bands of a pixel lie together.
      out.layout = out.bands > 1 ? PV : BV;
      // No sample has to move, as the layout names the order they already have. For a single band
      // both layouts place the samples alike.
      out.samples = std::move(values);
    }
    return out;
  } catch (const elm::npy::Error &e) {
    fail(path, e.what());
  }
}

// ---- GDAL

struct DatasetCloser {
  // Held in a unique_ptr, the dataset is closed on every way out of read_gdal, including the
  // throws of fail().
  void operator()(GDALDatasetH d) const noexcept { GDALClose(d); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

Raster read_gdal(const std::string &path) {
  static const bool registered = (GDALAllRegister(), true);
  (void)registered;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
  Dataset ds(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  // The text is copied at once, since the pointer leads into GDAL's own error state, and the
  // handler is popped before fail() can throw and leave it on the stack.
  std::string why = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  if (!ds)
    fail(path, "not a raster GDAL can read" + (why.empty() ? std::string() : " (" + why + ")"));

  Raster out;
  GDALDriverH driver = GDALGetDatasetDriver(ds.get());
  out.format = std::string("GDAL ") + (driver ? GDALGetDriverShortName(driver) : "raster");
  const int w = GDALGetRasterXSize(ds.get()), h = GDALGetRasterYSize(ds.get());
  const int bands = GDALGetRasterCount(ds.get());
  // A container that only lists subdatasets opens with no band. It gets its own message here
  // instead of the general one about an empty array.
  if (bands == 0) fail(path, "the raster has no band");
  // GDAL gives width before height, while set_shape wants rows first.
  set_shape(out, path,
            {static_cast<std::uint64_t>(h), static_cast<std::uint64_t>(w),
             static_cast<std::uint64_t>(bands)});
  // GDAL counts bands from 1. Reading complex samples as GDT_Float64 would drop their imaginary
  // part, so they are refused.
  for (int b = 1; b <= bands; ++b) {
    if (GDALDataTypeIsComplex(GDALGetRasterDataType(GDALGetRasterBand(ds.get(), b))))
      fail(path, "band " + std::to_string(b) + " holds complex samples");
  }
  // The samples keep the file's own interleaving. Drivers that do not state one give null, which
  // leads to BV.
  const char *interleave = GDALGetMetadataItem(ds.get(), "INTERLEAVE", "IMAGE_STRUCTURE");
  out.layout = bands > 1 && interleave && std::strcmp(interleave, "PIXEL") == 0 ? PV : BV;

  out.samples.resize(out.pixels() * out.bands);
  const GSpacing sample = sizeof(double);
  GSpacing pixel_space, line_space, band_space;
  // The spacings are the byte steps to the next pixel, line and band. For 4 columns, 3 rows and 2
  // bands, PV gives 16, 64 and 8; BV gives 8, 32 and 96.
  if (out.layout == PV) {
    pixel_space = sample * bands;
    line_space = pixel_space * w;
    band_space = sample;
  } else {
    pixel_space = sample;
    line_space = sample * w;
    band_space = line_space * h;
  }
  // Must precede the read, which would fill the missing part with zeros and report success.
  check_raw_extent(ds.get(), path);

  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
  // The null band list means bands 1 to bands in order, and GDAL converts each sample to double as
  // it fills the buffer.
  const CPLErr err =
      GDALDatasetRasterIOEx(ds.get(), GF_Read, 0, 0, w, h, out.samples.data(), w, h, GDT_Float64,
                            bands, nullptr, pixel_space, line_space, band_space, nullptr);
  why = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  if (err != CE_None) fail(path, "cannot read its samples" + (why.empty() ? "" : " (" + why + ")"));

  double transform[6];
  // Without a geotransform GDAL fills in a default and returns an error code, so the result is
  // stored only on CE_None.
  if (GDALGetGeoTransform(ds.get(), transform) == CE_None) {
    out.georef.has_transform = true;
    std::copy(transform, transform + 6, out.georef.transform.begin());
  }
  if (const char *wkt = GDALGetProjectionRef(ds.get())) out.georef.projection = wkt;
  int has_nodata = 0;
  // The first band's nodata value is taken for the whole raster; the flag tells a value that was
  // set from a mere default.
  const double nodata = GDALGetRasterNoDataValue(GDALGetRasterBand(ds.get(), 1), &has_nodata);
  if (has_nodata) out.nodata = nodata;
  return out;
}

}  // namespace

// An ENVI scene named by its header: the data file beside it.
std::string envi_data_file(const std::string &hdr) {
  // The name must end in a dot and three letters, which read_raster ensures by coming here only
  // for the extension hdr, in any case.
  const std::string stem = hdr.substr(0, hdr.size() - 4);
  for (const char *ext : {"", ".img", ".dat", ".raw", ".bsq", ".bil", ".bip", ".IMG", ".DAT"}) {
    struct stat st;
    const std::string candidate = stem + ext;
    // The bare stem is tried first, so scene.img.hdr finds scene.img, while scene.hdr goes on to
    // scene.img if no file is named scene. A directory with a matching name is passed over.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  fail(hdr,
       "no ENVI data file beside this header (looked for the same name without .hdr, "
       "and with .img, .dat, .raw, .bsq, .bil, .bip)");
}

// A raw raster (ENVI, ...) shorter than its header says reads as zeros past
// the end without an error: measure the data file first.
void check_raw_extent(void *dataset, const std::string &path) {
  const int w = GDALGetRasterXSize(dataset), h = GDALGetRasterYSize(dataset);
  const int bands = GDALGetRasterCount(dataset);
  GDALDataset::RawBinaryLayout raw;
  // Datasets without a plain raw layout are left unchecked, and so are those with negative steps,
  // where the last sample is not the one farthest into the file.
  if (GDALDataset::FromHandle(dataset)->GetRawBinaryLayout(raw) && raw.nPixelOffset >= 0 &&
      raw.nLineOffset >= 0 && raw.nBandOffset >= 0) {
    const auto last = [](GIntBig n) { return static_cast<std::uint64_t>(n > 0 ? n - 1 : 0); };
    // Gives the offset of the last sample plus its size. For 4 x 3 pixels in 2 bands of 16-bit
    // samples, stored band after band from offset 0, that is 2 * 8 + 3 * 2 + 1 * 24 + 2 = 48
    // bytes.
    const std::uint64_t needed =
        static_cast<std::uint64_t>(raw.nImageOffset) +
        last(h) * static_cast<std::uint64_t>(raw.nLineOffset) +
        last(w) * static_cast<std::uint64_t>(raw.nPixelOffset) +
        last(bands) * static_cast<std::uint64_t>(raw.nBandOffset) +
        static_cast<std::uint64_t>(GDALGetDataTypeSizeBytes(raw.eDataType));
    struct stat st;
    // When the raw file cannot be measured, no verdict is given and the read goes ahead. A longer
    // file is accepted.
    if (::stat(raw.osRawFilename.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) < needed) {
      std::ostringstream s;
      s << "truncated: its header promises " << needed << " bytes of data in " << raw.osRawFilename
        << ", the file holds " << st.st_size;
      fail(path, s.str());
    }
  }
}

std::string lower_extension(const std::string &path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: data.v2/scene has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII names can be.
  for (char &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// Looks at the file before any library does, so that a missing file, a directory or an unreadable
// one gets a plain message with the system's reason.
RasterKind raster_kind(const std::string &path, const std::string &variable) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    fail(path, std::string("cannot open: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(path, "is a directory, not a file");
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) fail(path, std::string("cannot open: ") + std::strerror(errno));
  char head[128] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);

  const std::string ext = lower_extension(path);
  // Either the signature or the extension is enough. A v4 file has no signature and is known by
  // its extension, and a damaged .mat still reaches the MATLAB checks and their messages.
  const bool matlab = (got >= 10 && std::memcmp(head, "MATLAB ", 7) == 0) || ext == "mat";
  const bool numpy = (got >= 6 && std::memcmp(head, "\x93NUMPY", 6) == 0) || ext == "npy";
  // A variable name given for another format is refused rather than silently ignored.
  if (!variable.empty() && !matlab)
    fail(path, "a variable name (--image-var, --gt-var) applies only to MATLAB files");
  if (matlab) return RasterKind::Matlab;
  if (numpy) return RasterKind::Npy;
  if (ext == "hdr") return RasterKind::EnviHeader;
  return RasterKind::Gdal;
}

Raster read_raster(const std::string &path, const std::string &variable) {
  // raster_kind throws for files it cannot open, so the readers below start from one that could be
  // opened a moment ago.
  switch (raster_kind(path, variable)) {
    case RasterKind::Matlab:
      return read_matlab(path, variable);
    case RasterKind::Npy:
      return read_npy(path);
    case RasterKind::EnviHeader:
      // GDAL opens an ENVI scene by its data file, so messages from the read name that file and
      // not the header.
      return read_gdal(envi_data_file(path));
    case RasterKind::Gdal:
      break;
  }
  return read_gdal(path);
}

}  // namespace cli

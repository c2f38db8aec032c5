// The MATLAB reader: v4, v5 (compressed or not) and v7.3 files through
// matio, after checks of the file's structure that matio does not make.
#include <fcntl.h>
#include <matio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "reader_support.hpp"

namespace elm::raster::detail {
namespace {

// ---- MATLAB

std::string matio_message;
// matio reads a truncated or corrupted compressed variable "successfully",
// zeros or garbage in place of the lost data, and only logs the problem:
// keep its first error or warning of a read.
std::string matio_damage;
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

// The sample type matio converts a numeric class's data to: the classes
// run in the order of SampleType.
std::optional<SampleType> class_sample_type(matio_classes c) {
  static_assert(MAT_C_UINT64 - MAT_C_DOUBLE == static_cast<int>(SampleType::U64) &&
                MAT_C_INT16 - MAT_C_DOUBLE == static_cast<int>(SampleType::I16));
  if (c < MAT_C_DOUBLE || c > MAT_C_UINT64) return std::nullopt;
  return static_cast<SampleType>(c - MAT_C_DOUBLE);
}

bool numeric_class(matio_classes c) { return class_sample_type(c).has_value(); }

// The sample type of matio's data type, if the readers convert it.
std::optional<SampleType> sample_type(matio_types t) {
  switch (t) {
    case MAT_T_DOUBLE:
      return SampleType::F64;
    case MAT_T_SINGLE:
      return SampleType::F32;
    case MAT_T_INT8:
      return SampleType::I8;
    case MAT_T_UINT8:
      return SampleType::U8;
    case MAT_T_INT16:
      return SampleType::I16;
    case MAT_T_UINT16:
      return SampleType::U16;
    case MAT_T_INT32:
      return SampleType::I32;
    case MAT_T_UINT32:
      return SampleType::U32;
    case MAT_T_INT64:
      return SampleType::I64;
    case MAT_T_UINT64:
      return SampleType::U64;
    default:
      return std::nullopt;
  }
}

// Bytes per sample of a v5 data type (miINT8 ... miUINT64), 0 for others.
std::uint64_t v5_type_size(std::uint32_t type) {
  switch (type) {
    case 1:  // miINT8
    case 2:  // miUINT8
      return 1;
    case 3:  // miINT16
    case 4:  // miUINT16
      return 2;
    case 5:  // miINT32
    case 6:  // miUINT32
    case 7:  // miSINGLE
      return 4;
    case 9:   // miDOUBLE
    case 12:  // miINT64
    case 13:  // miUINT64
      return 8;
    default:
      return 0;
  }
}

// The start of a v5 array: array flags (16 bytes), dimensions, name, the
// real part's data, each a tag and its data. matio allocates what the
// dimensions' and the name's byte counts say before it reads them: none
// may exceed limit. And it reads a data element shorter than the
// dimensions need without a word, leaving the rest of its buffer as the
// heap held it: a numeric array's data element must hold every sample.
// Returns what is wrong, or an empty text (also when too little is given
// to tell). whole, when given, receives the array's name if its data
// element was found to hold every sample in a known type.
std::string check_array_header(const unsigned char *p, std::size_t size, bool swap,
                               std::uint64_t limit, std::string *whole = nullptr) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(p[at + (swap ? 3 - i : i)]) << (8 * i);
    return v;
  };
  struct Element {
    std::uint32_t type;
    std::uint32_t bytes;
    std::size_t data;  // where its data starts
  };
  // The element whose tag is at at: a small one holds up to 4 bytes
  // within its tag.
  auto element = [&](std::size_t at) {
    const std::uint32_t word = u32(at);
    if (word >> 16) return Element{word & 0xffff, word >> 16, at + 4};
    return Element{word, u32(at + 4), at + 8};
  };
  auto next = [](const Element &e, std::size_t at) {
    return e.data == at + 4 ? at + 8 : at + 8 + (std::size_t{e.bytes} + 7) / 8 * 8;
  };
  if (size < 16) return "";
  const std::uint32_t array_class = u32(8) & 0xff;  // mxDOUBLE_CLASS (6) .. mxUINT64_CLASS (15)
  const bool numeric = array_class >= 6 && array_class <= 15;
  std::size_t at = 16;  // the array flags: matio reads a tag and 8 bytes, whatever the tag says
  Element dims{}, name{};
  for (const char *part : {"dimensions", "name"}) {
    if (size < at + 8) return "";
    const Element e = element(at);
    if (e.data == at + 8 && e.bytes > limit) {
      std::ostringstream s;
      s << "corrupted: the " << part << " of an array claim " << e.bytes << " bytes";
      return s.str();
    }
    (part[0] == 'd' ? dims : name) = e;
    at = next(e, at);
  }
  if (!numeric || dims.type != 5 || size < at + 8 || dims.data + dims.bytes > size) return "";
  std::uint64_t samples = 1;
  for (std::uint32_t d = 0; d + 4 <= dims.bytes; d += 4) {
    samples *= u32(dims.data + d);
    if (samples > (std::uint64_t{1} << 40)) return "";  // refused later by its size
  }
  const Element real = element(at);
  const std::uint64_t needed = samples * v5_type_size(real.type);
  if (needed > real.bytes) {
    std::ostringstream s;
    s << "truncated or corrupted: an array of " << samples << " samples needs " << needed
      << " bytes of data, its data element holds " << real.bytes;
    return s.str();
  }
  if (whole && needed > 0 && name.data + name.bytes <= size)
    whole->assign(reinterpret_cast<const char *>(p) + name.data, name.bytes);
  return "";
}

// A v5 file is a 128-byte header and a run of elements, each a tag (type,
// byte count) and its data. matio reads an element cut short by the end of
// the file without a word: check that every element is whole. Returns the
// names of the uncompressed numeric arrays whose data element holds every
// sample.
std::vector<std::string> check_v5_elements(const std::string &path, std::string_view file) {
  std::vector<std::string> whole;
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
  for (std::uint64_t at = 128; at < file.size();) {
    if (file.size() - at < 8) fail(path, "truncated: the last element's tag is cut short");
    const std::uint32_t type = u32(at);
    std::uint64_t end = at + 8 + u32(at + 4);
    if (type == 14) end = (end + 7) / 8 * 8;  // miMATRIX data is padded to 8 bytes
    if (end > file.size() + (type == 14 ? 7 : 0)) {
      std::ostringstream s;
      s << "truncated: the element at byte " << at << " needs " << (end - at)
        << " bytes, the file ends after " << (file.size() - at);
      fail(path, s.str());
    }
    const auto *data = reinterpret_cast<const unsigned char *>(file.data()) + at + 8;
    const std::size_t size = std::min<std::uint64_t>(u32(at + 4), file.size() - at - 8);
    std::string problem;
    if (type == 14) {
      std::string name;
      problem = check_array_header(data, size, swap, size, &name);
      if (!name.empty()) whole.push_back(name);
    } else if (type == 15) {
      // A compressed element holds a miMATRIX: inflate its first bytes, up to
      // the data element's tag.
      unsigned char head[4096];
      z_stream z{};
      if (inflateInit(&z) == Z_OK) {
        z.next_in = const_cast<unsigned char *>(data);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = head;
        z.avail_out = sizeof head;
        inflate(&z, Z_SYNC_FLUSH);
        const std::size_t got = sizeof head - z.avail_out;
        inflateEnd(&z);
        if (got > 8)
          problem = check_array_header(head + 8, got - 8, swap, std::uint64_t{size} * 1032 + 64);
      }
    }
    if (!problem.empty()) fail(path, problem);
    at = end;
  }
  return whole;
}

// A v4 file is a run of records: a 20-byte header (type, rows, columns,
// imaginary flag, name length), the name, the data. matio allocates what a
// header says before reading it: check every record against the file.
void check_v4_records(const std::string &path, std::string_view file) {
  for (std::uint64_t at = 0; at < file.size();) {
    if (file.size() - at < 20) fail(path, "not a MATLAB file (a record is cut short)");
    std::uint32_t field[5];
    std::memcpy(field, file.data() + at, sizeof field);
    if (field[0] > 4052) {  // written on the other endianness
      for (std::uint32_t &f : field) f = __builtin_bswap32(f);
    }
    const std::uint32_t type = field[0], precision = type / 10 % 10;
    if (type > 4052 || type / 100 % 10 != 0 || precision > 5 || type % 10 > 2 || field[3] > 1)
      fail(path, "not a MATLAB file matio can read");
    static const std::uint64_t bytes[] = {8, 4, 4, 2, 2, 1};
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

// An uncompressed v5 array whose data element check_v5_elements found
// whole, read one band at a time into a buffer of one plane and stored
// from it, not whole into matio's buffer first: one pass less over the
// samples' memory. False, nothing read, when the variable is of another
// kind; the general read then refuses or reads it.
bool read_planes(Raster &out, mat_t *mat, const std::string &path, const std::string &name) {
  MatVar info(Mat_VarReadInfo(mat, name.c_str()));
  if (!info || info->compression != MAT_COMPRESSION_NONE || info->isComplex ||
      (info->rank != 2 && info->rank != 3))
    return false;
  const auto type = class_sample_type(info->class_type);
  if (!type) return false;
  Raster r = out;
  try {
    set_shape(r, path, std::vector<std::uint64_t>(info->dims, info->dims + info->rank));
  } catch (const InputError &) {
    return false;
  }
  const std::size_t rows = r.height, cols = r.width, plane = rows * cols;
  r.layout = Layout::BV;
  size_samples(r);
  bool whole = true;
  with_sample_type(*type, [&](auto sample) {
    using T = decltype(sample);
    std::vector<T> buffer(plane);
    for (std::size_t b = 0; b < r.bands && whole; ++b) {
      matio_damage.clear();
      whole = Mat_VarReadDataLinear(mat, info.get(), buffer.data(), static_cast<int>(plane * b), 1,
                                    static_cast<int>(plane)) == 0 &&
              matio_damage.empty();
      double *dst = r.samples.data() + plane * b;
      for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t row = 0; row < rows; ++row)
          dst[row * cols + c] = static_cast<double>(buffer[row + rows * c]);
    }
  });
  if (!whole) return false;
  r.variable = name;
  r.files = {path};
  out = std::move(r);
  return true;
}

const char *matlab_format(mat_t *mat) {
  switch (Mat_GetVersion(mat)) {
    case MAT_FT_MAT73:
      return "MATLAB v7.3";
    case MAT_FT_MAT5:
      return "MATLAB v5";
    case MAT_FT_MAT4:
      return "MATLAB v4";
    default:
      return "MATLAB";
  }
}

// The variable's name: the one asked for, or the one numeric array.
// Refuses a name whose claimed size no file of this size can hold. all
// receives every variable's name.
std::string choose_variable(mat_t *mat, const std::string &path, std::string_view file,
                            const std::string &variable, std::vector<std::string> &all) {
  std::vector<std::string> numeric;
  std::vector<std::uint64_t> claimed;  // bytes of data each variable claims
  matio_damage.clear();
  while (MatVar info{Mat_VarReadNextInfo(mat)}) {
    if (!info->name) continue;
    all.emplace_back(info->name);
    long double bytes = static_cast<long double>(Mat_SizeOfClass(info->class_type));
    for (int d = 0; d < info->rank; ++d) bytes *= static_cast<long double>(info->dims[d]);
    claimed.push_back(bytes > 1e18L ? std::uint64_t{1} << 60 : static_cast<std::uint64_t>(bytes));
    if (numeric_class(info->class_type) && !info->isComplex) numeric.emplace_back(info->name);
  }
  auto listing = [](const std::vector<std::string> &names) {
    std::string s;
    for (const auto &n : names) s += (s.empty() ? "" : ", ") + n;
    return s.empty() ? std::string("nothing") : s;
  };
  if (!matio_damage.empty()) fail(path, "is truncated or corrupted (" + matio_damage + ")");
  std::string name = variable;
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
  if (claim / 1032 > file.size()) {
    std::ostringstream s;
    s << "variable '" << name << "' claims " << claim << " bytes of data, more than a file of "
      << file.size() << " bytes can hold: the file is corrupted";
    fail(path, s.str());
  }
  return name;
}

// The variable read whole by matio, then stored from its column-major data.
void read_whole_variable(Raster &out, mat_t *mat, const std::string &path, const std::string &name,
                         unsigned threads) {
  matio_damage.clear();
  MatVar var(Mat_VarRead(mat, name.c_str()));
  if (!matio_damage.empty())
    fail(path, "variable '" + name + "' is truncated or corrupted (" + matio_damage + ")");
  if (!var) fail(path, "cannot read variable '" + name + "'");
  if (!numeric_class(var->class_type) || var->isComplex || !var->data)
    fail(path, "variable '" + name + "' is not a real numeric array");
  std::vector<std::uint64_t> dims(var->dims, var->dims + var->rank);
  try {
    set_shape(out, path, dims);
  } catch (const InputError &e) {
    fail(path, "variable '" + name + "': " + std::string(e.what()).substr(path.size() + 2));
  }
  out.variable = name;
  out.files = {path};
  const std::size_t count = static_cast<std::size_t>(out.pixels()) * out.bands;
  const auto type = sample_type(var->data_type);
  if (!type) fail(path, "variable '" + name + "' has a sample type the tools do not read");
  if (var->nbytes < count * sample_size(*type)) fail(path, "variable '" + name + "' is incomplete");
  with_sample_type(*type, [&](auto sample) {
    using T = decltype(sample);
    from_column_major(out, static_cast<const T *>(var->data), threads);
  });
}

Raster read_matlab_here(const std::string &path, const std::string &variable, unsigned threads) {
  static const bool log_ready = (Mat_LogInitFunc("elm-classify", matio_log), true);
  (void)log_ready;
  // Mapped, not read: the checks touch the elements' tags only, matio
  // reads the samples.
  const MappedFile mapped(path);
  const std::string_view file = mapped.bytes();
  // v5 and v7.3 carry "IM" (or "MI") at bytes 126-127; anything else is
  // read as v4.
  const bool v5_header = file.size() >= 128 && ((file[126] == 'I' && file[127] == 'M') ||
                                                (file[126] == 'M' && file[127] == 'I'));
  if (!v5_header) check_v4_records(path, file);
  matio_message.clear();
  MatFile mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat)
    fail(path, "not a MATLAB file matio can read" +
                   (matio_message.empty() ? std::string() : " (" + matio_message + ")"));
  std::vector<std::string> whole;
  if (Mat_GetVersion(mat.get()) == MAT_FT_MAT5) whole = check_v5_elements(path, file);
  Raster out;
  out.format = matlab_format(mat.get());
  std::vector<std::string> all;
  const std::string name = choose_variable(mat.get(), path, file, variable, all);
  // (The name must be the file's only array of that name: whole says
  // nothing of the one matio would find first.)
  if (std::count(all.begin(), all.end(), name) == 1 &&
      std::find(whole.begin(), whole.end(), name) != whole.end() &&
      read_planes(out, mat.get(), path, name))
    return out;
  read_whole_variable(out, mat.get(), path, name, threads);
  return out;
}

// Whole writes and reads over a pipe.
bool put_all(int fd, const void *data, std::size_t size) {
  const auto *p = static_cast<const char *>(data);
  while (size > 0) {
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
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool put_text(int fd, const std::string &text) {
  const std::uint64_t size = text.size();
  return put_all(fd, &size, sizeof size) && put_all(fd, text.data(), text.size());
}
bool get_text(int fd, std::string &text) {
  std::uint64_t size = 0;
  if (!get_all(fd, &size, sizeof size) || size > (1u << 20)) return false;
  text.resize(size);
  return get_all(fd, text.data(), size);
}

}  // namespace

// A v7.3 file is HDF5, and libhdf5 crashes on some corrupted files (found
// by fuzzing: a null read in H5Gget_info under Mat_Open, not on every
// attempt). Such a file is read in a child process, which hands the raster
// or the refusal back through a pipe: a crash there is reported here.
Raster read_matlab(const std::string &path, const std::string &variable, unsigned threads) {
  char head[128] = {};
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    if (std::fread(head, 1, sizeof head, f) != sizeof head) head[126] = 0;
    std::fclose(f);
  }
  const bool v73 = (head[126] == 'I' && head[127] == 'M' && head[124] == 0 && head[125] == 2) ||
                   (head[126] == 'M' && head[127] == 'I' && head[124] == 2 && head[125] == 0);
  int fds[2];
  if (!v73 || ::pipe(fds) != 0) return read_matlab_here(path, variable, threads);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]), ::close(fds[1]);
    return read_matlab_here(path, variable, threads);
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A crash ends the child quietly, whatever handlers the process has.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, SIG_DFL);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    const int out = fds[1];
    try {
      const Raster r = read_matlab_here(path, variable, threads);
      const std::uint8_t ok = 1;
      const std::uint32_t shape[4] = {r.width, r.height, r.bands,
                                      static_cast<std::uint32_t>(r.layout)};
      const std::uint64_t count = r.samples.size();
      if (put_all(out, &ok, 1) && put_all(out, shape, sizeof shape) && put_text(out, r.format) &&
          put_text(out, r.variable) && put_all(out, &count, sizeof count))
        put_all(out, r.samples.data(), count * sizeof(double));
    } catch (const std::exception &e) {
      const std::uint8_t ok = 0;
      if (put_all(out, &ok, 1)) put_text(out, e.what());
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  Raster r;
  std::uint8_t ok = 2;
  std::string why;
  bool whole = get_all(fds[0], &ok, 1);
  if (whole && ok == 1) {
    std::uint32_t shape[4];
    std::uint64_t count = 0;
    whole = get_all(fds[0], shape, sizeof shape) && get_text(fds[0], r.format) &&
            get_text(fds[0], r.variable) && get_all(fds[0], &count, sizeof count) &&
            count == std::uint64_t{shape[0]} * shape[1] * shape[2];
    if (whole) {
      r.width = shape[0], r.height = shape[1], r.bands = shape[2];
      r.layout = shape[3] == static_cast<std::uint32_t>(Layout::PV) ? Layout::PV : Layout::BV;
      size_samples(r);
      whole = get_all(fds[0], r.samples.data(), count * sizeof(double));
    }
  } else if (whole && ok == 0) {
    whole = get_text(fds[0], why);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!whole || ok > 1) {
    fail(path, WIFSIGNALED(status) ? "is corrupted: the HDF5 library crashes on it (signal " +
                                         std::to_string(WTERMSIG(status)) + ")"
                                   : std::string("is corrupted: the HDF5 library fails on it"));
  }
  if (ok == 0) throw InputError(why);
  return r;
}

}  // namespace elm::raster::detail

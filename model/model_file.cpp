// The model's .npz file: members written and read through libzip, each an
// .npy array through elm_npy; the metadata a JSON text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "model.hpp"
#include "npy.hpp"

namespace elm {
namespace {

using json = nlohmann::json;

// Every refusal in the code below goes through here, so messages share the form "where: problem";
// save_npz relies on the first ": " to swap the prefix for a path. Being noreturn, it lets
// functions such as field end in a call to it without a return value.
[[noreturn]] void fail(const std::string &where, const std::string &problem) {
  throw ModelError(where + ": " + problem);
}

// Writes the shape as Python prints a tuple, with a trailing comma for one dimension: {5} gives
// "(5,)", {3, 4} gives "(3, 4)" and an empty shape "()".
std::string shape_text(const std::vector<std::uint64_t> &shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i)
    s += std::to_string(shape[i]) + (shape.size() == 1 ? "," : i + 1 < shape.size() ? ", " : "");
  return s + ")";
}

// ---- names

template <class E, std::size_t N>
bool parse_name(std::string_view text, E &out, const std::pair<E, const char *> (&names)[N]) {
  // The match is exact, case included. The comma operator assigns out and then returns true;
  // without a match out keeps the value it had.
  for (const auto &[value, name] : names)
    if (text == name) return out = value, true;
  return false;
}
// The reverse lookup, from value to name. A value without a row gives "?", which validate() tests
// for, so a new enumerator needs a row in its table before a model holding it can be written. The
// view points at a string literal and never dangles.
template <class E, std::size_t N>
std::string_view name_in(E e, const std::pair<E, const char *> (&names)[N]) {
  for (const auto &[value, name] : names)
    if (value == e) return name;
  return "?";
}
// Each of these tables serves both directions, writing and parsing. The texts are stored in the
// metadata, so renaming one makes files that already hold it unreadable.
const std::pair<Activation, const char *> kActivations[] = {{Activation::Sigmoid, "sigmoid"},
                                                            {Activation::Sine, "sine"},
                                                            {Activation::Tanh, "tanh"},
                                                            {Activation::Eelm, "eelm"}};
const std::pair<Scaling, const char *> kScalings[] = {{Scaling::Global, "global"},
                                                      {Scaling::Band, "band"}};
const std::pair<WeightDraw, const char *> kDraws[] = {{WeightDraw::Plugin, "plugin"},
                                                      {WeightDraw::Uniform, "uniform"},
                                                      {WeightDraw::Normal, "normal"}};
const std::pair<Multiclass, const char *> kMulticlass[] = {{Multiclass::OneVsRest, "ovr"},
                                                            {Multiclass::OneVsOne, "ovo"}};
const std::pair<Solver, const char *> kSolvers[] = {{Solver::Chain, "chain"},
                                                    {Solver::Cholesky, "cholesky"}};

// A label's decimal text, as written by std::to_string: an optional '-',
// digits without a leading zero (or "0"), within int64.
bool parse_label(const std::string &text, std::int64_t &out) {
  // The sign is taken off the count: "-12" has 2 digits, and both "" and "-" have 0 and are
  // refused next.
  const std::size_t digits = text.size() - (!text.empty() && text[0] == '-');
  // The largest int64, 9223372036854775807, has 19 digits. A 19-digit text can still be too large;
  // std::stoll then throws out_of_range, which the catch below turns into false.
  if (digits == 0 || digits > 19 ||
      text.find_first_not_of("0123456789", text.size() - digits) != std::string::npos)
    return false;
  // "07" is refused so that each label has one spelling only; otherwise the keys "7" and "07"
  // would be two entries for the same class.
  if (text[text.size() - digits] == '0' && digits > 1) return false;
  try {
    std::size_t used = 0;
    out = std::stoll(text, &used);
    // "-0" has one digit and passes the tests above, but std::to_string never writes it and it
    // would be a second spelling of 0.
    return used == text.size() && text != "-0";
  } catch (const std::exception &) {
    return false;
  }
}

// Uses the JSON library as the checker: with the strict handler, dump throws on a byte sequence
// that is not UTF-8. The text it produces is thrown away.
bool is_utf8(const std::string &text) {
  try {
    (void)json(text).dump(-1, ' ', false, json::error_handler_t::strict);
    return true;
  } catch (const json::exception &) {
    return false;
  }
}

// The length is tested first, so text[0] exists; the search for a character that is not a hex
// digit starts at 1, behind the '#'.
bool is_colour(const std::string &text) {
  return text.size() == 7 && text[0] == '#' &&
         text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
}

// ---- zip handles

struct ZipDiscarder {
  // zip_discard drops the archive without writing anything, which is right for reading and for a
  // failed write. After a successful zip_close the handle is already gone, so the owner must be
  // released first.
  void operator()(zip_t *z) const noexcept { zip_discard(z); }
};
// Sources are reference counted: this gives up one reference, and the source goes away with its
// last one.
struct SourceFreer {
  void operator()(zip_source_t *s) const noexcept { zip_source_free(s); }
};
// An opened member belongs to its archive, so it has to be closed while the zip_t still lives.
// read_array keeps its entry as a local while the caller holds the archive.
struct FileCloser {
  void operator()(zip_file_t *f) const noexcept { zip_fclose(f); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscarder>;
using Source = std::unique_ptr<zip_source_t, SourceFreer>;
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

// Holds the error of calls that fail before there is an archive to ask with zip_strerror. The init
// and fini calls pair up through the constructor and destructor.
struct ZipErrorText {
  zip_error_t e;
  ZipErrorText() { zip_error_init(&e); }
  ~ZipErrorText() { zip_error_fini(&e); }
  std::string text() { return zip_error_strerror(&e); }
};

// ---- writing

template <class T>
std::string npy_member(const std::vector<T> &values, const std::vector<std::uint64_t> &shape) {
  // Header first, then the values as they lie in memory. The shape is not compared with the number
  // of values here: encode_npz has checked that through validate() and its loop over the extra
  // members.
  std::string out = npy::make_header(npy::descr_of<T>(), shape);
  const std::size_t at = out.size();
  out.resize(at + values.size() * sizeof(T));
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
  return out;
}

// Needs a validated model: an unknown enumerator would be written as "?" and json::parse of a
// malformed extra would throw. bands and neurons are stored although the arrays imply them,
// because read_members holds the array shapes against them before inflating the samples.
json metadata_of(const Model &m) {
  json j = {{"format_version", m.format_version},
            {"activation", name_of(m.activation)},
            {"scaling", name_of(m.scaling)},
            {"solver", name_of(m.solver)},
            {"ridge", m.ridge},
            {"seed", m.seed},
            {"bands", m.bands},
            {"neurons", m.neurons()},
            {"scene_rows", m.scene_rows},
            {"scene_cols", m.scene_cols},
            {"tool_version", m.tool_version},
            {"created", m.created}};
  // JSON keys are texts, so labels are written with std::to_string, the one spelling parse_label
  // takes back.
  auto by_label = [](const std::map<std::int64_t, std::string> &values) {
    json o = json::object();
    for (const auto &[label, text] : values) o[std::to_string(label)] = text;
    return o;
  };
  if (!m.class_names.empty()) j["class_names"] = by_label(m.class_names);
  if (!m.class_colours.empty()) j["class_colours"] = by_label(m.class_colours);
  // Written only when they differ from what a file without them means.
  if (m.weight_draw != WeightDraw::Plugin)
    j["weights"] = {{"draw", name_of(m.weight_draw)}, {"scale", m.weight_scale}};
  // Only the number of components is recorded here; the mean and the components are members of
  // their own. A count of 0 tells read_members not to look for them.
  if (!m.features.identity())
    j["features"] = {{"input_bands", m.features.input_bands},
                     {"spatial", m.features.spatial_text()},
                     {"pca", m.features.pca_mean.empty() ? 0 : m.features.components()}};
  if (m.split_blocks) j["split"] = {{"blocks", m.split_blocks}};
  if (m.multiclass != Multiclass::OneVsRest) j["multiclass"] = name_of(m.multiclass);
  // Parsed and nested as an object rather than stored as a quoted string; decode_sections turns it
  // back into text.
  if (!m.extra.empty()) j["extra"] = json::parse(m.extra);
  return j;
}

// ---- reading

// Bounds on what a member may inflate to, checked against the zip's
// directory before anything is inflated. The model's arrays are random
// weights and pixel indices, which deflate shrinks little; a member
// claiming more than kMaxRatio times its compressed size (beyond
// kRatioSlack bytes) is no model's. The metadata, a JSON text that may
// deflate well, is bounded by kMaxMetadata instead.
constexpr std::uint64_t kMaxRatio = 32;
// Lets small members deflate well: one of 1000 compressed bytes may claim up to 65536 + 32 * 1000
// = 97536 bytes.
constexpr std::uint64_t kRatioSlack = 64 << 10;
constexpr std::uint64_t kMaxMetadata = 16 << 20;
constexpr std::uint64_t kMaxNpyHeader = 64 << 10;  // NumPy writes a few hundred bytes

// An entry opened for reading: its declared size checked, nothing inflated.
struct Entry {
  std::string name;  // "classes.npy"
  std::uint64_t size = 0;
  ZipFile file;
};

// file_size is the size of the whole archive. A max_size other than the default marks the metadata
// text. The sizes come from the zip's directory and are only claims at this point; read_array
// finds out whether the stream agrees with them.
Entry open_entry(zip_t *zip, const std::string &where, const std::string &name,
                 std::uint64_t file_size, std::uint64_t max_size) {
  Entry e;
  e.name = name + ".npy";
  const zip_int64_t index = zip_name_locate(zip, e.name.c_str(), 0);
  if (index < 0) fail(where, "member " + e.name + " is missing");
  zip_stat_t st;
  zip_stat_init(&st);
  // libzip marks in valid which fields it filled in; without these two bits the sizes compared
  // below would mean nothing.
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
    fail(where, "member " + e.name + ": " + zip_strerror(zip));
  // The metadata, a text, has its own bound instead of the arrays' ratio.
  const bool text = max_size != UINT64_MAX;
  // No member can take more room than the file around it. This is tested first, so the product to
  // its right is formed from a number no larger than a buffer in memory and cannot wrap around.
  if (st.comp_size > file_size || (!text && st.size > kRatioSlack + kMaxRatio * st.comp_size))
    fail(where, "member " + e.name + " claims " + std::to_string(st.size) + " bytes from " +
                    std::to_string(st.comp_size) +
                    " compressed, more than a model's arrays inflate to: the file is corrupted");
  // Never true for arrays, whose max_size is UINT64_MAX; their bounds are the ratio above and the
  // shape check in read_array.
  if (st.size > max_size)
    fail(where, "member " + e.name + " claims " + std::to_string(st.size) +
                    " bytes, more than the " + std::to_string(max_size) +
                    " its kind may take: the file is corrupted");
  e.size = st.size;
  e.file.reset(zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0));
  if (!e.file) fail(where, "member " + e.name + " cannot be read: " + zip_strerror(zip));
  return e;
}

// Inflates exactly n more bytes of the entry into out (appended).
void inflate(Entry &e, const std::string &where, std::string &out, std::uint64_t n) {
  // The room for all n bytes is taken before the first read, so callers must have bounded n;
  // read_array passes nothing beyond the entry's declared size.
  const std::size_t at = out.size();
  out.resize(at + n);
  std::uint64_t got = 0;
  // zip_fread may deliver fewer bytes than asked for, so the loop goes on from where the last read
  // ended.
  while (got < n) {
    const zip_int64_t k = zip_fread(e.file.get(), out.data() + at + got, n - got);
    if (k < 0)
      fail(where, "member " + e.name + " is corrupted (" + zip_file_strerror(e.file.get()) + ")");
    // Zero means the stream ended before n bytes came. Without this test the loop would never
    // finish.
    if (k == 0) fail(where, "member " + e.name + " is truncated or corrupted");
    got += static_cast<std::uint64_t>(k);
  }
}

// What a member's shape must be, from the metadata and the members read
// before it; throws (fail) for a shape it does not allow.
using ShapeCheck = std::function<void(const std::vector<std::uint64_t> &)>;

// A member's .npy array of type T (descr kind and size exactly, either
// byte order), with its shape; Fortran order is turned into C order. The
// header is inflated first and its shape checked (allowed) before the
// samples are: no more is inflated than the shape needs.
template <class T>
std::vector<T> read_array(zip_t *zip, const std::string &where, const std::string &name,
                          std::uint64_t file_size, std::vector<std::uint64_t> &shape,
                          const ShapeCheck &allowed, std::uint64_t max_size = UINT64_MAX) {
  // The entry is closed when this function returns or throws, while the caller still holds the
  // archive.
  Entry e = open_entry(zip, where, name, file_size, max_size);
  const std::string what = "member " + name + ".npy: ";
  // Used twice: first for the preamble and header, then, once cleared, for the samples alone.
  std::string bytes;
  // The preamble: magic, version, the header's length (2 or 4 bytes).
  inflate(e, where, bytes, std::min<std::uint64_t>(e.size, 10));
  // Version 1 stores the header length in 2 bytes at offset 8, making a preamble of 10 bytes;
  // later versions use 4 bytes, so 2 more are needed. The minimum keeps the request within the
  // declared size of a very short member.
  if (bytes.size() == 10 && bytes.compare(0, 6, "\x93NUMPY") == 0 && bytes[6] != 1)
    inflate(e, where, bytes, std::min<std::uint64_t>(e.size - 10, 2));
  npy::Header h;
  try {
    // Stays 0 when the preamble is not recognised or is cut short; parse_header then gets just the
    // bytes read so far.
    std::uint64_t header_len = 0;
    // The length is little-endian: bytes 0x76 0x00 give 118, so the header ends at 10 + 118 = 128.
    // The casts to unsigned char matter, since a plain char may be signed and a byte from 0x80 up
    // would turn negative.
    if (bytes.size() == 10 && bytes.compare(0, 6, "\x93NUMPY") == 0 && bytes[6] == 1)
      header_len = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    else if (bytes.size() == 12 && bytes.compare(0, 6, "\x93NUMPY") == 0)
      for (int i = 3; i >= 0; --i)
        header_len = header_len << 8 | static_cast<unsigned char>(bytes[8 + i]);
    // Thrown as npy::Error so that the handler below adds the member's name, as it does for the
    // parser's own errors. It comes before the inflate call, which would reserve the claimed
    // length.
    if (header_len > kMaxNpyHeader)
      throw npy::Error("the header claims " + std::to_string(header_len) + " bytes");
    // A header that claims more than the member holds is read only to the member's end.
    inflate(e, where, bytes, std::min<std::uint64_t>(e.size - bytes.size(), header_len));
    h = npy::parse_header(bytes);
  } catch (const npy::Error &err) {
    fail(where, what + err.what());
  }
  // The first character of a .npy dtype is its byte order, so dropping it leaves kind and size,
  // such as "f8" for double. Either byte order therefore passes, and npy::decode is given the
  // header to go by.
  const std::string want = npy::descr_of<T>().substr(1);
  if (h.type() != want) fail(where, what + "dtype " + h.descr + ", '" + want + "' expected");
  if (h.shape.size() > 2)
    fail(where, what + "shape " + shape_text(h.shape) + " has too many dimensions");
  const std::uint64_t held = e.size - h.data_offset;
  std::uint64_t count = 1;
  for (const std::uint64_t n : h.shape) {
    // Tests by division that count * n stays within the member, so the product cannot wrap. With
    // 928 bytes of doubles (116 values) and shape (10, 20): 10 fits since 1 <= 116 / 10, then 10 >
    // 116 / 20 = 5 and the shape is refused. A zero dimension skips the test, as dividing by it is
    // undefined, and makes count 0.
    if (n != 0 && count > (e.size / sizeof(T)) / n)
      fail(where, what + "shape " + shape_text(h.shape) + " is more than the member holds");
    count *= n;
  }
  // Equality refuses both missing and surplus bytes. From here on held is exactly what count
  // values take, which the decoding below depends on.
  if (held != count * sizeof(T))
    fail(where, what + "holds " + std::to_string(held) + " bytes of data, its shape " +
                    shape_text(h.shape) + " needs " + std::to_string(count * sizeof(T)));
  // The caller's check throws to refuse. It runs after the general checks, but the shape may still
  // be empty (a scalar), so a check must not index it before testing its length.
  allowed(h.shape);
  // Drops the header so that the samples start at the front of the buffer.
  bytes.clear();
  inflate(e, where, bytes, held);
  char extra;  // reading past the end checks the CRC
  const zip_int64_t more = zip_fread(e.file.get(), &extra, 1);
  if (more < 0)
    fail(where, "member " + e.name + " is corrupted (" + zip_file_strerror(e.file.get()) + ")");
  // One byte more means that the stream runs on past its declared size, the number all the checks
  // above were built on.
  if (more != 0) fail(where, "member " + e.name + " is truncated or corrupted");
  std::vector<T> values(count);
  npy::decode(h, bytes.data(), count, values.data());
  // In Fortran order element (i, j) lies at i + j * rows. For a 2 x 3 array, (0, 1) moves from
  // position 2 to position 1. One dimension reads the same in both orders and needs no change.
  if (h.fortran_order && h.shape.size() == 2) {
    const std::size_t rows = h.shape[0], cols = h.shape[1];
    std::vector<T> c_order(count);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) c_order[i * cols + j] = values[i + j * rows];
    values.swap(c_order);
  }
  // Set last, so the caller's shape changes only when the whole member was read.
  shape = h.shape;
  return values;
}

// Compares the dimensions as well as the sizes: (5,) and (5, 1) differ although both hold 5
// values. The reason given in why ends the message in parentheses.
void expect_shape(const std::string &where, const char *name,
                  const std::vector<std::uint64_t> &shape,
                  const std::vector<std::uint64_t> &expected, const std::string &why) {
  if (shape != expected)
    fail(where, std::string("member ") + name + ".npy has shape " + shape_text(shape) + ", " +
                    shape_text(expected) + " expected (" + why + ")");
}

// Reads a required key; j must already be known to be an object. The kind of the value is tested
// before get, because the JSON library converts between numbers silently: 3.7 would become 3, and
// -1 a huge unsigned value.
template <class T>
T field(const json &j, const std::string &where, const char *key) {
  const auto it = j.find(key);
  if (it == j.end()) fail(where, std::string("metadata has no '") + key + "'");
  try {
    if constexpr (std::is_unsigned_v<T>) {
      if (!it->is_number_unsigned()) throw std::invalid_argument("not unsigned");
    } else if constexpr (std::is_integral_v<T>) {
      if (!it->is_number_integer()) throw std::invalid_argument("not an integer");
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!it->is_number()) throw std::invalid_argument("not a number");
    }
    // Texts have no test of their own above: get<std::string> throws for any other kind, and the
    // handler turns that into the same message.
    return it->get<T>();
  } catch (const std::exception &) {
    fail(where, std::string("metadata '") + key + "' is " + it->dump() + ", not a valid value");
  }
}

// JSON text parsed into an object, or a discarded value (not an object)
// when the text is not JSON or nests deeper than kMaxDepth: printing a
// value recurses once per level.
constexpr int kMaxDepth = 64;
// Does not throw on malformed text: the final false asks the parser for a discarded value instead.
// Callers need only test is_object(). A template because extra is a string while the metadata
// comes as a vector of bytes.
template <class Text>
json parse_object(const Text &text) {
  bool too_deep = false;
  json j = json::parse(
      std::begin(text), std::end(text),
      [&too_deep](int depth, json::parse_event_t, json &) {
        if (depth > kMaxDepth) too_deep = true;
        return !too_deep;
      },
      false);
  // The flag is tested as well as the result, because a callback that returns false only leaves
  // out the value concerned, and the rest could still come back as an object.
  return too_deep || !j.is_object() ? json(json::value_t::discarded) : j;
}

// Reads a text and looks it up in the enum's table. The initial value is never returned for an
// unknown name, since fail throws.
template <class E, std::size_t N>
E named_field(const json &j, const std::string &where, const char *key,
              const std::pair<E, const char *> (&names)[N]) {
  const std::string text = field<std::string>(j, where, key);
  E value{};
  if (!parse_name(text, value, names))
    fail(where, std::string("metadata '") + key + "' is \"" + text + "\", which is not known");
  return value;
}

// The labels the Python estimator keeps for classes that are not integers
// (extra "class_labels"), held to the rules of classes: one per class,
// each a string or a number, no two alike.
void check_class_labels(const json &labels, std::size_t classes, const std::string &where) {
  if (!labels.is_array())
    fail(where, "metadata 'class_labels' is " + labels.dump() + ", not a list of labels");
  if (labels.size() != classes)
    fail(where, "metadata 'class_labels' has " + std::to_string(labels.size()) + " values for " +
                    std::to_string(classes) + " classes");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const json &label = labels[i];
    if (!label.is_string() && !(label.is_number() && !label.is_boolean()))
      fail(where, "metadata 'class_labels' [" + std::to_string(i) + "] is " + label.dump() +
                      ", not a label (a string or a number)");
  }
  // Sorts a copy, as the order of the labels ties them to the classes. The JSON library compares
  // numbers by value, so 1 and 1.0 count as the same label, while the number 1 and the text "1" do
  // not.
  std::vector<json> sorted(labels.begin(), labels.end());
  std::sort(sorted.begin(), sorted.end());
  if (const auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
    fail(where, "metadata 'class_labels' has " + dup->dump() + " twice");
}

}  // namespace

// These overloads only tie each enum to its table; the type of the argument picks the table, so
// callers never name one.
std::string_view name_of(Activation a) { return name_in(a, kActivations); }
std::string_view name_of(Scaling s) { return name_in(s, kScalings); }
std::string_view name_of(Solver s) { return name_in(s, kSolvers); }
std::string_view name_of(WeightDraw w) { return name_in(w, kDraws); }
std::string_view name_of(Multiclass m) { return name_in(m, kMulticlass); }
bool parse(std::string_view text, Multiclass &out) { return parse_name(text, out, kMulticlass); }
bool parse(std::string_view text, WeightDraw &out) { return parse_name(text, out, kDraws); }
bool parse(std::string_view text, Activation &out) { return parse_name(text, out, kActivations); }
bool parse(std::string_view text, Scaling &out) { return parse_name(text, out, kScalings); }
bool parse(std::string_view text, Solver &out) { return parse_name(text, out, kSolvers); }

namespace {

// The model's steps of validate(), in the order their faults are said.

void check_names(const Model &m, const std::string &where) {
  if (m.format_version != kModelFormatVersion)
    fail(where, "format version " + std::to_string(m.format_version) +
                    " is not known (this library reads version " +
                    std::to_string(kModelFormatVersion) + ")");
  // "?" is what name_in gives for a value outside the table, such as an integer cast to the enum.
  // Written to a file, it would be refused by named_field on reading.
  if (name_of(m.activation) == "?") fail(where, "the activation is not known");
  if (name_of(m.scaling) == "?") fail(where, "the scaling is not known");
  if (name_of(m.solver) == "?") fail(where, "the solver is not known");
}

void check_shapes(const Model &m, const std::string &where) {
  // The number of biases is taken as the number of neurons and the other arrays are held against
  // it. K counts output columns here, which for one-vs-one are pairs, not classes.
  const std::size_t L = m.neurons(), K = m.output_columns(), d = m.bands;
  if (d == 0) fail(where, "the model has no band");
  if (L == 0) fail(where, "the model has no hidden neuron");
  if (m.outputs() == 0) fail(where, "the model has no class");
  // With classes present, K is 0 only for one-vs-one with a single class: 1 * 0 / 2. This and the
  // test of d must come before the divisions below.
  if (K == 0) fail(where, "a one-vs-one model needs at least 2 classes");
  // Divides instead of comparing with L * d, which could wrap around. For 3 neurons and 10 bands,
  // 30 values give 3 with no remainder; 31 also give 3, and only the remainder of 1 shows the
  // fault.
  if (m.input_weights.size() / d != L || m.input_weights.size() % d != 0)
    fail(where, "input_weights holds " + std::to_string(m.input_weights.size()) + " values, " +
                    std::to_string(L) + " neurons x " + std::to_string(d) + " bands expected");
  if (m.output_weights.size() / K != L || m.output_weights.size() % K != 0)
    fail(where, "output_weights holds " + std::to_string(m.output_weights.size()) + " values, " +
                    std::to_string(L) + " neurons x " + std::to_string(K) +
                    (m.multiclass == Multiclass::OneVsOne ? " class pairs" : " classes") +
                    " expected");
  const std::size_t scales = m.scaling == Scaling::Global ? 1 : d;
  if (m.scale_offset.size() != scales || m.scale_factor.size() != scales)
    fail(where, std::string("scale_offset and scale_factor must hold ") +
                    (m.scaling == Scaling::Global ? "1 value (global scaling)"
                                                  : std::to_string(d) + " values (band scaling)"));
}

void check_numbers(const Model &m, const std::string &where) {
  // Stops at the first value that is NaN or infinite and names its index, so a large array can be
  // searched from the message.
  auto finite = [&](const std::vector<double> &v, const char *name) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!std::isfinite(v[i]))
        fail(where, std::string(name) + "[" + std::to_string(i) + "] is not finite");
  };
  finite(m.input_weights, "input_weights");
  finite(m.biases, "biases");
  finite(m.output_weights, "output_weights");
  finite(m.scale_offset, "scale_offset");
  finite(m.scale_factor, "scale_factor");
  // isfinite is needed beside the comparison, since NaN < 0 is false and NaN would pass.
  if (!std::isfinite(m.ridge) || m.ridge < 0) fail(where, "the ridge is not a finite value >= 0");
  if (name_of(m.weight_draw) == "?") fail(where, "the weight draw is not known");
  if (name_of(m.multiclass) == "?") fail(where, "the multiclass scheme is not known");
  if (!std::isfinite(m.weight_scale) || m.weight_scale < 0)
    fail(where, "the weight scale is not a finite value >= 0");
}

void check_features(const Model &m, const std::string &where) {
  // An identity recipe passes the spectrum through, so there is no recipe to check.
  if (m.features.identity()) return;
  // The recipe reports its faults as std::invalid_argument; they are turned into ModelError here
  // so that callers of validate() have one type to catch.
  try {
    m.features.validate();
  } catch (const std::invalid_argument &e) {
    fail(where, std::string("features: ") + e.what());
  }
  // What the recipe produces per pixel is the network's input, so it must match the width of
  // input_weights.
  if (m.features.output_bands() != m.bands)
    fail(where, "the features' recipe gives " + std::to_string(m.features.output_bands()) +
                    " values per pixel, the network takes " + std::to_string(m.bands));
}

// Classes and training pixels each once; the pixels inside the training scene.
void check_classes_and_pixels(const Model &m, const std::string &where) {
  // Sorting brings equal values side by side for adjacent_find. It works on a copy, because the
  // order of classes decides which output belongs to which label.
  std::vector<std::int64_t> sorted(m.classes);
  std::sort(sorted.begin(), sorted.end());
  if (const auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
    fail(where, "class " + std::to_string(*dup) + " appears twice in classes");
  sorted = m.training_pixels;
  std::sort(sorted.begin(), sorted.end());
  if (const auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
    fail(where, "training pixel " + std::to_string(*dup) + " appears twice");
  if (!sorted.empty()) {
    // Both sizes are 64-bit values from a file, and their integer product could wrap to a small
    // number; long double keeps its magnitude.
    const long double pixels = static_cast<long double>(m.scene_rows) * m.scene_cols;
    // After sorting, the two ends stand for all the rest. For a scene of 100 x 200, index 19999 is
    // the last one allowed. A scene size of 0 refuses any training pixel.
    if (sorted.front() < 0 || static_cast<long double>(sorted.back()) >= pixels)
      fail(where, "training pixel " +
                      std::to_string(sorted.front() < 0 ? sorted.front() : sorted.back()) +
                      " lies outside the training scene of " + std::to_string(m.scene_rows) +
                      " x " + std::to_string(m.scene_cols) + " pixels");
  }
}

// The names and colours of classes the model has.
void check_class_table(const Model &m, const std::string &where) {
  auto known = [&](std::int64_t label, const char *what) {
    if (std::find(m.classes.begin(), m.classes.end(), label) == m.classes.end())
      fail(where, std::string(what) + " of class " + std::to_string(label) +
                      " is given, but the model has no such class");
  };
  for (const auto &[label, name] : m.class_names) {
    known(label, "a name");
    // The limit counts bytes, not characters: an accented letter takes two or more in UTF-8.
    if (name.empty() || name.size() > 200)
      fail(where, "the name of class " + std::to_string(label) + " must hold 1 to 200 bytes");
    // Taken as unsigned char because a signed char would make every byte of a multi-byte UTF-8
    // character negative, and so smaller than 0x20.
    for (const unsigned char c : name)
      if (c < 0x20 || c == 0x7f)
        fail(where, "the name of class " + std::to_string(label) + " holds a control character");
    if (!is_utf8(name)) fail(where, "the name of class " + std::to_string(label) + " is not UTF-8");
  }
  for (const auto &[label, colour] : m.class_colours) {
    known(label, "a colour");
    if (!is_colour(colour))
      fail(where,
           "the colour of class " + std::to_string(label) + " is \"" + colour + "\", not #rrggbb");
  }
}

void check_extra(const Model &m, const std::string &where) {
  if (m.extra.empty()) return;
  // Only "class_labels" is looked at more closely; other keys may hold anything within the depth
  // limit.
  const json j = parse_object(m.extra);
  if (!j.is_object()) fail(where, "the extra metadata is not a JSON object of at most 64 levels");
  // Counted against the classes, not the output columns, which differ for one-vs-one.
  if (const auto it = j.find("class_labels"); it != j.end())
    check_class_labels(*it, m.outputs(), where);
}

}  // namespace

// Each step throws at its first fault, so only one is reported. encode_npz calls this before it
// writes and decode_npz after it has read, so a model that breaks these rules neither gets into a
// file nor comes out of one.
void Model::validate(const std::string &where) const {
  check_names(*this, where);
  check_shapes(*this, where);
  check_numbers(*this, where);
  check_features(*this, where);
  check_classes_and_pixels(*this, where);
  check_class_table(*this, where);
  check_extra(*this, where);
}

std::string encode_npz(const Model &m) { return encode_npz(m, {}); }

std::string encode_npz(const Model &m, const std::vector<NpzArray> &extra) {
  // Runs first because the rest depends on it: the shapes below are taken from the sizes without
  // another check, and metadata_of parses extra. The default "model" prefix is the one save_npz
  // replaces.
  m.validate();
  const std::uint64_t L = m.neurons(), K = m.outputs(), d = m.bands;
  const std::string meta = metadata_of(m).dump(1);
  // This list owns the bytes that libzip will read, so it has to live until zip_close. It is
  // completed, extra members included, before the first source points into it, since growing the
  // vector could move the strings.
  std::vector<std::pair<std::string, std::string>> members = {
      {"input_weights.npy", npy_member(m.input_weights, {L, d})},
      {"biases.npy", npy_member(m.biases, {L})},
      {"output_weights.npy", npy_member(m.output_weights, {L, m.output_columns()})},
      {"classes.npy", npy_member(m.classes, {K})},
      {"scale_offset.npy", npy_member(m.scale_offset, {m.scale_offset.size()})},
      {"scale_factor.npy", npy_member(m.scale_factor, {m.scale_factor.size()})},
      {"training_pixels.npy", npy_member(m.training_pixels, {m.training_pixels.size()})},
      {"metadata.npy",
       npy_member(std::vector<std::uint8_t>(meta.begin(), meta.end()), {meta.size()})},
      {"pca_mean.npy", npy_member(m.features.pca_mean, {m.features.pca_mean.size()})},
      {"pca_components.npy", npy_member(m.features.pca_components,
                                        {m.features.pca_mean.empty() ? 0 : m.features.components(),
                                         m.features.input_bands})},
  };
  // Values and shape come from the caller and are not covered by validate(). An empty shape has a
  // product of 1 and so needs exactly one value.
  for (const NpzArray &a : extra) {
    std::uint64_t count = 1;
    for (const std::uint64_t n : a.shape) count *= n;
    if (count != a.values.size() || a.shape.size() > 2)
      throw ModelError("model: member " + a.name + " does not have the values of its shape");
    // decode_npz looks members up by name and passes over these; decode_npz_member reads them
    // back.
    members.emplace_back(a.name + ".npy", npy_member(a.values, a.shape));
  }

  ZipErrorText err;
  // A source without data, which serves as a growing buffer in memory: the archive is written into
  // it and its bytes are read back below.
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &err.e));
  if (!buffer) throw ModelError("model: cannot make a zip buffer: " + err.text());
  zip_source_keep(buffer.get());  // the archive's close must leave it to us
  Zip zip(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err.e));
  if (!zip) {
    zip_source_free(buffer.get());  // the reference the archive did not take
    throw ModelError("model: cannot make a zip archive: " + err.text());
  }
  for (const auto &[name, bytes] : members) {
    // The principal components' members only for a model that has them.
    if (m.features.pca_mean.empty() && name.rfind("pca_", 0) == 0) continue;
    // The member's bytes outlive zip_close, where libzip reads them.
    zip_source_t *src = zip_source_buffer(zip.get(), bytes.data(), bytes.size(), 0);
    const zip_int64_t index =
        src ? zip_file_add(zip.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
    // to free. A source that could not be made also ends here, with index -1.
    if (index < 0) {
      if (src) zip_source_free(src);
      throw ModelError("model: cannot add " + name + ": " + zip_strerror(zip.get()));
    }
    // The weights are random doubles, which deflate does not shrink.
    zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  // Nothing is written until this call. On success it frees the handle, hence the release below;
  // on failure the archive stays open, so its error text can be read and the deleter discards it.
  if (zip_close(zip.get()) != 0)
    throw ModelError(std::string("model: cannot write the zip archive: ") +
                     zip_strerror(zip.get()));
  zip.release();  // closed

  zip_source_t *s = buffer.get();
  zip_stat_t st;
  zip_stat_init(&st);
  // The size is asked for after the close, when the buffer holds the finished archive. A source
  // has to be opened before it can be read.
  if (zip_source_stat(s, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(s) != 0)
    throw ModelError("model: cannot read the zip buffer back");
  std::string out(st.size, '\0');
  const zip_int64_t got = zip_source_read(s, out.data(), st.size);
  // Closed before the result is tested, so the failing path leaves it closed too.
  zip_source_close(s);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
    throw ModelError("model: cannot read the zip buffer back");
  return out;
}

void save_npz(const Model &model, const std::string &path) {
  std::string bytes;
  try {
    // The bytes are complete before any file is made, so an invalid model leaves nothing on disk
    // and the old file untouched.
    bytes = encode_npz(model);
  } catch (const ModelError &e) {
    const std::string what = e.what();
    // Replaces the prefix by the path: "model: the model has no class" becomes "PATH: the model
    // has no class".
    fail(path, what.substr(what.find(": ") + 2));
  }
  // The temporary lies in the same directory, hence normally on the same file system, where rename
  // replaces the target in one step: a reader sees the old file or the new one, never half of one.
  // mkstemp fills in the X's in place, so temp then holds the real name.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) fail(path, std::string("cannot create a file beside it: ") + std::strerror(errno));
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before anything was written; done has not moved, so the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, and the loop carries on with the rest. Zero counts
    // as a failure, or the loop might not end.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Kept here because the calls that follow can overwrite errno before the message is made.
  const int write_errno = errno;
  // mkstemp creates the file readable by its owner alone; 0644 lets others read the model.
  ok = ::fchmod(fd, 0644) == 0 && ok;
  // The call stands left of && ok so that it runs after a failure too; the other way round the
  // descriptor would leak.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // If ok is still true it was rename that failed, and its errno is current. It is read before
    // unlink, which may change it.
    const int e = ok ? errno : write_errno;
    ::unlink(temp.c_str());
    fail(path, std::string("cannot write: ") + std::strerror(e));
  }
}

namespace {

// The archive over bytes (which must outlive it).
Zip open_npz(std::string_view bytes, const std::string &where) {
  if (bytes.empty()) fail(where, "is empty, not a readable .npz (zip) file");
  ZipErrorText err;
  // The 0 tells libzip not to free the data, which stays the caller's; it is not copied either, so
  // the view must remain valid as long as the archive.
  Source src(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err.e));
  if (!src) fail(where, "cannot read: " + err.text());
  // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive while opening it. If
  // opening fails, src still owns the source and frees it.
  Zip zip(zip_open_from_source(src.get(), ZIP_RDONLY | ZIP_CHECKCONS, &err.e));
  if (!zip) fail(where, "not a readable .npz (zip) file: " + err.text());
  src.release();  // the archive owns it now
  return zip;
}

// The metadata member, parsed: a JSON object.
json read_metadata(zip_t *zip, const std::string &where, std::uint64_t size) {
  std::vector<std::uint64_t> shape;
  // No sizes are known before the metadata is read, so any shape is let through here; kMaxMetadata
  // is what limits the inflating, and the dimension is checked afterwards.
  const auto any = [](const std::vector<std::uint64_t> &) {};
  const std::vector<std::uint8_t> meta_bytes =
      read_array<std::uint8_t>(zip, where, "metadata", size, shape, any, kMaxMetadata);
  if (shape.size() != 1)
    fail(where, "member metadata.npy has shape " + shape_text(shape) + ", one dimension expected");
  const json meta = parse_object(meta_bytes);
  if (!meta.is_object()) fail(where, "the metadata is not a JSON object of at most 64 levels");
  return meta;
}

// The model's class names and colours (label -> text), when present.
void decode_class_tables(const json &meta, const std::string &where, Model &m) {
  // Runs the same steps for both tables, each key paired with the map it fills. A missing key
  // leaves its map empty. Whether a label is one of the model's classes is left to validate(),
  // because the classes have not been read yet.
  for (const auto &[key, into] : {std::pair<const char *, std::map<std::int64_t, std::string> *>{
                                      "class_names", &m.class_names},
                                  {"class_colours", &m.class_colours}}) {
    const auto it = meta.find(key);
    if (it == meta.end()) continue;
    if (!it->is_object()) fail(where, std::string("metadata '") + key + "' is not a JSON object");
    for (const auto &[label, value] : it->items()) {
      std::int64_t number = 0;
      // Taking only the canonical spelling means that two different keys cannot name the same
      // label and overwrite each other.
      if (!parse_label(label, number))
        fail(where, std::string("metadata '") + key + "' has the key \"" + label +
                        "\", which is not a class label");
      if (!value.is_string())
        fail(where, std::string("metadata '") + key + "' of class " + label + " is " +
                        value.dump() + ", not a text");
      (*into)[number] = value.get<std::string>();
    }
  }
}

// The optional sections: extra, weights, features, split. Returns the
// number of principal components the features hold.
std::uint64_t decode_sections(const json &meta, const std::string &where, Model &m) {
  if (const auto it = meta.find("extra"); it != meta.end()) {
    if (!it->is_object()) fail(where, "metadata 'extra' is not a JSON object");
    // Written out afresh, so spacing may differ from the text that was saved.
    m.extra = it->dump();
  }
  // Without this section the model keeps its defaults, the plug-in's draw and scale 0; metadata_of
  // leaves the section out for that draw.
  if (const auto it = meta.find("weights"); it != meta.end()) {
    if (!it->is_object()) fail(where, "metadata 'weights' is not a JSON object");
    m.weight_draw = named_field(*it, where, "draw", kDraws);
    m.weight_scale = field<double>(*it, where, "scale");
  }
  std::uint64_t pca = 0;
  if (const auto it = meta.find("features"); it != meta.end()) {
    if (!it->is_object()) fail(where, "metadata 'features' is not a JSON object");
    m.features.input_bands = field<std::uint64_t>(*it, where, "input_bands");
    pca = field<std::uint64_t>(*it, where, "pca");
    // Catches only the complaint of parse_spatial. A ModelError from field is not an
    // invalid_argument, so it passes through with its own message.
    try {
      parse_spatial(field<std::string>(*it, where, "spatial"), m.features);
    } catch (const std::invalid_argument &e) {
      fail(where, std::string("metadata 'features': ") + e.what());
    }
    if (m.features.input_bands == 0) fail(where, "metadata 'features' has no input band");
  }
  if (const auto it = meta.find("multiclass"); it != meta.end())
    m.multiclass = named_field(meta, where, "multiclass", kMulticlass);
  if (const auto it = meta.find("split"); it != meta.end()) {
    if (!it->is_object()) fail(where, "metadata 'split' is not a JSON object");
    m.split_blocks = field<std::uint64_t>(*it, where, "blocks");
  }
  return pca;
}

// The array members, each shape checked against the metadata and the
// members read before it, before its samples are inflated.
void read_members(zip_t *zip, const std::string &where, std::uint64_t size, const json &meta,
                  std::uint64_t pca, Model &m) {
  // The metadata's sizes bound every member: each shape is checked before
  // the member's samples are inflated.
  const std::uint64_t L = field<std::uint64_t>(meta, where, "neurons");
  m.bands = field<std::uint64_t>(meta, where, "bands");
  const std::uint64_t scales = m.scaling == Scaling::Global ? 1 : m.bands;
  const std::string scale_why =
      m.scaling == Scaling::Global ? "global scaling" : "band scaling, one per band";
  // Makes the check for a shape known in advance. The returned function copies name, expected and
  // why, since the parameters are gone once this lambda returns; where outlives it and is held by
  // reference.
  const auto exactly = [&](const char *name, std::vector<std::uint64_t> expected,
                           const std::string &why) {
    return [&where, name, expected, why](const std::vector<std::uint64_t> &got) {
      expect_shape(where, name, got, expected, why);
    };
  };
  // read_array hands every shape back, but only c_shape is used afterwards, for the number of
  // classes.
  std::vector<std::uint64_t> w_shape, b_shape, o_shape, c_shape, so_shape, sf_shape, t_shape;
  m.input_weights = read_array<double>(
      zip, where, "input_weights", size, w_shape, [&](const std::vector<std::uint64_t> &got) {
        // The number of dimensions is tested first, so that got[0] and got[1] exist in the next
        // test.
        if (got.size() != 2)
          fail(where, "member input_weights.npy has shape " + shape_text(got) +
                          ", (neurons, bands) expected");
        if (got[0] != L || got[1] != m.bands)
          fail(where, "metadata 'bands' and 'neurons' do not match the shape of input_weights " +
                          shape_text(got));
      });
  m.biases = read_array<double>(zip, where, "biases", size, b_shape,
                                exactly("biases", {L}, "one per neuron of input_weights"));
  m.classes = read_array<std::int64_t>(
      zip, where, "classes", size, c_shape, [&](const std::vector<std::uint64_t> &got) {
        // The expected shape is built from the array's own length, so any length passes but only
        // with one dimension: (3, 2) is compared with (3,) and refused, and a scalar's () with
        // (0,).
        expect_shape(where, "classes", got, {got.empty() ? 0 : got[0]}, "one dimension");
      });
  // The check just made guarantees that there is one dimension to read.
  const std::uint64_t K = c_shape[0];
  // Four classes need 4 * 3 / 2 = 6 columns for one-vs-one and 4 otherwise. With no class K - 1
  // wraps around, but the product with 0 is still 0, and validate() refuses such a model.
  const bool pairs = m.multiclass == Multiclass::OneVsOne;
  m.output_weights = read_array<double>(
      zip, where, "output_weights", size, o_shape,
      exactly("output_weights", {L, pairs ? K * (K - 1) / 2 : K},
              pairs ? "neurons of input_weights x class pairs" : "neurons of input_weights x classes"));
  m.scale_offset = read_array<double>(zip, where, "scale_offset", size, so_shape,
                                      exactly("scale_offset", {scales}, scale_why));
  m.scale_factor = read_array<double>(zip, where, "scale_factor", size, sf_shape,
                                      exactly("scale_factor", {scales}, scale_why));
  const long double scene = static_cast<long double>(m.scene_rows) * m.scene_cols;
  m.training_pixels = read_array<std::int64_t>(
      zip, where, "training_pixels", size, t_shape, [&](const std::vector<std::uint64_t> &got) {
        expect_shape(where, "training_pixels", got, {got.empty() ? 0 : got[0]}, "one dimension");
        // Training pixels are distinct, so there cannot be more of them than the scene has; this
        // is tested before they are inflated. The line above has made sure that got[0] exists. The
        // indices themselves are checked in validate().
        if (static_cast<long double>(got[0]) > scene)
          fail(where, "member training_pixels.npy holds " + std::to_string(got[0]) +
                          " pixels, more than the training scene's " +
                          std::to_string(m.scene_rows) + " x " + std::to_string(m.scene_cols));
      });
  // With a count of 0 the two members are not looked for and pca_mean stays empty, the state from
  // which metadata_of writes 0 again.
  if (pca) {
    std::vector<std::uint64_t> pm_shape, pc_shape;
    const std::uint64_t d = m.features.input_bands;
    m.features.pca_mean = read_array<double>(zip, where, "pca_mean", size, pm_shape,
                                             exactly("pca_mean", {d}, "one per input band"));
    m.features.pca_components =
        read_array<double>(zip, where, "pca_components", size, pc_shape,
                           exactly("pca_components", {pca, d}, "components x input bands"));
  }
}

}  // namespace

Model decode_npz(std::string_view bytes, const std::string &where) {
  // The order of the steps matters: scaling, the multiclass scheme, the scene's size and the
  // number of components must be in the model or at hand before read_members, which derives the
  // allowed shapes from them.
  Zip zip = open_npz(bytes, where);
  const std::uint64_t size = bytes.size();
  const json meta = read_metadata(zip.get(), where, size);
  Model m;
  // Checked before any other field, so a file of another version is refused for its version and
  // not for some field it lacks.
  const auto version = field<std::int64_t>(meta, where, "format_version");
  if (version != kModelFormatVersion)
    fail(where, "format version " + std::to_string(version) +
                    " is not known (this library reads version " +
                    std::to_string(kModelFormatVersion) + ")");
  m.activation = named_field(meta, where, "activation", kActivations);
  m.scaling = named_field(meta, where, "scaling", kScalings);
  m.solver = named_field(meta, where, "solver", kSolvers);
  m.ridge = field<double>(meta, where, "ridge");
  m.seed = field<std::uint64_t>(meta, where, "seed");
  m.scene_rows = field<std::uint64_t>(meta, where, "scene_rows");
  m.scene_cols = field<std::uint64_t>(meta, where, "scene_cols");
  m.tool_version = field<std::string>(meta, where, "tool_version");
  m.created = field<std::string>(meta, where, "created");
  decode_class_tables(meta, where, m);
  const std::uint64_t pca = decode_sections(meta, where, m);
  read_members(zip.get(), where, size, meta, pca, m);
  // Reading has settled dtypes and shapes; the values, duplicates, names and the fit between
  // features and network are checked only here.
  m.validate(where);
  return m;
}

Model load_npz(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
  // Closes the descriptor on every way out, including the exceptions that fail throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
  // Opening a directory for reading succeeds, so it has to be recognised here to get a clear
  // message.
  if (S_ISDIR(st.st_mode)) fail(path, "is a directory, not a model file");
  // A regular file is read whole at its size; anything else (a pipe, a
  // process substitution) cannot seek and is read whole as it comes, up to
  // kMaxStreamed bytes.
  constexpr std::uint64_t kMaxStreamed = std::uint64_t{2} << 30;
  const bool regular = S_ISREG(st.st_mode);
  std::string bytes;
  // Only saves regrowing the string. The loop reads to the end of the file whatever this size
  // says.
  if (regular) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char block[1 << 16];
  for (;;) {
    // A zip starts with a local file header (or, empty, the end record):
    // anything else, a scene given in the model's place say, is refused
    // after its first bytes.
    const std::size_t want = bytes.size() < 4 ? 4 - bytes.size() : sizeof block;
    const ssize_t n = ::read(fd, block, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
    // An input shorter than 4 bytes leaves the loop here without the signature test, and open_npz
    // has to refuse it.
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
    // Until 4 bytes are held, each read asks only for what is missing, so the size is exactly 4
    // once even when a pipe delivers single bytes, and the test is not skipped.
    if (bytes.size() == 4 && bytes.compare(0, 4, "PK\x03\x04") != 0 &&
        bytes.compare(0, 4, "PK\x05\x06") != 0)
      fail(path, "not a readable .npz (zip) file: it does not start as a zip archive");
    // Tested after each block, so a stream goes past the limit by at most one block of 65536 bytes
    // before it is refused.
    if (!regular && bytes.size() > kMaxStreamed)
      fail(path, "more than " + std::to_string(kMaxStreamed >> 30) +
                     " GiB read from a stream: not a model file");
  }
  return decode_npz(bytes, path);
}

}  // namespace elm

namespace elm {

// Opens the archive anew on each call and reads this one member, without decoding or validating
// the model around it. The shape is compared before the samples are inflated; got is there only
// because read_array returns it.
std::vector<double> decode_npz_member(std::string_view bytes, const std::string &where,
                                      const std::string &name,
                                      const std::vector<std::uint64_t> &shape) {
  Zip zip = open_npz(bytes, where);
  std::vector<std::uint64_t> got;
  return read_array<double>(zip.get(), where, name, bytes.size(), got,
                            [&](const std::vector<std::uint64_t> &s) {
                              expect_shape(where, name.c_str(), s, shape, "the metadata's sizes");
                            });
}

}  // namespace elm

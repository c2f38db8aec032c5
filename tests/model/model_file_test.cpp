// The model file: round trip, and a table of broken files the loader must
// refuse with a message naming the file and the problem.
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "model.hpp"
#include "npy.hpp"
#include "same_model.hpp"

namespace {

// A valid model with 3 bands, 4 neurons and 2 classes, hence 12 input weights, 4 biases and 8
// output weights. The messages expected in kBroken quote these sizes, and its edits search for
// these values in the metadata, so a change here has to be carried over there.
elm::Model small_model() {
  elm::Model m;
  m.activation = elm::Activation::Tanh;
  m.scaling = elm::Scaling::Band;
  m.solver = elm::Solver::Chain;
  m.ridge = 1e-3;
  m.seed = 18446744073709551557ull;  // above 2^63: must survive JSON
  m.bands = 3;
  m.classes = {7, -2};
  for (int i = 0; i < 12; ++i) m.input_weights.push_back(0.1 * i - 0.55);
  m.biases = {0.25, 0.5, 0.125, 1.0 / 3.0};
  for (int i = 0; i < 8; ++i) m.output_weights.push_back(std::ldexp(1.0 + i, -i));
  m.scale_offset = {1.5, 2.5, -3.0};
  m.scale_factor = {0.5, 0.25, 2.0};
  // The scene has 3 x 4 pixels numbered from 0, so 11 is the last one allowed.
  m.training_pixels = {11, 3, 0};
  m.scene_rows = 3;
  m.scene_cols = 4;
  m.tool_version = "test";
  m.created = "2026-12-23T00:00:00Z";
  m.extra = R"({"note":"ünïcode"})";
  m.class_names = {{7, "Maïze"}};
  m.class_colours = {{-2, "#00ff7F"}};
  return m;
}

// The members of an archive, by name, and an archive made of members.
using Members = std::map<std::string, std::string>;

// Libzip only borrows the bytes, so they must outlive the open archive. An archive that cannot be
// opened gives an empty map.
Members members_of(const std::string &bytes) {
  Members out;
  zip_source_t *src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, nullptr);
  zip_t *z = zip_open_from_source(src, ZIP_RDONLY, nullptr);
  for (zip_int64_t i = 0; z && i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    // The size is that of the inflated member, so one read into a string of that length takes it
    // all.
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t *f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  // Discarding closes the archive without trying to write anything back.
  if (z) zip_discard(z);
  return out;
}

std::string zip_of(const Members &members) {
  zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, nullptr);
  // Closing the archive gives up its hold on the source. This extra reference keeps the buffer
  // alive so that the finished bytes can be read from it, and zip_source_free below releases it.
  zip_source_keep(buffer);
  zip_t *z = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
  // The member data is borrowed, not copied, and is read only when the archive is closed. The loop
  // must therefore refer to the map's own strings; copies made in the loop would be gone by then.
  for (const auto &[name, data] : members)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0);
  // The archive is written here, so its size can be asked for only afterwards.
  zip_close(z);
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  std::string out(st.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

// The shape is not checked against the number of values, and the data are written in the machine's
// own byte order.
template <class T>
std::string npy_of(const std::vector<T> &v, const std::vector<std::uint64_t> &shape) {
  std::string out = elm::npy::make_header(elm::npy::descr_of<T>(), shape);
  out.append(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
  return out;
}

// Replaces the first occurrence of a text in the metadata, which is JSON stored as an array of
// bytes. The .npy header is taken off and made anew, so its length always fits the edited text.
// When the text is not found the metadata stay valid, and the broken-file test then fails with
// "accepted".
std::string metadata_with(const std::string &members_meta, const std::string &from,
                          const std::string &to) {
  const std::string meta = members_meta.substr(elm::npy::parse_header(members_meta).data_offset);
  std::string text = meta;
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return npy_of(std::vector<std::uint8_t>(text.begin(), text.end()), {text.size()});
}

struct BrokenCase {
  const char *name;
  std::function<std::string(const std::string &good)> make;
  // It should be distinctive enough to show that the intended check refused the file and not
  // another one.
  const char *problem;  // a part of the message
};

// Unpacks the good file, changes its members and packs them again, so that checksums and sizes in
// the archive agree with the edited data and the loader gets as far as the edit.
std::string edited(const std::string &good, const std::function<void(Members &)> &edit) {
  Members m = members_of(good);
  edit(m);
  return zip_of(m);
}

// The model with its extra metadata holding class_labels (a JSON text).
std::string with_labels(const std::string &good, const std::string &labels) {
  // The labels go in as raw JSON, which lets a case pass null, a nested list or a bare number. The
  // note is replaced because no check depends on it.
  return edited(good, [&](Members &m) {
    m["metadata.npy"] =
        metadata_with(m["metadata.npy"], "\"note\": \"ünïcode\"", "\"class_labels\": " + labels);
  });
}

// Each edit aims at one rule and leaves the rest of the file as it was where it can, since an
// earlier check that failed would give another message than the one expected.
const std::vector<BrokenCase> kBroken = {
    {"NotAZip", [](const std::string &) { return std::string("not a zip at all"); },
     "not a readable .npz (zip) file"},
    {"Empty", [](const std::string &) { return std::string(); }, "not a readable .npz"},
    {"TruncatedZip", [](const std::string &g) { return g.substr(0, g.size() / 2); },
     "not a readable .npz"},
    {"CorruptedMember",
     [](const std::string &g) {
       std::string b = g;
       const auto at = b.find("\x93NUMPY");  // the first member's data
       // An exclusive or with a non-zero value changes the byte whatever it was. The archive's
       // directory, at its end, is untouched, so the file still opens and the damage shows only
       // when the member is read.
       b[at + 200] ^= 0x55;
       return b;
     },
     "is corrupted"},
    {"MissingMember",
     [](const std::string &g) { return edited(g, [](Members &m) { m.erase("biases.npy"); }); },
     "member biases.npy is missing"},
    {"NotNpy",
     [](const std::string &g) {
       return edited(g, [](Members &m) { m["classes.npy"] = "garbage"; });
     },
     "member classes.npy: not a NumPy .npy file"},
    {"WrongDtype",
     [](const std::string &g) {
       // The values and the shape are right for two classes, which leaves the type as the only
       // fault.
       return edited(g, [](Members &m) { m["classes.npy"] = npy_of<double>({7, -2}, {2}); });
     },
     "dtype '<f8', 'i8' expected"},
    {"WrongShape",
     [](const std::string &g) {
       // The member agrees with itself; it is the four neurons of input_weights that it
       // contradicts.
       return edited(g, [](Members &m) { m["biases.npy"] = npy_of<double>({1, 2, 3}, {3}); });
     },
     "biases.npy has shape (3,), (4,) expected"},
    {"ShortData",
     [](const std::string &g) {
       // Eight bytes are one double: the header still promises four values, 32 bytes, and 24 are
       // left.
       return edited(g, [](Members &m) { m["biases.npy"].resize(m["biases.npy"].size() - 8); });
     },
     "holds 24 bytes of data, its shape (4,) needs 32"},
    {"HugeShape",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // At 8 bytes each, 2^62 values need 2^65 bytes, which wraps to 0 in 64 bits. A plain
         // product would therefore seem to fit in the 8 bytes given, so the loader has to guard
         // against the overflow.
         m["biases.npy"] = elm::npy::make_header("<f8", {1ull << 62}) + std::string(8, '\0');
       });
     },
     "is more than the member holds"},
    {"ScalingMismatch",
     [](const std::string &g) {
       // Band scaling needs one offset for each of the three bands.
       return edited(g, [](Members &m) { m["scale_offset.npy"] = npy_of<double>({0.0}, {1}); });
     },
     "scale_offset.npy has shape (1,), (3,) expected (band scaling"},
    {"NaNWeight",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         std::vector<double> w(12, 0.5);
         // The index in the message counts through the flattened array: 5 is the last band of the
         // second neuron.
         w[5] = std::nan("");
         m["input_weights.npy"] = npy_of(w, {4, 3});
       });
     },
     "input_weights[5] is not finite"},
    {"InfiniteScale",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         m["scale_factor.npy"] = npy_of<double>({1, HUGE_VAL, 1}, {3});
       });
     },
     "scale_factor[1] is not finite"},
    {"DuplicateClasses",
     [](const std::string &g) {
       return edited(g, [](Members &m) { m["classes.npy"] = npy_of<std::int64_t>({4, 4}, {2}); });
     },
     "class 4 appears twice"},
    {"PixelOutsideScene",
     [](const std::string &g) {
       // Pixel 12 is the first one past the end of a scene of 12.
       return edited(
           g, [](Members &m) { m["training_pixels.npy"] = npy_of<std::int64_t>({12}, {1}); });
     },
     "training pixel 12 lies outside the training scene of 3 x 4 pixels"},
    {"UnknownVersion",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         m["metadata.npy"] =
             metadata_with(m["metadata.npy"], "\"format_version\": 1", "\"format_version\": 2");
       });
     },
     "format version 2 is not known"},
    {"UnknownActivation",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         m["metadata.npy"] = metadata_with(m["metadata.npy"], "\"tanh\"", "\"relu\"");
       });
     },
     "metadata 'activation' is \"relu\", which is not known"},
    {"MetadataNotJson",
     [](const std::string &g) {
       // The first brace is the one that opens the whole object, so the text no longer starts as
       // one.
       return edited(
           g, [](Members &m) { m["metadata.npy"] = metadata_with(m["metadata.npy"], "{", "["); });
     },
     "the metadata is not a JSON object"},
    {"MetadataTooDeep",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // The brackets are balanced, so this is well-formed JSON. Only a limit on depth refuses
         // it, and a parser that recursed without one could exhaust the stack.
         m["metadata.npy"] = metadata_with(m["metadata.npy"], "\"format_version\"",
                                           "\"deep\": " + std::string(100000, '[') +
                                               std::string(100000, ']') + ", \"format_version\"");
       });
     },
     "the metadata is not a JSON object of at most 64 levels"},
    {"MetadataMissingKey",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // The text remains valid JSON with as many keys as before, so the refusal must come from
         // looking up the key.
         m["metadata.npy"] = metadata_with(m["metadata.npy"], "\"seed\"", "\"sead\"");
       });
     },
     "metadata has no 'seed'"},
    {"NegativeSeed",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         m["metadata.npy"] =
             metadata_with(m["metadata.npy"], "\"seed\": 18446744073709551557", "\"seed\": -1");
       });
     },
     "metadata 'seed' is -1, not a valid value"},
    {"NameOfAnUnknownClass",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // The start of the name is part of the search, so that only the key in class_names can
         // match. It stops before the ï, leaving the accented letter alone.
         m["metadata.npy"] = metadata_with(m["metadata.npy"], "\"7\": \"Ma", "\"8\": \"Ma");
       });
     },
     "a name of class 8 is given, but the model has no such class"},
    {"NameKeyNotALabel",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // Read as a number, 07 would pass for class 7. Only the label's plain form is accepted,
         // which also keeps two keys from naming the same class.
         m["metadata.npy"] = metadata_with(m["metadata.npy"], "\"7\": \"Ma", "\"07\": \"Ma");
       });
     },
     "metadata 'class_names' has the key \"07\", which is not a class label"},
    {"NameNotText",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         m["metadata.npy"] = metadata_with(m["metadata.npy"], "\"Maïze\"", "3");
       });
     },
     "metadata 'class_names' of class 7 is 3, not a text"},
    {"BadColour",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // The length and the leading # stay right; only the last digit is not hexadecimal.
         m["metadata.npy"] = metadata_with(m["metadata.npy"], "#00ff7F", "#00ff7G");
       });
     },
     "the colour of class -2 is \"#00ff7G\", not #rrggbb"},
    // Sizes: every member is bounded by the metadata, the members before it
    // and what deflate can do to random weights, before it is inflated.
    {"WeightsThatInflate",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // The header still gives the proper shape, followed by 4194304 zero bytes; with the 128
         // bytes of the header that makes the 4194432 in the message. Zeros deflate to very
         // little, so the claim is out of proportion to the compressed size.
         m["input_weights.npy"] = elm::npy::make_header("<f8", {4, 3}) + std::string(4 << 20, '\0');
       });
     },
     "member input_weights.npy claims 4194432 bytes from"},
    {"MetadataThatInflates",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // The padding alone is 17825792 bytes, above the limit of 16777216 (16 << 20). The JSON
         // is valid and the loader must refuse it by its claimed size.
         m["metadata.npy"] = metadata_with(m["metadata.npy"], "\"seed\"",
                                           "\"pad\": \"" + std::string(17 << 20, ' ') + "\", \"seed\"");
       });
     },
     "member metadata.npy claims 17826309 bytes, more than the 16777216 its kind may take"},
    {"NeuronsOfTheMetadata",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // The number in the metadata must be held against the real shape of the weights and not
         // be relied on for sizes by itself.
         m["metadata.npy"] =
             metadata_with(m["metadata.npy"], "\"neurons\": 4", "\"neurons\": 400000000");
       });
     },
     "metadata 'bands' and 'neurons' do not match the shape of input_weights (4, 3)"},
    {"TrainingPixelsBeyondTheScene",
     [](const std::string &g) {
       return edited(g, [](Members &m) {
         // Pixel 0 lies within the scene, so each value passes by itself; it is the count, 13 for
         // 12 pixels, that is refused.
         m["training_pixels.npy"] = npy_of<std::int64_t>(std::vector<std::int64_t>(13, 0), {13});
       });
     },
     "holds 13 pixels, more than the training scene's 3 x 4"},
    // The Python estimator's labels, held to the rules of classes.
    {"ClassLabelsTwice", [](const std::string &g) { return with_labels(g, "[\"a\", \"a\"]"); },
     "metadata 'class_labels' has \"a\" twice"},
    {"ClassLabelsNumbersTwice", [](const std::string &g) { return with_labels(g, "[1, 1.0]"); },
     "metadata 'class_labels' has 1"},
    {"ClassLabelNull", [](const std::string &g) { return with_labels(g, "[\"a\", null]"); },
     "metadata 'class_labels' [1] is null, not a label (a string or a number)"},
    {"ClassLabelList", [](const std::string &g) { return with_labels(g, "[[1], 2]"); },
     "metadata 'class_labels' [0] is [1], not a label"},
    {"ClassLabelBoolean", [](const std::string &g) { return with_labels(g, "[true, 2]"); },
     "metadata 'class_labels' [0] is true, not a label"},
    {"ClassLabelsAText", [](const std::string &g) { return with_labels(g, "\"ab\""); },
     "metadata 'class_labels' is \"ab\", not a list of labels"},
    {"ClassLabelsANumber", [](const std::string &g) { return with_labels(g, "7"); },
     "metadata 'class_labels' is 7, not a list of labels"},
    {"ClassLabelsTooFew", [](const std::string &g) { return with_labels(g, "[\"a\"]"); },
     "metadata 'class_labels' has 1 values for 2 classes"},
};

class BrokenFile : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFile, IsRefusedNamingFileAndProblem) {
  // Every case starts from a freshly encoded good model, so no edit can affect another case. An
  // exception of another type is not caught here and fails the test as well.
  const std::string bytes = GetParam().make(elm::encode_npz(small_model()));
  try {
    elm::decode_npz(bytes, "m.npz");
    FAIL() << "accepted";
  } catch (const elm::ModelError &e) {
    const std::string what = e.what();
    // A find at position 0 means that the message starts with the name given to decode_npz.
    EXPECT_EQ(what.rfind("m.npz: ", 0), 0u) << what;
    EXPECT_NE(what.find(GetParam().problem), std::string::npos) << what;
  }
}

// The case names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Loader, BrokenFile, ::testing::ValuesIn(kBroken),
                         [](const auto &info) { return std::string(info.param.name); });

// The ridge is compared exactly, without a tolerance, as the file has to give back the same bits.
void expect_same(const elm::Model &a, const elm::Model &b) {
  EXPECT_EQ(a.activation, b.activation);
  EXPECT_EQ(a.scaling, b.scaling);
  EXPECT_EQ(a.solver, b.solver);
  EXPECT_EQ(a.ridge, b.ridge);
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.bands, b.bands);
  expect_same_network(a, b);
  EXPECT_EQ(a.scene_rows, b.scene_rows);
  EXPECT_EQ(a.scene_cols, b.scene_cols);
  EXPECT_EQ(a.tool_version, b.tool_version);
  EXPECT_EQ(a.created, b.created);
  EXPECT_EQ(a.extra, b.extra);
  EXPECT_EQ(a.class_names, b.class_names);
  EXPECT_EQ(a.class_colours, b.class_colours);
}

TEST(ModelFile, RoundTripsEveryField) {
  const elm::Model m = small_model();
  expect_same(elm::decode_npz(elm::encode_npz(m), "m.npz"), m);
}

// A one-vs-one model: its scheme in the metadata, one output column per
// pair of classes; a file whose columns are the classes' is refused.
TEST(ModelFile, OneVsOneKeepsItsSchemeAndPairColumns) {
  elm::Model m = small_model();
  // Four classes make 4 * 3 / 2 = 6 pairs, so the number of columns tells the two schemes apart;
  // with three classes both would have 3. Classes 7 and -2 are kept because the model's name and
  // colour refer to them.
  m.classes = {7, -2, 5, 9};
  m.multiclass = elm::Multiclass::OneVsOne;
  m.output_weights.assign(4 * 6, 0.0);
  for (std::size_t i = 0; i < m.output_weights.size(); ++i) m.output_weights[i] = 0.5 * i - 1.0;
  const std::string bytes = elm::encode_npz(m);
  const elm::Model back = elm::decode_npz(bytes, "m.npz");
  EXPECT_EQ(back.multiclass, elm::Multiclass::OneVsOne);
  expect_same(back, m);
  EXPECT_EQ(elm::decode_npz(elm::encode_npz(small_model()), "m.npz").multiclass,
            elm::Multiclass::OneVsRest);

  const std::string unknown = edited(bytes, [](Members &z) {
    z["metadata.npy"] = metadata_with(z["metadata.npy"], "\"ovo\"", "\"ovx\"");
  });
  // A 4 x 4 matrix would be right for one column per class, so the loader must take the scheme
  // into account when it checks the shape.
  const std::string per_class = edited(bytes, [](Members &z) {
    z["output_weights.npy"] = npy_of(std::vector<double>(16, 0.0), {4, 4});
  });
  for (const auto &[file, problem] :
       std::vector<std::pair<std::string, std::string>>{
           {unknown, "metadata 'multiclass' is \"ovx\", which is not known"},
           {per_class, "neurons of input_weights x class pairs"}}) {
    try {
      elm::decode_npz(file, "m.npz");
      // Unlike FAIL, this does not leave the test, so the second file is still tried.
      ADD_FAILURE() << "accepted: " << problem;
    } catch (const elm::ModelError &e) {
      EXPECT_NE(std::string(e.what()).find(problem), std::string::npos) << e.what();
    }
  }
}

TEST(ModelFile, ReadsFortranOrderAndBigEndianMembers) {
  // What numpy.savez writes for a transposed or byte-swapped array.
  const elm::Model m = small_model();
  Members members = members_of(elm::encode_npz(m));
  std::string w = elm::npy::make_header("<f8", {4, 3});
  const auto f = w.find("False, ");
  // Both texts are 7 characters long, so the header keeps its length and the data offset stays
  // right.
  w.replace(f, 7, "True,  ");
  // Fortran order stores a column at a time, so the neuron index runs fastest, while the model
  // keeps its weights a row at a time.
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 4; ++i) {
      const double v = m.input_weights[i * 3 + j];
      w.append(reinterpret_cast<const char *>(&v), 8);
    }
  members["input_weights.npy"] = w;
  std::string c = elm::npy::make_header(">i8", {2});
  for (const std::int64_t v : m.classes) {
    // On a little-endian machine the swap puts the highest byte first in memory, as the '>' in the
    // type says. The bits are swapped as unsigned, which leaves the sign of -2 out of it.
    const std::uint64_t be = __builtin_bswap64(static_cast<std::uint64_t>(v));
    c.append(reinterpret_cast<const char *>(&be), 8);
  }
  members["classes.npy"] = c;
  expect_same(elm::decode_npz(zip_of(members), "m.npz"), m);
}

TEST(ModelFile, SaveRefusesAnInvalidModelAndLeavesNoFile) {
  elm::Model m = small_model();
  // Three biases are left for four neurons, which the encoder must notice before a file is
  // created.
  m.biases.pop_back();
  const std::string path = ::testing::TempDir() + "/refused.npz";
  EXPECT_THROW(elm::save_npz(m, path), elm::ModelError);
  // The command test -e succeeds only if the path exists, so a non-zero status means that nothing
  // was left behind, not even a partial file.
  EXPECT_NE(std::system(("test -e " + path).c_str()), 0);
}

TEST(ModelFile, LoadRefusesAFileThatIsNoZipByItsFirstBytes) {
  const std::string path = ::testing::TempDir() + "/scene.npz";
  // The bytes form a sound .npy array under an .npz name, so it is the content that decides and
  // not the extension.
  write_all(path, elm::npy::make_header("<f8", {2}) + std::string(16, '\0'));
  try {
    elm::load_npz(path);
    FAIL();
  } catch (const elm::ModelError &e) {
    EXPECT_EQ(std::string(e.what()),
              path + ": not a readable .npz (zip) file: it does not start as a zip archive");
  }
  std::remove(path.c_str());
}

TEST(ModelFile, KeepsValidClassLabels) {
  elm::Model m = small_model();
  // There is one label for each of the two classes, and a string and a number may be mixed. The
  // text is compact because extra is compared character by character after the round trip.
  m.extra = R"({"class_labels":["b",2.5]})";
  expect_same(elm::decode_npz(elm::encode_npz(m), "m.npz"), m);
}

TEST(ModelFile, LoadNamesADirectory) {
  try {
    elm::load_npz(::testing::TempDir());
    FAIL();
  } catch (const elm::ModelError &e) {
    EXPECT_EQ(std::string(e.what()), ::testing::TempDir() + ": is a directory, not a model file");
  }
}

TEST(ModelFile, LoadReadsAPipeWhole) {
  const elm::Model m = small_model();
  const std::string bytes = elm::encode_npz(m);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_LT(bytes.size(), 65536u);  // fits the pipe's buffer: no writer thread needed
  // Everything is written before the load begins. The write end must then be closed, or the loader
  // would wait for more data and never see the end.
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // A pipe cannot seek or tell its size beforehand, so this passes only if the loader reads until
  // the end.
  expect_same(elm::load_npz("/dev/fd/" + std::to_string(fds[0])), m);
  ::close(fds[0]);
}

TEST(ModelFile, LoadNamesAMissingFile) {
  try {
    elm::load_npz("/nonexistent/m.npz");
    FAIL();
  } catch (const elm::ModelError &e) {
    // The whole message is compared, including the system's own text for the error.
    EXPECT_STREQ(e.what(), "/nonexistent/m.npz: cannot open: No such file or directory");
  }
}

}  // namespace

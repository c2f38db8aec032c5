// Partial sums of the training set as files, and their reduction to a model.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "model.hpp"

namespace elm {
namespace {

using json = nlohmann::json;

// Puts the name of the file or partial before the problem, so that an error raised while many are
// read or reduced says which one caused it.
[[noreturn]] void fail(const std::string &where, const std::string &problem,
                       Remedy remedy = Remedy::None) {
  throw ModelError(where + ": " + problem, remedy);
}

// encode_partial writes this key, decode_partial tells partial sums from a plain model by it, and
// reduce_partials erases it so that the finished model is not taken for partial sums.
constexpr const char *kKey = "partial_sums";

// Empty text is not valid JSON and would make json::parse throw, so it stands for an empty object
// that callers can search, extend or erase from.
json extra_of(const Model &m) {
  if (m.extra.empty()) return json::object();
  return json::parse(m.extra);
}

}  // namespace

// The folds are stacked by rows into three arrays beside the network. With L = 3, K = 2 and F = 2,
// gram is 6 x 3, rhs 6 x 2 and fold_stats 2 x 3.
std::string encode_partial(const PartialSums &p) {
  const Model &m = p.network;
  const std::uint64_t L = m.neurons(), K = m.outputs(), F = p.folds.size();
  if (F == 0) throw ModelError("partial sums: no fold");
  NpzArray gram{"gram", {}, {F * L, L}}, rhs{"rhs", {}, {F * L, K}}, stats{"fold_stats", {}, {F, 3}};
  for (const core::GramSums &f : p.folds) {
    // The stacked arrays carry no separators between folds, so one fold of another size would
    // shift every fold after it.
    if (static_cast<std::uint64_t>(f.L) != L || static_cast<std::uint64_t>(f.K) != K)
      throw ModelError("partial sums: a fold's sums are not of the network's sizes");
    gram.values.insert(gram.values.end(), f.G.begin(), f.G.end());
    rhs.values.insert(rhs.values.end(), f.B.begin(), f.B.end());
    stats.values.insert(stats.values.end(),
                        {f.target_squares, f.weight, static_cast<double>(f.samples)});
  }
  Model shell = m;
  json extra = extra_of(m);
  // Added to the network's own metadata in a copy, so its other keys survive. The fold count is
  // stored because decode_partial needs it to work out the array shapes.
  extra[kKey] = {{"format", 1}, {"folds", F}};
  shell.extra = extra.dump();
  return encode_npz(shell, {gram, rhs, stats});
}

PartialSums decode_partial(std::string_view bytes, const std::string &where) {
  PartialSums p;
  p.network = decode_npz(bytes, where);
  const json extra = extra_of(p.network);
  const auto it = extra.find(kKey);
  // A plain model file decodes without complaint up to here; only the missing key gives it away.
  if (it == extra.end() || !it->is_object())
    fail(where, "is a model file, not partial sums", Remedy::PartialSumsFile);
  const auto folds = it->find("folds");
  // The order of the tests matters: folds is dereferenced only once it is known to exist, and read
  // as a number only once its type is known. A missing format reads as 0 and is refused. The upper
  // limit bounds F before it is multiplied by L.
  if (it->value("format", 0) != 1 || folds == it->end() || !folds->is_number_unsigned() ||
      folds->get<std::uint64_t>() == 0 || folds->get<std::uint64_t>() > 1'000'000)
    fail(where, "metadata 'partial_sums' is not of format 1 with a count of folds");
  const std::uint64_t F = folds->get<std::uint64_t>();
  if (p.network.multiclass != Multiclass::OneVsRest)
    fail(where, "holds the network of a one-vs-one model; sums are one-vs-rest only");
  const std::uint64_t L = p.network.neurons(), K = p.network.outputs();
  const std::vector<double> G = decode_npz_member(bytes, where, "gram", {F * L, L});
  const std::vector<double> B = decode_npz_member(bytes, where, "rhs", {F * L, K});
  const std::vector<double> S = decode_npz_member(bytes, where, "fold_stats", {F, 3});
  // A NaN or infinity in one fold would spread through the total of all folds, so it is refused
  // here, where the file can still be named.
  for (const double v : G)
    if (!std::isfinite(v)) fail(where, "member gram.npy holds a value that is not finite");
  for (const double v : B)
    if (!std::isfinite(v)) fail(where, "member rhs.npy holds a value that is not finite");
  for (std::uint64_t f = 0; f < F; ++f) {
    core::GramSums s;
    s.L = static_cast<int>(L);
    s.K = static_cast<int>(K);
    // Fold f owns L * L consecutive values of gram and L * K of rhs: with L = 3 and K = 2, fold 1
    // takes values 9 to 17 and 6 to 11.
    s.G.assign(G.begin() + static_cast<std::ptrdiff_t>(f * L * L),
               G.begin() + static_cast<std::ptrdiff_t>((f + 1) * L * L));
    s.B.assign(B.begin() + static_cast<std::ptrdiff_t>(f * L * K),
               B.begin() + static_cast<std::ptrdiff_t>((f + 1) * L * K));
    s.target_squares = S[f * 3];
    s.weight = S[f * 3 + 1];
    const double samples = S[f * 3 + 2];
    // The form !(x >= 0) is also true for NaN. The limit on samples refuses infinity and stays
    // within the whole numbers a double holds exactly, and it must come before the cast, which is
    // undefined for values out of range.
    if (!(s.target_squares >= 0) || !(s.weight >= 0) || !std::isfinite(s.weight) ||
        !std::isfinite(s.target_squares) || !(samples >= 0) || samples > 9e15 ||
        samples != std::floor(samples))
      fail(where, "member fold_stats.npy holds a count that is negative, fractional or not finite");
    s.samples = static_cast<std::int64_t>(samples);
    p.folds.push_back(std::move(s));
  }
  return p;
}

PartialSums load_partial(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot open");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) fail(path, "cannot read");
  // The temporary string lives until the call returns, which is as long as the view of it is
  // needed.
  return decode_partial(bytes.str(), path);
}

namespace {

// What every partial must share with the first; the first difference named.
std::string difference(const Model &a, const Model &b) {
  // The value of b, the partial being checked, comes first in the text: seeds 3 in a and 7 in b
  // give "seed 7 against 3".
  if (a.seed != b.seed)
    return "seed " + std::to_string(b.seed) + " against " + std::to_string(a.seed);
  if (a.neurons() != b.neurons())
    return std::to_string(b.neurons()) + " neurons against " + std::to_string(a.neurons());
  if (a.bands != b.bands)
    return std::to_string(b.bands) + " bands against " + std::to_string(a.bands);
  if (a.activation != b.activation) return "another activation";
  if (a.weight_draw != b.weight_draw || a.weight_scale != b.weight_scale)
    return "another weight draw or scale";
  if (a.features.input_bands != b.features.input_bands ||
      a.features.spatial_text() != b.features.spatial_text() ||
      a.features.pca_mean != b.features.pca_mean ||
      a.features.pca_components != b.features.pca_components)
    return "other features";
  if (a.classes != b.classes) return "another class list";
  // reduce_partials compares this exact text to pick the SameScaling remedy, so the two must
  // change together.
  if (a.scaling != b.scaling || a.scale_offset != b.scale_offset ||
      a.scale_factor != b.scale_factor)
    return "other scaling constants";
  // An equal seed does not prove equal weights, so the arrays themselves are compared, value for
  // value.
  if (a.input_weights != b.input_weights || a.biases != b.biases)
    return "other input weights (another derivation from the seed)";
  return {};
}

// The partials' training pixels together, when they share one scene size;
// refuses a pixel of two partials.
void join_training_pixels(const std::vector<PartialSums> &parts,
                          const std::vector<std::string> &names, Model &m) {
  // m starts as a copy of the first partial's network and still holds its pixels, which would
  // otherwise appear twice.
  m.training_pixels.clear();
  for (const PartialSums &p : parts)
    if (p.network.scene_rows != m.scene_rows || p.network.scene_cols != m.scene_cols) {
      // Pixel indices only have a common meaning within one scene size. Without it the model
      // records neither pixels nor scene, and no overlap is looked for.
      m.scene_rows = m.scene_cols = 0;
      return;
    }
  std::vector<std::pair<std::int64_t, std::size_t>> all;
  for (std::size_t i = 0; i < parts.size(); ++i)
    for (const std::int64_t px : parts[i].network.training_pixels) all.emplace_back(px, i);
  // Sorting by pixel, then by partial, puts duplicates side by side. Partials {5, 9} and {9} give
  // (5,0), (9,0), (9,1), and the error names the second partial as sharing 9 with the first.
  std::sort(all.begin(), all.end());
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i].first == all[i - 1].first)
      fail(names[all[i].second],
           "shares training pixel " + std::to_string(all[i].first) + " with " +
               names[all[i - 1].second] + ": the shares overlap",
           Remedy::DisjointShares);
  for (const auto &[px, part] : all) m.training_pixels.push_back(px);
}

}  // namespace

// The folds of all partials are kept apart until the ridge is settled, because validation compares
// them with one another; only then are they added up and solved once.
Model reduce_partials(const std::vector<PartialSums> &parts, const std::vector<std::string> &names,
                      const TrainOptions &o, TrainInfo *info) {
  if (parts.empty()) throw ModelError("reduction: no partial sums");
  if (names.size() != parts.size()) throw ModelError("reduction: a name for every partial needed");
  const Model &first = parts[0].network;
  std::vector<core::GramSums> folds;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string diff = difference(first, parts[i].network);
    if (!diff.empty())
      fail(names[i], "cannot be added to " + names[0] + ": " + diff,
           diff == "other scaling constants" ? Remedy::SameScaling : Remedy::None);
    folds.insert(folds.end(), parts[i].folds.begin(), parts[i].folds.end());
  }
  core::RidgeInfo ridge;
  double lambda = o.ridge;
  if (o.ridge_auto) {
    // Folds are counted over all partials, so two files of one fold each are enough.
    if (folds.size() < 2)
      throw ModelError("reduction: a ridge chosen by validation needs at least 2 folds in all",
                       Remedy::MoreFolds);
    const core::Status st = core::choose_ridge_folds(folds, {}, &ridge);
    if (!st.ok()) throw ModelError(std::string("reduction: the k-fold validation failed: ") + st.what);
    lambda = ridge.lambda;
  } else if (!(lambda >= 0) || !std::isfinite(lambda)) {
    throw ModelError("reduction: the ridge must be a finite value >= 0");
  }
  // Starting from a copy of the first fold gives the total its sizes and leaves folds unchanged.
  core::GramSums total = folds[0];
  for (std::size_t f = 1; f < folds.size(); ++f) core::add_sums(folds[f], &total);
  Model m = first;
  json extra = extra_of(m);
  extra.erase(kKey);
  // An object left empty goes back to empty text, the form extra_of reads as no metadata.
  m.extra = extra.empty() ? std::string() : extra.dump();
  m.solver = Solver::Cholesky;
  // The solve writes through a bare pointer, so the storage must have its full size beforehand.
  m.output_weights.assign(m.neurons() * m.outputs(), 0.0);
  const core::Status st = core::solve_sums(total, lambda, m.output_weights.data(), &ridge);
  if (!st.ok())
    throw ModelError(std::string("reduction: the solve failed (") + st.what + ")",
                     Remedy::LargerRidge);
  m.ridge = lambda;
  join_training_pixels(parts, names, m);
  if (o.log) {
    char text[200];
    std::snprintf(text, sizeof text, "ridge %.6g%s (absolute %.6g) from %zu partials, %zu folds",
                  lambda, o.ridge_auto ? ", chosen by k-fold validation" : "", ridge.lambda_abs,
                  parts.size(), folds.size());
    o.log(text);
  }
  if (info) {
    info->ridge = lambda;
    // Only sums are at hand, not samples that could be classified, so the accuracy is marked as
    // unknown.
    info->training_accuracy = std::numeric_limits<double>::quiet_NaN();
  }
  m.validate("reduced model");
  return m;
}

}  // namespace elm

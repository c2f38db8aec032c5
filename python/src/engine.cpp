// engine.cpp: the extension module elm_hsi._engine, a thin layer over the
// model library: arrays in, arrays out. Inputs are taken without copying
// (C-contiguous float64 / int64, read-only allowed; the Python layer
// converts anything else once), outputs are NumPy arrays that own the
// engine's buffers, and the GIL is released during every computation.
// The engine's ModelError and invalid arguments become ValueError, an
// output that cannot be written OSError.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <cblas.h>

#include "model.hpp"
#include "output_file.hpp"
#include "palette.hpp"

namespace nb = nanobind;

namespace {

using Samples = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Weights = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Labels = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Cube = nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

// A NumPy array that owns `values` (moved, not copied), of the given shape.
template <class T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T> &&values, std::initializer_list<size_t> shape) {
  // The vector is moved to the heap so that its buffer outlives this call; the capsule deletes it
  // when the last array using it goes. The capsule and array are Python objects, so the GIL must
  // be held here, and callers leave their released scope first.
  auto *owner = new std::vector<T>(std::move(values));
  nb::capsule free_owner(owner, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
  return nb::ndarray<nb::numpy, T>(owner->data(), shape, free_owner);
}

// The copy makes the array independent of the model: it may outlive it, and writing to it does not
// change the model.
template <class T>
nb::ndarray<nb::numpy, T> copy_to_numpy(const std::vector<T> &values,
                                        std::initializer_list<size_t> shape) {
  return to_numpy(std::vector<T>(values), shape);
}

// The engine calls below receive a bare pointer and a number of rows but no number of columns, so
// a row of another width would be read wrongly or past the end of the array.
void check_bands(const elm::Model &model, const Samples &X) {
  if (X.shape(1) != model.bands)
    throw std::invalid_argument("X has " + std::to_string(X.shape(1)) +
                                " features, but the model has " + std::to_string(model.bands));
}

// Checks the arguments and turns them into TrainOptions while the GIL is held, then trains without
// it.
elm::Model fit(Samples X, Labels y, std::optional<Weights> sample_weight, size_t neurons,
               const std::string &activation, const std::string &solver, double ridge,
               const std::string &scaling, std::uint64_t seed, nb::object log,
               const std::string &weights, double weight_scale, const std::string &multiclass) {
  const size_t n = X.shape(0), d = X.shape(1);
  // elm::fit takes a single n for the samples, labels and weights, so their lengths have to agree
  // before only pointers are left.
  if (y.shape(0) != n) throw std::invalid_argument("X and y have different numbers of samples");
  if (sample_weight && sample_weight->shape(0) != n)
    throw std::invalid_argument("sample_weight and X have different numbers of samples");
  elm::TrainOptions options;
  options.neurons = neurons;
  // parse stores the value through its second argument and returns false for a name it does not
  // know, so each setting is checked and filled in one step.
  if (!elm::parse(activation, options.activation))
    throw std::invalid_argument("unknown activation " + activation);
  if (!elm::parse(solver, options.solver)) throw std::invalid_argument("unknown solver " + solver);
  if (!elm::parse(scaling, options.scaling))
    throw std::invalid_argument("unknown scaling " + scaling);
  if (!elm::parse(weights, options.weight_draw))
    throw std::invalid_argument("unknown weight draw " + weights);
  options.weight_scale = weight_scale;
  if (!elm::parse(multiclass, options.multiclass))
    throw std::invalid_argument("unknown multiclass scheme " + multiclass);
  // A negative ridge is how Python asks for the automatic choice. It is replaced by 0 so that the
  // sign does not travel on as a ridge value.
  options.ridge_auto = ridge < 0;
  options.ridge = ridge < 0 ? 0.0 : ridge;
  options.seed = seed;
  // The sink may be copied and called without the GIL: it holds a borrowed
  // pointer (the caller keeps the callable alive) and takes the GIL to call it.
  if (!log.is_none())
    options.log = [sink = log.ptr()](std::string_view text) {
      nb::gil_scoped_acquire gil;
      const nb::handle callable(sink);
      callable(nb::str(text.data(), text.size()));
    };
  // A null pointer stands for no sample weights.
  const double *w = sample_weight ? sample_weight->data() : nullptr;
  // No Python object may be touched from here on, except by the log sink, which takes the GIL
  // itself. As a local, release is destroyed before the parameters, so the GIL is held again when
  // they drop their references to the arrays, also when an exception leaves the function.
  nb::gil_scoped_release release;
  return elm::fit(X.data(), y.data(), n, d, options, w);
}

// ---- training from sums over chunks (the Dask fit)

using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Sums = std::tuple<nb::ndarray<nb::numpy, double>, nb::ndarray<nb::numpy, double>,
                        nb::ndarray<nb::numpy, double>>;

// The classes and scaling are given by the caller and not derived from data, so that chunks summed
// separately can share one network. Their sums can only be added if the network is the same.
elm::Model network(size_t n_features, Labels classes, Weights scale_offset, Weights scale_factor,
                   size_t neurons, const std::string &activation, const std::string &scaling,
                   std::uint64_t seed, const std::string &weights, double weight_scale) {
  elm::TrainOptions o;
  o.neurons = neurons;
  if (!elm::parse(activation, o.activation))
    throw std::invalid_argument("unknown activation " + activation);
  if (!elm::parse(scaling, o.scaling)) throw std::invalid_argument("unknown scaling " + scaling);
  if (!elm::parse(weights, o.weight_draw))
    throw std::invalid_argument("unknown weight draw " + weights);
  o.weight_scale = weight_scale;
  o.seed = seed;
  // The arrays are copied into the options while the GIL is still held; make_network then works on
  // C++ data alone.
  o.classes.assign(classes.data(), classes.data() + classes.shape(0));
  o.scale_offset.assign(scale_offset.data(), scale_offset.data() + scale_offset.shape(0));
  o.scale_factor.assign(scale_factor.data(), scale_factor.data() + scale_factor.shape(0));
  nb::gil_scoped_release release;
  return elm::make_network(n_features, o);
}

// G (L x L, lower triangle), B (L x K) and (sum w |t|^2, sum w, samples) of
// the samples X, y (the model's class values) for the network.
Sums sums(const elm::Model &model, Samples X, Labels y, std::optional<Weights> sample_weight) {
  check_bands(model, X);
  const size_t n = X.shape(0), L = model.neurons(), K = model.outputs();
  if (y.shape(0) != n) throw std::invalid_argument("X and y have different numbers of samples");
  if (sample_weight && sample_weight->shape(0) != n)
    throw std::invalid_argument("sample_weight and X have different numbers of samples");
  // Declared outside the block so that the result outlives the released scope. The NumPy arrays
  // are built from it once the GIL is held again.
  elm::core::GramSums s;
  {
    nb::gil_scoped_release release;
    s = elm::network_sums(model, X.data(), y.data(), n,
                          sample_weight ? sample_weight->data() : nullptr, elm::TrainOptions{});
  }
  // The order is a contract with solve_folds, which reads entries 0, 1 and 2 as target squares,
  // weight and samples. The count becomes a double to fit in the same array.
  std::vector<double> stats = {s.target_squares, s.weight, static_cast<double>(s.samples)};
  return {to_numpy(std::move(s.G), {L, L}), to_numpy(std::move(s.B), {L, K}),
          to_numpy(std::move(stats), {3})};
}

// The model from the sums of folds (a list of (G, B, stats)): ridge >= 0,
// or < 0 for the k-fold choice over the folds.
elm::Model solve_folds(const elm::Model &model, nb::list folds, double ridge, nb::object log) {
  // The list is packed as the folds of one partial, so that reduce_partials does the validation,
  // the adding and the solve just as it does for partial sums read from files.
  elm::PartialSums part;
  part.network = model;
  const size_t L = model.neurons(), K = model.outputs();
  for (nb::handle item : folds) {
    // t holds the arrays for this turn of the loop, and G, B and st refer into it, so their
    // contents must be copied before the turn ends.
    auto t = nb::cast<std::tuple<Matrix, Matrix, Weights>>(item);
    const Matrix &G = std::get<0>(t), &B = std::get<1>(t);
    const Weights &st = std::get<2>(t);
    // The copies below read L * L and L * K values through bare pointers, so each shape has to
    // match the network first.
    if (G.shape(0) != L || G.shape(1) != L || B.shape(0) != L || B.shape(1) != K ||
        st.shape(0) != 3)
      throw std::invalid_argument("sums of other sizes than the network's");
    elm::core::GramSums s;
    s.L = static_cast<int>(L);
    s.K = static_cast<int>(K);
    s.G.assign(G.data(), G.data() + L * L);
    s.B.assign(B.data(), B.data() + L * K);
    s.target_squares = st.data()[0];
    s.weight = st.data()[1];
    // Undoes the conversion to double made in sums.
    s.samples = static_cast<std::int64_t>(st.data()[2]);
    part.folds.push_back(std::move(s));
  }
  elm::TrainOptions o;
  // The same convention as in fit: a negative ridge asks for the choice by validation, which here
  // needs at least two folds in the list.
  o.ridge_auto = ridge < 0;
  o.ridge = ridge < 0 ? 0.0 : ridge;
  if (!log.is_none())
    o.log = [sink = log.ptr()](std::string_view text) {
      nb::gil_scoped_acquire gil;
      const nb::handle callable(sink);
      callable(nb::str(text.data(), text.size()));
    };
  nb::gil_scoped_release release;
  // With a single partial there is nothing to compare it with, so the name serves mainly to give
  // reduce_partials the one name per partial it insists on.
  return elm::reduce_partials({part}, {"the sums"}, o);
}

// The BLAS's threads: sets n (> 0) and returns the count before.
int blas_threads(int n) {
  // Read before it is changed, so that a caller can hand the result back later to restore the
  // setting. With n of 0 or less the call is a plain query.
  const int before = openblas_get_num_threads();
  if (n > 0) openblas_set_num_threads(n);
  return before;
}

// The buffer is allocated and filled without the GIL, then handed to NumPy without a copy once it
// is held again.
nb::ndarray<nb::numpy, double> decision_function(const elm::Model &model, Samples X) {
  check_bands(model, X);
  const size_t n = X.shape(0), k = model.outputs();
  std::vector<double> scores;
  {
    nb::gil_scoped_release release;
    scores.resize(n * k);
    elm::decision_function(model, X.data(), n, scores.data());
  }
  return to_numpy(std::move(scores), {n, k});
}

// The index in model.classes of each sample's class; -1 for a sample with a
// non-finite value.
nb::ndarray<nb::numpy, std::int64_t> predict_index(const elm::Model &model, Samples X) {
  check_bands(model, X);
  const size_t n = X.shape(0);
  std::vector<std::int64_t> index;
  {
    // The result is written to a C++ vector, since creating a NumPy array needs the GIL that is
    // released here.
    nb::gil_scoped_release release;
    index.resize(n);
    elm::predict_index(model, X.data(), n, index.data());
  }
  return to_numpy(std::move(index), {n});
}

// The softmax of the outputs (n x K) and, with want_confidence, each
// row's confidence (largest minus second largest probability).
nb::tuple probabilities(const elm::Model &model, Samples X, bool want_confidence) {
  check_bands(model, X);
  const size_t n = X.shape(0), k = model.outputs();
  std::vector<double> proba, conf;
  {
    nb::gil_scoped_release release;
    proba.resize(n * k);
    elm::decision_function(model, X.data(), n, proba.data());
    // Runs in place, with the scores and probabilities in one buffer. This works because softmax
    // finds a row's maximum before writing and reads each score just before overwriting it.
    elm::softmax(proba.data(), n, k, proba.data());
    if (want_confidence) {
      // Must follow the softmax, because the confidence is a difference of probabilities and not
      // of raw scores.
      conf.resize(n);
      elm::confidence(proba.data(), n, k, conf.data());
    }
  }
  // Python objects are created only here, after the block that ran without the GIL.
  nb::object c = nb::none();
  if (want_confidence) c = nb::cast(to_numpy(std::move(conf), {n}));
  return nb::make_tuple(to_numpy(std::move(proba), {n, k}), c);
}

using IndexMap = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The class-index map (rows x cols, -1 no class) smoothed by the plug-in's
// neighbourhood majority.
nb::ndarray<nb::numpy, std::int64_t> smooth_index_map(IndexMap index, size_t n_classes) {
  const size_t rows = index.shape(0), cols = index.shape(1);
  // The input is read-only and the smoothing works in place, so it runs on a copy, which then
  // becomes the result.
  std::vector<std::int64_t> out(index.data(), index.data() + rows * cols);
  // n_classes is the number of classes the smoothing is told to expect, so an index outside it is
  // refused first. For 3 classes the values -1, 0, 1 and 2 pass.
  for (const std::int64_t v : out)
    if (v < -1 || v >= static_cast<std::int64_t>(n_classes))
      throw std::invalid_argument("a class index map holds -1 to n_classes - 1");
  {
    nb::gil_scoped_release release;
    // Width comes before height here, the reverse of the array's shape (rows, cols).
    elm::smooth_index_map(out.data(), cols, rows, n_classes);
  }
  return to_numpy(std::move(out), {rows, cols});
}

// The features of a (rows, cols, bands) scene by a recipe.
nb::ndarray<nb::numpy, double> features_of(const elm::FeatureRecipe &recipe, Cube cube) {
  const size_t rows = cube.shape(0), cols = cube.shape(1), bands = cube.shape(2);
  // form_features is given the cube as a bare pointer with its width and height only; the number
  // of bands it reads comes from the recipe, so the two must agree.
  if (bands != recipe.input_bands)
    throw std::invalid_argument("the scene has " + std::to_string(bands) +
                                " bands, the recipe takes " + std::to_string(recipe.input_bands));
  // The sizes are cast to 32 bits below, and a larger one would silently wrap around.
  if (rows > UINT32_MAX || cols > UINT32_MAX) throw std::invalid_argument("the scene is too large");
  std::vector<double> out;
  {
    nb::gil_scoped_release release;
    // On as many threads as the BLAS runs, as elm-predict forms them.
    out = elm::form_features(recipe, cube.data(), static_cast<std::uint32_t>(cols),
                             static_cast<std::uint32_t>(rows),
                             static_cast<unsigned>(std::max(1, openblas_get_num_threads())));
  }
  // The last axis has the recipe's number of output bands, which may differ from the cube's.
  return to_numpy(std::move(out), {rows, cols, recipe.output_bands()});
}

// The text describes only the spatial part, so the number of bands is filled in separately from
// the scene or model at hand.
elm::FeatureRecipe recipe_of(const std::string &spatial, size_t bands) {
  elm::FeatureRecipe r;
  elm::parse_spatial(spatial, r);
  r.input_bands = bands;
  return r;
}

// Encodes into a C++ string without the GIL, then copies it into a Python bytes object with it.
// The length is passed along because the file's bytes may include zeros.
nb::bytes state_of(const elm::Model &model) {
  std::string bytes;
  {
    nb::gil_scoped_release release;
    bytes = elm::encode_npz(model);
  }
  return nb::bytes(bytes.data(), bytes.size());
}

// What to change after a failed training, in the estimator's parameter
// names.
std::string remedy_text(elm::Remedy remedy) {
  // Each remedy is listed and there is no default label, so a compiler that warns about unhandled
  // enumerators points here when one is added.
  switch (remedy) {
    case elm::Remedy::LargerRidge:
      return "; use a larger alpha or alpha='auto'";
    case elm::Remedy::CholeskySolver:
      return "; use solver='cholesky', or fewer n_neurons";
    case elm::Remedy::SmallerProblem:
      return "; use fewer n_neurons or training samples";
    case elm::Remedy::MoreFolds:
      return "; give an alpha, or fit on more chunks";
    // The estimator neither draws pixels nor reads partial-sums files.
    case elm::Remedy::FewerSamples:
    case elm::Remedy::SameScaling:
    case elm::Remedy::DisjointShares:
    case elm::Remedy::PartialSumsFile:
    case elm::Remedy::None:
      break;
  }
  return "";
}

// Failures as Python exceptions: ValueError for a failed training or a bad
// argument (with what to change), OSError for an output that cannot be written.
void translate_errors() {
  // The exception is thrown again inside the handler so that it can be caught by type. One that
  // matches none of the clauses leaves the translator, and nanobind goes on to its other
  // translators.
  nb::register_exception_translator([](const std::exception_ptr &p, void *) {
    try {
      std::rethrow_exception(p);
    } catch (const elm::ModelError &e) {
      // The remedy's text continues the sentence, so a failed solve in reduce_partials ends in ";
      // use a larger alpha or alpha='auto'". Python copies the message, so the temporary string
      // may go at the end of the statement.
      PyErr_SetString(PyExc_ValueError, (e.what() + remedy_text(e.remedy)).c_str());
    } catch (const std::invalid_argument &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const elm::raster::OutputError &e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });
}

// The model's training settings and metadata, read-only.
void bind_model_settings(nb::class_<elm::Model> &cls) {
  // Enumerations are exposed as their names, the same strings fit accepts, so that Python needs no
  // enumeration types of its own. Plain fields are bound directly.
  cls.def_prop_ro("n_features", [](const elm::Model &s) { return s.bands; })
      .def_prop_ro("n_neurons", &elm::Model::neurons)
      .def_prop_ro("n_classes", &elm::Model::outputs)
      .def_prop_ro("activation",
                   [](const elm::Model &s) { return std::string(elm::name_of(s.activation)); })
      .def_prop_ro("solver",
                   [](const elm::Model &s) { return std::string(elm::name_of(s.solver)); })
      .def_prop_ro("scaling",
                   [](const elm::Model &s) { return std::string(elm::name_of(s.scaling)); })
      .def_ro("ridge", &elm::Model::ridge)
      .def_ro("seed", &elm::Model::seed)
      .def_ro("format_version", &elm::Model::format_version)
      .def_ro("extra", &elm::Model::extra)
      .def_ro("class_names", &elm::Model::class_names)
      .def_ro("class_colours", &elm::Model::class_colours)
      .def_ro("scene_rows", &elm::Model::scene_rows)
      .def_ro("scene_cols", &elm::Model::scene_cols)
      .def_prop_ro("weight_draw",
                   [](const elm::Model &s) { return std::string(elm::name_of(s.weight_draw)); })
      .def_ro("weight_scale", &elm::Model::weight_scale)
      .def_prop_ro("multiclass",
                   [](const elm::Model &s) { return std::string(elm::name_of(s.multiclass)); })
      .def_prop_ro("spatial", [](const elm::Model &s) { return s.features.spatial_text(); })
      .def_prop_ro("n_components",
                   [](const elm::Model &s) {
                     // An empty mean marks a recipe without principal components, which is
                     // reported as 0.
                     return s.features.pca_mean.empty() ? size_t{0} : s.features.components();
                   })
      .def_prop_ro("scene_bands", &elm::Model::scene_bands)
      .def_prop_ro("features_identity", [](const elm::Model &s) { return s.features.identity(); })
      .def_prop_ro("features_halo", [](const elm::Model &s) { return s.features.halo(); });
}

// The model's arrays, as NumPy copies.
void bind_model_arrays(nb::class_<elm::Model> &cls) {
  // Each access builds a new array, so Python code that reads one repeatedly does better to keep
  // it. The move policy is spelled out because a property's default would tie the result to the
  // model, while these arrays already have an owner.
  cls.def_prop_ro(
         "training_pixels",
         [](const elm::Model &s) {
           return copy_to_numpy(s.training_pixels, {s.training_pixels.size()});
         },
         nb::rv_policy::move)
      .def_prop_ro(
          "classes",
          [](const elm::Model &s) { return copy_to_numpy(s.classes, {s.classes.size()}); },
          nb::rv_policy::move)
      .def_prop_ro(
          "input_weights",
          [](const elm::Model &s) {
            // One row for each neuron and one column for each input band, in C order.
            return copy_to_numpy(s.input_weights, {s.neurons(), s.bands});
          },
          nb::rv_policy::move)
      .def_prop_ro(
          "biases", [](const elm::Model &s) { return copy_to_numpy(s.biases, {s.neurons()}); },
          nb::rv_policy::move)
      .def_prop_ro(
          "output_weights",
          [](const elm::Model &s) {
            // The width is taken from output_columns() and not from the number of classes that
            // n_classes reports.
            return copy_to_numpy(s.output_weights, {s.neurons(), s.output_columns()});
          },
          nb::rv_policy::move)
      .def_prop_ro(
          "scale_offset",
          [](const elm::Model &s) {
            // The shape comes from the vector itself, so an empty one gives an empty array.
            return copy_to_numpy(s.scale_offset, {s.scale_offset.size()});
          },
          nb::rv_policy::move)
      .def_prop_ro(
          "scale_factor",
          [](const elm::Model &s) {
            return copy_to_numpy(s.scale_factor, {s.scale_factor.size()});
          },
          nb::rv_policy::move);
}

// Pickled as the bytes of its .npz file, validated again when read.
void bind_model_pickling(nb::class_<elm::Model> &cls) {
  // When unpickling, self is allocated but not yet constructed, so the model is built in place; an
  // assignment would act on an object that does not exist yet. The decoding comes first, and if it
  // throws, nothing has been constructed. The view carries its size because the bytes may contain
  // zeros.
  cls.def("__getstate__", &state_of).def("__setstate__", [](elm::Model &self, nb::bytes state) {
    new (&self)
        elm::Model(elm::decode_npz(std::string_view(state.c_str(), state.size()), "pickled model"));
  });
}

// elm-train's defaults and the tools' class colours.
void bind_defaults(nb::module_ &m) {
  // elm-train's defaults, so that the estimator's cannot drift from them.
  const elm::TrainOptions defaults;
  // The class colours of the tools' maps, so that Python's maps match them.
  nb::list palette;
  for (const auto &c : elm::kClassPalette) palette.append(nb::make_tuple(c[0], c[1], c[2]));
  // Turned into a tuple so that Python code cannot alter the palette shared through the module.
  m.attr("CLASS_PALETTE") = nb::tuple(palette);
  m.attr("DEFAULT_NEURONS") = defaults.neurons;
  m.attr("DEFAULT_RIDGE") = defaults.ridge;
  m.attr("DEFAULT_SCALING") = std::string(elm::name_of(defaults.scaling));
  m.attr("DEFAULT_RIDGE_AUTO") = defaults.ridge_auto;
  m.attr("DEFAULT_WEIGHTS") = std::string(elm::name_of(defaults.weight_draw));
  m.attr("DEFAULT_WEIGHT_SCALE") = defaults.weight_scale;
  m.attr("DEFAULT_MULTICLASS") = std::string(elm::name_of(defaults.multiclass));
}

// Training: a whole fit, or the network, its sums and the solve of sums.
void bind_training(nb::module_ &m) {
  // With noconvert, an array of another type or layout is rejected instead of being copied
  // unnoticed; the conversion is left to the Python layer. sample_weight may be None but has no
  // default, so it has to be passed.
  m.def("fit", &fit, nb::arg("X").noconvert(), nb::arg("y").noconvert(),
        nb::arg("sample_weight").noconvert().none(), nb::kw_only(), nb::arg("n_neurons"),
        nb::arg("activation"), nb::arg("solver"), nb::arg("ridge"), nb::arg("scaling"),
        nb::arg("seed"), nb::arg("log").none() = nb::none(), nb::arg("weights") = "plugin",
        nb::arg("weight_scale") = 0.0, nb::arg("multiclass") = "ovr",
        "Trains a model on X (n x d float64, C order) and labels y (n int64); ridge < 0 chooses it "
        "(auto).");
  // First of the three steps of a fit over chunks: network fixes the weights, sums is called for
  // each chunk, and solve_folds turns the results into a model.
  m.def("network", &network, nb::arg("n_features"), nb::arg("classes").noconvert(),
        nb::arg("scale_offset").noconvert(), nb::arg("scale_factor").noconvert(), nb::kw_only(),
        nb::arg("n_neurons"), nb::arg("activation"), nb::arg("scaling"), nb::arg("seed"),
        nb::arg("weights"), nb::arg("weight_scale"),
        "The network of a training (output weights zero) from its classes and scaling.");
  // Each result can go into the list for solve_folds as it is, where it counts as one fold of the
  // validation.
  m.def("sums", &sums, nb::arg("model"), nb::arg("X").noconvert(), nb::arg("y").noconvert(),
        nb::arg("sample_weight").noconvert().none(),
        "(G, B, stats) of the samples for the network, computed without the GIL.");
  // The model passed in supplies the network and its metadata; its output weights are replaced by
  // the solved ones in the model returned.
  m.def("solve_folds", &solve_folds, nb::arg("model"), nb::arg("folds"), nb::arg("ridge"),
        nb::arg("log").none() = nb::none(),
        "The model from a list of (G, B, stats) sums; ridge < 0 chooses it by k-fold.");
  m.def("blas_threads", &blas_threads, nb::arg("n"),
        "Sets the BLAS's threads (n > 0) and returns the count before.");
}

// A model applied: outputs, classes, probabilities, the map's smoothing.
void bind_application(nb::module_ &m) {
  m.def("decision_function", &decision_function, nb::arg("model"), nb::arg("X").noconvert(),
        "The n x K outputs of the network for X (n x d float64, C order).");
  // Callers must handle -1 before using the result to index classes, since NumPy would read it as
  // the last class.
  m.def("predict_index", &predict_index, nb::arg("model"), nb::arg("X").noconvert(),
        "Index in model.classes of each sample's class, -1 for samples with a non-finite value.");
  m.def("probabilities", &probabilities, nb::arg("model"), nb::arg("X").noconvert(),
        nb::arg("confidence") = false,
        "(P, C): the softmax of the outputs for X (n x K; its first maximum is the class of "
        "predict_index) and, with confidence, the largest minus the second largest (n), else "
        "None.");
  m.def("smooth_index_map", &smooth_index_map, nb::arg("index").noconvert(), nb::arg("n_classes"),
        "A class-index map (rows x cols int64, -1 no class) smoothed by neighbourhood majority.");
}

// Copies of a model with other class names, training pixels, metadata or features.
void bind_model_copies(nb::module_ &m) {
  m.def(
      "with_classes",
      [](const elm::Model &model, std::map<std::int64_t, std::string> names,
         std::map<std::int64_t, std::string> colours) {
        // The copy is changed and validated before it is returned, so a bad name or colour raises
        // an error and leaves the caller's model as it was. The other functions here work on a
        // copy for the same reason.
        elm::Model copy = model;
        // Both maps replace the old ones entirely; labels left out do not keep their former name
        // or colour.
        copy.class_names = std::move(names);
        copy.class_colours = std::move(colours);
        copy.validate();
        return copy;
      },
      nb::arg("model"), nb::arg("names"), nb::arg("colours"),
      "A copy of the model with these class names and colours (label -> text, '#rrggbb').");
  m.def(
      "with_class_table",
      [](const elm::Model &model, const std::string &text, const std::string &where) {
        elm::Model copy = model;
        elm::apply_class_table(copy, text, where);
        return copy;
      },
      nb::arg("model"), nb::arg("text"), nb::arg("where"),
      "A copy of the model with the names and colours of a class table's text.");
  m.def(
      "with_training_pixels",
      [](const elm::Model &model, Labels pixels, std::uint64_t rows, std::uint64_t cols) {
        elm::Model copy = model;
        // The indices depend on the number of columns, so pixels and scene size are set together:
        // in a scene 20 columns wide, row 2, column 3 is index 43.
        copy.training_pixels.assign(pixels.data(), pixels.data() + pixels.shape(0));
        copy.scene_rows = rows;
        copy.scene_cols = cols;
        copy.validate();
        return copy;
      },
      nb::arg("model"), nb::arg("pixels").noconvert(), nb::arg("rows"), nb::arg("cols"),
      "A copy of the model recording its training pixels (linear indices r * cols + c) in a "
      "scene of rows x cols.");
  m.def(
      "with_extra",
      [](const elm::Model &model, std::string extra) {
        elm::Model copy = model;
        copy.extra = std::move(extra);
        // Run after the change, so that the new metadata is checked as part of the model.
        copy.validate();
        return copy;
      },
      "A copy of the model with another metadata extra (a JSON object's text).");
  m.def(
      "with_spatial",
      [](const elm::Model &model, const std::string &spatial) {
        elm::Model copy = model;
        // The features are the spectrum followed by as many kernel means, so the model has twice
        // the scene's bands: one trained on 200 features comes from 100 bands.
        copy.features = recipe_of(spatial, model.bands / 2);
        // A recipe that changes nothing is replaced by the default one, so that the halved number
        // of bands is not recorded for a model that takes the spectrum directly.
        if (copy.features.identity()) copy.features = elm::FeatureRecipe{};
        copy.validate();
        return copy;
      },
      nb::arg("model"), nb::arg("spatial"),
      "A copy of a model trained on spatial_features(cube, spatial) that records the recipe.");
}

// The spatial features of a cube.
void bind_features(nb::module_ &m) {
  m.def(
      "spatial_features",
      [](Cube cube, const std::string &spatial) {
        // The recipe takes its number of bands from the cube itself, so the comparison in
        // features_of holds by construction.
        return features_of(recipe_of(spatial, cube.shape(2)), cube);
      },
      nb::arg("cube").noconvert(), nb::arg("spatial"),
      "The features of a (rows, cols, bands) float64 scene for a spatial kernel: the spectrum, "
      "then its kernel means.");
  m.def(
      "model_features",
      [](const elm::Model &model, Cube cube) { return features_of(model.features, cube); },
      nb::arg("model"), nb::arg("cube").noconvert(),
      "The features a model with a recipe takes, of a (rows, cols, bands) float64 scene.");
}

// Model files.
void bind_files(nb::module_ &m) {
  m.def(
      "save_npz",
      [](const elm::Model &model, const std::string &path) {
        // The path and model are C++ values, so encoding and writing need no Python object, and
        // other threads can run during slow disk access.
        nb::gil_scoped_release release;
        // As the tools write: a temporary beside the target renamed over it
        // when complete; a link's target replaced, the link kept; a FIFO or
        // device written into, never replaced.
        const std::string bytes = elm::encode_npz(model);
        // Opened only after the encoding has succeeded, so a model that cannot be encoded does not
        // disturb an existing file.
        elm::raster::OutputFile out(path);
        elm::raster::write_text(out, bytes);
        // Must come last: it puts the finished file in place, and an error before it leaves the
        // target without the new contents.
        out.publish();
      },
      nb::arg("model"), nb::arg("path"),
      "Writes the model file at path through the tools' output rules; OSError when it cannot.");
  m.def(
      "load_npz",
      [](const std::string &path) {
        nb::gil_scoped_release release;
        // The model is returned as a C++ value and wrapped for Python after the lambda has ended,
        // when the GIL is held again.
        return elm::load_npz(path);
      },
      nb::arg("path"));
}

}  // namespace

// Model is registered before the functions that take or return it, so that nanobind can name the
// type in their signatures.
NB_MODULE(_engine, m) {
  m.doc() = "The ELM engine: training, classification and model files.";
  translate_errors();
  nb::class_<elm::Model> model(m, "Model");
  bind_model_settings(model);
  bind_model_arrays(model);
  bind_model_pickling(model);
  bind_defaults(m);
  bind_training(m);
  bind_application(m);
  bind_model_copies(m);
  bind_features(m);
  bind_files(m);
}

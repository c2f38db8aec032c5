// NumPy reads a model file written here and recomputes the pixels' classes
// and outputs with the formula of docs/model-file.md, for every activation and scaling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "model.hpp"
#include "npy.hpp"
#include "scratch.hpp"

namespace {

// Reads a whole .npy file into a flat vector of T. The element count is the product of the
// dimensions, starting at 1, so an empty shape (a scalar) gives one element. decode converts from
// the stored sample type.
template <class T>
std::vector<T> read_npy(const std::string &path) {
  const std::string bytes = read_all(path);
  const elm::npy::Header h = elm::npy::parse_header(bytes);
  std::size_t count = 1;
  for (const auto n : h.shape) count *= n;
  std::vector<T> out(count);
  elm::npy::decode(h, bytes.data() + h.data_offset, count, out.data());
  return out;
}

// One activation with one scaling; name becomes the suffix of the test's name.
struct NumpyCase {
  const char *name;
  elm::Activation activation;
  elm::Scaling scaling;
};

class Numpy : public ::testing::TestWithParam<NumpyCase> {};

// Trains on synthetic pixels, lets NumPy apply the saved model, then compares its results with
// predict and decision_function on the same X.
TEST_P(Numpy, RecomputesClassesAndOutputs) {
  if (std::string(ELM_NUMPY_PYTHON).empty()) GTEST_SKIP() << "no python3 with numpy";
  ScratchDir dir(false);
  // Four classes in a 6-band space, labels as a ground truth has them.
  const std::size_t n = 120, d = 6;
  std::vector<double> X(n * d);
  std::vector<std::int64_t> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Labels run 3, 6, 9, 12, with 30 pixels each. As they are not 0 to 3, a reader that returned
    // class indices instead of class values would fail.
    y[i] = static_cast<std::int64_t>(1 + i % 4) * 3;
    // The base level is 1500, 500, 2000 and 1000 for labels 3, 6, 9 and 12. The sine moves it by
    // at most 40, so the classes stay apart in each band.
    for (std::size_t b = 0; b < d; ++b)
      X[i * d + b] = 500.0 * static_cast<double>(y[i] % 5) + 40.0 * std::sin(i * 0.7 + b) +
                     100.0 * static_cast<double>(b);
  }
  elm::TrainOptions o;
  o.neurons = 30;
  o.activation = GetParam().activation;
  o.scaling = GetParam().scaling;
  o.seed = 7;
  const elm::Model m = elm::fit(X.data(), y.data(), n, d, o);
  elm::save_npz(m, dir.file("m.npz"));
  // The header announces little-endian doubles and X's bytes follow unconverted, so this step
  // needs a little-endian host. Rows are pixels, as in X.
  std::string x_file = elm::npy::make_header("<f8", {n, d});
  x_file.append(reinterpret_cast<const char *>(X.data()), X.size() * sizeof(double));
  write_all(dir.file("x.npy"), x_file);

  // The script's arguments are positional: model, pixels, then the two files it writes, classes
  // and outputs.
  const std::string command = std::string(ELM_NUMPY_PYTHON) + " " + ELM_APPLY_MODEL + " " +
                              dir.file("m.npz") + " " + dir.file("x.npy") + " " +
                              dir.file("c.npy") + " " + dir.file("y.npy");
  // Fatal on failure, because the next lines read the files that the command writes.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::vector<std::int64_t> numpy_classes = read_npy<std::int64_t>(dir.file("c.npy"));
  const std::vector<double> numpy_outputs = read_npy<double>(dir.file("y.npy"));

  std::vector<std::int64_t> labels(n);
  std::vector<double> Y(n * m.outputs());
  elm::predict(m, X.data(), n, labels.data());
  elm::decision_function(m, X.data(), n, Y.data());
  // Classes must match exactly. Outputs get a tolerance, as the two sides may round sums and
  // activation functions differently.
  EXPECT_EQ(numpy_classes, labels);
  // Stops here on a size mismatch, since the loop indexes both vectors by Y's length.
  ASSERT_EQ(numpy_outputs.size(), Y.size());
  for (std::size_t i = 0; i < Y.size(); ++i) EXPECT_NEAR(numpy_outputs[i], Y[i], 1e-9) << i;
}

// Each activation appears once, and each scaling twice; the pairs are not crossed.
INSTANTIATE_TEST_SUITE_P(Activations, Numpy,
                         ::testing::ValuesIn(std::vector<NumpyCase>{
                             {"SigmoidGlobal", elm::Activation::Sigmoid, elm::Scaling::Global},
                             {"SineBand", elm::Activation::Sine, elm::Scaling::Band},
                             {"TanhGlobal", elm::Activation::Tanh, elm::Scaling::Global},
                             {"EelmBand", elm::Activation::Eelm, elm::Scaling::Band},
                         }),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

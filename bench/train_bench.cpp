// Training benchmark: one network trained on one scene with one solver, in
// a process of its own. The split (a fraction of each class, drawn from
// the seed), the scaling and the hidden layer's weights depend only on the
// seed and the options, so every method and every peer sees the same
// network input. Prints the figures and, last, "RESULT {...}" as JSON for
// bench/train_compare.py.
//
//   elm_train_bench --scene pavia
//                   [--method cholesky|auto|chain|plugin|fit-cholesky|fit-auto|fit-chain|
//                             fit-whole|fit-chunked|fit-kfold]
//                   [--neurons 500] [--seed 1] [--ridge 1e-6] [--fraction 0.5]
//                   [--scaling global|band] [--dump DIR] [--data DIR] [--repeat N]
//
// Methods: cholesky (core's regularised normal equations), auto (the same
// with the ridge chosen by leave-one-out), chain (core's pseudo-inverse
// chain) and plugin (the plug-in's entrenamientoELM on the same weights);
// fit-* is the model library's elm::fit with that solver, as elm-train and
// the Python package call it (its own finiteness check, scaling pass and
// training accuracy included), on the same weights and scaled samples.
// fit-whole reduces the whole hidden layer in one chunk (the bits of the
// whole-layer solve), fit-chunked in chunks of the default size holding
// one chunk at a time (--chunk N for another size; the training accuracy
// then takes a second pass), fit-kfold chooses the ridge by 5 folds of
// sums. --training-accuracy 0 leaves the training accuracy out of fit-*.
// The training time covers the hidden layer and the solve; with --repeat N
// it is the fastest of N trainings (on a noisy machine the least disturbed)
// and the peak memory that of the first. "train_peak_mib"
// is the growth of the resident set during training (the peak reset first).
// --dump DIR writes the scaled split for the Python peers: meta.txt
// ("Ns Nt d K"), Xtrain.f64 (Ns x d), ytrain.i64, Xtest.f64, ytest.i64.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/network.hpp"
#include "core/rng.hpp"
#include "core/solvers.hpp"
#include "libreriaFunciones.h"
#include "model.hpp"
#include "scene.hpp"

namespace {

using elm::core::Activation;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A field of /proc/self/status in MiB.
double status_mib(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0.0;
}

// Resets the peak resident set (VmHWM) to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Options {
  std::string scene = "pavia", method = "cholesky", scaling = "global", dump;
  std::string data_dir = ELM_DATA_DIR;
  int neurons = 500;
  std::uint64_t seed = 1;
  double ridge = 1e-6, fraction = 0.5;
  int repeat = 1;
  std::size_t chunk = 0;
  bool training_accuracy = true;
};

struct Split {
  int d = 0, K = 0;
  std::vector<double> Xtrain, Xtest;        // pixel-major, scaled
  std::vector<std::int64_t> ytrain, ytest;  // class index 0 .. K-1
  int train() const { return static_cast<int>(ytrain.size()); }
  std::int64_t test() const { return static_cast<std::int64_t>(ytest.size()); }
};

// floor(fraction * size) pixels of each class (at least 1) by a partial
// Fisher-Yates shuffle of the class's pixels in scene order; the others
// are the test set.
Split make_split(const bench::Scene &s, const Options &o, elm::core::Rng &rng) {
  std::map<double, std::vector<std::size_t>> by_label;
  for (std::size_t p = 0; p < s.pixels(); ++p)
    if (s.labels[p] >= 1.0) by_label[s.labels[p]].push_back(p);
  Split out;
  out.d = static_cast<int>(s.bands);
  out.K = static_cast<int>(by_label.size());
  std::vector<std::pair<std::size_t, int>> train, test;
  int k = 0;
  for (auto &[label, pixels] : by_label) {
    const std::size_t n = pixels.size();
    const std::size_t take =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(o.fraction * n)));
    for (std::size_t i = 0; i < take; ++i) std::swap(pixels[i], pixels[i + rng.below(n - i)]);
    for (std::size_t i = 0; i < n; ++i) (i < take ? train : test).push_back({pixels[i], k});
    ++k;
  }

  // Scaling: global min-max over the whole image, or per band the mean and
  // standard deviation of the training pixels.
  const std::size_t N = s.pixels(), d = s.bands;
  std::vector<double> offset(d), factor(d);
  if (o.scaling == "global") {
    const auto [lo, hi] = std::minmax_element(s.samples.begin(), s.samples.end());
    std::fill(offset.begin(), offset.end(), *lo);
    std::fill(factor.begin(), factor.end(), *hi > *lo ? 1.0 / (*hi - *lo) : 1.0);
  } else if (o.scaling == "band") {
    for (std::size_t b = 0; b < d; ++b) {
      double mean = 0.0, sq = 0.0;
      for (const auto &t : train) mean += s.samples[t.first + N * b];
      mean /= static_cast<double>(train.size());
      for (const auto &t : train) sq += std::pow(s.samples[t.first + N * b] - mean, 2);
      const double sd = std::sqrt(sq / static_cast<double>(train.size()));
      offset[b] = mean;
      factor[b] = sd > 0.0 ? 1.0 / sd : 1.0;
    }
  } else {
    throw std::runtime_error("unknown scaling " + o.scaling);
  }
  const auto fill = [&](const std::vector<std::pair<std::size_t, int>> &set, std::vector<double> &X,
                        std::vector<std::int64_t> &y) {
    X.resize(set.size() * d);
    for (std::size_t i = 0; i < set.size(); ++i) {
      for (std::size_t b = 0; b < d; ++b)
        X[i * d + b] = (s.samples[set[i].first + N * b] - offset[b]) * factor[b];
      y.push_back(set[i].second);
    }
  };
  fill(train, out.Xtrain, out.ytrain);
  fill(test, out.Xtest, out.ytest);
  return out;
}

template <class T>
void write_array(const std::string &path, const std::vector<T> &v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(v.data()),
          static_cast<std::streamsize>(v.size() * sizeof(T)));
  if (!f) throw std::runtime_error("cannot write " + path);
}

void dump(const Split &sp, const std::string &dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/meta.txt")
      << sp.train() << " " << sp.test() << " " << sp.d << " " << sp.K << "\n";
  write_array(dir + "/Xtrain.f64", sp.Xtrain);
  write_array(dir + "/ytrain.i64", sp.ytrain);
  write_array(dir + "/Xtest.f64", sp.Xtest);
  write_array(dir + "/ytest.i64", sp.ytest);
}

struct Trained {
  std::vector<double> beta;
  double ridge = 0.0;
};

// elm::fit on the scaled split: the range [0, 1] makes its scaling the
// identity, and rng (the stream before the bench's own draw) gives it the
// same weights.
Trained fit(const Split &sp, const Options &o, elm::core::Rng rng) {
  elm::TrainOptions t;
  t.neurons = static_cast<std::size_t>(o.neurons);
  t.scaling = elm::Scaling::Global;  // with the range below, the identity
  t.weight_draw = elm::WeightDraw::Plugin;
  t.solver = o.method == "fit-chain" ? elm::Solver::Chain : elm::Solver::Cholesky;
  t.ridge_auto = o.method == "fit-auto" || o.method == "fit-kfold";
  if (o.method == "fit-kfold") t.folds = 5;
  if (o.method == "fit-whole") t.chunk = static_cast<std::size_t>(sp.train());
  if (o.method == "fit-chunked") {
    t.chunk = o.chunk;
    t.keep_hidden_bytes = 0;
  }
  t.ridge = o.ridge;
  t.range_given = true;
  t.range_min = 0.0;
  t.range_max = 1.0;
  elm::TrainInfo info;
  elm::Model m = elm::fit(sp.Xtrain.data(), sp.ytrain.data(), static_cast<std::size_t>(sp.train()),
                          static_cast<std::size_t>(sp.d), t, nullptr,
                          o.training_accuracy ? &info : nullptr, &rng);
  return {std::move(m.output_weights), m.ridge};
}

Trained train(const Split &sp, const Options &o, const std::vector<double> &W,
              const std::vector<double> &b, const elm::core::Rng &weights_rng) {
  if (o.method.rfind("fit-", 0) == 0) return fit(sp, o, weights_rng);
  const int L = o.neurons, Ns = sp.train(), K = sp.K, d = sp.d;
  std::vector<double> T(static_cast<std::size_t>(K) * Ns, -1.0);
  for (int s = 0; s < Ns; ++s) T[static_cast<std::size_t>(sp.ytrain[s]) * Ns + s] = 1.0;
  Trained out;
  out.beta.resize(static_cast<std::size_t>(L) * K);
  if (o.method == "plugin") {
    std::vector<double> Y(static_cast<std::size_t>(Ns) * K), P = sp.Xtrain, Wc = W, bc = b;
    char none[1] = "";
    int fallo = 0;
    entrenamientoELM(Y.data(), Ns, L, K, d, T.data(), P.data(), Wc.data(), out.beta.data(),
                     bc.data(), 1, 1, none, none, &fallo);
    if (fallo) throw std::runtime_error("the plug-in's training failed");
    return out;
  }
  elm::core::CBuffer<double> Hbuf = elm::core::zeroed<double>(static_cast<std::int64_t>(L) * Ns);
  if (!Hbuf) throw std::runtime_error("no memory for the hidden layer");
  double *H = Hbuf.get();
  elm::core::hidden_layer(sp.Xtrain.data(), Ns, d, W.data(), b.data(), L, Activation::Sigmoid, H);
  elm::core::Status st;
  elm::core::RidgeInfo info;
  if (o.method == "chain") {
    st = elm::core::solve_chain(H, L, Ns, T.data(), K, out.beta.data());
  } else if (o.method == "cholesky") {
    st = elm::core::solve_ridge(H, L, Ns, T.data(), K, o.ridge, out.beta.data(), nullptr, &info);
  } else if (o.method == "auto") {
    st = elm::core::solve_ridge_auto(H, L, Ns, T.data(), K, {}, out.beta.data(), &info);
  } else {
    throw std::runtime_error("unknown method " + o.method);
  }
  if (!st.ok()) throw std::runtime_error(std::string("training failed: ") + st.what);
  out.ridge = info.lambda;
  return out;
}

double test_accuracy(const Split &sp, const Options &o, const std::vector<double> &W,
                     const std::vector<double> &b, const std::vector<double> &beta) {
  const std::int64_t Nt = sp.test();
  const int K = sp.K;
  std::vector<double> Y(static_cast<std::size_t>(Nt) * K);
  if (!elm::core::classify(sp.Xtest.data(), Nt, sp.d, W.data(), b.data(), o.neurons,
                           Activation::Sigmoid, beta.data(), K, Y.data())
           .ok())
    throw std::runtime_error("no memory to classify");
  std::int64_t right = 0;
  for (std::int64_t i = 0; i < Nt; ++i) {
    const double *y = Y.data() + i * K;
    right += std::max_element(y, y + K) - y == sp.ytest[i];
  }
  return static_cast<double>(right) / static_cast<double>(Nt);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--scene")
      o.scene = v;
    else if (a == "--method")
      o.method = v;
    else if (a == "--scaling")
      o.scaling = v;
    else if (a == "--dump")
      o.dump = v;
    else if (a == "--data")
      o.data_dir = v;
    else if (a == "--neurons")
      o.neurons = std::stoi(v);
    else if (a == "--seed")
      o.seed = std::stoull(v);
    else if (a == "--ridge")
      o.ridge = std::stod(v);
    else if (a == "--fraction")
      o.fraction = std::stod(v);
    else if (a == "--chunk")
      o.chunk = std::stoull(v);
    else if (a == "--training-accuracy")
      o.training_accuracy = v != "0";
    else if (a == "--repeat")
      o.repeat = std::max(1, std::stoi(v));
    else
      throw std::runtime_error("unknown option " + a);
  }
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    const Options o = parse(argc, argv);
    const bench::Scene scene = bench::make_scene(o.scene, o.data_dir);
    elm::core::Rng rng(o.seed);
    const Split sp = make_split(scene, o, rng);
    if (!o.dump.empty()) dump(sp, o.dump);
    std::vector<double> W(static_cast<std::size_t>(o.neurons) * sp.d), b(o.neurons);
    const elm::core::Rng weights_rng = rng;
    elm::core::draw_hidden_layer(rng, o.neurons, sp.d, W.data(), b.data());

    {  // warm-up: let the BLAS start its threads
      double x = 1.0, y = 0.0;
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, 1, 1, 1.0, &x, 1, &x, 1, 0.0, &y,
                  1);
    }
    const double before = status_mib("VmRSS");
    reset_peak();
    double t0 = now();
    Trained net = train(sp, o, W, b, weights_rng);
    double seconds = now() - t0;
    const double peak = status_mib("VmHWM") - before;
    for (int r = 1; r < o.repeat; ++r) {
      t0 = now();
      net = train(sp, o, W, b, weights_rng);
      seconds = std::min(seconds, now() - t0);
    }
    const double oa = test_accuracy(sp, o, W, b, net.beta);

    std::printf("%s %s: %d neurons, %d training / %lld test pixels, %d classes\n", o.scene.c_str(),
                o.method.c_str(), o.neurons, sp.train(), static_cast<long long>(sp.test()), sp.K);
    std::printf("training %.3f s, peak growth %.1f MiB, test OA %.4f\n", seconds, peak, oa);
    std::printf(
        "RESULT {\"scene\": \"%s\", \"method\": \"%s\", \"scaling\": \"%s\", \"neurons\": %d, "
        "\"seed\": %llu, \"train_samples\": %d, \"test_samples\": %lld, \"bands\": %d, "
        "\"classes\": %d, \"train_seconds\": %.6f, \"train_peak_mib\": %.3f, \"test_oa\": %.6f, "
        "\"ridge\": %.6g}\n",
        o.scene.c_str(), o.method.c_str(), o.scaling.c_str(), o.neurons,
        static_cast<unsigned long long>(o.seed), sp.train(), static_cast<long long>(sp.test()),
        sp.d, sp.K, seconds, peak, oa, net.ridge);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "elm_train_bench: %s\n", e.what());
    return 1;
  }
}

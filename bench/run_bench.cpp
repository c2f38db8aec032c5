// Whole-run benchmark: one classification run through the plug-in's `run`
// on one scene, in a process of its own so that its peak memory is the
// run's. Prints the phases (training and classification as the run times
// them, the rest of the call), the peak resident memory, the test accuracy
// and the memory the run cannot do without; the last line, "RESULT {...}",
// is the same as JSON for the comparison script.
//
//   elm_run_bench --scene pavia [--neurons 500] [--quotas "10;10"] [--dump DIR]
//   elm_run_bench --floor L d Ns Nt K
//
// The second form times cblas_dgemm alone on every product of a run with
// those sizes (the "dgemm floor") and prints it.
#include <cblas.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "elm_d.h"
#include "scene.hpp"
#include "standin.hpp"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident set of this process in MiB (VmHWM).
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// The number after `label` in the first captured line that starts with it.
double value_after(const std::vector<std::string> &lines, const std::string &label) {
  for (const auto &l : lines) {
    const auto at = l.find_first_not_of('\n');
    if (at != std::string::npos && l.compare(at, label.size(), label) == 0)
      return std::atof(l.c_str() + at + label.size());
  }
  return -1.0;
}

// One product of a run: C (m x n) = op(A) op(B), inner dimension k.
struct Product {
  const char *phase;
  const char *what;
  int m, n, k;
  bool ta, tb;
};

// The products of a run (training with the pseudo-inverse on the smaller
// side, then classification), as the engine calls them.
std::vector<Product> run_products(int L, int d, int Ns, int Nt, int K) {
  std::vector<Product> p;
  p.push_back({"training", "W P^T", L, Ns, d, false, true});
  if (L < Ns) {
    p.push_back({"training", "gram H H^T", L, L, Ns, false, true});
    p.push_back({"training", "L^T L", L, L, L, true, false});
    p.push_back({"training", "H^T L", Ns, L, L, true, false});
    p.push_back({"training", "x M", Ns, L, L, false, false});
    p.push_back({"training", "x M", Ns, L, L, false, false});
    p.push_back({"training", "x L^T", Ns, L, L, false, true});
  } else {
    p.push_back({"training", "gram H^T H", Ns, Ns, L, true, false});
    p.push_back({"training", "L^T L", Ns, Ns, Ns, true, false});
    p.push_back({"training", "L M", Ns, Ns, Ns, false, false});
    p.push_back({"training", "x M", Ns, Ns, Ns, false, false});
    p.push_back({"training", "x L^T", Ns, Ns, Ns, false, true});
    p.push_back({"training", "x H^T", Ns, L, Ns, false, true});
  }
  p.push_back({"training", "Hinv^T T^T", L, K, Ns, true, true});
  p.push_back({"training", "H^T beta", Ns, K, L, true, false});
  p.push_back({"classification", "W testP^T", L, Nt, d, false, true});
  p.push_back({"classification", "Htest^T beta", Nt, K, L, true, false});
  return p;
}

double time_product(const Product &p, std::mt19937_64 &gen) {
  const std::size_t a_size = static_cast<std::size_t>(p.m) * p.k;
  const std::size_t b_size = static_cast<std::size_t>(p.k) * p.n;
  std::vector<double> A(a_size), B(b_size), C(static_cast<std::size_t>(p.m) * p.n);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double &x : A) x = u(gen);
  for (double &x : B) x = u(gen);
  const int lda = p.ta ? p.m : p.k;
  const int ldb = p.tb ? p.k : p.n;
  double best = 1e300;
  for (int rep = 0; rep < 2; ++rep) {
    const double t0 = now();
    cblas_dgemm(CblasRowMajor, p.ta ? CblasTrans : CblasNoTrans, p.tb ? CblasTrans : CblasNoTrans,
                p.m, p.n, p.k, 1.0, A.data(), lda, B.data(), ldb, 0.0, C.data(), p.n);
    best = std::min(best, now() - t0);
  }
  return best;
}

int floor_main(int L, int d, int Ns, int Nt, int K) {
  std::mt19937_64 gen(7);
  {  // warm-up: let the BLAS start its threads
    Product w{"", "", 256, 256, 256, false, false};
    time_product(w, gen);
  }
  double train = 0.0, classify = 0.0;
  for (const Product &p : run_products(L, d, Ns, Nt, K)) {
    const double t = time_product(p, gen);
    std::printf("dgemm %-14s %-13s m=%d n=%d k=%d  %.4f s  %.1f GFLOP/s\n", p.phase, p.what, p.m,
                p.n, p.k, t, 2.0 * p.m * p.n * p.k / t * 1e-9);
    (std::strcmp(p.phase, "training") == 0 ? train : classify) += t;
  }
  std::printf("dgemm floor: training %.4f s, classification %.4f s\n", train, classify);
  std::printf("RESULT {\"floor_training\": %.6f, \"floor_classification\": %.6f}\n", train,
              classify);
  return 0;
}

// The run's stages, timed by the lines they print: a stage ends when its
// marker line reaches the log (or, for `before`, the line printed just
// before it), so the plug-in needs no instrument of its own.
void print_stages(const std::vector<std::string> &lines, const std::vector<double> &stamps,
                  double start, double end) {
  struct Stage {
    const char *name;
    const char *marker;
    bool before;
  };
  static const Stage kStages[] = {
      {"checks, layout, quotas", "Max:", true},
      {"buffers, value range", "Max:", false},
      {"training draw, sample log", "Training data[", false},
      {"test set (classes, counts)", "Test Data[", false},
      {"scaling", "Preprocessing", false},
      {"tags, target coding", "start training time", false},
      {"training (as printed)", "\nTraining time ELM", false},
      {"classification (as printed; copies the test set)", "\nClassification time ELM", false},
      {"accuracy, summary", "OA:", false},
  };
  double from = start;
  std::size_t i = 0;
  for (const Stage &s : kStages) {
    const std::size_t n = std::strlen(s.marker);
    while (i < lines.size() && lines[i].compare(0, n, s.marker) != 0) ++i;
    if (i == lines.size() || (s.before && i == 0)) return;
    const double at = stamps[s.before ? i - 1 : i];
    std::printf("stage %-30s %.4f s\n", s.name, at - from);
    from = at;
  }
  std::printf("stage %-30s %.4f s\n", "totals, release", end - from);
}

struct Options {
  std::string scene = "salinasA";
  int neurons = 500;
  std::string quotas;
  std::string dump;
  std::string data_dir = ELM_DATA_DIR;
};

// The parameter block: slot 0 (4 bytes) the neurons, slot 1 (256 bytes)
// the quotas; a text that fills its slot needs no NUL.
std::array<unsigned char, 260> param_block(const Options &o) {
  std::array<unsigned char, 260> param{};
  const std::string neurons = std::to_string(o.neurons);
  std::memcpy(param.data(), neurons.data(), std::min<std::size_t>(4, neurons.size()));
  std::memcpy(param.data() + 4, o.quotas.data(), std::min<std::size_t>(256, o.quotas.size()));
  return param;
}

// A scratch folder made and entered: the run appends to
// plugins/output/entMCN1.txt under the working directory.
std::string enter_scratch_folder() {
  char pattern[] = "/tmp/elm-bench-XXXXXX";
  const char *dir = mkdtemp(pattern);
  if (!dir) throw std::runtime_error("no scratch directory");
  std::filesystem::create_directories(std::string(dir) + "/plugins/output");
  if (chdir(dir) != 0) throw std::runtime_error("cannot enter the scratch directory");
  return dir;
}

// One run's log, when each line reached it, and its time.
struct TimedRun {
  std::vector<std::string> lines;
  std::vector<double> stamps;
  double elapsed = 0.0;
};

TimedRun timed_run(host::Image &image, host::Image &truth, unsigned char *param) {
  TimedRun r;
  guint32 *map = nullptr;
  int fail = 0;
  host::set_message_sink([&](const char *text) {
    r.stamps.push_back(now());
    r.lines.emplace_back(text);
  });
  const double t0 = now();
  const guint32 result = run(image.get(), nullptr, truth.get(), &map, nullptr, param, &fail);
  r.elapsed = now() - t0;
  host::reset_message_sink();
  std::free(map);
  print_stages(r.lines, r.stamps, t0, t0 + r.elapsed);
  if (std::getenv("ELM_BENCH_LOG"))  // the run's log, on request
    for (const auto &l : r.lines) std::fputs(l.c_str(), stderr);
  if (result != 1) {
    for (const auto &l : r.lines) std::fputs(l.c_str(), stderr);
    throw std::runtime_error("the run failed");
  }
  return r;
}

// What the run cannot do without, in MiB: the host image, the test
// outputs, the class arrays, training's hidden layer with the
// pseudo-inverse's result (L x Ns each), and the pseudo-inverse's Gram
// matrix and inverse (L x L each, or Ns x Ns). The test patterns, their coded
// targets and the chain's work matrices are not among them: the run
// forms the patterns block by block as it classifies them, and the chain
// runs through blocks of rows.
double needed_mib(unsigned w, unsigned h, unsigned b, unsigned classes, int neurons,
                  std::size_t ns) {
  const double mib = 1.0 / (1024.0 * 1024.0);
  const double pixels = static_cast<double>(w) * h;
  const double outputs = classes;  // nclases - 1 output neurons
  const double small = std::min<double>(neurons, static_cast<double>(ns));
  return (pixels * b * 8 + pixels * outputs * 8 + 2.0 * pixels * 4 + 2.0 * ns * 4 +
          2.0 * neurons * ns * 8.0 + 2.0 * small * small * 8.0) *
         mib;
}

int run_main(const Options &o) {
  const double baseline = peak_rss_mib();
  bench::Scene scene = bench::make_scene(o.scene, o.data_dir);
  if (!o.dump.empty()) bench::write_scene(scene, o.dump);
  const std::size_t labelled_before = scene.labelled();
  const unsigned w = scene.width, h = scene.height, b = scene.bands, classes = scene.classes;
  host::Image image = host::make_image(w, h, b, std::move(scene.samples), BV);
  host::Image truth = host::make_ground_truth(w, h, std::move(scene.labels), classes);
  if (!image || !truth) throw std::runtime_error("bad scene sizes");

  std::array<unsigned char, 260> param = param_block(o);
  const std::string dir = enter_scratch_folder();
  const TimedRun r = timed_run(image, truth, param.data());
  const double peak = peak_rss_mib();
  std::filesystem::remove_all(dir);

  // Training samples: the labels the run cleared.
  const double *gt = get_image_data(truth.get());
  std::size_t labelled_after = 0;
  for (std::size_t p = 0; p < static_cast<std::size_t>(w) * h; ++p) labelled_after += gt[p] >= 1.0;
  const std::size_t ns = labelled_before - labelled_after;

  const double train = value_after(r.lines, "Training time ELM: ");
  const double classify = value_after(r.lines, "Classification time ELM: ");
  const double oa = value_after(r.lines, "OA:");
  const double elapsed = r.elapsed, rest = elapsed - train - classify;
  const double needed = needed_mib(w, h, b, classes, o.neurons, ns);

  std::printf("scene %s: %u x %u pixels, %u bands, %u classes, %zu labelled\n", o.scene.c_str(), w,
              h, b, classes, labelled_before);
  std::printf("hidden neurons %d, training samples %zu\n", o.neurons, ns);
  std::printf("training        %.4f s\n", train);
  std::printf("classification  %.4f s\n", classify);
  std::printf("rest            %.4f s\n", rest);
  std::printf("whole run       %.4f s\n", elapsed);
  std::printf("test OA         %g\n", oa);
  std::printf("peak memory     %.1f MiB (before the scene %.1f MiB); needed %.1f MiB, ratio %.3f\n",
              peak, baseline, needed, peak / needed);
  std::printf(
      "RESULT {\"scene\": \"%s\", \"width\": %u, \"height\": %u, \"bands\": %u, \"classes\": %u, "
      "\"neurons\": %d, \"training_samples\": %zu, \"training\": %.6f, \"classification\": %.6f, "
      "\"rest\": %.6f, \"total\": %.6f, \"oa\": %.6f, \"peak_mib\": %.2f, \"baseline_mib\": %.2f, "
      "\"needed_mib\": %.2f}\n",
      o.scene.c_str(), w, h, b, classes, o.neurons, ns, train, classify, rest, elapsed, oa, peak,
      baseline, needed);
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: elm_run_bench --scene salinasA|indian|pavia [--neurons N] [--quotas Q] "
               "[--dump DIR] [--data DIR]\n"
               "       elm_run_bench --floor L d Ns Nt K\n");
}

}  // namespace

int main(int argc, char **argv) {
  try {
    Options o;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
        return argv[++i];
      };
      if (a == "--floor") {
        if (argc - i - 1 != 5) {
          usage();
          return 2;
        }
        return floor_main(std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), std::atoi(argv[i + 3]),
                          std::atoi(argv[i + 4]), std::atoi(argv[i + 5]));
      } else if (a == "--scene") {
        o.scene = value();
      } else if (a == "--neurons") {
        o.neurons = std::atoi(value().c_str());
      } else if (a == "--quotas") {
        o.quotas = value();
      } else if (a == "--dump") {
        o.dump = value();
      } else if (a == "--data") {
        o.data_dir = value();
      } else {
        usage();
        return 2;
      }
    }
    return run_main(o);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "elm_run_bench: %s\n", e.what());
    return 1;
  }
}

// Google Benchmark kernels of the engine with size sweeps: the products of
// producto_lapack at the shapes a run gives them, pseudoinversa, the
// activations (plain loop and the fused vector pass), and clasificacionELM
// per pixel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/fast_exp.hpp"
#include "libreriaFunciones.h"
#include "standin.hpp"

namespace {

std::vector<double> random_vector(std::size_t n, double lo, double hi, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double &x : v) x = u(gen);
  return v;
}

// Messages of the activations go nowhere while benchmarking.
struct QuietHost {
  QuietHost() {
    host::set_message_sink([](const char *) {});
  }
};
const QuietHost quiet;

constexpr int kBands = 103;     // d of the Pavia-sized scene
constexpr int kOutputs = 9;     // K of the Pavia-sized scene
constexpr int kSamples = 8192;  // columns of the hidden layer in the product sweeps

enum Shape { kHidden, kGram, kChain, kOutput };

// One product of producto_lapack, with L = range(0) and kSamples samples:
// kHidden W (L x d) . P^T, kGram H . H^T, kChain (Ns x L) . (L x L),
// kOutput H^T . beta.
void BM_producto_lapack(benchmark::State &state, Shape shape) {
  const int L = static_cast<int>(state.range(0));
  const int N = kSamples;
  int m = 0, p = 0, n = 0, ta = 0, tb = 0;
  switch (shape) {
    case kHidden:
      m = L, p = kBands, n = N, tb = 1;
      break;
    case kGram:
      m = L, p = N, n = L, tb = 1;
      break;
    case kChain:
      m = N, p = L, n = L;
      break;
    case kOutput:
      m = N, p = L, n = kOutputs, ta = 1;
      break;
  }
  std::vector<double> A = random_vector(static_cast<std::size_t>(m) * p, -1, 1, 1);
  std::vector<double> B = random_vector(static_cast<std::size_t>(p) * n, 0, 1, 2);
  std::vector<double> C(static_cast<std::size_t>(m) * n);
  for (auto _ : state) {
    producto_lapack(A.data(), B.data(), C.data(), m, p, n, ta, tb);
    benchmark::DoNotOptimize(C.data());
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * m * p * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_producto_lapack, hidden, kHidden)
    ->RangeMultiplier(2)
    ->Range(125, 2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_producto_lapack, gram, kGram)
    ->RangeMultiplier(2)
    ->Range(125, 2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_producto_lapack, chain, kChain)
    ->RangeMultiplier(2)
    ->Range(125, 2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_producto_lapack, output, kOutput)
    ->RangeMultiplier(2)
    ->Range(125, 2000)
    ->Unit(benchmark::kMillisecond);

// pseudoinversa of a sigmoid hidden layer, L = range(0) rows x 2L+2000 columns.
void BM_pseudoinversa(benchmark::State &state) {
  const int L = static_cast<int>(state.range(0));
  const int N = 2 * L + 2000;
  std::vector<double> G = random_vector(static_cast<std::size_t>(L) * N, -3, 3, 3);
  elm::core::sigmoid_n(G.data(), G.data(), G.size());
  for (auto _ : state) {
    int fallo = 0;
    double *inv = pseudoinversa(G.data(), L, N, &fallo);
    if (fallo) state.SkipWithError("pseudo-inverse failed");
    benchmark::DoNotOptimize(inv);
    std::free(inv);
  }
  state.SetLabel("Ns=" + std::to_string(N));
}
BENCHMARK(BM_pseudoinversa)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

// The activations over range(0) elements of pre-activations in [-8, 8].
template <void (*F)(double *, double *, int)>
void BM_activation(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x = random_vector(n, -8, 8, 4), y(n);
  for (auto _ : state) {
    F(y.data(), x.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_TEMPLATE(BM_activation, sigmoide)->Range(1 << 10, 1 << 22);
BENCHMARK_TEMPLATE(BM_activation, seno)->Range(1 << 10, 1 << 22);
BENCHMARK_TEMPLATE(BM_activation, activacionEELM)->Range(1 << 10, 1 << 22);

// The element loops themselves: the plain scalar form and the vector form.
void BM_sigmoid_scalar(benchmark::State &state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<double> x = random_vector(n, -8, 8, 5), y(n);
  for (auto _ : state) {
    elm::core::fast_exp_detail::sigmoid_scalar(x.data(), 0.0, y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_sigmoid_scalar)->Range(1 << 10, 1 << 22);

// The vector sigmoid: the form the processor selects (eight lanes with
// AVX-512) and the four-lane form alone.
using SigmoidForm = void (*)(const double *, double, double *, std::size_t);
void BM_sigmoid_vector(benchmark::State &state, SigmoidForm form) {
  if (!elm::core::fast_exp_detail::vector_exp_supported()) {
    state.SkipWithError("no AVX2/FMA");
    return;
  }
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<double> x = random_vector(n, -8, 8, 5), y(n);
  for (auto _ : state) {
    form(x.data(), 0.25, y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK_CAPTURE(BM_sigmoid_vector, selected, elm::core::fast_exp_detail::sigmoid_vector)
    ->Range(1 << 10, 1 << 22);
BENCHMARK_CAPTURE(BM_sigmoid_vector, four_lanes, elm::core::fast_exp_detail::sigmoid_vector4)
    ->Range(1 << 10, 1 << 22);

// clasificacionELM per pixel: range(0) pixels, range(1) hidden neurons.
void BM_clasificacionELM(benchmark::State &state) {
  const int Nt = static_cast<int>(state.range(0));
  const int L = static_cast<int>(state.range(1));
  std::vector<double> testP = random_vector(static_cast<std::size_t>(Nt) * kBands, 0, 1, 6);
  std::vector<double> W = random_vector(static_cast<std::size_t>(L) * kBands, -1, 1, 7);
  std::vector<double> beta = random_vector(static_cast<std::size_t>(L) * kOutputs, -1, 1, 8);
  std::vector<double> bias = random_vector(L, 0, 1, 9);
  std::vector<double> Y(static_cast<std::size_t>(Nt) * kOutputs);
  for (auto _ : state) {
    clasificacionELM(Y.data(), Nt, L, kOutputs, kBands, testP.data(), W.data(), beta.data(),
                     bias.data(), 1);
    benchmark::DoNotOptimize(Y.data());
  }
  state.SetItemsProcessed(state.iterations() * Nt);
  state.counters["per_pixel"] = benchmark::Counter(
      Nt, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_clasificacionELM)
    ->ArgsProduct({{4096, 32768, 207400}, {100, 500, 2000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

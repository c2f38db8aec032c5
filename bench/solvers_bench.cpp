// Google Benchmark sweeps of core's solvers over the hidden neurons L, on a
// sigmoid hidden layer of a fixed number of samples (Pavia's outputs):
// chain, cholesky (fixed ridge) and cholesky with the ridge chosen by
// leave-one-out, each on both sides (Ns >= L primal, Ns < L dual).
//
//   OPENBLAS_NUM_THREADS=1 ./build/bench/elm_solvers_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/network.hpp"
#include "core/solvers.hpp"

namespace {

constexpr int kBands = 103;
constexpr int kOutputs = 9;

struct Problem {
  int L, Ns;
  std::vector<double> H, T, beta;
  Problem(int l, int ns) : L(l), Ns(ns), T(static_cast<std::size_t>(kOutputs) * ns, -1.0) {
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> X(static_cast<std::size_t>(ns) * kBands),
        W(static_cast<std::size_t>(l) * kBands), b(l);
    for (double &x : X) x = u(gen);
    for (double &w : W) w = 2.0 * u(gen) - 1.0;
    for (double &x : b) x = u(gen);
    for (int s = 0; s < ns; ++s) T[static_cast<std::size_t>(s % kOutputs) * ns + s] = 1.0;
    H.resize(static_cast<std::size_t>(l) * ns);
    elm::core::hidden_layer(X.data(), ns, kBands, W.data(), b.data(), l,
                            elm::core::Activation::Sigmoid, H.data());
    beta.resize(static_cast<std::size_t>(l) * kOutputs);
  }
};

enum Solver { kChain, kCholesky, kAuto };

void BM_solver(benchmark::State &state, Solver solver) {
  Problem p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    elm::core::Status s;
    if (solver == kChain)
      s = elm::core::solve_chain(p.H.data(), p.L, p.Ns, p.T.data(), kOutputs, p.beta.data());
    else if (solver == kCholesky)
      s = elm::core::solve_ridge(p.H.data(), p.L, p.Ns, p.T.data(), kOutputs, 1e-8, p.beta.data());
    else
      s = elm::core::solve_ridge_auto(p.H.data(), p.L, p.Ns, p.T.data(), kOutputs, {},
                                      p.beta.data(), nullptr);
    if (!s.ok()) state.SkipWithError(s.what);
    benchmark::DoNotOptimize(p.beta.data());
  }
}

void sizes(benchmark::internal::Benchmark *b) {
  for (int L : {125, 250, 500, 1000}) b->Args({L, 8192});  // primal
  b->Args({2000, 1024});                                   // dual
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_solver, chain, kChain)->Apply(sizes);
BENCHMARK_CAPTURE(BM_solver, cholesky, kCholesky)->Apply(sizes);
BENCHMARK_CAPTURE(BM_solver, auto, kAuto) -> Apply(sizes);

}  // namespace

BENCHMARK_MAIN();

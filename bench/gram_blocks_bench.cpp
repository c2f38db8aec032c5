// The Gram matrix of training, formed from the whole hidden layer against
// block by block of samples (each block's hidden layer, then dsyrk and the
// right-hand side accumulated), on Pavia-sized training sets at 500
// neurons. The counter "differing" is the number of elements of the lower
// triangle of the Gram matrix whose bits differ from the whole-H form (the
// BLAS splits the inner dimension of one dsyrk differently from a sequence
// of calls, so the sums are rounded in another order for some sizes).
//
//   OPENBLAS_NUM_THREADS=1 ./build/bench/elm_gram_blocks_bench
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/buffer.hpp"
#include "core/network.hpp"

namespace {

using elm::core::CBuffer;
using elm::core::zeroed;

constexpr int kBands = 103;
constexpr int kOutputs = 9;
constexpr int kNeurons = 500;

struct Problem {
  int Ns;
  std::vector<double> X, W, b, T;
  explicit Problem(int ns)
      : Ns(ns),
        X(static_cast<std::size_t>(ns) * kBands),
        W(static_cast<std::size_t>(kNeurons) * kBands),
        b(kNeurons),
        T(static_cast<std::size_t>(kOutputs) * ns, -1.0) {
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double &x : X) x = u(gen);
    for (double &w : W) w = 2.0 * u(gen) - 1.0;
    for (double &x : b) x = u(gen);
    for (int s = 0; s < ns; ++s) T[static_cast<std::size_t>(s % kOutputs) * ns + s] = 1.0;
  }
};

// G (L x L, lower) = H H^T and R (L x K) = H T^T; block 0 = the whole H.
void gram(const Problem &p, int block, double *G, double *R) {
  const int L = kNeurons, Ns = p.Ns, K = kOutputs;
  if (block == 0) {
    CBuffer<double> H = zeroed<double>(static_cast<std::int64_t>(L) * Ns);
    elm::core::hidden_layer(p.X.data(), Ns, kBands, p.W.data(), p.b.data(), L,
                            elm::core::Activation::Sigmoid, H.get());
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, L, Ns, 1.0, H.get(), Ns, 0.0, G, L);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, K, Ns, 1.0, H.get(), Ns, p.T.data(), Ns,
                0.0, R, K);
    return;
  }
  CBuffer<double> Hb = zeroed<double>(static_cast<std::int64_t>(L) * block);
  CBuffer<double> Tb = zeroed<double>(static_cast<std::int64_t>(K) * block);
  for (int s = 0; s < Ns; s += block) {
    const int m = std::min(block, Ns - s);
    elm::core::hidden_layer(p.X.data() + static_cast<std::size_t>(s) * kBands, m, kBands,
                            p.W.data(), p.b.data(), L, elm::core::Activation::Sigmoid, Hb.get());
    for (int k = 0; k < K; ++k)
      std::memcpy(Tb.get() + static_cast<std::size_t>(k) * m,
                  p.T.data() + static_cast<std::size_t>(k) * Ns + s, sizeof(double) * m);
    const double keep = s == 0 ? 0.0 : 1.0;
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, L, m, 1.0, Hb.get(), m, keep, G, L);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, L, K, m, 1.0, Hb.get(), m, Tb.get(), m,
                keep, R, K);
  }
}

void BM_gram(benchmark::State &state) {
  const int block = static_cast<int>(state.range(0));
  const Problem p(static_cast<int>(state.range(1)));
  const std::size_t LL = static_cast<std::size_t>(kNeurons) * kNeurons;
  std::vector<double> G(LL), R(static_cast<std::size_t>(kNeurons) * kOutputs);
  for (auto _ : state) {
    gram(p, block, G.data(), R.data());
    benchmark::DoNotOptimize(G.data());
  }
  std::vector<double> G0(LL), R0(R.size());
  gram(p, 0, G0.data(), R0.data());
  double differing = 0;
  for (int i = 0; i < kNeurons; ++i)
    for (int j = 0; j <= i; ++j)
      differing += G[static_cast<std::size_t>(i) * kNeurons + j] !=
                   G0[static_cast<std::size_t>(i) * kNeurons + j];
  state.counters["differing"] = differing;
}

void sizes(benchmark::internal::Benchmark *b) {
  for (int ns : {20976, 20500})  // half of the Pavia-sized scene's labels; another count
    for (int block : {0, 1024, 2048, 4096}) b->Args({block, ns});
  b->ArgNames({"block", "samples"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_gram)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();

// Google Benchmark of a run's passes over the image on the Pavia-sized
// scene, each in its plain form (the exported operations one after the
// other, as documented, or the plain loop) and in the form the run uses:
// the value range, the test set with its scaling and coded targets, the
// sample log and the host's PV to BV conversion; and the training draw.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "elm_d.h"
#include "internal.hpp"
#include "scene.hpp"
#include "standin.hpp"

namespace {

// Messages go nowhere while benchmarking.
struct QuietHost {
  QuietHost() {
    host::set_message_sink([](const char *) {});
  }
};
const QuietHost quiet;

const bench::Scene &pavia() {
  static const bench::Scene scene = bench::make_scene("pavia", ELM_DATA_DIR);
  return scene;
}

struct Sizes {
  int h, v, b, K;
  std::int64_t pixels;
};

Sizes sizes_of(const bench::Scene &s) {
  nclases = s.classes + 1;
  return {static_cast<int>(s.width), static_cast<int>(s.height), static_cast<int>(s.bands),
          static_cast<int>(s.classes), static_cast<std::int64_t>(s.pixels())};
}

void BM_ValueRangePlain(benchmark::State &state) {
  std::vector<double> image = pavia().samples;
  const int n = static_cast<int>(image.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(buscaMaximoELM(image.data(), n));
    benchmark::DoNotOptimize(buscaMinimoELM(image.data(), n));
  }
  state.SetBytesProcessed(state.iterations() * 2 * n * sizeof(double));
}

void BM_ValueRangeOnePass(benchmark::State &state) {
  const std::vector<double> &image = pavia().samples;
  double max = 0.0, min = 0.0;
  for (auto _ : state) {
    elm::value_range(image.data(), static_cast<std::int64_t>(image.size()), &max, &min);
    benchmark::DoNotOptimize(max);
    benchmark::DoNotOptimize(min);
  }
  state.SetBytesProcessed(state.iterations() * image.size() * sizeof(double));
}

// cargarTest, escalarMatriz and procesarTargets (with its zero-filled
// target matrix) in turn.
void BM_TestSetPlain(benchmark::State &state) {
  const Sizes s = sizes_of(pavia());
  std::vector<double> image = pavia().samples, labels = pavia().labels;
  std::vector<double> T(s.pixels), P(s.pixels * s.b), coded(s.pixels * s.K), tags(s.K);
  for (int j = 0; j < s.K; ++j) tags[j] = j + 1.0;
  const double max = buscaMaximoELM(image.data(), static_cast<int>(image.size()));
  const double min = buscaMinimoELM(image.data(), static_cast<int>(image.size()));
  for (auto _ : state) {
    cargarTest(s.h, s.v, s.b, T.data(), P.data(), labels.data(), image.data());
    escalarMatriz(P.data(), static_cast<int>(P.size()), max, min);
    std::fill(coded.begin(), coded.end(), 0.0);
    procesarTargets(T.data(), coded.data(), tags.data(), static_cast<int>(s.pixels), s.K);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * image.size() * sizeof(double));
}

// What the run makes of the test set instead: the reference classes from
// the labels, and the scaled patterns of each classification block of 500
// neurons copied into a block-sized array.
void BM_TestSetOnePass(benchmark::State &state) {
  const Sizes s = sizes_of(pavia());
  const std::vector<double> &image = pavia().samples, &labels = pavia().labels;
  elm::ImageWork work;
  if (!work.allocate(s.pixels, s.b, 500)) state.SkipWithError("no memory");
  std::vector<int> reference(s.pixels);
  double max = 0.0, min = 0.0;
  elm::value_range(image.data(), static_cast<std::int64_t>(image.size()), &max, &min);
  for (auto _ : state) {
    elm::load_test_labels(s.h, s.v, labels.data(), s.K, reference.data());
    for (std::int64_t p0 = 0; p0 < s.pixels; p0 += work.block) {
      const std::int64_t n = std::min<std::int64_t>(work.block, s.pixels - p0);
      elm::scale_pixels(image.data() + p0, s.pixels, n, s.b, max, min, work.patterns.get());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * image.size() * sizeof(double));
}

// The test set's accuracy from its coded targets (calculaPrecision), then
// the report.
void BM_TestAccuracyPlain(benchmark::State &state) {
  const Sizes s = sizes_of(pavia());
  const std::vector<double> &image = pavia().samples, &labels = pavia().labels;
  std::vector<double> T(s.pixels), P(s.pixels * s.b), coded(s.pixels * s.K), Y(s.pixels * s.K),
      tags(s.K);
  for (int j = 0; j < s.K; ++j) tags[j] = j + 1.0;
  std::vector<double> own_labels = labels;
  cargarTest(s.h, s.v, s.b, T.data(), P.data(), own_labels.data(),
             const_cast<double *>(image.data()));
  procesarTargets(T.data(), coded.data(), tags.data(), static_cast<int>(s.pixels), s.K);
  for (std::size_t i = 0; i < Y.size(); ++i) Y[i] = image[i % image.size()] * 1e-4 - 0.5;
  std::vector<int> reference(s.pixels), decided(s.pixels);
  for (auto _ : state) {
    calculaPrecision(static_cast<int>(s.pixels), s.K, coded.data(), Y.data(), reference.data(),
                     decided.data());
    imprimePrecision(reference.data(), decided.data(), static_cast<int>(s.pixels), s.K);
    benchmark::ClobberMemory();
  }
}

// The same as the run takes it: the reference classes are known from the
// test set's labels, so only the decision and the report remain.
void BM_TestAccuracy(benchmark::State &state) {
  const Sizes s = sizes_of(pavia());
  const std::vector<double> &image = pavia().samples, &labels = pavia().labels;
  std::vector<double> Y(s.pixels * s.K);
  std::vector<int> reference(s.pixels), decided(s.pixels);
  elm::load_test_labels(s.h, s.v, labels.data(), s.K, reference.data());
  for (std::size_t i = 0; i < Y.size(); ++i) Y[i] = image[i % image.size()] * 1e-4 - 0.5;
  for (auto _ : state) {
    elm::decide_classes(s.pixels, s.K, Y.data(), decided.data());
    imprimePrecision(reference.data(), decided.data(), static_cast<int>(s.pixels), s.K);
    benchmark::ClobberMemory();
  }
}

// Half of every class, as a run with the default quotas draws, and the
// sample log of the draw (written in a scratch folder).
void BM_TrainingDraw(benchmark::State &state) {
  const Sizes s = sizes_of(pavia());
  const std::vector<double> &image = pavia().samples;
  std::vector<int> quotas(s.K + 1, 0);
  for (double l : pavia().labels)
    if (l >= 1.0) ++quotas[static_cast<int>(l)];
  int filas = 0;
  for (int c = 1; c <= s.K; ++c) filas += quotas[c] /= 2;
  std::vector<double> T(filas), P(static_cast<std::size_t>(filas) * s.b);
  char dir[] = "/tmp/elm-passes-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) {
    state.SkipWithError("no scratch folder");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<double> labels = pavia().labels;
    state.ResumeTiming();
    elm::cargar_entrenamiento(filas, quotas.data(), s.h, s.v, s.b, T.data(), P.data(),
                              labels.data(), image.data());
  }
  std::system((std::string("rm -rf ") + dir).c_str());
  state.counters["samples"] = filas;
}

// Times append(path, positions) on state.range(0) pixel positions, the
// scratch log emptied between rounds (untimed).
template <class Append>
void time_sample_log(benchmark::State &state, Append append) {
  std::vector<double> positions(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = (i * 7919) % 207400;
  char path[] = "/tmp/elm-passes-log-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  close(fd);
  for (auto _ : state) {
    append(path, positions);
    state.PauseTiming();
    std::FILE *f = std::fopen(path, "w");
    if (f) std::fclose(f);
    state.ResumeTiming();
  }
  std::remove(path);
}

void BM_SampleLog(benchmark::State &state) {
  time_sample_log(state, [](char *path, std::vector<double> &positions) {
    guardarDatos(path, positions.data(), static_cast<int>(positions.size()));
  });
}

// The sample log as one fprintf per value, the plain form of guardarDatos.
void BM_SampleLogPrintf(benchmark::State &state) {
  time_sample_log(state, [](const char *path, const std::vector<double> &positions) {
    std::FILE *f = std::fopen(path, "a");
    for (double x : positions) std::fprintf(f, "%f\n", x);
    std::fclose(f);
  });
}

// The conversion the plain way: a zero-filled vector written pixel by
// pixel, band by band.
void BM_ExchangePlain(benchmark::State &state) {
  const bench::Scene &s = pavia();
  const std::size_t pixels = s.pixels(), bands = s.bands;
  for (auto _ : state) {
    std::vector<double> planes(s.samples.size());
    for (std::size_t p = 0; p < pixels; ++p)
      for (std::size_t k = 0; k < bands; ++k) planes[p + pixels * k] = s.samples[p * bands + k];
    benchmark::DoNotOptimize(planes.data());
  }
  state.SetBytesProcessed(state.iterations() * s.samples.size() * sizeof(double));
}

void BM_ExchangePvBv(benchmark::State &state) {
  const bench::Scene &s = pavia();
  char error[300] = {};
  for (auto _ : state) {
    state.PauseTiming();
    host::Image image = host::make_image(s.width, s.height, s.bands, s.samples, PV);
    state.ResumeTiming();
    exchange_pv_bv(image.get(), error);
    state.PauseTiming();
    image.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * s.samples.size() * sizeof(double));
}

}  // namespace

BENCHMARK(BM_ValueRangePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueRangeOnePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestSetPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestSetOnePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestAccuracyPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestAccuracy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrainingDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleLogPrintf)->Arg(20976)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleLog)->Arg(20976)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangePvBv)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// The tools' readers on the Pavia-sized scene (610 x 340 x 103 doubles,
// 171 MB) in each input format, against reading the same file's bytes
// with plain block reads: what a reader costs beyond the I/O. The files are
// written to a temporary folder first (and so sit in the page cache).
//
//   ./build/bench/elm_readers_bench --benchmark_repetitions=5
//
// With ELM_READERS_BENCH_DIR=DIR the files (and the labels, labels.npy)
// are written to DIR and kept (bench/tool_wall.py times elm-classify on them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gdal.h>
#include <matio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "npy.hpp"
#include "readers.hpp"
#include "scene.hpp"
#include "text.hpp"

namespace {

namespace fs = std::filesystem;

struct Files {
  std::string dir;
  bool keep = false;
  ~Files() {
    std::error_code ignored;
    if (!dir.empty() && !keep) fs::remove_all(dir, ignored);
  }
};

Files &files() {
  static Files f = [] {
    Files made;
    if (const char *keep = std::getenv("ELM_READERS_BENCH_DIR")) {
      made.dir = keep;  // kept, for other readers to be timed on the same files
      made.keep = true;
      fs::create_directories(made.dir);
    } else {
      char pattern[] = "/tmp/elm-readers-bench-XXXXXX";
      made.dir = mkdtemp(pattern);
    }
    const bench::Scene s = bench::make_scene("pavia", ELM_DATA_DIR);
    const std::size_t plane = s.pixels();
    // C-order (rows, columns, bands) .npy: pixel-interleaved.
    std::vector<double> pv(plane * s.bands);
    for (std::size_t p = 0; p < plane; ++p)
      for (unsigned b = 0; b < s.bands; ++b) pv[p * s.bands + b] = s.samples[p + plane * b];
    {
      std::ofstream out(made.dir + "/scene.npy", std::ios::binary);
      out << elm::npy::make_header("<f8", {s.height, s.width, s.bands});
      out.write(reinterpret_cast<const char *>(pv.data()),
                static_cast<std::streamsize>(pv.size() * sizeof(double)));
    }
    {
      // The labels, for whole-process timings of the tools on these files.
      std::vector<std::uint8_t> labels(s.labels.begin(), s.labels.end());
      std::ofstream out(made.dir + "/labels.npy", std::ios::binary);
      out << elm::npy::make_header("|u1", {s.height, s.width});
      out.write(reinterpret_cast<const char *>(labels.data()),
                static_cast<std::streamsize>(labels.size()));
    }
    // MATLAB v5, column-major.
    std::vector<double> cm(plane * s.bands);
    for (unsigned b = 0; b < s.bands; ++b)
      for (unsigned r = 0; r < s.height; ++r)
        for (unsigned c = 0; c < s.width; ++c)
          cm[r + s.height * (c + s.width * static_cast<std::size_t>(b))] =
              s.samples[r * s.width + c + plane * b];
    mat_t *mat = Mat_CreateVer((made.dir + "/scene.mat").c_str(), nullptr, MAT_FT_MAT5);
    std::size_t dims[3] = {s.height, s.width, s.bands};
    matvar_t *var = Mat_VarCreate("scene", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, dims, cm.data(), 0);
    Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE);
    Mat_VarFree(var);
    Mat_Close(mat);
    // ENVI in its three interleaves and GeoTIFF in its two, through GDAL.
    GDALAllRegister();
    for (const auto &[driver, name, option] :
         {std::tuple{"ENVI", "scene.img", "INTERLEAVE=BSQ"},
          std::tuple{"ENVI", "scene_bil.img", "INTERLEAVE=BIL"},
          std::tuple{"ENVI", "scene_bip.img", "INTERLEAVE=BIP"},
          std::tuple{"GTiff", "scene.tif", "INTERLEAVE=PIXEL"},
          std::tuple{"GTiff", "scene_band.tif", "INTERLEAVE=BAND"}}) {
      const char *options[] = {option, nullptr};
      GDALDatasetH ds =
          GDALCreate(GDALGetDriverByName(driver), (made.dir + "/" + name).c_str(),
                     static_cast<int>(s.width), static_cast<int>(s.height),
                     static_cast<int>(s.bands), GDT_Float64, const_cast<char **>(options));
      if (GDALDatasetRasterIO(ds, GF_Write, 0, 0, static_cast<int>(s.width),
                              static_cast<int>(s.height), const_cast<double *>(s.samples.data()),
                              static_cast<int>(s.width), static_cast<int>(s.height), GDT_Float64,
                              static_cast<int>(s.bands), nullptr, 0, 0, 0) != CE_None)
        std::abort();
      GDALClose(ds);
    }
    return made;
  }();
  return f;
}

// The file's bytes read in 64 KiB blocks: the floor of any reader.
void BM_RawBytes(benchmark::State &state, const char *name) {
  const std::string path = files().dir + "/" + name;
  for (auto _ : state) {
    const std::string bytes = elm::apps::read_whole_file(path);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(path)));
}

void BM_ReadRaster(benchmark::State &state, const char *name) {
  const std::string path = files().dir + "/" + name;
  for (auto _ : state) {
    const elm::raster::Raster r = elm::raster::read_raster(path, "");
    benchmark::DoNotOptimize(r.samples.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(path)));
}

}  // namespace

BENCHMARK_CAPTURE(BM_RawBytes, npy, "scene.npy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRaster, npy, "scene.npy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBytes, mat, "scene.mat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRaster, mat, "scene.mat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBytes, envi, "scene.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRaster, envi, "scene.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRaster, envi_bil, "scene_bil.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRaster, envi_bip, "scene_bip.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBytes, geotiff, "scene.tif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRaster, geotiff, "scene.tif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRaster, geotiff_band, "scene_band.tif")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

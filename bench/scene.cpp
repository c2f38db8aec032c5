// The benchmark scenes; see scene.hpp.
#include "scene.hpp"

#include <matio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace bench {
namespace {

// Deterministic generator: splitmix64.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }  // [0, 1)
  double normal() {                                                         // Box-Muller
    const double u = 1.0 - uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
  }
};

// A smooth spectrum: a sloped baseline plus three broad bumps.
struct Spectrum {
  double base, slope, amp[3], centre[3], width[3];
  static Spectrum random(Rng &rng) {
    Spectrum s{};
    s.base = 1500.0 + 1500.0 * rng.uniform();
    s.slope = (rng.uniform() - 0.5) * 2000.0;
    for (int j = 0; j < 3; ++j) {
      s.amp[j] = -800.0 + 2400.0 * rng.uniform();
      s.centre[j] = rng.uniform();
      s.width[j] = 0.04 + 0.2 * rng.uniform();
    }
    return s;
  }
  double at(double t) const {
    double v = base + slope * t;
    for (int j = 0; j < 3; ++j) {
      const double z = (t - centre[j]) / width[j];
      v += amp[j] * std::exp(-z * z);
    }
    return v;
  }
};

// Scale of the class perturbations, of the per-pixel smooth deviations
// and of the band noise (digital numbers).
constexpr double kClassContrast = 0.08;
constexpr double kPixelBumps = 90.0;
constexpr double kBandNoise = 25.0;

struct SyntheticRecipe {
  const char *name;
  unsigned width, height, bands, classes;
  unsigned patch;            // side of the square fields, pixels
  double labelled_fraction;  // of the fields
  std::uint64_t seed;
};

// A square field of the scene: one class (1..classes), or background (0)
// mixing the spectra of classes a and b.
struct Field {
  int cls;
  unsigned a, b;
  double mix;
};

// The fields, row by row: a labelled_fraction of them labelled, the first
// labelled ones taking the classes in turn so that every class appears.
std::vector<Field> draw_fields(const SyntheticRecipe &recipe, std::size_t count, Rng &rng) {
  std::vector<Field> fields(count);
  unsigned next_class = 0;
  for (auto &f : fields) {
    const bool labelled = rng.uniform() < recipe.labelled_fraction;
    if (labelled) {
      f.cls = next_class < recipe.classes ? static_cast<int>(++next_class)
                                          : 1 + static_cast<int>(rng.next() % recipe.classes);
    } else {
      f.cls = 0;
    }
    f.a = static_cast<unsigned>(rng.next() % recipe.classes);
    f.b = static_cast<unsigned>(rng.next() % recipe.classes);
    f.mix = rng.uniform();
  }
  return fields;
}

// Pixel p's samples into s.samples: its field's spectrum with a brightness
// factor, two smooth bumps and a little band noise, from a generator of the
// pixel's own (spectrum is work space of s.bands values).
void pixel_samples(const SyntheticRecipe &recipe, const std::vector<std::vector<double>> &table,
                   const Field &f, std::size_t p, Scene &s, std::vector<double> &spectrum) {
  const std::size_t pixels = s.pixels();
  Rng px{recipe.seed ^ (0x2545f4914f6cdd1dULL * (p + 1))};
  if (f.cls > 0) {
    spectrum = table[f.cls - 1];
  } else {
    for (unsigned k = 0; k < s.bands; ++k)
      spectrum[k] = f.mix * table[f.a][k] + (1.0 - f.mix) * table[f.b][k];
  }
  const double gain = 1.0 + 0.08 * px.normal();
  double amp[2], centre[2], width[2];
  for (int j = 0; j < 2; ++j) {
    amp[j] = kPixelBumps * px.normal();
    centre[j] = px.uniform();
    width[j] = 0.1 + 0.2 * px.uniform();
  }
  for (unsigned k = 0; k < s.bands; ++k) {
    const double t = static_cast<double>(k) / (s.bands - 1);
    double v = gain * spectrum[k] + kBandNoise * px.normal();
    for (int j = 0; j < 2; ++j) {
      const double z = (t - centre[j]) / width[j];
      v += amp[j] * std::exp(-z * z);
    }
    s.samples[p + pixels * k] = std::round(std::max(0.0, v));
  }
}

// Square fields of one class each (or unlabelled background, a mixture of
// two class spectra), pixels with a brightness factor and band noise.
Scene synthetic(const SyntheticRecipe &recipe) {
  Scene s;
  s.name = recipe.name;
  s.width = recipe.width;
  s.height = recipe.height;
  s.bands = recipe.bands;
  s.classes = recipe.classes;
  const std::size_t pixels = s.pixels();
  s.labels.assign(pixels, 0.0);
  s.samples.assign(pixels * s.bands, 0.0);

  // Class spectra: one smooth base with a smooth perturbation per class,
  // close enough that the classes overlap under the pixel variations.
  Rng rng{recipe.seed};
  const Spectrum base = Spectrum::random(rng);
  std::vector<Spectrum> spectra;
  for (unsigned c = 0; c < recipe.classes; ++c) spectra.push_back(Spectrum::random(rng));
  std::vector<std::vector<double>> table(recipe.classes, std::vector<double>(s.bands));
  for (unsigned c = 0; c < recipe.classes; ++c)
    for (unsigned k = 0; k < s.bands; ++k) {
      const double t = static_cast<double>(k) / (s.bands - 1);
      table[c][k] = base.at(t) + kClassContrast * (spectra[c].at(t) - spectra[c].base);
    }

  const unsigned fx = (s.width + recipe.patch - 1) / recipe.patch;
  const unsigned fy = (s.height + recipe.patch - 1) / recipe.patch;
  const std::vector<Field> fields = draw_fields(recipe, static_cast<std::size_t>(fx) * fy, rng);
  std::vector<double> spectrum(s.bands);
  for (unsigned y = 0; y < s.height; ++y)
    for (unsigned x = 0; x < s.width; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * s.width + x;
      const Field &f = fields[(y / recipe.patch) * fx + x / recipe.patch];
      pixel_samples(recipe, table, f, p, s, spectrum);
      s.labels[p] = f.cls;
    }
  return s;
}

struct MatFile {
  mat_t *mat;
  ~MatFile() {
    if (mat) Mat_Close(mat);
  }
};

struct MatVar {
  matvar_t *var;
  ~MatVar() {
    if (var) Mat_VarFree(var);
  }
};

template <class T>
std::vector<double> widen(const void *data, std::size_t n) {
  const T *v = static_cast<const T *>(data);
  return std::vector<double>(v, v + n);
}

// One real numeric array of a MAT file as doubles, with its dimensions
// (column-major).
std::vector<double> read_mat(const std::string &path, const char *name,
                             std::vector<std::size_t> &dims) {
  MatFile file{Mat_Open(path.c_str(), MAT_ACC_RDONLY)};
  if (!file.mat) throw std::runtime_error("cannot open " + path);
  MatVar var{Mat_VarRead(file.mat, name)};
  if (!var.var || var.var->isComplex)
    throw std::runtime_error(std::string("no real array ") + name + " in " + path);
  dims.assign(var.var->dims, var.var->dims + var.var->rank);
  std::size_t n = 1;
  for (std::size_t d : dims) n *= d;
  switch (var.var->class_type) {
    case MAT_C_DOUBLE:
      return widen<double>(var.var->data, n);
    case MAT_C_UINT8:
      return widen<std::uint8_t>(var.var->data, n);
    case MAT_C_INT16:
      return widen<std::int16_t>(var.var->data, n);
    case MAT_C_UINT16:
      return widen<std::uint16_t>(var.var->data, n);
    default:
      throw std::runtime_error(std::string("unexpected type of ") + name + " in " + path);
  }
}

// A real scene: MATLAB arrays rows x columns (x bands), column-major.
Scene real_scene(const std::string &name, const std::string &cube_path, const char *cube_var,
                 const std::string &gt_path, const char *gt_var) {
  std::vector<std::size_t> cube_dims, gt_dims;
  const std::vector<double> cube = read_mat(cube_path, cube_var, cube_dims);
  const std::vector<double> gt = read_mat(gt_path, gt_var, gt_dims);
  if (cube_dims.size() != 3 || gt_dims.size() != 2 || gt_dims[0] != cube_dims[0] ||
      gt_dims[1] != cube_dims[1])
    throw std::runtime_error("unexpected dimensions of " + name);
  Scene s;
  s.name = name;
  s.height = static_cast<unsigned>(cube_dims[0]);
  s.width = static_cast<unsigned>(cube_dims[1]);
  s.bands = static_cast<unsigned>(cube_dims[2]);
  const std::size_t pixels = s.pixels();
  s.samples.resize(pixels * s.bands);
  s.labels.resize(pixels);
  double top = 0.0;
  for (unsigned r = 0; r < s.height; ++r) {
    for (unsigned c = 0; c < s.width; ++c) {
      const std::size_t p = static_cast<std::size_t>(r) * s.width + c;
      const std::size_t m = r + static_cast<std::size_t>(s.height) * c;
      s.labels[p] = gt[m];
      top = std::max(top, gt[m]);
      for (unsigned k = 0; k < s.bands; ++k) s.samples[p + pixels * k] = cube[m + pixels * k];
    }
  }
  s.classes = static_cast<unsigned>(top);  // labels run up to the largest class number
  return s;
}

Scene salinas_a(const std::string &data_dir) {
  const std::string dir = data_dir + "/salinasA/";
  return real_scene("salinasA", dir + "SalinasA_corrected.mat", "salinasA_corrected",
                    dir + "SalinasA_gt.mat", "salinasA_gt");
}

// The 70 x 70 crop of Indian Pines: cube and ground truth in one file.
Scene indian_crop(const std::string &data_dir) {
  const std::string file = data_dir + "/indianPinesSubset/Indian_subset.mat";
  return real_scene("indianCrop", file, "Indian_subset", file, "gt");
}

// The whole 16-class Indian Pines scene (145 x 145 x 200).
Scene indian_pines16(const std::string &data_dir) {
  const std::string dir = data_dir + "/indianPines16/";
  return real_scene("indian16", dir + "IP_200_M.mat", "data_M", dir + "Indian_pines_gt.mat",
                    "indian_pines_gt");
}

const SyntheticRecipe kIndian{"indian", 145, 145, 200, 16, 10, 0.49, 0x1d1a0001ULL};
const SyntheticRecipe kPavia{"pavia", 610, 340, 103, 9, 24, 0.185, 0x9a71a002ULL};

}  // namespace

std::size_t Scene::labelled() const {
  return static_cast<std::size_t>(
      std::count_if(labels.begin(), labels.end(), [](double l) { return l >= 1.0; }));
}

const std::vector<std::string> &scene_names() {
  static const std::vector<std::string> names = {"salinasA", "indianCrop", "indian16", "indian",
                                                      "pavia"};
  return names;
}

Scene make_scene(const std::string &name, const std::string &data_dir) {
  if (name == "salinasA") return salinas_a(data_dir);
  if (name == "indianCrop") return indian_crop(data_dir);
  if (name == "indian16") return indian_pines16(data_dir);
  if (name == "indian") return synthetic(kIndian);
  if (name == "pavia") return synthetic(kPavia);
  throw std::runtime_error("unknown scene " + name);
}

void write_scene(const Scene &scene, const std::string &dir) {
  std::filesystem::create_directories(dir);
  {
    std::ofstream meta(dir + "/meta.txt");
    meta << scene.width << ' ' << scene.height << ' ' << scene.bands << ' ' << scene.classes
         << '\n';
    if (!meta) throw std::runtime_error("cannot write " + dir + "/meta.txt");
  }
  auto dump = [&](const std::string &file, const std::vector<double> &v) {
    std::ofstream out(dir + "/" + file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(v.data()),
              static_cast<std::streamsize>(v.size() * sizeof(double)));
    if (!out) throw std::runtime_error("cannot write " + dir + "/" + file);
  };
  dump("samples.f64", scene.samples);
  dump("labels.f64", scene.labels);
}

}  // namespace bench

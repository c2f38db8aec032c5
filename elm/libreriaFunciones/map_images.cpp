// Class-map images: a palette colour image (raw PPM) and a grey image
// (raw PGM) of an integer class map stored row by row, top row first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal.hpp"

namespace {

// Colour of class c: (kRojo[c], kVerde[c], kAzul[c]); black for class 0,
// then dark blue through cyan, green, yellow and orange to dark red.
constexpr int kColores = 17;
constexpr unsigned char kRojo[kColores] = {0,   0,   0,   0,   0,   0,   0,   64, 128,
                                           191, 255, 255, 255, 255, 255, 191, 128};
constexpr unsigned char kVerde[kColores] = {0,   0,   0,   64,  128, 191, 255, 255, 255,
                                            255, 255, 191, 128, 64,  0,   0,   0};
constexpr unsigned char kAzul[kColores] = {0,  191, 255, 255, 255, 255, 255, 191, 128,
                                           64, 0,   0,   0,   0,   0,   0,   0};

}  // namespace

extern "C" {

// Writes clasificacion (h columns x v rows) to fichero as a P6 image:
// header "P6\n#CREADOR yo\n%d %d\n255\n" (width, height), then red,
// green and blue bytes per pixel. A class is drawn by the palette entry
// of its low byte; a low byte of 17 or more, which has no entry, is drawn
// white. b (the band count) does not affect the file. An existing file is
// replaced. When the file cannot be opened, prints "No puedo grabar
// fichero color\n" on standard error and ends the process with status 1.
ELM_EXPORT void save_imagen_color(int *clasificacion, const char *fichero, int h, int v, int b) {
  (void)b;
  std::FILE *f = std::fopen(fichero, "wb+");
  if (!f) {
    std::fputs("No puedo grabar fichero color\n", stderr);
    std::exit(1);
  }
  std::fprintf(f, "P6\n#CREADOR yo\n%d %d\n255\n", h, v);
  for (int y = 0; y < v; ++y) {
    for (int x = 0; x < h; ++x) {
      const unsigned char pix =
          static_cast<unsigned char>(clasificacion[static_cast<std::int64_t>(y) * h + x]);
      const bool enPaleta = pix < kColores;
      std::putc(enPaleta ? kRojo[pix] : 255, f);
      std::putc(enPaleta ? kVerde[pix] : 255, f);
      std::putc(enPaleta ? kAzul[pix] : 255, f);
    }
  }
  std::fclose(f);
}

// Writes clasificacion (H columns x V rows; note the height comes first)
// to nombre as a P5 image: header "P5\n#CREADOR yo\n%d %d\n%d\n" (width,
// height, nclases as the maximum grey value), then the low byte of each
// class value, unscaled and unchecked against the maximum. An existing
// file is replaced. When the file cannot be opened, prints "No puedo
// grabar fichero <nombre>\n" on standard error and ends the process with
// status 1.
ELM_EXPORT void crear_imagen(int V, int H, int *clasificacion, const char *nombre,
                             guint32 nclases) {
  std::FILE *f = std::fopen(nombre, "wb+");
  if (!f) {
    std::fprintf(stderr, "No puedo grabar fichero %s\n", nombre);
    std::exit(1);
  }
  // The maximum is printed as a signed int, as "%d" prints it.
  std::fprintf(f, "P5\n#CREADOR yo\n%d %d\n%d\n", H, V, static_cast<int>(nclases));
  for (int y = 0; y < V; ++y) {
    for (int x = 0; x < H; ++x) {
      std::putc(static_cast<unsigned char>(clasificacion[static_cast<std::int64_t>(y) * H + x]), f);
    }
  }
  std::fclose(f);
}

}  // extern "C"

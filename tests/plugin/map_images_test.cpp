// Class-map images: the exact bytes of small PPM and PGM files, and the
// process-ending failure to open a file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "libreriaFunciones.h"
#include "scratch.hpp"

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

const char kOldContent[] = "an older, longer file that must be replaced entirely........";

TEST(SaveImagenColor, TwoPixelsBlackAndDarkRed) {
  ScratchDir dir;
  std::vector<int> mapa = {0, 16};
  save_imagen_color(mapa.data(), "c.ppm", 2, 1, 204);
  EXPECT_EQ(read_all("c.ppm"), "P6\n#CREADOR yo\n2 1\n255\n" + bytes({0, 0, 0, 128, 0, 0}));
}

// Rows top to bottom, width first in the header; classes by their low
// byte; a low byte without a palette entry (17 or more) drawn white.
TEST(SaveImagenColor, RowsLowBytesAndWhiteOutsidePalette) {
  ScratchDir dir;
  write_all("c.ppm", kOldContent);
  std::vector<int> mapa = {1, 259, 17, 10, -1, 256 + 16};
  save_imagen_color(mapa.data(), "c.ppm", 3, 2, 1);
  EXPECT_EQ(read_all("c.ppm"),
            "P6\n#CREADOR yo\n3 2\n255\n" + bytes({0, 0, 191, 0, 64, 255, 255, 255, 255,  //
                                                   255, 255, 0, 255, 255, 255, 128, 0, 0}));
}

TEST(SaveImagenColor, WholePalette) {
  ScratchDir dir;
  std::vector<int> mapa(17);
  for (int c = 0; c < 17; ++c) mapa[c] = c;
  save_imagen_color(mapa.data(), "p.ppm", 17, 1, 3);
  const std::string expected =
      "P6\n#CREADOR yo\n17 1\n255\n" +
      bytes({0,   0, 0,   0,   0,  191, 0,   0,   255, 0,   64,  255, 0,  128, 255, 0, 191,
             255, 0, 255, 255, 64, 255, 191, 128, 255, 128, 191, 255, 64, 255, 255, 0, 255,
             191, 0, 255, 128, 0,  255, 64,  0,   255, 0,   0,   191, 0,  0,   128, 0, 0});
  EXPECT_EQ(read_all("p.ppm"), expected);
}

// crear_imagen takes the height first; the header gives the width first,
// then nclases as the maximum, and each pixel is its class's low byte.
TEST(CrearImagen, HeightFirstLowBytesUnscaled) {
  ScratchDir dir;
  write_all("g.pgm", kOldContent);
  std::vector<int> mapa = {0, 3, 255, 256, 300, -1};
  crear_imagen(2, 3, mapa.data(), "g.pgm", 5);
  EXPECT_EQ(read_all("g.pgm"), "P5\n#CREADOR yo\n3 2\n5\n" + bytes({0, 3, 255, 0, 44, 255}));
}

TEST(MapImages, EmptyMapWritesHeaderOnly) {
  ScratchDir dir;
  int unused = 7;
  save_imagen_color(&unused, "w0.ppm", 0, 3, 1);
  save_imagen_color(&unused, "h0.ppm", 4, 0, 1);
  crear_imagen(3, 0, &unused, "w0.pgm", 17);
  crear_imagen(0, 4, &unused, "h0.pgm", 17);
  EXPECT_EQ(read_all("w0.ppm"), "P6\n#CREADOR yo\n0 3\n255\n");
  EXPECT_EQ(read_all("h0.ppm"), "P6\n#CREADOR yo\n4 0\n255\n");
  EXPECT_EQ(read_all("w0.pgm"), "P5\n#CREADOR yo\n0 3\n17\n");
  EXPECT_EQ(read_all("h0.pgm"), "P5\n#CREADOR yo\n4 0\n17\n");
}

class MapImagesDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MapImagesDeathTest, UnopenableFileEndsProcess) {
  int mapa[1] = {1};
  EXPECT_EXIT(save_imagen_color(mapa, "/nonexistent-dir/c.ppm", 1, 1, 1),
              testing::ExitedWithCode(1), "^No puedo grabar fichero color\n$");
  EXPECT_EXIT(crear_imagen(1, 1, mapa, "/nonexistent-dir/g.pgm", 2), testing::ExitedWithCode(1),
              "^No puedo grabar fichero /nonexistent-dir/g.pgm\n$");
}

}  // namespace

// Data and result files: raw and text round trips, short reads, the
// integer reader's separators and stopping point, and failures.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "file_bytes.hpp"
#include "libreriaFunciones.h"
#include "scratch.hpp"
#include "standin.hpp"

namespace {

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

const double kSentinel = 12345.5;

std::vector<double> special_values() {
  double nan_payload;
  const std::uint64_t bits = 0x7ff4000000000123ULL;  // a signalling NaN with a payload
  std::memcpy(&nan_payload, &bits, sizeof bits);
  return {1.5,
          -0.0,
          std::numeric_limits<double>::quiet_NaN(),
          nan_payload,
          -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::denorm_min()};
}

TEST(Aleatorios, RoundTripIsBitExact) {
  ScratchDir dir;
  const std::vector<double> valores = special_values();
  std::vector<double> origen = valores;
  const int tam = static_cast<int>(8 * valores.size());
  guardarAleatorios("r.bin", origen.data(), tam);
  EXPECT_EQ(read_all("r.bin"),
            std::string(reinterpret_cast<const char *>(valores.data()), valores.size() * 8));
  std::vector<double> cargado(valores.size(), kSentinel);
  cargarAleatorios("r.bin", cargado.data(), tam);
  EXPECT_TRUE(same_bits(cargado, valores));
  EXPECT_TRUE(same_bits(origen, valores));
}

// tam counts bytes on both sides; a load stops at tam or at the end of the
// file, leaving the rest of the array as it was; a negative tam moves
// nothing but still opens (and for the store, empties) the file.
TEST(Aleatorios, ByteCountsShortReadsAndNegativeTam) {
  ScratchDir dir;
  std::vector<double> dos = {2.0, -3.0};
  guardarAleatorios("12.bin", dos.data(), 12);
  EXPECT_EQ(read_all("12.bin").size(), 12u);

  guardarAleatorios("8.bin", dos.data(), 8);
  const struct {
    const char *file;
    int tam;
    std::vector<double> esperado;
  } loads[] = {
      {"8.bin", 16, {2.0, kSentinel}},  // file shorter than tam
      {"12.bin", 8, {2.0, kSentinel}},  // tam shorter than file
      {"8.bin", 0, {kSentinel, kSentinel}},
      {"8.bin", -16, {kSentinel, kSentinel}},
  };
  for (const auto &l : loads) {
    SCOPED_TRACE(std::string(l.file) + " tam " + std::to_string(l.tam));
    std::vector<double> cargado(2, kSentinel);
    cargarAleatorios(l.file, cargado.data(), l.tam);
    EXPECT_TRUE(same_bits(cargado, l.esperado));
  }

  for (int tam : {0, -8}) {
    write_all("old.bin", "previous content");
    guardarAleatorios("old.bin", dos.data(), tam);
    EXPECT_EQ(read_all("old.bin"), "") << "tam " << tam;
  }
  guardarAleatorios("created.bin", dos.data(), -1);
  EXPECT_TRUE(std::ifstream("created.bin").good());
}

struct LeeCase {
  const char *name;
  std::string contenido;
  std::vector<int> esperado;
};

void PrintTo(const LeeCase &c, std::ostream *os) { *os << c.name; }

class LeeDatos : public testing::TestWithParam<LeeCase> {};

TEST_P(LeeDatos, ReadsIntegersAndTouchesNothingBeyond) {
  ScratchDir dir;
  write_all("d.txt", GetParam().contenido);
  std::vector<int> matriz(8, -777);
  leeDatos("d.txt", matriz.data());
  std::vector<int> esperado = GetParam().esperado;
  esperado.resize(8, -777);
  EXPECT_EQ(matriz, esperado);
}

const LeeCase kLeeCases[] = {
    {"Lines", "3\n1\n2\n", {3, 1, 2}},
    {"NoFinalLineBreak", "3\n1\n2", {3, 1, 2}},
    {"Empty", "", {}},
    {"OnlyWhiteSpace", " \n\t\n", {}},
    {"SpacesAndTabs", "  4\t-5 6\n\n+7  \t", {4, -5, 6, 7}},
    {"Extremes", "2147483647 -2147483648", {INT_MAX, INT_MIN}},
    // Reading stops at a token that is not a decimal integer.
    {"StopsAtWord", "1 2 x 3\n", {1, 2}},
    {"StopsAtWordFirst", "abc 4", {}},
    {"StopsInsideToken", "5 3.7 9", {5, 3}},
};

INSTANTIATE_TEST_SUITE_P(Files, LeeDatos, testing::ValuesIn(kLeeCases),
                         [](const testing::TestParamInfo<LeeCase> &i) { return i.param.name; });

TEST(DatosClasificacion, OneLinePerValueReplacingTheFile) {
  ScratchDir dir;
  write_all("c.txt", "9\n9\n9\n9\n9\n9\n");
  std::vector<int> valores = {1, 0, -3};
  guardarDatosClasificacion("c.txt", valores.data(), 3);
  EXPECT_EQ(read_all("c.txt"), "1\n0\n-3\n");

  std::vector<int> extremos = {INT_MIN, INT_MAX, 0, 42};
  guardarDatosClasificacion("c.txt", extremos.data(), 4);
  std::vector<int> leidos(5, -1);
  leeDatos("c.txt", leidos.data());
  EXPECT_EQ(leidos, (std::vector<int>{INT_MIN, INT_MAX, 0, 42, -1}));

  guardarDatosClasificacion("c.txt", extremos.data(), -2);
  EXPECT_EQ(read_all("c.txt"), "");
}

TEST(Precisiones, AppendsOneLinePerCall) {
  ScratchDir dir;
  guardarPrecisiones("p.txt", 0.95, 1.25, 0.875, 10.5);
  guardarPrecisiones("p.txt", std::numeric_limits<double>::quiet_NaN(), -0.0, 1.0 / 3.0, 0.0);
  EXPECT_EQ(read_all("p.txt"),
            "0.950000\t1.250000\t0.875000\t10.500000\n"
            "nan\t-0.000000\t0.333333\t0.000000\n");
}

// The writers have no error channel: an unopenable file is reported on
// standard error and the call returns.
TEST(DataFiles, UnwritableFileIsReportedAndSkipped) {
  ScratchDir dir;
  double d[1] = {1.0};
  int n[1] = {1};
  const std::string path = dir.file("missing/f.txt");
  testing::internal::CaptureStderr();
  guardarAleatorios(path.c_str(), d, 8);
  guardarDatosClasificacion(path.c_str(), n, 1);
  guardarPrecisiones(path.c_str(), 1, 2, 3, 4);
  const std::string line = "No puedo grabar fichero " + path + "\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);
}

class DataFilesDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DataFilesDeathTest, CargarAleatoriosMissingFile) {
  double d[1] = {0};
  EXPECT_EXIT(cargarAleatorios("/nonexistent-dir/r.bin", d, 8), testing::ExitedWithCode(1),
              "^File error$");
}

// The message goes to the host's message service; here the service is
// routed to standard error so that the child's output shows it.
TEST_F(DataFilesDeathTest, LeeDatosMissingFile) {
  int m[1] = {0};
  EXPECT_EXIT(
      {
        host::set_message_sink([](const char *text) { std::fputs(text, stderr); });
        leeDatos("/nonexistent-dir/d.txt", m);
      },
      testing::ExitedWithCode(255), "^no puedo abrir fichero\n$");
}

}  // namespace

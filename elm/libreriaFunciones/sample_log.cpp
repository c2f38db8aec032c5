// The sample log writer: appends one "%f\n" line per value.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.hpp"

namespace {

// Appends "%f\n" of x to out (room for at least kLineRoom bytes) and
// returns the end. A whole number from 0 to 10^15 (the pixel positions of
// the log) is written digit by digit with the locale's decimal point, as
// "%f" writes it; any other value (or every value, when point is null)
// goes through snprintf.
constexpr int kLineRoom = 400;
char *format_line(char *out, double x, const char *point) {
  if (point && x >= 0.0 && x < 1e15 && !std::signbit(x) && std::floor(x) == x) {
    char digits[16];
    int n = 0;
    auto v = static_cast<unsigned long long>(x);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) *out++ = digits[--n];
    for (const char *c = point; *c; ++c) *out++ = *c;
    std::memcpy(out, "000000\n", 7);
    return out + 7;
  }
  const int n = std::snprintf(out, kLineRoom, "%f\n", x);
  return out + (n < 0 ? 0 : n < kLineRoom ? n : kLineRoom - 1);
}

}  // namespace

extern "C" {

ELM_EXPORT void guardarDatos(const char *fichero, double *matriz, int tam) {
  elm::OwnMessage msg;
  std::FILE *f = std::fopen(fichero, "a");
  if (!f) {
    const int cause = errno;
    msg.say("(%s)\n", fichero);
    // The host's message service may touch errno; report the open's cause.
    errno = cause;
    std::perror("Error");
    return;
  }
  // Lines are formatted into a block and written a block at a time.
  const char *point = std::localeconv()->decimal_point;
  if (std::strlen(point) > 8) point = nullptr;
  char block[1 << 16];
  char *end = block;
  for (int i = 0; i < tam; ++i) {
    if (end - block > static_cast<std::ptrdiff_t>(sizeof block) - kLineRoom) {
      std::fwrite(block, 1, static_cast<std::size_t>(end - block), f);
      end = block;
    }
    end = format_line(end, matriz[i], point);
  }
  std::fwrite(block, 1, static_cast<std::size_t>(end - block), f);
  std::fclose(f);
}

}  // extern "C"

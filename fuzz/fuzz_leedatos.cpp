// Fuzzes leeDatos with arbitrary file contents. It takes no capacity, so
// the harness sizes the array from the input: a file of n bytes holds at
// most n / 2 + 1 integers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "libreriaFunciones.h"
#include "standin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  host::set_message_sink([](const char *) {});
  const int fd = memfd_create("leedatos", 0);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  std::vector<int> values(size / 2 + 1);
  leeDatos(path, values.data());
  close(fd);
  host::reset_message_sink();
  return 0;
}

// Bounded formatting of messages and the buffers they are formatted in.
#include <cstring>

#include "elm_d.h"
#include "internal.hpp"

namespace elm {

void vformat_line(char *buf, const char *fmt, std::va_list args) {
  const int n = std::vsnprintf(buf, kMessageSize, fmt, args);
  if (n < 0) {
    buf[0] = '\0';
    return;
  }
  // Cut: keep the closing line feed the full text would have had.
  const std::size_t len = std::strlen(fmt);
  if (static_cast<std::size_t>(n) >= kMessageSize && len > 0 && fmt[len - 1] == '\n') {
    buf[kMessageSize - 2] = '\n';
    buf[kMessageSize - 1] = '\0';
  }
}

void format_line(char *buf, const char *fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  vformat_line(buf, fmt, args);
  va_end(args);
}

namespace {

void show(char *buf, const char *fmt, std::va_list args) {
  if (buf) {
    vformat_line(buf, fmt, args);
    imprimir_mensaje(buf);
  } else {
    std::vfprintf(stderr, fmt, args);
  }
}

}  // namespace

SharedMessage::SharedMessage() : buf_(mensaje) {
  if (!buf_) {
    own_ = zeroed<char>(kMessageSize);
    buf_ = own_.get();
  }
}

void SharedMessage::say(const char *fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  show(buf_, fmt, args);
  va_end(args);
}

OwnMessage::OwnMessage() : buf_(zeroed<char>(kMessageSize)) {}

void OwnMessage::say(const char *fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  show(buf_.get(), fmt, args);
  va_end(args);
}

}  // namespace elm

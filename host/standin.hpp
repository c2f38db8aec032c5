// standin.hpp: the host stand-in's C++ interface for tools and tests.
//
// Makes host images from arrays, routes the message service to a sink,
// and exposes what a test needs to observe (conversion count, the last
// confusion matrix). Knows nothing of the plug-in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "global_data.h"

namespace host {

struct ImageDeleter {
  void operator()(image_struct *image) const noexcept;
};
using Image = std::unique_ptr<image_struct, ImageDeleter>;

// An image of width x height pixels and `bands` bands whose samples are
// given in `layout` (PV or BV, see global_data.h). Returns null when the
// sample count does not match width * height * bands.
Image make_image(guint32 width, guint32 height, guint32 bands, std::vector<double> samples,
                 data_type_enum layout);

// A ground truth: one label per pixel, row by row, and its number of
// classes (label 0 not counted). Returns null on a size mismatch.
Image make_ground_truth(guint32 width, guint32 height, std::vector<double> labels, guint32 classes);

// How many times exchange_pv_bv has converted this image.
int conversions(const image_struct *image);

// Where imprimir_mensaje sends its texts; standard output by default.
using MessageSink = std::function<void(const char *text)>;
void set_message_sink(MessageSink sink);
void reset_message_sink();

// Collects every message while alive, then restores standard output.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture &) = delete;
  MessageCapture &operator=(const MessageCapture &) = delete;

  const std::vector<std::string> &lines() const { return lines_; }
  std::string text() const;
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

// Summary statistics of a (K + 1) x (K + 1) confusion matrix (rows the
// reference classes 0 .. K, columns the map's classes), as
// matriz_confusion computes them.
result_struct summarize_confusion(const std::vector<double> &counts, std::size_t categories);

}  // namespace host

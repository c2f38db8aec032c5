// The host stand-in: images held in memory, a message sink, the layout
// conversion and the confusion matrix (summarised by the model layer's
// accuracy measures).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "accuracy.hpp"
#include "standin.hpp"

namespace host {
namespace {

// Keeps images in memory and serves them to a plug-in through C functions, while C++ helpers build
// the images and choose where messages go. An image starts with its samples in a vector;
// converting it from PV to BV writes a new huge-page buffer and then drops the vector, and
// get_image_data hands out whichever of the two is current. Scoring reads its labels through that
// same call, fills a count matrix and leaves a copy in the ground truth. The message sink is
// shared by all callers, and a mutex guards it.
struct FreeDeleter {
  void operator()(double *p) const noexcept { std::free(p); }
};
using Samples = std::unique_ptr<double[], FreeDeleter>;

// Room for n samples, not zeroed (every one is written at once), aligned
// to 2 MiB and asked to live on huge pages: filling it then takes one page
// fault per 2 MiB instead of one per 4 KiB. Null when memory is short.
Samples samples_for(std::size_t n) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // Rounds up to whole 2 MiB units, as aligned_alloc expects a multiple of the alignment: 300000
  // samples take 2400000 bytes and get 4194304.
  const std::size_t bytes = (n * sizeof(double) + kHuge - 1) / kHuge * kHuge;
  Samples p(static_cast<double *>(std::aligned_alloc(kHuge, bytes ? bytes : kHuge)));
  // Only advice to the kernel, so its result is ignored: a refusal leaves ordinary pages and the
  // buffer works all the same.
  if (p && bytes) madvise(p.get(), bytes, MADV_HUGEPAGE);
  return p;
}

}  // namespace
}  // namespace host

struct image_struct {
  guint32 width = 0;
  guint32 height = 0;
  guint32 bands = 0;
  data_type_enum layout = BV;
  guint32 classes = 0;
  int conversions = 0;
  std::vector<double> data;  // the samples as given
  host::Samples converted;   // after exchange_pv_bv: the BV samples, in data's place
  std::vector<guint32> confusion;
};

namespace host {
namespace {

// Held while a sink runs as well as while it is replaced, so a sink must not itself print a
// message or set another sink: std::mutex is not recursive.
std::mutex sink_mutex;
MessageSink &sink() {
  static MessageSink current;
  return current;
}

std::size_t pixel_count(guint32 width, guint32 height) {
  // Widened before multiplying: 70000 x 70000 is 4900000000, which would wrap in 32 bits.
  return static_cast<std::size_t>(width) * height;
}

}  // namespace

void ImageDeleter::operator()(image_struct *image) const noexcept { delete image; }

Image make_image(guint32 width, guint32 height, guint32 bands, std::vector<double> samples,
                 data_type_enum layout) {
  if (samples.size() != pixel_count(width, height) * bands) return nullptr;
  Image image(new image_struct);
  image->width = width;
  image->height = height;
  image->bands = bands;
  image->layout = layout;
  image->data = std::move(samples);
  return image;
}

Image make_ground_truth(guint32 width, guint32 height, std::vector<double> labels,
                        guint32 classes) {
  Image image = make_image(width, height, 1, std::move(labels), BV);
  if (image) image->classes = classes;
  return image;
}

int conversions(const image_struct *image) { return image ? image->conversions : 0; }

void set_message_sink(MessageSink new_sink) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  sink() = std::move(new_sink);
}

void reset_message_sink() { set_message_sink(nullptr); }

MessageCapture::MessageCapture() {
  // The sink keeps this object's address, which is why the class cannot be copied. There is one
  // sink at a time, so a second capture takes over from the first.
  set_message_sink([this](const char *text) { lines_.emplace_back(text); });
}

// The body runs before lines_ is destroyed, so the sink is gone by the time the vector is.
MessageCapture::~MessageCapture() { reset_message_sink(); }

std::string MessageCapture::text() const {
  std::string all;
  for (const auto &line : lines_) all += line;
  return all;
}

result_struct summarize_confusion(const std::vector<double> &counts, std::size_t categories) {
  const elm::Accuracy a = elm::overall_accuracy(counts, categories);
  result_struct r{};
  r.OA = a.OA;
  r.AA = a.AA;
  r.Kappa = a.Kappa;
  r.QD = a.QD;
  r.AD = a.AD;
  return r;
}

}  // namespace host

extern "C" {

gint imprimir_mensaje(const gchar *text) {
  if (!text) return 1;
  std::lock_guard<std::mutex> lock(host::sink_mutex);
  if (host::sink()) {
    host::sink()(text);
  } else {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
  return 1;
}

guint32 get_image_width(image_struct *image) { return image ? image->width : 0; }
guint32 get_image_height(image_struct *image) { return image ? image->height : 0; }
guint32 get_image_bands(image_struct *image) { return image ? image->bands : 0; }

data_type_enum get_image_data_type(image_struct *image) { return image ? image->layout : BV; }

gint exchange_pv_bv(image_struct *image, gchar *error) {
  if (!image || image->layout != PV) {
    if (error) std::snprintf(error, 300, "%s", image ? "image already in BV layout" : "no image");
    return 0;
  }
  const std::size_t pixels = host::pixel_count(image->width, image->height);
  const std::size_t bands = image->bands;
  if (!image->data.empty()) {
    // Allocated before anything in the image changes, so a failure returns with the PV samples and
    // layout intact.
    host::Samples planes = host::samples_for(image->data.size());
    if (!planes) {
      if (error) std::snprintf(error, 300, "%s", "not enough memory for the BV copy");
      return 0;
    }
    const double *from = image->data.data();
    double *to = planes.get();
    // Blocks of pixels whose samples stay in the cache while each band's
    // run of the block is written.
    constexpr std::size_t kBlock = 512;
    for (std::size_t p0 = 0; p0 < pixels; p0 += kBlock) {
      const std::size_t n = std::min(kBlock, pixels - p0);
      std::size_t k = 0;
#ifdef __SSE2__
      // Two pixels of two bands at a time, transposed in registers.
      for (; k + 2 <= bands; k += 2) {
        // Band k of the block's first pixel, and below it that sample's place in plane k. With 3
        // bands and 4 pixels, band 1 of pixel 2 moves from index 2 * 3 + 1 = 7 to 1 * 4 + 2 = 6.
        const double *in = from + p0 * bands + k;
        double *out = to + k * pixels + p0;
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
          const __m128d a = _mm_loadu_pd(in + i * bands);
          const __m128d b = _mm_loadu_pd(in + (i + 1) * bands);
          // a and b each hold bands k and k + 1 of one pixel; their low halves are two neighbours
          // in plane k, their high halves two in plane k + 1.
          _mm_storeu_pd(out + i, _mm_unpacklo_pd(a, b));
          _mm_storeu_pd(out + pixels + i, _mm_unpackhi_pd(a, b));
        }
        for (; i < n; ++i) {
          out[i] = in[i * bands];
          out[pixels + i] = in[i * bands + 1];
        }
      }
#endif
      for (; k < bands; ++k) {
        const double *in = from + p0 * bands + k;
        double *out = to + k * pixels + p0;
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i * bands];
      }
    }
    image->converted = std::move(planes);
    // Swapping with an empty vector frees the memory; clear() would keep its capacity.
    std::vector<double>().swap(image->data);
  }
  image->layout = BV;
  ++image->conversions;
  return 1;
}

gdouble *get_image_data(image_struct *image) {
  if (!image) return nullptr;
  if (image->converted) return image->converted.get();
  return image->data.empty() ? nullptr : image->data.data();
}

guint32 image_classes_number(image_struct *image) { return image ? image->classes : 0; }

guint32 *matriz_confusion(image_struct *ground_truth, guint32 *map, guint32 *puntos, gint n,
                          result_struct *resultados) {
  if (!ground_truth || !map || !resultados) return nullptr;
  const std::size_t categories = static_cast<std::size_t>(ground_truth->classes) + 1;
  const std::size_t pixels = host::pixel_count(ground_truth->width, ground_truth->height);
  std::vector<double> counts(categories * categories, 0.0);
  const double *labels = get_image_data(ground_truth);

  auto score = [&](std::size_t p) {
    const double label = labels[p];
    // Written as negations so that a NaN label is skipped too. With 3 classes, 3.7 counts as class
    // 3 while 0.5 and 4.0 are left out.
    if (!(label >= 1.0) || !(label < static_cast<double>(categories))) return;
    const std::size_t reference = static_cast<std::size_t>(label);
    const std::size_t decided = map[p] < categories ? map[p] : 0;
    counts[reference * categories + decided] += 1.0;
  };
  // A position listed twice is scored twice, and one past the last pixel is skipped.
  if (puntos) {
    for (gint i = 0; i < n; ++i)
      if (puntos[i] < pixels) score(puntos[i]);
  } else {
    for (std::size_t p = 0; p < pixels; ++p) score(p);
  }

  *resultados = host::summarize_confusion(counts, categories);
  ground_truth->confusion.assign(counts.begin(), counts.end());
  return ground_truth->confusion.data();
}

}  // extern "C"

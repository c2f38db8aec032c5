// blas_threads.hpp: a scoped change of OpenBLAS's process-wide thread count.
#pragma once

#include <cblas.h>

namespace elm::core {

// Runs the BLAS on one thread for this object's lifetime, then restores the
// count it found. OpenBLAS's threads spin and yield at every step of a
// small factorisation, which then stalls for as long as other processes
// hold cores (0.4 s to over 1 s instead of 7 ms for order 500, measured);
// on one thread it takes about as long as on many. The count is global, so
// only a caller that knows no other thread uses the BLAS meanwhile (the
// plug-in, on the host's one thread) may use this.
class OneBlasThread {
 public:
  OneBlasThread() noexcept : saved_(openblas_get_num_threads()) {
    if (saved_ > 1) openblas_set_num_threads(1);
  }
  ~OneBlasThread() {
    if (saved_ > 1) openblas_set_num_threads(saved_);
  }
  OneBlasThread(const OneBlasThread &) = delete;
  OneBlasThread &operator=(const OneBlasThread &) = delete;

 private:
  int saved_;
};

// Orders up to which a factorisation is as fast on one thread: the 500 x 500
// ones of a default network take 7 ms on one thread and 6 ms on fifteen.
constexpr int kOneThreadFactorsUpTo = 512;

}  // namespace elm::core

// blas_threads.hpp: a scoped change of OpenBLAS's process-wide thread count.
#pragma once

#include <cblas.h>

namespace elm::core {

// Runs the BLAS on one thread for this object's lifetime, then restores the
// count it found. OpenBLAS's threads spin and yield at every step of a
// small factorisation, which then stalls for as long as other processes
// hold cores (many times its own time; see docs/performance.md); on one
// thread it takes about as long as on many. The count is global, so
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

// Orders up to which a factorisation is about as fast on one thread as on
// many (a default network's 500 x 500 ones among them).
constexpr int kOneThreadFactorsUpTo = 512;

}  // namespace elm::core

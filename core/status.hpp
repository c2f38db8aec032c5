// status.hpp: how the numerics report a failure. Nothing in core prints;
// every operation that can fail returns a Status.
#pragma once

namespace elm::core {

enum class Code {
  Ok = 0,
  NoMemory,         // a work array could not be allocated
  BadArgument,      // a size or option outside its range (what names it)
  NonFinite,        // an input holds a NaN or an infinity (what names which)
  NotFactorable,    // the Cholesky factorisation failed; info is LAPACK's
  LuFailed,         // dgetrf failed; info is LAPACK's
  InverseFailed,    // dgetri failed; info is LAPACK's
  EigenFailed,      // dsyevd failed; info is LAPACK's
  NonFiniteResult,  // the solve produced a NaN or an infinity
};

struct Status {
  Code code = Code::Ok;
  int info = 0;           // LAPACK's info for the factorisation codes
  const char *what = "";  // a static text naming the problem, never null

  bool ok() const noexcept { return code == Code::Ok; }
  static Status failure(Code c, const char *text, int lapack_info = 0) noexcept {
    return Status{c, lapack_info, text};
  }
};

}  // namespace elm::core

"""The BLAS threads an address-space limit has room for, set before the
libraries that start them are loaded."""

import os

# Address space a process takes with one thread per OpenBLAS (the
# interpreter, NumPy, SciPy, scikit-learn, the engine), and each further
# thread of each of the (up to three) OpenBLAS copies: a 128 MiB buffer, an
# 8 MiB stack and a margin. OpenBLAS maps them when it is loaded; one that
# cannot raises SIGINT (a KeyboardInterrupt) or waits for ever.
BASE_BYTES = 1 << 30
THREAD_BYTES = 3 * (144 << 20)
_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS")


def address_space_limit():
    """The soft RLIMIT_AS in bytes, or None without one."""
    try:
        import resource
    except ImportError:  # not POSIX
        return None
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    return None if soft == resource.RLIM_INFINITY else soft


def threads_that_fit(limit, cores):
    """The BLAS threads per OpenBLAS copy that fit in limit bytes (at least 1)."""
    return max(1, min(cores, 1 + (limit - BASE_BYTES) // THREAD_BYTES))


def fit_blas_threads():
    """Under an address-space limit, sets OPENBLAS_NUM_THREADS (unless a
    thread count is already set) to what the limit has room for. Returns
    the limit, or None without one."""
    limit = address_space_limit()
    if limit is None:
        return None
    if not any(os.environ.get(v) for v in _VARIABLES):
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        os.environ["OPENBLAS_NUM_THREADS"] = str(threads_that_fit(limit, cores or 1))
    return limit


def import_failure(limit, error):
    """The ImportError that says why importing failed under limit."""
    threads = os.environ.get("OPENBLAS_NUM_THREADS", "the BLAS's default")
    what = "OpenBLAS could not start its threads" if isinstance(error, KeyboardInterrupt) else str(error)
    return ImportError(
        f"elm_hsi cannot be imported under the address-space limit of {limit >> 20} MiB "
        f"(ulimit -v) with {threads} BLAS threads: {what}; raise the limit, or set "
        "OPENBLAS_NUM_THREADS to fewer threads before Python starts"
    )

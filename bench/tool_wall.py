#!/usr/bin/env python3
"""elm-classify's whole-process time against the `run` call its report gives,
on the Pavia-sized scene in each input format, for one or more builds side by
side (runs taken in turn, so that the machine's drift hits every build alike).

The files are those of elm_readers_bench, kept with ELM_READERS_BENCH_DIR:

    ELM_READERS_BENCH_DIR=/tmp/scene ./build/bench/elm_readers_bench \\
        --benchmark_filter=RawBytes/npy
    python3 bench/tool_wall.py --files /tmp/scene [--repeat 7] [--threads all] build [OTHER_BUILD ...]

Prints, per build and format, the medians of the wall time, the run, the
reading of the inputs and wall / run, and where the rest of the wall time
goes: the process's start and exit (the wall time of `elm-classify
--version`, which loads the same libraries and BLAS threads and reads no
file) and what remains (plug-in load, checks,
summary, report, freeing).
One BLAS thread unless --threads says otherwise ("all": every core); the
tool reads its inputs with as many threads as its BLAS runs.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from compare import tool_call

FORMATS = [("npy", "scene.npy"), ("MATLAB v5", "scene.mat"), ("ENVI BSQ", "scene.img"),
           ("ENVI BIL", "scene_bil.img"), ("GeoTIFF", "scene.tif"),
           ("GeoTIFF by band", "scene_band.tif")]


def version_wall(tool, env):
    """The wall time of `tool --version`: the process's start and exit."""
    t0 = time.perf_counter()
    subprocess.run([tool, "--version"], env=env, check=True, capture_output=True)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+", help="build folders holding bin/elm-classify")
    ap.add_argument("--files", required=True, help="elm_readers_bench's kept files")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--neurons", type=int, default=500)
    ap.add_argument("--threads", default="1", help="BLAS threads, 'all' = every core")
    a = ap.parse_args()
    threads = str(os.cpu_count()) if a.threads == "all" else a.threads
    env = dict(os.environ, OPENBLAS_NUM_THREADS=threads, OMP_NUM_THREADS=threads)
    truth = os.path.join(a.files, "labels.npy")
    work = tempfile.mkdtemp(prefix="elm-tool-wall-")
    got = {}
    try:
        for name, image in FORMATS:
            path = os.path.join(a.files, image)
            if not os.path.exists(path):
                continue
            for i in range(1 + a.repeat):  # the first puts the files in the page cache
                for b in a.builds:
                    tool = os.path.join(os.path.abspath(b), "bin", "elm-classify")
                    wall, times = tool_call(tool, path, truth, a.neurons, work, env)
                    if i == 0:
                        continue
                    start_exit = version_wall(tool, env)
                    got.setdefault((b, name), []).append(
                        (wall, times["run_seconds"], times["read_seconds"],
                         times["write_seconds"], start_exit))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    m = statistics.median
    print("BLAS threads: %s; medians of %d." % (threads, a.repeat))
    print("| build | input | wall (s) | run (s) | inputs read (s) | start + exit (s) "
          "| rest (s) | wall / run |")
    print("|---|---|---|---|---|---|---|---|")
    for (b, name), rows in got.items():
        print("| %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |" % (
            b, name, m(r[0] for r in rows), m(r[1] for r in rows), m(r[2] for r in rows),
            m(r[4] for r in rows), m(r[0] - r[1] - r[2] - r[3] - r[4] for r in rows),
            m(r[0] / r[1] for r in rows)))


if __name__ == "__main__":
    main()

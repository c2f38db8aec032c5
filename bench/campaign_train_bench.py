#!/usr/bin/env python3
"""elm-train on a synthetic campaign larger than its memory: one run by row
windows (--stream), and row jobs (--partial --rows) reduced (--reduce).

The campaign: the labelled pixels of the bundled Indian Pines scene (200
bands, 16 classes), repeated with noise (a fixed generator, as
bench/dask_train_bench.py makes it) until ROWS x COLS training pixels, every
pixel labelled, written as an ENVI int16 file (band-interleaved by pixel) and
a uint8 .npy ground truth; both are removed afterwards. Read whole, the image
alone would be ROWS x COLS x 200 doubles (8 GB for 5 million pixels) and the
hidden layer of its training pixels 40 GB at 1,000 neurons.

    python3 bench/campaign_train_bench.py [--rows 2500] [--cols 2000]
        [--neurons 1000] [--threads 4] [--jobs 4] [--band] [--dir /tmp]

Each run is timed by /usr/bin/time -v (wall, maximum resident set); the
models of the one run and of the reduced jobs are compared (their outputs
over 20,000 campaign pixels). --band adds a one-run with band scaling (its
statistics pass). Needs NumPy and SciPy (the project's venv) and the built
build/bin/elm-train. Not a ctest test: it takes minutes.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from campaign_pixels import CampaignPixels

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "build", "bin", "elm-train")


def make_campaign(base, rows, cols):
    """ENVI int16 BIP image and uint8 .npy labels of rows x cols pixels; the range."""
    pixels = CampaignPixels()
    bands = pixels.bands
    lo, hi = 32767, -32768
    truth = np.lib.format.open_memmap(base + "_gt.npy", mode="w+", dtype=np.uint8,
                                      shape=(rows, cols))
    with open(base + ".img", "wb") as f:
        step = max(1, 50_000 // cols)
        for first in range(0, rows, step):
            n = min(step, rows - first) * cols
            x, labels = pixels.draw(n)
            lo, hi = min(lo, int(x.min())), max(hi, int(x.max()))
            x.tofile(f)
            truth[first:first + n // cols] = labels.astype(np.uint8).reshape(-1, cols)
    truth.flush()
    del truth
    with open(base + ".hdr", "w") as f:
        f.write(f"ENVI\nsamples = {cols}\nlines = {rows}\nbands = {bands}\nheader offset = 0\n"
                "file type = ENVI Standard\ndata type = 2\ninterleave = bip\nbyte order = 0\n")
    return bands, lo, hi


def timed(args):
    """Runs the tool under /usr/bin/time -v: (wall s, max RSS MiB, stdout)."""
    out = subprocess.run(["/usr/bin/time", "-v", TOOL] + args, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"elm-train {' '.join(args)} failed:\n{out.stdout}\n{out.stderr}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out.stderr).group(1))
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", out.stderr).group(1)
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    return seconds, rss / 1024.0, out.stdout


def outputs(model_path, X):
    """The model's outputs for the rows X (pixels x bands), by NumPy."""
    m = np.load(model_path)
    meta = json.loads(bytes(m["metadata"]).decode())
    Xs = (X - m["scale_offset"]) * m["scale_factor"]
    H = Xs @ m["input_weights"].T + m["biases"]
    if meta.get("activation", "sigmoid") != "sigmoid":
        sys.exit("the bench compares sigmoid models only")
    H = 1.0 / (1.0 + np.exp(-H))
    return H @ m["output_weights"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=2500)
    p.add_argument("--cols", type=int, default=2000)
    p.add_argument("--neurons", type=int, default=1000)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--band", action="store_true")
    p.add_argument("--dir", default=tempfile.gettempdir())
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="elm-campaign-", dir=a.dir)
    base = os.path.join(work, "campaign")
    try:
        start = time.perf_counter()
        bands, lo, hi = make_campaign(base, a.rows, a.cols)
        pixels = a.rows * a.cols
        print(f"campaign: {a.rows} x {a.cols} = {pixels} pixels x {bands} bands int16 "
              f"({os.path.getsize(base + '.img') / 2**30:.2f} GiB), range {lo}:{hi}, made in "
              f"{time.perf_counter() - start:.1f} s; {a.neurons} neurons, {a.threads} threads")
        common = [base + ".hdr", base + "_gt.npy", "--fraction", "1", "--neurons", str(a.neurons),
                  "--spatial", "none", "--seed", "1", "--ridge", "1e-6", "-t", str(a.threads),
                  "-q"]
        scaled = common + ["--scaling", "global", "--range", f"{lo}:{hi}"]
        results = {}
        wall, rss, _ = timed(scaled + ["--stream", "--model", os.path.join(work, "one.npz")])
        results["one run (--stream, global scaling)"] = (wall, rss)
        print(f"one run --stream: {wall:.1f} s, max RSS {rss:.0f} MiB")
        if a.band:
            wall, rss, _ = timed(common + ["--stream", "--model", os.path.join(work, "band.npz")])
            results["one run (--stream, band scaling)"] = (wall, rss)
            print(f"one run --stream, band scaling: {wall:.1f} s, max RSS {rss:.0f} MiB")
        parts, job_walls, job_rss = [], [], []
        for j in range(a.jobs):
            first, last = a.rows * j // a.jobs, a.rows * (j + 1) // a.jobs
            part = os.path.join(work, f"part{j}.npz")
            wall, rss, _ = timed(scaled + ["--partial", part, "--rows", f"{first}:{last}"])
            parts.append(part)
            job_walls.append(wall)
            job_rss.append(rss)
            print(f"job rows {first}:{last}: {wall:.1f} s, max RSS {rss:.0f} MiB")
        wall, rss, _ = timed(["--reduce"] + parts + ["--model", os.path.join(work, "reduced.npz"),
                                                     "--ridge", "1e-6", "-q"])
        print(f"reduce: {wall:.1f} s, max RSS {rss:.0f} MiB")
        results["jobs (sum of walls; largest RSS)"] = (sum(job_walls), max(job_rss))
        results["reduce"] = (wall, rss)
        # The models agree: outputs over the first 20,000 pixels.
        X = np.fromfile(base + ".img", dtype=np.int16, count=20_000 * bands)
        X = X.reshape(-1, bands).astype(np.float64)
        y1 = outputs(os.path.join(work, "one.npz"), X)
        y2 = outputs(os.path.join(work, "reduced.npz"), X)
        diff = float(np.max(np.abs(y1 - y2)))
        same = float(np.mean(np.argmax(y1, 1) == np.argmax(y2, 1)))
        print(f"one run against the reduced jobs: outputs within {diff:.2e}, "
              f"{same * 100:.2f} % of classes equal")
        print("RESULT " + json.dumps({k: {"wall_s": v[0], "max_rss_mib": v[1]}
                                      for k, v in results.items()}))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The same ELM as a NumPy user would write it, for side-by-side timing.

Reads a scene written by `elm_run_bench --dump DIR` and runs what the
plug-in's run does: features scaled to the range of the whole image, half
of each class's labelled pixels drawn for training (or the quotas given),
L hidden sigmoid neurons with input weights uniform on [-1, 1) and biases
on [0, 1), +1/-1 targets, output weights from numpy.linalg.pinv, then every
pixel classified and the overall accuracy taken on the labelled pixels not
drawn for training. BLAS threads follow OPENBLAS_NUM_THREADS, as for the
plug-in.

    peer_numpy.py DIR [--neurons 500] [--quotas "10;20"] [--seed 1]

Prints the phases and a last line "RESULT {...}" (JSON).
"""
import argparse
import json
import resource
import time

import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scene_dir")
    ap.add_argument("--neurons", type=int, default=500)
    ap.add_argument("--quotas", default="")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()

    width, height, bands, classes = map(int, open(a.scene_dir + "/meta.txt").read().split())
    pixels = width * height
    samples = np.fromfile(a.scene_dir + "/samples.f64", dtype=np.float64)
    labels = np.fromfile(a.scene_dir + "/labels.f64", dtype=np.float64).astype(np.int64)
    image = samples.reshape(bands, pixels)  # band-sequential, as the host holds it
    rng = np.random.default_rng(a.seed)
    L = a.neurons

    t_start = time.perf_counter()
    # Scaling over the whole image; one row per pixel.
    hi, lo = image.max(), image.min()
    X = (image.T - lo) / (hi - lo)

    # Training draw: half of each class unless a quota is given.
    asked = [int(q) if q.strip().lstrip("-").isdigit() else 0 for q in a.quotas.split(";") if q]
    train = []
    for c in range(1, classes + 1):
        where = np.flatnonzero(labels == c)
        q = asked[c - 1] if c - 1 < len(asked) else 0
        if q <= 0 or q > where.size:
            q = where.size // 2
        train.append(rng.choice(where, q, replace=False))
    train = np.concatenate(train)
    P = X[train]
    T = -np.ones((train.size, classes))
    T[np.arange(train.size), labels[train] - 1] = 1.0

    t0 = time.perf_counter()
    W = rng.uniform(-1.0, 1.0, (L, bands))
    b = rng.uniform(0.0, 1.0, L)
    H = 1.0 / (1.0 + np.exp(-(P @ W.T + b)))
    beta = np.linalg.pinv(H) @ T
    Y = H @ beta
    t1 = time.perf_counter()
    Htest = 1.0 / (1.0 + np.exp(-(X @ W.T + b)))
    Ytest = Htest @ beta
    t2 = time.perf_counter()
    del Htest

    decided = np.argmax(Ytest, axis=1) + 1
    test = labels.copy()
    test[train] = 0
    scored = test > 0
    oa = float(np.mean(decided[scored] == test[scored]))
    train_oa = float(np.mean(np.argmax(Y, axis=1) + 1 == labels[train]))
    t_end = time.perf_counter()

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    result = {
        "neurons": L,
        "training_samples": int(train.size),
        "training": t1 - t0,
        "classification": t2 - t1,
        "rest": (t_end - t_start) - (t2 - t0),
        "total": t_end - t_start,
        "oa": oa,
        "train_oa": train_oa,
        "peak_mib": peak,
    }
    print("training        %.4f s" % result["training"])
    print("classification  %.4f s" % result["classification"])
    print("rest            %.4f s" % result["rest"])
    print("test OA         %.6f (training %.6f)" % (oa, train_oa))
    print("peak memory     %.1f MiB" % peak)
    print("RESULT " + json.dumps(result))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Chunked (out-of-core) ELM training against the peers that offer one:
scikit-elm's LargeELMRegressor (Dask over Parquet files) and hpelm's HPELM
(HDF5 files), on the same training set, the same neurons and threads.

    python3 bench/peers_large_bench.py [--train 500000] [--test 100000]
        [--neurons 1000] [--threads 4] [--methods ours-dask,ours-train,skelm,hpelm]
        [--dir /tmp]

The data: the campaign generator of bench/dask_train_bench.py (the labelled
pixels of the bundled Indian Pines scene repeated with noise), training and
test pixels, standardised per band by the training pixels' means and
deviations (every method sees the same float64 inputs), written in each
method's own format: .npy for ours (read by the Dask tasks chunk by chunk;
elm-train reads an ENVI file of it by row windows), Parquet for scikit-elm,
HDF5 for hpelm. Removed afterwards. Each method runs in a process of its own:
ours with the project's venv (.venv) and build/bin/elm-train, the peers with
the bench's venv (bench/.venv, bench/peers-venv.sh). Times are the training
alone (the peers' file conversion not counted); accuracy is the overall
accuracy on the test pixels. Prints "RESULT {...}" per method.

scikit-elm 0.21a0's LargeELMRegressor needs two mendings to run at all, both
made here without touching its numerics: its LocalCluster is created with
local_dir="/Users/akusok/wrkdir/dask-temp" (its author's machine; current
distributed refuses the keyword), so the bench replaces that setup with the
same cluster (4 worker processes of 1 thread, 8 GB each) without it; and its
predict() on an array puts the bias column first where fit() put it last
(chance-level outputs), so it predicts from a Parquet file, which takes
fit()'s order.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from campaign_pixels import CampaignPixels

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
PROJECT_PY = os.path.join(ROOT, ".venv", "bin", "python")
PEERS_PY = os.path.join(HERE, ".venv", "bin", "python")
TOOL = os.path.join(ROOT, "build", "bin", "elm-train")
CHUNK = 50_000


def make_data(d, n_train, n_test):
    pixels = CampaignPixels()
    bands = pixels.bands

    def draw(n):
        x, labels = pixels.draw(n)
        return x.astype(np.float64), labels.astype(np.int64)

    X, y = draw(n_train)
    Xt, yt = draw(n_test)
    mean, sd = X.mean(axis=0), X.std(axis=0)
    X = (X - mean) / sd
    Xt = (Xt - mean) / sd
    np.save(os.path.join(d, "X.npy"), X)
    np.save(os.path.join(d, "y.npy"), y)
    np.save(os.path.join(d, "Xt.npy"), Xt)
    np.save(os.path.join(d, "yt.npy"), yt)
    # elm-train's scene: the training pixels as rows of 1000 columns.
    cols = 1000
    rows = n_train // cols
    X[: rows * cols].tofile(os.path.join(d, "scene.img"))
    with open(os.path.join(d, "scene.hdr"), "w") as f:
        f.write(f"ENVI\nsamples = {cols}\nlines = {rows}\nbands = {bands}\nheader offset = 0\n"
                "file type = ENVI Standard\ndata type = 5\ninterleave = bip\nbyte order = 0\n")
    np.save(os.path.join(d, "scene_gt.npy"), y[: rows * cols].reshape(rows, cols).astype(np.uint8))


def accuracy(pred, yt):
    return float(np.mean(pred == yt))


def run_ours_dask(d, neurons, threads):
    import dask
    import dask.array as da

    from elm_hsi import ELMClassifier

    X = da.from_array(np.load(os.path.join(d, "X.npy"), mmap_mode="r"), chunks=(CHUNK, -1))
    y = da.from_array(np.load(os.path.join(d, "y.npy")), chunks=CHUNK)
    est = ELMClassifier(n_neurons=neurons, alpha=1e-6, random_state=1, n_jobs=1)
    with dask.config.set(scheduler="threads", num_workers=threads):
        start = time.perf_counter()
        est.fit(X, y)
        seconds = time.perf_counter() - start
    pred = est.predict(np.load(os.path.join(d, "Xt.npy")))
    return seconds, accuracy(pred, np.load(os.path.join(d, "yt.npy")))


def run_ours_train(d, neurons, threads):
    model = os.path.join(d, "ours.npz")
    start = time.perf_counter()
    subprocess.run([TOOL, os.path.join(d, "scene.hdr"), os.path.join(d, "scene_gt.npy"),
                    "--model", model, "--stream", "--fraction", "1", "--neurons", str(neurons),
                    "--spatial", "none", "--ridge", "1e-6", "--seed", "1", "-t", str(threads), "-q"], check=True)
    seconds = time.perf_counter() - start
    m = np.load(model)
    Xt = (np.load(os.path.join(d, "Xt.npy")) - m["scale_offset"]) * m["scale_factor"]
    H = 1.0 / (1.0 + np.exp(-(Xt @ m["input_weights"].T + m["biases"])))
    pred = m["classes"][np.argmax(H @ m["output_weights"], axis=1)]
    return seconds, accuracy(pred, np.load(os.path.join(d, "yt.npy")))


def run_skelm(d, neurons, threads):
    import dask.array as da
    import pandas as pd
    import skelm.large_elm as le
    from dask.distributed import Client, LocalCluster

    def setup(self):
        # The peer's cluster without its author's local_dir (see the docstring).
        self.cluster_ = LocalCluster(n_workers=threads, threads_per_worker=1, memory_limit="8GB",
                                     env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
        self.client_ = Client(self.cluster_)
        W_list = [hl.projection_.components_ for hl in self.hidden_layers_]
        self.W_ = self.client_.persist([da.from_array(le._dense(W), chunks=self.bsize_)
                                        for W in W_list])

    le.LargeELMRegressor._setup_dask_client = setup
    X = np.load(os.path.join(d, "X.npy"))
    y = np.load(os.path.join(d, "y.npy"))
    classes = np.unique(y)
    names = [f"b{i}" for i in range(X.shape[1])]
    xfiles, yfiles = [], []
    for i, first in enumerate(range(0, len(y), CHUNK)):
        xf, yf = os.path.join(d, f"x{i}.parquet"), os.path.join(d, f"t{i}.parquet")
        pd.DataFrame(X[first:first + CHUNK], columns=names).to_parquet(xf)
        T = (y[first:first + CHUNK, None] == classes[None, :]).astype(np.float64)
        pd.DataFrame(T, columns=[f"c{c}" for c in classes]).to_parquet(yf)
        xfiles.append(xf)
        yfiles.append(yf)
    tf = os.path.join(d, "test.parquet")
    pd.DataFrame(np.load(os.path.join(d, "Xt.npy")), columns=names).to_parquet(tf)
    del X
    est = le.LargeELMRegressor(n_neurons=neurons, random_state=1)
    start = time.perf_counter()
    est.fit(xfiles, yfiles)
    est.B = est.B.persist()
    seconds = time.perf_counter() - start
    pred = classes[np.argmax(est.predict([tf]), axis=1)]
    return seconds, accuracy(pred, np.load(os.path.join(d, "yt.npy")))


def run_hpelm(d, neurons, threads):
    import hpelm
    import tables

    X = np.load(os.path.join(d, "X.npy"))
    y = np.load(os.path.join(d, "y.npy"))
    classes = np.unique(y)
    hpelm.make_hdf5(X, os.path.join(d, "X.h5"))
    hpelm.make_hdf5((y[:, None] == classes[None, :]).astype(np.float64), os.path.join(d, "T.h5"))
    hpelm.make_hdf5(np.load(os.path.join(d, "Xt.npy")), os.path.join(d, "Xt.h5"))
    bands = X.shape[1]
    del X
    np.random.seed(1)  # hpelm draws its weights from NumPy's global state
    net = hpelm.HPELM(bands, len(classes), precision="double", batch=CHUNK)
    net.add_neurons(neurons, "sigm")
    start = time.perf_counter()
    net.train(os.path.join(d, "X.h5"), os.path.join(d, "T.h5"), "c")
    seconds = time.perf_counter() - start
    net.predict(os.path.join(d, "Xt.h5"), os.path.join(d, "Yt.h5"))
    with tables.open_file(os.path.join(d, "Yt.h5")) as f:
        pred = classes[np.argmax(f.root.data[:], axis=1)]
    return seconds, accuracy(pred, np.load(os.path.join(d, "yt.npy")))


RUNS = {"ours-dask": (PROJECT_PY, run_ours_dask), "ours-train": (PROJECT_PY, run_ours_train),
        "skelm": (PEERS_PY, run_skelm), "hpelm": (PEERS_PY, run_hpelm)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--train", type=int, default=500_000)
    p.add_argument("--test", type=int, default=100_000)
    p.add_argument("--neurons", type=int, default=1000)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--methods", default="ours-dask,ours-train,skelm,hpelm")
    p.add_argument("--dir", default=tempfile.gettempdir())
    p.add_argument("--run", help=argparse.SUPPRESS)  # one method, in its own venv
    p.add_argument("--data", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.run:
        seconds, oa = RUNS[a.run][1](a.data, a.neurons, a.threads)
        print("RESULT " + json.dumps({"method": a.run, "train_seconds": seconds, "test_oa": oa}))
        return 0
    d = tempfile.mkdtemp(prefix="elm-peers-", dir=a.dir)
    try:
        make_data(d, a.train, a.test)
        print(f"{a.train} training and {a.test} test pixels x 200 bands, {a.neurons} neurons, "
              f"{a.threads} threads (or worker processes of one thread)")
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(a.threads))
        for method in a.methods.split(","):
            python, _ = RUNS[method]
            out = subprocess.run([python, os.path.abspath(__file__), "--run", method, "--data", d,
                                  "--neurons", str(a.neurons), "--threads", str(a.threads)],
                                 capture_output=True, text=True, env=env)
            lines = [l for l in out.stdout.splitlines() if l.startswith("RESULT ")]
            if out.returncode != 0 or not lines:
                print(f"{method}: failed (status {out.returncode})\n{out.stderr[-3000:]}")
                continue
            print(lines[-1])
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

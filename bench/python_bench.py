#!/usr/bin/env python3
"""The Python package against the command line and the Python peers.

On the Pavia-sized synthetic scene of bench/ (610 x 340 x 103, 9 classes),
half of each class for training, side by side in one run and with the same
BLAS threads:

- ``ELMClassifier.fit`` against ``elm-train``'s training time, and
  ``classify_image`` against ``elm-predict``'s classification time (both
  from their ``--report``);
- against hpelm's ``ELM.train``/``predict`` and scikit-elm's
  ``ELMClassifier`` (in the bench's own venv, bench/peers-venv.sh);
- a ``LocalCluster`` of 2 workers against 1 worker (one thread each, one
  BLAS thread) classifying a tiled scene chunk by chunk.

    python3 bench/python_bench.py [--build build] [--venv .venv]
        [--peers bench/.venv] [--threads all,1] [--repeat 3]
        [--neurons 500] [--tiles 3x3]

Every measurement runs in a process of its own; each figure is the median of
--repeat measurements. Prints Markdown tables.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# ---- workers: run inside the venv that holds the library being measured.


def load_scene(scene_dir):
    import numpy as np

    cube = np.load(os.path.join(scene_dir, "scene.npy"))
    truth = np.load(os.path.join(scene_dir, "gt.npy"))
    return cube, truth


def training_split(truth, seed=0):
    """Half of each class (rounded up), the same pixels for every method."""
    import numpy as np

    rng = np.random.default_rng(seed)
    flat = truth.ravel()
    chosen = []
    for c in np.unique(flat[flat > 0]):
        where = np.flatnonzero(flat == c)
        chosen.append(rng.choice(where, (len(where) + 1) // 2, replace=False))
    return np.sort(np.concatenate(chosen))


class Split:
    """The scene's pixels, the training samples and the test pixels' truth."""

    def __init__(self, scene_dir):
        import numpy as np

        self.cube, truth = load_scene(scene_dir)
        train = training_split(truth)
        self.pixels = self.cube.reshape(-1, self.cube.shape[2])
        flat = truth.ravel()
        self.X, self.y = self.pixels[train], flat[train]
        self.test = np.setdiff1d(np.flatnonzero(flat > 0), train)
        self.test_truth = flat[self.test]

    def standardised(self):
        """X and all pixels standardised by the training samples, for the peers."""
        mu, sd = self.X.mean(axis=0), self.X.std(axis=0)
        return (self.X - mu) / sd, (self.pixels - mu) / sd

    def result(self, fit, predict, labels, **more):
        import numpy as np

        oa = float(np.mean(labels[self.test] == self.test_truth))
        return {"fit": fit, "predict": predict, "oa": oa, **more}


def worker_ours(scene_dir, neurons):
    import elm_hsi

    s = Split(scene_dir)
    t0 = time.perf_counter()
    model = elm_hsi.ELMClassifier(n_neurons=neurons, random_state=1).fit(s.X, s.y)
    t1 = time.perf_counter()
    labels = model.predict(s.pixels)
    t2 = time.perf_counter()
    elm_hsi.classify_image(model, s.cube)
    t3 = time.perf_counter()
    return s.result(t1 - t0, t2 - t1, labels, classify_image=t3 - t2)


def worker_hpelm(scene_dir, neurons):
    import hpelm
    import numpy as np

    s = Split(scene_dir)
    X, pixels = s.standardised()
    classes = np.unique(s.y)
    T = (s.y[:, None] == classes[None, :]).astype(np.float64)
    t0 = time.perf_counter()
    net = hpelm.ELM(X.shape[1], len(classes))
    net.add_neurons(neurons, "sigm")
    net.train(X, T, "c")
    t1 = time.perf_counter()
    labels = classes[np.argmax(net.predict(pixels), axis=1)]
    t2 = time.perf_counter()
    return s.result(t1 - t0, t2 - t1, labels)


def worker_skelm(scene_dir, neurons):
    import skelm

    s = Split(scene_dir)
    X, pixels = s.standardised()
    t0 = time.perf_counter()
    net = skelm.ELMClassifier(n_neurons=neurons, ufunc="sigm", random_state=1).fit(X, s.y)
    t1 = time.perf_counter()
    labels = net.predict(pixels)
    t2 = time.perf_counter()
    return s.result(t1 - t0, t2 - t1, labels)


def worker_dask(scene_dir, neurons, workers, tiled_path):
    import logging

    import dask
    import dask.array as da
    import numpy as np
    from distributed import Client, LocalCluster

    import elm_hsi

    s = Split(scene_dir)
    model = elm_hsi.ELMClassifier(n_neurons=neurons, random_state=1).fit(s.X, s.y)
    shape = np.load(tiled_path, mmap_mode="r").shape
    rows_per_chunk = 64

    def read_rows(first):
        # Each worker reads its rows from the file itself.
        return np.array(np.load(tiled_path, mmap_mode="r")[first : first + rows_per_chunk])

    chunks = [
        da.from_delayed(
            dask.delayed(read_rows)(r),
            (min(rows_per_chunk, shape[0] - r),) + shape[1:],
            dtype=np.float64,
        )
        for r in range(0, shape[0], rows_per_chunk)
    ]
    scene = da.concatenate(chunks, axis=0)
    with LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
    ) as cluster, Client(cluster) as client:
        client.compute(elm_hsi.classify_image(model, scene[:rows_per_chunk])).result()  # warm up
        t0 = time.perf_counter()
        class_map = client.compute(elm_hsi.classify_image(model, scene)).result()
        t1 = time.perf_counter()
    return {"classify": t1 - t0, "pixels": int(class_map.size)}


WORKERS = {"ours": worker_ours, "hpelm": worker_hpelm, "skelm": worker_skelm, "dask": worker_dask}

# ---- the driver: runs with any Python 3.


def blas_env(threads):
    env = dict(os.environ)
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    return env


def run_worker(python, name, env, *args):
    cmd = [python, os.path.abspath(__file__), "--worker", name, *map(str, args)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def report_times(path):
    with open(path) as f:
        return json.load(f)["times"]


def run_cli(build, scene_dir, neurons, threads, env):
    tools = os.path.join(build, "bin")
    model, work = os.path.join(scene_dir, "cli.npz"), os.path.join(scene_dir, "cli")
    scene, gt = os.path.join(scene_dir, "scene.npy"), os.path.join(scene_dir, "gt.npy")
    subprocess.run(
        [os.path.join(tools, "elm-train"), scene, gt, "--model", model, "--neurons", str(neurons),
         "--seed", "1", "--threads", str(threads), "--report", work + "-train.json"],
        env=env, check=True, capture_output=True,
    )
    subprocess.run(
        [os.path.join(tools, "elm-predict"), model, scene, "--map", work + "-map.npy",
         "--report", work + "-predict.json"],
        env=env, check=True, capture_output=True,
    )
    return {
        "fit": report_times(work + "-train.json")["training_seconds"],
        "predict": report_times(work + "-predict.json")["classification_seconds"],
    }


def make_scene(build, scene_dir, tiles):
    import numpy as np

    subprocess.run(
        [os.path.join(build, "bench", "elm_run_bench"), "--scene", "pavia", "--neurons", "5",
         "--dump", scene_dir],
        check=True, capture_output=True,
    )
    with open(os.path.join(scene_dir, "meta.txt")) as f:
        width, height, bands, _ = map(int, f.read().split())
    samples = np.fromfile(os.path.join(scene_dir, "samples.f64")).reshape(bands, height, width)
    labels = np.fromfile(os.path.join(scene_dir, "labels.f64")).reshape(height, width)
    cube = np.ascontiguousarray(np.moveaxis(samples, 0, -1))
    np.save(os.path.join(scene_dir, "scene.npy"), cube)
    np.save(os.path.join(scene_dir, "gt.npy"), labels.astype(np.int32))
    ty, tx = tiles
    tiled = os.path.join(scene_dir, "tiled.npy")
    out = np.lib.format.open_memmap(tiled, "w+", np.float64, (height * ty, width * tx, bands))
    for i in range(ty):
        out[i * height : (i + 1) * height] = np.tile(cube, (1, tx, 1))
    out.flush()
    del out
    return tiled


def median_of(results):
    return {k: statistics.median(r[k] for r in results) for k in results[0]}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--venv", default=os.path.join(ROOT, ".venv"))
    ap.add_argument("--peers", default=os.path.join(HERE, ".venv"))
    ap.add_argument("--threads", default="all,1")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--neurons", type=int, default=500)
    ap.add_argument("--tiles", default="3x3", help="the tiled scene for Dask, rows x columns of tiles")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--no-dask", action="store_true")
    a = ap.parse_args()

    ours = os.path.join(a.venv, "bin", "python")
    peers = os.path.join(a.peers, "bin", "python")
    cores = os.cpu_count()
    threads = [cores if t == "all" else int(t) for t in a.threads.split(",")]
    tiles = tuple(int(t) for t in a.tiles.split("x"))
    with tempfile.TemporaryDirectory(prefix="elm-python-bench-") as scene_dir:
        tiled = make_scene(a.build, scene_dir, tiles)
        print(f"Pavia-sized scene, {a.neurons} neurons, half of each class; medians of {a.repeat}.\n")
        print("| BLAS threads | method | fit (s) | predict (s) | OA | fit / ours | predict / ours |")
        print("|---|---|---|---|---|---|---|")
        for t in threads:
            env = blas_env(t)
            rows = {"elm_hsi": [], "elm-train / elm-predict": [], "hpelm": [], "scikit-elm": []}
            for _ in range(a.repeat):
                rows["elm_hsi"].append(run_worker(ours, "ours", env, scene_dir, a.neurons))
                rows["elm-train / elm-predict"].append(run_cli(a.build, scene_dir, a.neurons, t, env))
                if not a.no_peers and os.path.exists(peers):
                    rows["hpelm"].append(run_worker(peers, "hpelm", env, scene_dir, a.neurons))
                    rows["scikit-elm"].append(run_worker(peers, "skelm", env, scene_dir, a.neurons))
            base = median_of(rows["elm_hsi"])
            print(f"| {t} | elm_hsi classify_image | - | {base['classify_image']:.3f} | - | - | "
                  f"{base['classify_image'] / base['predict']:.2f}x |")
            for name, results in rows.items():
                if not results:
                    continue
                m = median_of(results)
                oa = f"{m['oa']:.4f}" if "oa" in m else "-"
                print(f"| {t} | {name} | {m['fit']:.3f} | {m['predict']:.3f} | {oa} | "
                      f"{m['fit'] / base['fit']:.2f}x | {m['predict'] / base['predict']:.2f}x |")
        if not a.no_dask:
            env = blas_env(1)
            print(f"\nDask LocalCluster, scene tiled {a.tiles}, chunks of 256 rows, one thread per worker:\n")
            print("| workers | pixels | classification (s) | speed-up |")
            print("|---|---|---|---|")
            one = None
            for workers in (1, 2):
                m = median_of([run_worker(ours, "dask", env, scene_dir, a.neurons, workers, tiled)
                               for _ in range(a.repeat)])
                one = one or m["classify"]
                print(f"| {workers} | {m['pixels']} | {m['classify']:.3f} | {one / m['classify']:.2f}x |")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        name, args = sys.argv[2], sys.argv[3:]
        conv = [int(x) if x.isdigit() else x for x in args]
        print(json.dumps(WORKERS[name](*conv)))
    else:
        main()

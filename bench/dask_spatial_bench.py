#!/usr/bin/env python3
"""classify_image of a spatial model on a Dask array against NumPy.

The bundled 16-class Indian Pines scene (145 x 145 x 200) tiled --tiles
times each way, a model of ELMClassifier(spatial=--spatial) (--neurons,
band scaling) trained on half of each class of the untiled scene; then,
side by side in one process with the same BLAS threads, the class map of the
tiled scene in memory and on Dask's threaded scheduler in chunks of
--chunk x --chunk pixels (each chunk with the halo of the features' radius
from its neighbours), and the maps compared. Prints the seconds (the median
of --repeat), the ratio and whether the maps are equal.

    python3 bench/dask_spatial_bench.py [--tiles 4] [--chunk 128]
        [--spatial gauss:2] [--neurons 1000] [--workers 4] [--repeat 3]

Needs the project's venv (elm_hsi, dask, scipy).
"""
import argparse
import os
import statistics
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "indianPines16")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tiles", type=int, default=4)
    ap.add_argument("--chunk", type=int, default=128)
    ap.add_argument("--spatial", default="gauss:2")
    ap.add_argument("--neurons", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()

    import dask
    import dask.array as da
    import scipy.io

    from elm_hsi import ELMClassifier, classify_image, spatial_features

    cube = scipy.io.loadmat(os.path.join(DATA, "IP_200_M.mat"))["data_M"].astype(np.float64)
    gt = scipy.io.loadmat(os.path.join(DATA, "Indian_pines_gt.mat"))["indian_pines_gt"]
    features = spatial_features(cube, a.spatial).reshape(-1, 2 * cube.shape[2])
    labels = gt.ravel()
    rng = np.random.default_rng(0)
    train = np.zeros(labels.size, dtype=bool)
    for c in np.unique(labels[labels > 0]):
        where = np.flatnonzero(labels == c)
        train[rng.choice(where, max(1, len(where) // 2), replace=False)] = True
    model = ELMClassifier(n_neurons=a.neurons, spatial=a.spatial, random_state=1)
    model.fit(features[train], labels[train])

    scene = np.ascontiguousarray(np.tile(cube, (a.tiles, a.tiles, 1)))
    lazy = da.from_array(scene, chunks=(a.chunk, a.chunk, -1))
    numpy_s, dask_s = [], []
    with dask.config.set(scheduler="threads", num_workers=a.workers):
        for _ in range(a.repeat):
            start = time.perf_counter()
            want = classify_image(model, scene)
            numpy_s.append(time.perf_counter() - start)
            start = time.perf_counter()
            got = classify_image(model, lazy).compute()
            dask_s.append(time.perf_counter() - start)
    n, d = statistics.median(numpy_s), statistics.median(dask_s)
    rows, cols, bands = scene.shape
    print(f"scene {rows} x {cols} x {bands}, {a.spatial}, {a.neurons} neurons, chunks of "
          f"{a.chunk} x {a.chunk}, {a.workers} Dask threads, BLAS threads "
          f"{os.environ.get('OPENBLAS_NUM_THREADS', 'default')}")
    print("| run | seconds |")
    print("|---|---|")
    print(f"| classify_image, NumPy | {n:.3f} |")
    print(f"| classify_image, Dask | {d:.3f} |")
    print(f"Dask / NumPy = {d / n:.2f}; maps equal: {bool(np.array_equal(got, want))}")


if __name__ == "__main__":
    main()

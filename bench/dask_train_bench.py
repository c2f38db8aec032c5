#!/usr/bin/env python3
"""Training from sums over chunks on a synthetic campaign, with Dask.

The campaign: the labelled pixels of the bundled Indian Pines scene (200
bands, 16 classes), repeated with noise (a fixed generator) until --pixels
training pixels, written as an int16 file (pixels x bands) and its labels;
both are removed afterwards. The chunks are read from the file by the
tasks themselves (no memory map: the file's page cache is not counted in
any process's resident memory).

    python3 bench/dask_train_bench.py [--pixels 5000000] [--neurons 1000]
        [--chunk 50000] [--workers 2,1] [--threads-scheduler N] [--dir /tmp]
        [--make PATH | --campaign PATH]

--make PATH writes the campaign and stops; --campaign PATH trains on it
(with the same --pixels and --chunk) and keeps it, so that a whole-process
timer can time runs of different worker counts against each other.

--workers runs a LocalCluster of each number of worker processes (one
thread each, OPENBLAS_NUM_THREADS=1) over the same campaign, the counts in
turn; --threads-scheduler N instead trains once on Dask's threaded
scheduler with N threads (the BLAS on 1 thread per task). Prints, per run,
the wall time, the peak resident memory of the processes (the largest of
the client and the workers; with workers also each apart, and a worker's
before the fit), the engine's time for one chunk and the
scheduler's overhead per chunk ((wall x workers - chunks x chunk time) /
chunks). With worker processes it also prints the tasks' compute time from
Dask's task stream and the workers' idle time per chunk ((wall x workers -
the tasks' compute time) / chunks): the scheduler's and the transfers' cost,
without the estimate of one chunk's time. Needs the project's venv (elm_hsi,
dask, distributed, scipy).
"""
import argparse
import json
import os
import resource
import sys
import tempfile
import time

import numpy as np

from campaign_pixels import CampaignPixels


def make_campaign(path, pixels, chunk):
    """Writes pixels x 200 int16 spectra and their int16 labels, chunk by chunk."""
    source = CampaignPixels()
    with open(path + ".X", "wb") as fx, open(path + ".y", "wb") as fy:
        for first in range(0, pixels, chunk):
            n = min(chunk, pixels - first)
            x, labels = source.draw(n)
            x.tofile(fx)
            labels.astype(np.int16).tofile(fy)
    return source.bands


def read_rows(path, first, n, bands):
    """The int16 spectra of rows first..first+n, as in the file: the fit
    converts them to float64 a slice at a time, so that a chunk held by a
    worker is an int16 chunk, not its float64 copy."""
    with open(path + ".X", "rb") as f:
        f.seek(first * bands * 2)
        return np.fromfile(f, dtype=np.int16, count=n * bands).reshape(n, bands)


def read_labels(path, first, n):
    with open(path + ".y", "rb") as f:
        f.seek(first * 2)
        return np.fromfile(f, dtype=np.int16, count=n).astype(np.int64)


def campaign_arrays(path, pixels, chunk, bands):
    import dask
    import dask.array as da

    xs, ys = [], []
    for first in range(0, pixels, chunk):
        n = min(chunk, pixels - first)
        xs.append(da.from_delayed(dask.delayed(read_rows)(path, first, n, bands), (n, bands), np.int16))
        ys.append(da.from_delayed(dask.delayed(read_labels)(path, first, n), (n,), np.int64))
    return da.concatenate(xs), da.concatenate(ys)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def _status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def reset_worker_peak():
    """A worker's resident memory now, its peak reset to it. A worker's
    ru_maxrss is no measure: a spawned process starts as a fork of the
    client, and exec keeps the fork's peak (the client's resident memory at
    the time) in ru_maxrss; the peak of /proc/self/status (VmHWM) is the
    process's own and can be reset (clear_refs 5)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status_mib("VmRSS")


def worker_peak_mib():
    return _status_mib("VmHWM")


def chunk_seconds(path, chunk, bands, neurons):
    """The engine's time for the sums of one chunk, in this process, 1 thread."""
    from elm_hsi import _engine

    X = read_rows(path, 0, chunk, bands).astype(np.float64)
    y = read_labels(path, 0, chunk)
    classes = np.unique(y)
    net = _engine.network(bands, classes, np.array([X.min()]), np.array([1.0 / (X.max() - X.min())]),
                          n_neurons=neurons, activation="sigmoid", scaling="global", seed=1,
                          weights="plugin", weight_scale=3.0)
    before = _engine.blas_threads(1)
    start = time.perf_counter()
    _engine.sums(net, X, y, None)
    seconds = time.perf_counter() - start
    _engine.blas_threads(before)
    return seconds


def train(path, pixels, chunk, bands, neurons, workers, threads):
    import dask

    from elm_hsi import ELMClassifier

    X, y = campaign_arrays(path, pixels, chunk, bands)
    # One BLAS thread per task, on every worker.
    est = ELMClassifier(n_neurons=neurons, random_state=1, n_jobs=1)
    if workers:
        import logging

        import distributed

        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                      silence_logs=logging.ERROR,
                                      env={"OPENBLAS_NUM_THREADS": "1"}) as cluster, \
                distributed.Client(cluster) as client:
            # A worker's resident memory before any task: Dask's own and
            # the imported modules.
            worker_start = max(client.run(reset_worker_peak).values())
            with distributed.get_task_stream(client) as stream:
                start = time.perf_counter()
                est.fit(X, y)
                wall = time.perf_counter() - start
            worker_peak = max(client.run(worker_peak_mib).values())
        # The workers' busy time: every task's compute phases.
        busy = sum(s["stop"] - s["start"] for t in stream.data for s in t["startstops"]
                   if s["action"] == "compute")
        return wall, (peak_mib(), worker_start, worker_peak), est, busy, len(stream.data)
    with dask.config.set(scheduler="threads", num_workers=threads):
        start = time.perf_counter()
        est.fit(X, y)
        wall = time.perf_counter() - start
    return wall, (peak_mib(), None, None), est, None, 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pixels", type=int, default=5_000_000)
    p.add_argument("--neurons", type=int, default=1000)
    p.add_argument("--chunk", type=int, default=50_000)
    p.add_argument("--workers", default="2,1")
    p.add_argument("--threads-scheduler", type=int, default=0)
    p.add_argument("--dir", default=tempfile.gettempdir())
    p.add_argument("--make", metavar="PATH",
                   help="write the campaign as PATH.X and PATH.y and stop (kept)")
    p.add_argument("--campaign", metavar="PATH",
                   help="train on the campaign --make wrote (kept), for timing the runs apart")
    a = p.parse_args()
    if a.make:
        make_campaign(a.make, a.pixels, a.chunk)
        return 0
    path = a.campaign or os.path.join(a.dir, f"elm-campaign-{os.getpid()}")
    try:
        start = time.perf_counter()
        bands = 200 if a.campaign else make_campaign(path, a.pixels, a.chunk)
        print(f"campaign: {a.pixels} pixels x {bands} bands int16 "
              f"({os.path.getsize(path + '.X') / 2**30:.2f} GiB), made in "
              f"{time.perf_counter() - start:.1f} s; {a.neurons} neurons, chunks of {a.chunk}")
        one = chunk_seconds(path, a.chunk, bands, a.neurons)
        chunks = (a.pixels + a.chunk - 1) // a.chunk
        print(f"engine: {one:.3f} s per chunk (1 thread), {chunks} chunks")
        runs = [("threads", a.threads_scheduler)] if a.threads_scheduler else \
            [("workers", int(w)) for w in a.workers.split(",")]
        results = []
        for kind, count in runs:
            wall, peaks, est, busy, tasks = train(path, a.pixels, a.chunk, bands, a.neurons,
                                                  count if kind == "workers" else 0, count)
            client_peak, worker_start, worker_peak = peaks
            peak = max(client_peak, worker_peak or 0)
            overhead = (wall * count - chunks * one) / chunks
            result = {"scheduler": kind, "count": count, "wall_seconds": wall,
                      "peak_mib": peak, "overhead_per_chunk_s": overhead, "ridge": est.ridge_}
            line = (f"{kind} {count}: {wall:.1f} s, peak {peak:.0f} MiB, "
                    f"overhead {overhead * 1000:.1f} ms per chunk")
            if worker_peak is not None:
                result.update({"client_peak_mib": client_peak, "worker_start_mib": worker_start,
                               "worker_peak_mib": worker_peak})
                line += (f" (client {client_peak:.0f}, a worker {worker_peak:.0f}, "
                         f"{worker_start:.0f} before the fit)")
            if busy is not None:
                # What the workers were not computing: the scheduler's and the
                # transfers' share of the wall time, per chunk.
                idle = (wall * count - busy) / chunks
                result.update({"tasks": tasks, "task_compute_s": busy, "idle_per_chunk_s": idle})
                line += (f"; {tasks} tasks computing {busy:.1f} s in all, "
                         f"idle {idle * 1000:.1f} ms per chunk")
            results.append(result)
            print(line)
        if len(results) == 2:
            print(f"speed-up {results[1]['wall_seconds'] / results[0]['wall_seconds']:.2f}x "
                  f"({results[0]['count']} against {results[1]['count']})")
        print("RESULT " + json.dumps(results))
    finally:
        for ext in (".X", ".y"):
            if not a.campaign and os.path.exists(path + ext):
                os.remove(path + ext)


if __name__ == "__main__":
    sys.exit(main())

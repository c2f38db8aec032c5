#!/usr/bin/env python3
"""One whole run with all BLAS threads, on a quiet machine and while other
processes hold some of the cores: the medians of the run's training and
classification times, each way.

    python3 bench/busy_cores.py [--build build] [--busy 6] [--repeat 5] [--scene pavia]

The busy processes are plain spinning loops, one per core they take, as
another user's jobs would be on a shared node.
"""
import argparse
import json
import multiprocessing
import os
import statistics
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def spin():
    while True:
        pass


def runs(a, env):
    cmd = [os.path.join(a.build, "bench", "elm_run_bench"), "--scene", a.scene, "--data",
           os.path.join(HERE, "..", "data")]
    out = []
    for _ in range(a.repeat):
        text = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
        line = [l for l in text.splitlines() if l.startswith("RESULT ")][-1]
        out.append(json.loads(line[len("RESULT "):]))
    return {k: statistics.median(r[k] for r in out) for k in ("training", "classification")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    p.add_argument("--busy", type=int, default=6)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--scene", default="pavia")
    a = p.parse_args()
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    quiet = runs(a, env)
    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(a.busy)]
    for s in spinners:
        s.start()
    try:
        busy = runs(a, env)
    finally:
        for s in spinners:
            s.terminate()
    print(f"| cores busy | training (s) | classification (s) |\n|---|---|---|")
    print(f"| 0 | {quiet['training']:.3f} | {quiet['classification']:.3f} |")
    print(f"| {a.busy} | {busy['training']:.3f} | {busy['classification']:.3f} |")


if __name__ == "__main__":
    main()

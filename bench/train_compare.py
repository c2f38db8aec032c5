#!/usr/bin/env python3
"""Training speed and accuracy: our solvers against hpelm, scikit-elm and an
RBF SVC on the same splits, side by side in one run. Prints Markdown tables.

    bash bench/peers-venv.sh                       # once: bench/.venv
    python3 bench/train_compare.py speed    [--threads 1,all] [--seeds 1,2,3]
    python3 bench/train_compare.py accuracy [--scenes salinasA,indianCrop,pavia]
                                            [--seeds 1,2,3,4,5] [--big 2000]

speed: the Pavia-sized scene, 500 neurons, half of each class; for every
BLAS thread count (OPENBLAS_NUM_THREADS = OMP_NUM_THREADS for every process)
and seed: the plug-in's training, core's chain and cholesky, the model
library's elm::fit with each (fit-*, what elm-train and elm_hsi run), hpelm
and scikit-elm, each in a process of its own, each timed on training alone
(the fastest of --repeat trainings in that process, since the machine is
shared). Figures are medians over the seeds; ratios are hpelm's time over
the method's.

accuracy: per scene and seed one split (half of each class, drawn from the
seed), used by every method; test pixels only. Ours with elm-train's
defaults (global scaling, cholesky, relative ridge --ridge) against hpelm and
scikit-elm with 500 neurons; ours with --big neurons, ridge auto and band
scaling against an RBF SVC tuned on a small grid (on the band-scaled split).
Mean and standard deviation over the seeds, and the mean training time.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

from compare import result_of  # bench/compare.py, beside this script

HERE = os.path.dirname(os.path.abspath(__file__))


class Runner:
    def __init__(self, a):
        self.bench = os.path.join(a.build, "bench", "elm_train_bench")
        self.python = a.python
        self.peer_script = os.path.join(HERE, "peers_train.py")
        self.work = tempfile.mkdtemp(prefix="elm-train-compare-")

    def env(self, threads):
        t = str(threads)
        return dict(os.environ, OPENBLAS_NUM_THREADS=t, OMP_NUM_THREADS=t, MKL_NUM_THREADS=t)

    def ours(self, scene, method, neurons, seed, threads, scaling="global", ridge=None,
             dump=None, repeat=1):
        cmd = [self.bench, "--scene", scene, "--method", method, "--neurons", str(neurons),
               "--seed", str(seed), "--scaling", scaling, "--repeat", str(repeat)]
        if ridge is not None:
            cmd += ["--ridge", str(ridge)]
        if dump:
            cmd += ["--dump", dump]
        return result_of(cmd, self.env(threads))

    def peer(self, split, method, neurons, seed, threads, repeat=1):
        return result_of([self.python, self.peer_script, split, "--method", method,
                          "--neurons", str(neurons), "--seed", str(seed),
                          "--repeat", str(repeat)], self.env(threads))

    def split(self, scene, seed, scaling):
        return os.path.join(self.work, f"{scene}-{seed}-{scaling}")


def med(rs, key):
    return statistics.median(r[key] for r in rs)


def mean_sd(values):
    m = statistics.mean(values)
    sd = statistics.stdev(values) if len(values) > 1 else 0.0
    return f"{100 * m:.2f} ± {100 * sd:.2f}"


def speed(a, run):
    cores = os.cpu_count()
    threads = [cores if t == "all" else int(t) for t in a.threads.split(",")]
    seeds = [int(s) for s in a.seeds.split(",")]
    print(f"Pavia-sized scene, {a.neurons} neurons, half of each class; medians over seeds "
          f"{a.seeds}\n")
    print("| BLAS threads | method | training s | hpelm / this | test OA | training peak MiB |")
    print("|---|---|---|---|---|---|")
    for t in threads:
        ours = ("plugin", "chain", "fit-chain", "cholesky", "fit-cholesky")
        res = {m: [] for m in ours + ("hpelm", "skelm")}
        for seed in seeds:
            split = run.split("pavia", seed, "global")
            for m in ours:
                res[m].append(run.ours("pavia", m, a.neurons, seed, t, ridge=a.ridge,
                                       dump=split if m == "plugin" else None,
                                       repeat=a.repeat))
            for m in ("hpelm", "skelm"):
                res[m].append(run.peer(split, m, a.neurons, seed, t, repeat=a.repeat))
        hp = med(res["hpelm"], "train_seconds")
        for m, rs in res.items():
            s = med(rs, "train_seconds")
            peak = f"{med(rs, 'train_peak_mib'):.0f}" if "train_peak_mib" in rs[0] else "-"
            print(f"| {t} | {m} | {s:.3f} | {hp / s:.2f} | {100 * med(rs, 'test_oa'):.2f} | "
                  f"{peak} |")
        sys.stdout.flush()


def accuracy(a, run):
    seeds = [int(s) for s in a.seeds.split(",")]
    t = os.cpu_count() if a.acc_threads == "all" else int(a.acc_threads)
    print(f"Half of each class for training, test pixels only; mean ± sd over seeds {a.seeds}; "
          f"{t} BLAS threads\n")
    print("| scene | method | test OA % | training s (mean) |")
    print("|---|---|---|---|")
    for scene in a.scenes.split(","):
        res = {}
        for seed in seeds:
            g, b = run.split(scene, seed, "global"), run.split(scene, seed, "band")
            rows = [
                (f"ours, defaults ({a.neurons}, cholesky, ridge {a.ridge:g}, global)",
                 run.ours(scene, "cholesky", a.neurons, seed, t, ridge=a.ridge, dump=g)),
                (f"ours, chain ({a.neurons}, global)", run.ours(scene, "chain", a.neurons, seed, t)),
                (f"hpelm ({a.neurons} sigm)", run.peer(g, "hpelm", a.neurons, seed, t)),
                (f"scikit-elm ({a.neurons})", run.peer(g, "skelm", a.neurons, seed, t)),
                (f"ours ({a.big}, ridge auto, global)",
                 run.ours(scene, "auto", a.big, seed, t)),
                (f"ours ({a.big}, ridge auto, band)",
                 run.ours(scene, "auto", a.big, seed, t, scaling="band", dump=b)),
                ("RBF SVC (grid C x gamma, band)", run.peer(b, "svc", a.neurons, seed, t)),
            ]
            for name, r in rows:
                res.setdefault(name, []).append(r)
        for name, rs in res.items():
            oa = mean_sd([r["test_oa"] for r in rs])
            secs = statistics.mean(r["train_seconds"] for r in rs)
            print(f"| {scene} | {name} | {oa} | {secs:.2f} |")
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["speed", "accuracy"])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--python", default=os.path.join(HERE, ".venv", "bin", "python"))
    ap.add_argument("--neurons", type=int, default=500)
    ap.add_argument("--big", type=int, default=2000, help="neurons of the large network")
    ap.add_argument("--ridge", type=float, default=1e-8, help="relative ridge of 'cholesky'")
    ap.add_argument("--threads", default="1,all", help="speed: BLAS thread counts")
    ap.add_argument("--acc-threads", default="all", help="accuracy: BLAS threads")
    ap.add_argument("--seeds", default="1,2,3")
    ap.add_argument("--repeat", type=int, default=5,
                    help="speed: each training N times in its process, the fastest kept")
    ap.add_argument("--scenes", default="salinasA,indianCrop,pavia")
    a = ap.parse_args()
    if not os.path.exists(a.python):
        sys.exit("no peers' venv: run bash bench/peers-venv.sh first")
    run = Runner(a)
    try:
        (speed if a.mode == "speed" else accuracy)(a, run)
    finally:
        shutil.rmtree(run.work, ignore_errors=True)


if __name__ == "__main__":
    main()

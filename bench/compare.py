#!/usr/bin/env python3
"""Runs the plug-in and the NumPy peer side by side and prints the table.

For every BLAS thread count and scene: one whole run through the plug-in's
`run` (elm_run_bench, a process of its own), the NumPy peer on the same
scene with the same sizes, and the dgemm floor of the run's products at
its sizes. Prints, per scene and phase, our time, the peer's, the peer's
over ours, both accuracies, our time over the dgemm floor and the peak
memories, as Markdown tables; then the whole `run` call over its training
and classification, and the whole run against the peer's.

For the scenes of --tool-scenes it also writes the scene as .npy, ENVI and
GeoTIFF files (bench/scene_files.py) and times elm-classify on each, files
in the page cache (one run first that is not counted): the process's wall
time from outside against the whole `run` call its report gives.

    python3 bench/compare.py [--build build] [--neurons 500] [--threads all,1]
                             [--scenes salinasA,indian,pavia] [--repeat 1]
                             [--tool-scenes pavia] [--no-tool]

With --repeat N every measurement is taken N times (ours, the peer's and
the floor in turn) and each figure is the median of its N values; the
ratios of the whole run to its training and classification and of the
tool's wall time to its run are taken within each run or call, then their
median, since the machine's load can change from one run to the next.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def result_of(cmd, env):
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    for line in reversed(out.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError("no RESULT line from " + " ".join(cmd))


def median_of(results):
    """The first result with every number replaced by the median over all."""
    out = dict(results[0])
    for k, v in out.items():
        if isinstance(v, float):
            out[k] = statistics.median(r[k] for r in results)
    return out


def tool_call(tool, image, truth, neurons, work, env):
    """One elm-classify -q call in work: its wall time and its report's times."""
    report = os.path.join(work, "report.json")
    cmd = [tool, image, truth, "-q", "--neurons", str(neurons), "-r", report]
    t0 = time.perf_counter()
    subprocess.run(cmd, env=env, cwd=work, check=True, capture_output=True)
    wall = time.perf_counter() - t0
    return wall, json.load(open(report))["times"]


def time_tool(a, t, scene, sdir, env):
    """elm-classify on the scene's .npy, ENVI and GeoTIFF files: medians of
    the wall time, the whole run, the reading and the writing."""
    tool = os.path.join(a.build, "bin", "elm-classify")
    out = subprocess.run([a.python, os.path.join(HERE, "scene_files.py"), sdir], check=True,
                         capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        fmt, image, truth = line.split()
        walls, runs, ratios, reads, writes = [], [], [], [], []
        work = tempfile.mkdtemp(prefix="elm-compare-tool-")
        try:
            for i in range(1 + max(1, a.repeat)):  # the first puts the files in the page cache
                wall, times = tool_call(tool, image, truth, a.neurons, work, env)
                if i == 0:
                    continue
                walls.append(wall)
                runs.append(times["run_seconds"])
                ratios.append(wall / times["run_seconds"])  # within one call
                reads.append(times["read_seconds"])
                writes.append(times["write_seconds"])
        finally:
            shutil.rmtree(work, ignore_errors=True)
        m = statistics.median
        rows.append((t, scene, fmt, m(walls), m(runs), m(ratios), m(reads), m(writes)))
    return rows


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--neurons", type=int, default=500)
    ap.add_argument("--threads", default="all,1", help="BLAS thread counts, 'all' = every core")
    ap.add_argument("--scenes", default="salinasA,indian,pavia")
    ap.add_argument("--python", default="/usr/bin/python3" if os.path.exists("/usr/bin/python3")
                    else sys.executable, help="the Python with NumPy")
    ap.add_argument("--no-peer", action="store_true", help="our runs and the floor only")
    ap.add_argument("--repeat", type=int, default=1, help="take the median of N measurements")
    ap.add_argument("--tool-scenes", default="pavia", help="scenes elm-classify is timed on")
    ap.add_argument("--no-tool", action="store_true", help="leave elm-classify out")
    return ap.parse_args()


def measure_scene(a, s, sdir, env):
    """Our run, the dgemm floor and the peer on one scene, --repeat times:
    the medians (ours, theirs or None, floor)."""
    bench = os.path.join(a.build, "bench", "elm_run_bench")
    peer = os.path.join(HERE, "peer_numpy.py")
    runs, floors, peers = [], [], []
    for _ in range(max(1, a.repeat)):
        cmd = [bench, "--scene", s, "--neurons", str(a.neurons)]
        if not os.path.exists(sdir):
            cmd += ["--dump", sdir]
        runs.append(result_of(cmd, env))
        o = runs[0]
        floors.append(result_of([bench, "--floor", str(a.neurons), str(o["bands"]),
                                 str(o["training_samples"]),
                                 str(o["width"] * o["height"]), str(o["classes"])],
                                env))
        if not a.no_peer:
            peers.append(result_of([a.python, peer, sdir, "--neurons",
                                    str(a.neurons)], env))
    for r in runs + peers:
        r["tc"] = r["training"] + r["classification"]
        # Within one run: the load can change between runs.
        r["whole_ratio"] = r["total"] / r["tc"] if r["tc"] > 0 else None
    for r in floors:
        r["floor_tc"] = r["floor_training"] + r["floor_classification"]
    return median_of(runs), median_of(peers) if peers else None, median_of(floors)


def measure(a, threads, scenes):
    """The rows of the tables: per phase, per run, and of the tool."""
    work = tempfile.mkdtemp(prefix="elm-compare-")
    rows, extra, tools = [], [], []
    try:
        for t in threads:
            env = dict(os.environ, OPENBLAS_NUM_THREADS=str(t), OMP_NUM_THREADS=str(t))
            for s in scenes:
                sdir = os.path.join(work, s)
                ours, theirs, floor = measure_scene(a, s, sdir, env)
                for phase in ("training", "classification", "rest"):
                    rows.append((t, s, phase, ours[phase], theirs and theirs[phase],
                                 floor.get("floor_" + phase)))
                rows.append((t, s, "training + classification", ours["tc"],
                             theirs and theirs["tc"], floor["floor_tc"]))
                extra.append((t, s, ours, theirs))
                if not a.no_tool and s in a.tool_scenes.split(","):
                    tools += time_tool(a, t, s, sdir, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return rows, extra, tools


def f(x, fmt="%.3f"):
    return "-" if x is None else fmt % x


def print_phases(rows):
    print("| BLAS threads | scene | phase | ours (s) | NumPy (s) | NumPy / ours "
          "| dgemm floor (s) | ours / floor |")
    print("|---|---|---|---|---|---|---|---|")
    for t, s, phase, o, p, fl in rows:
        print("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
            t, s, phase, f(o), f(p), f(p / o if p is not None and o > 0 else None, "%.1fx"),
            f(fl), f(o / fl if fl else None, "%.2f")))


def print_whole_runs(extra):
    print("| BLAS threads | scene | whole run (s) | training + classification (s) "
          "| whole / (training + classification), per run | NumPy whole run (s) | NumPy / ours |")
    print("|---|---|---|---|---|---|---|")
    for t, s, o, p in extra:
        print("| %d | %s | %.3f | %.3f | %.3f | %s | %s |" % (
            t, s, o["total"], o["tc"], o["whole_ratio"], f(p and p["total"]),
            f(p and p["total"] / o["total"], "%.1fx")))


def print_tool(tools):
    print("| BLAS threads | scene | input | tool wall (s) | whole run (s) | wall / run, per call "
          "| inputs read (s) | outputs written (s) |")
    print("|---|---|---|---|---|---|---|---|")
    for t, s, fmt, wall, run, ratio, read, write in tools:
        print("| %d | %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f |" % (
            t, s, fmt, wall, run, ratio, read, write))


def print_accuracy_and_memory(extra):
    print("| BLAS threads | scene | pixels x bands | training samples | OA ours | OA NumPy "
          "| peak ours (MiB) | needed (MiB) | peak / needed | peak NumPy (MiB) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for t, s, o, p in extra:
        print("| %d | %s | %dx%d x %d | %d | %.4f | %s | %.0f | %.0f | %.2f | %s |" % (
            t, s, o["width"], o["height"], o["bands"], o["training_samples"], o["oa"],
            f(p and p["oa"], "%.4f"), o["peak_mib"], o["needed_mib"],
            o["peak_mib"] / o["needed_mib"], f(p and p["peak_mib"], "%.0f")))


def main():
    a = parse_args()
    cores = os.cpu_count()
    threads = [cores if t == "all" else int(t) for t in a.threads.split(",")]
    rows, extra, tools = measure(a, threads, a.scenes.split(","))
    print("Machine: %d cores; hidden neurons %d; default training set (half of each class);"
          " medians of %d." % (cores, a.neurons, max(1, a.repeat)))
    print()
    print_phases(rows)
    print()
    print_whole_runs(extra)
    if tools:
        print()
        print_tool(tools)
    print()
    print_accuracy_and_memory(extra)


if __name__ == "__main__":
    main()

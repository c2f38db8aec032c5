#!/usr/bin/env python3
"""Accuracy of elm-train/elm-predict against hpelm, a random forest and RBF
SVMs, on the same splits, under several protocols and seeds.

Runs in the peers' venv (bench/peers-venv.sh: NumPy, SciPy, scikit-learn,
hpelm); our methods are the built tools, run as a user runs them.

    bench/.venv/bin/python bench/accuracy.py --bin build/bin --out acc.jsonl \\
        [--scenes indian,crop,salinasA,pavia] [--protocols half,frac10,per50,blocks] \\
        [--seeds 3] [--first-seed 1] [--svm-seeds N] [--jobs 1] [--threads 3] \\
        [--recipe NAME=OPTIONS]
    bench/.venv/bin/python bench/accuracy.py --table acc.jsonl    # the Markdown table
    bench/.venv/bin/python bench/accuracy.py --table acc.jsonl --diff elm-spatial,svm-spatial
    bench/.venv/bin/python bench/accuracy.py --fit svm-spatial --scenes indian \
        --training MODEL.npz [--svm-grid-pixels 0]    # one peer's training, to time it

Every method of one (scene, protocol, seed) trains on the training pixels
elm-train drew for that seed (read back from its model file) and is scored
on every other labelled pixel. "smoothed" is the spatial model's map with
each pixel given the majority class of its 3 x 3 neighbourhood (ties keep
the pixel's own class). The SVMs' C and gamma come from a 5-fold grid on at
most 2000 of the training pixels (stratified; --svm-grid-pixels), then the
SVM is fitted on all of them; their time is the grid's plus the fit's.
"svm-full" and "svm-spatial-full" (not run unless named in --methods) take
the grid over all the training pixels, as a researcher's 5-fold search does.

Times: every method of a run is trained in turn, with --threads BLAS
threads (ours, hpelm) or worker processes (the forest, the SVMs' grid);
with --jobs above 1 the runs share the machine and their times with it.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor, as_completed

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(HERE), "data")

SCENES = {
    "indian": ("indianPines16/IP_200_M.mat", "indianPines16/Indian_pines_gt.mat", "", ""),
    "crop": ("indianPinesSubset/Indian_subset.mat", "indianPinesSubset/Indian_subset.mat",
             "Indian_subset", "gt"),
    "salinasA": ("salinasA/SalinasA_corrected.mat", "salinasA/SalinasA_gt.mat", "", ""),
}
PROTOCOLS = {
    "half": [],
    "frac10": ["--fraction", "0.1"],
    "per50": ["--per-class", "50"],
    "blocks": ["--split", "blocks:12"],
}
# Our recipes: elm-train's options. "default" is elm-train with none.
ELM = {
    "elm-previous": ["-n", "500", "--scaling", "global", "--ridge", "1e-8", "--spatial", "none"],
    "elm-default": [],
    "elm-spectral": ["-n", "1000", "--scaling", "band", "--ridge", "auto", "--spatial", "none",
                     "--multiclass", "ovo", "--weight-scale", "2"],
    "elm-spectral-ovr": ["-n", "3000", "--scaling", "band", "--ridge", "auto", "--spatial", "none"],
    "elm-spatial": ["-n", "2000", "--scaling", "band", "--ridge", "auto", "--spatial", "gauss:2"],
    "elm-spatial-ovo": ["-n", "1000", "--scaling", "band", "--ridge", "auto", "--spatial", "gauss:2",
                        "--multiclass", "ovo", "--weight-scale", "2"],
}
# The peers; "-full": the SVM's grid on all the training pixels.
PEERS = ["hpelm", "rf", "svm", "svm-spatial", "svm-full", "svm-spatial-full"]
SVM_GRID = {"C": [1.0, 10.0, 100.0, 1000.0], "gamma": [0.1, 0.3, 1.0, 3.0]}  # gamma x 1/d


def scene_files(name, work, bin_dir):
    """(image, gt, image_var, gt_var) of a scene; the Pavia-sized one is
    made by elm_run_bench --dump and scene_files.py."""
    if name != "pavia":
        image, gt, iv, gv = SCENES[name]
        return os.path.join(DATA, image), os.path.join(DATA, gt), iv, gv
    d = os.path.join(work, "pavia")
    npy = os.path.join(d, "npy")
    if not os.path.exists(os.path.join(npy, "gt.npy")):
        run_bench = os.path.join(bin_dir, "elm_run_bench")
        if not os.path.exists(run_bench):  # the build tree's bench/
            run_bench = os.path.join(os.path.dirname(bin_dir), "bench", "elm_run_bench")
        subprocess.run([run_bench, "--scene", "pavia", "--dump", d,
                        "--data", DATA], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([sys.executable, os.path.join(HERE, "scene_files.py"), d], check=True,
                       stdout=subprocess.DEVNULL)
    return os.path.join(npy, "image.npy"), os.path.join(npy, "gt.npy"), "", ""


def read_cube(path, var):
    if path.endswith(".npy"):
        return np.load(path)
    import scipy.io as sio

    m = sio.loadmat(path)
    if not var:
        var = [k for k in m if not k.startswith("__")][0]
    return m[var]


def scores(truth, pred):
    classes = np.unique(truth)
    oa = float(np.mean(truth == pred))
    aa = float(np.mean([np.mean(pred[truth == c] == c) for c in classes]))
    return oa, aa


def majority3(labels):
    """Each pixel's most frequent class over its 3 x 3 neighbourhood
    (reflected borders), its own class on a tie; 0 (no class) is not voted."""
    from scipy.ndimage import uniform_filter

    classes = np.unique(labels[labels > 0])
    counts = np.stack([uniform_filter((labels == c).astype(float), 3, mode="reflect")
                       for c in classes])
    best = classes[np.argmax(counts, axis=0)]
    own = np.searchsorted(classes, labels).clip(0, len(classes) - 1)
    own_count = np.take_along_axis(counts, own[None], 0)[0]
    keep = (labels > 0) & (own_count >= counts.max(axis=0) - 1e-12)
    return np.where(keep | (labels == 0), labels, best)


def spatial_features(cube, spatial):
    """The features of elm-train --spatial (the scenes have no NoData):
    the spectrum, then each band's mean over the K x K neighbourhood or its
    Gaussian-weighted mean out to 3 sigma, borders by reflection (SciPy's
    'reflect' is NumPy's 'symmetric', as elm-train's)."""
    from scipy.ndimage import gaussian_filter, uniform_filter

    cube = cube.astype(np.float64)
    kind, value = spatial.split(":")
    if kind == "mean":
        means = uniform_filter(cube, size=(int(value), int(value), 1), mode="reflect")
    else:
        sigma = float(value)
        means = gaussian_filter(cube, sigma=(sigma, sigma, 0), mode="reflect",
                                radius=(int(np.ceil(3 * sigma)),) * 2 + (0,))
    return np.concatenate([cube, means], 2)


def svm_grid(X, y, seed, threads, grid_pixels=2000):
    """The grid on at most grid_pixels of the training pixels (0: all of
    them), then the fit on all."""
    from sklearn.model_selection import GridSearchCV, StratifiedKFold, train_test_split
    from sklearn.svm import SVC

    sub_X, sub_y = X, y
    if grid_pixels and len(y) > grid_pixels:
        sub_X, _, sub_y, _ = train_test_split(X, y, train_size=grid_pixels, stratify=y,
                                              random_state=seed)
    # Classes with fewer than 5 samples in the subset cannot be folded 5 ways.
    folds = int(min(5, np.bincount(np.unique(sub_y, return_inverse=True)[1]).min()))
    grid = {"C": SVM_GRID["C"], "gamma": [g / X.shape[1] for g in SVM_GRID["gamma"]]}
    search = GridSearchCV(SVC(kernel="rbf"), grid, n_jobs=threads,
                          cv=StratifiedKFold(max(folds, 2), shuffle=True, random_state=seed))
    search.fit(sub_X, sub_y)
    return SVC(kernel="rbf", **search.best_params_).fit(X, y), search.best_params_


def peer_features(cube, training, method):
    """The samples a peer sees: the spectra (rf), standardised over the
    training pixels (hpelm, svm), or the standardised spatial features of
    elm-spatial's recipe (svm-spatial)."""
    rows, cols, bands = cube.shape
    if method == "rf":
        return cube.reshape(-1, bands).astype(np.float64)
    if method == "svm-spatial":
        recipe = ELM["elm-spatial"][ELM["elm-spatial"].index("--spatial") + 1]
        F = spatial_features(cube, recipe).reshape(rows * cols, -1)
    else:
        F = cube.reshape(-1, bands).astype(np.float64)
    m, s = F[training].mean(0), F[training].std(0)
    s[s == 0] = 1
    return (F - m) / s


def fit_peer(method, X, y, training, seed, threads, grid_pixels):
    """Trains one peer on the training pixels with threads BLAS threads or
    worker processes; (predict function, seconds, extra fields of the record)."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(threads):
        return _fit_peer(method, X, y, training, seed, threads, grid_pixels)


def _fit_peer(method, X, y, training, seed, threads, grid_pixels):
    start = time.perf_counter()
    if method == "hpelm":
        import hpelm

        classes = np.unique(y[training])
        T = (y[training][:, None] == classes[None]).astype(np.float64)
        net = hpelm.ELM(X.shape[1], len(classes))
        net.add_neurons(500, "sigm")
        net.train(X[training], T)
        return (lambda Z: classes[np.argmax(net.predict(Z), 1)]), time.perf_counter() - start, {}
    if method == "rf":
        from sklearn.ensemble import RandomForestClassifier

        rf = RandomForestClassifier(200, n_jobs=threads, random_state=seed).fit(X[training],
                                                                                 y[training])
        return rf.predict, time.perf_counter() - start, {}
    svm, best = svm_grid(X[training], y[training], seed, threads, grid_pixels)
    return svm.predict, time.perf_counter() - start, dict(params=best, grid_pixels=grid_pixels)


def one_run(scene, protocol, seed, bin_dir, work, threads, with_svm, methods, grid_pixels=2000):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    image, gt, iv, gv = scene_files(scene, work, bin_dir)
    cube = read_cube(image, iv)
    truth = read_cube(gt, gv).astype(np.int64)
    rows, cols, bands = cube.shape
    labels = truth.ravel()
    out, training = [], None
    tmp = tempfile.mkdtemp(dir=work)
    extra = (["--image-var", iv] if iv else []) + (["--gt-var", gv] if gv else [])
    for method, options in ELM.items():
        if method not in methods and not (method == "elm-spatial" and "smoothed" in methods):
            continue
        model, report, map_ = (os.path.join(tmp, f"{method}.{e}") for e in ("npz", "json", "npy"))
        subprocess.run([os.path.join(bin_dir, "elm-train"), image, gt, "--model", model,
                        "--seed", str(seed), "-t", str(threads), "-q", "--report", report]
                       + options + PROTOCOLS[protocol] + extra,
                       check=True, stdout=subprocess.DEVNULL, env=env)
        with np.load(model) as z:
            pixels = z["training_pixels"]
        if training is None:
            training = pixels
        assert np.array_equal(training, pixels), "the methods must share the split"
        t = json.load(open(report))["times"]
        start = time.perf_counter()
        subprocess.run([os.path.join(bin_dir, "elm-predict"), model, image, "--map", map_,
                        "-t", str(threads), "-q"] + (["--image-var", iv] if iv else []),
                       check=True, stdout=subprocess.DEVNULL, env=env)
        predict_s = time.perf_counter() - start
        class_map = np.load(map_).astype(np.int64)
        test = np.ones(labels.size, bool)
        test[pixels] = False
        test &= labels > 0
        train_s = t["training_seconds"] + t.get("features_seconds", 0.0)
        if method in methods:
            oa, aa = scores(labels[test], class_map.ravel()[test])
            out.append(dict(method=method, OA=oa, AA=aa, train_s=train_s, predict_s=predict_s))
        if method == "elm-spatial" and "smoothed" in methods:
            smooth = majority3(class_map).ravel()
            oa, aa = scores(labels[test], smooth[test])
            out.append(dict(method="smoothed", OA=oa, AA=aa, train_s=train_s, predict_s=predict_s))
    test = np.ones(labels.size, bool)
    test[training] = False
    test &= labels > 0
    y = labels
    for method in PEERS:
        if method not in methods or (method.startswith("svm") and not with_svm):
            continue
        base = method.removesuffix("-full")
        X = peer_features(cube, training, base)
        grid = 0 if method.endswith("-full") else grid_pixels
        predict, train_s, extra = fit_peer(base, X, y, training, seed, threads, grid)
        oa, aa = scores(y[test], predict(X[test]))
        out.append(dict(method=method, OA=oa, AA=aa, train_s=train_s, **extra))
    # The grid's worker processes end with the run, not minutes later.
    from joblib.externals.loky import get_reusable_executor

    get_reusable_executor().shutdown(wait=True)
    for r in out:
        r.update(scene=scene, protocol=protocol, seed=seed, training=int(len(training)),
                 test=int(test.sum()), threads=threads)
    return out


def table(path):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    order = ["elm-previous", "elm-default", "elm-spectral", "elm-spectral-ovr", "elm-spatial",
             "elm-spatial-ovo", "smoothed"] + PEERS
    groups = {}
    for r in rows:
        groups.setdefault((r["scene"], r["protocol"]), {}).setdefault(r["method"], []).append(r)
    lines = ["| scene | protocol | method | seeds | OA % | AA % | train s |",
             "|---|---|---|---|---|---|---|"]
    for (scene, protocol), methods in sorted(groups.items()):
        for m in order + sorted(set(methods) - set(order)):
            if m not in methods:
                continue
            rs = methods[m]
            oa = 100 * np.array([r["OA"] for r in rs])
            aa = 100 * np.array([r["AA"] for r in rs])
            ts = np.array([r["train_s"] for r in rs])
            lines.append(f"| {scene} | {protocol} | {m} | {len(rs)} | {oa.mean():.1f} ± "
                         f"{oa.std():.1f} | {aa.mean():.1f} ± {aa.std():.1f} | {ts.mean():.2f} |")
    print("\n".join(lines))


def differences(path, a, b):
    """Seed by seed, method a's OA minus method b's (points), per scene and
    protocol: the mean, its standard deviation and standard error."""
    rows = [json.loads(line) for line in open(path) if line.strip()]
    oa = {}
    for r in rows:
        oa.setdefault((r["scene"], r["protocol"]), {}).setdefault(r["method"], {})[r["seed"]] = \
            100 * r["OA"]
    lines = [f"| scene | protocol | seeds | {a} - {b}, OA points | standard error |",
             "|---|---|---|---|---|"]
    for (scene, protocol), m in sorted(oa.items()):
        seeds = sorted(set(m.get(a, {})) & set(m.get(b, {})))
        if not seeds:
            continue
        d = np.array([m[a][s] - m[b][s] for s in seeds])
        sd = d.std(ddof=1) if len(d) > 1 else 0.0
        lines.append(f"| {scene} | {protocol} | {len(d)} | {d.mean():+.2f} ± {sd:.2f} | "
                     f"{sd / np.sqrt(len(d)):.2f} |")
    print("\n".join(lines))


def fit_one(a):
    """One peer's training as a process of its own, for paired timings
    against elm-train on the same pixels."""
    work = a.work or tempfile.mkdtemp(prefix="elm-accuracy-")
    image, gt, iv, gv = scene_files(a.scenes, work, a.bin)
    cube = read_cube(image, iv)
    labels = read_cube(gt, gv).astype(np.int64).ravel()
    with np.load(a.training) as z:
        training = z["training_pixels"]
    X = peer_features(cube, training, a.fit)
    _, train_s, extra = fit_peer(a.fit, X, labels, training, 1, a.threads, a.svm_grid_pixels)
    print(json.dumps(dict(method=a.fit, train_s=train_s, **extra)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(HERE), "build", "bin"))
    ap.add_argument("--out")
    ap.add_argument("--table")
    ap.add_argument("--diff", metavar="A,B",
                    help="with --table: method A's OA minus B's, seed by seed")
    ap.add_argument("--scenes", default="indian,crop,salinasA,pavia")
    ap.add_argument("--protocols", default="half,frac10,per50,blocks")
    ap.add_argument("--methods", default="elm-previous,elm-default,elm-spectral,elm-spectral-ovr,"
                                         "elm-spatial,elm-spatial-ovo,smoothed,hpelm,rf,svm,"
                                         "svm-spatial")
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--first-seed", type=int, default=1, help="seeds first-seed .. +seeds-1")
    ap.add_argument("--svm-seeds", type=int, default=None, help="default: --seeds")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--work", default=None)
    ap.add_argument("--svm-grid-pixels", type=int, default=2000,
                    help="the SVMs' grid on at most this many training pixels (0: all)")
    ap.add_argument("--fit", metavar="METHOD",
                    help="train one peer (hpelm, rf, svm, svm-spatial) of --scenes on the "
                         "training pixels of --training MODEL.npz, print its time, and stop")
    ap.add_argument("--training", metavar="MODEL.npz")
    ap.add_argument("--recipe", action="append", default=[], metavar="NAME=OPTIONS",
                    help="one more of our methods: elm-train's options (repeatable)")
    a = ap.parse_args()
    for r in a.recipe:
        name, _, options = r.partition("=")
        ELM[name] = options.split()
    if a.table:
        if a.diff:
            differences(a.table, *a.diff.split(","))
        else:
            table(a.table)
        return
    if a.fit:
        fit_one(a)
        return
    work = a.work or tempfile.mkdtemp(prefix="elm-accuracy-")
    methods = set(a.methods.split(",")) | {r.partition("=")[0] for r in a.recipe}
    if "pavia" in a.scenes:
        scene_files("pavia", work, a.bin)  # made once, before the jobs read it
    # The largest scene first: its runs are the longest.
    scenes = sorted(a.scenes.split(","), key=lambda s: s != "pavia")
    jobs = [(s, p, seed) for s in scenes for p in a.protocols.split(",")
            for seed in range(a.first_seed, a.first_seed + a.seeds)]
    with ProcessPoolExecutor(a.jobs) as pool, open(a.out, "a") as out:
        svm_seeds = a.svm_seeds or a.seeds
        futures = {pool.submit(one_run, s, p, seed, a.bin, work, a.threads,
                               seed < a.first_seed + svm_seeds,
                               methods, a.svm_grid_pixels): (s, p, seed) for s, p, seed in jobs}
        for f in as_completed(futures):
            try:
                for r in f.result():
                    out.write(json.dumps(r) + "\n")
                out.flush()
                print("done", futures[f], flush=True)
            except Exception as e:  # one failed run does not lose the others
                print("failed", futures[f], repr(e), flush=True)


if __name__ == "__main__":
    main()

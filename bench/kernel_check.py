#!/usr/bin/env python3
"""Would an RBF-kernel hidden layer close the spectra-only gap to the RBF
SVM? A NumPy check, in the peers' venv (bench/peers-venv.sh).

    bench/.venv/bin/python bench/kernel_check.py --scenes pavia --seed 1 \\
        rff --units 3000 --gamma 0.05,0.1       # cosine features, all training pixels
    bench/.venv/bin/python bench/kernel_check.py --scenes pavia --seed 1 \\
        exact --pixels 10000 --gamma 0.03 --C 100,1000   # kernel ridge and SVC
    bench/.venv/bin/python bench/kernel_check.py --scenes pavia --seed 1 \\
        exact --pixels 0 --gamma 0.03 --ridges 1e-6,3e-6 --C none   # all of them

The split is elm-train's (its --seed, half of each class), the spectra are
standardised over the training pixels, gamma is given times 1/d.
"rff": random Fourier features cos(x.w + b), w ~ N(0, 2 gamma I),
b ~ U[0, 2 pi), which approximate the RBF kernel exp(-gamma |x - y|^2), then
least squares on +-1 targets with the ridge by leave-one-out (as elm-train's
--ridge auto); many units tend to kernel ridge regression with that kernel.
"exact": that limit itself, kernel ridge regression with the exact kernel on
a random subset of the training pixels (--pixels; 0: all), and the RBF SVC on it,
each scored on every fourth test pixel.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402

RIDGES = 10.0 ** np.arange(-12, 0.01, 0.5)


def loo_best(fit_residuals, T):
    """The ridge whose leave-one-out answers have the fewest class errors,
    then the smallest squared residual; (coefficients, ridge)."""
    best = None
    for r in RIDGES:
        coef, res = fit_residuals(r)
        key = (int(((T - res).argmax(1) != T.argmax(1)).sum()), float((res * res).sum()))
        if best is None or key < best[0]:
            best = (key, coef, r)
    return best[1], best[2]


def primal_loo(H, T):
    """Ridge relative to the mean Gram diagonal, from one eigendecomposition."""
    G = H.T @ H
    s, V = np.linalg.eigh(G)
    s = np.maximum(s, 0)
    HV = H @ V
    R = HV.T @ T
    scale = np.trace(G) / G.shape[0]

    def fit(r):
        f = 1 / (s + r * scale)
        hii = np.einsum("ij,j,ij->i", HV, f, HV)
        return V @ (f[:, None] * R), (T - HV @ (f[:, None] * R)) / (1 - hii)[:, None]

    return loo_best(fit, T)


def dual_loo(K, T):
    """Kernel ridge: K + r I, r relative to the kernel's unit diagonal."""
    s, U = np.linalg.eigh(K)
    s = np.maximum(s, 0)
    UT = U.T @ T

    def fit(r):
        f = 1 / (s + r)
        hii = np.einsum("ij,j,ij->i", U, s * f, U)
        a = U @ (f[:, None] * UT)
        return a, (T - K @ a) / (1 - hii)[:, None]

    return loo_best(fit, T)


def squared_hinge(H, T, ridge, steps=8):
    """Each column of T (+-1) against the rest: minimises
    sum(max(0, 1 - t h.beta)^2) + ridge * scale * |beta|^2 by Newton steps,
    each a least-squares solve on the samples inside the margin."""
    scale = float((H * H).sum()) / H.shape[1]
    beta = np.zeros((H.shape[1], T.shape[1]))
    for c in range(T.shape[1]):
        active = np.ones(H.shape[0], bool)
        for _ in range(steps):
            A = H[active]
            G = A.T @ A
            G[np.diag_indices_from(G)] += ridge * scale
            beta[:, c] = np.linalg.solve(G, A.T @ T[active, c])
            now = T[:, c] * (H @ beta[:, c]) < 1
            if np.array_equal(now, active):
                break
            active = now
    return beta


def rbf(A, B, gamma):
    sq = (A * A).sum(1)[:, None] + (B * B).sum(1)[None] - 2 * A @ B.T
    return np.exp(-gamma * np.maximum(sq, 0))


def scores(truth, pred):
    oa, aa = accuracy.scores(truth, pred)
    return f"OA {100 * oa:.2f} AA {100 * aa:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(accuracy.HERE), "build", "bin"))
    ap.add_argument("--work", default=None)
    ap.add_argument("--scenes", default="pavia")
    ap.add_argument("--seed", type=int, default=1)
    sub = ap.add_subparsers(dest="mode", required=True)
    rff = sub.add_parser("rff")
    rff.add_argument("--units", default="3000")
    rff.add_argument("--gamma", default="0.1")
    rff.add_argument("--hinge", default=None, metavar="RIDGES",
                     help="instead: the squared hinge loss (one class against the rest, "
                          "Newton steps on the active set) with these fixed ridges")
    ex = sub.add_parser("exact")
    ex.add_argument("--pixels", type=int, default=5000)
    ex.add_argument("--gamma", default="0.1")
    ex.add_argument("--C", default="100", help="the SVC's C values, or none")
    ex.add_argument("--ridges", default=None,
                    help="fixed ridges solved by Cholesky instead of the leave-one-out choice "
                         "(for large --pixels)")
    a = ap.parse_args()

    work = a.work or tempfile.mkdtemp(prefix="elm-kernel-")
    image, gt, iv, gv = accuracy.scene_files(a.scenes, work, a.bin)
    model = os.path.join(work, f"split-{a.scenes}-{a.seed}.npz")
    extra = (["--image-var", iv] if iv else []) + (["--gt-var", gv] if gv else [])
    subprocess.run([os.path.join(a.bin, "elm-train"), image, gt, "--model", model, "--seed",
                    str(a.seed), "-n", "10", "--spatial", "none", "-q"] + extra,
                   check=True, stdout=subprocess.DEVNULL)
    with np.load(model) as z:
        training = z["training_pixels"]
    cube = accuracy.read_cube(image, iv)
    y = accuracy.read_cube(gt, gv).astype(np.int64).ravel()
    X = accuracy.peer_features(cube, training, "svm")
    d = X.shape[1]
    test = np.ones(y.size, bool)
    test[training] = False
    test = np.flatnonzero(test & (y > 0))

    if a.mode == "rff":
        cls = np.unique(y[training])
        T = np.where(y[training][:, None] == cls[None], 1.0, -1.0)
        for units in map(int, a.units.split(",")):
            for g in map(float, a.gamma.split(",")):
                rng = np.random.default_rng(a.seed)
                W = rng.normal(0, np.sqrt(2 * g / d), (d, units))
                b = rng.uniform(0, 2 * np.pi, units)
                H = np.cos(X[training] @ W + b)
                H_test = np.concatenate([np.cos(X[test[i:i + 20000]] @ W + b)
                                         for i in range(0, test.size, 20000)])
                start = time.perf_counter()
                fits = ([(squared_hinge(H, T, float(r)), float(r)) for r in a.hinge.split(",")]
                        if a.hinge else [primal_loo(H, T)])
                seconds = (time.perf_counter() - start) / len(fits)
                for beta, ridge in fits:
                    pred = cls[(H_test @ beta).argmax(1)]
                    loss = "squared hinge" if a.hinge else "least squares"
                    print(f"{a.scenes} seed {a.seed} rff units {units} gamma {g}/d {loss}: "
                          f"{scores(y[test], pred)} ridge {ridge:.0e} fit {seconds:.1f} s",
                          flush=True)
        return

    from sklearn.svm import SVC

    rng = np.random.default_rng(a.seed)
    fit_px = training
    if 0 < a.pixels < training.size:
        fit_px = np.sort(rng.choice(training, a.pixels, replace=False))
    test = test[::4]
    cls = np.unique(y[fit_px])
    T = np.where(y[fit_px][:, None] == cls[None], 1.0, -1.0)
    for g in map(float, a.gamma.split(",")):
        gamma = g / d
        K = rbf(X[fit_px], X[fit_px], gamma)
        K_test = np.concatenate([rbf(X[test[i:i + 5000]], X[fit_px], gamma)
                                 for i in range(0, test.size, 5000)])
        if a.ridges:
            from scipy.linalg import cho_factor, cho_solve

            fits = []
            for r in map(float, a.ridges.split(",")):
                A = K.copy()
                A[np.diag_indices_from(A)] += r
                fits.append((cho_solve(cho_factor(A, overwrite_a=True), T), r))
                del A
        else:
            fits = [dual_loo(K, T)]
        for alpha, ridge in fits:
            pred = cls[(K_test @ alpha).argmax(1)]
            print(f"{a.scenes} seed {a.seed} {fit_px.size} pixels gamma {g}/d: kernel ridge "
                  f"{scores(y[test], pred)} ridge {ridge:.0e}", flush=True)
        del K, K_test
        for C in map(float, [] if a.C == "none" else a.C.split(",")):
            svm = SVC(kernel="rbf", C=C, gamma=gamma).fit(X[fit_px], y[fit_px])
            print(f"{a.scenes} seed {a.seed} {fit_px.size} pixels gamma {g}/d: SVC C {C:g} "
                  f"{scores(y[test], svm.predict(X[test]))}", flush=True)


if __name__ == "__main__":
    main()

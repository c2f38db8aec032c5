#!/usr/bin/env python3
"""Trains one peer on a split written by `elm_train_bench --dump DIR`.

    bench/.venv/bin/python bench/peers_train.py DIR --method hpelm|skelm|svc
                                                [--neurons 500] [--seed 1]

hpelm: ELM with L sigmoid neurons, trained for classification ('c'), its
defaults otherwise. skelm: scikit-elm's ELMClassifier with L neurons, its
defaults otherwise. svc: scikit-learn's RBF SVC, C and gamma chosen by
3-fold cross-validation on a grid (C 1..1000, gamma scale x 1/4..4) over a
sample of at most 3000 training pixels, then fitted on all of them; its
time covers the search and the fit. The peer sees the split's samples as
they were scaled for it. Prints "RESULT {...}" as JSON: train_seconds
(training alone; with --repeat N the fastest of N) and test_oa.
"""
import argparse
import json
import os
import time

import numpy as np


def load(d):
    with open(os.path.join(d, "meta.txt")) as f:
        ns, nt, bands, k = (int(v) for v in f.read().split())
    X = np.fromfile(os.path.join(d, "Xtrain.f64")).reshape(ns, bands)
    y = np.fromfile(os.path.join(d, "ytrain.i64"), dtype=np.int64)
    Xt = np.fromfile(os.path.join(d, "Xtest.f64")).reshape(nt, bands)
    yt = np.fromfile(os.path.join(d, "ytest.i64"), dtype=np.int64)
    return X, y, Xt, yt, k


def hpelm_peer(X, y, Xt, k, neurons, seed):
    import hpelm

    np.random.seed(seed)  # hpelm draws its weights from NumPy's global state
    start = time.perf_counter()
    net = hpelm.ELM(X.shape[1], k, precision="double")
    net.add_neurons(neurons, "sigm")
    net.train(X, np.eye(k)[y], "c")
    seconds = time.perf_counter() - start
    return seconds, net.predict(Xt).argmax(axis=1), {}


def skelm_peer(X, y, Xt, k, neurons, seed):
    from skelm import ELMClassifier

    start = time.perf_counter()
    net = ELMClassifier(n_neurons=neurons, random_state=seed).fit(X, y)
    seconds = time.perf_counter() - start
    return seconds, net.predict(Xt), {}


def svc_peer(X, y, Xt, k, neurons, seed):
    from sklearn.model_selection import GridSearchCV, StratifiedKFold
    from sklearn.svm import SVC

    start = time.perf_counter()
    rng = np.random.default_rng(seed)
    sample = rng.permutation(len(y))[:3000]
    gamma0 = 1.0 / (X.shape[1] * X.var())
    grid = {"C": [1, 10, 100, 1000], "gamma": [gamma0 * f for f in (0.25, 1, 4)]}
    search = GridSearchCV(SVC(kernel="rbf"), grid, cv=StratifiedKFold(3, shuffle=True,
                                                                        random_state=seed))
    search.fit(X[sample], y[sample])
    net = SVC(kernel="rbf", **search.best_params_).fit(X, y)
    seconds = time.perf_counter() - start
    return seconds, net.predict(Xt), {"C": search.best_params_["C"],
                                      "gamma": search.best_params_["gamma"]}


PEERS = {"hpelm": hpelm_peer, "skelm": skelm_peer, "svc": svc_peer}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--method", choices=sorted(PEERS), required=True)
    ap.add_argument("--neurons", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=1, help="the fastest of N trainings")
    a = ap.parse_args()
    X, y, Xt, yt, k = load(a.dir)
    seconds, pred, extra = PEERS[a.method](X, y, Xt, k, a.neurons, a.seed)
    for _ in range(a.repeat - 1):
        seconds = min(seconds, PEERS[a.method](X, y, Xt, k, a.neurons, a.seed)[0])
    result = {"method": a.method, "neurons": a.neurons, "seed": a.seed,
              "train_seconds": seconds, "test_oa": float(np.mean(pred == yt))}
    result.update(extra)
    print("RESULT " + json.dumps(result))


if __name__ == "__main__":
    main()

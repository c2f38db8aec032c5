"""hpelm's predict on the scene of elm_predict_bench export (run in bench/.venv).

Trains hpelm.ELM with the given number of sigmoid neurons on half of each
class's pixels (the image min-max scaled as elm-train's global scaling),
then times predict over every pixel. Prints JSON.
Usage: python bench/predict_peer_hpelm.py DIR NEURONS
"""
import json
import sys
import time

import hpelm
import numpy as np


def main():
    folder, neurons = sys.argv[1], int(sys.argv[2])
    image = np.load(f"{folder}/image.npy")
    labels = np.load(f"{folder}/labels.npy").ravel()
    X = image.reshape(-1, image.shape[2])
    lo, hi = X.min(), X.max()
    X = (X - lo) / (hi - lo)
    classes = np.unique(labels[labels > 0])
    rng = np.random.default_rng(1)
    train = np.concatenate(
        [rng.permutation(np.flatnonzero(labels == c))[: (labels == c).sum() // 2] for c in classes]
    )
    T = (labels[train, None] == classes[None, :]).astype(np.float64)
    model = hpelm.ELM(X.shape[1], len(classes))
    model.add_neurons(neurons, "sigm")
    start = time.perf_counter()
    model.train(X[train], T, "c")
    train_seconds = time.perf_counter() - start
    start = time.perf_counter()
    Y = model.predict(X)
    predict_seconds = time.perf_counter() - start
    mapped = classes[Y.argmax(axis=1)]
    test = np.setdiff1d(np.flatnonzero(labels > 0), train)
    print(json.dumps({
        "pixels": int(X.shape[0]),
        "neurons": neurons,
        "train_seconds": train_seconds,
        "predict_seconds": predict_seconds,
        "test_oa": float((mapped[test] == labels[test]).mean()),
    }))


if __name__ == "__main__":
    main()

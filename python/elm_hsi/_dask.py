"""Dask arrays: classification chunk by chunk with map_blocks, lazily.

The fitted estimator enters the graph once, as one delayed object that every
chunk's task depends on: a distributed scheduler sends it to each worker once,
not with every chunk.
"""

import json
import os
import sys

import numpy as np

from ._checks import check_input_shape, is_xarray
from ._cube import classify_cube, labels_of


def _predict_chunk(chunk, model):
    return model.predict(chunk)


def _classify_chunk(chunk, model, nodata):
    return classify_cube(model, chunk, nodata)


def _delayed(model):
    import dask

    return dask.delayed(model, pure=False)


def _result_dtype(model, nodata):
    return labels_of(model.classes_, np.array([-1, 0]), nodata).dtype


def predict_dask(model, X):
    """Labels of the rows of a 2-D Dask array, as a lazy Dask array."""
    check_input_shape(model, X.shape, "X", "features")
    X = X.rechunk({1: -1})
    return X.map_blocks(
        _predict_chunk,
        _delayed(model),
        drop_axis=1,
        meta=np.empty((0,), dtype=model.classes_.dtype),
    )


def classify_dask(model, cube, nodata):
    """The class map of a (rows, cols, bands) Dask array, as a lazy Dask array."""
    cube = cube.rechunk({2: -1})
    return cube.map_blocks(
        _classify_chunk,
        _delayed(model),
        nodata,
        drop_axis=2,
        meta=np.empty((0, 0), dtype=_result_dtype(model, nodata)),
    )


# ---- training from a Dask array: sums per chunk, a tree reduction, one solve


def _chunk_sums(network, X, y, w, classes, engine_classes, n_jobs):
    """(G, B, stats) of one chunk of rows, computed by the engine without the
    GIL; samples of weight 0 are left out. n_jobs, when given, sets the BLAS
    threads of the process the task runs in (a Dask worker keeps it: tasks
    running at once in one process all set the same count, none restores)."""
    from . import _engine

    X = np.ascontiguousarray(X, dtype=np.float64)
    y = np.asarray(y)
    if w is not None:
        w = np.asarray(w, dtype=np.float64)
        kept = w > 0
        if not kept.all():
            X, y, w = np.ascontiguousarray(X[kept]), y[kept], w[kept]
        w = np.ascontiguousarray(w)
    codes = engine_classes[np.searchsorted(classes, y)]
    if n_jobs is not None:
        _engine.blas_threads((os.cpu_count() or 1) if n_jobs == -1 else int(n_jobs))
    return _engine.sums(network, X, np.ascontiguousarray(codes, dtype=np.int64), w)


def _add_sums(*parts):
    G, B, stats = (np.array(a, copy=True) for a in parts[0])
    for g, b, s in parts[1:]:
        G += g
        B += b
        stats += s
    return G, B, stats


def _tree(parts, split_every):
    """Adds delayed sums as a tree, split_every at a time per node."""
    import dask

    while len(parts) > 1:
        parts = [
            dask.delayed(_add_sums)(*parts[i : i + split_every])
            for i in range(0, len(parts), split_every)
        ]
    return parts[0]


def _solve(network, folds, ridge, log):
    from . import _engine

    return _engine.solve_folds(network, list(folds), ridge, log)


def _classes_and_scaling(X, y, w, scaling):
    """The classes and the scaling of the in-memory fit, computed over the
    Dask arrays in one pass (two for band scaling): global min-max, or per
    band the (weighted) mean and population deviation."""
    import dask
    import dask.array as da

    if scaling == "global":
        classes, lo, hi = dask.compute(da.unique(y), X.min(), X.max())
        return classes, np.array([lo], dtype=np.float64), np.array(
            [1.0 / (hi - lo) if hi > lo else 1.0], dtype=np.float64
        )
    weight = da.ones(X.shape[0], chunks=(X.chunks[0],)) if w is None else w
    classes, total, weighted = dask.compute(
        da.unique(y), weight.sum(), (X * weight[:, None]).sum(axis=0)
    )
    mean = weighted / total
    var = ((X - mean) ** 2 * weight[:, None]).sum(axis=0).compute() / total
    sd = np.sqrt(var)
    with np.errstate(divide="ignore"):
        factor = np.where((sd > 0) & np.isfinite(1.0 / sd), 1.0 / sd, 1.0)
    return classes, np.ascontiguousarray(mean, dtype=np.float64), np.ascontiguousarray(factor)


def fit_dask(est, X, y, sample_weight=None, split_every=8, folds=5):
    """ELMClassifier.fit over a Dask array of samples (rows in chunks): the
    classes and scaling constants by a first pass, the network built once
    (one node of the graph), each chunk's sums by the engine, added as a
    tree (split_every per node) and solved once. alpha='auto' is chosen by
    k-fold validation over `folds` folds of consecutive chunks."""
    import dask
    import dask.array as da

    from ._estimator import _file_classes
    from ._logging import engine_message

    from . import _engine

    if est.solver != "cholesky":
        raise ValueError("a Dask fit takes solver='cholesky' only (the sums of the normal equations)")
    if is_xarray(X):
        X = X.data
    X = da.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"X must have 2 dimensions; got {X.ndim}")
    X = X.rechunk({1: -1})
    y = da.asarray(y).rechunk((X.chunks[0],))
    if y.shape[0] != X.shape[0]:
        raise ValueError(f"X has {X.shape[0]} samples, y {y.shape[0]}")
    w = None
    if sample_weight is not None:
        w = da.asarray(sample_weight, dtype=np.float64).rechunk((X.chunks[0],))
        if w.shape[0] != X.shape[0]:
            raise ValueError(f"X has {X.shape[0]} samples, sample_weight {w.shape[0]}")
        negative, finite = dask.compute((w < 0).any(), da.isfinite(w).all())
        if negative or not finite:
            raise ValueError("sample_weight must be finite and non-negative")
        w = da.where(w > 0, w, 0.0)
    classes, offset, factor = _classes_and_scaling(X, y, w, est.scaling)
    if len(classes) < 2:
        raise ValueError(
            f"{type(est).__name__} needs samples of at least 2 classes; got {len(classes)} class"
        )
    engine_classes, labels = _file_classes(classes)
    seed = est._seed()
    network = _engine.network(
        X.shape[1], np.ascontiguousarray(engine_classes, dtype=np.int64), offset, factor,
        n_neurons=int(est.n_neurons), activation=est.activation, scaling=est.scaling,
        seed=seed, weights=est._weights(), weight_scale=float(est.weight_scale),
    )
    net = dask.delayed(network, pure=False)
    keys = dask.delayed(classes, pure=False), dask.delayed(engine_classes, pure=False)
    xb, yb = X.to_delayed().ravel(), y.to_delayed().ravel()
    wb = [None] * len(xb) if w is None else list(w.to_delayed().ravel())
    parts = [
        dask.delayed(_chunk_sums)(net, a, b, c, *keys, est.n_jobs) for a, b, c in zip(xb, yb, wb)
    ]
    auto = est.alpha == "auto"
    if auto:
        k = min(folds, len(parts))
        if k < 2:
            raise ValueError("alpha='auto' on a Dask array needs at least 2 chunks of rows (folds)")
        groups = [parts[len(parts) * f // k : len(parts) * (f + 1) // k] for f in range(k)]
    else:
        groups = [parts]
    summed = [_tree(g, max(2, int(split_every))) for g in groups]
    solved = dask.delayed(_solve)(net, summed, -1.0 if auto else float(est.alpha), None)
    model = solved.compute()
    if labels is not None:
        model = _engine.with_extra(model, json.dumps({"class_labels": labels}))
    return model, classes, seed

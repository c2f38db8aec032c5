"""Dask arrays: classification chunk by chunk with map_blocks, lazily (with
halos from the neighbouring chunks where features or outputs need them).

The fitted estimator enters the graph once, as one delayed object that every
chunk's task depends on: a distributed scheduler sends it to each worker once,
not with every chunk.
"""

import json
import os
import sys

import numpy as np

from ._checks import check_input_shape, is_xarray
from ._cube import classify_cube, cube_outputs, labels_of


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


# ---- chunks with halos: the features of a spatial model, and smoothing
#
# A chunk's task gets the chunk with `depth` rows and columns of its
# neighbours on every side that has one (dask's overlap, no boundary added)
# and forms the features of that tile as if it were a whole scene: a pixel of
# the chunk has its whole neighbourhood in the tile, and at the scene's
# borders the tile's border is the scene's, reflected alike; each feature is
# summed in the same order as over the whole scene, so it has the same bits.


def _with_halos(cube, depth):
    """The (rows, cols, bands) cube rechunked so that each chunk's halo comes
    from its neighbours: the bands in one chunk, an axis split in several
    chunks each at least `depth` long (an axis not longer than that in one
    chunk, which then needs no halo); and the depth of each axis."""
    from dask.array.overlap import ensure_minimum_chunksize

    chunks, depths = {2: -1}, {0: 0, 1: 0, 2: 0}
    for axis in (0, 1):
        sizes = cube.chunks[axis]
        if depth == 0 or len(sizes) == 1:
            continue
        if cube.shape[axis] <= depth:
            chunks[axis] = -1
            continue
        chunks[axis] = ensure_minimum_chunksize(depth, sizes)
        depths[axis] = depth
    return cube.rechunk(chunks), depths


def _own_pixels(tile, depths, numblocks, block_id):
    """The slices of a tile that are its chunk's pixels: the halo taken off
    each side that has a neighbour."""
    window = []
    for axis in (0, 1):
        d, i, n = depths[axis], block_id[axis], numblocks[axis]
        window.append(slice(d if i > 0 else 0, tile.shape[axis] - (d if i < n - 1 else 0)))
    return tuple(window)


def _tiles(cube, depth, func, *args, new_axis_chunks=None, dtype=None):
    """func(tile, *args, window) over the tiles of a (rows, cols, bands) Dask
    array, each window the tile's own pixels; func returns their (rows,
    cols) or, with new_axis_chunks, (rows, cols, new_axis_chunks) values."""
    import dask.array as da

    cube, depths = _with_halos(cube.rechunk({2: -1}), depth)
    tiles = da.overlap.overlap(cube, depth=depths, boundary="none") if depth else cube
    numblocks = cube.numblocks[:2]

    def apply(tile, *a, block_id=None):
        return func(tile, *a, _own_pixels(tile, depths, numblocks, block_id))

    if new_axis_chunks is None:
        return tiles.map_blocks(
            apply, *args, chunks=cube.chunks[:2], drop_axis=2, meta=np.empty((0, 0), dtype=dtype)
        )
    return tiles.map_blocks(
        apply, *args, chunks=cube.chunks[:2] + ((new_axis_chunks,),),
        meta=np.empty((0, 0, 0), dtype=dtype),
    )


def _tile_labels(tile, model, nodata, window):
    return classify_cube(model, tile, nodata, window)


def _features_halo(model):
    return 0 if model.model_.features_identity else int(model.model_.features_halo)


def classify_dask(model, cube, nodata):
    """The class map of a (rows, cols, bands) Dask array, as a lazy Dask
    array: chunk by chunk, each chunk of a spatial model's scene with the
    halo of its features' neighbourhoods."""
    halo = _features_halo(model)
    if halo == 0:
        cube = cube.rechunk({2: -1})
        return cube.map_blocks(
            _classify_chunk,
            _delayed(model),
            nodata,
            drop_axis=2,
            meta=np.empty((0, 0), dtype=_result_dtype(model, nodata)),
        )
    return _tiles(cube, halo, _tile_labels, _delayed(model), nodata,
                  dtype=_result_dtype(model, nodata))


def _tile_outputs(tile, model, want_conf, window):
    """A tile's class indices, probabilities and (or NaN) confidence, packed
    as (rows, cols, 1 + n_classes + 1) float64."""
    index, proba, conf = cube_outputs(model, tile, True, want_conf, window)
    rows, cols = index.shape
    out = np.empty((rows, cols, proba.shape[2] + 2))
    out[:, :, 0] = index
    out[:, :, 1:-1] = proba
    out[:, :, -1] = np.nan if conf is None else conf
    return out


def _tile_index(tile, model, window):
    return cube_outputs(model, tile, window=window)[0]


def _smoothed(index, n_classes):
    from . import _engine

    return _engine.smooth_index_map(np.ascontiguousarray(index, dtype=np.int64), n_classes)


def classify_dask_with(model, cube, nodata, smooth, want_proba, want_conf):
    """The class map with smoothing, probabilities or
    confidence on a Dask array, lazily, with the in-memory results. The
    probabilities and confidence are per-pixel (chunk by chunk with the
    features' halo). Smoothing repeats its sweeps until nothing changes, so
    a change can travel across the whole map: the class indices (one int64 a
    pixel) are smoothed whole in one task, then chunked as the scene."""
    import dask.array as da

    halo = _features_halo(model)
    n_classes = len(model.classes_)
    model_node = _delayed(model)
    if want_proba or want_conf:
        packed = _tiles(cube, halo, _tile_outputs, model_node, want_conf,
                        new_axis_chunks=n_classes + 2, dtype=np.float64)
        index = packed[:, :, 0].astype(np.int64)
    else:
        packed = None
        index = _tiles(cube, halo, _tile_index, model_node, dtype=np.int64)
    if smooth:
        chunks = index.chunks
        index = index.rechunk(-1).map_blocks(_smoothed, n_classes, dtype=np.int64).rechunk(chunks)
    labels = index.map_blocks(
        lambda i: labels_of(model.classes_, i, nodata), dtype=_result_dtype(model, nodata)
    )
    out = [labels]
    if want_proba:
        out.append(packed[:, :, 1:-1])
    if want_conf:
        out.append(packed[:, :, -1])
    return tuple(out) if len(out) > 1 else out[0]


# ---- training from a Dask array: sums per chunk, a tree reduction, one solve


def _chunk_sums(network, X, y, w, classes, engine_classes, n_jobs):
    """(G, B, stats) of one chunk of rows, computed by the engine without the
    GIL; samples of weight 0 are left out. n_jobs, when given, sets the BLAS
    threads of the process the task runs in (a Dask worker keeps it: tasks
    running at once in one process all set the same count, none restores)."""
    from . import _engine

    y = np.asarray(y)
    if w is not None:
        w = np.asarray(w, dtype=np.float64)
        kept = w > 0
        if not kept.all():
            X, y, w = X[kept], y[kept], w[kept]
        w = np.ascontiguousarray(w)
    codes = np.ascontiguousarray(engine_classes[np.searchsorted(classes, y)], dtype=np.int64)
    if n_jobs is not None:
        _engine.blas_threads((os.cpu_count() or 1) if n_jobs == -1 else int(n_jobs))
    X = np.asarray(X)
    if X.dtype == np.float64 and X.flags.c_contiguous:
        return _engine.sums(network, X, codes, w)
    # A chunk of another type (the int16 of a raster) is converted a slice of
    # rows at a time, not whole: a float64 copy of the chunk would be four
    # times an int16 chunk, held for the whole task.
    step = max(1, _SLICE_BYTES // (8 * max(1, X.shape[1])))
    total = None
    for first in range(0, max(1, X.shape[0]), step):
        rows = slice(first, first + step)
        part = _engine.sums(network, np.ascontiguousarray(X[rows], dtype=np.float64), codes[rows],
                            None if w is None else w[rows])
        total = part if total is None else _add_sums(total, part)
    return total


# The rows of a chunk converted to float64 at a time (see _chunk_sums).
_SLICE_BYTES = 16 << 20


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
    if est.multiclass != "ovr":
        raise ValueError("a Dask fit is one-vs-rest (multiclass='ovr'): one-vs-one needs the "
                         "whole hidden layer in memory")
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

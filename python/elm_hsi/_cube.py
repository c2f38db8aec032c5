"""The class map of an in-memory scene, and the labels of engine indices:
what the in-memory and the Dask paths share."""

import numpy as np

from . import _engine
from ._estimator import as_engine_array


def default_fill(classes):
    """The value of "no class", outside the classes: for numeric labels 0
    (as in the maps of elm-predict) unless 0 is a class, then one below the
    smallest class (one above the largest for unsigned labels); None for
    other labels (strings, booleans)."""
    if classes.dtype.kind not in "iuf":
        return None
    if not np.any(classes == 0):
        return 0
    if classes.dtype.kind == "u":
        return int(classes.max()) + 1
    low = classes.min() - 1
    return int(low) if classes.dtype.kind == "i" else float(low)


def labels_of(classes, index, nodata):
    """classes[index], with nodata where index is -1."""
    if nodata is None and classes.dtype.kind in "iuf":
        nodata = default_fill(classes)
    dtype = np.result_type(classes.dtype, np.asarray(nodata).dtype) if nodata is not None else object
    out = np.asarray(classes, dtype=dtype)[np.maximum(index, 0)]
    out[index < 0] = nodata
    return out


def scene_features(model, cube):
    """The network's inputs of an in-memory (rows, cols, bands) scene: its
    spectra, or the features of the model's recipe formed from them."""
    if model.model_.features_identity:
        return cube
    return _engine.model_features(model.model_, as_engine_array(cube))


def cube_outputs(model, cube, want_proba=False, want_conf=False, window=None):
    """(index, probabilities, confidence) of an in-memory scene: the class
    indices (rows, cols; -1 no class) and on request the softmax (rows, cols,
    n_classes) and its top-two gap (rows, cols), else None. With window (a
    pair of slices), the features are formed over the whole cube and the
    outputs are those of the window's pixels only."""
    features = scene_features(model, cube)
    if window is not None:
        features = features[window]
    rows, cols, bands = features.shape
    pixels = as_engine_array(features).reshape(rows * cols, bands)
    proba = conf = None
    if want_proba or want_conf:
        proba, conf = _engine.probabilities(model.model_, pixels, want_conf)
        # The first maximum of the probabilities is the engine's class.
        index = np.argmax(proba, axis=1) if len(proba) else np.zeros(0, dtype=np.int64)
        index[np.isnan(proba[:, 0])] = -1
        proba = proba.reshape(rows, cols, -1)
        conf = None if conf is None else conf.reshape(rows, cols)
    else:
        index = model._predict_index(pixels)
    return index.astype(np.int64).reshape(rows, cols), proba, conf


def classify_cube(model, cube, nodata, window=None):
    """The class map of an in-memory (rows, cols, bands) array (of its
    window's pixels, when given, as cube_outputs has it)."""
    index, _, _ = cube_outputs(model, cube, window=window)
    return labels_of(model.classes_, index, nodata)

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


def classify_cube(model, cube, nodata):
    """The class map of an in-memory (rows, cols, bands) array."""
    if not model.model_.features_identity:
        # The model's recipe, formed from the scene's spectra.
        cube = _engine.model_features(model.model_, as_engine_array(cube))
    rows, cols, bands = cube.shape
    pixels = as_engine_array(cube).reshape(rows * cols, bands)
    index = model._predict_index(pixels)
    return labels_of(model.classes_, index, nodata).reshape(rows, cols)

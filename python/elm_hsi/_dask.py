"""Dask arrays: classification chunk by chunk with map_blocks, lazily.

The fitted estimator enters the graph once, as one delayed object that every
chunk's task depends on: a distributed scheduler sends it to each worker once,
not with every chunk.
"""

import sys

import numpy as np


def check_input_shape(model, shape, what, unit):
    """Refuses an input of another number of dimensions than the model takes
    (2 for samples, 3 for a scene) or of other features than it was trained on."""
    ndim = 2 if unit == "features" else 3
    if len(shape) != ndim:
        raise ValueError(f"{what} must have {ndim} dimensions; got {len(shape)}")
    # A scene holds the spectra the model's recipe forms its features from.
    want = model.n_features_in_ if unit == "features" else model.model_.scene_bands
    if shape[-1] != want:
        raise ValueError(f"{what} has {shape[-1]} {unit}, but the model was trained on {want}")


def is_dask_collection(x):
    if "dask" not in sys.modules:
        return False
    import dask

    return dask.is_dask_collection(x)


def is_xarray(x):
    if "xarray" not in sys.modules:
        return False
    import xarray as xr

    return isinstance(x, xr.DataArray)


def _predict_chunk(chunk, model):
    return model.predict(chunk)


def _classify_chunk(chunk, model, nodata):
    from ._image import classify_cube

    return classify_cube(model, chunk, nodata)


def _delayed(model):
    import dask

    return dask.delayed(model, pure=False)


def _result_dtype(model, nodata):
    from ._image import labels_of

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

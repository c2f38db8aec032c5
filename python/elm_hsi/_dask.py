"""Dask arrays: classification chunk by chunk with map_blocks, lazily.

The fitted estimator enters the graph once, as one delayed object that every
chunk's task depends on: a distributed scheduler sends it to each worker once,
not with every chunk.
"""

import sys

import numpy as np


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
    if X.ndim != 2:
        raise ValueError(f"Expected a 2D array, got an array of {X.ndim} dimensions")
    if X.shape[1] != model.n_features_in_:
        raise ValueError(
            f"X has {X.shape[1]} features, but {type(model).__name__} is expecting "
            f"{model.n_features_in_} features as input"
        )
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

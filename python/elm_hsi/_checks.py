"""Checks of inputs that the in-memory and the Dask paths share: an input's
shape against the model, and what kind of collection it is."""

import sys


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


def is_dask_backed(x):
    """A Dask array, or an xarray DataArray holding one."""
    return is_dask_collection(x) or (is_xarray(x) and is_dask_collection(x.data))

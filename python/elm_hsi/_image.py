"""Class maps of whole scenes, in memory or chunk by chunk with Dask."""

import os

import numpy as np

from . import _engine
from ._bands import select_bands
from ._checks import check_input_shape, is_dask_collection, is_xarray
from ._cube import classify_cube, cube_outputs, default_fill, labels_of
from ._dask import classify_dask, classify_dask_with
from ._estimator import ELMClassifier, as_engine_array, load


def _fitted(model):
    if isinstance(model, (str, os.PathLike)):
        return load(model)
    if not isinstance(model, ELMClassifier) or not hasattr(model, "model_"):
        raise TypeError("model must be a fitted ELMClassifier or the path of a model file")
    return model


def spatial_features(cube, spatial):
    """The spectral-spatial features of a (rows, cols, bands) scene, as
    ``elm-train --spatial`` forms them: each pixel's spectrum, then each
    band's mean over its neighbourhood (``'mean:K'``, K x K, K odd) or its
    Gaussian-weighted mean (``'gauss:SIGMA'``), across the borders by
    reflection, pixels with a non-finite band left out of the means (their
    own features are NaN). Returns a (rows, cols, 2 * bands) float64 array;
    train ``ELMClassifier(spatial=...)`` on its pixels."""
    cube = np.asarray(cube)
    if cube.ndim != 3:
        raise ValueError(f"a scene must have 3 dimensions; got {cube.ndim}")
    return _engine.spatial_features(as_engine_array(cube), spatial)


def classify_image(
    model,
    cube,
    fill_value="default",
    band_dim=None,
    *,
    nodata="default",
    smooth=False,
    return_probabilities=False,
    return_confidence=False,
    wavelengths=None,
    ignore_wavelengths=False,
):
    """Class map of a scene, and on request its probabilities and confidence.

    Parameters
    ----------
    model : ELMClassifier or path
        A fitted estimator, or the path of a model file.
    cube : array of shape (rows, cols, bands)
        A NumPy array, a Dask array (classified chunk by chunk, with a halo
        from the neighbouring chunks for a model of spatial features: the
        result is lazy, chunked as the cube's rows and columns, chunks
        thinner than the halo merged) or an
        ``xarray.DataArray`` (NumPy- or Dask-backed; the result keeps the
        coordinates of its two spatial dimensions). For a model trained
        with ``elm-train --bad-bands``, the whole scene (the model's bands
        are taken, as ``elm-predict`` takes them) or only the bands it uses;
        another band count is refused (``ValueError``).
    fill_value : scalar, optional
        The value of pixels with a non-finite value in some band (no
        class). By default a value outside the classes: for numeric labels
        0 (the "no class" of the maps of ``elm-predict``) unless 0 is a
        class of the model, then the smallest class minus 1 (the largest
        plus 1 for unsigned labels); None for other labels. A value that is
        a class is refused (``ValueError``): those pixels could not be told
        from that class.
    band_dim : str, optional
        For a DataArray, the name of its band dimension (by default the
        last).
    nodata : scalar, optional
        The former name of ``fill_value``.
    smooth : bool, default=False
        Smooth the class map by neighbourhood majority, the filter of
        ``elm-classify --smooth`` and ``elm-predict --smooth`` (a pixel
        without a class keeps none). On a Dask array the class indices are
        smoothed whole, in one task.
    return_probabilities : bool, default=False
        Also return the softmax of the outputs, (rows, cols, n_classes)
        float64 (NaN where a band is not finite). Without ``smooth`` the
        class map is their first maximum everywhere. NumPy or Dask arrays
        (chunk by chunk; equal to the NumPy results to rounding).
    return_confidence : bool, default=False
        Also return the confidence, (rows, cols) float64: the largest
        probability minus the second largest, in [0, 1] (NaN where a band
        is not finite). NumPy or Dask arrays.
    wavelengths : sequence of float, optional
        The wavelength of each band of ``cube``: refused (``ValueError``,
        the first band that differs named) when they differ from those the
        model records by more than 0.1%, as ``elm-predict`` refuses them.
    ignore_wavelengths : bool, default=False
        Apply the model whatever the wavelengths.

    Returns
    -------
    class_map : array of shape (rows, cols), of the type of ``cube``
        (NumPy, Dask or DataArray); with ``return_probabilities`` or
        ``return_confidence`` a tuple ``(class_map, probabilities,
        confidence)`` holding the ones asked for, in that order.
    """
    model = _fitted(model)
    if isinstance(nodata, str) and nodata == "default":
        nodata = fill_value
    if isinstance(nodata, str) and nodata == "default":
        nodata = default_fill(model.classes_)
    elif nodata is not None and np.any(model.classes_ == nodata):
        raise ValueError(
            f"fill_value {nodata!r} is a class of the model; pixels without a class could not "
            "be told from it (choose a value outside the classes)"
        )
    if not is_xarray(cube):
        if not hasattr(cube, "shape"):
            cube = np.asarray(cube)
        if cube.ndim == 3:
            cube = select_bands(model.model_, cube, "a scene", wavelengths, ignore_wavelengths)
    if smooth or return_probabilities or return_confidence:
        if is_xarray(cube):
            raise ValueError(
                "smooth, return_probabilities and return_confidence take a NumPy or Dask "
                "array; pass the DataArray's .data"
            )
        check_input_shape(model, cube.shape, "a scene (rows, cols, bands)", "bands")
        if is_dask_collection(cube):
            return classify_dask_with(
                model, cube, nodata, smooth, return_probabilities, return_confidence
            )
        return _classify_cube_with(
            model, np.asarray(cube), nodata, smooth, return_probabilities, return_confidence
        )
    if is_xarray(cube):
        return _classify_dataarray(model, cube, nodata, band_dim, wavelengths, ignore_wavelengths)
    check_input_shape(model, cube.shape, "a scene (rows, cols, bands)", "bands")
    if is_dask_collection(cube):
        return classify_dask(model, cube, nodata)
    cube = np.asarray(cube)
    if cube.dtype.kind not in "iuf":
        raise ValueError(f"a scene must hold numbers; got dtype {cube.dtype}")
    return classify_cube(model, cube, nodata)


def _classify_cube_with(model, cube, nodata, smooth, want_proba, want_conf):
    if cube.dtype.kind not in "iuf":
        raise ValueError(f"a scene must hold numbers; got dtype {cube.dtype}")
    index, proba, conf = cube_outputs(model, cube, want_proba, want_conf)
    if smooth:
        index = _engine.smooth_index_map(np.ascontiguousarray(index), len(model.classes_))
    out = [labels_of(model.classes_, index, nodata)]
    if want_proba:
        out.append(proba)
    if want_conf:
        out.append(conf)
    return tuple(out) if len(out) > 1 else out[0]


def _classify_dataarray(model, cube, nodata, band_dim, wavelengths, ignore_wavelengths):
    import xarray as xr

    if cube.ndim != 3:
        raise ValueError(f"a scene must have 3 dimensions; got {cube.dims}")
    band_dim = cube.dims[-1] if band_dim is None else band_dim
    if band_dim not in cube.dims:
        raise ValueError(f"no dimension {band_dim!r} in {cube.dims}")
    spatial = [d for d in cube.dims if d != band_dim]
    cube = cube.transpose(*spatial, band_dim)
    result = classify_image(
        model, cube.data, nodata, wavelengths=wavelengths, ignore_wavelengths=ignore_wavelengths
    )
    coords = {
        name: coord
        for name, coord in cube.coords.items()
        if set(coord.dims) <= set(spatial)
    }
    return xr.DataArray(result, dims=spatial, coords=coords, name="class", attrs=dict(cube.attrs))

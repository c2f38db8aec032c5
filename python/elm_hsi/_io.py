"""Scenes and ground truths as arrays with their georeferencing.

Rasters (GeoTIFF, ENVI, anything GDAL reads) go through rasterio, the
optional extra ``elm-hsi[geo]``; ``.npy`` files need only NumPy.
"""

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np


@dataclass
class Georeference:
    """Where a raster lies: its affine transform (rasterio's ``Affine``, or
    None), its coordinate reference system (as WKT, or None) and its NoData
    value (or None)."""

    transform: object = None
    crs: str = None
    nodata: float = None
    tags: dict = field(default_factory=dict)


def _rasterio():
    try:
        import rasterio
    except ImportError as e:
        raise ImportError(
            "reading rasters needs rasterio: pip install 'elm-hsi[geo]'"
        ) from e
    return rasterio


def _read(path):
    path = Path(path)
    if path.suffix.lower() == ".npy":
        return np.load(path), Georeference()
    rasterio = _rasterio()
    with rasterio.open(path) as src:
        data = src.read()
        georef = Georeference(
            transform=src.transform,
            crs=src.crs.to_wkt() if src.crs else None,
            nodata=src.nodata,
            tags=src.tags(),
        )
    return data, georef


def read_scene(path):
    """Read a scene as a (rows, cols, bands) array.

    Parameters
    ----------
    path : str or path-like
        A raster GDAL reads (bands as the raster's bands), or a ``.npy``
        file holding a (rows, cols, bands) array.

    Returns
    -------
    cube : ndarray of shape (rows, cols, bands), C-contiguous, the file's dtype
    georef : Georeference
    """
    data, georef = _read(path)
    if Path(path).suffix.lower() != ".npy":
        data = np.ascontiguousarray(np.moveaxis(data, 0, -1))
    if data.ndim != 3:
        raise ValueError(f"{path}: a scene must be (rows, cols, bands); got shape {data.shape}")
    return data, georef


def read_ground_truth(path):
    """Read a ground truth as a (rows, cols) array of labels.

    Pixels holding the raster's NoData value are set to 0 (unlabelled).

    Returns
    -------
    labels : ndarray of shape (rows, cols), int64
    georef : Georeference
    """
    data, georef = _read(path)
    if data.ndim == 3 and data.shape[0] == 1:
        data = data[0]
    if data.ndim != 2:
        raise ValueError(f"{path}: a ground truth must have one band; got shape {data.shape}")
    if not np.all(np.isfinite(data)) or np.any(data != np.round(data)):
        raise ValueError(f"{path}: a ground truth must hold integer labels")
    labels = data.astype(np.int64)
    if georef.nodata is not None:
        labels[data == georef.nodata] = 0
    return labels, georef


def training_samples(cube, ground_truth, ignore_labels=(0,)):
    """The labelled pixels of a scene as (X, y) for ``fit``.

    Returns
    -------
    X : ndarray of shape (n_labelled, bands)
    y : ndarray of shape (n_labelled,), int64
    """
    if cube.shape[:2] != ground_truth.shape:
        raise ValueError(
            f"the ground truth is {ground_truth.shape}, the scene {cube.shape[:2]}"
        )
    mask = ~np.isin(ground_truth, list(ignore_labels))
    return cube[mask], ground_truth[mask]

"""Scenes and ground truths as arrays with their georeferencing.

Rasters (GeoTIFF, ENVI, anything GDAL reads) go through rasterio, the
optional extra ``elm-hsi[geo]``; ``.npy`` files need only NumPy.
"""

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from . import _engine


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


def training_samples(cube, ground_truth, ignore_labels=(0,), return_mask=False, *, georef=None,
                     class_field=None, layer=None, all_touched=False):
    """The labelled pixels of a scene as (X, y) for ``fit``.

    With ``return_mask``, also the (rows, cols) boolean mask of those
    pixels, for ``fit(X, y, training_pixels=mask)``: the model file then
    records its training pixels, which ``elm-predict`` leaves out of its
    evaluation.

    With ``class_field``, ``ground_truth`` is a vector layer (a file fiona
    reads, or a GeoDataFrame) rasterised onto the scene's grid (``georef``,
    the scene's Georeference) as ``elm-train --training-vector`` does: see
    :func:`rasterize_vector`, which also gives each pixel's feature id.

    Returns
    -------
    X : ndarray of shape (n_labelled, bands)
    y : ndarray of shape (n_labelled,), int64
    mask : ndarray of shape (rows, cols), bool (with ``return_mask``)
    """
    if class_field is not None:
        from ._vector import rasterize_vector

        if georef is None:
            raise ValueError("a vector ground truth needs the scene's georef")
        ground_truth = rasterize_vector(
            ground_truth, georef, cube.shape[:2], class_field, layer=layer,
            all_touched=all_touched,
        ).labels
    if cube.shape[:2] != ground_truth.shape:
        raise ValueError(
            f"the ground truth is {ground_truth.shape}, the scene {cube.shape[:2]}"
        )
    mask = ~np.isin(ground_truth, list(ignore_labels))
    if return_mask:
        return cube[mask], ground_truth[mask], mask
    return cube[mask], ground_truth[mask]


# The colours of classes 0 (no class, black) to 32 in the tools' maps,
# from the engine; a model's own colours come first.
CLASS_PALETTE = tuple(tuple(int(v) for v in c) for c in _engine.CLASS_PALETTE)


def _hex_colour(text):
    return tuple(int(text[i : i + 2], 16) for i in (1, 3, 5))


def write_class_map(path, class_map, model=None, georef=None):
    """Write a class map as a GeoTIFF a GIS shows with its legend.

    The map is written as bytes (labels up to 255) or 16-bit integers
    (up to 65535), DEFLATE-compressed and tiled, NoData 0 ("no class"),
    with a colour table (the model's class colours, else the palette of
    ``elm-predict``'s maps) and the class names as the band's category
    names (in the ``.aux.xml`` GDAL keeps beside the file; ``gdalinfo``
    lists them), as ``elm-predict --map`` writes them.

    Parameters
    ----------
    path : str or path-like
        The ``.tif`` to write.
    class_map : array of shape (rows, cols)
        Integer labels, 0 for no class.
    model : ELMClassifier or path, optional
        The model whose class names and colours label the map.
    georef : Georeference, optional
        Where the map lies (as :func:`read_scene` returns it).
    """
    rasterio = _rasterio()
    from ._estimator import ELMClassifier, load

    class_map = np.asarray(class_map)
    if class_map.ndim != 2 or class_map.dtype.kind not in "iub":
        raise ValueError(f"a class map is (rows, cols) of integers; got {class_map.dtype} {class_map.shape}")
    low, high = (int(class_map.min()), int(class_map.max())) if class_map.size else (0, 0)
    if low < 0 or high > 65535:
        raise ValueError(f"a GeoTIFF class map holds labels 0 to 65535; got {low} to {high}")
    if isinstance(model, (str, Path)):
        model = load(model)
    names, colours = {}, {}
    if isinstance(model, ELMClassifier):
        engine = model.model_
        names = {int(k): v for k, v in engine.class_names.items()}
        colours = {int(k): _hex_colour(v) for k, v in engine.class_colours.items()}
        labels = [int(c) for c in engine.classes]
        high = max([high] + labels)
    elif model is not None:
        raise TypeError("model must be a fitted ELMClassifier or the path of a model file")
    dtype = "uint8" if high <= 255 else "uint16"
    rows, cols = class_map.shape
    profile = dict(
        driver="GTiff", width=cols, height=rows, count=1, dtype=dtype, nodata=0,
        compress="deflate", tiled=cols >= 256 and rows >= 256,
    )
    if georef is not None:
        profile.update(transform=georef.transform, crs=georef.crs)
    palette = {0: CLASS_PALETTE[0]}
    if dtype == "uint8":
        for label in range(1, high + 1):
            if label in colours:
                palette[label] = colours[label]
            elif label < len(CLASS_PALETTE):
                palette[label] = CLASS_PALETTE[label]
    with rasterio.open(path, "w", **profile) as dst:
        dst.write(class_map.astype(dtype), 1)
        if dtype == "uint8":
            dst.write_colormap(1, {k: v + (255,) for k, v in palette.items()})
    if names:
        _write_category_names(Path(str(path) + ".aux.xml"), names, high)


def _write_category_names(aux, names, high):
    """GDAL's side file of a raster with the category names of band 1
    (entry i names label i; unnamed labels get "class i", 0 "no class")."""
    import xml.etree.ElementTree as ET

    if aux.exists():
        root = ET.parse(aux).getroot()
    else:
        root = ET.Element("PAMDataset")
    band = root.find("PAMRasterBand[@band='1']")
    if band is None:
        band = ET.SubElement(root, "PAMRasterBand", band="1")
    for old in band.findall("CategoryNames"):
        band.remove(old)
    categories = ET.SubElement(band, "CategoryNames")
    for label in range(high + 1):
        ET.SubElement(categories, "Category").text = (
            "no class" if label == 0 else names.get(label, f"class {label}")
        )
    ET.ElementTree(root).write(aux, encoding="UTF-8")

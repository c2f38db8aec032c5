"""Training and reference labels from polygons, as ``elm-train
--training-vector`` reads them.

A vector layer (a file fiona reads: GeoPackage, Shapefile, GeoJSON, ...; or
a GeoDataFrame) is rasterised onto a scene's grid by GDAL's rasteriser
(through rasterio): a pixel belongs to a polygon when its centre lies
inside (``all_touched``: when the polygon touches it), reprojected from the
layer's CRS to the scene's. A pixel inside features of two classes is
refused, never given to one of them. Needs the extra ``elm-hsi[geo]``.
"""

from dataclasses import dataclass, field

import numpy as np


@dataclass
class VectorLabels:
    """Labels rasterised from a vector layer.

    ``labels``: (rows, cols) int64, 0 outside every feature; ``features``:
    (rows, cols) int64, the id (FID) of the feature each pixel was burnt
    from, -1 outside; ``class_names``: class -> name from the name field."""

    labels: np.ndarray
    features: np.ndarray
    class_names: dict = field(default_factory=dict)
    reprojected: bool = False


def _geo():
    try:
        import rasterio.crs
        import rasterio.features
        import rasterio.warp
    except ImportError as e:
        raise ImportError("vector labels need rasterio and fiona: pip install 'elm-hsi[geo]'") from e
    return rasterio


def _crs_name(crs):
    if crs is None:
        return "none"
    epsg = crs.to_epsg()
    return f"EPSG:{epsg}" if epsg else repr(crs.to_string())


def _records(source, layer):
    """(crs or None, [(fid, properties, geometry)]) of a file or a frame."""
    rasterio = _geo()
    if hasattr(source, "__geo_interface__") and not isinstance(source, (str, bytes)):
        crs = getattr(source, "crs", None)
        crs = rasterio.crs.CRS.from_user_input(crs) if crs is not None else None
        collection = source.__geo_interface__
        rows = []
        for i, f in enumerate(collection["features"]):
            fid = f.get("id", i)
            try:
                fid = int(fid)
            except (TypeError, ValueError):
                fid = i
            rows.append((fid, f.get("properties") or {}, f.get("geometry")))
        return crs, rows, "the frame"
    try:
        import fiona
    except ImportError as e:
        raise ImportError("reading vector files needs fiona: pip install 'elm-hsi[geo]'") from e
    path = str(source)
    layers = fiona.listlayers(path)
    if layer is None:
        if len(layers) != 1:
            raise ValueError(
                f"{path}: the file holds {len(layers)} layers; name one with layer= "
                f"({', '.join(layers)})"
            )
        layer = layers[0]
    elif layer not in layers:
        raise ValueError(f"{path}: no layer named {layer} (its layers: {', '.join(layers)})")
    with fiona.open(path, layer=layer) as src:
        wkt = src.crs_wkt
        crs = rasterio.crs.CRS.from_wkt(wkt) if wkt else None
        rows = [(int(f.id), dict(f.properties), f.geometry) for f in src]
    return crs, rows, path


def rasterize_vector(source, georef, shape, class_field, layer=None, class_name_field=None,
                     all_touched=False):
    """Rasterise a vector layer's classes onto a scene's grid.

    Parameters
    ----------
    source : str or path-like, or a GeoDataFrame
        The vector file (any format fiona reads) or a frame with a ``crs``.
    georef : Georeference
        The scene's (``read_scene``'s second value): its transform and CRS.
    shape : (rows, cols)
    class_field : str
        The integer field of each feature's class (1, 2, ...).
    layer : str, optional
        The file's layer; a file of several layers must name one.
    class_name_field : str, optional
        A field naming the classes.
    all_touched : bool
        Burn every pixel a polygon touches.

    Returns
    -------
    VectorLabels

    Raises ``ValueError`` for a missing layer or field, a class that is not
    a whole number from 1, a class named two ways, a layer or scene without
    a CRS (both named), no pixel covered, and a pixel inside features of two
    classes (the first one's row and column and its classes named).
    """
    rasterio = _geo()
    crs, rows, name = _records(source, layer)
    scene_crs = _placeable(rasterio, name, crs, georef)
    reprojected = crs != scene_crs
    shapes, by_class, names = _read_classes(
        rasterio, rows, name, class_field, class_name_field, (crs, scene_crs) if reprojected else None
    )
    labels = _burn_classes(rasterio, by_class, shape, georef, all_touched, name)
    if not (labels != 0).any():
        raise ValueError(f"{name}: no feature covers a pixel of the scene ({len(shapes)} read)")
    features = rasterio.features.rasterize(
        [(g, float(fid + 1)) for g, fid in shapes], out_shape=shape, transform=georef.transform,
        fill=0, all_touched=all_touched, dtype="float64",
    ).astype(np.int64) - 1
    return VectorLabels(labels, features, names, reprojected)


def _placeable(rasterio, name, crs, georef):
    """The scene's CRS, once the layer and the scene can be placed on each other."""
    scene_crs = rasterio.crs.CRS.from_user_input(georef.crs) if georef.crs else None
    if georef.transform is None:
        raise ValueError(f"the scene has no transform, so {name} cannot be placed on its pixels")
    if crs is None or scene_crs is None:
        raise ValueError(
            f"{name}: the layer's CRS is {_crs_name(crs)} and the scene's is "
            f"{_crs_name(scene_crs)}; both must be known to place the polygons on the pixels"
        )
    return scene_crs


def _class_of(name, fid, props, class_field):
    """The feature's class: a whole number from 1 in its class field."""
    if class_field not in props:
        raise ValueError(
            f"{name}: no field {class_field} (its fields: {', '.join(props)})"
        )
    value = props[class_field]
    if value is None:
        raise ValueError(f"{name}: feature {fid} has no value in the class field {class_field}")
    if not (float(value) >= 1 and float(value) <= 2147483647 and float(value) == int(value)):
        raise ValueError(
            f"{name}: feature {fid} has class {value} in {class_field}; classes are whole "
            "numbers from 1 to 2147483647"
        )
    return int(value)


def _read_classes(rasterio, rows, name, class_field, class_name_field, reprojection):
    """([(geometry, fid)], class -> [geometry], class -> name) of the
    features that have a geometry, in the scene's CRS (reprojection: the
    layer's and the scene's CRS, or None); a class named two ways is refused."""
    by_class, names, named_by, shapes = {}, {}, {}, []
    for fid, props, geometry in rows:
        if geometry is None:
            continue
        label = _class_of(name, fid, props, class_field)
        if reprojection:
            geometry = rasterio.warp.transform_geom(*reprojection, geometry)
        elif hasattr(geometry, "__geo_interface__"):
            geometry = geometry.__geo_interface__
        shapes.append((geometry, fid))
        by_class.setdefault(label, []).append(geometry)
        if class_name_field is not None and props.get(class_name_field) is not None:
            text = str(props[class_name_field])
            if label not in names:
                names[label], named_by[label] = text, fid
            elif names[label] != text:
                raise ValueError(
                    f"{name}: class {label} is named {names[label]!r} in feature "
                    f"{named_by[label]} and {text!r} in feature {fid} ({class_name_field})"
                )
    return shapes, by_class, names


def _burn_classes(rasterio, by_class, shape, georef, all_touched, name):
    """The (rows, cols) labels, class by class in ascending order; a pixel
    inside features of two classes is refused (the first one named)."""
    labels = np.zeros(shape, dtype=np.int64)
    conflicts, first = 0, None
    for label in sorted(by_class):
        burnt = rasterio.features.rasterize(
            [(g, 1) for g in by_class[label]], out_shape=shape, transform=georef.transform,
            fill=0, all_touched=all_touched, dtype="uint8",
        ).astype(bool)
        clash = burnt & (labels != 0) & (labels != label)
        if clash.any():
            if first is None:
                r, c = np.argwhere(clash)[0]
                first = (int(r), int(c), int(labels[r, c]), label)
            conflicts += int(clash.sum())
        labels[burnt & (labels == 0)] = label
    if conflicts:
        r, c, a, b = first
        raise ValueError(
            f"{name}: {conflicts} pixel{' lies' if conflicts == 1 else 's lie'} inside features "
            f"of two classes, the first at row {r}, column {c} (from 0): classes {a} and {b}; "
            "a pixel takes one class only: mend the overlapping features"
        )
    return labels

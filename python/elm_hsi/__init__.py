"""ELM classification of hyperspectral images on the project's C++ engine.

- :class:`ELMClassifier`: a scikit-learn classifier with the options of
  ``elm-train``;
- :func:`load` and :meth:`ELMClassifier.save`: the ``.npz`` model file of
  ``elm-train`` and ``elm-predict``;
- :func:`classify_image`: the class map of a (rows, cols, bands) scene, in
  memory or chunk by chunk on Dask arrays and xarray DataArrays;
- :func:`read_scene`, :func:`read_ground_truth`: rasters with their
  georeferencing, and :func:`write_class_map`: a GeoTIFF map with the
  model's class names and colours (the extra ``elm-hsi[geo]``);
- :func:`rasterize_vector` and ``training_samples(..., class_field=)``:
  training labels from polygons (a vector file or a GeoDataFrame).

Engine messages go to the logger ``elm_hsi``.
"""

from ._limits import fit_blas_threads, import_failure

# Under an address-space limit, the OpenBLAS threads the libraries start
# when loaded (NumPy's, SciPy's, the engine's) are bounded first.
_limit = fit_blas_threads()
try:
    from ._estimator import ELMClassifier, load
    from ._image import classify_image, spatial_features
    from ._vector import VectorLabels, rasterize_vector
    from ._io import (
        Georeference,
        read_ground_truth,
        read_scene,
        training_samples,
        write_class_map,
    )
except (ImportError, MemoryError, KeyboardInterrupt) as _e:
    if _limit is None:
        raise
    raise import_failure(_limit, _e) from _e

__all__ = [
    "ELMClassifier",
    "Georeference",
    "classify_image",
    "load",
    "read_ground_truth",
    "rasterize_vector",
    "read_scene",
    "spatial_features",
    "training_samples",
    "VectorLabels",
    "write_class_map",
]
__version__ = "1.0.0"

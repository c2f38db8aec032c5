"""The bands a model takes of a scene, as elm-predict selects and checks them.

A model trained with ``elm-train --bad-bands`` records, under its metadata
``extra`` -> ``bands``, the scene's band count (``scene_bands``), the bands
it uses (``used``, counted from 1) and, when the scene had them, their
wavelengths.
"""

import json

import numpy as np

# Relative difference of wavelengths beyond which a scene is refused, as
# elm-predict's.
WAVELENGTH_TOLERANCE = 0.001


def recorded_bands(engine_model):
    """(scene_bands, used from 0, wavelengths or None, units) from the
    model's metadata, or None when it records no band selection."""
    if not engine_model.extra:
        return None
    try:
        extra = json.loads(engine_model.extra)
    except ValueError:
        return None
    bands = extra.get("bands") if isinstance(extra, dict) else None
    if not isinstance(bands, dict) or "scene_bands" not in bands or "used" not in bands:
        return None
    scene = int(bands["scene_bands"])
    used = np.asarray(bands["used"], dtype=np.int64) - 1
    if len(used) != engine_model.scene_bands or np.any(used < 0) or np.any(used >= scene):
        raise ValueError(
            f"the model's metadata \"bands\" lists bands {bands['used']} of a scene of {scene}, "
            f"for a model taking {engine_model.scene_bands}"
        )
    wavelengths = bands.get("wavelengths")
    units = bands.get("wavelength_units", "")
    return scene, used, None if wavelengths is None else np.asarray(wavelengths, float), units


def select_bands(engine_model, data, what, wavelengths=None, ignore_wavelengths=False):
    """The bands of ``data`` (bands on its last axis) the model takes.

    A model recording a band selection takes a scene of its ``scene_bands``
    (the recorded bands are selected) or one already reduced to the bands it
    uses (taken as is); another count is refused (``ValueError``). The
    caller's ``wavelengths`` (one per band of ``data``) must agree with the
    model's within a relative 0.1% unless ``ignore_wavelengths``. A model
    without a record returns ``data`` unchanged (its shape is checked by
    the caller).
    """
    record = recorded_bands(engine_model)
    if wavelengths is not None:
        wavelengths = np.asarray(wavelengths, dtype=float).ravel()
        if len(wavelengths) != data.shape[-1]:
            raise ValueError(
                f"wavelengths has {len(wavelengths)} values for {what} of {data.shape[-1]} bands"
            )
    if record is None:
        return data
    scene, used, model_wavelengths, units = record
    bands = data.shape[-1]
    if bands == scene:
        data = data[..., used]
        if wavelengths is not None:
            wavelengths = wavelengths[used]
    elif bands != len(used):
        raise ValueError(
            f"{what} has {bands} bands; the model was trained on a scene of {scene} bands "
            f"({len(used)} of them used): give the scene's {scene} bands or the {len(used)} used"
        )
    if wavelengths is not None and model_wavelengths is not None and not ignore_wavelengths:
        differ = ~(np.abs(model_wavelengths - wavelengths) <= WAVELENGTH_TOLERANCE
                   * np.abs(model_wavelengths))
        if differ.any():
            k = int(np.argmax(differ))
            unit = f" {units}" if units else ""
            raise ValueError(
                f"band {used[k] + 1} has wavelength {wavelengths[k]:g}{unit}, the model was "
                f"trained on {model_wavelengths[k]:g}{unit} there (beyond 0.1%); another sensor "
                "or processing? ignore_wavelengths=True applies the model all the same"
            )
    return data

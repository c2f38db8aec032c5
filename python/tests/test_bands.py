"""A model's recorded band selection (elm-train --bad-bands) applied in
Python as elm-predict applies it: the bands taken, other counts and other
wavelengths refused."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from conftest import spectra

import elm_hsi
from elm_hsi import ELMClassifier, _engine, classify_image


def tool(name):
    path = Path(os.environ.get("ELM_TOOLS_DIR", "build/bin")) / name
    if not path.exists():
        pytest.skip(f"{name} not built at {path}")
    return str(path)


def test_bad_band_model_maps_the_full_scene_as_elm_predict(tmp_path, scene):
    elm_train, elm_predict = tool("elm-train"), tool("elm-predict")
    cube, truth, _ = scene
    cube = cube.copy()
    cube[:, :, 2] = np.nan  # a dead band: any pixel using it has no class
    np.save(tmp_path / "scene.npy", cube)
    np.save(tmp_path / "gt.npy", truth.astype(np.int32))
    subprocess.run(
        [elm_train, str(tmp_path / "scene.npy"), str(tmp_path / "gt.npy"), "--bad-bands", "3",
         "--model", str(tmp_path / "m.npz"), "--seed", "5", "--neurons", "30",
         "--spatial", "none"],  # spectra: the estimator's predict takes them
        check=True, capture_output=True,
    )
    subprocess.run(
        [elm_predict, str(tmp_path / "m.npz"), str(tmp_path / "scene.npy"),
         "--map", str(tmp_path / "map.npy")],
        check=True, capture_output=True,
    )
    expected = np.load(tmp_path / "map.npy")
    assert np.all(expected > 0)
    model = elm_hsi.load(tmp_path / "m.npz")
    used = [b for b in range(cube.shape[2]) if b != 2]
    np.testing.assert_array_equal(classify_image(model, cube), expected)
    np.testing.assert_array_equal(classify_image(tmp_path / "m.npz", cube[:, :, used]), expected)
    np.testing.assert_array_equal(classify_image(model, cube, smooth=False,
                                                 return_confidence=True)[0], expected)
    pixels = cube.reshape(-1, cube.shape[2])
    np.testing.assert_array_equal(model.predict(pixels), expected.ravel())
    np.testing.assert_array_equal(
        np.argmax(model.predict_proba(pixels), axis=1), model.predict(pixels[:, used]) - 1
    )
    da = pytest.importorskip("dask.array")
    np.testing.assert_array_equal(
        classify_image(model, da.from_array(cube, chunks=(10, 8, -1))).compute(), expected
    )
    np.testing.assert_array_equal(
        model.predict(da.from_array(pixels, chunks=(100, -1))).compute(), expected.ravel()
    )
    with pytest.raises(ValueError, match=r"a scene has 10 bands; the model was trained on a "
                                         r"scene of 12 bands \(11 of them used\)"):
        classify_image(model, cube[:, :, :10])
    with pytest.raises(ValueError, match="X has 10 bands"):
        model.predict(pixels[:, :10])


@pytest.fixture
def recorded():
    """A model of bands 1, 2, 4, 5 of a 5-band scene, recorded with their
    wavelengths as elm-train records them, and the scene."""
    X, y = spectra(300, bands=5, seed=2)
    est = ELMClassifier(n_neurons=20, random_state=1).fit(X[:, [0, 1, 3, 4]], y)
    record = {"bands": {"scene_bands": 5, "used": [1, 2, 4, 5],
                        "wavelengths": [450, 550, 750, 850], "wavelength_units": "Nanometers"}}
    est.model_ = _engine.with_extra(est.model_, json.dumps(record))
    return est, X.reshape(20, 15, 5), est.predict(X[:, [0, 1, 3, 4]]).reshape(20, 15)


@pytest.mark.parametrize(
    "bands, wavelengths, ignore, problem",
    [
        pytest.param(5, [450, 550, 650, 750.5, 850], False, None, id="within-tolerance"),
        pytest.param(4, [450, 550, 750, 850], False, None, id="reduced-scene"),
        pytest.param(5, [450, 550, 650, 760, 850], False,
                     "band 4 has wavelength 760 Nanometers, the model was trained on 750 "
                     "Nanometers there", id="shifted"),
        pytest.param(5, [450, 550, 650, 760, 850], True, None, id="shifted-ignored"),
        pytest.param(5, [450, 550, 650], False, "wavelengths has 3 values for a scene of 5 bands",
                     id="wrong-length"),
    ],
)
def test_wavelengths_checked_as_elm_predict_checks_them(recorded, bands, wavelengths, ignore,
                                                        problem):
    est, cube, expected = recorded
    cube = cube if bands == 5 else cube[:, :, [0, 1, 3, 4]]
    if problem is None:
        got = classify_image(est, cube, wavelengths=wavelengths, ignore_wavelengths=ignore)
        np.testing.assert_array_equal(got, expected)
    else:
        with pytest.raises(ValueError, match=problem):
            classify_image(est, cube, wavelengths=wavelengths, ignore_wavelengths=ignore)

"""Spectral-spatial features against a NumPy reference, and models that
carry their recipe into classify_image and the model file."""

import dask.array as da
import numpy as np
import pytest

from elm_hsi import ELMClassifier, classify_image, load, spatial_features


def reference(cube, spatial):
    """The definition: each band's weighted mean over the valid pixels of
    the neighbourhood, borders by reflection (np.pad 'symmetric')."""
    kind, value = spatial.split(":")
    if kind == "mean":
        h = (int(value) - 1) // 2
        w1 = np.ones(2 * h + 1)
    else:
        sigma = float(value)
        h = int(np.ceil(3 * sigma))
        w1 = np.exp(-0.5 * (np.arange(-h, h + 1) / sigma) ** 2)
    valid = np.isfinite(cube).all(axis=2)
    values = np.where(valid[..., None], cube, 0.0)
    pv = np.pad(values, ((h, h), (h, h), (0, 0)), mode="symmetric")
    pw = np.pad(valid.astype(float), h, mode="symmetric")
    rows, cols, _ = cube.shape
    num = np.zeros(cube.shape)
    den = np.zeros((rows, cols))
    for i in range(2 * h + 1):
        for j in range(2 * h + 1):
            w = w1[i] * w1[j]
            num += w * pv[i : i + rows, j : j + cols]
            den += w * pw[i : i + rows, j : j + cols]
    with np.errstate(invalid="ignore"):  # 0 / 0 only at invalid pixels of mean:1
        out = np.concatenate([cube, num / den[..., None]], axis=2)
    out[~valid] = np.nan
    return out


@pytest.fixture
def cube():
    rng = np.random.default_rng(4)
    c = rng.uniform(0, 100, (9, 7, 4))
    c[0, 0, 1] = np.nan  # a corner: reflected into its neighbours' windows
    c[4, 3, 2] = np.nan
    return c


@pytest.mark.parametrize("spatial", ["mean:1", "mean:3", "mean:5", "gauss:1", "gauss:2.5"])
def test_features_match_the_numpy_reference(cube, spatial):
    got = spatial_features(cube, spatial)
    np.testing.assert_allclose(got, reference(cube, spatial), rtol=1e-12, atol=1e-12)
    assert np.isnan(got[4, 3]).all()


@pytest.mark.parametrize("spatial", ["mean:4", "box:3", "gauss:0"])
def test_bad_kernels_refused(cube, spatial):
    with pytest.raises(ValueError, match="spatial|mean|gauss|none"):
        spatial_features(cube, spatial)


def test_a_spatial_model_classifies_a_scene_from_its_spectra(scene, tmp_path):
    cube, truth, _ = scene
    features = spatial_features(cube, "gauss:1")
    bands = features.shape[2]
    model = ELMClassifier(n_neurons=30, scaling="band", spatial="gauss:1", random_state=2)
    model.fit(features.reshape(-1, bands), truth.ravel())
    assert model.model_.scene_bands == cube.shape[2]
    assert model.model_.weight_draw == "uniform"
    class_map = classify_image(model, cube)
    np.testing.assert_array_equal(class_map.ravel(), model.predict(features.reshape(-1, bands)))
    model.save(tmp_path / "m.npz")
    loaded = load(tmp_path / "m.npz")
    assert loaded.spatial == "gauss:1" and loaded.weights == "uniform"
    np.testing.assert_array_equal(classify_image(loaded, cube), class_map)
    with pytest.raises(ValueError, match="bands"):
        classify_image(loaded, features)
    with pytest.raises(ValueError, match="in-memory"):
        classify_image(loaded, da.from_array(cube, chunks=(5, 7, 12)))


def test_the_weight_draw_follows_the_scaling(pixels):
    X, y = pixels
    assert ELMClassifier(n_neurons=10, scaling="band").fit(X, y).model_.weight_draw == "uniform"
    assert ELMClassifier(n_neurons=10, scaling="global").fit(X, y).model_.weight_draw == "plugin"
    scaled = ELMClassifier(n_neurons=10, weights="normal", weight_scale=2.0).fit(X, y).model_
    assert scaled.weight_draw == "normal" and scaled.weight_scale == 2.0
    with pytest.raises(ValueError, match="chain"):
        ELMClassifier(n_neurons=10, solver="chain", weights="uniform").fit(X, y)

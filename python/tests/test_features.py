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
    lazy = classify_image(loaded, da.from_array(cube, chunks=(5, 7, 12)))
    assert isinstance(lazy, da.Array)
    np.testing.assert_array_equal(lazy.compute(), class_map)


@pytest.fixture(params=["gauss:1", "mean:5"])
def spatial_model(request, scene):
    """The scene with NoData pixels (one at a corner, one inside, a whole
    row) and a model of the spatial recipe trained on it."""
    cube, truth, _ = scene
    cube = cube.copy()
    cube[0, 0, 3] = np.nan
    cube[11, 9, :] = np.nan
    cube[20, :, 0] = np.inf
    features = spatial_features(cube, request.param)
    X, y = features.reshape(-1, features.shape[2]), truth.ravel()
    good = np.isfinite(X).all(axis=1)
    model = ELMClassifier(n_neurons=30, spatial=request.param, random_state=5).fit(X[good], y[good])
    return cube, model


# Chunk edges inside the scene: chunks at least the halo (3 for gauss:1),
# chunks thinner than it (merged with their neighbours), one chunk across.
@pytest.mark.parametrize("chunks", [(7, 5, 12), (2, 24, 5), (30, 3, 12), (13, 11, 12)])
def test_dask_cube_of_a_spatial_model_equals_numpy(spatial_model, chunks):
    cube, model = spatial_model
    want_map, want_proba, want_conf = classify_image(
        model, cube, return_probabilities=True, return_confidence=True
    )
    lazy = da.from_array(cube, chunks=chunks)
    got = classify_image(model, lazy)
    assert isinstance(got, da.Array)
    np.testing.assert_array_equal(got.compute(), want_map)
    assert (want_map[11, 9], want_map[20, 4]) == (0, 0)
    # The probabilities and confidence: the same bits, NaN where NoData.
    got_map, got_proba, got_conf = classify_image(
        model, lazy, return_probabilities=True, return_confidence=True
    )
    np.testing.assert_array_equal(got_map.compute(), want_map)
    # The features have the same bits; the forward pass of a chunk's pixels
    # may round otherwise than that of the whole scene's (BLAS blocks).
    np.testing.assert_allclose(got_proba.compute(), want_proba, rtol=0, atol=1e-12)
    np.testing.assert_allclose(got_conf.compute(), want_conf, rtol=0, atol=1e-12)


def test_a_scene_thinner_than_the_halo_on_dask(spatial_model):
    cube, model = spatial_model
    thin = np.ascontiguousarray(cube[:2])  # 2 rows: their neighbourhoods reflect repeatedly
    got = classify_image(model, da.from_array(thin, chunks=(1, 5, 12)))
    np.testing.assert_array_equal(got.compute(), classify_image(model, thin))


def test_the_weight_draw_follows_the_scaling(pixels):
    X, y = pixels
    assert ELMClassifier(n_neurons=10, scaling="band").fit(X, y).model_.weight_draw == "uniform"
    assert ELMClassifier(n_neurons=10, scaling="global").fit(X, y).model_.weight_draw == "plugin"
    scaled = ELMClassifier(n_neurons=10, weights="normal", weight_scale=2.0).fit(X, y).model_
    assert scaled.weight_draw == "normal" and scaled.weight_scale == 2.0
    with pytest.raises(ValueError, match="chain"):
        ELMClassifier(n_neurons=10, solver="chain", weights="uniform").fit(X, y)

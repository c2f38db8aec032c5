"""Probabilities, confidence, smoothing, training pixels and class names."""

import numpy as np
import pytest

from elm_hsi import ELMClassifier, _engine, classify_image, load, training_samples, write_class_map


def test_predict_is_the_first_maximum_of_predict_proba(pixels):
    X, y = pixels
    model = ELMClassifier(n_neurons=30, random_state=0).fit(X, y)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    np.testing.assert_array_equal(model.classes_[np.argmax(proba, axis=1)], model.predict(X))
    confidence = model.predict_confidence(X)
    top2 = np.sort(proba, axis=1)[:, -2:]
    np.testing.assert_allclose(confidence, top2[:, 1] - top2[:, 0], atol=1e-15)
    assert confidence.min() >= 0 and confidence.max() <= 1


def test_classify_image_returns_probabilities_and_confidence_of_its_map(scene):
    cube, _, model = scene
    cube = cube.copy()
    cube[1, 2, 3] = np.nan
    class_map, proba, confidence = classify_image(
        model, cube, return_probabilities=True, return_confidence=True
    )
    np.testing.assert_array_equal(class_map, classify_image(model, cube))
    assert proba.shape == cube.shape[:2] + (3,)
    assert np.isnan(proba[1, 2]).all() and np.isnan(confidence[1, 2]) and class_map[1, 2] == 0
    good = ~np.isnan(confidence)
    np.testing.assert_array_equal(
        model.classes_[np.argmax(proba, axis=2)][good], class_map[good]
    )
    assert confidence[good].min() >= 0 and confidence[good].max() <= 1
    only_confidence = classify_image(model, cube, return_confidence=True)
    np.testing.assert_array_equal(only_confidence[1], confidence)


def test_smoothing_is_the_majority_filter():
    # An isolated pixel of class 1 among class 0 is taken over; a pixel
    # without a class (-1) keeps none.
    index = np.zeros((4, 5), dtype=np.int64)
    index[1, 1] = 1
    index[2, 3] = -1
    smoothed = _engine.smooth_index_map(index, 2)
    expected = np.zeros((4, 5), dtype=np.int64)
    expected[2, 3] = -1
    np.testing.assert_array_equal(smoothed, expected)
    with pytest.raises(ValueError, match="-1 to n_classes - 1"):
        _engine.smooth_index_map(np.full((2, 2), 2, dtype=np.int64), 2)


def test_classify_image_smooth_smooths_the_class_map(scene):
    cube, truth, model = scene
    rng = np.random.default_rng(4)
    noisy = cube + 0.8 * rng.standard_normal(cube.shape)
    raw = classify_image(model, noisy)
    smoothed = classify_image(model, noisy, smooth=True)
    index = np.searchsorted(model.classes_, raw)
    expected = model.classes_[_engine.smooth_index_map(index, len(model.classes_))]
    np.testing.assert_array_equal(smoothed, expected)
    assert (smoothed == truth).mean() > (raw == truth).mean()


@pytest.mark.parametrize(
    "options",
    [dict(smooth=True), dict(return_confidence=True),
     dict(smooth=True, return_probabilities=True, return_confidence=True)],
)
def test_dask_scenes_give_the_in_memory_outputs(scene, options):
    da = pytest.importorskip("dask.array")
    cube, _, model = scene
    rng = np.random.default_rng(4)
    noisy = cube + 0.8 * rng.standard_normal(cube.shape)
    noisy[3, 4, 0] = np.nan
    want = classify_image(model, noisy, **options)
    got = classify_image(model, da.from_array(noisy, chunks=(7, 5, 12)), **options)
    want, got = (want, got) if isinstance(want, tuple) else ((want,), (got,))
    assert all(isinstance(g, da.Array) for g in got)
    np.testing.assert_array_equal(got[0].compute(), want[0])  # the class map
    for g, w in zip(got[1:], want[1:]):  # rounding of the forward pass aside
        np.testing.assert_allclose(g.compute(), w, rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match="DataArray"):
        xr = pytest.importorskip("xarray")
        classify_image(model, xr.DataArray(noisy), **options)


def test_training_pixels_are_recorded_in_the_model_file(scene, tmp_path):
    cube, truth, _ = scene
    train = truth.copy()
    train[::2] = 0  # every other row kept for testing
    X, y, mask = training_samples(cube, train, return_mask=True)
    model = ELMClassifier(n_neurons=20, random_state=1).fit(X, y, training_pixels=mask)
    model.save(tmp_path / "m.npz")
    back = load(tmp_path / "m.npz")
    np.testing.assert_array_equal(back.training_pixels_, mask)
    assert ELMClassifier(n_neurons=20).fit(X, y).training_pixels_ is None


@pytest.mark.parametrize(
    "pixels, message",
    [
        (np.ones((3, 3), dtype=bool), "marks 9 pixels for"),
        (np.ones(5, dtype=bool), "boolean mask of the scene"),
        (np.ones((3, 3), dtype=int), "boolean mask of the scene"),
    ],
)
def test_training_pixels_refused(pixels, message):
    X, y = np.random.default_rng(0).standard_normal((5, 2)), np.array([1, 2, 1, 2, 1])
    with pytest.raises(ValueError, match=message):
        ELMClassifier(n_neurons=3).fit(X, y, training_pixels=pixels)


def test_class_names_travel_with_the_model_file(scene, tmp_path):
    cube, _, model = scene
    table = tmp_path / "classes.csv"
    table.write_text("value,name,colour\n3,Woods,#00AA00\n")
    model.set_class_names({1: "Corn", 2: "Soy"}, {1: "#ff0000"}, table=table)
    model.save(tmp_path / "m.npz")
    back = load(tmp_path / "m.npz")
    assert back.class_names_ == {1: "Corn", 2: "Soy", 3: "Woods"}
    assert back.class_colours_ == {1: "#ff0000", 3: "#00AA00"}
    with pytest.raises(ValueError, match="not #rrggbb"):
        model.set_class_names(colours={2: "green"})
    with pytest.raises(ValueError, match="not one of the classes"):
        model.set_class_names({7: "Rice"})


def test_string_labels_take_names_by_their_own_values(pixels):
    X, y = pixels
    model = ELMClassifier(n_neurons=20).fit(X, np.array(["a", "b", "c"])[y])
    model.set_class_names({"b": "Bee"})
    assert model.class_names_ == {"b": "Bee"}


def test_class_map_written_with_palette_and_names(scene, tmp_path):
    rasterio = pytest.importorskip("rasterio")
    cube, _, model = scene
    model.set_class_names({1: "Corn", 3: "Woods"}, {3: "#102030"})
    class_map = classify_image(model, cube)
    write_class_map(tmp_path / "map.tif", class_map, model)
    with rasterio.open(tmp_path / "map.tif") as f:
        np.testing.assert_array_equal(f.read(1), class_map)
        assert f.nodata == 0
        colours = f.colormap(1)
    assert colours[3][:3] == (16, 32, 48) and colours[1][:3] == (230, 25, 75)
    aux = (tmp_path / "map.tif.aux.xml").read_text()
    for name in ("no class", "Corn", "class 2", "Woods"):
        assert f"<Category>{name}</Category>" in aux

import logging

import dask.array as da
import numpy as np
import pytest
import xarray as xr

from elm_hsi import (
    ELMClassifier, classify_image, read_ground_truth, read_scene, spatial_features, training_samples,
)


def test_class_map_is_the_prediction_of_each_pixel(scene):
    cube, truth, model = scene
    class_map = classify_image(model, cube)
    assert class_map.shape == truth.shape
    np.testing.assert_array_equal(class_map.ravel(), model.predict(cube.reshape(-1, cube.shape[2])))
    assert (class_map == truth).mean() > 0.9


def test_pixels_with_a_non_finite_band_get_no_class(scene):
    cube, _, model = scene
    cube = cube.copy()
    cube[2, 3, 4] = np.nan
    cube[5, 6, 0] = -np.inf
    class_map = classify_image(model, cube)
    assert class_map[2, 3] == 0 and class_map[5, 6] == 0
    assert classify_image(model, cube, nodata=-1)[2, 3] == -1
    assert np.count_nonzero(class_map == 0) == 2


@pytest.mark.parametrize(
    "cube, message",
    [
        (np.zeros((4, 5)), "dimensions"),
        (np.zeros((4, 5, 3)), "bands"),
        (np.zeros((4, 5, 12), dtype=complex), "numbers"),
    ],
)
def test_scenes_refused(scene, cube, message):
    with pytest.raises(ValueError, match=message):
        classify_image(scene[2], cube)


@pytest.mark.parametrize("chunks", [(7, 24, 12), (30, 5, 4), (11, 13, 12)])
def test_dask_cube_is_classified_lazily_chunk_by_chunk(scene, chunks):
    cube, _, model = scene
    lazy = classify_image(model, da.from_array(cube, chunks=chunks))
    assert isinstance(lazy, da.Array)
    assert lazy.chunks == da.from_array(cube, chunks=chunks).chunks[:2]
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), classify_image(model, cube))


def test_dask_predict_of_pixels(scene):
    cube, _, model = scene
    pixels = cube.reshape(-1, cube.shape[2])
    lazy = model.predict(da.from_array(pixels, chunks=(100, 5)))
    assert isinstance(lazy, da.Array)
    np.testing.assert_array_equal(lazy.compute(), model.predict(pixels))


def test_the_model_enters_the_graph_once(scene):
    cube, _, model = scene
    lazy = classify_image(model, da.from_array(cube, chunks=(5, 6, 12)))
    graph = dict(lazy.__dask_graph__())
    holding = [k for k, v in graph.items() if getattr(v, "value", None) is model]
    assert len(holding) == 1
    chunks = [v for k, v in graph.items() if isinstance(k, tuple) and "classify" in k[0]]
    assert len(chunks) == 6 * 4
    assert all(holding[0] in task.dependencies for task in chunks)


@pytest.mark.parametrize("backed_by_dask", [False, True])
def test_dataarray_keeps_its_coordinates(scene, backed_by_dask):
    cube, _, model = scene
    rows, cols, bands = cube.shape
    data = np.moveaxis(cube, 2, 0)  # (band, y, x), as rasters are read
    if backed_by_dask:
        data = da.from_array(data, chunks=(bands, 10, 8))
    array = xr.DataArray(
        data,
        dims=("band", "y", "x"),
        coords={"band": np.arange(bands), "y": 100.0 - np.arange(rows), "x": 10.0 + np.arange(cols)},
    )
    class_map = classify_image(model, array, band_dim="band")
    assert class_map.dims == ("y", "x")
    np.testing.assert_array_equal(class_map["y"], array["y"])
    np.testing.assert_array_equal(class_map["x"], array["x"])
    assert isinstance(class_map.data, da.Array) == backed_by_dask
    np.testing.assert_array_equal(class_map.values, classify_image(model, cube))


@pytest.mark.parametrize("spatial", [None, "gauss:1"])  # chunks with halos for the latter
def test_tiled_scene_on_a_local_cluster_equals_in_memory(scene, spatial):
    distributed = pytest.importorskip("distributed")
    cube, truth, model = scene
    if spatial:
        features = spatial_features(cube, spatial)
        model = ELMClassifier(n_neurons=30, spatial=spatial, random_state=3).fit(
            features.reshape(-1, features.shape[2]), truth.ravel()
        )
    tiled = np.tile(cube, (4, 3, 1))
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
    ) as cluster, distributed.Client(cluster) as client:
        lazy = classify_image(model, da.from_array(tiled, chunks=(30, 24, 12)))
        on_cluster = client.compute(lazy).result()
    np.testing.assert_array_equal(on_cluster, classify_image(model, tiled))


def test_rasters_read_with_their_georeferencing(tmp_path, scene):
    rasterio = pytest.importorskip("rasterio")
    from affine import Affine

    cube, truth, model = scene
    rows, cols, bands = cube.shape
    transform = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0)
    profile = dict(driver="GTiff", width=cols, height=rows, crs="EPSG:32611", transform=transform)
    with rasterio.open(tmp_path / "scene.tif", "w", count=bands, dtype="float64", **profile) as f:
        f.write(np.moveaxis(cube, 2, 0))
    gt = truth.astype(np.int16)
    gt[0, 0] = -9999
    with rasterio.open(tmp_path / "gt.tif", "w", count=1, dtype="int16", nodata=-9999, **profile) as f:
        f.write(gt, 1)

    read, georef = read_scene(tmp_path / "scene.tif")
    labels, gt_georef = read_ground_truth(tmp_path / "gt.tif")
    np.testing.assert_array_equal(read, cube)
    assert georef.transform == transform and "32611" in georef.crs
    assert labels[0, 0] == 0 and gt_georef.nodata == -9999
    X, y = training_samples(read, labels)
    assert len(y) == rows * cols - 1 and set(y) == {1, 2, 3}
    np.testing.assert_array_equal(classify_image(model, read), classify_image(model, cube))


@pytest.mark.parametrize(
    "labels, fill",
    [
        pytest.param([0, 1, 2], -1, id="zero-a-class"),
        pytest.param([-3, 0, 5], -4, id="negative-classes"),
        pytest.param(np.array([0, 1, 2], dtype=np.uint8), 3, id="unsigned-with-zero"),
        pytest.param([0.0, 1.0, 4.0], -1.0, id="floats-with-zero"),
        pytest.param([1, 2, 3], 0, id="zero-no-class"),
    ],
)
def test_a_pixel_without_class_gets_a_value_outside_the_classes(labels, fill):
    from conftest import spectra

    from elm_hsi import ELMClassifier

    X, y = spectra(300, bands=6, labels=np.asarray(labels))
    model = ELMClassifier(n_neurons=20, random_state=0).fit(X, y)
    cube = X[:12].reshape(3, 4, 6).copy()
    cube[1, 2, 3] = np.nan
    class_map = classify_image(model, cube)
    assert class_map[1, 2] == fill
    assert fill not in model.classes_
    others = np.delete(class_map.ravel(), 6)
    assert np.isin(others, model.classes_).all()
    assert classify_image(model, cube, fill_value=99)[1, 2] == 99
    assert classify_image(model, cube, nodata=98)[1, 2] == 98  # the former name
    with pytest.raises(ValueError, match="is a class of the model"):
        classify_image(model, cube, fill_value=model.classes_[1])

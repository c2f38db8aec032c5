"""classify_image gives the classes of elm-predict's map for the same model
and scene: a real scene (Salinas-A, classes 1 and 10 to 14) with a model
elm-train wrote, with spatial features and without, whole or by windows of
rows or in Dask chunks, smoothed or not, with pixels that hold a
non-finite sample, and maps read from .npy and from GeoTIFF."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import elm_hsi
from elm_hsi import classify_image

DATA = Path(__file__).resolve().parents[2] / "data" / "salinasA"
IMAGE, TRUTH = DATA / "SalinasA_corrected.mat", DATA / "SalinasA_gt.mat"


def tool(name):
    path = Path(os.environ.get("ELM_TOOLS_DIR", "build/bin")) / name
    if not path.exists():
        pytest.skip(f"{name} not built at {path}")
    return str(path)


def run(*args):
    subprocess.run([str(a) for a in args], check=True, capture_output=True)


@pytest.fixture(scope="module")
def salinas(tmp_path_factory):
    """The scene as float64 with a few non-finite samples (also as .npy),
    and the files of the models elm-train trained on it: spatial features
    (its default), spectra only, and one-vs-one on the spatial features."""
    scipy_io = pytest.importorskip("scipy.io")
    work = tmp_path_factory.mktemp("salinas")
    cube = scipy_io.loadmat(IMAGE)["salinasA_corrected"].astype(np.float64)
    cube[5, 7, 0] = np.nan
    cube[40, 3, 100] = np.inf
    cube[82, 85, :] = np.nan
    np.save(work / "scene.npy", cube)
    models = {}
    for name, options in [("spatial", []), ("spectra", ["--spatial", "none"]),
                          ("ovo", ["--multiclass", "ovo"])]:
        models[name] = work / f"{name}.npz"
        run(tool("elm-train"), IMAGE, TRUTH, "--model", models[name], "--per-class", "40",
            "--seed", "11", "-n", "60", *options, "-q")
    return cube, work / "scene.npy", models


@pytest.mark.parametrize(
    "model, predict_args, kwargs, map_name",
    [
        pytest.param("spatial", [], {}, "map.npy", id="spatial"),
        pytest.param("spectra", [], {}, "map.npy", id="spectra"),
        pytest.param("spatial", ["--block-rows", "7"], {}, "map.npy", id="spatial-windows"),
        pytest.param("spatial", ["--smooth"], {"smooth": True}, "map.npy", id="smoothed"),
        pytest.param("spectra", [], {}, "map.tif", id="geotiff"),
        pytest.param("ovo", ["--block-rows", "7"], {}, "map.npy", id="one-vs-one-windows"),
    ],
)
def test_classify_image_gives_the_classes_of_elm_predicts_map(
    salinas, tmp_path, model, predict_args, kwargs, map_name
):
    cube, scene_file, models = salinas
    map_path = tmp_path / map_name
    run(tool("elm-predict"), models[model], scene_file, "--map", map_path, *predict_args, "-q")
    if map_path.suffix == ".npy":
        tools_map = np.load(map_path)
    else:
        rasterio = pytest.importorskip("rasterio")
        with rasterio.open(map_path) as src:
            tools_map = src.read(1)
    python_map = classify_image(elm_hsi.load(models[model]), cube, **kwargs)
    assert set(np.unique(python_map)) <= {0, 1, 10, 11, 12, 13, 14}
    assert python_map[82, 85] == 0 and python_map[5, 7] == 0
    np.testing.assert_array_equal(tools_map, python_map)


@pytest.mark.parametrize("model", ["spectra", "spatial", "ovo"])
def test_a_dask_cube_gives_the_classes_of_elm_predicts_map(salinas, tmp_path, model):
    da = pytest.importorskip("dask.array")
    cube, scene_file, models = salinas
    run(tool("elm-predict"), models[model], scene_file, "--map", tmp_path / "map.npy", "-q")
    lazy = classify_image(elm_hsi.load(models[model]), da.from_array(cube, chunks=(20, 30, -1)))
    np.testing.assert_array_equal(np.load(tmp_path / "map.npy"), lazy.compute())

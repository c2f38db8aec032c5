import io
import json
import os
import pickle
import shutil
import subprocess
import zipfile
from pathlib import Path

import numpy as np
import pytest
from conftest import spectra

import elm_hsi
from elm_hsi import ELMClassifier, classify_image


@pytest.mark.parametrize(
    "labels",
    [
        pytest.param([3, 7, 12], id="integers"),
        pytest.param([0, 1, 2], id="from-zero"),
        pytest.param(["grass", "road", "water"], id="strings"),
        pytest.param([1.0, 2.0, 4.0], id="floats"),
    ],
)
def test_saved_model_loads_with_the_same_classes_and_scores(tmp_path, labels):
    X, y = spectra(300, labels=np.array(labels))
    model = ELMClassifier(n_neurons=30, random_state=4).fit(X, y)
    model.save(tmp_path / "m.npz")
    again = elm_hsi.load(tmp_path / "m.npz")
    np.testing.assert_array_equal(again.classes_, model.classes_)
    np.testing.assert_array_equal(again.decision_function(X), model.decision_function(X))
    np.testing.assert_array_equal(again.predict(X), model.predict(X))
    for name in ("n_neurons", "activation", "solver", "scaling", "random_state"):
        assert getattr(again, name) == getattr(model, name)
    restored = pickle.loads(pickle.dumps(again))
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))


def test_file_holds_the_documented_members(tmp_path):
    X, y = spectra(200, labels=np.array([2, 5, 9]))
    model = ELMClassifier(n_neurons=20, alpha="auto", random_state=11).fit(X, y)
    model.save(tmp_path / "m.npz")
    with np.load(tmp_path / "m.npz") as f:
        np.testing.assert_array_equal(f["classes"], [2, 5, 9])
        assert f["input_weights"].shape == (20, X.shape[1])
        meta = json.loads(bytes(f["metadata"]).decode())
    assert meta["seed"] == 11 and meta["solver"] == "cholesky"
    assert meta["ridge"] == pytest.approx(model.ridge_)


def rewrite_member(src, dst, name, data):
    """A copy of the .npz at src with member `name` replaced by `data`."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
        for item in zin.infolist():
            if item.filename != name + ".npy":
                zout.writestr(item, zin.read(item.filename))
        if data is not None:
            buf = io.BytesIO()
            np.save(buf, data)
            zout.writestr(name + ".npy", buf.getvalue())


def version_2(meta):
    meta["format_version"] = 99
    return meta


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda src, dst: dst.write_bytes(src.read_bytes()[:200]), id="truncated"),
        pytest.param(lambda src, dst: dst.write_bytes(b"not a zip"), id="not-a-zip"),
        pytest.param(lambda src, dst: rewrite_member(src, dst, "biases", None), id="missing-member"),
        pytest.param(
            lambda src, dst: rewrite_member(src, dst, "biases", np.zeros(3)), id="wrong-shape"
        ),
        pytest.param(
            lambda src, dst: rewrite_member(
                src, dst, "metadata",
                np.frombuffer(
                    json.dumps(version_2(json.loads(bytes(np.load(src)["metadata"]).decode()))).encode(),
                    dtype=np.uint8,
                ),
            ),
            id="unknown-version",
        ),
    ],
)
def test_broken_files_raise_value_errors_naming_the_file(tmp_path, damage):
    X, y = spectra(100)
    ELMClassifier(n_neurons=10, random_state=0).fit(X, y).save(tmp_path / "good.npz")
    bad = tmp_path / "bad.npz"
    damage(tmp_path / "good.npz", bad)
    with pytest.raises(ValueError, match="bad.npz"):
        elm_hsi.load(bad)


def test_missing_file_is_named(tmp_path):
    with pytest.raises((ValueError, OSError), match="absent.npz"):
        elm_hsi.load(tmp_path / "absent.npz")


def tool(name):
    path = Path(os.environ.get("ELM_TOOLS_DIR", "build/bin")) / name
    if not path.exists():
        pytest.skip(f"{name} not built at {path}")
    return str(path)


@pytest.fixture
def scene_files(tmp_path, scene):
    cube, truth, model = scene
    np.save(tmp_path / "scene.npy", cube)
    np.save(tmp_path / "gt.npy", truth.astype(np.int32))
    return tmp_path / "scene.npy", tmp_path / "gt.npy"


def test_python_model_maps_the_same_classes_with_elm_predict(tmp_path, scene, scene_files):
    elm_predict = tool("elm-predict")
    cube, _, model = scene
    model.save(tmp_path / "py.npz")
    subprocess.run(
        [elm_predict, str(tmp_path / "py.npz"), str(scene_files[0]), "--map", str(tmp_path / "map.npy")],
        check=True, capture_output=True,
    )
    np.testing.assert_array_equal(np.load(tmp_path / "map.npy"), classify_image(model, cube))


def test_elm_train_model_classifies_in_python_as_elm_predict(tmp_path, scene, scene_files):
    elm_train, elm_predict = tool("elm-train"), tool("elm-predict")
    cube = scene[0]
    image, gt = map(str, scene_files)
    subprocess.run(
        [elm_train, image, gt, "--model", str(tmp_path / "cli.npz"), "--seed", "5", "--neurons", "30"],
        check=True, capture_output=True,
    )
    subprocess.run(
        [elm_predict, str(tmp_path / "cli.npz"), image, "--map", str(tmp_path / "map.npy")],
        check=True, capture_output=True,
    )
    model = elm_hsi.load(tmp_path / "cli.npz")
    assert model.random_state == 5 and model.n_neurons == 30
    np.testing.assert_array_equal(np.load(tmp_path / "map.npy"), classify_image(model, cube))

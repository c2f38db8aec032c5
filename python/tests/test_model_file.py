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


def test_a_directory_given_as_the_model_is_a_value_error_naming_it(tmp_path):
    with pytest.raises(ValueError, match=f"{tmp_path}: is a directory, not a model file"):
        elm_hsi.load(tmp_path)


@pytest.mark.parametrize(
    "labels, problem",
    [
        pytest.param(["a", "a"], "has \"a\" twice", id="twice"),
        pytest.param(["a", None], r"\[1\] is null, not a label", id="null"),
        pytest.param([[1], 2], r"\[0\] is \[1\], not a label", id="list"),
        pytest.param("ab", "is \"ab\", not a list of labels", id="text"),
        pytest.param(3, "is 3, not a list of labels", id="number"),
    ],
)
def test_crafted_class_labels_are_value_errors_naming_the_file(tmp_path, labels, problem):
    X, y = spectra(100, classes=2)
    ELMClassifier(n_neurons=10, random_state=0).fit(X, y).save(tmp_path / "good.npz")
    with zipfile.ZipFile(tmp_path / "good.npz") as z:
        members = {name: z.read(name) for name in z.namelist()}
    meta = json.loads(np.load(io.BytesIO(members["metadata.npy"])).tobytes())
    meta["extra"] = {"class_labels": labels}
    buf = io.BytesIO()
    text = json.dumps(meta).encode()
    np.save(buf, np.frombuffer(text, dtype=np.uint8))
    members["metadata.npy"] = buf.getvalue()
    with zipfile.ZipFile(tmp_path / "bad.npz", "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    with pytest.raises(ValueError, match=f"bad.npz: metadata 'class_labels' {problem}"):
        elm_hsi.load(tmp_path / "bad.npz")


@pytest.fixture
def saved_bytes(tmp_path):
    """A fitted model and the bytes of its file saved to a regular file."""
    X, y = spectra(100)
    model = ELMClassifier(n_neurons=10, random_state=0).fit(X, y)
    model.save(tmp_path / "plain.npz")
    return model, (tmp_path / "plain.npz").read_bytes()


def test_save_onto_a_link_replaces_the_file_it_names_and_keeps_the_link(tmp_path, saved_bytes):
    model, expected = saved_bytes
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "m.npz").write_bytes(b"old")
    (tmp_path / "link.npz").symlink_to(tmp_path / "real" / "m.npz")
    model.save(tmp_path / "link.npz")
    assert (tmp_path / "link.npz").is_symlink()
    assert (tmp_path / "real" / "m.npz").read_bytes() == expected
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["m.npz"]


def test_save_into_a_fifo_writes_through_it(tmp_path, saved_bytes):
    import threading

    model, expected = saved_bytes
    fifo = tmp_path / "m.fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    model.save(fifo)
    reader.join(timeout=30)
    assert not reader.is_alive()
    assert fifo.is_fifo()
    assert got == [expected]


def test_save_onto_a_device_writes_into_it_and_keeps_the_device(tmp_path, saved_bytes):
    import stat

    model, _ = saved_bytes
    node = tmp_path / "null"
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a second /dev/null
        os.close(os.open(node, os.O_WRONLY))
    except PermissionError:
        pytest.skip("creating and opening a device node needs root and a filesystem without nodev")
    model.save(node)
    assert stat.S_ISCHR(node.stat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["null", "plain.npz"]


def test_save_into_a_missing_folder_is_an_os_error_naming_the_file(tmp_path, saved_bytes):
    model, _ = saved_bytes
    with pytest.raises(OSError, match="absent/m.npz: its directory"):
        model.save(tmp_path / "absent" / "m.npz")

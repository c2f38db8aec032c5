"""Training labels from polygons: rasterised onto the scene's grid as
elm-train --training-vector does (reprojected, overlaps refused)."""

import os
import subprocess

import numpy as np
import pytest

fiona = pytest.importorskip("fiona")
rasterio = pytest.importorskip("rasterio")
from rasterio.transform import Affine  # noqa: E402
from rasterio.warp import transform_geom  # noqa: E402

from elm_hsi import Georeference, rasterize_vector, training_samples  # noqa: E402

TRANSFORM = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0)
UTM = "EPSG:32633"


def box(r0, r1, c0, c1):
    x0, y0 = TRANSFORM @ (c0, r0)
    x1, y1 = TRANSFORM @ (c1, r1)
    return {"type": "Polygon", "coordinates": [[(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]]}


def write_layer(path, features, crs="EPSG:4326"):
    schema = {"geometry": "Polygon", "properties": {"class": "int", "name": "str"}}
    with fiona.open(path, "w", driver="GPKG", crs=crs, schema=schema, layer="fields") as dst:
        for geometry, label, name in features:
            if crs != UTM:
                geometry = transform_geom(UTM, crs, geometry)
            dst.write(
                fiona.Feature.from_dict(
                    {"geometry": geometry, "properties": {"class": label, "name": name}}
                )
            )


FIELDS = [(box(1, 3, 1, 4), 2, "wheat"), (box(3, 6, 5, 8), 5, "water")]


def expected():
    labels = np.zeros((6, 8), dtype=np.int64)
    labels[1:3, 1:4] = 2
    labels[3:6, 5:8] = 5
    return labels


@pytest.mark.parametrize("crs", [UTM, "EPSG:4326", "EPSG:32632"])
def test_a_layer_in_any_crs_burns_the_expected_pixels(tmp_path, crs):
    path = tmp_path / "fields.gpkg"
    write_layer(path, FIELDS, crs)
    georef = Georeference(transform=TRANSFORM, crs=UTM)
    v = rasterize_vector(path, georef, (6, 8), "class", class_name_field="name")
    np.testing.assert_array_equal(v.labels, expected())
    assert v.class_names == {2: "wheat", 5: "water"}
    assert v.reprojected == (crs != UTM)
    assert set(np.unique(v.features[v.labels == 2])) != set(np.unique(v.features[v.labels == 5]))
    assert (v.features[v.labels == 0] == -1).all()
    cube = np.arange(6 * 8 * 3, dtype=float).reshape(6, 8, 3)
    X, y = training_samples(cube, path, georef=georef, class_field="class")
    assert X.shape == (6 + 9, 3) and sorted(set(y)) == [2, 5]


@pytest.mark.parametrize(
    "features, crs, scene_crs, problem",
    [
        ([(box(0, 3, 0, 3), 1, "a"), (box(2, 5, 2, 5), 2, "b")], UTM, UTM,
         "1 pixel lies inside features of two classes, the first at row 2, column 2"),
        ([(box(0, 1, 0, 1), 1, "a")], "EPSG:4326", None, "the scene's is none"),
        ([(box(0, 1, 0, 1), 0, "a")], UTM, UTM, "has class 0"),
        ([(box(0, 1, 0, 1), 1, "a"), (box(2, 3, 2, 3), 1, "b")], UTM, UTM,
         "class 1 is named 'a'"),
    ],
    ids=["overlap", "no-crs", "class-0", "named-twice"],
)
def test_refusals_say_why(tmp_path, features, crs, scene_crs, problem):
    path = tmp_path / "f.gpkg"
    write_layer(path, features, crs)
    with pytest.raises(ValueError, match=problem):
        rasterize_vector(path, Georeference(transform=TRANSFORM, crs=scene_crs), (6, 8), "class",
                         class_name_field="name")


def test_the_same_pixels_as_elm_train(tmp_path):
    """elm-train --training-vector and rasterize_vector burn the same pixels."""
    tools = os.environ.get("ELM_TOOLS_DIR")
    if not tools or not os.path.exists(os.path.join(tools, "elm-train")):
        pytest.skip("ELM_TOOLS_DIR names no built elm-train")
    from elm_hsi import load

    write_layer(tmp_path / "fields.gpkg", FIELDS)
    rng = np.random.default_rng(0)
    with rasterio.open(tmp_path / "scene.tif", "w", driver="GTiff", width=8, height=6, count=4,
                       dtype="float64", crs=UTM, transform=TRANSFORM) as dst:
        dst.write(rng.random((4, 6, 8)))
    subprocess.run(
        [os.path.join(tools, "elm-train"), "scene.tif", "--training-vector", "fields.gpkg",
         "--class-field", "class", "--fraction", "1", "--model", "m.npz", "--neurons", "5",
         "--seed", "1", "-q"],
        cwd=tmp_path, check=True, capture_output=True,
    )
    np.testing.assert_array_equal(load(tmp_path / "m.npz").training_pixels_, expected() != 0)

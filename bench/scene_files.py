#!/usr/bin/env python3
"""Writes a scene dumped by `elm_run_bench --dump DIR` as the files a user
hands to elm-classify: NumPy (.npy, C order, rows x columns x bands),
ENVI (band-sequential doubles with their .hdr) and GeoTIFF (made from the
ENVI files by gdal_translate, pixel-interleaved as it writes by default).

    scene_files.py DIR      # writes DIR/{npy,envi,tiff}/{image,gt}.*

Prints one line per format: "FORMAT IMAGE GROUND_TRUTH".
"""
import os
import subprocess
import sys

import numpy as np

ENVI_HEADER = """ENVI
samples = {cols}
lines = {rows}
bands = {bands}
header offset = 0
file type = ENVI Standard
data type = 5
interleave = bsq
byte order = 0
"""


def main():
    d = sys.argv[1]
    cols, rows, bands, _ = map(int, open(os.path.join(d, "meta.txt")).read().split())
    planes = np.fromfile(os.path.join(d, "samples.f64"), dtype=np.float64)
    labels = np.fromfile(os.path.join(d, "labels.f64"), dtype=np.float64).reshape(rows, cols)
    planes = planes.reshape(bands, rows, cols)

    npy = os.path.join(d, "npy")
    os.makedirs(npy, exist_ok=True)
    np.save(os.path.join(npy, "image.npy"), np.ascontiguousarray(planes.transpose(1, 2, 0)))
    np.save(os.path.join(npy, "gt.npy"), labels)
    print("npy", os.path.join(npy, "image.npy"), os.path.join(npy, "gt.npy"))

    envi = os.path.join(d, "envi")
    os.makedirs(envi, exist_ok=True)
    for name, data, b in (("image", planes, bands), ("gt", labels, 1)):
        data.astype("<f8").tofile(os.path.join(envi, name + ".bsq"))
        with open(os.path.join(envi, name + ".hdr"), "w") as f:
            f.write(ENVI_HEADER.format(cols=cols, rows=rows, bands=b))
    print("envi", os.path.join(envi, "image.bsq"), os.path.join(envi, "gt.bsq"))

    tiff = os.path.join(d, "tiff")
    os.makedirs(tiff, exist_ok=True)
    for name in ("image", "gt"):
        subprocess.run(["gdal_translate", "-q", "-of", "GTiff", os.path.join(envi, name + ".bsq"),
                        os.path.join(tiff, name + ".tif")], check=True)
    print("tiff", os.path.join(tiff, "image.tif"), os.path.join(tiff, "gt.tif"))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the bundled Salinas-A scene as the files a GIS user has: a GeoTIFF
and an ENVI image (data file and .hdr) of the 204 bands, and a GeoTIFF of the
labels (0 = unlabelled), all with one georeference (UTM zone 10N, 3.7 m
pixels; illustrative: the MATLAB files carry none).

Usage: python scripts/salinasA-rasters.py OUTDIR   (the project's venv has
scipy and rasterio: .venv/bin/python)
"""

import os
import sys

import numpy as np
import rasterio
import scipy.io
from rasterio.transform import from_origin

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "salinasA")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    cube = scipy.io.loadmat(os.path.join(DATA, "SalinasA_corrected.mat"))["salinasA_corrected"]
    labels = scipy.io.loadmat(os.path.join(DATA, "SalinasA_gt.mat"))["salinasA_gt"].astype(np.uint8)
    rows, cols, bands = cube.shape
    georef = dict(crs="EPSG:32610", transform=from_origin(615000.0, 4062000.0, 3.7, 3.7),
                  width=cols, height=rows)
    bands_first = np.moveaxis(cube, 2, 0)
    for name, driver in (("salinasA.tif", "GTiff"), ("salinasA.img", "ENVI")):
        with rasterio.open(os.path.join(out, name), "w", driver=driver, count=bands,
                           dtype=cube.dtype, **georef) as f:
            f.write(bands_first)
    with rasterio.open(os.path.join(out, "salinasA-labels.tif"), "w", driver="GTiff", count=1,
                       dtype=labels.dtype, **georef) as f:
        f.write(labels, 1)
    print(f"{out}: salinasA.tif, salinasA.img (+ .hdr), salinasA-labels.tif "
          f"({rows} rows x {cols} columns x {bands} bands)")


if __name__ == "__main__":
    main()

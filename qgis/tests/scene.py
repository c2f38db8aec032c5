"""The test scene: the bundled Salinas-A scene as georeferenced GeoTIFFs
(image and labels), as a QGIS user would hold it, and polygons over it."""
import os

import numpy as np
import scipy.io
from osgeo import gdal, ogr, osr

# A made-up placement: UTM zone 10 N, 3.7 m pixels.
EPSG = 32610
ORIGIN = (600000.0, 4060000.0)
PIXEL = 3.7


def _write(path, array, data_type):
    bands = 1 if array.ndim == 2 else array.shape[2]
    ds = gdal.GetDriverByName('GTiff').Create(path, array.shape[1], array.shape[0], bands,
                                              data_type, ['COMPRESS=DEFLATE'])
    ds.SetGeoTransform((ORIGIN[0], PIXEL, 0.0, ORIGIN[1], 0.0, -PIXEL))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(EPSG)
    ds.SetProjection(srs.ExportToWkt())
    for b in range(bands):
        ds.GetRasterBand(b + 1).WriteArray(array if bands == 1 else array[:, :, b])
    ds = None


def write_scene(data_dir, folder, bands=None):
    """(image.tif, labels.tif) in folder; bands keeps the first bands only."""
    image = scipy.io.loadmat(os.path.join(data_dir, 'salinasA', 'SalinasA_corrected.mat'))
    labels = scipy.io.loadmat(os.path.join(data_dir, 'salinasA', 'SalinasA_gt.mat'))
    cube = image['salinasA_corrected']
    if bands is not None:
        cube = cube[:, :, :bands]
    stem = 'image' if bands is None else f'image{bands}'
    image_path = os.path.join(folder, stem + '.tif')
    labels_path = os.path.join(folder, 'labels.tif')
    _write(image_path, np.ascontiguousarray(cube), gdal.GDT_Int16)
    if not os.path.exists(labels_path):
        _write(labels_path, labels['salinasA_gt'], gdal.GDT_Byte)
    return image_path, labels_path


def labels_array(labels_path):
    ds = gdal.Open(labels_path)  # kept while the band is read
    return ds.GetRasterBand(1).ReadAsArray()


def squares(labels, size=4, per_class=2):
    """Up to per_class squares of size x size pixels per class, each wholly
    inside that class and apart from the others: [(class, row, col)]."""
    taken = np.zeros(labels.shape, bool)
    found = []
    for value in sorted(int(v) for v in np.unique(labels) if v):
        count = 0
        for row in range(0, labels.shape[0] - size, size):
            for col in range(0, labels.shape[1] - size, size):
                block = labels[row:row + size, col:col + size]
                if count < per_class and (block == value).all() and not taken[
                        max(0, row - 1):row + size + 1, max(0, col - 1):col + size + 1].any():
                    taken[row:row + size, col:col + size] = True
                    found.append((value, row, col))
                    count += 1
    return found


def write_polygons(path, labels, class_field='class', name_field='name', size=4):
    """A GeoPackage of square polygons over pixels of one class each."""
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(EPSG)
    ds = ogr.GetDriverByName('GPKG').CreateDataSource(path)
    layer = ds.CreateLayer('fields', srs, ogr.wkbPolygon)
    if class_field:
        layer.CreateField(ogr.FieldDefn(class_field, ogr.OFTInteger))
    layer.CreateField(ogr.FieldDefn(name_field, ogr.OFTString))
    for value, row, col in squares(labels, size):
        x0, y0 = ORIGIN[0] + col * PIXEL, ORIGIN[1] - row * PIXEL
        x1, y1 = x0 + size * PIXEL, y0 - size * PIXEL
        ring = ogr.Geometry(ogr.wkbLinearRing)
        for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)):
            ring.AddPoint_2D(x, y)
        polygon = ogr.Geometry(ogr.wkbPolygon)
        polygon.AddGeometry(ring)
        feature = ogr.Feature(layer.GetLayerDefn())
        if class_field:
            feature.SetField(class_field, value)
        feature.SetField(name_field, f'crop {value}')
        feature.SetGeometry(polygon)
        layer.CreateFeature(feature)
    ds = None
    return path

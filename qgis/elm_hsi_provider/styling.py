"""The class map's style when QGIS loads it: one entry per class of the
model, in the colour and with the name the tool wrote into the GeoTIFF
(its colour table and category names)."""
from osgeo import gdal
from qgis.core import QgsPalettedRasterRenderer, QgsProcessingLayerPostProcessorInterface
from qgis.PyQt.QtGui import QColor

# QGIS holds post-processors by pointer only: keep them alive here.
_kept = []


def map_classes(map_path, report):
    """[(value, (r, g, b, a), label)] for the classes of the report's model,
    as the map file stores them."""
    models = report.get('models') or []
    values = models[0].get('classes', []) if models else []
    dataset = gdal.Open(map_path)
    if dataset is None:
        return []
    band = dataset.GetRasterBand(1)
    table = band.GetColorTable()
    names = band.GetCategoryNames() or []
    classes = []
    for value in values:
        value = int(value)
        if table is not None and 0 <= value < table.GetCount():
            colour = tuple(table.GetColorEntry(value))
        else:
            colour = (128, 128, 128, 255)
        name = names[value] if 0 <= value < len(names) and names[value] else f'class {value}'
        classes.append((value, colour, name))
    return classes


class ClassMapStyle(QgsProcessingLayerPostProcessorInterface):
    def __init__(self, classes):
        super().__init__()
        self.classes = classes

    def postProcessLayer(self, layer, context, feedback):  # noqa: N802
        entries = [QgsPalettedRasterRenderer.Class(value, QColor(*colour), label)
                   for value, colour, label in self.classes]
        layer.setRenderer(QgsPalettedRasterRenderer(layer.dataProvider(), 1, entries))
        layer.triggerRepaint()


def style_class_map(context, map_path, report, feedback):
    classes = map_classes(map_path, report)
    if not classes:
        return
    style = ClassMapStyle(classes)
    _kept.append(style)
    context.layerToLoadOnCompletionDetails(map_path).setPostProcessor(style)

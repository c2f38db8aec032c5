#!/usr/bin/env python3
"""Makes the QGIS page's pictures (docs/images/qgis-*.png): the training
dialog and a class map styled by the provider. Needs a display: run it
under Xvfb, from the source tree, after a build:

    xvfb-run -a -s '-screen 0 1280x1024x24' /usr/bin/python3 qgis/screenshots.py build
"""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.dirname(here)
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, 'build'))
images = os.path.join(source, 'docs', 'images')
sys.path[:0] = [os.path.join(build, 'qgis', 'plugins'), os.path.join(here, 'tests'),
                '/usr/share/qgis/python/plugins']
os.environ['PATH'] = os.path.join(build, 'bin') + os.pathsep + os.environ['PATH']

import scene  # noqa: E402
from qgis.core import (QgsApplication, QgsMapRendererCustomPainterJob,  # noqa: E402
                       QgsMapSettings, QgsProject, QgsRasterLayer, QgsVectorLayer)
from qgis.PyQt.QtCore import QSize  # noqa: E402
from qgis.PyQt.QtGui import QColor, QFont, QImage, QPainter  # noqa: E402

QgsApplication.setPrefixPath('/usr', True)
app = QgsApplication([], True)
app.initQgis()
from processing.core.Processing import Processing  # noqa: E402

Processing.initialize()
from elm_hsi_provider.provider import ElmHsiProvider  # noqa: E402
from elm_hsi_provider.styling import ClassMapStyle, map_classes  # noqa: E402

provider = ElmHsiProvider()
QgsApplication.processingRegistry().addProvider(provider)

work = tempfile.mkdtemp(prefix='elm-qgis-shots-')
image, labels = scene.write_scene(os.path.join(source, 'data'), work)
model, classes_map, report = (os.path.join(work, n) for n in ('model.npz', 'map.tif', 'map.json'))
classes = os.path.join(work, 'classes.csv')
with open(classes, 'w') as f:
    f.write('value,name\n1,Broccoli green weeds 1\n10,Corn senesced green weeds\n'
            '11,Lettuce romaine 4 weeks\n12,Lettuce romaine 5 weeks\n'
            '13,Lettuce romaine 6 weeks\n14,Lettuce romaine 7 weeks\n')
subprocess.run(['elm-train', image, labels, '--model', model, '--seed', '1', '--classes', classes],
               check=True, capture_output=True)
subprocess.run(['elm-predict', model, image, '--map', classes_map, '--report', report],
               check=True, capture_output=True)

fields = scene.write_polygons(os.path.join(work, 'fields.gpkg'), scene.labels_array(labels))
image_layer = QgsRasterLayer(image, 'Salinas-A')
fields_layer = QgsVectorLayer(fields, 'training fields')
QgsProject.instance().addMapLayers([image_layer, fields_layer])


def training_dialog():
    from processing.gui.AlgorithmDialog import AlgorithmDialog
    algorithm = QgsApplication.processingRegistry().createAlgorithmById('elm_hsi:train')
    dialog = AlgorithmDialog(algorithm, False, None)
    dialog.setParameters({'INPUT': image_layer, 'TRAINING_VECTOR': fields_layer,
                          'CLASS_FIELD': 'class', 'NAME_FIELD': 'name', 'SPLIT': 2,
                          'NEURONS': 500, 'SEED': 1, 'RIDGE': 'auto',
                          'OUTPUT_MODEL': os.path.join(os.path.expanduser('~'), 'salinas.npz')})
    dialog.setMinimumSize(900, 1130)
    dialog.show()
    for _ in range(20):
        app.processEvents()
    dialog.grab().save(os.path.join(images, 'qgis-train-dialog.png'))
    dialog.close()


def styled_map():
    import json
    with open(report) as f:
        classes = map_classes(classes_map, json.load(f))
    layer = QgsRasterLayer(classes_map, 'ELM classes')
    ClassMapStyle(classes).postProcessLayer(layer, None, None)
    scale = 5
    width, height = layer.width() * scale, layer.height() * scale
    settings = QgsMapSettings()
    settings.setLayers([layer])
    settings.setExtent(layer.extent())
    settings.setOutputSize(QSize(width, height))
    settings.setDestinationCrs(layer.crs())
    legend = 300
    picture = QImage(width + legend, height, QImage.Format_ARGB32)
    picture.fill(QColor('white'))
    painter = QPainter(picture)
    job = QgsMapRendererCustomPainterJob(settings, painter)
    job.start()
    job.waitForFinished()
    painter.setFont(QFont('DejaVu Sans', 10))
    for i, entry in enumerate(layer.renderer().classes()):
        y = 16 + 26 * i
        painter.fillRect(width + 16, y, 20, 16, entry.color)
        painter.setPen(QColor('black'))
        painter.drawRect(width + 16, y, 20, 16)
        painter.drawText(width + 46, y + 13, f'{int(entry.value)}  {entry.label}')
    painter.end()
    picture.save(os.path.join(images, 'qgis-class-map.png'))


os.makedirs(images, exist_ok=True)
training_dialog()
styled_map()
QgsProject.instance().clear()
print('written:', *(os.path.join(images, n) for n in ('qgis-train-dialog.png', 'qgis-class-map.png')))

"""The provider inside a QGIS process (as the desktop runs it): the tools'
progress lines read, cancellation stopping the tool with nothing written,
and the class map's style taken from the map the tool wrote."""
import os
import sys
import unittest

import support
from support import path, tool

_app = None
_provider = None


def setUpModule():  # noqa: N802
    global _app, _provider
    ws = support.workspace()
    # The run's own profile and settings, the tools on PATH.
    for key in ('PATH', 'HOME', 'XDG_RUNTIME_DIR'):
        os.environ[key] = ws['env'][key]
    sys.path[:0] = [support.PLUGINS, '/usr/share/qgis/python/plugins']
    from qgis.core import QgsApplication
    QgsApplication.setPrefixPath('/usr', True)
    _app = QgsApplication([], False)
    _app.initQgis()
    from processing.core.Processing import Processing
    Processing.initialize()
    from elm_hsi_provider.provider import ElmHsiProvider
    _provider = ElmHsiProvider()
    assert QgsApplication.processingRegistry().addProvider(_provider)


def run(algorithm_id, parameters, feedback):
    from qgis.core import QgsApplication, QgsProcessingContext
    algorithm = QgsApplication.processingRegistry().createAlgorithmById(algorithm_id)
    context = QgsProcessingContext()
    return algorithm.run(parameters, context, feedback)


class ProgressLines(unittest.TestCase):
    def test_progress_of_each_form(self):
        from elm_hsi_provider.tools import progress_of
        cases = [('rows 10/80  1.20 Mpixel/s  3 s left', 12.5), ('rows 0/0', 0.0),
                 ('0...10...20...30', 30.0), ('0...10...20...30...40...50...60...70...80...90...'
                                             '100 - done.', 100.0), ('0', 0.0), ('1.000', None),
                 ('OA 0.9959  AA 0.9942', None), ('      1        196     99.49%', None),
                 ('seed 1, cholesky, ridge 1e-08: training accuracy 1.0000', None)]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(progress_of(line), expected)

    def test_a_redrawn_line_gives_progress_and_messages_stay_whole(self):
        from elm_hsi_provider.tools import _Stream
        lines, progress = [], []
        stream = _Stream(lines.append, progress.append)
        # As a terminal receives them: redraws of one line, a message cut
        # between two reads, a multibyte character cut too.
        for chunk in (b'\r\x1b[Krows 1/4  0.1 Mpixel/s', b'\r\x1b[Krows 2/4  0.1 Mpixel/s\r\x1b[K',
                      b'classified 7138 pix', b'els \xc3', b'\xa9\r\n0...10..', b'.20...'):
            stream.feed(chunk)
        stream.feed(b'', final=True)
        self.assertEqual(lines, ['classified 7138 pixels \u00e9'])
        self.assertEqual(progress[:2], [25.0, 50.0])
        self.assertEqual(progress[-1], 20.0)


class LiveProgress(unittest.TestCase):
    def test_classifying_moves_the_progress_bar_to_the_end(self):
        ws = support.workspace()
        tool('elm-train', ws['image'], ws['labels'], '--model', path('p.npz'), '--neurons', '20',
             '--seed', '3')
        feedback = Feedback(None)
        progress = []
        feedback.progressChanged.connect(progress.append)
        results, ok = run('elm_hsi:classify', {'INPUT': ws['image'], 'MODELS': [path('p.npz')],
                                               'OUTPUT': path('p.tif')}, feedback)
        self.assertTrue(ok, feedback.errors)
        self.assertEqual(progress, sorted(progress))
        self.assertEqual(progress[-1], 100.0, progress)
        # Not the framework's doing: nothing moves the bar without the tool's line.
        silent = Feedback(None)
        moved = []
        silent.progressChanged.connect(moved.append)
        results, ok = run('elm_hsi:evaluate', {'MAP': path('p.tif'), 'REFERENCE_RASTER': ws['labels'],
                                               'OUTPUT_REPORT': path('p.json')}, silent)
        self.assertTrue(ok, silent.errors)
        self.assertEqual(moved, [])
        # The progress line itself is not a message.
        self.assertFalse(any('...' in line for line in feedback.lines), feedback.lines)


class Feedback:
    """A feedback that cancels once the tool has printed a given line."""

    def __new__(cls, cancel_on):
        from qgis.core import QgsProcessingFeedback

        class Cancelling(QgsProcessingFeedback):
            def __init__(self):
                super().__init__()
                self.lines = []
                self.errors = []

            def pushConsoleInfo(self, text):  # noqa: N802
                self.lines.append(text)
                if cancel_on and text.startswith(cancel_on):
                    self.cancel()

            def reportError(self, text, fatalError=False):  # noqa: N802,N803
                self.errors.append(text)

        return Cancelling()


def tool_processes(marker):
    """Process ids whose command line holds marker."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                if marker.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


class Cancellation(unittest.TestCase):
    def test_cancelling_training_stops_the_tool_and_leaves_no_file(self):
        ws = support.workspace()
        folder = path('cancelled')
        os.makedirs(folder)
        # Cancelled as soon as the labels are read: the training (large on
        # purpose) has not ended, the model's temporary exists.
        feedback = Feedback('labels:')
        results, ok = run('elm_hsi:train', {
            'INPUT': ws['image'], 'TRAINING_RASTER': ws['labels'], 'NEURONS': 3000, 'SEED': 1,
            'OUTPUT_MODEL': os.path.join(folder, 'm.npz'),
            'OUTPUT_REPORT': os.path.join(folder, 'm.json')}, feedback)
        self.assertFalse(ok)
        self.assertTrue(any('Cancelled' in e for e in feedback.errors), feedback.errors)
        self.assertTrue(any('elm-train: terminated (SIGTERM)' in l for l in feedback.lines),
                        feedback.lines)
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(tool_processes(folder), [])

    def test_without_cancelling_the_same_run_writes_its_model(self):
        ws = support.workspace()
        feedback = Feedback(None)
        results, ok = run('elm_hsi:train', {
            'INPUT': ws['image'], 'TRAINING_RASTER': ws['labels'], 'NEURONS': 40, 'SEED': 1,
            'OUTPUT_MODEL': path('uncancelled.npz')}, feedback)
        self.assertTrue(ok, feedback.errors)
        self.assertEqual(results['OUTPUT_MODEL'], path('uncancelled.npz'))
        self.assertTrue(any(l.startswith('labels:') for l in feedback.lines))


class ToolsFolder(unittest.TestCase):
    """The provider's folder setting, before PATH."""

    def setUp(self):  # noqa: N802
        from processing.core.ProcessingConfig import ProcessingConfig
        from elm_hsi_provider.provider import TOOLS_FOLDER
        self.set = lambda value: ProcessingConfig.setSettingValue(TOOLS_FOLDER, value)
        self.path = os.environ['PATH']
        self.addCleanup(self.set, '')
        self.addCleanup(os.environ.__setitem__, 'PATH', self.path)

    def train(self, name):
        ws = support.workspace()
        feedback = Feedback(None)
        results, ok = run('elm_hsi:train', {
            'INPUT': ws['image'], 'TRAINING_RASTER': ws['labels'], 'NEURONS': 10, 'SEED': 1,
            'OUTPUT_MODEL': path(name)}, feedback)
        return ok, feedback

    def test_a_folder_without_the_tools_is_named(self):
        os.makedirs(path('no-tools'), exist_ok=True)
        self.set(path('no-tools'))
        ok, feedback = self.train('no-tools.npz')
        self.assertFalse(ok)
        self.assertTrue(any('elm-train is not in the folder set in the ELM hyperspectral provider '
                            'settings (' + path('no-tools') + ')' in e for e in feedback.errors),
                        feedback.errors)
        self.assertFalse(os.path.exists(path('no-tools.npz')))

    def test_the_folder_is_used_when_the_tools_are_not_on_path(self):
        os.environ['PATH'] = os.pathsep.join(
            p for p in self.path.split(os.pathsep) if os.path.abspath(p) != os.path.abspath(support.TOOLS))
        self.set(support.TOOLS)
        ok, feedback = self.train('from-folder.npz')
        self.assertTrue(ok, feedback.errors)
        self.assertTrue(os.path.isfile(path('from-folder.npz')))


class Styling(unittest.TestCase):
    def test_the_loaded_map_shows_the_model_classes_in_the_maps_colours(self):
        """Classified and loaded as the desktop does: one style entry per class
        of the model, in the colour and with the name the map file holds."""
        import json

        from osgeo import gdal
        from processing.gui.Postprocessing import handleAlgorithmResults
        from qgis.core import (QgsApplication, QgsPalettedRasterRenderer, QgsProcessingContext,
                               QgsProcessingOutputLayerDefinition, QgsProject)
        ws = support.workspace()
        with open(path('s-classes.csv'), 'w') as f:
            f.write('value,name,colour\n1,Broccoli weeds,#ff0000\n10,Corn,#00ff00\n'
                    '11,Lettuce 4 weeks\n14,Lettuce 7 weeks,#123456\n')
        tool('elm-train', ws['image'], ws['labels'], '--model', path('s.npz'), '--neurons', '30',
             '--seed', '2', '--classes', path('s-classes.csv'))
        project = QgsProject.instance()
        parameters = {'INPUT': ws['image'], 'MODELS': [path('s.npz')],
                      'OUTPUT': QgsProcessingOutputLayerDefinition(path('s.tif'), project),
                      'OUTPUT_REPORT': path('s.json')}
        context = QgsProcessingContext()
        context.setProject(project)
        feedback = Feedback(None)
        algorithm = QgsApplication.processingRegistry().createAlgorithmById('elm_hsi:classify')
        self.assertTrue(algorithm.prepare(parameters, context, feedback))
        algorithm.runPrepared(parameters, context, feedback)
        algorithm.postProcess(context, feedback)
        handleAlgorithmResults(algorithm, context, feedback, False, parameters)
        layers = [l for l in project.mapLayers().values() if l.source() == path('s.tif')]
        self.assertEqual(len(layers), 1)
        renderer = layers[0].renderer()
        self.assertIsInstance(renderer, QgsPalettedRasterRenderer)

        with open(path('s.json')) as f:
            model_classes = json.load(f)['models'][0]['classes']
        ds = gdal.Open(path('s.tif'))
        table = ds.GetRasterBand(1).GetColorTable()
        names = ds.GetRasterBand(1).GetCategoryNames() or []
        self.assertEqual([int(c.value) for c in renderer.classes()], model_classes)
        for entry in renderer.classes():
            value = int(entry.value)
            self.assertEqual(entry.color.getRgb(), tuple(table.GetColorEntry(value)))
            expected = names[value] if value < len(names) and names[value] else f'class {value}'
            self.assertEqual(entry.label, expected)
        labels = {int(c.value): c.label for c in renderer.classes()}
        self.assertEqual((labels[1], labels[10], labels[14]),
                         ('Broccoli weeds', 'Corn', 'Lettuce 7 weeks'))
        self.assertEqual(renderer.classes()[0].color.name(), '#ff0000')
        project.removeAllMapLayers()


if __name__ == '__main__':
    unittest.main()

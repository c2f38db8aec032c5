"""The provider through qgis_process, as a user or a script runs it: its
algorithms listed, train -> classify -> evaluate giving what the tools give
run directly, and bad inputs ending with the tool's message and no output."""
import csv
import json
import os
import subprocess
import unittest

import numpy as np

import scene
import support
from support import path, qgis_run, tool


def setUpModule():  # noqa: N802
    support.workspace()


class Listing(unittest.TestCase):
    def test_the_three_algorithms_are_listed(self):
        done = subprocess.run([support.qgis_process_command(), 'list'],
                              env=support.workspace()['env'], capture_output=True, text=True,
                              check=True)
        for line in ('elm_hsi:train\tTrain ELM model', 'elm_hsi:classify\tClassify with ELM model',
                     'elm_hsi:evaluate\tEvaluate classification'):
            self.assertIn(line, done.stdout)


class Workflow(unittest.TestCase):
    """Each step through QGIS and the same step by the tool: equal outputs."""

    @classmethod
    def setUpClass(cls):  # noqa: N802
        ws = support.workspace()
        cls.image, cls.labels = ws['image'], ws['labels']
        classes = path('classes.csv')
        with open(classes, 'w') as f:
            f.write('value,name,colour\n1,Broccoli weeds,#ff0000\n10,Corn,#00ff00\n'
                    '11,Lettuce 4 weeks\n12,Lettuce 5 weeks\n13,Lettuce 6 weeks\n'
                    '14,Lettuce 7 weeks,#123456\n')
        cls.train_options = dict(NEURONS=80, SEED=11, SCALING=2, RIDGE='1e-6', CLASS_TABLE=classes)
        status, cls.trained, err = qgis_run(
            'train', INPUT=cls.image, TRAINING_RASTER=cls.labels, OUTPUT_MODEL=path('q.npz'),
            OUTPUT_REPORT=path('q-train.json'), **cls.train_options)
        assert status == 0, err
        tool('elm-train', cls.image, cls.labels, '--model', path('t.npz'), '--neurons', '80',
             '--seed', '11', '--scaling', 'band', '--ridge', '1e-6', '--classes', classes,
             '--report', path('t-train.json'))

    def test_train_writes_the_tools_model(self):
        self.assertEqual(self.trained['OUTPUT_MODEL'], path('q.npz'))
        q_arrays, q_meta = support.model_contents(path('q.npz'))
        t_arrays, t_meta = support.model_contents(path('t.npz'))
        self.assertEqual(sorted(q_arrays), sorted(t_arrays))
        for key in t_arrays:
            np.testing.assert_array_equal(q_arrays[key], t_arrays[key], err_msg=key)
        self.assertEqual(q_meta, t_meta)
        with open(path('q-train.json')) as f:
            report = json.load(f)
        self.assertEqual(report['tool'], 'elm-train')

    def test_empty_parameters_keep_the_tools_defaults(self):
        status, _, err = qgis_run('train', INPUT=self.image, TRAINING_RASTER=self.labels,
                                  SEED=4, OUTPUT_MODEL=path('q-defaults.npz'))
        self.assertEqual(status, 0, err)
        tool('elm-train', self.image, self.labels, '--seed', '4', '--model', path('t-defaults.npz'))
        q_arrays, q_meta = support.model_contents(path('q-defaults.npz'))
        t_arrays, t_meta = support.model_contents(path('t-defaults.npz'))
        for key in t_arrays:
            np.testing.assert_array_equal(q_arrays[key], t_arrays[key], err_msg=key)
        self.assertEqual(q_meta, t_meta)

    def test_classify_then_evaluate_equal_the_tools(self):
        status, classified, err = qgis_run('classify', INPUT=self.image, MODELS=path('t.npz'),
                                           OUTPUT=path('q-map.tif'))
        self.assertEqual(status, 0, err)
        self.assertEqual(classified['OUTPUT'], path('q-map.tif'))
        tool('elm-predict', path('t.npz'), self.image, '--map', path('t-map.tif'))
        q_map, t_map = support.raster_array(path('q-map.tif')), support.raster_array(path('t-map.tif'))
        np.testing.assert_array_equal(q_map, t_map)
        self.assertGreater(len(np.unique(q_map)), 3)

        # Scored on the test pixels only: the model's training pixels left out.
        status, evaluated, err = qgis_run(
            'evaluate', MAP=path('q-map.tif'), REFERENCE_RASTER=self.labels, MODEL=path('t.npz'),
            OUTPUT_REPORT=path('q-eval.json'), CONFUSION=path('q-confusion.csv'),
            TABLE=path('q-classes.csv'))
        self.assertEqual(status, 0, err)
        tool('elm-predict', '--evaluate', path('t-map.tif'), '--ground-truth', self.labels,
             '--model', path('t.npz'), '--report', path('t-eval.json'),
             '--confusion', path('t-confusion.csv'))
        with open(path('q-confusion.csv')) as q, open(path('t-confusion.csv')) as t:
            self.assertEqual(q.read(), t.read())
        with open(path('q-eval.json')) as f:
            q_report = json.load(f)
        with open(path('t-eval.json')) as f:
            t_report = json.load(f)
        for key in ('accuracy', 'classes', 'confusion_matrix', 'evaluated_on'):
            self.assertEqual(q_report[key], t_report[key], key)
        self.assertEqual(evaluated['OA'], t_report['accuracy']['OA'])
        self.assertEqual(evaluated['KAPPA'], t_report['accuracy']['Kappa'])
        with open(path('q-classes.csv'), newline='') as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([int(r['class']) for r in rows], [c['class'] for c in t_report['classes']])
        for row, figures in zip(rows, t_report['classes']):
            self.assertEqual(int(row['correct']), figures['correct'])
            self.assertAlmostEqual(float(row['f1']), figures['f1'], places=12)

    def test_smoothed_map_probabilities_and_confidence_equal_the_tool(self):
        names = ('map', 'probabilities', 'confidence')
        status, classified, err = qgis_run(
            'classify', INPUT=self.image, MODELS=path('t.npz'), SMOOTH='true',
            **{key: path(f'qs-{n}.tif') for key, n in zip(('OUTPUT', 'PROBABILITIES', 'CONFIDENCE'),
                                                          names)})
        self.assertEqual(status, 0, err)
        self.assertEqual(classified['CONFIDENCE'], path('qs-confidence.tif'))
        tool('elm-predict', path('t.npz'), self.image, '--smooth', '--map', path('ts-map.tif'),
             '--probabilities', path('ts-probabilities.tif'),
             '--confidence', path('ts-confidence.tif'))
        for n in names:
            np.testing.assert_array_equal(support.raster_array(path(f'qs-{n}.tif')),
                                          support.raster_array(path(f'ts-{n}.tif')), err_msg=n)
        tool('elm-predict', path('t.npz'), self.image, '--map', path('ts-plain.tif'))
        smoothed = support.raster_array(path('qs-map.tif'))
        plain = support.raster_array(path('ts-plain.tif'))
        self.assertFalse((smoothed == plain).all())

    def test_several_models_are_scored_together(self):
        tool('elm-train', self.image, self.labels, '--model', path('t2.npz'), '--neurons', '80',
             '--seed', '12')
        models = [path('t.npz'), path('t2.npz')]
        status, _, err = qgis_run('classify', INPUT=self.image, MODELS=models,
                                  REFERENCE=self.labels, OUTPUT='', OUTPUT_REPORT=path('q-runs.json'))
        self.assertEqual(status, 0, err)
        tool('elm-predict', *models, self.image, '--ground-truth', self.labels,
             '--report', path('t-runs.json'))
        with open(path('q-runs.json')) as f:
            q_report = json.load(f)
        with open(path('t-runs.json')) as f:
            t_report = json.load(f)
        self.assertEqual(q_report['statistics'], t_report['statistics'])


class Polygons(unittest.TestCase):
    """Training and evaluation from a GeoPackage of polygons, as drawn in QGIS."""

    @classmethod
    def setUpClass(cls):  # noqa: N802
        ws = support.workspace()
        cls.image = ws['image']
        labels = scene.labels_array(ws['labels'])
        cls.fields = scene.write_polygons(path('fields.gpkg'), labels)

    def test_train_classify_evaluate_from_polygons_equal_the_tools(self):
        status, _, err = qgis_run(
            'train', INPUT=self.image, TRAINING_VECTOR=self.fields, CLASS_FIELD='class',
            NAME_FIELD='name', SPLIT=2, CLASS_WEIGHTS=1, NEURONS=40, SEED=5, MULTICLASS=2,
            RIDGE='1e-4', OUTPUT_MODEL=path('q-poly.npz'))
        self.assertEqual(status, 0, err)
        tool('elm-train', self.image, '--training-vector', self.fields, '--layer', 'fields',
             '--class-field', 'class', '--class-name-field', 'name', '--split', 'by-polygon',
             '--class-weight', 'balanced', '--neurons', '40', '--seed', '5',
             '--multiclass', 'ovo', '--ridge', '1e-4', '--model', path('t-poly.npz'))
        q_arrays, q_meta = support.model_contents(path('q-poly.npz'))
        t_arrays, t_meta = support.model_contents(path('t-poly.npz'))
        for key in t_arrays:
            np.testing.assert_array_equal(q_arrays[key], t_arrays[key], err_msg=key)
        self.assertEqual(q_meta, t_meta)

        tool('elm-predict', path('t-poly.npz'), self.image, '--map', path('t-poly-map.tif'))
        status, evaluated, err = qgis_run(
            'evaluate', MAP=path('t-poly-map.tif'), REFERENCE_VECTOR=self.fields,
            CLASS_FIELD='class', OUTPUT_REPORT=path('q-poly-eval.json'))
        self.assertEqual(status, 0, err)
        tool('elm-predict', '--evaluate', path('t-poly-map.tif'), '--ground-truth', self.fields,
             '--layer', 'fields', '--class-field', 'class', '--report', path('t-poly-eval.json'))
        with open(path('q-poly-eval.json')) as f:
            q_report = json.load(f)
        with open(path('t-poly-eval.json')) as f:
            t_report = json.load(f)
        for key in ('accuracy', 'classes', 'confusion_matrix', 'evaluated_on'):
            self.assertEqual(q_report[key], t_report[key], key)
        labelled = sum(c['reference_pixels'] for c in t_report['classes'])
        self.assertEqual(labelled, 12 * 16)  # the polygons' pixels: 12 squares of 4 x 4


class BadInputs(unittest.TestCase):
    """The tool's own message, and nothing written."""

    def test_a_model_of_another_band_count(self):
        ws = support.workspace()
        small, _ = scene.write_scene(support.DATA, ws['root'], bands=20)
        tool('elm-train', small, ws['labels'], '--model', path('m20.npz'), '--neurons', '20',
             '--seed', '1')
        status, _, tool_err = tool('elm-predict', path('m20.npz'), ws['image'], '--map',
                                   path('direct-bad.tif'), check=False)
        self.assertNotEqual(status, 0)
        message = tool_err.strip().splitlines()[-1]
        self.assertIn('20', message)
        os.makedirs(path('bad'), exist_ok=True)
        status, _, err = qgis_run('classify', INPUT=ws['image'], MODELS=path('m20.npz'),
                                  OUTPUT=path('bad/map.tif'), OUTPUT_REPORT=path('bad/r.json'))
        self.assertNotEqual(status, 0)
        self.assertIn(message.replace(path('direct-bad.tif'), path('bad/map.tif')), err)
        self.assertEqual(os.listdir(path('bad')), [])

    def test_a_layer_without_the_class_field(self):
        ws = support.workspace()
        no_class = scene.write_polygons(path('no-class.gpkg'), scene.labels_array(ws['labels']),
                                        class_field=None)
        status, _, tool_err = tool('elm-train', ws['image'], '--training-vector', no_class,
                                   '--layer', 'fields', '--class-field', 'class', '--model',
                                   path('direct-no-class.npz'), check=False)
        self.assertNotEqual(status, 0)
        message = tool_err.strip().splitlines()[-1]
        self.assertIn('class', message)
        os.makedirs(path('bad-field'), exist_ok=True)
        status, _, err = qgis_run('train', INPUT=ws['image'], TRAINING_VECTOR=no_class,
                                  CLASS_FIELD='class', OUTPUT_MODEL=path('bad-field/m.npz'),
                                  OUTPUT_REPORT=path('bad-field/m.json'))
        self.assertNotEqual(status, 0)
        self.assertIn(message.replace(path('direct-no-class.npz'), path('bad-field/m.npz')), err)
        self.assertEqual(os.listdir(path('bad-field')), [])

    def test_training_without_labels_is_refused(self):
        ws = support.workspace()
        os.makedirs(path('bad-train'), exist_ok=True)
        status, _, err = qgis_run('train', INPUT=ws['image'], OUTPUT_MODEL=path('bad-train/m.npz'))
        self.assertNotEqual(status, 0)
        self.assertIn('training labels', err)
        self.assertEqual(os.listdir(path('bad-train')), [])


if __name__ == '__main__':
    unittest.main()

"""The provider's algorithms: Train ELM model, Classify with ELM model and
Evaluate classification. Each turns its parameters into the tool's
arguments through the table in options.py, runs the tool and hands its
outputs back; what the tools compute is never computed here."""
import json

from qgis.core import (QgsFeature, QgsFeatureSink, QgsField, QgsFields, QgsProcessing,
                       QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingOutputNumber, QgsProcessingParameterBoolean,
                       QgsProcessingParameterEnum, QgsProcessingParameterFeatureSink,
                       QgsProcessingParameterFeatureSource, QgsProcessingParameterField,
                       QgsProcessingParameterFile,
                       QgsProcessingParameterFileDestination,
                       QgsProcessingParameterMultipleLayers, QgsProcessingParameterNumber,
                       QgsProcessingParameterRasterDestination,
                       QgsProcessingParameterRasterLayer, QgsProcessingParameterString,
                       QgsProcessingUtils, QgsWkbTypes)
from qgis.PyQt.QtCore import QCoreApplication, QVariant
from qgis.PyQt.QtGui import QIcon

from .options import OPTIONS, VECTOR_FORMATS
from .provider import ICON
from .styling import style_class_map
from .tools import find_tool, run_tool


# The first entry of an enumeration: no option, the tool's default holds.
DEFAULT = QCoreApplication.translate('ElmHsi', "elm-train's default")


def tool_arguments(algorithm, table, parameters, context, feedback):
    """(arguments, {output parameter: file}) for the rows of table, in its order."""
    args, written = [], {}
    for name, option, form in table:
        value = parameters.get(name)
        if value is None or value == '':
            continue
        if form == 'raster':
            layer = algorithm.parameterAsRasterLayer(parameters, name, context)
            if layer is None:
                continue
            if layer.providerType() != 'gdal':
                raise QgsProcessingException(
                    f'{layer.name()}: only layers GDAL reads can be given to the ELM tools')
            values = [layer.source()]
        elif form == 'vector':
            path, layer_name = algorithm.parameterAsCompatibleSourceLayerPathAndLayerName(
                parameters, name, context, VECTOR_FORMATS, 'gpkg', feedback)
            values = [path] + (['--layer', layer_name] if layer_name else [])
        elif form == 'field':
            values = [algorithm.parameterAsString(parameters, name, context)]
        elif form == 'file':
            values = [algorithm.parameterAsFile(parameters, name, context)]
        elif form == 'files':
            values = algorithm.parameterAsFileList(parameters, name, context)
        elif form == 'int':
            values = [str(algorithm.parameterAsInt(parameters, name, context))]
        elif form == 'text':
            values = [algorithm.parameterAsString(parameters, name, context).strip()]
        elif form == 'flag':
            if not algorithm.parameterAsBool(parameters, name, context):
                continue
            args.append(option)
            continue
        elif form == 'output':
            definition = algorithm.parameterDefinition(name)
            if isinstance(definition, QgsProcessingParameterRasterDestination):
                path = algorithm.parameterAsOutputLayer(parameters, name, context)
            else:
                path = algorithm.parameterAsFileOutput(parameters, name, context)
            if not path:
                continue
            written[name] = path
            values = [path]
        elif isinstance(form, tuple):
            choice = form[algorithm.parameterAsEnum(parameters, name, context)]
            if choice is None:
                continue
            values = [choice]
        else:  # pragma: no cover
            raise AssertionError(f'unknown form {form!r} of {name}')
        values = [v for v in values if v != '']
        if not values:
            continue
        if option is None:
            args.extend(values)
        else:
            args.extend([option, values[0]] + values[1:])
    return args, written


class _ElmAlgorithm(QgsProcessingAlgorithm):
    TOOL = ''
    KEY = ''

    def tr(self, text):
        return QCoreApplication.translate('ElmHsi', text)

    def createInstance(self):  # noqa: N802
        return type(self)()

    def name(self):
        return self.KEY

    def icon(self):
        return QIcon(ICON)

    def group(self):
        return ''

    def groupId(self):  # noqa: N802
        return ''

    def run_with_table(self, parameters, context, feedback):
        """Runs the tool with the table's arguments; returns (its standard
        output's lines, {output parameter: file written})."""
        args, written = tool_arguments(self, OPTIONS[self.KEY], parameters, context, feedback)
        lines = run_tool([find_tool(self.TOOL)] + args, feedback, list(written.values()))
        return lines, written


class TrainAlgorithm(_ElmAlgorithm):
    TOOL = 'elm-train'
    KEY = 'train'

    def displayName(self):  # noqa: N802
        return self.tr('Train ELM model')

    def shortHelpString(self):  # noqa: N802
        return self.tr(
            'Trains an Extreme Learning Machine on the pixels of a hyperspectral raster under '
            'training polygons or points (their class field; optionally a class name field) or '
            'marked by a label raster (0 = unlabelled), with elm-train, and writes the model file '
            '(.npz) that "Classify with ELM model" applies, and a JSON training report. '
            'Empty optional parameters keep elm-train\'s defaults; see docs/elm-train.md.')

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer('INPUT', self.tr('Hyperspectral raster')))
        self.addParameter(QgsProcessingParameterFeatureSource(
            'TRAINING_VECTOR', self.tr('Training polygons or points'),
            [QgsProcessing.TypeVectorPolygon, QgsProcessing.TypeVectorPoint], optional=True))
        self.addParameter(QgsProcessingParameterField(
            'CLASS_FIELD', self.tr('Class field (whole numbers)'),
            parentLayerParameterName='TRAINING_VECTOR',
            type=QgsProcessingParameterField.Numeric, optional=True))
        self.addParameter(QgsProcessingParameterField(
            'NAME_FIELD', self.tr('Class name field'), parentLayerParameterName='TRAINING_VECTOR',
            type=QgsProcessingParameterField.String, optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            'TRAINING_RASTER', self.tr('or training labels as a raster (0 = unlabelled)'),
            optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            'MASK', self.tr('Mask (pixels > 0 are used)'), optional=True))
        self.addParameter(QgsProcessingParameterEnum(
            'SPLIT', self.tr('Training pixels drawn'),
            options=[DEFAULT, self.tr('pixel by pixel'), self.tr('by polygon (whole features)')],
            defaultValue=0))
        self.addParameter(QgsProcessingParameterEnum(
            'CLASS_WEIGHTS', self.tr('Class weights'),
            options=[self.tr('none'), self.tr('balanced (each class weighs the same)')],
            defaultValue=0))
        self.addParameter(QgsProcessingParameterString(
            'BAD_BANDS', self.tr('Bands left out (auto: the bad-band list; or 1-4,103-112)'),
            optional=True))
        self.addParameter(QgsProcessingParameterNumber(
            'NEURONS', self.tr("Hidden neurons (empty: elm-train's default)"),
            QgsProcessingParameterNumber.Integer, optional=True, minValue=1, maxValue=1048576))
        self.addParameter(QgsProcessingParameterEnum(
            'SOLVER', self.tr('Solver'), options=[DEFAULT, 'cholesky', 'chain'], defaultValue=0))
        self.addParameter(QgsProcessingParameterString(
            'RIDGE', self.tr('Ridge (a number relative to the mean Gram diagonal, or auto)'),
            optional=True))
        self.addParameter(QgsProcessingParameterEnum(
            'SCALING', self.tr('Scaling'),
            options=[DEFAULT, self.tr('global (min-max over the whole image)'),
                     self.tr('band (mean and deviation of each band)')], defaultValue=0))
        self.addParameter(QgsProcessingParameterEnum(
            'MULTICLASS', self.tr('Classes separated'),
            options=[DEFAULT, self.tr('each against the rest'),
                     self.tr('pair by pair (one-vs-one: more accurate where classes are close, '
                             'slower)')], defaultValue=0))
        self.addParameter(QgsProcessingParameterNumber(
            'SEED', self.tr('Seed (empty: drawn and recorded in the report)'),
            QgsProcessingParameterNumber.Integer, optional=True, minValue=0))
        self.addParameter(QgsProcessingParameterFile(
            'CLASS_TABLE', self.tr('Class names and colours (CSV: value,name[,colour #rrggbb])'),
            extension='csv', optional=True))
        self.addParameter(QgsProcessingParameterFileDestination(
            'OUTPUT_MODEL', self.tr('Model file'), self.tr('ELM model (*.npz)')))
        self.addParameter(QgsProcessingParameterFileDestination(
            'OUTPUT_REPORT', self.tr('Training report'), self.tr('JSON (*.json)'),
            optional=True, createByDefault=True))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        if not parameters.get('TRAINING_RASTER') and not parameters.get('TRAINING_VECTOR'):
            raise QgsProcessingException(self.tr(
                'Give the training labels: polygons or points with their class field, '
                'or a label raster'))
        _, written = self.run_with_table(parameters, context, feedback)
        return {'OUTPUT_MODEL': written.get('OUTPUT_MODEL'),
                'OUTPUT_REPORT': written.get('OUTPUT_REPORT')}


class ClassifyAlgorithm(_ElmAlgorithm):
    TOOL = 'elm-predict'
    KEY = 'classify'

    def displayName(self):  # noqa: N802
        return self.tr('Classify with ELM model')

    def shortHelpString(self):  # noqa: N802
        return self.tr(
            'Applies a model file written by "Train ELM model" to a hyperspectral raster with '
            'elm-predict and writes the class map (GeoTIFF; loaded styled with the model\'s '
            'class names and colours), optionally smoothed, and the class probabilities and the '
            'confidence (largest probability minus the second). With a reference label raster the report holds the accuracy; several '
            'models are evaluated together (mean and standard deviation) and write no map.')

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer('INPUT', self.tr('Hyperspectral raster')))
        self.addParameter(QgsProcessingParameterMultipleLayers(
            'MODELS', self.tr('Model file(s) (.npz)'), QgsProcessing.TypeFile))
        self.addParameter(QgsProcessingParameterRasterLayer(
            'MASK', self.tr('Mask (pixels > 0 are classified)'), optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            'REFERENCE', self.tr('Reference labels to score the map against'), optional=True))
        self.addParameter(QgsProcessingParameterBoolean(
            'SMOOTH', self.tr('Smooth the map (majority of each pixel\'s neighbourhood)'),
            defaultValue=False))
        self.addParameter(QgsProcessingParameterRasterDestination(
            'OUTPUT', self.tr('Class map'), optional=True, createByDefault=True))
        self.addParameter(QgsProcessingParameterRasterDestination(
            'PROBABILITIES', self.tr('Class probabilities (one band per class)'), optional=True,
            createByDefault=False))
        self.addParameter(QgsProcessingParameterRasterDestination(
            'CONFIDENCE', self.tr('Confidence (largest probability minus the second)'),
            optional=True, createByDefault=False))
        self.addParameter(QgsProcessingParameterFileDestination(
            'OUTPUT_REPORT', self.tr('Report'), self.tr('JSON (*.json)'),
            optional=True, createByDefault=False))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        parameters = dict(parameters)
        if not parameters.get('OUTPUT_REPORT'):
            # The report names the model's classes, which style the map.
            parameters['OUTPUT_REPORT'] = QgsProcessingUtils.generateTempFilename('classify.json')
            asked_report = False
        else:
            asked_report = True
        _, written = self.run_with_table(parameters, context, feedback)
        report_path = written.get('OUTPUT_REPORT')
        map_path = written.get('OUTPUT')
        if map_path and report_path and context.willLoadLayerOnCompletion(map_path):
            with open(report_path, encoding='utf-8') as f:
                report = json.load(f)
            style_class_map(context, map_path, report, feedback)
        return {'OUTPUT': map_path, 'PROBABILITIES': written.get('PROBABILITIES'),
                'CONFIDENCE': written.get('CONFIDENCE'),
                'OUTPUT_REPORT': report_path if asked_report else None}


class EvaluateAlgorithm(_ElmAlgorithm):
    TOOL = 'elm-predict'
    KEY = 'evaluate'

    def displayName(self):  # noqa: N802
        return self.tr('Evaluate classification')

    def shortHelpString(self):  # noqa: N802
        return self.tr(
            'Scores a class map against reference polygons or points (their class field) or a '
            'label raster with elm-predict --evaluate: the '
            'report (overall and average accuracy, kappa, per-class figures, the confusion '
            'matrix) and a table of the per-class figures.')

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer('MAP', self.tr('Class map')))
        self.addParameter(QgsProcessingParameterFeatureSource(
            'REFERENCE_VECTOR', self.tr('Reference polygons or points'),
            [QgsProcessing.TypeVectorPolygon, QgsProcessing.TypeVectorPoint], optional=True))
        self.addParameter(QgsProcessingParameterField(
            'CLASS_FIELD', self.tr('Class field (whole numbers)'),
            parentLayerParameterName='REFERENCE_VECTOR',
            type=QgsProcessingParameterField.Numeric, optional=True))
        self.addParameter(QgsProcessingParameterRasterLayer(
            'REFERENCE_RASTER', self.tr('or reference labels as a raster (0 = unlabelled)'),
            optional=True))
        self.addParameter(QgsProcessingParameterFile(
            'MODEL', self.tr("The map's model (its training pixels are left out)"),
            extension='npz', optional=True))
        self.addParameter(QgsProcessingParameterFileDestination(
            'OUTPUT_REPORT', self.tr('Report'), self.tr('JSON (*.json)')))
        self.addParameter(QgsProcessingParameterFileDestination(
            'CONFUSION', self.tr('Confusion matrix'), self.tr('CSV (*.csv)'), optional=True,
            createByDefault=True))
        self.addParameter(QgsProcessingParameterFeatureSink(
            'TABLE', self.tr('Per-class figures'), QgsProcessing.TypeVector, optional=True,
            createByDefault=True))
        for key, label in (('OA', 'Overall accuracy'), ('AA', 'Average accuracy'),
                           ('KAPPA', 'Kappa')):
            self.addOutput(QgsProcessingOutputNumber(key, self.tr(label)))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        if not parameters.get('REFERENCE_RASTER') and not parameters.get('REFERENCE_VECTOR'):
            raise QgsProcessingException(self.tr(
                'Give the reference: polygons or points with their class field, or a label raster'))
        _, written = self.run_with_table(parameters, context, feedback)
        with open(written['OUTPUT_REPORT'], encoding='utf-8') as f:
            report = json.load(f)
        results = {'OUTPUT_REPORT': written['OUTPUT_REPORT'],
                   'CONFUSION': written.get('CONFUSION')}
        accuracy = report.get('accuracy', {})
        results.update(OA=accuracy.get('OA'), AA=accuracy.get('AA'), KAPPA=accuracy.get('Kappa'))
        sink_value = parameters.get('TABLE')
        if sink_value is not None and sink_value != '':
            results['TABLE'] = self.class_table(report, parameters, context)
        return results

    # The per-class figures of the report, one row each, as the report has them.
    COLUMNS = (('class', QVariant.Int, 'class'), ('name', QVariant.String, 'name'),
               ('labelled', QVariant.Int, 'reference_pixels'),
               ('mapped', QVariant.Int, 'mapped_pixels'), ('correct', QVariant.Int, 'correct'),
               ('producers', QVariant.Double, 'producers_accuracy'),
               ('users', QVariant.Double, 'users_accuracy'), ('f1', QVariant.Double, 'f1'))

    def class_table(self, report, parameters, context):
        fields = QgsFields()
        for column, kind, _ in self.COLUMNS:
            fields.append(QgsField(column, kind))
        sink, dest = self.parameterAsSink(parameters, 'TABLE', context, fields,
                                          QgsWkbTypes.NoGeometry)
        if sink is None:
            raise QgsProcessingException(self.invalidSinkError(parameters, 'TABLE'))
        for row in report.get('classes', []):
            feature = QgsFeature(fields)
            feature.setAttributes([row.get(key, '' if kind == QVariant.String else None)
                                   for _, kind, key in self.COLUMNS])
            sink.addFeature(feature, QgsFeatureSink.FastInsert)
        return dest

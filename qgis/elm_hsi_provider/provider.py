"""The "ELM hyperspectral" Processing provider and its one setting."""
import os

from qgis.core import QgsProcessingProvider, QgsSettings
from qgis.PyQt.QtGui import QIcon

# The Processing plug-in's settings (the Options dialog's Providers page);
# absent only when a script runs the provider without that plug-in.
try:
    from processing.core.ProcessingConfig import ProcessingConfig, Setting
except ImportError:  # pragma: no cover
    ProcessingConfig = Setting = None

PROVIDER_ID = 'elm_hsi'
PROVIDER_NAME = 'ELM hyperspectral'
TOOLS_FOLDER = 'ELM_TOOLS_FOLDER'
ICON = os.path.join(os.path.dirname(__file__), 'icon.svg')


def tools_folder():
    """The folder set in the provider's settings, '' when none is."""
    if ProcessingConfig is not None:
        value = ProcessingConfig.getSetting(TOOLS_FOLDER)
    else:
        value = QgsSettings().value('Processing/Configuration/' + TOOLS_FOLDER, '')
    return (value or '').strip()


class ElmHsiProvider(QgsProcessingProvider):
    def load(self):
        if ProcessingConfig is not None:
            ProcessingConfig.settingIcons[PROVIDER_NAME] = self.icon()
            ProcessingConfig.addSetting(Setting(
                PROVIDER_NAME, TOOLS_FOLDER,
                self.tr('Folder of elm-train and elm-predict (empty: found on PATH)'),
                '', valuetype=Setting.FOLDER))
            ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        if ProcessingConfig is not None:
            ProcessingConfig.removeSetting(TOOLS_FOLDER)

    def id(self):
        return PROVIDER_ID

    def name(self):
        return PROVIDER_NAME

    def longName(self):  # noqa: N802
        return self.tr('ELM hyperspectral classifier (elm-train, elm-predict)')

    def icon(self):
        return QIcon(ICON)

    def svgIconPath(self):  # noqa: N802
        return ICON

    # The tools write GeoTIFFs: raster outputs offer no other format.
    def supportedOutputRasterLayerExtensions(self):  # noqa: N802
        return ['tif']

    def defaultRasterFileExtension(self):  # noqa: N802
        return 'tif'

    def loadAlgorithms(self):  # noqa: N802
        from .algorithms import ClassifyAlgorithm, EvaluateAlgorithm, TrainAlgorithm
        for algorithm in (TrainAlgorithm(), ClassifyAlgorithm(), EvaluateAlgorithm()):
            self.addAlgorithm(algorithm)

"""The plug-in object: registers the provider with the Processing registry.

QGIS calls initProcessing() alone when the plug-in runs without a window
(qgis_process), and initGui() in the desktop application.
"""
from qgis.core import QgsApplication

from .provider import ElmHsiProvider


class ElmHsiPlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    def initProcessing(self):  # noqa: N802
        if self.provider is None:
            self.provider = ElmHsiProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None

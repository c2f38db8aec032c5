"""QGIS plug-in: a Processing provider that drives the ELM tools."""


def classFactory(iface):  # noqa: N802 (the name QGIS calls)
    from .plugin import ElmHsiPlugin
    return ElmHsiPlugin(iface)

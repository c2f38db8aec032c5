"""Every submodule imports alone, in a fresh interpreter; the Dask path does
not import the in-memory image module (both import their shared checks)."""
import pathlib
import subprocess
import sys

import pytest

import elm_hsi

PACKAGE = pathlib.Path(elm_hsi.__file__).parent
SUBMODULES = sorted(p.stem for p in PACKAGE.glob("_*.py") if p.stem != "__init__")


@pytest.mark.parametrize("name", SUBMODULES)
def test_each_submodule_imports_alone(name):
    code = f"import importlib; importlib.import_module('elm_hsi.{name}')"
    subprocess.run([sys.executable, "-c", code], check=True)


def test_the_dask_module_does_not_import_the_image_module():
    assert "_image" not in (PACKAGE / "_dask.py").read_text()

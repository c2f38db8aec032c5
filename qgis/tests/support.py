"""What the provider's tests share: the folders CTest names, a private QGIS
profile, qgis_process and the tools run directly, and the scene files."""
import atexit
import functools
import json
import os
import shutil
import subprocess
import tempfile

import numpy as np

import scene

TOOLS = os.environ.get('ELM_TOOLS_DIR', '')
PLUGINS = os.environ.get('ELM_QGIS_PLUGINS', '')
DATA = os.environ.get('ELM_DATA_DIR', '')
BUILD = os.environ.get('ELM_BUILD_DIR', '')
SOURCE = os.environ.get('ELM_SOURCE_DIR', '')


def qgis_process_command():
    """Debian's qgis_process is a wrapper that passes --noversioncheck, which
    QGIS 3.22's qgis_process refuses: run the program it wraps when present."""
    wrapper = shutil.which('qgis_process')
    program = wrapper + '.bin' if wrapper else None
    return program if program and os.access(program, os.X_OK) else wrapper


@functools.lru_cache(maxsize=None)
def workspace():
    """One folder for the whole run: a QGIS profile with the plug-in enabled,
    and the scene as GeoTIFFs."""
    root = tempfile.mkdtemp(prefix='elm-qgis-test-')
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    env = dict(os.environ)
    env.update(HOME=os.path.join(root, 'home'), XDG_RUNTIME_DIR=os.path.join(root, 'run'),
               QGIS_PLUGINPATH=PLUGINS, QT_QPA_PLATFORM='offscreen',
               PATH=TOOLS + os.pathsep + env.get('PATH', ''))
    for d in (env['HOME'], env['XDG_RUNTIME_DIR']):
        os.makedirs(d, mode=0o700)
    subprocess.run([qgis_process_command(), 'plugins', 'enable', 'elm_hsi_provider'], env=env,
                   check=True, capture_output=True)
    image, labels = scene.write_scene(DATA, root)
    return {'root': root, 'env': env, 'image': image, 'labels': labels}


def path(name):
    return os.path.join(workspace()['root'], name)


def qgis_run(algorithm, **parameters):
    """qgis_process run: (exit status, results or None, standard error)."""
    args = [qgis_process_command(), '--json', 'run', 'elm_hsi:' + algorithm, '--']
    for key, value in parameters.items():
        for v in value if isinstance(value, list) else [value]:
            args.append(f'{key}={v}')
    done = subprocess.run(args, env=workspace()['env'], capture_output=True, text=True)
    results = None
    if done.returncode == 0:
        results = json.loads(done.stdout[done.stdout.index('{'):])['results']
    return done.returncode, results, done.stderr


def tool(name, *args, check=True):
    """Runs a tool directly: (exit status, standard output, standard error)."""
    done = subprocess.run([os.path.join(TOOLS, name), *args], capture_output=True, text=True,
                          env=workspace()['env'])
    if check and done.returncode != 0:
        raise AssertionError(f'{name} failed: {done.stderr}')
    return done.returncode, done.stdout, done.stderr


def model_contents(model_path):
    """A model file's arrays, its metadata without the time it was written."""
    with np.load(model_path, allow_pickle=False) as z:
        arrays = {k: z[k] for k in z.files if k != 'metadata'}
        metadata = json.loads(bytes(z['metadata']).decode()) if 'metadata' in z.files else {}
    metadata.pop('created', None)
    return arrays, metadata


def raster_array(raster_path):
    from osgeo import gdal
    ds = gdal.Open(raster_path)
    return np.stack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(ds.RasterCount)])


def leftovers(folder):
    """Files a tool could have left in folder: its temporaries."""
    return [n for n in os.listdir(folder) if '.elm-tmp-' in n]

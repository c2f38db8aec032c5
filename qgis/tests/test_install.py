"""Installing the plug-in: the zip for QGIS's plug-in manager, and
cmake --install into a user's QGIS profile, where qgis_process finds it."""
import os
import subprocess
import unittest

import support
from support import path


def setUpModule():  # noqa: N802
    support.workspace()


class Installation(unittest.TestCase):
    def test_the_zip_holds_the_plugin_folder(self):
        import zipfile
        zips = [n for n in os.listdir(os.path.dirname(support.PLUGINS)) if n.endswith('.zip')]
        self.assertEqual(len(zips), 1, zips)
        with zipfile.ZipFile(os.path.join(os.path.dirname(support.PLUGINS), zips[0])) as z:
            names = set(z.namelist())
        for name in ('metadata.txt', '__init__.py', 'algorithms.py', 'options.py', 'tools.py'):
            self.assertIn('elm_hsi_provider/' + name, names)
        self.assertNotIn('elm_hsi_provider/_install.py', names)

    def test_cmake_install_into_the_users_profile(self):
        """Configured with ELM_QGIS_USER_INSTALL, cmake --install puts the
        plug-in into the user's QGIS profile, where qgis_process finds it."""
        home, build, prefix = path('user-home'), path('user-build'), path('user-prefix')
        env = dict(support.workspace()['env'], HOME=home)
        env.pop('QGIS_PLUGINPATH')
        os.makedirs(home)
        for args in (['cmake', '-S', support.SOURCE, '-B', build, '-DELM_QGIS_USER_INSTALL=ON',
                      '-DELM_BUILD_TESTS=OFF', '-DELM_BUILD_BENCH=OFF'],
                     ['cmake', '--build', build, '--target', 'qgis_plugin'],
                     ['cmake', '--install', build, '--component', 'qgis', '--prefix', prefix],
                     [support.qgis_process_command(), 'plugins', 'enable', 'elm_hsi_provider']):
            done = subprocess.run(args, env=env, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        folder = os.path.join(home, '.local/share/QGIS/QGIS3/profiles/default/python/plugins',
                              'elm_hsi_provider')
        with open(os.path.join(folder, '_install.py')) as f:
            self.assertIn(f"TOOLS_DIR = '{prefix}/bin'", f.read())
        self.assertTrue(os.path.isfile(os.path.join(prefix, 'share/elm/qgis/elm_hsi_provider-1.0.zip')))
        done = subprocess.run([support.qgis_process_command(), 'list'], env=env,
                              capture_output=True, text=True)
        self.assertIn('elm_hsi:train', done.stdout)


if __name__ == '__main__':
    unittest.main()

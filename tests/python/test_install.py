"""Installing with pip and building with setup.py, as Python users do."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

ROOT = harness.SOURCE_DIR
# What a checkout needs for setup.py: the build's own inputs.
SOURCE_ITEMS = ['setup.py', 'setup.cfg', 'module_sources.txt', 'binding', 'engine']


def copy_sources(dest):
    for item in SOURCE_ITEMS:
        src = os.path.join(ROOT, item)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(dest, item))
        else:
            shutil.copy(src, dest)


def import_check(path):
    """Imports tikkel from `path` (the stand-in for Numeric beside it) and
    starts and stops a timer."""
    return harness.run('''
import sys, time
import tikkel
calls = []
tikkel.timeout_add(5, lambda: calls.append(1))
time.sleep(0.1)
tikkel.stop()
sys.stderr.write('%s %d' % (tikkel.__file__, len(calls) > 3))
''', env={'PYTHONPATH': os.pathsep.join([path, harness.STANDIN_DIR])},
        standin=False)


class InstallTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.src = os.path.join(self.dir, 'src')
        os.mkdir(self.src)
        copy_sources(self.src)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def exports(self, so):
        env = dict(os.environ)
        env.pop('LD_PRELOAD', None)
        out = subprocess.check_output(['nm', '-D', '--defined-only', so], env=env)
        return sorted(line.split()[-1] for line in out.splitlines())

    def check_module(self, so):
        if not os.environ.get('TIKKEL_SANITIZE'):
            self.assertEqual(self.exports(so), ['inittikkel', 'periodicTimer'])
        env = dict(os.environ)
        env.pop('LD_PRELOAD', None)
        self.assertNotIn('libpython', subprocess.check_output(['ldd', so], env=env))

    def test_pip_install_into_a_fresh_prefix(self):
        prefix = os.path.join(self.dir, 'prefix')
        pip = [harness.PYTHON, '-m', 'pip', 'install', '--no-index',
               '--disable-pip-version-check', '--prefix', prefix, self.src]
        p = subprocess.Popen(pip, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=self.build_env())
        out = p.communicate()[0]
        self.assertEqual(p.returncode, 0, out)
        site = os.path.join(prefix, 'lib', 'python2.7', 'site-packages')
        so = os.path.join(site, 'tikkel.so')
        self.assertTrue(os.path.exists(so), out)
        self.check_module(so)
        r = import_check(site)
        self.assertEqual(r.err, '%s 1' % so, r)

    def test_setup_py_build_ext_inplace(self):
        p = subprocess.Popen([harness.PYTHON, 'setup.py', '-q', 'build_ext',
                              '--inplace'], cwd=self.src, env=self.build_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = p.communicate()[0]
        self.assertEqual(p.returncode, 0, out)
        so = os.path.join(self.src, 'tikkel.so')
        self.check_module(so)
        self.assertEqual(import_check(self.src).err, '%s 1' % so)

    def test_clear_errors_for_a_wrong_interpreter_or_missing_headers(self):
        python3 = '/usr/bin/python3'
        if os.path.exists(python3):
            p = subprocess.Popen([python3, 'setup.py', 'build_ext'],
                                 cwd=self.src, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=self.build_env())
            out = p.communicate()[0]
            self.assertEqual(p.returncode, 1)
            self.assertIn('tikkel is an extension module for Python 2', out)
        # An interpreter whose headers are missing.
        p = subprocess.Popen([harness.PYTHON, '-c', '''
import sys, sysconfig
paths = sysconfig.get_paths()
sysconfig.get_paths = lambda: dict(paths, include='/nonexistent/include')
sys.argv = ['setup.py', 'build_ext']
execfile('setup.py', {'__file__': 'setup.py', '__name__': '__main__'})
'''], cwd=self.src, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=self.build_env())
        out = p.communicate()[0]
        self.assertEqual(p.returncode, 1)
        self.assertIn('Python.h not found in /nonexistent/include', out)

    def build_env(self):
        # The build runs the compiler and other interpreters: no sanitizer
        # runtime in them.
        env = dict(os.environ)
        env.pop('LD_PRELOAD', None)
        return env


if __name__ == '__main__':
    unittest.main()

"""Installing the modules as users do: with pip, with setup.py and with
cmake --install, for the interpreter under test (TIKKEL_PYTHON).

No index is reachable: pip builds with the setuptools the interpreter has
(--no-index --no-build-isolation), and where it lacks `wheel`, with
Debian's wheel package (python3-wheel-whl) for 3.7 and later."""
import glob
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import harness

ROOT = harness.SOURCE_DIR
# What a checkout needs for pip and setup.py: the build's own inputs.
SOURCE_ITEMS = ['setup.py', 'setup.cfg', 'pyproject.toml', 'MANIFEST.in',
                'module_sources.txt', 'VERSION', 'LICENSE', 'stubs', 'binding',
                'engine']
with open(os.path.join(ROOT, 'VERSION')) as f:
    PACKAGE_VERSION = f.read().strip()
SUFFIX = harness.EXT_SUFFIX if harness.PY3 else '.so'
MODULE_NAME = 'tikkel' + SUFFIX
# Each module's file, the symbols it exports, and a stub line of its own.
MODULES = [
    ('tikkel', [harness.INIT_NAME, 'periodicTimer'], 'def timeout_add(msecs: int'),
    ('tikkel_timers', ['PyInit_tikkel_timers' if harness.PY3 else 'inittikkel_timers'],
     'class Timer:'),
]
DEBIAN_WHEEL = '/usr/share/python-wheels/wheel-*-py3-none-any.whl'
SANITIZED = bool(os.environ.get('TIKKEL_SANITIZE'))
CMAKE = os.environ.get('TIKKEL_CMAKE', 'cmake')


_facts = []


def facts():
    """What the interpreter has for building: setuptools, wheel and pip's
    version ((0, 0) for none). Asked once, and only of the tests that need
    it (importing setuptools and pip takes a good part of a second)."""
    if _facts:
        return _facts[0]
    out = subprocess.check_output([harness.PYTHON, '-c', '''
import sys
def has(name):
    try:
        __import__(name)
        return 1
    except ImportError:
        return 0
tools = (has('setuptools'), has('wheel'))  # before pip, which imports distutils
try:
    import pip
    version = pip.__version__
except ImportError:
    version = '0.0'
sys.stdout.write('%d %d %s' % (tools + (version,)))
'''])
    setuptools, wheel, pip = harness.text(out).split()
    _facts.append((setuptools == '1', wheel == '1',
                   tuple(int(n) for n in pip.split('.')[:2])))
    return _facts[0]


def build_env(pythonpath=None):
    # The build runs the compiler and other programs: no sanitizer runtime
    # in them.
    env = dict(os.environ)
    env.pop('LD_PRELOAD', None)
    env.pop('PYTHONPATH', None)
    if pythonpath:
        env['PYTHONPATH'] = pythonpath
    return env


def check_output(test, args, **kw):
    """Runs a command, failing `test` if it fails; returns its output."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         **kw)
    out = harness.text(p.communicate()[0])
    test.assertEqual(p.returncode, 0, '%s\n%s' % (' '.join(args), out))
    return out


class InstallTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        cls.wheel_path = []

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def wheel_dir(self):
        """Where `wheel` comes from, if not the interpreter: Debian's, for
        3.7 and later; None where there is none."""
        if not self.wheel_path:
            found = sorted(glob.glob(DEBIAN_WHEEL))
            path = None
            if not facts()[1] and found and harness.VERSION >= (3, 7):
                path = os.path.join(self.scratch, 'wheel')
                zipfile.ZipFile(found[-1]).extractall(path)
            self.wheel_path.append(path)
        return self.wheel_path[0]

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.src = os.path.join(self.dir, 'src')
        os.mkdir(self.src)
        for item in SOURCE_ITEMS:
            path = os.path.join(ROOT, item)
            if os.path.isdir(path):
                shutil.copytree(path, os.path.join(self.src, item))
            else:
                shutil.copy(path, self.src)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def need_setuptools(self, pip=True):
        has_setuptools, _, pip_version = facts()
        if not has_setuptools:
            self.skipTest('Python %d.%d here has no setuptools: the CMake '
                          'build and cmake --install serve it' % harness.VERSION)
        if pip and pip_version == (0, 0):
            self.skipTest('Python %d.%d here has no pip' % harness.VERSION)

    def can_build_wheels(self):
        return facts()[1] or self.wheel_dir() is not None

    def pip(self, *args):
        return check_output(self, [harness.PYTHON, '-m', 'pip'] + list(args) + [
            '--no-index', '--no-build-isolation', '--disable-pip-version-check',
            self.src], env=build_env(self.wheel_dir()))

    def check_module(self, directory):
        """The modules in `directory`: their exports, that they do not link
        libpython, and that they import from there and tick."""
        for name, exports, _ in MODULES:
            so = os.path.join(directory, name + SUFFIX)
            self.assertTrue(os.path.exists(so), '%s missing: %s' % (
                so, os.listdir(directory) if os.path.isdir(directory) else '-'))
            if not SANITIZED:  # a sanitizer adds its own exports
                out = check_output(self, ['nm', '-D', '--defined-only', so],
                                   env=build_env())
                self.assertEqual(sorted(line.split()[-1] for line in out.splitlines()),
                                 sorted(exports))
            out = check_output(self, ['readelf', '-d', so], env=build_env())
            self.assertNotIn('libpython', out)
        r = harness.run('''
import sys, time
import tikkel, tikkel_timers
calls = []
tikkel.timeout_add(5, lambda: calls.append(1))
timer = tikkel_timers.Timer(0.005, lambda: None)
timer.start()
end = time.time() + 10
while (len(calls) <= 3 or timer.stats().calls <= 3) and time.time() < end:
    time.sleep(0.005)
tikkel.stop()
timer.stop()
sys.stderr.write('%s %s %d' % (tikkel.__file__, tikkel_timers.__file__,
                               len(calls) > 3 and timer.stats().calls > 3))
''', env={'PYTHONPATH': os.pathsep.join([directory, harness.STANDIN_DIR])})
        self.assertEqual(r.err, '%s %s 1' % (
            os.path.join(directory, MODULE_NAME),
            os.path.join(directory, 'tikkel_timers' + SUFFIX)), r)

    def check_stub(self, directory):
        """For Python 3, each type stub as the package <module>-stubs."""
        for name, _, line in MODULES:
            stubs = os.path.join(directory, name + '-stubs')
            if harness.PY3:
                self.assertEqual(sorted(os.listdir(stubs)), ['__init__.pyi', 'py.typed'])
                with open(os.path.join(stubs, '__init__.pyi')) as f:
                    self.assertIn(line, f.read())
            else:
                self.assertFalse(os.path.exists(stubs))

    def test_pip_install_into_a_fresh_prefix(self):
        self.need_setuptools()
        args = []
        pip_version = facts()[2]
        if not self.can_build_wheels():
            # Without `wheel`, pip 19 to 23.0 install through setup.py
            # when asked to; pip 18 does so by itself; later pips cannot.
            if pip_version >= (23, 1):
                self.skipTest('pip %d.%d builds through wheels, and Python %d.%d '
                              'here has no wheel package' % (pip_version + harness.VERSION))
            if pip_version >= (19, 0):
                args = ['--no-use-pep517']
        prefix = os.path.join(self.dir, 'prefix')
        self.pip('install', '--prefix', prefix, *args)
        # Where in the prefix is the interpreter's own scheme (Debian's puts
        # it in local/lib/python3.X/dist-packages).
        found = [d for d, _, files in os.walk(prefix) if MODULE_NAME in files]
        self.assertEqual(len(found), 1, found)
        self.check_module(found[0])
        self.check_stub(found[0])
        if harness.VERSION >= (3, 8):
            # The package's metadata carries the version of the VERSION file.
            r = harness.run('''
import importlib.metadata, sys
sys.stderr.write(importlib.metadata.version('tikkel'))
''', env={'PYTHONPATH': found[0]})
            self.assertEqual(r.err, PACKAGE_VERSION, r)

    def test_pip_wheel_one_per_interpreter(self):
        self.need_setuptools()
        if not self.can_build_wheels():
            self.skipTest('no wheel package for Python %d.%d here (Debian\'s '
                          'python3-wheel-whl serves 3.7 and later)' % harness.VERSION)
        dist = os.path.join(self.dir, 'dist')
        self.pip('wheel', '-w', dist)
        wheels = os.listdir(dist)
        tag = 'cp%d%d' % harness.VERSION
        self.assertEqual(len(wheels), 1, wheels)
        self.assertTrue(wheels[0].startswith('tikkel-%s-%s-' % (PACKAGE_VERSION, tag)),
                        wheels)
        unpacked = os.path.join(self.dir, 'unpacked')
        archive = zipfile.ZipFile(os.path.join(dist, wheels[0]))
        archive.extractall(unpacked)
        metadata = archive.read('tikkel-%s.dist-info/METADATA' % PACKAGE_VERSION
                                ).decode('utf-8').splitlines()
        self.assertIn('License: MIT', metadata)
        self.assertIn('Version: %s' % PACKAGE_VERSION, metadata)
        # The interpreter that built it is among the versions declared.
        self.assertIn('Classifier: Programming Language :: Python :: %d.%d'
                      % harness.VERSION, metadata)
        self.assertTrue([l for l in metadata if l.startswith('Requires-Python: ')],
                        metadata)
        self.check_module(unpacked)
        self.check_stub(unpacked)

    def test_setup_py_build_ext_inplace(self):
        self.need_setuptools(pip=False)
        check_output(self, [harness.PYTHON, 'setup.py', '-q', 'build_ext', '--inplace'],
                     cwd=self.src, env=build_env())
        self.check_module(self.src)

    def test_an_sdist_holds_what_builds_the_modules(self):
        # The source distribution that pip and an index would build from,
        # with the source list's every file (MANIFEST.in), built in a tree
        # of its own.
        self.need_setuptools(pip=False)
        dist = os.path.join(self.dir, 'dist')
        check_output(self, [harness.PYTHON, 'setup.py', '-q', 'sdist',
                            '--formats=gztar', '-d', dist],
                     cwd=self.src, env=build_env())
        archives = glob.glob(os.path.join(dist, '*.tar.gz'))
        self.assertEqual(len(archives), 1, os.listdir(dist))
        unpacked = os.path.join(self.dir, 'unpacked')
        with tarfile.open(archives[0]) as archive:
            archive.extractall(unpacked)
        tree = glob.glob(os.path.join(unpacked, '*'))[0]
        check_output(self, [harness.PYTHON, 'setup.py', '-q', 'build_ext',
                            '--inplace'], cwd=tree, env=build_env())
        self.check_module(tree)

    def test_cmake_install(self):
        # Into the interpreter's own site-packages (under DESTDIR here), or
        # with a prefix into that prefix's, as pip --prefix does: those of
        # the interpreter the module was built for, which for a run under
        # another patch release is not the one under test.
        site, relative = harness.text(subprocess.check_output(
            [harness.MODULE_PYTHON, '-c',
             'import sys, sysconfig\n'
             'rel = sysconfig.get_path("platlib", "posix_prefix", '
             '{"base": "@", "platbase": "@"})\n'
             'sys.stdout.write(sysconfig.get_paths()["platlib"] + " " + rel[2:])'],
            env=build_env())).split()
        dest = os.path.join(self.dir, 'dest')
        prefix = os.path.join(self.dir, 'prefix')
        for args, env, directory in [
                ([], {'DESTDIR': dest}, dest + site),
                (['--prefix', prefix], {}, os.path.join(prefix, relative))]:
            env = dict(build_env(), **env)
            check_output(self, [CMAKE, '--install', harness.BUILD_DIR] + args, env=env)
            self.check_module(directory)
            self.check_stub(directory)

    def test_clear_errors_for_missing_headers_or_setuptools(self):
        for patch, message in [
                ("paths = sysconfig.get_paths()\n"
                 "sysconfig.get_paths = lambda: dict(paths, include='/nonexistent/include')",
                 'Python.h not found in /nonexistent/include'),
                ("sys.modules.update(setuptools=None, distutils=None)",
                 'setup.py needs setuptools, which Python %d.%d here lacks' % harness.VERSION)]:
            p = subprocess.Popen([harness.PYTHON, '-c', '''
import sys, sysconfig
%s
sys.argv = ['setup.py', 'build_ext']
exec(open('setup.py').read(), {'__file__': 'setup.py', '__name__': '__main__'})
''' % patch], cwd=self.src, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                env=build_env())
            out = harness.text(p.communicate()[0])
            self.assertEqual(p.returncode, 1, out)
            self.assertIn(message, out)

if __name__ == '__main__':
    unittest.main()

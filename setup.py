"""Builds and installs tikkel.so for a Python 2.7 interpreter:

    pip install .                          (with that interpreter's pip)
    python2.7 setup.py build_ext --inplace (a checkout, for development)

It compiles the same sources with the same flags as the CMake build
(module_sources.txt names them), and like it does not link the
interpreter's library: the module's host symbols bind to those of the
process that loads it.
"""
import os
import sys

if sys.version_info[0] != 2:
    sys.exit('tikkel is an extension module for Python 2: run this with a '
             'Python 2.7 interpreter (this one is %s, at %s)'
             % (sys.version.split()[0], sys.executable))

import sysconfig  # noqa: E402

try:
    from setuptools import setup, Extension
    from setuptools.command.build_ext import build_ext
except ImportError:
    from distutils.core import setup, Extension
    from distutils.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = sysconfig.get_paths()['include']
if not os.path.exists(os.path.join(INCLUDE, 'Python.h')):
    sys.exit('Python.h not found in %s: this interpreter has no development '
             'headers (install them, e.g. with the python2.7-dev package or '
             'an interpreter built by pyenv)' % INCLUDE)
if not sys.platform.startswith('linux'):
    sys.exit('tikkel builds on Linux only, not on %s' % sys.platform)


def module_sources():
    with open(os.path.join(HERE, 'module_sources.txt')) as f:
        return [line.strip() for line in f
                if line.strip() and not line.startswith('#')]


FLAGS = [
    '-std=c++17', '-Wall', '-Wextra', '-Werror',
    '-fvisibility=hidden', '-fvisibility-inlines-hidden',
    '-fno-exceptions', '-fno-rtti',
    # The interpreter's headers use `register`, which C++17 no longer has.
    '-isystem', INCLUDE,
]


class BuildExt(build_ext):
    def build_extensions(self):
        # The interpreter's C flags carry a C-only warning option that the
        # C++ compiler would report (and -Werror turn into an error).
        self.compiler.compiler_so = [
            f for f in self.compiler.compiler_so if f != '-Wstrict-prototypes']
        build_ext.build_extensions(self)

    def get_libraries(self, ext):
        # Not the interpreter's library: see the top of this file.
        return ext.libraries


setup(
    name='tikkel',
    version='0.1.0',
    description='Periodic callbacks from a real-time POSIX thread',
    ext_modules=[Extension(
        'tikkel', sources=module_sources(), include_dirs=[HERE],
        extra_compile_args=FLAGS, libraries=['pthread'], language='c++')],
    cmdclass={'build_ext': BuildExt},
)

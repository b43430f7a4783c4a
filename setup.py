"""Builds and installs the tikkel and tikkel_timers modules for the Python
that runs it, 2.7 or 3.6 and later:

    python -m pip install .                (with that interpreter's pip)
    python -m pip wheel .                  (a wheel for that interpreter)
    python setup.py build_ext --inplace    (a checkout, for development)

It compiles the same sources with the same flags as the CMake build
(module_sources.txt names them), except that warnings stay warnings: a
newer compiler than the project's own may add one, and that must not stop
an install. Like the CMake build it does not link the interpreter's
library: the module's host symbols bind to those of the process that loads
it. For Python 3 it installs the type stubs as well.
"""
import os
import platform
import struct
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
PY3 = sys.version_info[0] >= 3
INCLUDE = sysconfig.get_paths()['include']
if not os.path.exists(os.path.join(INCLUDE, 'Python.h')):
    sys.exit('Python.h not found in %s: this interpreter has no development '
             'headers (install them, e.g. with the python%d.%d-dev package, '
             'or use an interpreter built by pyenv)'
             % ((INCLUDE,) + sys.version_info[:2]))
if not sys.platform.startswith('linux'):
    sys.exit('tikkel builds on Linux only, not on %s' % sys.platform)

try:
    from setuptools import setup, Extension
    from setuptools.command.build_ext import build_ext
    from setuptools.command.build_py import build_py
except ImportError:
    try:
        from distutils.core import setup, Extension
        from distutils.command.build_ext import build_ext
        from distutils.command.build_py import build_py
    except ImportError:
        sys.exit('setup.py needs setuptools, which Python %d.%d here lacks: '
                 'install it (python -m pip install setuptools), or build '
                 'with CMake and install with cmake --install (see README.md)'
                 % sys.version_info[:2])


def package_version():
    """The version, from the VERSION file that the CMake build reads too."""
    with open(os.path.join(HERE, 'VERSION')) as f:
        return f.read().strip()


MODULES = ('tikkel', 'tikkel_timers')


def module_sources(module):
    """The sources of `module` for this interpreter: the lines of
    module_sources.txt for every module or for this one, for every Python
    or for this major version ("[module:] [py2: | py3:] path")."""
    mine = 'py3:' if PY3 else 'py2:'
    sources = []
    with open(os.path.join(HERE, 'module_sources.txt')) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith('#'):
                continue
            if words[0].endswith(':') and words[0][:-1] in MODULES:
                if words[0][:-1] != module:
                    continue
                words = words[1:]
            if words[0] in ('py2:', 'py3:'):
                if words[0] != mine:
                    continue
                words = words[1:]
            sources.append(words[0])
    return sources


FLAGS = [
    '-std=c++17', '-Wall', '-Wextra',
    '-fvisibility=hidden', '-fvisibility-inlines-hidden',
    '-fno-exceptions', '-fno-rtti',
    # The interpreter's headers as system headers: 2.7's use `register`,
    # which C++17 no longer has.
    '-isystem', INCLUDE,
]

# Options in the interpreter's C flags that the C++ compiler would report.
C_ONLY_FLAGS = ('-Wstrict-prototypes', '-std=c99', '-std=gnu99')
# Options of FLAGS that the C compiler would report, for the one C source
# (the interpreter's internal headers are C only).
CXX_ONLY_FLAGS = ('-std=c++17', '-fvisibility-inlines-hidden',
                  '-fno-exceptions', '-fno-rtti')


# 64-bit atomics are calls into libatomic on 32-bit ARM processors without
# such instructions (ARMv6, which 32-bit Raspberry Pi OS builds for); it is
# part of the compiler's runtime there.
ATOMIC_LIBRARIES = (['atomic'] if struct.calcsize('P') == 4 and
                    platform.machine().startswith(('arm', 'aarch64')) else [])


class BuildExt(build_ext):
    def build_extensions(self):
        self.compiler.compiler_so = [
            f for f in self.compiler.compiler_so if f not in C_ONLY_FLAGS]
        compile_source = self.compiler._compile

        def compile_c_as_c(obj, src, ext, cc_args, extra_postargs, pp_opts):
            if src.endswith('.c'):
                extra_postargs = [f for f in extra_postargs
                                  if f not in CXX_ONLY_FLAGS] + ['-std=c11']
            compile_source(obj, src, ext, cc_args, extra_postargs, pp_opts)
        self.compiler._compile = compile_c_as_c
        build_ext.build_extensions(self)

    def get_libraries(self, ext):
        # Not the interpreter's library: see the top of this file.
        return ext.libraries


class BuildPy(build_py):
    """Puts stubs/<module>.pyi into the stub-only package <module>-stubs, as
    its __init__.pyi. PEP 561 checkers look there for the stubs of module
    "<module>"; a stub beside a single-file module is not part of PEP 561
    (mypy does not read it), nor is a py.typed outside a package."""

    def run(self):
        build_py.run(self)
        if PY3:
            for module in MODULES:
                self.copy_file(os.path.join(HERE, 'stubs', module + '.pyi'),
                               self.stub_path(module))

    def stub_path(self, module):
        return os.path.join(self.build_lib, module + '-stubs', '__init__.pyi')

    def get_outputs(self, *args, **kw):
        outputs = build_py.get_outputs(self, *args, **kw)
        return outputs + ([self.stub_path(m) for m in MODULES] if PY3 else [])


setup(
    name='tikkel',
    version=package_version(),
    description='Periodic callbacks from a real-time POSIX thread, and '
                'timer objects',
    license='MIT',
    classifiers=[
        'License :: OSI Approved :: MIT License',
        'Operating System :: POSIX :: Linux',
        'Programming Language :: Python :: 2',
        'Programming Language :: Python :: 2.7',
        'Programming Language :: Python :: 3',
    ] + ['Programming Language :: Python :: 3.%d' % minor
         for minor in range(6, 16)],
    # 2.7 and 3.6 to 3.15, the versions built for and tested.
    python_requires='>=2.7, !=3.0.*, !=3.1.*, !=3.2.*, !=3.3.*, !=3.4.*, '
                    '!=3.5.*',
    ext_modules=[Extension(
        module, sources=module_sources(module), include_dirs=[HERE],
        extra_compile_args=FLAGS,
        define_macros=[('TIKKEL_VERSION', '"%s"' % package_version())],
        libraries=['pthread'] + ATOMIC_LIBRARIES, language='c++')
        for module in MODULES],
    # The type stubs, for Python 3 only (see BuildPy).
    packages=[m + '-stubs' for m in MODULES] if PY3 else [],
    package_dir=dict((m + '-stubs', 'stubs') for m in MODULES),
    package_data=dict((m + '-stubs', ['py.typed']) for m in MODULES),
    cmdclass={'build_ext': BuildExt, 'build_py': BuildPy},
)

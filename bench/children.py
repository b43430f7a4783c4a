"""The interpreters that run the timing children, and the children
themselves: each run is a process of its own (bench/timers.py) under the
interpreter of its cell, with the build's module on its path.

The build's pythons.txt says where each interpreter is; a label such as
"3.13t" names a free-threaded 3.13. results.json records each interpreter
by its version and how it was found (found_by), not by its path. On a free-threaded interpreter every
child records whether its GIL was still off after `import tikkel` and at
its end; a run in which it came on is flagged (gil_came_on).
"""
import glob
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get('TIKKEL_BUILD_DIR', os.path.join(ROOT, 'build'))
STANDIN = os.path.join(ROOT, 'tests', 'fixtures', 'numeric_standin')
TIMERS = os.path.join(HERE, 'timers.py')


PROBE = ('import sys, sysconfig; '
         'print("%d.%d" % sys.version_info[:2]); '
         'print("%d.%d.%d" % sys.version_info[:3]); '
         'print(sysconfig.get_config_var("EXT_SUFFIX") or ".so"); '
         'print(bool(sysconfig.get_config_var("Py_GIL_DISABLED")))')


def probe(path):
    """(label, release, extension suffix, free-threaded) of an interpreter;
    the label is "3.13t" for a free-threaded 3.13, the release "3.13.15t"."""
    version, release, suffix, free = check_output([path, '-c', PROBE]).split()
    free = free == 'True'
    tail = 't' if free else ''
    return version + tail, release + tail, suffix, free


def version_key(label):
    """'2.7' < '3.9' < '3.12' < '3.13' < '3.13t'."""
    free = label.endswith('t')
    return [int(x) for x in label.rstrip('t').split('.')] + [int(free)]


class Python(object):
    """An interpreter that runs timing children, and its module."""

    def __init__(self, wanted):
        self.path = find_interpreter(wanted)
        self.version, self.release, suffix, self.free_threaded = probe(self.path)
        self.major = int(self.version.split('.')[0])
        self.suffix = suffix if self.major >= 3 else '.so'
        self.module = self.module_in(BUILD)

    def described(self):
        """What results.json says of the interpreter: "3.11.7 (pyenv)"."""
        return '%s (%s)' % (self.release, found_by(self.path))

    def module_in(self, build):
        return os.path.join(build, 'tikkel' + self.suffix)

    def env(self, build=BUILD):
        env = dict(os.environ)
        paths = [build] + ([STANDIN] if self.major == 2 else [])
        env['PYTHONPATH'] = os.pathsep.join(paths)
        return env


_built = []


def built_pythons():
    """The interpreters the build made modules for, from its pythons.txt
    ("<tag> <interpreter> <include dir>" a line), each under the label its
    own probe gives: {'2.7': path, '3.13t': path, ...}."""
    if not _built:
        found = {}
        try:
            with open(os.path.join(BUILD, 'pythons.txt')) as f:
                paths = [line.split()[1] for line in f
                         if len(line.split()) >= 2 and line.startswith('py')]
        except IOError:
            paths = []
        for path in paths:
            try:
                found.setdefault(probe(path)[0], path)
            except (OSError, RuntimeError, ValueError):
                sys.stderr.write('pythons.txt names %s, which does not run\n' % path)
        _built.append(found)
    return _built[0]


def find_interpreter(wanted):
    if os.sep in wanted:
        return wanted
    if wanted in built_pythons():
        return built_pythons()[wanted]
    root = pyenv_root()
    base, free = wanted.rstrip('t'), wanted.endswith('t')
    pattern = os.path.join(root, 'versions', base + '.*' + ('t' if free else ''), 'bin',
                           'python' + (base + 't' if free else ''))
    found = sorted(glob.glob(pattern))
    if found:
        return found[-1]
    for name in ('python' + wanted, 'python%s' % wanted.split('.')[0]):
        for d in os.environ.get('PATH', '').split(os.pathsep):
            p = os.path.join(d, name)
            if os.access(p, os.X_OK):
                return p
    sys.exit('no interpreter found for Python %s' % wanted)


_pyenv_root = []


def pyenv_root():
    if not _pyenv_root:
        try:
            _pyenv_root.append(check_output(['pyenv', 'root']).strip())
        except (OSError, RuntimeError):
            _pyenv_root.append(os.path.expanduser('~/.pyenv'))
    return _pyenv_root[0]


def built_pythons_dir():
    """Where build.sh, debian.sh and build_tsan_python.sh keep the
    interpreters they make, as they find it themselves: $TIKKEL_PYTHONS,
    else tikkel-pythons in the user's cache folder."""
    cache = os.environ.get('XDG_CACHE_HOME') or os.path.expanduser('~/.cache')
    return os.environ.get('TIKKEL_PYTHONS') or os.path.join(cache, 'tikkel-pythons')


def named_in(setting):
    """The interpreters that a PYTHON2 or PYTHON3 setting names, in the
    environment or in the build's cache (cmake -DPYTHON3=...)."""
    values = [os.environ.get(setting, '')]
    try:
        with open(os.path.join(BUILD, 'CMakeCache.txt')) as f:
            values += [line.split('=', 1)[1] for line in f
                       if line.startswith(setting + ':') and '=' in line]
    except IOError:
        pass
    return set(os.path.abspath(p) for v in values for p in v.replace(';', ' ').split()
               if os.sep in p)


def found_by(path):
    """How an interpreter was found, in the words results.json keeps instead
    of its path: where it comes from (pyenv; build.sh, debian.sh or
    build_tsan_python.sh, which keep their builds in one cache; the system),
    then the setting that named it (PYTHON2, PYTHON3); else "PATH" where it
    stands on the search path, or "named by its path"."""
    path = os.path.abspath(path)
    cache = built_pythons_dir()
    how = []
    if is_under(path, os.path.join(pyenv_root(), 'versions')):
        how.append('pyenv')
    elif is_under(path, cache):
        folder = os.path.relpath(path, cache).split(os.sep)[0]
        if folder.endswith('-tsan'):
            how.append('build_tsan_python.sh')
        elif os.path.isdir(os.path.join(cache, folder, 'lib', 'python3')):
            how.append('debian.sh')    # Debian's own layout, unpacked from its packages
        else:
            how.append('build.sh')
    elif os.path.dirname(path) in ('/usr/bin', '/bin'):
        how.append('the system')
    how.extend(s for s in ('PYTHON2', 'PYTHON3') if path in named_in(s))
    if not how:
        on_path = [os.path.join(os.path.abspath(d), os.path.basename(path))
                   for d in os.environ.get('PATH', '').split(os.pathsep) if d]
        how.append('PATH' if path in on_path else 'named by its path')
    return ', '.join(how)


def is_under(path, folder):
    return path.startswith(os.path.join(os.path.abspath(folder), ''))


def from_checkout(path):
    """A folder as results.json records it: relative to the checkout."""
    return os.path.relpath(path, ROOT)


def unpathed(text):
    """An error's text with the checkout, the folder that holds it and the
    home folder written as ".", ".." and "~", for results.json."""
    for folder, name in ((ROOT, '.'), (os.path.dirname(ROOT), '..'),
                         (os.path.expanduser('~'), '~')):
        if len(folder) > 1:
            text = text.replace(folder + os.sep, name + os.sep)
    return text


def check_output(args, env=None, timeout=None):
    """subprocess.check_output with a time limit, for Python 2.7 and 3;
    returns text. A child killed at its time limit raises RuntimeError
    saying so."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)
    timer, killed = None, []
    if timeout:
        def kill():
            killed.append(True)
            proc.kill()
        timer = threading.Timer(timeout, kill)
        try:
            timer.start()
        except Exception as e:    # no thread to spare: leave no child behind
            proc.kill()
            proc.communicate()
            raise RuntimeError('%s: no thread for its time limit (%s)' % (' '.join(args), e))
    out, err = proc.communicate()
    if timer:
        timer.cancel()
    out, err = out.decode('latin-1'), err.decode('latin-1')
    if proc.returncode != 0:
        raise RuntimeError('%s %s: %s' % (
            ' '.join(args), 'hung: killed after %g s' % timeout if killed
            else 'exited with %s' % proc.returncode, err.strip()[-2000:]))
    return out


def run_child(python, args, timeout=120, build=BUILD):
    out = check_output([python.path, TIMERS] + [str(a) for a in args],
                       env=python.env(build), timeout=timeout)
    return json.loads(out.strip().splitlines()[-1])


def gil_came_on(record):
    """True when a free-threaded child's GIL was on after import tikkel or
    at its end."""
    gil = record.get('gil') or {}
    return bool(gil.get('after_import') or gil.get('at_end'))

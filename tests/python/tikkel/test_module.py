"""Import, registration and Numeric's import step."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402


class ImportTest(unittest.TestCase):

    def test_import_prints_nothing_and_offers_exactly_the_documented_names(self):
        r = harness.run('''
            import tikkel
            e = tikkel.error
            try:
                raise e('boom')
            except tikkel.error as caught:
                caught_msg = str(caught)
            names = sorted(n for n in dir(tikkel) if not n.startswith('__'))
            info = [names, e.__name__, e.__module__,
                    e.__bases__ == (Exception,), caught_msg,
                    tikkel.__doc__, tikkel.stop.__doc__,
                    tikkel.timeout_add.__doc__]
            import sys
            sys.stderr.write(repr(info))
            ''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.out, '')
        info = eval(r.err)
        self.assertEqual(info, [['error', 'stop', 'timeout_add'],
                                'error', 'tikkel', True, 'boom',
                                None, None, None])

    def test_help_shows_the_signatures_and_the_version_matches_the_package(self):
        # No documentation text (__doc__ stays None), but on Python 3 a
        # signature for inspect and help(); the version from VERSION.
        r = harness.run('''
            import pydoc, sys
            import tikkel
            info = [tikkel.__version__, tikkel.timeout_add.__doc__,
                    tikkel.stop.__doc__]
            if sys.version_info[0] >= 3:
                import inspect
                info += [str(inspect.signature(tikkel.timeout_add)),
                         str(inspect.signature(tikkel.stop))]
                text = pydoc.render_doc(tikkel, renderer=pydoc.plaintext)
                info += ['timeout_add(msecs, callback, /)' in text,
                         'stop()' in text]
            sys.stderr.write(repr(info))
            ''')
        self.assertEqual(r.returncode, 0, r)
        with open(os.path.join(harness.SOURCE_DIR, 'VERSION')) as f:
            version = f.read().strip()
        expected = [version, None, None]
        if harness.PY3:
            expected += ['(msecs, callback, /)', '()', True, True]
        self.assertEqual(eval(r.err), expected)

    def tool(self, *command):
        env = dict(os.environ)
        env.pop('LD_PRELOAD', None)   # a sanitizer runtime, for python only
        return harness.text(subprocess.check_output(list(command), env=env))

    def test_only_the_entry_point_and_the_worker_are_exported(self):
        out = self.tool('nm', '-D', '--defined-only', harness.MODULE)
        names = sorted(line.split()[-1] for line in out.splitlines())
        if os.environ.get('TIKKEL_SANITIZE'):
            # The sanitizers' instrumentation adds symbols of its own.
            names = [n for n in names
                     if not n.startswith(('__asan', '__odr_asan', '__ubsan',
                                          '___asan'))]
        self.assertEqual(names, sorted([harness.INIT_NAME, 'periodicTimer']))

    def test_interpreter_library_is_not_linked(self):
        # This machine's ldd cannot load an emulated board's object: there
        # the libraries that the module names itself.
        if harness.EMULATED:
            out = self.tool('readelf', '-d', harness.MODULE)
        else:
            out = self.tool('ldd', harness.MODULE)
        self.assertIn('libc.so.6', out)
        self.assertNotIn('libpython', out)

    def test_thread_support_is_on_without_any_thread_module(self):
        # Nothing but tikkel turns the interpreter's thread support on here:
        # the worker's calls must still get the lock from a busy main thread.
        r = harness.run('''
            import sys, time
            import tikkel
            calls = []
            tikkel.timeout_add(5, lambda: calls.append(1))
            end = time.time() + 0.3
            while time.time() < end:
                pass
            tikkel.stop()
            sys.stderr.write('calls %d' % (len(calls) > 10))
            ''')
        self.assertEqual(r.err, 'calls 1', r)

    def test_a_second_initialisation_makes_a_new_error_class(self):
        # Python 2's entry point registers the module again in sys.modules;
        # Python 3's returns a new module object.
        r = harness.run('''
            import ctypes, sys
            import tikkel
            first = tikkel.error
            lib = ctypes.PyDLL(tikkel.__file__)
            if sys.version_info[0] >= 3:
                lib.PyInit_tikkel.restype = ctypes.py_object
                again = lib.PyInit_tikkel()
            else:
                lib.inittikkel()
                again = sys.modules['tikkel']
            sys.stderr.write(repr([again.error is not first,
                                   again.error.__name__,
                                   sorted(n for n in dir(again)
                                          if not n.startswith('__'))]))
            ''')
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(eval(r.err),
                         [True, 'error', ['error', 'stop', 'timeout_add']])


class NumericImportTest(unittest.TestCase):
    """The import of Numeric's core module, with stand-ins of each kind. On
    Python 2 the import needs it; on Python 3 nothing looks for it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def import_with(self, numpy_source):
        env = {}
        if numpy_source is not None:
            with open(os.path.join(self.dir, '_numpy.py'), 'w') as f:
                f.write(numpy_source)
            env['PYTHONPATH'] = os.pathsep.join([harness.BUILD_DIR, self.dir])
        return harness.run('''
            import sys
            try:
                import tikkel
            except ImportError as e:
                sys.stderr.write('ImportError: %s' % e)
            else:
                sys.stderr.write('imported %d, _numpy %s' % (
                    tikkel.timeout_add(10, len), '_numpy' in sys.modules))
            ''', standin=False, env=env)

    def test_core_module_variants(self):
        with open(os.path.join(harness.STANDIN_DIR, '_numpy.py')) as f:
            standin = f.read()
        cases = [
            # (what _numpy is, what the import gives on Python 2, on 3)
            (None, 'ImportError: No module named _numpy',
             'imported 1, _numpy False'),
            ('raise ImportError("broken Numeric")',
             'ImportError: broken Numeric', 'imported 1, _numpy False'),
            ('raise SystemExit("not to be imported")', None,
             'imported 1, _numpy False'),
            ('', 'imported 1, _numpy True', None),            # no _ARRAY_API
            ('_ARRAY_API = 42', 'imported 1, _numpy True', None),  # no CObject
            (standin, 'imported 1, _numpy True', 'imported 1, _numpy False'),
        ]
        for source, on_2, on_3 in cases:
            expected = on_3 if harness.PY3 else on_2
            if expected is None:
                continue
            r = self.import_with(source)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(r.err, expected, (source, r))
            if expected.startswith('ImportError'):
                self.assertEqual(r.out, '')

    def test_keyword_arguments_are_refused_by_the_host(self):
        r = harness.run('''
            import sys, tikkel
            for call in (lambda: tikkel.timeout_add(msecs=10, callback=len),
                         lambda: tikkel.stop(now=True)):
                try:
                    call()
                except TypeError as e:
                    sys.stderr.write('TypeError: %s\\n' % e)
            ''')
        self.assertEqual(r.out, '')
        self.assertEqual(r.err.splitlines(), [
            'TypeError: timeout_add() takes no keyword arguments',
            'TypeError: stop() takes no keyword arguments'])


if __name__ == '__main__':
    unittest.main()

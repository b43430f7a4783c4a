"""Reading a NativeTimer's function and user_data: every kind of C function
(ctypes, cffi, PyCapsule, scipy.LowLevelCallable, Numba cfunc) with every
accepted signature, every kind of user_data, the values refused and their
exceptions, and the references and buffers held while the values are read
and given back after.

The test build of tikkel_timers (test-hooks/, see tests/test_modules.cmake)
has _read_native(function, user_data=None, while_held=None), which reads
the two as a NativeTimer does, calls while_held() while it holds them, gives
them back and returns (address, signature index, data address). The C
functions are the fixture's (tests/fixtures/native/native_fixture.c, its
path in TIKKEL_NATIVE_FIXTURE).

The tables below are data: each case is code that a child runs to make
`function` (and `user_data`, where given; `expect`, where accepted) with
the helpers of CHILD_PRELUDE. The cases that need cffi, numpy, numba or
scipy skip, saying so, under an interpreter that cannot import them.
"""
import ast
import ctypes
import os
import sys
import unittest

# harness.py is in the folder above.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402

harness.require_timers()

FIXTURE = os.environ.get('TIKKEL_NATIVE_FIXTURE') or os.path.join(
    harness.BUILD_DIR, 'tests', 'native_fixture.so')

# The accepted signatures, by the index that _read_native reports.
SIGNATURES = ['void (void *)', 'void (int64_t, void *)',
              'int (int64_t, void *)']
ACCEPTED_LIST = '"void (void *)", "void (int64_t, void *)" or ' \
                '"int (int64_t, void *)"'

# What the cases' code may use: the fixture through ctypes, its function of
# each signature by index (NAMES, RESTYPES, ARGTYPES), capsules made through
# the interpreter's own PyCapsule_New, and the addresses that ctypes reports
# for what it made.
CHILD_PRELUDE = r'''
import array, ctypes, os, sys
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_double, c_int,
                    c_int64, c_uint, c_uint64, c_void_p, c_wchar_p)
import tikkel_timers

read_native = getattr(tikkel_timers, '_read_native', None)  # the test build's
FIXTURE = os.environ['TIKKEL_NATIVE_FIXTURE']
fixture = ctypes.CDLL(FIXTURE)

NAMES = ['native_note', 'native_note_deadline', 'native_note_until']
RESTYPES = [None, None, c_int]
ARGTYPES = [(c_void_p,), (c_int64, c_void_p), (c_int64, c_void_p)]
SIGNATURES = ['void (void *)', 'void (int64_t, void *)',
              'int (int64_t, void *)']

def ctypes_function(s, name=None, restype=None, argtypes=None):
    """The fixture's function of signature s as a new ctypes function
    pointer, its types set (to those given, else to signature s's)."""
    f = fixture[name or NAMES[s]]
    f.restype = restype if argtypes is not None else RESTYPES[s]
    f.argtypes = argtypes if argtypes is not None else ARGTYPES[s]
    return f

def prototype(s):
    return CFUNCTYPE(RESTYPES[s], *ARGTYPES[s])

def address_of(f):
    """What ctypes reports as the address of a function or pointer."""
    return ctypes.cast(f, c_void_p).value or 0

def buffer_address(b):
    """The address of a writable buffer's first byte."""
    return ctypes.addressof((ctypes.c_char * len(b)).from_buffer(b))

_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [c_void_p, c_char_p, c_void_p]
_set_context = ctypes.pythonapi.PyCapsule_SetContext
_set_context.restype = c_int
_set_context.argtypes = [ctypes.py_object, c_void_p]
_capsule_names = []

def capsule(pointer, name, context=None):
    """A PyCapsule of pointer, named name (None: no name), with context."""
    if name is not None:
        name = name.encode('ascii')
        _capsule_names.append(name)  # a capsule keeps a pointer to it only
    c = _new_capsule(pointer, name, None)
    if context is not None:
        _set_context(c, context)
    return c

class Pair(Structure):
    _fields_ = [('a', c_int64), ('b', c_int64)]

def python_function(*args):
    pass
'''

# Where a case needs cffi: the fixture through ABI mode.
CFFI_PRELUDE = r'''
import cffi
ffi = cffi.FFI()
ffi.cdef("""
    void native_note(void *);
    void native_note_deadline(int64_t, void *);
    int native_note_until(int64_t, void *);
""")
clib = ffi.dlopen(FIXTURE)

def cffi_address(x):
    return int(ffi.cast('uintptr_t', x))

def cffi_fixture(declarations):
    """The fixture through an ffi of its own, declared as given."""
    other = cffi.FFI()
    other.cdef(declarations)
    return other, other.dlopen(FIXTURE)
'''

NUMBA_PRELUDE = r'''
from numba import cfunc, types
NUMBA_SIGNATURES = [types.void(types.voidptr),
                    types.void(types.int64, types.voidptr),
                    types.int32(types.int64, types.voidptr)]

def _body_data(data):
    pass

def _body_deadline(deadline, data):
    pass

def _body_stop(deadline, data):
    return 0

def numba_function(s):
    return cfunc(NUMBA_SIGNATURES[s])(
        [_body_data, _body_deadline, _body_stop][s])
'''

PRELUDES = {'cffi': CFFI_PRELUDE, 'numba': NUMBA_PRELUDE,
            'numpy': 'import numpy\n',
            'scipy': 'from scipy import LowLevelCallable\n'}


def signatures(make):
    """A case for each signature: make(s) gives its label and code."""
    return [make(s) for s in range(len(SIGNATURES))]


# --- accepted: (label, requires, code) -----------------------------------
# The code makes function (and user_data, where given) and expect, the
# (address, signature index, data address) that _read_native must return.

FUNCTIONS = signatures(lambda s: (
    'ctypes: a CDLL function with restype and argtypes, %s' % SIGNATURES[s],
    (), '''
function = ctypes_function(%d)
expect = (address_of(function), %d, 0)''' % (s, s))) + signatures(lambda s: (
    'ctypes: a prototype made from the address, %s' % SIGNATURES[s], (), '''
address = address_of(ctypes_function(%d))
function = prototype(%d)(address)
expect = (address, %d, 0)''' % (s, s, s))) + signatures(lambda s: (
    'ctypes: a CDLL function cast to a prototype, %s' % SIGNATURES[s], (), '''
source = ctypes_function(0, NAMES[%d], None, [c_void_p])
function = ctypes.cast(source, prototype(%d))
expect = (address_of(source), %d, 0)''' % (s, s, s))) + signatures(lambda s: (
    'capsule named %s' % SIGNATURES[s], (), '''
address = address_of(ctypes_function(%d))
function = capsule(address, %r)
expect = (address, %d, 0)''' % (s, SIGNATURES[s], s))) + [
    ('capsule named without spaces', (), '''
address = address_of(ctypes_function(1))
function = capsule(address, 'void(int64_t,void*)')
expect = (address, 1, 0)'''),
    ("capsule named as Cython names long long", (), '''
address = address_of(ctypes_function(2))
function = capsule(address, 'int (PY_LONG_LONG, void *)')
expect = (address, 2, 0)'''),
    ('capsule named with long long', (), '''
address = address_of(ctypes_function(1))
function = capsule(address, 'void (long long, void *)')
expect = (address, 1, 0)'''),
    ("capsule's context: the data where user_data is None", (), '''
address = address_of(ctypes_function(0))
function = capsule(address, 'void (void *)', context=0x1234)
user_data = None
expect = (address, 0, 0x1234)'''),
    ("capsule's context, user_data given: user_data's", (), '''
address = address_of(ctypes_function(0))
function = capsule(address, 'void (void *)', context=0x1234)
user_data = c_void_p(0x5678)
expect = (address, 0, 0x5678)'''),
] + signatures(lambda s: (
    'cffi: an ABI-mode function, %s' % SIGNATURES[s], ('cffi',), '''
function = getattr(clib, NAMES[%d])
expect = (cffi_address(function), %d, 0)''' % (s, s))) + [
    ('cffi: declared with long long', ('cffi',), '''
other, olib = cffi_fixture("int native_note_until(long long, void *);")
function = olib.native_note_until
expect = (int(other.cast('uintptr_t', function)), 2, 0)'''),
    ('cffi: a function pointer cast from an address', ('cffi',), '''
address = address_of(ctypes_function(1))
function = ffi.cast('void (*)(int64_t, void *)', address)
expect = (address, 1, 0)'''),
] + signatures(lambda s: (
    'numba: a cfunc, %s' % SIGNATURES[s], ('numba',), '''
function = numba_function(%d)
expect = (function.address, %d, 0)''' % (s, s))) + signatures(lambda s: (
    'scipy: a LowLevelCallable of a ctypes function, %s' % SIGNATURES[s],
    ('scipy',), '''
source = ctypes_function(%d)
function = LowLevelCallable(source)
expect = (address_of(source), %d, 0)''' % (s, s))) + [
    ('scipy: a LowLevelCallable of a capsule', ('scipy',), '''
address = address_of(ctypes_function(2))
function = LowLevelCallable(capsule(address, 'int (int64_t, void *)'))
expect = (address, 2, 0)'''),
    ("scipy: a LowLevelCallable's user_data: the data where user_data is "
     "None", ('scipy',), '''
source = ctypes_function(1)
function = LowLevelCallable(source, c_void_p(0x1234))
expect = (address_of(source), 1, 0x1234)'''),
    ("scipy: a LowLevelCallable's user_data, user_data given: user_data's",
     ('scipy',), '''
source = ctypes_function(1)
function = LowLevelCallable(source, c_void_p(0x1234))
user_data = c_void_p(0x5678)
expect = (address_of(source), 1, 0x5678)'''),
    ('scipy: a LowLevelCallable of a cffi function', ('scipy', 'cffi'), '''
function = LowLevelCallable(clib.native_note_deadline)
expect = (cffi_address(clib.native_note_deadline), 1, 0)'''),
    ("scipy: a LowLevelCallable of a numba cfunc's ctypes", ('scipy', 'numba'),
     '''
source = numba_function(2)
function = LowLevelCallable(source.ctypes)
expect = (source.address, 2, 0)'''),
]

# user_data of each kind, with the fixture's void (void *) function.
USER_DATA = [(label, requires, '''
function = ctypes_function(0)
''' + code) for label, requires, code in [
    ('None', (), '''
user_data = None
expect = (address_of(function), 0, 0)'''),
    ('ctypes c_void_p', (), '''
user_data = c_void_p(0x1234)
expect = (address_of(function), 0, 0x1234)'''),
    ('ctypes c_void_p holding NULL', (), '''
user_data = c_void_p()
expect = (address_of(function), 0, 0)'''),
    ('ctypes POINTER(c_int64)', (), '''
target = c_int64(5)
user_data = ctypes.pointer(target)
expect = (address_of(function), 0, ctypes.addressof(target))'''),
    ('ctypes c_char_p', (), '''
user_data = c_char_p(b'text')
expect = (address_of(function), 0, address_of(user_data))'''),
    ('ctypes c_wchar_p', (), '''
user_data = c_wchar_p(u'text')
expect = (address_of(function), 0, address_of(user_data))'''),
    ('ctypes c_uint64: its address', (), '''
user_data = c_uint64(7)
expect = (address_of(function), 0, ctypes.addressof(user_data))'''),
    ('ctypes array: its address', (), '''
user_data = (c_int64 * 8)()
expect = (address_of(function), 0, ctypes.addressof(user_data))'''),
    ('ctypes structure: its address', (), '''
user_data = Pair()
expect = (address_of(function), 0, ctypes.addressof(user_data))'''),
    ('PyCapsule: its pointer', (), '''
user_data = capsule(0x4321, 'data')
expect = (address_of(function), 0, 0x4321)'''),
    ('PyCapsule without a name: its pointer', (), '''
user_data = capsule(0x4321, None)
expect = (address_of(function), 0, 0x4321)'''),
    ('bytearray', (), '''
user_data = bytearray(64)
expect = (address_of(function), 0, buffer_address(user_data))'''),
    ('array.array', ('py3',), '''
user_data = array.array('d', [0.0] * 8)
expect = (address_of(function), 0, user_data.buffer_info()[0])'''),
    ('writable memoryview', ('py3',), '''
backing = bytearray(64)
user_data = memoryview(backing)
expect = (address_of(function), 0, buffer_address(backing))'''),
    ('writable memoryview of a slice', ('py3',), '''
backing = bytearray(64)
user_data = memoryview(backing)[8:]
expect = (address_of(function), 0, buffer_address(backing) + 8)'''),
    ('numpy array', ('numpy',), '''
user_data = numpy.zeros(8, dtype=numpy.int64)
expect = (address_of(function), 0, user_data.ctypes.data)'''),
    ('numpy array: a contiguous slice', ('numpy',), '''
backing = numpy.zeros(8, dtype=numpy.int64)
user_data = backing[2:]
expect = (address_of(function), 0, backing.ctypes.data + 16)'''),
    ('numpy array of two dimensions', ('numpy',), '''
user_data = numpy.zeros((4, 2), dtype=numpy.int64)
expect = (address_of(function), 0, user_data.ctypes.data)'''),
    ('cffi array', ('cffi',), '''
user_data = ffi.new('int64_t[8]')
expect = (address_of(function), 0, cffi_address(user_data))'''),
    ('cffi pointer', ('cffi',), '''
user_data = ffi.new('int64_t *')
expect = (address_of(function), 0, cffi_address(user_data))'''),
    ('cffi void pointer cast from an address', ('cffi',), '''
user_data = ffi.cast('void *', 0x1234)
expect = (address_of(function), 0, 0x1234)'''),
    ('cffi buffer of a bytearray', ('cffi',), '''
backing = bytearray(16)
user_data = ffi.from_buffer(backing)
expect = (address_of(function), 0, cffi_address(user_data))'''),
]]

# cffi's API mode, a module compiled for the case: ffi.addressof of its
# function.
CFFI_API = [('cffi: API mode, ffi.addressof', ('cffi',), '''
import shutil, tempfile
api = cffi.FFI()
api.cdef("int api_until(int64_t, void *);")
api.set_source("_tikkel_native_api",
               "int api_until(int64_t d, void *p) { (void)d; (void)p; return 1; }")
# (The compiler runs without the sanitizer runtime that a sanitizer build
# preloads: it would report the compiler's own leaks.)
os.environ.pop('LD_PRELOAD', None)
tmp = tempfile.mkdtemp()
try:
    api.compile(tmpdir=tmp, verbose=False)
    sys.path.insert(0, tmp)
    import _tikkel_native_api as compiled
finally:
    shutil.rmtree(tmp)
function = compiled.ffi.addressof(compiled.lib, 'api_until')
expect = (int(compiled.ffi.cast('uintptr_t', function)), 2, 0)''')]

# --- refused: (label, requires, code, exception, fragments) ------------------
# The code makes function (and user_data, where given); the read raises the
# exception, its message holding every fragment.

TIMER = 'use tikkel_timers.Timer'
NOT_ONE_OF = 'not one of those a NativeTimer calls: ' + ACCEPTED_LIST
USER_DATA_KINDS = 'user_data must be None, a ctypes pointer or instance'


def refused_signature(label, restype, argtypes, text):
    return ('ctypes signature ' + label, (), '''
function = ctypes_function(0, 'native_unaccepted', %s, %s)''' % (
        restype, argtypes), 'TypeError', ('"%s"' % text, NOT_ONE_OF))




def ctypes_name(name):
    """scipy's name for a ctypes type, which names it by its class: c_int64
    is c_long where long has 64 bits, c_longlong where it has 32, and c_int
    is c_long where the two are alike."""
    return getattr(ctypes, name).__name__[len('c_'):]


LONG = ctypes_name('c_int64')

REFUSED = [
    # Python code, in any wrapping.
    ('a Python function', (), 'function = python_function', 'TypeError',
     ('not a Python callable', TIMER)),
    ('a lambda', (), 'function = lambda: None', 'TypeError', (TIMER,)),
    ('a builtin function', (), 'function = len', 'TypeError', (TIMER,)),
    ('an object with __call__', (), '''
class Callable(object):
    def __call__(self):
        pass
function = Callable()''', 'TypeError', (TIMER,)),
    ('a ctypes function made from a Python callable', (), '''
function = prototype(0)(python_function)''', 'TypeError',
     ('made from a Python callable', TIMER)),
    ('... cast to another function type', (), '''
function = ctypes.cast(prototype(0)(python_function), prototype(2))''',
     'TypeError', ('made from a Python callable', TIMER)),
    ('... cast twice', (), '''
once = ctypes.cast(prototype(0)(python_function), prototype(1))
function = ctypes.cast(once, prototype(0))''', 'TypeError', (TIMER,)),
    ('... cast to c_void_p', (), '''
function = ctypes.cast(prototype(0)(python_function), c_void_p)''',
     'TypeError', ('not a function pointer',)),
    ('a ctypes function with a signature that does not match, from a '
     'Python callable', (), '''
function = CFUNCTYPE(c_double, c_double)(python_function)''', 'TypeError',
     (TIMER,)),
    # Signatures.
    ('a CDLL function without argtypes', (), '''
function = fixture['native_note']''', 'TypeError', ('without argtypes',)),
    refused_signature('of another kind', 'c_double', '[c_double, c_void_p]',
                      'double (double, void *)'),
    refused_signature('unsigned', 'None', '[c_uint64, c_void_p]',
                      'void (%s, void *)' % ctypes_name('c_uint64')),
    refused_signature('with an int', 'None', '[c_int, c_void_p]',
                      'void (%s, void *)' % ctypes_name('c_int')),
    refused_signature('unsigned result', 'c_uint', '[c_int64, c_void_p]',
                      '%s (%s, void *)' % (ctypes_name('c_uint'), LONG)),
    refused_signature('64-bit result', 'c_int64', '[c_int64, c_void_p]',
                      '%s (%s, void *)' % (LONG, LONG)),
    refused_signature('with a result on the one-argument kind', 'c_int',
                      '[c_void_p]', '%s (void *)' % ctypes_name('c_int')),
    refused_signature('another pointer', 'None', '[POINTER(c_int)]',
                      'void (%s *)' % ctypes_name('c_int')),
    refused_signature('a pointer to a pointer', 'None',
                      '[POINTER(POINTER(c_int64))]', 'void (%s **)' % LONG),
    refused_signature('with more arguments', 'None',
                      '[c_int64, c_void_p, c_void_p]',
                      'void (%s, void *, void *)' % LONG),
    refused_signature('in another order', 'None', '[c_void_p, c_int64]',
                      'void (void *, %s)' % LONG),
    refused_signature('without arguments', 'None', '[]', 'void ()'),
    ('capsule named by another signature', (), '''
function = capsule(address_of(ctypes_function(0)), 'double (double, void *)')''',
     'TypeError', ('"double (double, void *)"', NOT_ONE_OF)),
    ('capsule named with varargs', (), '''
function = capsule(address_of(ctypes_function(0)), 'void (void *, ...)')''',
     'TypeError', ('"void (void *, ...)"',)),
    ('capsule without a name', (), '''
function = capsule(address_of(ctypes_function(0)), None)''', 'TypeError',
     ('without a name', ACCEPTED_LIST)),
    # Functions that expect the interpreter lock held.
    ('a ctypes.PyDLL function', (), '''
function = ctypes.PyDLL(FIXTURE)['native_note']
function.restype = None
function.argtypes = [c_void_p]''', 'TypeError', ('ctypes.CDLL',)),
    ('a PYFUNCTYPE prototype', (), '''
function = ctypes.PYFUNCTYPE(None, c_void_p)(address_of(ctypes_function(0)))''',
     'TypeError', ('ctypes.CDLL',)),
    # Null pointers.
    ('a null ctypes function pointer', (), 'function = prototype(0)()',
     'ValueError', ('null',)),
    ('a ctypes prototype of address 0', (), 'function = prototype(2)(0)',
     'ValueError', ('null',)),
    # Neither function nor callable.
    ('an int', (), 'function = 5', 'TypeError', ('not int',)),
    ('None', (), 'function = None', 'TypeError', ('not NoneType',)),
    ('bytes', (), "function = b'void (void *)'", 'TypeError',
     ('ctypes or cffi function pointer',)),
    ('a ctypes int', (), 'function = c_int(3)', 'TypeError',
     ('not a function pointer',)),
    ('a plain tuple with a capsule', (), '''
function = (capsule(address_of(ctypes_function(0)), 'void (void *)'),)''',
     'TypeError', ('not tuple',)),
] + [(label, requires, 'function = ctypes_function(0)\n' + code, exception,
      fragments) for label, requires, code, exception, fragments in [
    # user_data.
    ('user_data bytes: read-only', (), "user_data = b'abc'", 'TypeError',
     ('read-only',)),
    # (Python 2's array.array has only the old buffer interface: no export
    # keeps its memory in place.)
    ('user_data an array.array on Python 2', ('py2',),
     "user_data = array.array('d', [0.0] * 8)", 'TypeError',
     ("old buffer interface", 'bytearray')),
    ('user_data a read-only memoryview', ('py3',),
     "user_data = memoryview(b'abc')", 'TypeError', ('read-only',)),
    ('user_data a released memoryview', ('py3',), '''
user_data = memoryview(bytearray(8))
user_data.release()''', 'ValueError', ('released',)),
    ('user_data an int', (), 'user_data = 5', 'TypeError',
     (USER_DATA_KINDS, 'not int')),
    ('user_data a float', (), 'user_data = 1.5', 'TypeError',
     (USER_DATA_KINDS,)),
    ('user_data a str', (), "user_data = 'text'", 'TypeError', ()),
    ('user_data a list', (), 'user_data = [1, 2]', 'TypeError',
     (USER_DATA_KINDS, 'not list')),
    ('user_data a ctypes function pointer', (),
     'user_data = ctypes_function(1)', 'TypeError', ('not data',)),
    ('user_data ctypes.byref', (), 'user_data = ctypes.byref(c_int64())',
     'TypeError', (USER_DATA_KINDS,)),
    ('user_data a read-only numpy array', ('numpy',), '''
user_data = numpy.zeros(8)
user_data.setflags(write=False)''', 'TypeError', ('read-only',)),
    ('user_data a numpy array that is not contiguous', ('numpy',),
     'user_data = numpy.zeros(8)[::2]', 'TypeError', ('not contiguous',)),
    ('user_data a cffi struct', ('cffi',), '''
other, olib = cffi_fixture("struct pair { int64_t a, b; };")
owner = other.new('struct pair *')
user_data = owner[0]''', 'TypeError',
     ("kind 'struct'", 'a pointer or an array')),
    ('user_data a cffi int', ('cffi',), "user_data = ffi.cast('int', 5)",
     'TypeError', ("kind 'primitive'",)),
    ('user_data a cffi function pointer', ('cffi',),
     'user_data = clib.native_note', 'TypeError', ("kind 'function'",)),
]] + [
    # cffi.
    ('a cffi callback', ('cffi',), '''
function = ffi.callback('void (void *)', python_function)''', 'TypeError',
     ('ffi.callback', TIMER)),
    ('a cffi callback of the stopping kind', ('cffi',), '''
function = ffi.callback('int (int64_t, void *)', lambda d, p: 0)''',
     'TypeError', (TIMER,)),
    ('a cffi function with varargs', ('cffi',), '''
other, olib = cffi_fixture("void native_note(void *, ...);")
function = olib.native_note''', 'TypeError', ('"void (void *, ...)"',)),
    ('a cffi function unsigned', ('cffi',), '''
other, olib = cffi_fixture("void native_note_deadline(uint64_t, void *);")
function = olib.native_note_deadline''', 'TypeError',
     ('"void (uint64_t, void *)"', NOT_ONE_OF)),
    ('a cffi function of another kind', ('cffi',), '''
other, olib = cffi_fixture("double native_unaccepted(double, void *);")
function = olib.native_unaccepted''', 'TypeError',
     ('"double (double, void *)"',)),
    ('a null cffi function pointer', ('cffi',),
     "function = ffi.cast('void (*)(void *)', 0)", 'ValueError', ('null',)),
    ('a cffi pointer', ('cffi',), "function = ffi.new('int64_t *')",
     'TypeError', ("kind 'pointer'",)),
    # numba and scipy.
    ('a numba cfunc of another signature', ('numba',), '''
def same(x):
    return x
function = cfunc(types.float64(types.float64))(same)''', 'TypeError',
     ('"double (double)"', NOT_ONE_OF)),
    ('a LowLevelCallable of a Python callable through ctypes', ('scipy',), '''
function = LowLevelCallable(prototype(0)(python_function))''', 'TypeError',
     ('LowLevelCallable', TIMER)),
    ('a LowLevelCallable of a cffi callback', ('scipy', 'cffi'), '''
function = LowLevelCallable(ffi.callback('void (void *)', python_function))''',
     'TypeError', ('LowLevelCallable', TIMER)),
    ('a LowLevelCallable of another signature', ('scipy',), '''
function = LowLevelCallable(ctypes_function(0, 'native_unaccepted', c_double,
                                            [c_double, c_void_p]))''',
     'TypeError', ('"double (double, void *)"',)),
]

# The driver of a child: runs each case (label, code) in a namespace of its
# own over the prelude's, reads function and user_data with _read_native,
# and reports, as one line "RESULTS <repr>", a dict for each case: what the
# read returned or raised, and whether it returned what expect says.
CHILD_DRIVER = r'''
import traceback
_base = dict(globals())
_results = []
for _label, _code in CASES:
    _ns = dict(_base)
    _r = {'label': _label, 'raised': None, 'got': None, 'want': None,
          'ok': False}
    try:
        exec(_code, _ns)
    except Exception:
        _r['raised'] = ('setup', traceback.format_exc())
        _results.append(_r)
        continue
    _args = (_ns['function'],)
    if 'user_data' in _ns:
        _args += (_ns['user_data'],)
    try:
        _got = read_native(*_args)
    except Exception as e:
        _r['raised'] = (type(e).__name__, str(e))
    else:
        _r['got'] = repr(_got)
        _r['want'] = repr(_ns.get('expect'))
        _r['ok'] = _got == _ns.get('expect')
    _results.append(_r)
sys.stdout.write('RESULTS %r\n' % (_results,))
'''


def hooks_env():
    return {'PYTHONPATH': harness.HOOKS_DIR, 'TIKKEL_NATIVE_FIXTURE': FIXTURE}


def applicable(cases):
    """The cases that this interpreter's version runs (the py3 ones not on
    Python 2, the py2 ones on it alone)."""
    version = 'py3' if harness.PY3 else 'py2'
    return [c for c in cases
            if version in c[1] or ('py2' not in c[1] and 'py3' not in c[1])]


def packages(cases):
    """The packages that the cases need."""
    needed = []
    for case in cases:
        for name in case[1]:
            if name not in ('py2', 'py3') and name not in needed:
                needed.append(name)
    return needed


def child_script(cases, driver, extra_prelude=''):
    """A child's script that runs `cases` with `driver`: the prelude, and
    those of the packages that the cases need, or, where it cannot import
    them, a line "MISSING <names>" (skip_if_missing)."""
    needed = packages(cases)
    return CHILD_PRELUDE + '''
_missing = []
for _name in %r:
    try:
        __import__(_name)
    except Exception:
        _missing.append(_name)
if _missing:
    sys.stdout.write('MISSING %%s\\n' %% ' '.join(_missing))
    sys.exit(0)
''' % (needed,) + ''.join(PRELUDES[name] for name in needed) + \
        extra_prelude + 'CASES = %r\n' % ([(c[0], c[2]) for c in cases],) + \
        driver


def skip_if_missing(test, r):
    """Skips the test, naming them, where a child of child_script could not
    import the packages its cases need."""
    for line in r.lines:
        if line.startswith('MISSING '):
            test.skipTest('%s cannot import %s' % (
                harness.PYTHON, ', '.join(line.split()[1:])))


def run_cases(test, cases, timeout=60):
    """Runs the cases in one child; returns its results by label. Skips the
    test, naming them, where the child cannot import the packages that the
    cases need."""
    cases = applicable(cases)
    script = child_script(cases, CHILD_DRIVER)
    r = harness.run(script, env=hooks_env(), timeout=timeout)
    test.assertEqual(r.returncode, 0, r)
    skip_if_missing(test, r)
    lines = [l for l in r.lines if l.startswith('RESULTS ')]
    test.assertEqual(len(lines), 1, r)
    results = ast.literal_eval(lines[0][len('RESULTS '):])
    test.assertEqual([x['label'] for x in results], [c[0] for c in cases])
    return dict((x['label'], x) for x in results)


def with_packages(cases, *names):
    """The cases that need exactly these packages (and perhaps py3)."""
    return [c for c in cases
            if sorted(n for n in c[1] if n not in ('py2', 'py3')) ==
            sorted(names)]


HOOKS_MODULE = harness.TIMERS_HOOKS_MODULE
needs_hooks = unittest.skipUnless(
    os.path.exists(HOOKS_MODULE),
    'no test build of tikkel_timers at %s' % HOOKS_MODULE)


@needs_hooks
class AcceptedTest(unittest.TestCase):
    """Each accepted kind of function and user_data reads as the address,
    the signature and the data address that ctypes, cffi, numba or numpy
    report for it."""

    def check(self, cases, timeout=60):
        results = run_cases(self, cases, timeout)
        wrong = ['%s: %s' % (label, r['raised'] or
                             'got %s, want %s' % (r['got'], r['want']))
                 for label, r in sorted(results.items()) if not r['ok']]
        self.assertEqual(wrong, [], '\n'.join(wrong))

    def test_ctypes_functions_capsules_and_plain_user_data(self):
        self.check(with_packages(FUNCTIONS + USER_DATA))

    def test_cffi(self):
        self.check(with_packages(FUNCTIONS + USER_DATA, 'cffi'))

    def test_cffi_api_mode(self):
        self.check(CFFI_API, timeout=120)

    def test_numpy_user_data(self):
        self.check(with_packages(USER_DATA, 'numpy'))

    def test_numba_cfuncs(self):
        self.check(with_packages(FUNCTIONS, 'numba'), timeout=120)

    def test_scipy_low_level_callables(self):
        self.check([c for c in FUNCTIONS if 'scipy' in c[1]], timeout=120)


@needs_hooks
class RefusedTest(unittest.TestCase):
    """Each refused value raises its exception, whose message says what was
    read and what is accepted instead."""

    def check(self, cases, timeout=60):
        results = run_cases(self, cases, timeout)
        wrong = []
        for label, _, _, exception, fragments in applicable(cases):
            r = results[label]
            raised = r['raised']
            if raised is None:
                wrong.append('%s: returned %s' % (label, r['got']))
            elif raised[0] != exception:
                wrong.append('%s: %s, not %s: %s' % (
                    label, raised[0], exception, raised[1]))
            else:
                missing = [f for f in fragments if f not in raised[1]]
                if missing:
                    wrong.append('%s: %r lacks %r' % (label, raised[1],
                                                      missing))
        self.assertEqual(wrong, [], '\n'.join(wrong))

    def test_python_code_signatures_null_pointers_and_user_data(self):
        self.check(with_packages(REFUSED))

    def test_cffi(self):
        self.check(with_packages(REFUSED, 'cffi'))

    def test_numpy_user_data(self):
        self.check(with_packages(REFUSED, 'numpy'))

    def test_numba_and_scipy(self):
        self.check([c for c in REFUSED
                    if 'numba' in c[1] or 'scipy' in c[1]], timeout=120)


@needs_hooks
class HoldTest(unittest.TestCase):
    """What a read holds while it holds it: a reference to each object and
    the buffer's export; and that it gives all of it back, as a refused
    read holds nothing after."""

    def test_buffers_are_held_and_everything_given_back(self):
        # (How many references a read holds while it runs is not told
        # apart here from those of the call's own arguments, which differ
        # by version; that every one is given back is.)
        r = harness.run(CHILD_PRELUDE + r'''
def counts(*objects):
    return [sys.getrefcount(o) for o in objects]

def resizable(b):
    try:
        b.extend(b'x')
    except BufferError:
        return False
    del b[-1]
    return True

report = {}
function = ctypes_function(1)
data = bytearray(32)
before = counts(function, data)
during = []
read_native(function, data, lambda: during.append(resizable(data)))
report['bytearray'] = (during, counts(function, data) == before,
                       resizable(data))

# A memoryview's export: it cannot be released while the read holds it.
if sys.version_info[0] >= 3:
    view = memoryview(bytearray(32))
    released = []
    def release_view():
        try:
            view.release()
        except BufferError:
            return
        released.append('released while held')
    read_native(function, view, release_view)
    view.release()          # raises BufferError if still exported
    report['memoryview'] = released

# Other kinds of function and user_data: as many references after as
# before.
cap = capsule(address_of(function), 'void (int64_t, void *)')
after = []
for args in [(cap, c_void_p(0x1234)), (cap, capsule(0x4321, 'data')),
             (prototype(2)(address_of(ctypes_function(2))), (c_int64 * 4)()),
             (function, array.array('d', [0.0]) if sys.version_info[0] >= 3
              else bytearray(8))]:
    before = counts(*args)
    read_native(*args)
    after.append(counts(*args) == before)
report['others'] = after

# Refused reads hold nothing: not the function, not the data, no export.
# (Objects of their own: a small int's count moves with the interpreter's
# own uses of it.)
refused = []
for args in [(python_function, data), (prototype(0)(python_function), data),
             (function, object()), (function, bytes(b'read-only')),
             (ctypes_function(0, 'native_unaccepted', c_double,
                              [c_double, c_void_p]), data)]:
    before = counts(*args)
    try:
        read_native(*args)
    except (TypeError, ValueError):
        pass
    refused.append(counts(*args) == before and resizable(data))
report['refused'] = refused

# What while_held raises goes on, and the read still gives all back.
def fail():
    raise KeyError('inside')
before = counts(function, data)
try:
    read_native(function, data, fail)
except KeyError:
    report['raising'] = counts(function, data) == before and resizable(data)
sys.stdout.write('REPORT %r\n' % (report,))
''', env=hooks_env())
        self.assertEqual(r.returncode, 0, r)
        lines = [l for l in r.lines if l.startswith('REPORT ')]
        self.assertEqual(len(lines), 1, r)
        report = ast.literal_eval(lines[0][len('REPORT '):])
        expected = {
            # Not resizable while held; as many references after as
            # before, and resizable again.
            'bytearray': ([False], True, True),
            'others': [True] * 4,
            'refused': [True] * 5,
            'raising': True,
        }
        if harness.PY3:
            expected['memoryview'] = []
        self.assertEqual(report, expected)


@needs_hooks
class FixtureTest(unittest.TestCase):
    """The fixture's log, which NativeTimer's tests read: each call's
    deadline and clock reading in a ring, the count, and the stopping
    function's result, called here through ctypes."""

    def test_calls_fill_the_ring_and_the_stopping_function_stops(self):
        r = harness.run(CHILD_PRELUDE + r'''
class timespec(Structure):
    _fields_ = [('sec', ctypes.c_long), ('nsec', ctypes.c_long)]
libc = ctypes.CDLL(None)
def monotonic_ns():
    t = timespec()
    libc.clock_gettime(1, ctypes.byref(t))      # CLOCK_MONOTONIC
    return t.sec * 1000000000 + t.nsec

log = (c_int64 * (4 + 2 * 2))(0, 2, 2)     # a ring of 2 pairs, stop at 2
begin = monotonic_ns()
until = ctypes_function(2)
results = [until(1000 + k, ctypes.addressof(log)) for k in range(3)]
ctypes_function(0)(ctypes.addressof(log))
ctypes_function(0)(None)
end = monotonic_ns()
bare = fixture.native_bare_calls
bare.restype = c_int64
sys.stdout.write('LOG %r\n' % ((
    results, log[0], [log[4], log[6]], bare(),
    begin <= log[5] <= log[7] <= end),))
''', env=hooks_env())
        self.assertEqual(r.returncode, 0, r)
        lines = [l for l in r.lines if l.startswith('LOG ')]
        self.assertEqual(len(lines), 1, r)
        # Calls 0 to 3: the third (deadline 1002) went into pair 0 over
        # the first, the fourth, without a deadline (-1), into pair 1, each
        # with a reading of the clock as it ran; the call without a log was
        # only counted.
        self.assertEqual(ast.literal_eval(lines[0][len('LOG '):]),
                         ([0, 1, 1], 4, [1002, -1], 1, True))


if __name__ == '__main__':
    unittest.main()

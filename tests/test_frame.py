"""Behaviour every module shares, with lockstep as the subject: argument
binding, conversions, pickling refusal, traceback entries, introspection."""

import copy
import functools
import gc
import inspect
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import sysconfig
import traceback
import weakref

import pytest

from orvane.gpu import devplan
from orvane.memory import lockstep
from orvane.memory.lockstep import AtomicCounter, AtomicCounterWrapper


@pytest.fixture
def counter():
    return AtomicCounter(0)


# ---------------------------------------------------------------- binding

BINDING_ERRORS = [
    (lambda c: AtomicCounter(1, 2), "__cinit__() takes at most 1 positional argument (2 given)"),
    (lambda c: AtomicCounter(initial_value=1, x=2), "__cinit__() got an unexpected keyword argument 'x'"),
    (lambda c: AtomicCounter(1, initial_value=2),
     "__cinit__() got multiple values for keyword argument 'initial_value'"),
    (lambda c: c.load(1), "load() takes exactly 0 positional arguments (1 given)"),
    (lambda c: c.load(x=1), "load() got an unexpected keyword argument 'x'"),
    (lambda c: c.store(), "store() takes exactly 1 positional argument (0 given)"),
    (lambda c: c.store(1, 2), "store() takes exactly 1 positional argument (2 given)"),
    (lambda c: c.store(1, value=2), "store() got multiple values for keyword argument 'value'"),
    (lambda c: c.store(val=2), "store() takes exactly 1 positional argument (0 given)"),
    (lambda c: c.increment(1, 2), "increment() takes at most 1 positional argument (2 given)"),
    (lambda c: c.increment(step=2), "increment() got an unexpected keyword argument 'step'"),
    # a required argument missing after keywords: its position is "given"
    (lambda c: c.compare_and_swap(1), "compare_and_swap() takes exactly 2 positional arguments (1 given)"),
    (lambda c: c.compare_and_swap(new_value=1),
     "compare_and_swap() takes exactly 2 positional arguments (0 given)"),
    (lambda c: c.compare_and_swap(1, 2, 3), "compare_and_swap() takes exactly 2 positional arguments (3 given)"),
    (lambda c: c.compare_and_swap(1, 2, expected=3),
     "compare_and_swap() got multiple values for keyword argument 'expected'"),
    # methods of a plain Python class count self
    (lambda c: AtomicCounterWrapper(0).load(1), "load() takes exactly 1 positional argument (2 given)"),
    (lambda c: AtomicCounterWrapper(0).compare_and_swap(1),
     "compare_and_swap() takes exactly 3 positional arguments (2 given)"),
    (lambda c: AtomicCounterWrapper(1, 2), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda c: c.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda c: c.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(counter, call, message):
    with pytest.raises(TypeError) as info:
        call(counter)
    assert str(info.value) == message


def test_keywords_bind_by_name(counter):
    counter.store(value=10)
    assert counter.increment(delta=5) == 15
    assert counter.compare_and_swap(new_value=1, expected=15) is True
    assert AtomicCounter(initial_value=4).load() == 4
    assert AtomicCounterWrapper(initial_value=3).fetch_and_add(delta=2) == 3


def test_unbound_method_checks_self():
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        AtomicCounter.load(5)
    with pytest.raises(TypeError, match="needs an argument"):
        AtomicCounter.load()
    assert AtomicCounter.increment(AtomicCounter(1)) == 2


# ---------------------------------------------------------------- conversions

class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexOnly:
    def __index__(self):
        return 3


@pytest.mark.parametrize("value, stored", [
    (2.9, 2), (-2.9, -2), (True, 1), (IntLike(7), 7), (2**63 - 1, 2**63 - 1), (-2**63, -2**63),
])
def test_signed_64_conversion(value, stored):
    assert AtomicCounter(value).load() == stored


@pytest.mark.parametrize("value, exc, message", [
    (2**63, OverflowError, None),
    (-2**63 - 1, OverflowError, None),
    (float("inf"), OverflowError, None),
    (float("nan"), ValueError, None),
    ("1", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (IndexOnly(), TypeError, "an integer is required"),
    (IntLike("x"), TypeError, "__int__ returned non-int (type str)"),
])
def test_signed_64_conversion_errors(value, exc, message):
    with pytest.raises(exc) as info:
        AtomicCounter(value)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("value, passed", [(5, 5), (True, 1), (2.9, 2), (IntLike(4), 4)])
def test_annotated_int_becomes_exact_int(value, passed):
    class Recorder:
        def py_store(self, v):
            self.seen = v

    w = AtomicCounterWrapper(0)
    w._counter = Recorder()
    w.store(value)
    assert type(w._counter.seen) is int and w._counter.seen == passed


@pytest.mark.parametrize("value, name", [("x", "str"), (None, "NoneType"), (b"1", "bytes"), ([], "list")])
def test_annotated_int_rejects_non_numbers(value, name):
    with pytest.raises(TypeError) as info:
        AtomicCounterWrapper(0).increment(value)
    assert str(info.value) == f"Argument 'delta' has incorrect type (expected int, got {name})"


@pytest.mark.parametrize("result, expected", [(7, 7), (2.5, 2), (True, 1), (None, None)])
def test_int_result_rule(result, expected):
    class Fake:
        def py_load(self):
            return result

    w = AtomicCounterWrapper(0)
    w._counter = Fake()
    got = w.load()
    assert got == expected
    assert got is None or type(got) is int


def test_int_result_rejects_non_numbers():
    class Fake:
        def py_load(self):
            return "7"

        def py_compare_and_swap(self, e, n):
            return "anything"

    w = AtomicCounterWrapper(0)
    w._counter = Fake()
    with pytest.raises(TypeError) as info:
        w.load()
    assert str(info.value) == "Expected int, got str"
    # compare_and_swap passes its result through unchanged
    assert w.compare_and_swap(1, 2) == "anything"


# ---------------------------------------------------------------- pickling

@pytest.mark.parametrize("action", [
    pickle.dumps, copy.copy, copy.deepcopy, lambda c: c.__reduce__(), lambda c: c.__setstate__({}),
    lambda c: c.__reduce_ex__(2),
])
def test_pickling_is_refused(counter, action):
    with pytest.raises(TypeError) as info:
        action(counter)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


# ---------------------------------------------------------------- tracebacks

def test_error_traceback_names_the_operation(counter):
    with pytest.raises(TypeError) as info:
        counter.store("x")
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert last.name == "orvane.memory.lockstep.AtomicCounter.store"
    assert last.filename == "src/orvane/memory/lockstep"
    assert last.lineno > 0


@pytest.mark.parametrize("call, name", [
    (lambda c: c.load(1), "orvane.memory.lockstep.AtomicCounter.load"),
    (lambda c: AtomicCounter("x"), "orvane.memory.lockstep.AtomicCounter.__cinit__"),
    (lambda c: AtomicCounterWrapper("x"), "orvane.memory.lockstep.AtomicCounterWrapper.__init__"),
    (lambda c: pickle.dumps(c), "orvane.memory.lockstep.AtomicCounter.__reduce__"),
])
def test_traceback_entries(counter, call, name):
    with pytest.raises(TypeError) as info:
        call(counter)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert name in names


SRC_DIR = pathlib.Path(__file__).resolve().parents[1] / "src"


@pytest.mark.skipif(not SRC_DIR.is_dir(), reason="needs the source tree")
@pytest.mark.parametrize("module, name, args, entry_name, declaration", [
    ("orvane.plugins.analyzer.poolsense", "detect_memory_pressure", ("x", 1.0), None, None),
    ("orvane.plugins.analyzer.poolsense", "is_adaptation_beneficial", (None, None, 1.0, 1.0, 1.0, "x"), None, None),
    ("orvane.gpu.devplan", "calculate_optimal_chunks", (1, 1, 0.5, 1, "x"), None, None),
    ("orvane.gpu.devplan", "is_oom_error", (1, "x"), None, None),
    # a constructor, also when called through a subclass: named after the declaring type
    ("orvane.monitoring.statfold", "CounterAggregator", ("x",), "CounterAggregator.__cinit__", "Ctor<"),
    ("orvane.monitoring.statfold", "subclass", ("x",), "CounterAggregator.__cinit__", "Ctor<"),
    ("orvane.monitoring.statfold", "CounterAggregator", (1, 2), "CounterAggregator.__cinit__", "Ctor<"),
    ("orvane.memory.blockfit", "FastRedBlackTree", ("x",), "FastRedBlackTree.__cinit__", "Ctor<"),
])
def test_traceback_line_is_the_declaring_entry(module, name, args, entry_name, declaration):
    """The entry's name is derived from the module, type and function; its
    line is that of the declaration."""
    mod = __import__(module, fromlist=["_"])
    if name == "subclass":
        func = type("Sub", (mod.CounterAggregator,), {})
    else:
        func = getattr(mod, name)
    with pytest.raises(TypeError) as info:
        func(*args)
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert last.name == f"{module}.{entry_name or name}"
    lines = (SRC_DIR / (last.filename.removeprefix("src/") + ".cpp")).read_text().splitlines()
    entry = lines[last.lineno - 1] + lines[last.lineno]
    if declaration is None:
        assert "def<" in entry and f'"{name}"' in entry, entry
    else:
        assert declaration in entry, entry


def _sized_sub():
    from orvane.memory.blockfit import FastRedBlackTree

    class Sub(FastRedBlackTree):
        def size(self):
            raise TypeError("size")
    return Sub()


@pytest.mark.skipif(not SRC_DIR.is_dir(), reason="needs the source tree")
@pytest.mark.parametrize("make, act, exc, entry_name, declaration", [
    ("orvane.jit.hotgate.PolicyConfig", lambda o: setattr(o, "learning_rate", "x"), TypeError,
     "orvane.jit.hotgate.PolicyConfig.learning_rate.__set__", "learning_rate"),
    ("orvane.jit.hotgate.PolicyConfig", lambda o: delattr(o, "min_threshold"), NotImplementedError,
     "orvane.jit.hotgate.PolicyConfig.min_threshold.__del__", "min_threshold"),
    # the property's own name, not the field behind it
    ("orvane.jit.hotgate.FunctionMetrics", lambda o: setattr(o, "last_compiled", "x"), TypeError,
     "orvane.jit.hotgate.FunctionMetrics.last_compiled.__set__", "last_compile_time"),
    # slots reached through a subclass: named after the type that installed them
    ("sized_sub", len, TypeError, "orvane.memory.blockfit.FastRedBlackTree.__len__", "slot_boundary<"),
    ("sized_sub", bool, TypeError, "orvane.memory.blockfit.FastRedBlackTree.__bool__", "slot_boundary<"),
])
def test_traceback_of_slots_and_properties(make, act, exc, entry_name, declaration):
    """Slot and property entries are named after the declaring type, at the
    line of their declaration."""
    if make == "sized_sub":
        obj = _sized_sub()
    else:
        mod, _, name = make.rpartition(".")
        obj = getattr(__import__(mod, fromlist=["_"]), name)()
    with pytest.raises(exc) as info:
        act(obj)
    entries = [f for f in traceback.extract_tb(info.value.__traceback__) if f.name == entry_name]
    assert len(entries) == 1, [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    entry = entries[0]
    line = (SRC_DIR / (entry.filename.removeprefix("src/") + ".cpp")).read_text().splitlines()[entry.lineno - 1]
    assert declaration in line, line

# ---------------------------------------------------------------- introspection

@pytest.mark.parametrize("func, annotations", [
    (AtomicCounter.load, {"return": "int"}),
    (AtomicCounter.store, {}),
    (AtomicCounter.increment, {"return": "int"}),
    (AtomicCounter.compare_and_swap, {"return": "bool"}),
    (AtomicCounterWrapper.__init__, {"initial_value": "int"}),
    (AtomicCounterWrapper.store, {"value": "int"}),
    (AtomicCounterWrapper.compare_and_swap, {"expected": "int", "new_value": "int", "return": "bool"}),
    (AtomicCounterWrapper.fetch_and_add, {"delta": "int", "return": "int"}),
])
def test_annotations(func, annotations):
    assert func.__annotations__ == annotations


def test_function_metadata():
    f = AtomicCounter.increment
    assert f.__name__ == "increment"
    assert f.__qualname__ == "AtomicCounter.increment"
    assert f.__module__ == "orvane.memory.lockstep"
    assert str(inspect.signature(f)) == "(self, /, delta=1)"
    assert str(inspect.signature(AtomicCounter(0).increment)) == "(delta=1)"
    assert str(inspect.signature(AtomicCounterWrapper.compare_and_swap)) == "(self, expected, new_value)"
    assert AtomicCounter(1).load.__self__.load() == 1
    assert "AtomicCounter.increment" in repr(f)


# one callable of each kind: (module, attribute path)
METADATA_SUBJECTS = {
    "method": ("orvane.memory.lockstep", "AtomicCounter.increment"),
    "plain class method": ("orvane.memory.lockstep", "AtomicCounterWrapper.compare_and_swap"),
    "module function": ("orvane.gpu.devplan", "calculate_safe_limit"),
    "static method": ("orvane.memory.blockfit", "FastRedBlackTree._sanitize_size"),
    "pickling refusal": ("orvane.memory.lockstep", "AtomicCounter.__reduce__"),
}
SUBJECT_CODE = "import functools, importlib; f = functools.reduce(getattr, {1!r}.split('.'), importlib.import_module({0!r}))"
METADATA = ("__name__", "__qualname__", "__module__", "__doc__")


class NameStr(str):
    """A str subclass whose own hooks fail: accepted as a name."""

    def __str__(self):
        raise RuntimeError("__str__")

    __repr__ = __str__

    def __eq__(self, other):
        raise RuntimeError("__eq__")

    __hash__ = None


@pytest.fixture(params=list(METADATA_SUBJECTS), ids=str)
def native(request):
    scope = {}
    exec(SUBJECT_CODE.format(*METADATA_SUBJECTS[request.param]), scope)
    f = scope["f"]
    saved = {n: getattr(f, n) for n in METADATA}
    yield f
    for n, v in saved.items():
        setattr(f, n, v)


@pytest.mark.parametrize("name", ["__name__", "__qualname__"])
def test_names_hold_only_a_str(native, name):
    for junk in (0, None, b"x", ["x"]):
        with pytest.raises(TypeError, match=f"^{name} must be set to a string object$"):
            setattr(native, name, junk)
    with pytest.raises(TypeError, match=f"^{name} must be set to a string object$"):
        delattr(native, name)
    setattr(native, name, NameStr("renamed"))
    assert type(getattr(native, name)) is NameStr
    repr(native), copy.copy(native), copy.deepcopy(native)
    with pytest.raises(TypeError):
        native(object(), object(), object(), object())  # the binding error names the declared name


@pytest.mark.parametrize("name", ["__module__", "__doc__"])
def test_module_and_doc_take_anything(native, name):
    marker = object()
    setattr(native, name, marker)
    assert getattr(native, name) is marker
    delattr(native, name)
    assert getattr(native, name) is None
    delattr(native, name)  # deleting twice is no error either
    repr(native), copy.copy(native)


def test_functions_copy_and_pickle_as_themselves(native):
    assert copy.copy(native) is native and copy.deepcopy(native) is native
    assert pickle.loads(pickle.dumps(native)) is native
    assert weakref.ref(native)() is native


def test_collector_sees_every_attribute(native):
    held = {n: NameStr(n) if n in ("__name__", "__qualname__") else [n] for n in METADATA}
    for n, v in held.items():
        setattr(native, n, v)
    native.__dict__["extra"] = marker = object()
    try:
        refs = gc.get_referents(native)
        assert all(any(r is v for r in refs) for v in held.values())
        assert any(r is native.__dict__ for r in refs) and marker in native.__dict__.values()
    finally:
        del native.__dict__["extra"]


@pytest.mark.parametrize("subject", list(METADATA_SUBJECTS))
def test_cleared_function_still_works(python, subject):
    """What the collector's clear leaves behind (it may still be reached from
    a finalizer) has str names and calls as before: the clear slot is called
    directly here, in a child interpreter."""
    python(f"""
        import copy, ctypes, pickle
        {SUBJECT_CODE.format(*METADATA_SUBJECTS[subject])}
        f.__doc__ = f.__module__ = ["held"]
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(f), 51))  # Py_tp_clear, under the GIL
        assert clear(f) == 0
        assert f.__name__ == f.__qualname__ == "" and f.__module__ is None and f.__doc__ is None
        assert f.__dict__ == {{}} and isinstance(f.__annotations__, dict)
        repr(f), copy.copy(f), f.__text_signature__, f.__self__
        for args in [(), (object(),), (object(),) * 20]:
            try:
                f(*args)
            except TypeError:
                pass
        try:
            pickle.dumps(f)  # by the name "": an error, whatever the modules loaded answer
        except Exception:
            pass
        print("ok")
    """)


@pytest.mark.parametrize("code", [
    "from orvane.gpu import devplan as m; f = m.calculate_safe_limit\n"
    "try: f.__qualname__ = 0\nexcept TypeError: pass\nrepr(f)",
    "from orvane.jit.hotgate import Hotgate\ntry: del Hotgate.update.__name__\nexcept TypeError: pass\n"
    "try: Hotgate.update(42, 'f', None)\nexcept TypeError as e: assert \"'update'\" in str(e), e",
    "import copy; from orvane.gpu import devplan as m\n"
    "try: del m.is_oom_error.__qualname__\nexcept TypeError: pass\nassert copy.copy(m.is_oom_error) is m.is_oom_error",
], ids=["repr after a non-str qualname", "call after deleting the name", "copy after deleting the qualname"])
def test_metadata_misuse_runs_clean(python, code):
    python(code + "\nprint('ok')")


def test_types_are_immutable():
    with pytest.raises(TypeError):
        AtomicCounter.load = None
    assert AtomicCounter.py_load is AtomicCounter.load


def test_subclass_can_override():
    class Mine(AtomicCounter):
        def load(self):
            return 42

    m = Mine(3)
    assert m.load() == 42 and m.increment() == 4


def test_module_namespace():
    names = [n for n in vars(lockstep) if not n.startswith("__")]
    # the types first, then the module body in its order
    body = [n for n in names if n in (
        "threading", "time", "Optional", "TypeVar", "Generic", "AtomicCounterWrapper", "logging", "logger",
        "NATIVE_ATOMICS_AVAILABLE")]
    assert body == ["threading", "time", "Optional", "TypeVar", "Generic", "AtomicCounterWrapper", "logging",
                    "logger", "NATIVE_ATOMICS_AVAILABLE"]
    assert lockstep.NATIVE_ATOMICS_AVAILABLE is True
    assert lockstep.__test__ == {}
    assert lockstep.logger.name == "orvane.memory.lockstep"
    assert isinstance(AtomicCounterWrapper, type) and AtomicCounterWrapper.__bases__ == (object,)
    assert type(AtomicCounterWrapper) is type
    assert "backward compatibility" in AtomicCounterWrapper.__doc__


# ---------------------------------------------------------------- table types

FRAME_DIR = pathlib.Path(__file__).resolve().parents[1] / "src" / "frame"
TABLE_SNIPPET = """
#include <frame.hpp>
namespace {
struct Obj { PyObject_HEAD };
frame::Ref body(PyObject*, frame::Args) { return frame::none(); }
frame::Ref method(Obj*, frame::Args) { return frame::none(); }
const frame::%(table)s table[] = {{.name = "f", .body = %(body)s}, {}};
}
void use(PyObject* m) {
    %(use)s;
}
"""
ADD_FUNCTIONS = "frame::add_functions(m, table)"
METHODS = 'frame::make_type(m, {.name = "T", .basicsize = sizeof(Obj), .methods = table})'
STATICS = 'frame::make_type(m, {.name = "T", .basicsize = sizeof(Obj), .statics = table})'
CLASS = 'frame::make_class(m, "C", nullptr, table)'
FN, METHOD = "frame::fn<body>", "frame::body<Obj, method>"


def compile_snippet(table, body, use):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    cmd = [cxx, "-std=c++20", "-fsyntax-only", "-x", "c++", "-", f"-I{FRAME_DIR}",
           f"-I{sysconfig.get_paths()['include']}", '-DORVANE_SOURCE_PATH="t"']
    src = TABLE_SNIPPET % {"table": table, "body": body, "use": use}
    # the compiler runs without the sanitizer runtimes the test run may preload
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(cmd, input=src, capture_output=True, text=True, timeout=120, env=env)


@pytest.mark.compiler
@pytest.mark.skipif(not FRAME_DIR.is_dir(), reason="needs the source tree")
@pytest.mark.parametrize("table, body, use, error_line", [
    ("FunctionDef", FN, ADD_FUNCTIONS, None),
    ("MethodDef", METHOD, METHODS, None),
    ("FunctionDef", FN, STATICS, None),
    ("PlainMethodDef", FN, CLASS, None),
    # a table of another kind, where module functions are registered
    ("MethodDef", METHOD, ADD_FUNCTIONS, 10),
    ("PlainMethodDef", FN, ADD_FUNCTIONS, 10),
    # module functions or plain-class methods as the methods of a type
    ("FunctionDef", FN, METHODS, 10),
    ("PlainMethodDef", FN, METHODS, 10),
    ("MethodDef", METHOD, STATICS, 10),
    ("MethodDef", METHOD, CLASS, 10),
    # an entry cannot name a binding kind of its own
    ("FunctionDef", FN + ", .kind = {}", ADD_FUNCTIONS, 7),
])
def test_table_kinds_are_checked_at_compile_time(table, body, use, error_line):
    """A table registered the wrong way does not compile (the first four,
    registered the right way, show that nothing else in the snippet fails)."""
    proc = compile_snippet(table, body, use)
    if error_line is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode != 0 and f"<stdin>:{error_line}:" in proc.stderr, proc.stderr


TYPED_SNIPPET = """
#include <frame.hpp>
namespace {
frame::Ref body(PyObject*, double x, int64_t n, PyObject* o) { return frame::none(); }
const frame::FunctionDef table[] = {frame::def<body>("f", frame::params(%s)), {}};
}
void use(PyObject* m) { frame::add_functions(m, table); }
"""


@pytest.mark.compiler
@pytest.mark.skipif(not FRAME_DIR.is_dir(), reason="needs the source tree")
@pytest.mark.parametrize("params, error", [
    ('frame::arg<double>("x"), frame::arg<int64_t>("n", "int", 1), frame::arg<PyObject*>("o", nullptr, '
     'frame::text("None"))', None),
    # declared types that are not the body's, in number or in order
    ('frame::arg<double>("x"), frame::arg<int64_t>("n")', "the body's parameter types"),
    ('frame::arg<int64_t>("n"), frame::arg<double>("x"), frame::arg<PyObject*>("o")', "the body's parameter types"),
    ('frame::arg<double>("x"), frame::arg<int32_t>("n"), frame::arg<PyObject*>("o")', "the body's parameter types"),
    # a number's default is a native value, never text
    ('frame::arg<double>("x", nullptr, frame::text("1.0")), frame::arg<int64_t>("n"), frame::arg<PyObject*>("o")',
     "no matching"),
])
def test_typed_declarations_are_checked_at_compile_time(params, error):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    cmd = [cxx, "-std=c++20", "-fsyntax-only", "-x", "c++", "-", f"-I{FRAME_DIR}",
           f"-I{sysconfig.get_paths()['include']}", '-DORVANE_SOURCE_PATH="t"']
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run(cmd, input=TYPED_SNIPPET % params, capture_output=True, text=True, timeout=120, env=env)
    if error is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode != 0 and error in proc.stderr, proc.stderr


# ---------------------------------------------------------------- a failed import

@pytest.mark.parametrize("module, blocked", [
    ("orvane.memory.lockstep", "time"),
    ("orvane.memory.blockfit", "math"),
    ("orvane.memory.slabkit", "logging"),
    ("orvane.jit.hotgate", "typing"),
    ("orvane.plugins.analyzer.poolsense", "logging"),
    ("orvane.gpu.devplan", "logging"),
    ("orvane.monitoring.statfold", "threading"),
    ("orvane.native.hwprobe", "time"),
])
def test_objects_of_a_failed_import_still_run_clean(python, module, blocked):
    """An import whose module body fails leaves the types and functions it
    made before the failure; they stay reachable (here through the collector)
    and must raise, not crash, both before and after an import succeeds
    (which keeps the constants of the failed one: the sanitizer run sees a
    leak)."""
    python(f"""
        import gc, importlib, sys
        import orvane, {blocked}
        gc.collect()
        before = {{id(o) for o in gc.get_objects()}}
        sys.modules[{blocked!r}] = None
        try:
            importlib.import_module({module!r})
        except ImportError:
            pass
        else:
            raise AssertionError("the import did not fail")
        sys.modules[{blocked!r}] = {blocked}
        left = [o for o in gc.get_objects() if id(o) not in before and getattr(o, "__module__", None) == {module!r}
                and (isinstance(o, type) or type(o).__name__ in ("native_function", "native_method"))]
        gc.collect()

        def use(objects):
            for o in objects:
                if getattr(o, "__name__", "") in ("detect_gpu_backends", "detect_capabilities"):
                    continue  # these run the nvidia-smi tool
                for args in [(), (1,), (1, 2), (1, 2, 3)]:
                    try:
                        made = o(*args)
                    except SystemError:
                        raise
                    except Exception:
                        continue
                    if isinstance(o, type):
                        for name in dir(made):
                            if not name.startswith("__"):
                                try:
                                    getattr(made, name)()
                                except SystemError:
                                    raise
                                except Exception:
                                    pass

        use(left)
        m = importlib.import_module({module!r})
        use(left)
        use([v for v in vars(m).values() if getattr(v, "__module__", None) == {module!r}])
        print("ok")
    """)


class EqualAsText(str):
    """A keyword equal to a parameter name as text, yet a key of its own in a
    dict beside the plain name (it never compares equal)."""

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


@pytest.mark.parametrize("make_call, name, others", [
    (lambda: AtomicCounter(0).store, "value", {}),          # a method (vectorcall)
    (lambda: AtomicCounter, "initial_value", {}),           # a constructor (tuple and dict)
    (lambda: AtomicCounterWrapper(0).store, "value", {}),   # a method of a plain class
    (lambda: devplan.is_oom_error, "error_message", {"error_type": "x"}),  # a module function
])
def test_a_keyword_given_twice_as_text_is_refused(make_call, name, others):
    call = make_call()
    twice = functools.partial(call)
    twice.__setstate__((call, (), {name: "1", EqualAsText(name): "2", **others}, None))
    with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{name}'"):
        twice()


@pytest.mark.parametrize("native", [devplan.is_oom_error, AtomicCounter.load, AtomicCounterWrapper.load],
                         ids=["function", "method", "plain-class method"])
def test_the_function_types_report_their_module(native):
    """Each function keeps a `__module__` of its own, and its type still says
    where the type lives rather than showing the instances' accessor."""
    kind = type(native)
    assert kind.__module__ == "orvane" and inspect.getmodule(kind) is sys.modules["orvane"]
    assert native.__module__ in ("orvane.gpu.devplan", "orvane.memory.lockstep")
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(kind)  # by reference, and orvane has no such name

"""Generic fuzzer: every public function, method, constructor and property of
every installed extension module, called with generated arguments.

Each call must return or raise an ordinary ``Exception``; it must never crash
the interpreter, hang, or leave the object unable to serve later calls (after
fuzzing an instance, a health check runs on it). The targets are discovered
from the installed modules, so a module is covered as soon as it is built.

Size of a run: ``ORVANE_FUZZ=ci`` (the default, a couple of minutes in all,
also under the sanitizer build) or ``ORVANE_FUZZ=nightly`` (many more examples
per target); ``ORVANE_FUZZ_EXAMPLES=N`` sets the number of examples per target
directly. ``ORVANE_FUZZ_REPORT=path`` appends the number of calls made per
target to that file.
"""

import faulthandler
import importlib
import inspect
import itertools
import math
import os
import pickle
import random
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orvane
import fuzz_values as fv
from fuzz_values import BY_NAME, plausible, values
from gauntlet_threads import SECONDS, hammer

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

LEVEL = os.environ.get("ORVANE_FUZZ", "") or "ci"
EXAMPLES = int(os.environ.get("ORVANE_FUZZ_EXAMPLES") or {"ci": 60, "nightly": 2500}.get(LEVEL, 60))
if os.environ.get("ORVANE_SANITIZED") and not os.environ.get("ORVANE_FUZZ_EXAMPLES") and LEVEL == "ci":
    EXAMPLES = 30  # the sanitizer build runs several times slower
HANG_SECONDS = 600  # per target: a hang fails the run with every thread's traceback

SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=LEVEL == "ci",
                    suppress_health_check=list(HealthCheck))


def installed_modules():
    mods = []
    for name in orvane.EXTENSION_MODULES:
        try:
            mods.append(importlib.import_module(name))
        except ImportError:
            continue
    return mods


MODULES = installed_modules()
SHORT = {m.__name__: m.__name__.rsplit(".", 1)[1] for m in MODULES}

# Callables that must not run their body under the fuzzer: only calls that
# fail argument binding (extra positional or keyword arguments) are made.
BINDING_ONLY = {
    "hwprobe.detect_gpu_backends": "runs the nvidia-smi tool as a child process",
    "hwprobe.detect_capabilities": "detects GPU back-ends, which runs the nvidia-smi tool as a child process",
}

# Never fuzzed at all, with the reason.
SKIPPED = {}

# Class attributes that are not part of a type's own interface.
NOT_METHODS = {"__new__", "__init_subclass__", "__subclasshook__", "__class_getitem__", "__doc__", "__module__",
               "__dict__", "__weakref__", "__annotations__", "__qualname__", "__firstlineno__",
               "__static_attributes__", "__parameters__", "__orig_bases__", "__slots__", "__dealloc__"}


def _ints(args, kwargs):
    for v in list(args) + list(kwargs.values()):
        if isinstance(v, bool):
            continue
        if isinstance(v, int):
            yield v
        elif isinstance(v, float) and math.isfinite(v):
            yield int(v)


def _no_int_between(lo, hi):
    """Reject examples whose plain numeric arguments ask for an allocation or
    a loop sized between lo and hi: valid requests the machine cannot serve,
    not faults."""

    def guard(args, kwargs):
        return not any(lo < v < hi for v in _ints(args, kwargs))

    return guard


def _few_size_classes(args, kwargs):
    """The allocator makes one size class per step between its limits: a
    step of 7 up to 2**31 asks for 300 million of them (gigabytes)."""
    names = ("bucket_size_step", "small_block_max", "medium_block_max")
    vals = list(args[:3]) + [kwargs.get(n) for n in names[len(args[:3]):]]
    defaults = (8, 256, 4096)
    num = []
    for v, d in zip(vals, defaults):
        if v is None:
            v = d
        if isinstance(v, float) and math.isfinite(v):
            v = int(v)
        if not isinstance(v, int) or not -(2**31) <= v < 2**31:
            return True  # fails conversion
        num.append(int(v))
    s, small, medium = num
    if s <= 0:
        return True
    n = (small // s if small >= s else 0) + ((medium - small) // s if medium >= small + s else 0)
    return n <= 2**20


def _first_axis_small(args, kwargs):
    shape = args[0] if args else kwargs.get("shape")
    if isinstance(shape, (tuple, list)) and shape:
        first = shape[0]
        if isinstance(first, (int, float)) and not isinstance(first, bool) and math.isfinite(first):
            return abs(int(first)) <= 10**5
    return True


# Per-target guards (see _no_int_between): an example for which the guard
# answers False is discarded. Values at or beyond the 32-bit limits stay in,
# so the conversion errors are still fuzzed.
GUARDS = {
    "statfold.CounterAggregator": _no_int_between(2**20, 2**31),
    "statfold.create_aggregator": _no_int_between(2**20, 2**31),
    "slabkit.FastBucketAllocator": _few_size_classes,
    "devplan.compute_chunk_shapes": _first_axis_small,
}

# Instances for the method fuzzing: the type's default construction unless a
# factory is named here.
FACTORIES = {
    "slabkit.FastSlabHeaderOps": lambda: _module("slabkit").FastSlabHeaderOps(3, 40),
}


def _module(short):
    return next(m for m in MODULES if SHORT[m.__name__] == short)


def make_instance(cls):
    key = f"{SHORT[cls.__module__]}.{cls.__name__}"
    if key in FACTORIES:
        return FACTORIES[key]()
    return cls()


def _health_common(obj):
    repr(obj)
    if type(obj).__module__ in SHORT and not isinstance(obj, type):
        # every extension type refuses pickling; plain Python classes may not
        try:
            pickle.dumps(obj)
        except (TypeError, pickle.PicklingError, AttributeError):
            pass


def _health_counter(c):
    c.store(41)
    assert c.increment() == 42 and c.load() == 42
    assert c.compare_and_swap(42, -7) and c.load() == -7


def _health_wrapper(w):
    w._counter = type(w)(0)._counter  # the fuzzer may have replaced it
    w.store(3)
    assert w.increment(2) == 5 and w.load() == 5


def _health_pointer(p):
    x = object()
    v = p.get_version()
    p.store(x)
    assert p.load() is x and p.get_version() == v + 1
    assert p.compare_and_swap(x, None) and p.load() is None


def _health_stack(s):
    while not s.is_empty():
        s.pop()
    assert s.size() == 0
    x = object()
    s.push(x)
    assert s.size() == 1 and s.pop() is x and s.is_empty()


def _health_tree(t):
    t.clear()
    blocks = [object() for _ in range(20)]
    for i, b in enumerate(blocks):
        assert t.insert(8 * (i % 7 + 1), b) is True
    assert t.size() == len(t) == 20
    assert sum(t.get_size_distribution().values()) == 20
    assert t.find_best_fit(8) is not None
    for i, b in enumerate(blocks):
        assert t.delete(8 * (i % 7 + 1), b) is True
    assert t.size() == 0 and not t
    assert t.get_stats()["is_valid"] is True


def _health_buckets(a):
    a._init_buckets()
    assert a.add_to_bucket(100, 64) is True
    assert a.remove_from_bucket(64) == 100
    assert a.remove_from_bucket(64) is None


def _health_collector(c):
    c.reset_stats()
    c.py_record_allocation(64, 8, True)
    c.py_record_deallocation()
    s = c.get_stats()
    assert s["total_allocations"] == 1 and s["total_deallocations"] == 1


def _health_aggregator(a):
    a.reset_all()
    a.update(0, 2.0)
    a.update(0, 4.0)
    assert a.get_stats(0)["mean"] == 3.0
    assert [i for i, _ in a.get_all_stats()] == [0]


def _health_policy(p):
    assert isinstance(p.get_threshold("health-check"), int)
    assert p.get_statistics()["tracked_functions"] >= 0


def _health_statistics(s):
    # the fuzzer may have assigned junk to the public counters: put fresh ones back
    fresh = type(s)()
    for name in ("total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
                 "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
                 "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
                 "total_deallocation_time_ns"):
        setattr(s, name, getattr(fresh, name))
    s.reset()
    s.record_allocation(100)
    snap = s.get_snapshot()
    assert snap["total_allocations"] == 1 and snap["bytes_allocated"] == 100


def _health_slab(h):
    h.unpack_header(h.pack_header())
    data = h.pack_header()
    free = h.py_find_free_object()
    if free >= 0:
        assert h.py_is_object_free(free)
        h.py_allocate_object_at(free)
        assert not h.py_is_object_free(free)
        h.py_deallocate_object_at(free)
        assert h.py_is_object_free(free)
    assert len(data) == 16


HEALTH = {
    "FastSlabHeaderOps": _health_slab,
    "AtomicCounter": _health_counter,
    "AtomicCounterWrapper": _health_wrapper,
    "AtomicPointer": _health_pointer,
    "LockFreeStack": _health_stack,
    "LockFreeStatistics": _health_statistics,
    "FastRedBlackTree": _health_tree,
    "FastBucketAllocator": _health_buckets,
    "FastStatsCollector": _health_collector,
    "CounterAggregator": _health_aggregator,
    "Hotgate": _health_policy,
}


class Target:
    def __init__(self, key, kind, obj, owner=None, name=None):
        self.key, self.kind, self.obj, self.owner, self.name = key, kind, obj, owner, name

    def __repr__(self):
        return self.key


# Constructors whose type publishes no signature: (parameter names, number required).
CTOR_SIGNATURES = {
    "FastSlabHeaderOps": (["size_class_index", "objects_per_slab"], 2),
    "FastBucketAllocator": (["bucket_size_step", "small_block_max", "medium_block_max"], 0),
    "FastStatsCollector": ([], 0),
    "CounterAggregator": (["num_counters"], 0),
    "LockFreeStack": ([], 0),
    "LockFreeStatistics": ([], 0),
    "PerformanceTimer": ([], 0),
    "AtomicPointer": (["initial_value"], 0),
    "FastRedBlackTree": (["sample_rate"], 0),
    "PolicyConfig": (["initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup"], 0),
    "FunctionMetrics": (["call_count", "compile_count", "avg_speedup", "total_execution_time_ms",
                         "last_compile_time", "last_compiled"], 0),
    "Hotgate": (["config"], 0),
}


def _signature(obj):
    """(names, number required) of obj's parameters; None when unknown."""
    if isinstance(obj, type) and obj.__name__ in CTOR_SIGNATURES:
        try:
            inspect.signature(obj)
        except (TypeError, ValueError):
            return CTOR_SIGNATURES[obj.__name__]
    try:
        params = [p for p in inspect.signature(obj).parameters.values() if p.name != "self"]
    except (TypeError, ValueError):
        return None
    return [p.name for p in params], sum(p.default is inspect.Parameter.empty for p in params)


def _param_names(obj):
    sig = _signature(obj)
    return sig[0] if sig else []


def discover():
    targets, seen = [], set()
    for mod in MODULES:
        short = SHORT[mod.__name__]
        for name, obj in sorted(vars(mod).items()):
            if name.startswith("__") or id(obj) in seen:
                continue
            if getattr(obj, "__module__", None) != mod.__name__:
                continue  # imported from elsewhere
            if isinstance(obj, type):
                seen.add(id(obj))
                targets.append(Target(f"{short}.{name}", "ctor", obj))
                for attr, desc in sorted(vars(obj).items()):
                    if attr in NOT_METHODS:
                        continue
                    if attr == "__init__" and not callable(getattr(desc, "__get__", None)):
                        continue
                    key = f"{short}.{name}.{attr}"
                    if hasattr(desc, "__set__") or isinstance(desc, property):
                        targets.append(Target(key, "attr", desc, obj, attr))
                    elif callable(desc) or isinstance(desc, (staticmethod, classmethod)):
                        targets.append(Target(key, "method", desc, obj, attr))
            elif callable(obj):
                seen.add(id(obj))
                targets.append(Target(f"{short}.{name}", "function", obj))
    return targets


TARGETS = discover()
VOCAB = sorted({n for t in TARGETS for n in _param_names(t.obj)} | {"x", "self", "value", "size", ""})
CALLS = {}


def arguments(sig):
    """Two argument sets per example, each (args, kwargs, non-string kwargs,
    mode): junk of any count and kind, and the right count of plausible values
    (some of them by keyword), which gets past argument checking into the code
    behind it."""
    params = sig[0] if sig else []
    n_max = max(4, len(params) + 2)
    keys = st.sampled_from(VOCAB) | st.sampled_from(params or ["x"])
    odd_keys = st.sampled_from([1, None, b"k", ("t",), 2.5])
    junk = st.tuples(
        st.lists(values(), max_size=n_max),
        st.dictionaries(keys, values(), max_size=3),
        st.dictionaries(odd_keys, values(), max_size=1),
        st.integers(0, 9),
    )
    return st.tuples(junk, well_formed(sig))


@st.composite
def well_formed(draw, sig):
    if sig is None:
        args = draw(st.lists(plausible(), max_size=3))
        return args, {}, {}, 9
    names, required = sig
    n = draw(st.integers(required, len(names)))
    args = [draw(BY_NAME[name] | plausible() if name in BY_NAME else plausible()) for name in names[:n]]
    # the last k of them by keyword
    k = draw(st.integers(0, n))
    kwargs = dict(zip(names[n - k:n], args[n - k:]))
    return args[:n - k], kwargs, {}, 9


def ordinary_call(fn, args, kwargs, key):
    """fn(*args, **kwargs) returns or raises an Exception (never a
    BaseException such as SystemExit, never a crash)."""
    calls, returned = CALLS.get(key, (0, 0))
    try:
        fn(*args, **kwargs)
    except Exception:
        CALLS[key] = (calls + 1, returned)
    else:
        CALLS[key] = (calls + 1, returned + 1)


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module", autouse=True)
def report_calls():
    yield
    path = os.environ.get("ORVANE_FUZZ_REPORT")
    if path:
        with open(path, "a") as f:
            for key, (n, ok) in sorted(CALLS.items()):
                f.write(f"{key} {n} {ok}\n")
            f.write(f"TOTAL {sum(n for n, _ in CALLS.values())} {sum(ok for _, ok in CALLS.values())}\n")


def test_modules_were_found():
    assert MODULES, "no orvane extension module imports"
    assert any(t.kind == "ctor" for t in TARGETS)


@pytest.mark.parametrize("target", [t for t in TARGETS if t.kind in ("function", "ctor")], ids=repr)
def test_fuzz_callable(target):
    if target.key in SKIPPED:
        pytest.skip(SKIPPED[target.key])
    sig = _signature(target.obj)
    guard = GUARDS.get(target.key)
    binding_only = target.key in BINDING_ONLY

    @SETTINGS
    @given(arguments(sig))
    def run(examples):
        for args, kwargs, odd, mode in examples:
            kw = {**kwargs, **odd} if mode == 0 else kwargs
            if binding_only and not args and not kw:
                args = [None]
            if guard is not None and not guard(args, kw):
                continue
            ordinary_call(target.obj, args, kw, target.key)

    run()
    if target.kind == "ctor" and target.key not in BINDING_ONLY:
        # the type still constructs and its instances still work
        try:
            obj = make_instance(target.obj)
        except TypeError:
            return  # needs arguments: covered by the method fuzzing's factory
        _health_common(obj)
        check = HEALTH.get(target.obj.__name__)
        if check:
            check(obj)


@pytest.mark.parametrize("target", [t for t in TARGETS if t.kind == "method"], ids=repr)
def test_fuzz_method(target):
    cls = target.owner
    key = f"{SHORT[cls.__module__]}.{cls.__name__}"
    if target.key in SKIPPED or key in SKIPPED:
        pytest.skip(SKIPPED.get(target.key) or SKIPPED[key])
    obj = make_instance(cls)
    bound = getattr(obj, target.name)
    sig = _signature(bound)
    binding_only = target.key in BINDING_ONLY

    @SETTINGS
    @given(arguments(sig))
    def run(examples):
        for args, kwargs, odd, mode in examples:
            kw = {**kwargs, **odd} if mode == 0 else kwargs
            if binding_only and not args and not kw:
                args = [None]
            ordinary_call(bound, args, kw, target.key)
            if mode == 1:
                # unbound, through the class, with junk as self
                ordinary_call(getattr(cls, target.name), list(args) or [None], kw, target.key)

    run()
    _health_common(obj)
    check = HEALTH.get(cls.__name__)
    if check:
        check(obj)


@pytest.mark.parametrize("target", [t for t in TARGETS if t.kind == "attr"], ids=repr)
def test_fuzz_attribute(target):
    cls = target.owner
    obj = make_instance(cls)

    @SETTINGS
    @given(values(), st.integers(0, 5))
    def run(value, mode):
        n, ok = CALLS.get(target.key, (0, 0))
        CALLS[target.key] = (n + 1, ok)
        try:
            if mode == 0:
                delattr(obj, target.name)
            else:
                setattr(obj, target.name, value)
        except Exception:
            pass
        try:
            getattr(obj, target.name)
        except Exception:
            pass

    run()
    _health_common(obj)


GRID = [0, 1, -1, 2, 7, 8, 64, 4096, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**32 - 1, 2**32, 2**63 - 1, 2**63,
        -(2**63), 2**64 - 1, 2**64, 0.5, -0.5, 0.99, 1.5, math.nan, math.inf, -math.inf, 1.7976931348623157e308, -0.0,
        5e-324, 2.0**63, True, None]
GRID_CALLS = int(os.environ.get("ORVANE_GRID_CALLS") or {"nightly": 50000}.get(LEVEL, 2500))


def _grid_values(name):
    """Boundary values for one parameter: the numeric grid, plus the values
    its name calls for (operation names, records)."""
    hints = {"operation": ["is_set", "set", "clear", "find_first"], "operation_type": ["zeros", "matmul", "x"],
             "func_id": ["f", None], "error_message": ["out of memory", ""], "error_type": ["MemoryError", ""],
             "current_pool": ["a", None], "recommended_pool": ["b", None],
             "shape": [(), (0,), (10, 4), (2**31 - 1, 2**31 - 1), (2**63,), (-1, 5), (3, 2**62, 2**62)],
             "data": [bytes(16), b"\xff" * 16], "performance_history": [[(1.0, 2.0)] * 6, []],
             "allocation_history": [[(0, 8), (1, 16)], [(0, 2**63), (0, 2**63)]],
             "pattern_history": [[dict.fromkeys(("parallelization_potential", "cpu_intensity",
                                                  "memory_intensity"), 1e308)] * 6],
             "patterns": [["a", "b", None, "a"]]}
    extra = hints.get(name, [])
    return GRID + extra


def _grid_callable(t):
    """The callable a grid target calls, or None when it takes no parameters
    or computes nothing (the pickling refusal)."""
    if t.key in SKIPPED or t.key in BINDING_ONLY or t.name in ("__setstate__", "__reduce__"):
        return None
    if t.kind == "method":
        try:
            fn = getattr(make_instance(t.owner), t.name)
        except Exception:
            return None
    else:
        fn = t.obj
    sig = _signature(fn)
    return fn if sig and sig[0] else None


GRID_TARGETS = [t for t in TARGETS if t.kind in ("function", "method", "ctor") and _grid_callable(t) is not None]


@pytest.mark.parametrize("target", GRID_TARGETS, ids=repr)
def test_boundary_grid(target):
    """Every parameter at every 32- and 64-bit edge and special float, in
    combination (a seeded sample of the combinations): the arithmetic behind
    the checks must stay defined (the sanitizer build fails on any undefined
    behaviour) and each call must return or raise an ordinary error."""
    fn = _grid_callable(target)
    names = _signature(fn)[0]
    columns = [_grid_values(n) for n in names]
    total = math.prod(len(c) for c in columns)
    if total <= GRID_CALLS:
        combos = itertools.product(*columns)
    else:
        rng = random.Random(target.key)
        combos = ([rng.choice(c) for c in columns] for _ in range(GRID_CALLS))
    guard = GUARDS.get(target.key)
    for args in combos:
        if guard is not None and not guard(args, {}):
            continue
        ordinary_call(fn, list(args), {}, target.key + " (grid)")


def _pool_value(rng):
    r = rng.random()
    if r < 0.35:
        return rng.choice(fv.INT_BOUNDARIES) if rng.random() < 0.3 else rng.randint(-8, 4200)
    if r < 0.5:
        return rng.choice(fv.FLOATS)
    if r < 0.6:
        return rng.choice(fv.STRINGS)
    if r < 0.7:
        return rng.choice(fv.HOSTILE_CLASSES)()
    if r < 0.8:
        return rng.choice([None, True, False, object(), b"\x00" * 16, [], (1, 2), {"a": 1}])
    return [(rng.random(), rng.random()) for _ in range(rng.randint(0, 8))]


@pytest.mark.parametrize("cls", [t.obj for t in TARGETS if t.kind == "ctor"], ids=lambda c: c.__name__)
def test_fuzz_shared_instance_from_threads(cls):
    """Threads call random methods of one instance at once, with hostile and
    plausible arguments (and set its properties); it must keep working."""
    key = f"{SHORT[cls.__module__]}.{cls.__name__}"
    if key in SKIPPED or key in BINDING_ONLY:
        pytest.skip(SKIPPED.get(key) or BINDING_ONLY[key])
    obj = make_instance(cls)
    methods = [t for t in TARGETS if t.kind == "method" and t.owner is cls and t.key not in BINDING_ONLY
               and t.key not in SKIPPED]
    attrs = [t.name for t in TARGETS if t.kind == "attr" and t.owner is cls]
    sigs = {t.name: _signature(getattr(obj, t.name)) for t in methods}
    if not methods:
        pytest.skip("no methods")

    def worker(stop, rng):
        n = 0
        while not stop():
            if attrs and rng.random() < 0.05:
                name = rng.choice(attrs)
                try:
                    setattr(obj, name, _pool_value(rng) if rng.random() < 0.5 else getattr(cls(), name))
                except Exception:
                    pass
                continue
            t = rng.choice(methods)
            sig = sigs[t.name]
            if sig is None or rng.random() < 0.2:
                args = [_pool_value(rng) for _ in range(rng.randint(0, 3))]
            else:
                args = [_pool_value(rng) for _ in range(rng.randint(sig[1], len(sig[0])))]
            ordinary_call(getattr(obj, t.name), args, {}, t.key + " (threads)")
            n += 1
        return n

    hammer(*[worker] * 4, seconds=max(0.25, SECONDS / 2))
    _health_common(obj)
    check = HEALTH.get(cls.__name__)
    if check:
        check(obj)


def test_skips_name_real_callables():
    keys = {t.key for t in TARGETS}
    for key in list(BINDING_ONLY) + list(SKIPPED) + list(GUARDS) + list(FACTORIES):
        mod = key.split(".")[0]
        if mod in SHORT.values():
            assert key in keys, f"{key} is listed but no longer exists"

"""Native code calling native code meets the interpreter's recursion limit.

A chain made only of the package's callables and C-level glue (bound methods,
functools.partial, staticmethod, a subclass attribute, an argument's
__index__) never passes through Python code, so nothing but the package's own
entry points can stop it before the C stack runs out. Each chain below must
end in RecursionError and leave the object usable with no lock held; each
runs in a child interpreter, because the fault it guards against kills the
process, and a lock left held shows as a child that hangs.

The probe further down checks every entry point of every module directly:
called in a thread whose stack limit lies just above the stack pointer, an
entry that takes part in the accounting fails at once with its own
RecursionError, before it binds an argument or runs its body.
"""

import ctypes
import importlib
import subprocess
import sys
import textwrap
import time

import pytest

MODULES = [
    "orvane.memory.lockstep",
    "orvane.memory.blockfit",
    "orvane.memory.slabkit",
    "orvane.jit.hotgate",
    "orvane.plugins.analyzer.poolsense",
    "orvane.gpu.devplan",
    "orvane.monitoring.statfold",
    "orvane.native.hwprobe",
]

# Shared by the children: an object whose conversion to a number (int(),
# float(), operator.index(), truth) calls `fn(*before, itself, *after)` again,
# through staticmethod and functools.partial only.
LOOP = """
import functools

def looping(fn, *before, after=()):
    class Loop:
        pass
    x = Loop()
    call = staticmethod(functools.partial(fn, *before, x, *after))
    for name in ("__index__", "__int__", "__float__", "__bool__"):
        setattr(Loop, name, call)
    return x

def ends_in_recursion(call):
    try:
        call()
    except RecursionError:
        return
    raise AssertionError("no RecursionError")
"""

CHAINS = {
    # the examples
    "lockstep: statistics whose _update_peaks is record_allocation": """
        from orvane.memory.lockstep import LockFreeStatistics
        class S(LockFreeStatistics):
            _update_peaks = LockFreeStatistics.record_allocation
        s = S()
        ends_in_recursion(lambda: s.record_allocation(1))
        s.reset()  # takes the statistics' lock
        assert s.total_allocations.load() == 0
        del S._update_peaks
        s.record_allocation(64)
        assert (s.total_allocations.load(), s.peak_bytes_allocated.load()) == (1, 64)
    """,
    "lockstep: a wrapper that is its own counter": """
        from orvane.memory.lockstep import AtomicCounter, AtomicCounterWrapper
        w = AtomicCounterWrapper()
        w._counter = w
        w.py_load = w.load
        ends_in_recursion(w.load)
        del w.py_load
        w._counter = AtomicCounter(5)
        assert w.load() == 5 and w.increment() == 6
    """,
    "blockfit: a tree whose _sanitize_size is find_best_fit": """
        from orvane.memory.blockfit import FastRedBlackTree
        class T(FastRedBlackTree):
            _sanitize_size = FastRedBlackTree.find_best_fit
        t = T()
        ends_in_recursion(lambda: t.find_best_fit(5))
        ends_in_recursion(lambda: t.insert(5, "b"))
        del T._sanitize_size
        assert t.insert(8, "b") is True  # takes the write lock
        assert t.find_best_fit(5) == "b" and len(t) == 1
        assert t.get_stats()["total_blocks"] == 1  # takes the statistics lock
    """,
    "hotgate: time.time is should_compile itself": """
        import time, types
        from orvane.jit import hotgate
        h = hotgate.Hotgate()
        class Store:
            def get_metrics(self, func_id):
                return hotgate.FunctionMetrics(call_count=500)
        store = Store()
        hotgate.time = types.SimpleNamespace(time=functools.partial(h.should_compile, "f", store))
        ends_in_recursion(lambda: h.should_compile("f", store))
        hotgate.time = time
        assert h.should_compile("f", store) is True
        assert h.get_statistics()["tracked_functions"] == 0  # takes the policy's lock
    """,
    # one cycle for each other module
    "slabkit: sizes and bitmaps that convert through the function itself": """
        from orvane.memory import slabkit
        ends_in_recursion(lambda: slabkit.fast_align_size(looping(slabkit.fast_align_size, after=(8,)), 8))
        ends_in_recursion(lambda: slabkit.fast_bitmap_operations(
            looping(slabkit.fast_bitmap_operations, after=(0, "set")), 0, "set"))
        a = slabkit.FastBucketAllocator()
        ends_in_recursion(lambda: a.add_to_bucket(looping(a.add_to_bucket, after=(64,)), 64))
        assert a.add_to_bucket(0, 64) is True  # takes the allocator's lock
        assert a.find_best_fit_bucket(64, 8) is not None
    """,
    "poolsense: a ratio that converts through the function itself": """
        from orvane.plugins.analyzer import poolsense
        f = poolsense.detect_fragmentation_threshold
        ends_in_recursion(lambda: f(looping(f), 0.3))
        assert f(0.5, 0.3) is True
    """,
    "devplan: a byte count that converts through the function itself": """
        from orvane.gpu import devplan
        f = devplan.calculate_memory_pressure
        ends_in_recursion(lambda: f(looping(f, after=(100,)), 100))
        assert f(50, 100) == 0.5
    """,
    "statfold: counter ids and sizes that convert through the callee": """
        from orvane.monitoring import statfold
        agg = statfold.CounterAggregator(4)
        ends_in_recursion(lambda: agg.update(looping(agg.update, after=(1.0,)), 1.0))
        ends_in_recursion(lambda: statfold.CounterAggregator(looping(statfold.CounterAggregator)))
        ends_in_recursion(lambda: statfold.create_aggregator(looping(statfold.create_aggregator)))
        agg.update(1, 2.0)  # takes the aggregator's lock
        assert agg.get_stats(1)["count"] == 1
    """,
    "hwprobe: detect_capabilities as its own detect_python_version": """
        from orvane.native import hwprobe
        gpu = hwprobe.detect_gpu_backends()
        # stand-ins for the detectors run before it, through C glue only
        hwprobe.detect_numa_nodes = functools.partial(int, 1)
        hwprobe.detect_gpu_backends = functools.partial(dict, gpu)
        hwprobe.detect_python_version = hwprobe.detect_capabilities
        # the innermost call meets RecursionError, and each level's fallback
        # report is what the level above it gets (and cannot unpack)
        report = hwprobe.detect_capabilities()
        assert report["detector"] == "native_fallback", report
        assert report["error"] == "too many values to unpack (expected 2)", report
    """,
}


def run_child(code, *, python=sys.executable, timeout=120):
    proc = subprocess.run([python, "-X", "dev", "-c", LOOP + textwrap.dedent(code) + "\nprint('ok')"],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), \
        f"child failed ({proc.returncode}):\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}"


@pytest.mark.parametrize("code", CHAINS.values(), ids=CHAINS.keys())
def test_native_cycle_ends_in_recursion_error(code):
    run_child(code)


# ---------------------------------------------------------------- every entry point takes part


def stack_probe():
    """fn -> outcome of calling fn() on a fresh thread whose stack limit lies
    `delta` bytes below the stack pointer of the calling code."""
    testinternal = pytest.importorskip("_testinternalcapi")
    api = ctypes.pythonapi
    if not hasattr(api, "PyUnstable_ThreadState_SetStackProtection"):
        pytest.skip("the interpreter cannot move a thread's stack limit")
    import _thread

    api.PyThreadState_Get.restype = ctypes.c_void_p
    set_protection = api.PyUnstable_ThreadState_SetStackProtection
    set_protection.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    set_protection.restype = ctypes.c_int
    margin = testinternal.get_stack_margin()
    stack_pointer = testinternal.get_stack_pointer
    tstate = api.PyThreadState_Get

    def probe(fn, delta):
        out = {}

        def run():
            # From here on every check of the accounting below the limit fails,
            # so this function calls nothing after fn() but stores into `out`
            # (no comparison either: an unspecialised one is checked too).
            out["tstate"] = tstate()
            out["sp"] = sp = stack_pointer()
            base = sp - delta - 2 * margin
            try:
                out["set"] = set_protection(out["tstate"], base, 1 << 20)
                try:
                    out["result"] = fn()
                except BaseException as e:  # noqa: B036
                    out["error"] = e
            except BaseException as e:  # noqa: B036
                out["probe"] = e
            out["done"] = True
            # What was released near the limit waits in the thread's trashcan
            # until a release far from it: the calling thread moves the limit
            # back, and this one releases a list.
            while "back" not in out:
                pass
            drain = [[]]
            del drain
            out["finished"] = True

        _thread.start_new_thread(run, ())
        deadline = time.monotonic() + 30
        for key in ("done", "finished"):
            while key not in out:
                assert time.monotonic() < deadline, "probe thread did not finish"
                time.sleep(0.0002)
            if key == "done":
                assert set_protection(out["tstate"], out["sp"] - (1 << 20), 1 << 21) == 0
                out["back"] = True
        assert out.get("set") == 0 and "probe" not in out, out
        return out

    return probe


def entries():
    """(id, call, where): every entry point of every module, and the text
    its own RecursionError ends with."""
    found = []
    ctor_args = {"FastSlabHeaderOps": (1, 8)}
    for modname in MODULES:
        mod = importlib.import_module(modname)
        for name, obj in sorted(vars(mod).items()):
            if is_native_callable(obj):
                found.append((f"{modname}.{name}", obj, f" while calling {modname}.{obj.__qualname__}"))
            elif isinstance(obj, type) and obj.__module__ == modname:
                found += type_entries(modname, obj, ctor_args.get(name, ()))
    return found


def is_native_callable(obj):
    return type(obj).__module__ == "orvane" and type(obj).__qualname__ in ("native_function", "native_method")


def type_entries(modname, cls, args):
    found = []
    extension = cls.__new__ is not object.__new__
    inst = cls(*args)
    tid = f"{modname}.{cls.__name__}"
    if extension:
        found.append((f"{tid}()", lambda: cls(*args), " while calling __cinit__"))
    for name, attr in sorted(vars(cls).items()):
        kind = type(attr).__name__
        if is_native_callable(attr):
            found.append((f"{tid}.{name}", attr, f" while calling {modname}.{attr.__qualname__}"))
        elif kind == "getset_descriptor" and name not in ("__dict__", "__weakref__"):
            found.append((f"{tid}.{name}.__get__", lambda n=name: getattr(inst, n), " while calling __get__"))
            value = getattr(inst, name)
            try:
                setattr(inst, name, value)
            except AttributeError:  # read-only: the interpreter refuses it before any entry
                continue
            found.append((f"{tid}.{name}.__set__", lambda n=name, v=value: setattr(inst, n, v),
                          " while calling __set__"))
        elif kind == "wrapper_descriptor" and extension:
            operation = SLOT_OPERATIONS.get(name)
            assert operation, f"{tid}: no probe for the slot {name}: add one to SLOT_OPERATIONS"
            found.append((f"{tid}.{name}", lambda op=operation: op(inst), f" while calling {name}"))
    return found


SLOT_OPERATIONS = {
    "__repr__": repr,
    "__len__": len,
    "__bool__": lambda o: not o,
}

ENTRIES = entries()


@pytest.mark.parametrize("call,where", [e[1:] for e in ENTRIES], ids=[e[0] for e in ENTRIES])
def test_every_entry_point_enters_the_recursion_accounting(call, where):
    probe = stack_probe()
    # Moving the limit down, past the interpreter's own checks on the way in
    # (the call of a type, builtins such as repr and len), the first check
    # that fails must be the entry's own; an entry that skips the accounting
    # runs instead (a result, or an error of its binding or body).
    seen = []
    for delta in range(-64, 4096, 16):
        out = probe(call, delta)
        err = out.get("error")
        if isinstance(err, RecursionError):
            if str(err).endswith(where):
                return
            seen.append(str(err))
            continue
        pytest.fail(f"ran without entering the recursion accounting: {out.get('result', err)!r} "
                    f"(checks met on the way: {sorted(set(seen))})")
    pytest.fail(f"no RecursionError of the entry itself; seen: {sorted(set(seen))}")


def test_probe_reaches_every_module_and_kind_of_entry():
    ids = [e[0] for e in ENTRIES]
    for modname in MODULES:
        assert any(i.startswith(modname + ".") for i in ids), modname
    for expected in ("orvane.memory.lockstep.AtomicCounter()", "orvane.memory.lockstep.AtomicCounter.load",
                     "orvane.memory.lockstep.AtomicCounterWrapper.__init__",
                     "orvane.memory.blockfit.FastRedBlackTree._sanitize_size",
                     "orvane.memory.blockfit.FastRedBlackTree.__len__",
                     "orvane.memory.blockfit.FastRedBlackTree.__bool__",
                     "orvane.memory.blockfit.FastRedBlackTree.__repr__",
                     "orvane.memory.blockfit.FastRedBlackTree.__reduce__",
                     "orvane.memory.lockstep.LockFreeStatistics.total_allocations.__set__",
                     "orvane.jit.hotgate.PolicyConfig.learning_rate.__get__",
                     "orvane.jit.hotgate.get_hotgate", "orvane.native.hwprobe.detect_capabilities"):
        assert expected in ids

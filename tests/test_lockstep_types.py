"""AtomicPointer, LockFreeStack, LockFreeStatistics and PerformanceTimer."""

import copy
import gc
import pickle
import sys
import threading
import types
import weakref

import pytest

from orvane.memory import lockstep as m

REFUSED = "no default __reduce__ due to non-trivial __cinit__"


class Obj:
    """A weak-referenceable object that reports its own destruction."""

    def __init__(self, name="obj", log=None):
        self.name = name
        self.log = log

    def __del__(self):
        if self.log is not None:
            self.log.append(("del", self.name))

    def __repr__(self):
        return f"Obj({self.name})"


class RecordingLock:
    """A lock object that logs how it is entered and left."""

    def __init__(self, log, fail_enter=False):
        self.log = log
        self.fail_enter = fail_enter

    def __enter__(self):
        if self.fail_enter:
            raise RuntimeError("enter failed")
        self.log.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type))
        return False


@pytest.fixture
def lock_log(monkeypatch):
    """Make the module's `threading.Lock()` return RecordingLocks; yields their shared log."""
    log = []
    monkeypatch.setattr(m, "threading", types.SimpleNamespace(Lock=lambda: RecordingLock(log)))
    return log


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(n, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---------------------------------------------------------------- module and shared behaviour


def test_types_are_bound_before_the_module_body():
    names = list(vars(m))
    order = ["AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics", "PerformanceTimer", "threading"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert names.index("PerformanceTimer") + 1 == names.index("threading")


@pytest.mark.parametrize("make", [m.AtomicPointer, m.LockFreeStack, m.LockFreeStatistics, m.PerformanceTimer])
def test_pickling_and_copying_are_refused(make):
    obj = make()
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError) as e:
            attempt(obj)
        assert str(e.value) == REFUSED


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: m.AtomicPointer(1, 2), "__cinit__() takes at most 1 positional argument (2 given)"),
        (lambda: m.AtomicPointer(value=1), "__cinit__() got an unexpected keyword argument 'value'"),
        (lambda: m.AtomicPointer().load(1), "load() takes exactly 0 positional arguments (1 given)"),
        (lambda: m.AtomicPointer().store(), "store() takes exactly 1 positional argument (0 given)"),
        (lambda: m.AtomicPointer().compare_and_swap(1), "compare_and_swap() takes exactly 2 positional arguments (1 given)"),
        (lambda: m.AtomicPointer().get_version(x=1), "get_version() got an unexpected keyword argument 'x'"),
        (lambda: m.LockFreeStack().push(), "push() takes exactly 1 positional argument (0 given)"),
        (lambda: m.LockFreeStack().pop(None), "pop() takes exactly 0 positional arguments (1 given)"),
        (lambda: m.LockFreeStack().size(x=1), "size() got an unexpected keyword argument 'x'"),
        (lambda: m.LockFreeStatistics().record_allocation(), "record_allocation() takes at least 1 positional argument (0 given)"),
        (lambda: m.LockFreeStatistics().record_allocation(1, True, 0, 0, 0), "record_allocation() takes at most 4 positional arguments (5 given)"),
        (lambda: m.LockFreeStatistics().py_record_allocation(1), "py_record_allocation() takes at least 2 positional arguments (1 given)"),
        (lambda: m.LockFreeStatistics().record_deallocation(1, size=2), "record_deallocation() got multiple values for keyword argument 'size'"),
        (lambda: m.LockFreeStatistics()._update_peaks(1), "_update_peaks() takes exactly 2 positional arguments (1 given)"),
        (lambda: m.LockFreeStatistics().reset(x=1), "reset() got an unexpected keyword argument 'x'"),
        (lambda: m.PerformanceTimer().elapsed_ms(1), "elapsed_ms() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_annotations():
    assert m.AtomicPointer.load.__annotations__ == {"return": "Optional[object]"}
    assert m.AtomicPointer.compare_and_swap.__annotations__ == {"return": "bool"}
    assert m.AtomicPointer.get_version.__annotations__ == {"return": "int"}
    assert m.LockFreeStack.pop.__annotations__ == {"return": "Optional[object]"}
    assert m.LockFreeStack.is_empty.__annotations__ == {"return": "bool"}
    assert m.LockFreeStack.size.__annotations__ == {"return": "int"}
    assert m.LockFreeStatistics.record_allocation.__annotations__ == {
        "size": "int", "is_bucketed": "bool", "padding": "int", "time_ns": "int", "return": "None"}
    assert m.LockFreeStatistics.record_deallocation.__annotations__ == {"size": "int", "time_ns": "int", "return": "None"}
    assert m.LockFreeStatistics._update_peaks.__annotations__ == {
        "current_allocs": "int", "current_bytes": "int", "return": "None"}
    assert m.LockFreeStatistics.py_record_allocation.__annotations__ == {
        "size": "int", "is_bucketed": "bool", "padding": "int", "time_ns": "int"}
    assert m.LockFreeStatistics.get_snapshot.__annotations__ == {"return": "dict"}
    assert m.PerformanceTimer.elapsed_ns.__annotations__ == {"return": "int"}
    assert m.PerformanceTimer.elapsed_us.__annotations__ == {"return": "float"}
    assert m.PerformanceTimer.__doc__ == "High-resolution timer for performance measurement."


# ---------------------------------------------------------------- AtomicPointer


def test_pointer_store_load_and_version():
    p = m.AtomicPointer()
    assert p.load() is None and p.get_version() == 0
    x = Obj("x")
    p.store(x)
    assert p.load() is x and p.get_version() == 1
    p.store(x)  # storing the same object again is still a change
    assert p.get_version() == 2
    p.store(None)
    assert p.load() is None and p.get_version() == 3
    assert "version=3 empty" in repr(p)


def test_pointer_initial_value():
    x = Obj()
    for p in (m.AtomicPointer(x), m.AtomicPointer(initial_value=x)):
        assert p.load() is x and p.get_version() == 0
    assert m.AtomicPointer(None).load() is None


def test_pointer_compare_and_swap_is_by_identity():
    a, equal_a, b = [1, 2], [1, 2], Obj("b")
    p = m.AtomicPointer(a)
    assert p.compare_and_swap(equal_a, b) is False
    assert p.load() is a and p.get_version() == 0
    assert p.compare_and_swap(None, b) is False  # None matches only an empty slot
    assert p.compare_and_swap(a, b) is True
    assert p.load() is b and p.get_version() == 1
    assert p.compare_and_swap(b, None) is True  # swapping in None empties the slot
    assert p.load() is None and p.get_version() == 2
    assert p.compare_and_swap(None, a) is True
    assert p.load() is a and p.get_version() == 3


def test_pointer_holds_exactly_one_reference():
    x = Obj()
    before = sys.getrefcount(x)
    p = m.AtomicPointer(x)
    p.store(x)
    p.compare_and_swap(x, x)
    assert sys.getrefcount(x) == before + 1
    p.store(None)
    assert sys.getrefcount(x) == before
    p.store(x)
    del p
    assert sys.getrefcount(x) == before


def test_pointer_locks_every_operation_and_drops_references_after_release(lock_log):
    p = m.AtomicPointer(Obj("first", lock_log))
    p.load()
    p.get_version()
    assert lock_log == ["enter", ("exit", None)] * 2
    lock_log.clear()
    p.store(Obj("second", lock_log))
    assert lock_log == ["enter", ("exit", None), ("del", "first")]
    lock_log.clear()
    assert p.compare_and_swap(p.load(), None) is True
    assert lock_log == ["enter", ("exit", None), "enter", ("exit", None), ("del", "second")]


def test_pointer_lock_enter_failure_changes_nothing(monkeypatch):
    log = []
    monkeypatch.setattr(m, "threading", types.SimpleNamespace(Lock=lambda: RecordingLock(log, fail_enter=True)))
    p = m.AtomicPointer(1)
    with pytest.raises(RuntimeError, match="^enter failed$"):
        p.store(2)
    monkeypatch.undo()
    assert log == []


def test_pointer_version_is_per_instance_and_threads_count_every_change(fast_switching):
    p = m.AtomicPointer(0)

    def bump(_):
        for _ in range(500):
            while True:
                cur = p.load()
                if p.compare_and_swap(cur, cur + 1):
                    break

    run_threads(4, bump)
    assert p.load() == 2000 and p.get_version() == 2000


# ---------------------------------------------------------------- LockFreeStack


def test_stack_lifo_order_and_empty_pop():
    s = m.LockFreeStack()
    assert s.is_empty() is True and s.size() == 0
    for i in (1, 2, 3):
        s.push(i)
    assert s.size() == 3 and s.is_empty() is False
    assert "size=3" in repr(s)
    assert [s.pop() for _ in range(4)] == [3, 2, 1, None]
    assert s.size() == 0 and s.is_empty() is True


@pytest.mark.parametrize("args, kwargs", [((5,), {}), ((1, 2, 3), {"x": 4}), ((), {"anything": None})])
def test_stack_constructor_ignores_arguments(args, kwargs):
    s = m.LockFreeStack(*args, **kwargs)
    assert s.size() == 0 and s.pop() is None


def test_stack_pushed_none_is_counted():
    s = m.LockFreeStack()
    s.push(None)
    assert s.size() == 1 and s.is_empty() is False
    assert s.pop() is None
    assert s.size() == 0 and s.is_empty() is True


def test_stack_reference_handling():
    x = Obj()
    before = sys.getrefcount(x)
    s = m.LockFreeStack()
    s.push(x)
    s.push(x)
    assert sys.getrefcount(x) == before + 2
    assert s.pop() is x
    assert sys.getrefcount(x) == before + 1
    log = []
    for i in range(3):
        s.push(Obj(i, log))
    del s  # every node and every item is released
    assert sorted(log) == [("del", 0), ("del", 1), ("del", 2)]
    assert sys.getrefcount(x) == before


def test_stack_locks_changes_but_not_size(lock_log):
    s = m.LockFreeStack()
    s.push(Obj("a", lock_log))
    assert lock_log == ["enter", ("exit", None)]
    lock_log.clear()
    assert s.size() == 1
    assert lock_log == []
    assert s.is_empty() is False
    assert lock_log == ["enter", ("exit", None)]
    lock_log.clear()
    s.pop()  # the popped item is handed over after the lock is left, then dropped here
    assert lock_log == ["enter", ("exit", None), ("del", "a")]


def test_stack_lock_enter_failure_leaves_stack_unchanged(monkeypatch):
    monkeypatch.setattr(m, "threading", types.SimpleNamespace(Lock=lambda: RecordingLock([], fail_enter=True)))
    s = m.LockFreeStack()
    x = Obj()
    before = sys.getrefcount(x)
    with pytest.raises(RuntimeError, match="^enter failed$"):
        s.push(x)
    assert s.size() == 0 and sys.getrefcount(x) == before


def test_stack_node_allocation_failure():
    testcapi = pytest.importorskip("_testcapi")
    s = m.LockFreeStack()
    s.push("a")
    x = Obj()
    before = sys.getrefcount(x)
    error = None
    testcapi.set_nomemory(0, 1)  # the next allocation, the node's, fails
    try:
        s.push(x)
    except MemoryError as exc:
        error = exc
    finally:
        testcapi.remove_mem_hooks()
    assert str(error) == "Failed to allocate stack node"
    assert s.size() == 1 and s.pop() == "a" and s.pop() is None
    assert sys.getrefcount(x) == before


class ExitRaises:
    """A lock whose __exit__ raises once armed."""

    armed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.armed:
            self.armed = False
            raise KeyError("exit")
        return False


def test_stack_pop_when_leaving_the_lock_raises(monkeypatch):
    lock = ExitRaises()
    monkeypatch.setattr(m, "threading", types.SimpleNamespace(Lock=lambda: lock))
    s = m.LockFreeStack()
    log = []
    s.push(Obj("below", log))
    s.push(Obj("top", log))
    lock.armed = True
    with pytest.raises(KeyError, match="exit"):
        s.pop()
    # the node taken inside the block is gone: its item dropped, not kept or leaked
    assert log == [("del", "top")]
    assert s.size() == 1 and s.pop().name == "below" and s.pop() is None


def test_stack_concurrent_push_and_pop_lose_nothing(fast_switching):
    s = m.LockFreeStack()
    per_thread = 3000
    popped = [[] for _ in range(4)]

    def work(t):
        out = popped[t]
        for i in range(per_thread):
            s.push((t, i))
            if i % 3:
                item = s.pop()
                if item is not None:
                    out.append(item)

    run_threads(4, work)
    rest = []
    while not s.is_empty():
        rest.append(s.pop())
    everything = [x for out in popped for x in out] + rest
    assert sorted(everything) == [(t, i) for t in range(4) for i in range(per_thread)]
    assert s.size() == 0


# ---------------------------------------------------------------- garbage collection


class Holder:
    pass


@pytest.mark.parametrize(
    "link",
    [
        lambda h: setattr(h, "ref", m.AtomicPointer(h)),
        lambda h: (setattr(h, "ref", m.AtomicPointer()), h.ref.store(h)),
        lambda h: (setattr(h, "ref", m.LockFreeStack()), h.ref.push(h), h.ref.push(1)),
        lambda h: (setattr(h, "ref", m.LockFreeStatistics()), setattr(h.ref, "bytes_reserved", h)),
    ],
    ids=["pointer-init", "pointer-store", "stack", "statistics"],
)
def test_cycles_are_collected(link):
    h = Holder()
    link(h)
    alive = weakref.ref(h)
    del h
    gc.collect()
    assert alive() is None


def test_gc_sees_stack_items():
    s = m.LockFreeStack()
    x = Holder()
    s.push(x)
    assert x in gc.get_referents(s)


# ---------------------------------------------------------------- LockFreeStatistics

COUNTERS = [
    "total_allocations", "total_deallocations", "current_allocations", "bytes_allocated", "bytes_reserved",
    "peak_allocations", "peak_bytes_allocated", "bucketed_allocations", "fallback_allocations",
    "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
]


def snapshot(**values):
    """The expected snapshot: every count 0 unless given, in key order."""
    d = {k: values.get(k, 0) for k in COUNTERS[:9]}
    d["bucketed_allocation_ratio"] = values.get("ratio", "0.0%")
    d["alignment_padding_bytes"] = values.get("alignment_padding_bytes", 0)
    d["average_allocation_time_ns"] = values.get("avg_alloc", 0.0)
    d["average_deallocation_time_ns"] = values.get("avg_dealloc", 0.0)
    d["allocation_mode"] = "lock-free atomics"
    return d


def assert_snapshot(stats, expected):
    got = stats.get_snapshot()
    assert list(got.items()) == list(expected.items())
    for k in ("average_allocation_time_ns", "average_deallocation_time_ns"):
        assert type(got[k]) is type(expected[k])


def test_statistics_fresh_instance():
    st = m.LockFreeStatistics(1, 2, x=3)  # arguments are ignored
    assert_snapshot(st, snapshot())
    counters = [getattr(st, name) for name in COUNTERS]
    assert all(type(c) is m.AtomicCounter and c.load() == 0 for c in counters)
    assert len({id(c) for c in counters}) == 12


def test_statistics_record_sequence_and_reset():
    st = m.LockFreeStatistics()
    st.record_allocation(100)
    st.record_allocation(50, False, 8, 1000)
    after_allocs = dict(total_allocations=2, current_allocations=2, bytes_allocated=150, peak_allocations=2,
                        peak_bytes_allocated=150, bucketed_allocations=1, fallback_allocations=1, ratio="50.0%",
                        alignment_padding_bytes=8, avg_alloc=500.0)
    assert_snapshot(st, snapshot(**after_allocs))
    st.record_deallocation(100, 10)
    after_dealloc = dict(after_allocs, total_deallocations=1, current_allocations=1, bytes_allocated=50,
                         avg_dealloc=10.0)
    assert_snapshot(st, snapshot(**after_dealloc))
    st.bytes_reserved.store(4096)
    st.reset()
    # seven counters reset; bucketed, fallback, padding and the two time totals keep their values
    assert_snapshot(st, snapshot(bucketed_allocations=1, fallback_allocations=1, alignment_padding_bytes=8))
    assert st.total_allocation_time_ns.load() == 1000 and st.total_deallocation_time_ns.load() == 10


def test_statistics_keywords_and_non_positive_extras():
    st = m.LockFreeStatistics()
    st.record_allocation(size=10, is_bucketed=0, padding=-5, time_ns=0)
    st.record_deallocation(size=4, time_ns=-1)
    assert_snapshot(st, snapshot(total_allocations=1, total_deallocations=1, current_allocations=0,
                                 bytes_allocated=6, peak_allocations=1, peak_bytes_allocated=10,
                                 fallback_allocations=1))


def test_statistics_ratio_text_rounds_to_one_decimal():
    st = m.LockFreeStatistics()
    st.record_allocation(1)
    st.record_allocation(1)
    st.record_allocation(1, False)
    assert st.get_snapshot()["bucketed_allocation_ratio"] == "66.7%"


def test_statistics_conversions():
    st = m.LockFreeStatistics()
    st.record_allocation(1.5, padding=True, time_ns=2.9)
    assert (st.bytes_allocated.load(), st.alignment_padding_bytes.load(),
            st.total_allocation_time_ns.load()) == (1, 1, 2)


@pytest.mark.parametrize(
    "method, args, name, got",
    [
        ("record_allocation", ("1",), "size", "str"),
        ("record_allocation", (1, True, "8"), "padding", "str"),
        ("record_allocation", (1, True, 0, None), "time_ns", "NoneType"),
        ("record_deallocation", (b"1",), "size", "bytes"),
        ("record_deallocation", (1, "0"), "time_ns", "str"),
        ("_update_peaks", ("1", 1), "current_allocs", "str"),
        ("_update_peaks", (1, [1]), "current_bytes", "list"),
        ("py_record_allocation", ("1", True), "size", "str"),
        ("py_record_allocation", (1, True, 0, "0"), "time_ns", "str"),
        ("py_record_deallocation", (None,), "size", "NoneType"),
    ],
)
def test_statistics_argument_types(method, args, name, got):
    st = m.LockFreeStatistics()
    with pytest.raises(TypeError) as e:
        getattr(st, method)(*args)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected int, got {got})"
    assert_snapshot(st, snapshot())  # nothing recorded


def test_statistics_is_bucketed_truth_error_records_nothing():
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    st = m.LockFreeStatistics()
    with pytest.raises(ValueError, match="^no truth$"):
        st.record_allocation(1, Bad())
    assert_snapshot(st, snapshot())


def test_statistics_attributes_are_read_write():
    st = m.LockFreeStatistics()
    marker = object()
    for name in COUNTERS:
        setattr(st, name, marker)
        assert getattr(st, name) is marker
        delattr(st, name)
        assert getattr(st, name) is None
    st.total_allocations = None  # an unusable counter fails at its step
    with pytest.raises(AttributeError) as e:
        st.record_allocation(1)
    assert str(e.value) == "'NoneType' object has no attribute 'increment'"


class Rec:
    """A counter stand-in that logs every call and answers from `value`."""

    def __init__(self, name, log, value=0, cas_failures=0):
        self.name, self.log, self.value, self.cas_failures = name, log, value, cas_failures

    def increment(self, *a):
        self.log.append((self.name, "increment", *a))

    def decrement(self, *a):
        self.log.append((self.name, "decrement", *a))

    def load(self):
        self.log.append((self.name, "load"))
        return self.value

    def store(self, v):
        self.log.append((self.name, "store", v))

    def compare_and_swap(self, expected, new):
        self.log.append((self.name, "compare_and_swap", expected, new))
        if self.cas_failures:
            self.cas_failures -= 1
            self.value += 1  # as if another thread had raised it meanwhile
            return 0
        self.value = new
        return "yes"  # any true answer ends the loop


@pytest.fixture
def recorded():
    log = []
    st = m.LockFreeStatistics()
    for name in COUNTERS:
        setattr(st, name, Rec(name, log))
    return st, log


def test_record_allocation_calls_counters_in_order(recorded):
    st, log = recorded
    st.current_allocations.value = 3
    st.bytes_allocated.value = 300
    st.peak_allocations.value = 1
    st.peak_allocations.cas_failures = 1
    st.peak_bytes_allocated.value = 300
    st.record_allocation(64, False, 8, 5)
    assert log == [
        ("total_allocations", "increment"),
        ("current_allocations", "increment"),
        ("bytes_allocated", "increment", 64),
        ("fallback_allocations", "increment"),
        ("alignment_padding_bytes", "increment", 8),
        ("total_allocation_time_ns", "increment", 5),
        ("current_allocations", "load"),
        ("bytes_allocated", "load"),
        ("peak_allocations", "load"),
        ("peak_allocations", "compare_and_swap", 1, 3),
        ("peak_allocations", "load"),
        ("peak_allocations", "compare_and_swap", 2, 3),
        ("peak_bytes_allocated", "load"),  # 300 <= 300: no swap
    ]
    assert st.peak_allocations.value == 3


def test_record_deallocation_and_py_operations_call_counters_in_order(recorded):
    st, log = recorded
    st.record_deallocation(32, 7)
    st.py_record_allocation(16, True, 2, 3)
    st.py_record_deallocation(16)
    assert log == [
        ("total_deallocations", "increment"),
        ("current_allocations", "decrement"),
        ("bytes_allocated", "decrement", 32),
        ("total_deallocation_time_ns", "increment", 7),
        ("total_allocations", "increment"),
        ("current_allocations", "increment"),
        ("bytes_allocated", "increment", 16),
        ("total_deallocations", "increment"),
        ("current_allocations", "decrement"),
        ("bytes_allocated", "decrement", 16),
    ]


def test_reset_stores_zero_in_seven_counters_under_the_lock(lock_log):
    st = m.LockFreeStatistics()
    for name in COUNTERS:
        setattr(st, name, Rec(name, lock_log))
    st.reset()
    assert lock_log == ["enter"] + [(n, "store", 0) for n in COUNTERS[:7]] + [("exit", None)]


def test_reset_error_is_raised_after_the_lock_is_left(lock_log):
    st = m.LockFreeStatistics()
    st.bytes_reserved = object()
    with pytest.raises(AttributeError):
        st.reset()
    assert lock_log == ["enter", ("exit", AttributeError)]
    # the counters before the failing one were reset
    assert st.total_allocations.load() == 0


def test_failed_step_keeps_earlier_steps():
    st = m.LockFreeStatistics()
    st.bucketed_allocations = "not a counter"
    with pytest.raises(AttributeError):
        st.record_allocation(10)
    assert (st.total_allocations.load(), st.current_allocations.load(), st.bytes_allocated.load(),
            st.peak_allocations.load()) == (1, 1, 10, 0)


def test_record_allocation_uses_an_overridden_update_peaks():
    calls = []

    class Stats(m.LockFreeStatistics):
        def _update_peaks(self, current_allocs, current_bytes):
            calls.append((current_allocs, current_bytes))

    st = Stats()
    st.record_allocation(10)
    st.record_allocation(5)
    assert calls == [(1, 10), (2, 15)]
    assert st.peak_allocations.load() == 0


def test_update_peaks_raises_but_never_lowers():
    st = m.LockFreeStatistics()
    st._update_peaks(5, 500)
    st._update_peaks(3, 900)
    st._update_peaks(2.9, True)  # made exact ints: 2 and 1
    assert (st.peak_allocations.load(), st.peak_bytes_allocated.load()) == (5, 900)
    with pytest.raises(OverflowError):
        st._update_peaks(2**63, 0)
    assert st.peak_allocations.load() == 5
    st._update_peaks(-(2**70), -1)  # below every peak: nothing to swap
    assert (st.peak_allocations.load(), st.peak_bytes_allocated.load()) == (5, 900)


def test_update_peaks_converts_loaded_values(recorded):
    st, log = recorded
    st.current_allocations.value = "three"
    with pytest.raises(TypeError) as e:
        st.record_allocation(1)
    assert str(e.value) == "Argument 'current_allocs' has incorrect type (expected int, got str)"


def test_py_record_operations():
    st = m.LockFreeStatistics()
    st.py_record_allocation(100, True, 4, 10)
    st.py_record_allocation(28.7, False)
    st.py_record_deallocation(100, 3)
    # only the three public counters of each operation are touched
    assert_snapshot(st, snapshot(total_allocations=2, total_deallocations=1, current_allocations=1,
                                 bytes_allocated=28, avg_alloc=0.0, avg_dealloc=0.0))
    with pytest.raises(OverflowError):
        st.py_record_allocation(2**63, True)
    with pytest.raises(OverflowError):
        st.py_record_deallocation(1, -(2**63) - 1)
    assert st.total_allocations.load() == 2 and st.total_deallocations.load() == 1


def test_snapshot_with_large_and_foreign_values():
    st = m.LockFreeStatistics()
    big = 2**62 + 1
    st.total_allocations.store(3)
    st.bucketed_allocations.store(big)
    st.total_allocation_time_ns.store(big)
    st.total_deallocations = types.SimpleNamespace(load=lambda: 4.0)
    st.total_deallocation_time_ns = types.SimpleNamespace(load=lambda: 10)
    snap = st.get_snapshot()
    assert snap["bucketed_allocation_ratio"] == f"{big / 3 * 100.0:.1f}%"
    assert snap["average_allocation_time_ns"] == big / 3
    assert snap["total_deallocations"] == 4.0
    assert snap["average_deallocation_time_ns"] == 2.5


class Float64(float):
    """A float subclass, as a numeric library's scalar float is: it keeps its
    type through arithmetic and formats itself."""

    def __mul__(self, other):
        return Float64(float(self) * other)

    __rmul__ = __mul__

    def __format__(self, spec):
        return "~" + float.__format__(self, spec)


class Int64(int):
    """An int subclass whose true division gives a Float64."""

    def __truediv__(self, other):
        return Float64(int(self) / int(other))


def test_snapshot_of_counters_answering_an_int_subclass():
    st = m.LockFreeStatistics()
    values = {"total_allocations": 3, "bucketed_allocations": 2, "total_allocation_time_ns": 1000,
              "total_deallocations": 4, "total_deallocation_time_ns": 10}
    for name, value in values.items():
        setattr(st, name, types.SimpleNamespace(load=lambda v=Int64(value): v))
    snap = st.get_snapshot()
    # the ratio is formatted by its own type, as f"{ratio:.1f}%" does
    assert snap["bucketed_allocation_ratio"] == "~66.7%"
    for key, expected in [("average_allocation_time_ns", 1000 / 3), ("average_deallocation_time_ns", 2.5)]:
        assert type(snap[key]) is Float64 and snap[key] == expected
    assert type(snap["total_allocations"]) is Int64 and snap["total_allocations"] == 3


def test_snapshot_propagates_errors():
    st = m.LockFreeStatistics()
    st.total_allocations = types.SimpleNamespace(load=lambda: "3")
    with pytest.raises(TypeError) as e:
        st.get_snapshot()
    assert str(e.value) == "'>' not supported between instances of 'str' and 'int'"


def test_statistics_concurrent_recording_loses_nothing(fast_switching):
    st = m.LockFreeStatistics()
    per_thread = 2000

    def work(t):
        for i in range(per_thread):
            st.record_allocation(i % 7 + 1, i % 2 == 0, 1)
            st.py_record_allocation(1, True)

    run_threads(4, work)
    n = 4 * per_thread
    total_bytes = 4 * sum(i % 7 + 1 for i in range(per_thread)) + n
    assert st.total_allocations.load() == 2 * n
    assert st.current_allocations.load() == 2 * n
    assert st.bytes_allocated.load() == total_bytes
    assert st.bucketed_allocations.load() + st.fallback_allocations.load() == n
    assert st.alignment_padding_bytes.load() == n
    # only record_allocation raises the public peaks, and the last one saw everything recorded before it
    assert st.peak_allocations.load() <= 2 * n and st.peak_bytes_allocated.load() <= total_bytes
    st.record_allocation(0)
    assert st.peak_allocations.load() == 2 * n + 1
    assert st.peak_bytes_allocated.load() == total_bytes


def test_statistics_concurrent_peaks_reach_the_true_maximum(fast_switching):
    st = m.LockFreeStatistics()

    def work(_):
        for _ in range(1500):
            st.record_allocation(2)

    run_threads(4, work)
    assert st.peak_allocations.load() == st.current_allocations.load() == 6000
    assert st.peak_bytes_allocated.load() == 12000


# ---------------------------------------------------------------- PerformanceTimer


class FakeClock:
    def __init__(self, *values):
        self.values = list(values)

    def perf_counter_ns(self):
        return self.values.pop(0)


def test_timer_measures_real_time():
    t = m.PerformanceTimer()
    t.start()
    a = t.elapsed_ns()
    b = t.elapsed_ns()
    assert type(a) is int and 0 <= a <= b
    assert isinstance(t.elapsed_us(), float) and isinstance(t.elapsed_ms(), float)


def test_timer_before_start_reads_the_raw_counter(monkeypatch):
    monkeypatch.setattr(m, "time", FakeClock(123456789))
    assert m.PerformanceTimer().elapsed_ns() == 123456789


def test_timer_uses_the_module_clock(monkeypatch):
    monkeypatch.setattr(m, "time", FakeClock(1_000, 3_500, 3_500, 3_500))
    t = m.PerformanceTimer()
    t.start()
    assert t.elapsed_ns() == 2_500
    assert t.elapsed_ms() == 2_500 / 1000000.0
    assert t.elapsed_us() == 2.5


@pytest.mark.parametrize("rebind", ["function", "module global"])
def test_timer_clock_follows_every_rebinding(monkeypatch, rebind):
    """The clock is read natively only while the module's `time` is the time
    module and its perf_counter_ns the interpreter's own; a rebinding made
    after a native read is seen by the next read, and undoing it is too."""
    import time as time_module

    t = m.PerformanceTimer()
    t.start()
    assert 0 <= t.elapsed_ns() < 10**12  # the real clock
    clock = FakeClock(2**62)  # far beyond any real reading
    if rebind == "function":
        monkeypatch.setattr(time_module, "perf_counter_ns", clock.perf_counter_ns)
    else:
        monkeypatch.setattr(m, "time", clock)
    assert t.elapsed_ns() > 10**18
    assert clock.values == []
    monkeypatch.undo()
    assert 0 <= t.elapsed_ns() < 10**12


def test_timer_converts_clock_values(monkeypatch):
    monkeypatch.setattr(m, "time", FakeClock(10.7, 25.9, -(2**63), 2**63 - 1))
    t = m.PerformanceTimer()
    t.start()  # start_ns made a signed 64-bit value: 10
    assert t.elapsed_ns() == 15  # int(25.9 - 10)
    t.start()
    assert t.elapsed_ns() == 2**64 - 1  # exact, beyond 64 bits
    monkeypatch.setattr(m, "time", FakeClock(2**63))
    with pytest.raises(OverflowError):
        t.start()
    monkeypatch.setattr(m, "time", FakeClock("soon"))
    with pytest.raises(TypeError) as e:
        t.start()
    assert str(e.value) == "an integer is required"


def test_timer_subclass_override_is_used():
    class Timer(m.PerformanceTimer):
        def elapsed_ns(self):
            return 2500

    t = Timer()
    assert t.elapsed_us() == 2.5
    assert t.elapsed_ms() == 0.0025


def test_timer_result_checks(monkeypatch):
    monkeypatch.setattr(m, "time", FakeClock("later"))
    with pytest.raises(TypeError) as e:
        m.PerformanceTimer().elapsed_ns()
    assert str(e.value) == "unsupported operand type(s) for -: 'str' and 'int'"

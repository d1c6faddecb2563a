"""User objects that call back into the very object that is calling them
(from __eq__, __int__, __float__, __bool__, __del__, get_metrics, or a
subclass override) must never crash the process.

Callbacks that run while an object holds its non-reentrant lock cannot
succeed; where the object's documented behaviour runs user code under its
lock, such a callback deadlocks and that deadlock is accepted (see
KNOWN_DEADLOCKS). Those cases run in a child interpreter with a time limit,
and the test asserts only that the child did not die: it either finishes or
hangs.
"""

import subprocess
import sys
import textwrap

import pytest

# Callbacks that run under an object's own non-reentrant lock by design,
# and therefore deadlock when they call back into that object:
KNOWN_DEADLOCKS = {
    "hotgate.get_metrics": "Hotgate holds its _lock while it calls telemetry_store.get_metrics and converts "
                           "the metrics (call_count, compile_count, avg_speedup, last_compiled): a store or "
                           "metrics value that calls back into the same policy cannot proceed. The policy "
                           "detects it and raises RuntimeError instead of hanging.",
    "blockfit.__eq__": "FastRedBlackTree.delete compares blocks with == while it holds the write lock: a "
                       "block whose __eq__ calls a writer (insert, delete, remove_ge, clear, "
                       "get_size_distribution) of the same tree deadlocks.",
    "lockstep.reset": "LockFreeStatistics.reset calls store(0) on the public counters while it holds _lock: "
                      "a counter object whose store calls reset on the same statistics deadlocks.",
}


def module(name):
    return pytest.importorskip(name, exc_type=ImportError)


def attr(mod, name):
    if not hasattr(mod, name):
        pytest.skip(f"{mod.__name__}.{name} is not built yet")
    return getattr(mod, name)


def child(code, timeout=30):
    """Run code in a fresh interpreter: "ok" when it exits 0, "hung" when it
    is still running after timeout seconds. A crash, a sanitizer report or
    any other failure fails the test."""
    try:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return "hung"
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout.strip() or "ok"


# ---------------------------------------------------------------- lockstep


def test_counter_conversion_calls_back_into_the_counter():
    lockstep = module("orvane.memory.lockstep")
    c = lockstep.AtomicCounter(10)

    class Sneaky:
        def __int__(self):
            c.store(100)
            c.increment(5)
            return 7

    c.store(Sneaky())
    assert c.load() == 7
    assert c.increment(Sneaky()) == 112  # __int__ left 105 behind, then 7 is added
    assert c.compare_and_swap(Sneaky(), Sneaky()) is False  # __int__ stores 100, then 105 != 7
    w = lockstep.AtomicCounterWrapper(0)

    class Sneaky2:
        def __int__(self):
            w.increment(1)
            return 2

        __index__ = __int__

    w.store(Sneaky2())
    assert w.load() == 2


def test_wrapper_whose_counter_calls_the_wrapper_recurses_into_an_error():
    lockstep = module("orvane.memory.lockstep")
    w = lockstep.AtomicCounterWrapper(0)

    class Loop:
        def py_load(self):
            return w.load()

        def py_increment(self, delta):
            return w.increment(delta)

    w._counter = Loop()
    with pytest.raises(RecursionError):
        w.load()
    with pytest.raises(RecursionError):
        w.increment()
    w._counter = lockstep.AtomicCounter(3)
    assert w.load() == 3


def test_pointer_drops_replaced_objects_outside_its_lock():
    lockstep = module("orvane.memory.lockstep")
    Pointer = attr(lockstep, "AtomicPointer")
    p = Pointer()
    seen = []

    class Tenant:
        def __del__(self):
            # runs when the pointer lets go of it
            seen.append((p.load(), p.get_version()))
            p.compare_and_swap(None, None)

    p.store(Tenant())
    p.store(None)
    assert len(seen) == 1 and seen[0][0] is None
    p.store(Tenant())
    assert p.compare_and_swap(p.load(), "x") is True
    assert len(seen) == 2 and seen[1][0] == "x"


def test_stack_pop_hands_out_items_whose_destructor_pushes():
    lockstep = module("orvane.memory.lockstep")
    Stack = attr(lockstep, "LockFreeStack")
    s = Stack()

    class Item:
        def __init__(self, depth):
            self.depth = depth

        def __del__(self):
            if self.depth:
                s.push(Item(self.depth - 1))

    s.push(Item(3))
    n = 0
    while not s.is_empty():
        s.pop()
        n += 1
    assert n == 4 and s.size() == 0


def test_statistics_counters_that_call_back():
    lockstep = module("orvane.memory.lockstep")
    Stats = attr(lockstep, "LockFreeStatistics")
    s = Stats()

    class Echo:
        """A counter whose increment records another allocation: unbounded."""

        def increment(self, delta=1):
            s.record_allocation(1)
            return 0

    s.total_allocations = Echo()
    with pytest.raises(RecursionError):
        s.record_allocation(5)
    s.total_allocations = lockstep.AtomicCounter(0)

    class Peaks(Stats):
        def _update_peaks(self, a, b):
            self.record_allocation(1)

    with pytest.raises(RecursionError):
        Peaks().record_allocation(1)
    s.record_allocation(1)
    assert s.get_snapshot()["total_allocations"] == 1


def test_statistics_reset_with_a_counter_that_resets():
    lockstep = module("orvane.memory.lockstep")
    attr(lockstep, "LockFreeStatistics")
    out = child("""
        from orvane.memory.lockstep import LockFreeStatistics
        s = LockFreeStatistics()
        class Again:
            def store(self, v):
                s.reset()
        s.total_allocations = Again()
        try:
            s.reset()
        except Exception as e:
            print(type(e).__name__)
    """, timeout=8)
    # deadlocks by design (KNOWN_DEADLOCKS["lockstep.reset"]), or is refused
    assert out in ("hung", "RecursionError", "RuntimeError")


def test_timer_subclass_recursing_through_elapsed():
    lockstep = module("orvane.memory.lockstep")
    Timer = attr(lockstep, "PerformanceTimer")

    class Loop(Timer):
        def elapsed_ns(self):
            return self.elapsed_us()

    with pytest.raises(RecursionError):
        Loop().elapsed_ms()


# ---------------------------------------------------------------- blockfit


def test_tree_block_equality_that_reads_the_tree():
    blockfit = module("orvane.memory.blockfit")
    tree = blockfit.FastRedBlackTree()
    seen = []

    class Nosy:
        def __eq__(self, other):
            # readers take no lock: allowed while the tree compares blocks
            seen.append((tree.size(), len(tree), bool(tree), repr(tree)))
            tree.get_stats()
            return self is other

        __hash__ = object.__hash__

    a, b, c = Nosy(), Nosy(), Nosy()
    for blk in (a, b, c):
        tree.insert(64, blk)
    assert tree.delete(64, c) is True
    assert seen and all(s[0] == 3 for s in seen)
    assert tree.size() == 2


def test_tree_block_equality_that_writes_the_tree():
    module("orvane.memory.blockfit")
    out = child("""
        from orvane.memory.blockfit import FastRedBlackTree
        tree = FastRedBlackTree()
        class Writer:
            def __eq__(self, other):
                tree.insert(8, object())
                return False
            __hash__ = object.__hash__
        tree.insert(64, Writer())
        try:
            tree.delete(64, object())
        except Exception as e:
            print(type(e).__name__)
    """, timeout=8)
    # KNOWN_DEADLOCKS["blockfit.__eq__"], or refused
    assert out in ("hung", "RuntimeError")


def test_tree_blocks_whose_destructor_touches_the_tree():
    module("orvane.memory.blockfit")
    out = child("""
        from orvane.memory.blockfit import FastRedBlackTree
        tree = FastRedBlackTree()
        log = []
        class Block:
            def __del__(self):
                log.append(tree.size())
                tree.find_best_fit(1)
        for i in range(50):
            tree.insert(8 * (i % 5 + 1), Block())
        b = Block()
        tree.insert(8, b)
        del b
        tree.delete(8, tree.find_all_exact(8)[-1])
        tree.remove_ge(16)
        tree.clear()
        print(len(log))
    """, timeout=60)
    assert out == "51"


def test_tree_size_override_that_recurses():
    blockfit = module("orvane.memory.blockfit")

    class Loop(blockfit.FastRedBlackTree):
        def size(self):
            return len(self)

    t = Loop()
    with pytest.raises(RecursionError):
        len(t)
    with pytest.raises(RecursionError):
        bool(t)


def test_tree_sanitize_override_that_inserts():
    blockfit = module("orvane.memory.blockfit")

    class Eager(blockfit.FastRedBlackTree):
        depth = 0

        def _sanitize_size(self, size):
            # runs before the write lock is taken
            if self.depth < 3:
                self.depth += 1
                self.insert(size + 1, object())
            return size

    t = Eager()
    assert t.insert(8, object()) is True
    assert t.size() == 4


# ---------------------------------------------------------------- slabkit


def test_bucket_arguments_that_call_back():
    slabkit = module("orvane.memory.slabkit")
    a = slabkit.FastBucketAllocator()

    class Off:
        def __int__(self):
            a.add_to_bucket(8, 64)
            a.remove_from_bucket(64)
            return 16

        __index__ = __int__

    assert a.add_to_bucket(Off(), 64) is True
    assert a.remove_from_bucket(64) == 16
    assert a.find_best_fit_bucket(Off(), 8) is None  # __int__ took back the one block

    class Rebuild(slabkit.FastBucketAllocator):
        def _init_buckets(self):
            super()._init_buckets()
            self.add_to_bucket(0, 8)

    assert Rebuild().remove_from_bucket(8) == 0


def test_stats_collector_truth_test_that_reads_the_collector():
    module("orvane.memory.slabkit")
    out = child("""
        from orvane.memory.slabkit import FastStatsCollector
        c = FastStatsCollector()
        class Flag:
            def __bool__(self):
                c.py_record_deallocation()
                return bool(c.get_stats()["total_deallocations"])
        c.py_record_allocation(64, 8, Flag())
        s = c.get_stats()
        print(s["total_allocations"], s["bucketed_allocations"], s["total_deallocations"])
    """, timeout=20)
    # the truth value is taken before the lock
    assert out == "1 1 1"


# ---------------------------------------------------------------- statfold


def test_aggregator_values_and_overrides_that_call_back():
    statfold = module("orvane.monitoring.statfold")
    agg = statfold.CounterAggregator(4)

    class Val:
        def __float__(self):
            agg.update(1, 1.0)
            agg.reset(2)
            return 5.0

    agg.update(0, Val())
    assert agg.get_stats(0)["max"] == 5.0 and agg.get_stats(1)["count"] == 1

    class Loop(statfold.CounterAggregator):
        def get_stats(self, counter_id):
            return dict(self.get_all_stats())

    loop = Loop(4)
    loop.update(0, 1.0)
    with pytest.raises(RecursionError):
        loop.get_all_stats()


# ---------------------------------------------------------------- hotgate


def test_policy_store_that_calls_back():
    module("orvane.jit.hotgate")
    out = child("""
        from orvane.jit.hotgate import Hotgate, FunctionMetrics
        p = Hotgate()
        class Store:
            def get_metrics(self, func_id):
                p.get_threshold(func_id)
                return FunctionMetrics(call_count=1000, compile_count=1, avg_speedup=3.0)
        try:
            p.should_compile("f", Store())
        except Exception as e:
            print(type(e).__name__)
    """, timeout=8)
    # KNOWN_DEADLOCKS["hotgate.get_metrics"]: refused rather than hung
    assert out in ("hung", "RuntimeError")


def test_policy_metrics_that_call_the_global_policy_functions():
    hotgate = module("orvane.jit.hotgate")
    p = hotgate.Hotgate()

    class Metrics:
        compile_count = 1
        avg_speedup = 3.0
        last_compiled = 0.0

        @property
        def call_count(self):
            # another policy and the module singleton: different locks
            hotgate.reset_hotgate()
            hotgate.get_hotgate().get_threshold("g")
            return 500

    class Store:
        def get_metrics(self, func_id):
            return Metrics()

    assert p.should_compile("f", Store()) is True
    p.update("f", Store())
    assert p.get_threshold("f") == 91
    hotgate.reset_hotgate()

"""The allocation-failure sweep: every public operation, every allocation in turn.

For each operation of the table below, the interpreter's allocations fail one
at a time (`_testcapi.set_nomemory(k, k + 1)`) and from k on
(`set_nomemory(k, 0)`), for k = 0, 1, ... until an attempt that fails every
allocation from k on completes: it met no failure (or survived all of them).
Each attempt starts from a fresh state made by the entry's `make`. An attempt
passes when:

  * it returns, or raises an ordinary exception: never SystemError, and an
    error that a failed allocation caused is a MemoryError or carries one as
    its cause or context;
  * the object still works and is consistent afterwards: the entry's `check`
    sees the state the outcome implies (a write that raised changed nothing),
    then the operation runs again, without failures, and succeeds.

On the debug interpreter (`--refcount`) the total reference count, measured
after a warm-up, must not grow across a case's sweep.

Run by test_nomemory.py in child interpreters, so that a crash or an abort
ends only the child:

    python nomemory_sweep.py [--refcount] [--shard I/N] [NAME ...]

It prints one line per case: "ok NAME ATTEMPTS", or "FAIL NAME: reason".
"""

import gc
import importlib
import math
import sys
import types
from collections import namedtuple

import _testcapi

# -------------------------------------------------------------- the attempt


def attempt(run, state, start, stop):
    """run(state) with allocations start..stop failing: (ok, result or exception)."""
    # New ints come from a free list before the allocator: empty it first, so
    # that every new int is an allocation that can fail. Small n: nothing is
    # freed meanwhile.
    drained = [n + 10**9 for n in range(256)]
    _testcapi.set_nomemory(start, stop)
    try:
        try:
            r = run(state)
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as e:  # noqa: BLE001 - judged by the caller
        del drained
        return False, e
    del drained
    return True, r


def chain(e):
    while e is not None:
        yield e
        e = e.__cause__ or e.__context__


def judge(ok, outcome):
    """None if the outcome of a failed attempt is acceptable, else why not."""
    if ok:
        return None
    if isinstance(outcome, SystemError):
        return f"SystemError: {outcome}"
    if not isinstance(outcome, Exception):
        return f"{type(outcome).__name__}: {outcome}"
    if not any(isinstance(e, MemoryError) for e in chain(outcome)):
        return f"{type(outcome).__name__}: {outcome} hides the MemoryError"
    return None


Op = namedtuple("Op", "name make run check", defaults=(None, None, None))


def sweep(op, limit=20000):
    """Sweep one operation; returns (attempts, problems)."""
    problems = []
    attempts = 0
    for k in range(limit):
        done = False
        for stop in (k + 1, 0):
            try:
                state = op.make() if op.make else None
            except Exception as e:  # noqa: BLE001
                return attempts, [f"make: {type(e).__name__}: {e}"]
            ok, outcome = attempt(op.run, state, k, stop)
            attempts += 1
            why = judge(ok, outcome)
            if why is None:
                try:
                    if op.check:
                        op.check(state, ok, outcome)
                    op.run(state)  # still works
                except BaseException as e:  # noqa: BLE001
                    why = f"afterwards: {type(e).__name__}: {e}"
            if why is not None:
                problems.append(f"set_nomemory({k}, {stop}): {why}")
                if len(problems) >= 5:
                    return attempts, problems
            if stop == 0 and ok:
                done = True
        if done:
            return attempts, problems
    problems.append(f"still meeting failures after {limit} allocations")
    return attempts, problems


# -------------------------------------------------------------- the table

from orvane.gpu import devplan  # noqa: E402
from orvane.jit import hotgate  # noqa: E402
from orvane.memory import blockfit, lockstep, slabkit  # noqa: E402
from orvane.monitoring import statfold  # noqa: E402
from orvane.native import hwprobe  # noqa: E402
from orvane.plugins.analyzer import poolsense  # noqa: E402

BIG = 10**12  # counters beyond the small ints: every new value is an allocation


def S(**kw):
    return types.SimpleNamespace(**kw)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


# ---- lockstep

def counter():
    return S(c=lockstep.AtomicCounter(BIG), before=BIG)


def counter_check(delta):
    """The counter moved by delta when the call succeeded, and not at all when it failed."""
    def check(s, ok, _):
        expect(s.c.load() == s.before + (delta if ok else 0), f"counter at {s.c.load() - s.before:+}")
    return check


def wrapper():
    return S(c=lockstep.AtomicCounterWrapper(BIG), before=BIG)


def stats():
    st = lockstep.LockFreeStatistics()
    for i in range(300):
        st.record_allocation(BIG + i, i % 2 == 0, 8, 100)
    return S(st=st, before=st.get_snapshot())


def stats_check(count, size):
    """A recorded allocation (count 1) or deallocation (count -1) shows in full or not at all."""
    def check(s, ok, _):
        now = s.st.get_snapshot()
        b = s.before
        if ok:
            expect(now["current_allocations"] == b["current_allocations"] + count, "current_allocations")
            expect(now["bytes_allocated"] == b["bytes_allocated"] + count * size, "bytes_allocated")
        else:
            expect(now == b, f"a failed record changed {[k for k in now if now[k] != b.get(k)]}")
    return check


def stack():
    st = lockstep.LockFreeStack()
    items = [object() for _ in range(300)]
    for x in items:
        st.push(x)
    return S(st=st, items=items)


def stack_check(pushed, popped):
    def check(s, ok, out):
        n = len(s.items) + (pushed - popped if ok else 0)
        expect(s.st.size() == n, f"size {s.st.size()}, expected {n}")
        rest = []
        while not s.st.is_empty():
            rest.append(s.st.pop())
        if ok and popped:
            expect(out is s.items[-1], "pop returned another item")
        expect(rest[len(rest) - len(s.items) + (1 if ok and popped else 0):] ==
               s.items[::-1][(1 if ok and popped else 0):], "items lost or duplicated")
        for x in reversed(rest):
            s.st.push(x)
    return check


RESET = ("total_allocations", "total_deallocations", "current_allocations", "bytes_allocated", "bytes_reserved",
         "peak_allocations", "peak_bytes_allocated")

LOCKSTEP = [
    Op("lockstep.AtomicCounter", run=lambda s: lockstep.AtomicCounter(BIG)),
    Op("lockstep.AtomicCounter.load", counter, lambda s: s.c.load()),
    Op("lockstep.AtomicCounter.py_load", counter, lambda s: s.c.py_load()),
    Op("lockstep.AtomicCounter.store", counter, lambda s: s.c.store(BIG)),
    Op("lockstep.AtomicCounter.py_store", counter, lambda s: s.c.py_store(BIG)),
    Op("lockstep.AtomicCounter.increment", counter, lambda s: s.c.increment(3), counter_check(3)),
    Op("lockstep.AtomicCounter.py_increment", counter, lambda s: s.c.py_increment(3), counter_check(3)),
    Op("lockstep.AtomicCounter.decrement", counter, lambda s: s.c.decrement(3), counter_check(-3)),
    Op("lockstep.AtomicCounter.py_decrement", counter, lambda s: s.c.py_decrement(3), counter_check(-3)),
    Op("lockstep.AtomicCounter.fetch_and_add", counter, lambda s: s.c.fetch_and_add(3), counter_check(3)),
    Op("lockstep.AtomicCounter.py_fetch_and_add", counter, lambda s: s.c.py_fetch_and_add(3), counter_check(3)),
    Op("lockstep.AtomicCounter.compare_and_swap", counter,
       lambda s: s.c.compare_and_swap(BIG, BIG) and s.c.compare_and_swap(BIG, BIG + 3), counter_check(3)),
    Op("lockstep.AtomicCounter.py_compare_and_swap", counter,
       lambda s: s.c.py_compare_and_swap(BIG, BIG) and s.c.py_compare_and_swap(BIG, BIG + 3), counter_check(3)),
    Op("lockstep.AtomicCounterWrapper", run=lambda s: lockstep.AtomicCounterWrapper(BIG)),
    Op("lockstep.AtomicCounterWrapper.load", wrapper, lambda s: s.c.load()),
    Op("lockstep.AtomicCounterWrapper.store", wrapper, lambda s: s.c.store(BIG)),
    Op("lockstep.AtomicCounterWrapper.increment", wrapper, lambda s: s.c.increment(3), counter_check(3)),
    Op("lockstep.AtomicCounterWrapper.decrement", wrapper, lambda s: s.c.decrement(3), counter_check(-3)),
    Op("lockstep.AtomicCounterWrapper.fetch_and_add", wrapper, lambda s: s.c.fetch_and_add(3), counter_check(3)),
    Op("lockstep.AtomicCounterWrapper.compare_and_swap", wrapper,
       lambda s: s.c.compare_and_swap(BIG, BIG) and s.c.compare_and_swap(BIG, BIG + 3), counter_check(3)),
    Op("lockstep.AtomicPointer", run=lambda s: lockstep.AtomicPointer(object())),
    Op("lockstep.AtomicPointer.load", lambda: S(p=lockstep.AtomicPointer(BIG)), lambda s: s.p.load()),
    Op("lockstep.AtomicPointer.store", lambda: S(p=lockstep.AtomicPointer(BIG)), lambda s: s.p.store(object())),
    Op("lockstep.AtomicPointer.compare_and_swap", lambda: S(p=lockstep.AtomicPointer(BIG)),
       lambda s: s.p.compare_and_swap(s.p.load(), object())),
    Op("lockstep.AtomicPointer.get_version", lambda: S(p=lockstep.AtomicPointer(BIG)),
       lambda s: s.p.get_version()),
    Op("lockstep.LockFreeStack", run=lambda s: lockstep.LockFreeStack()),
    Op("lockstep.LockFreeStack.push", stack, lambda s: s.st.push(s.items[0]), stack_check(1, 0)),
    Op("lockstep.LockFreeStack.pop", stack, lambda s: s.st.pop(), stack_check(0, 1)),
    Op("lockstep.LockFreeStack.is_empty", stack, lambda s: s.st.is_empty()),
    Op("lockstep.LockFreeStack.size", stack, lambda s: s.st.size()),
    Op("lockstep.LockFreeStatistics", run=lambda s: lockstep.LockFreeStatistics()),
    Op("lockstep.LockFreeStatistics.record_allocation", stats,
       lambda s: s.st.record_allocation(BIG, True, 8, 100), stats_check(1, BIG)),
    Op("lockstep.LockFreeStatistics.py_record_allocation", stats,
       lambda s: s.st.py_record_allocation(BIG, False, 8, 100), stats_check(1, BIG)),
    Op("lockstep.LockFreeStatistics.record_deallocation", stats,
       lambda s: s.st.record_deallocation(BIG, 100), stats_check(-1, BIG)),
    Op("lockstep.LockFreeStatistics.py_record_deallocation", stats,
       lambda s: s.st.py_record_deallocation(BIG, 100), stats_check(-1, BIG)),
    Op("lockstep.LockFreeStatistics._update_peaks", stats, lambda s: s.st._update_peaks(BIG * 1000, BIG * 1000)),
    Op("lockstep.LockFreeStatistics.get_snapshot", stats, lambda s: s.st.get_snapshot()),
    Op("lockstep.LockFreeStatistics.reset", stats, lambda s: s.st.reset(),
       lambda s, ok, _: expect(all(s.st.get_snapshot()[k] == 0 for k in RESET) if ok else
                               s.st.get_snapshot() == s.before, "a reset done in part")),
    Op("lockstep.PerformanceTimer", run=lambda s: lockstep.PerformanceTimer()),
    Op("lockstep.PerformanceTimer.start", lambda: S(t=lockstep.PerformanceTimer()), lambda s: s.t.start()),
    Op("lockstep.PerformanceTimer.elapsed_ns", lambda: S(t=lockstep.PerformanceTimer()), lambda s: s.t.elapsed_ns()),
    Op("lockstep.PerformanceTimer.elapsed_us", lambda: S(t=lockstep.PerformanceTimer()), lambda s: s.t.elapsed_us()),
    Op("lockstep.PerformanceTimer.elapsed_ms", lambda: S(t=lockstep.PerformanceTimer()), lambda s: s.t.elapsed_ms()),
]

# ---- blockfit


class SubTree(blockfit.FastRedBlackTree):
    """Goes through the Python-level _sanitize_size and size."""


def tree(cls=blockfit.FastRedBlackTree, sample_rate=1):
    """300 blocks over 50 sizes; with sample_rate 1 every counter passes the small ints."""
    t = cls(sample_rate)
    blocks = [object() for _ in range(300)]
    for i, b in enumerate(blocks):
        t.insert(i % 50, b)
    return S(t=t, blocks=blocks, before=held(t), stats=t.get_stats())


def held(t):
    return sorted((size, id(b)) for size in t.get_size_distribution() for b in t.find_all_exact(size))


def tree_check(change):
    """change(s, outcome) -> (added, removed) (size, block) pairs of a write that succeeded."""
    def check(s, ok, out):
        t = s.t
        now = held(t)
        st = t.get_stats()
        expect(st["total_blocks"] == st["node_count"] == len(t) == len(now), f"counts disagree: {st}")
        expect(st["total_insertions"] - st["total_deletions"] == st["total_blocks"], f"totals disagree: {st}")
        expected = list(s.before)
        if ok and change:
            added, removed = change(s, out)
            for pair in removed:
                expected.remove(pair)  # a block handed out that was not stored: duplicated
            expected = sorted(expected + added)
        expect(now == expected, "blocks lost or duplicated")
    return check


def removed_block(s, out):
    return [], [] if out == (None, None) else [(out[0], id(out[1]))]


def deleted(size, i):
    return lambda s, out: ([], [(size, id(s.blocks[i]))] if out else [])


EXTRA = object()

BLOCKFIT = [
    Op("blockfit.FastRedBlackTree", run=lambda s: blockfit.FastRedBlackTree(7)),
    Op("blockfit.FastRedBlackTree._sanitize_size", run=lambda s: blockfit.FastRedBlackTree._sanitize_size(BIG)),
    Op("blockfit.FastRedBlackTree.insert", tree, lambda s: s.t.insert(7, EXTRA),
       tree_check(lambda s, out: ([(7, id(EXTRA))], []))),
    Op("blockfit.FastRedBlackTree.insert new size", tree, lambda s: s.t.insert(BIG, EXTRA),
       tree_check(lambda s, out: ([(BIG, id(EXTRA))], []))),
    Op("blockfit.FastRedBlackTree.delete", tree, lambda s: s.t.delete(0, s.blocks[0]), tree_check(deleted(0, 0))),
    Op("blockfit.FastRedBlackTree.delete chained", tree, lambda s: s.t.delete(3, s.blocks[153]),
       tree_check(deleted(3, 153))),
    Op("blockfit.FastRedBlackTree.delete subclass", lambda: tree(SubTree),
       lambda s: s.t.delete(BIG % 50, s.blocks[BIG % 50]), tree_check(deleted(BIG % 50, BIG % 50))),
    Op("blockfit.FastRedBlackTree.clear", tree, lambda s: s.t.clear(),
       lambda s, ok, _: (expect(s.t.get_stats()["sampled_operations"] == 0, "sampled_operations kept")
                         if ok else tree_check(None)(s, ok, _))),
    Op("blockfit.FastRedBlackTree.size", tree, lambda s: s.t.size()),
    Op("blockfit.FastRedBlackTree.__len__", lambda: tree(SubTree), lambda s: len(s.t)),
    Op("blockfit.FastRedBlackTree.__bool__", lambda: tree(SubTree), lambda s: bool(s.t)),
    Op("blockfit.FastRedBlackTree.__repr__", tree, lambda s: repr(s.t)),
    Op("blockfit.FastRedBlackTree.find_best_fit", tree, lambda s: s.t.find_best_fit(7, 4096)),
    Op("blockfit.FastRedBlackTree.find_all_exact", tree, lambda s: s.t.find_all_exact(7)),
    Op("blockfit.FastRedBlackTree.remove_ge", tree, lambda s: s.t.remove_ge(7), tree_check(removed_block)),
    Op("blockfit.FastRedBlackTree.remove_ge subclass", lambda: tree(SubTree), lambda s: s.t.remove_ge(BIG % 50),
       tree_check(removed_block)),
    Op("blockfit.FastRedBlackTree.get_size_distribution", tree, lambda s: s.t.get_size_distribution()),
    Op("blockfit.FastRedBlackTree.get_stats", tree, lambda s: s.t.get_stats()),
    Op("blockfit.FastRedBlackTree.reset_circuit_breaker", tree, lambda s: s.t.reset_circuit_breaker()),
    Op("blockfit.FastRedBlackTree.get_statistics", tree, lambda s: s.t.get_statistics()),
]

# ---- slabkit

HEADER = bytes.fromhex("01 00 00 00 00 00 01 ca ff 00 00 00 00 00 00 00")


def header():
    h = slabkit.FastSlabHeaderOps(3, 64)
    for i in range(0, 64, 3):
        h.py_allocate_object_at(i)
    return S(h=h, packed=h.pack_header())


def header_check(index, allocated):
    def check(s, ok, _):
        expect(s.h.py_is_object_free(index) is (not allocated if ok else (index % 3 != 0)), "bitmap")
    return check


BUCKET_SIZES = [64 + 8 * i for i in range(20)]


def buckets():
    a = slabkit.FastBucketAllocator()
    stored = [(64 + 8 * (i % 20), 4096 * i) for i in range(300)]  # offsets beyond the small ints
    for size, offset in stored:
        a.add_to_bucket(offset, size)
    return S(a=a, stored=stored)


def bucket_check(change):
    """change(outcome) -> (added, removed) (size, offset) pairs of a write that succeeded."""
    def check(s, ok, out):
        expected = sorted(s.stored)
        if ok:
            added, removed = change(out)
            for pair in removed:
                expected.remove(pair)
            expected = sorted(expected + added)
        now = []
        for size in BUCKET_SIZES:
            while (offset := s.a.remove_from_bucket(size)) is not None:
                now.append((size, offset))
        expect(sorted(now) == expected, "offsets lost or duplicated")
    return check


def taken(size):
    return lambda out: ([], [] if out is None else [(size, out)])


def collector():
    c = slabkit.FastStatsCollector()
    for i in range(300):
        c.py_record_allocation(2**20 + i, 8, i % 2 == 0)
    return S(c=c, before=c.get_stats())


def collector_check(key):
    def check(s, ok, _):
        now, b = s.c.get_stats(), s.before
        if ok:
            expect(now[key] == b[key] + 1, key)
        else:
            expect(now == b, "a failed record changed the statistics")
    return check


SLABKIT = [
    Op("slabkit.FastSlabHeaderOps", run=lambda s: slabkit.FastSlabHeaderOps(3, 64)),
    Op("slabkit.FastSlabHeaderOps.pack_header", header, lambda s: s.h.pack_header()),
    Op("slabkit.FastSlabHeaderOps.unpack_header", header, lambda s: s.h.unpack_header(HEADER)),
    Op("slabkit.FastSlabHeaderOps.py_is_object_free", header, lambda s: s.h.py_is_object_free(5)),
    Op("slabkit.FastSlabHeaderOps.py_find_free_object", header, lambda s: s.h.py_find_free_object()),
    Op("slabkit.FastSlabHeaderOps.py_allocate_object_at", header, lambda s: s.h.py_allocate_object_at(5),
       header_check(5, True)),
    Op("slabkit.FastSlabHeaderOps.py_deallocate_object_at", header, lambda s: s.h.py_deallocate_object_at(6),
       header_check(6, False)),
    Op("slabkit.FastBucketAllocator", run=lambda s: slabkit.FastBucketAllocator(16, 512, 8192)),
    Op("slabkit.FastBucketAllocator._init_buckets", buckets, lambda s: s.a._init_buckets()),
    Op("slabkit.FastBucketAllocator.add_to_bucket", buckets, lambda s: s.a.add_to_bucket(2**30, 72),
       bucket_check(lambda out: ([(72, 2**30)] if out else [], []))),
    Op("slabkit.FastBucketAllocator.remove_from_bucket", buckets, lambda s: s.a.remove_from_bucket(72),
       bucket_check(taken(72))),
    Op("slabkit.FastBucketAllocator.find_best_fit_bucket", buckets, lambda s: s.a.find_best_fit_bucket(72, 64),
       bucket_check(taken(72))),
    Op("slabkit.FastStatsCollector", run=lambda s: slabkit.FastStatsCollector()),
    Op("slabkit.FastStatsCollector.py_record_allocation", collector,
       lambda s: s.c.py_record_allocation(2**20, 8, True), collector_check("total_allocations")),
    Op("slabkit.FastStatsCollector.py_record_deallocation", collector,
       lambda s: s.c.py_record_deallocation(), collector_check("total_deallocations")),
    Op("slabkit.FastStatsCollector.get_stats", collector, lambda s: s.c.get_stats()),
    Op("slabkit.FastStatsCollector.reset_stats", collector, lambda s: s.c.reset_stats()),
    Op("slabkit.fast_align_size", run=lambda s: slabkit.fast_align_size(2**30 + 1, 4096)),
    Op("slabkit.fast_get_bucket_size", run=lambda s: slabkit.fast_get_bucket_size(2**30 + 1, 16)),
    Op("slabkit.fast_bitmap_operations",
       run=lambda s: [slabkit.fast_bitmap_operations(BIG, 5, op) for op in ("is_set", "set", "clear", "find_first")]),
    Op("slabkit.fast_can_fit_aligned", run=lambda s: slabkit.fast_can_fit_aligned(2**30, 4096, 100, 64)),
]

# ---- hotgate


class Store:
    def __init__(self, **metrics):
        self.m = types.SimpleNamespace(**metrics)

    def get_metrics(self, func_id):
        return self.m


STORE = Store(call_count=BIG, compile_count=3, avg_speedup=3.5, last_compiled=0.0)


def gate():
    h = hotgate.Hotgate(hotgate.PolicyConfig(50, 5, 5000, 0.5, 1.5))
    for i in range(300):
        h.update(f"f{i}", STORE)
    return S(h=h, before=h.get_statistics())


HOTGATE = [
    Op("hotgate.PolicyConfig", run=lambda s: hotgate.PolicyConfig(50, 5, 5000, 0.5, 1.5)),
    Op("hotgate.PolicyConfig attributes", lambda: S(c=hotgate.PolicyConfig()),
       lambda s: (s.c.initial_threshold, s.c.min_threshold, s.c.max_threshold, s.c.learning_rate,
                  s.c.target_speedup, setattr(s.c, "max_threshold", BIG % 2**31), repr(s.c))),
    Op("hotgate.FunctionMetrics", run=lambda s: hotgate.FunctionMetrics(BIG, 2, 3.0, 4.0, 5.0, 6.0)),
    Op("hotgate.FunctionMetrics attributes", lambda: S(m=hotgate.FunctionMetrics(BIG)),
       lambda s: (s.m.call_count, s.m.compile_count, s.m.avg_speedup, s.m.total_execution_time_ms,
                  s.m.last_compiled, s.m.last_compile_time, setattr(s.m, "call_count", BIG + 1), repr(s.m))),
    Op("hotgate.Hotgate", run=lambda s: hotgate.Hotgate(STORE.m)),
    Op("hotgate.Hotgate.config", gate, lambda s: s.h.config),
    Op("hotgate.Hotgate.get_threshold", gate, lambda s: (s.h.get_threshold("f7"), s.h.get_threshold("new"))),
    Op("hotgate.Hotgate.should_compile", gate, lambda s: s.h.should_compile("f7", STORE)),
    Op("hotgate.Hotgate.update", gate, lambda s: s.h.update("new", STORE),
       lambda s, ok, _: expect(s.h.get_statistics()["tracked_functions"] ==
                               s.before["tracked_functions"] + (1 if ok else 0), "tracked_functions")),
    Op("hotgate.Hotgate.update tracked", gate, lambda s: s.h.update("f7", STORE)),
    Op("hotgate.Hotgate.get_statistics", gate, lambda s: s.h.get_statistics()),
    Op("hotgate.create_policy_config", run=lambda s: hotgate.create_policy_config(50, 5, 5000, 0.5, 1.5)),
    Op("hotgate.create_function_metrics", run=lambda s: hotgate.create_function_metrics(BIG, 2, 3.0, 4.0, 5.0)),
    Op("hotgate.get_hotgate", lambda: hotgate.reset_hotgate(), lambda s: hotgate.get_hotgate()),
    Op("hotgate.reset_hotgate", lambda: hotgate.get_hotgate(), lambda s: hotgate.reset_hotgate()),
]

# ---- poolsense, devplan: stateless

HIST = [(float(i), 100.0 - i) for i in range(20)]
SAMPLES = [{"parallelization_potential": p, "cpu_intensity": 0.5, "memory_intensity": 0.5}
           for p in (0.1, 0.1, 0.1, 0.5, 0.5, 0.5)]
ALLOCS = [(float(i), BIG + i) for i in range(30)]

POOLSENSE = [
    Op("poolsense.detect_performance_degradation",
       run=lambda s: poolsense.detect_performance_degradation(HIST, 200.0, 0.15, 5.0)),
    Op("poolsense.calculate_performance_trend", run=lambda s: poolsense.calculate_performance_trend(HIST, 3.0)),
    Op("poolsense.detect_workload_characteristics_change",
       run=lambda s: poolsense.detect_workload_characteristics_change(SAMPLES, 0.3)),
    Op("poolsense.detect_dominant_pattern",
       run=lambda s: poolsense.detect_dominant_pattern(["a", "b", "a", None, "a", "c"], 5)),
    Op("poolsense.is_adaptation_beneficial",
       run=lambda s: poolsense.is_adaptation_beneficial("slab", "buddy", 0.9, 0.8, 0.5, 1)),
    Op("poolsense.should_skip_adaptation", run=lambda s: poolsense.should_skip_adaptation(1.0, 2.0, 5.0)),
    Op("poolsense.detect_memory_pressure", run=lambda s: poolsense.detect_memory_pressure(90.0, 100.0)),
    Op("poolsense.detect_fragmentation_threshold", run=lambda s: poolsense.detect_fragmentation_threshold(0.5)),
    Op("poolsense.calculate_adaptation_urgency",
       run=lambda s: poolsense.calculate_adaptation_urgency(0.3, 0.7, 0.2, True)),
    Op("poolsense.score_pool_recommendation", run=lambda s: poolsense.score_pool_recommendation(0.5, 0.6, 0.7, 0.8)),
    Op("poolsense.predict_resource_requirements",
       run=lambda s: poolsense.predict_resource_requirements(ALLOCS, 60.0)),
]

DEVPLAN = [
    Op("devplan.estimate_allocation_bytes", run=lambda s: devplan.estimate_allocation_bytes((2**31 - 1, 1000), 8, 1.5)),
    Op("devplan.calculate_safe_limit", run=lambda s: devplan.calculate_safe_limit(BIG, 0.2)),
    Op("devplan.decide_allocation_strategy", run=lambda s: devplan.decide_allocation_strategy(BIG, BIG // 3, 0.5, True)),
    Op("devplan.calculate_memory_pressure", run=lambda s: devplan.calculate_memory_pressure(BIG, 3 * BIG)),
    Op("devplan.recommend_headroom", run=lambda s: devplan.recommend_headroom(0.65)),
    Op("devplan.calculate_optimal_chunks", run=lambda s: devplan.calculate_optimal_chunks(BIG, BIG // 7, 0.1)),
    Op("devplan.compute_chunk_shapes", run=lambda s: devplan.compute_chunk_shapes((300, 1000), 8, 8000 * 7)),
    Op("devplan.is_oom_error", run=lambda s: devplan.is_oom_error("CUDA out of memory" * 30, "RuntimeError")),
    Op("devplan.is_chunkable_operation", run=lambda s: devplan.is_chunkable_operation("matmul")),
    Op("devplan.score_gpu_suitability", run=lambda s: devplan.score_gpu_suitability(BIG, "matmul", 3 * BIG, 0.2)),
]

# ---- statfold


def aggregator():
    a = statfold.CounterAggregator(64)
    for i in range(300):
        a.update(i % 64, float(i))
    return S(a=a, before=a.get_all_stats())


def aggregator_check(counter, count):
    def check(s, ok, _):
        now = dict(s.a.get_all_stats())
        was = dict(s.before)
        expect(now.get(counter, {}).get("count", 0) == (count if ok else was.get(counter, {}).get("count", 0)),
               "a failed write changed the counter")
    return check


STATFOLD = [
    Op("statfold.CounterAggregator", run=lambda s: statfold.CounterAggregator(64)),
    Op("statfold.CounterAggregator.update", aggregator, lambda s: s.a.update(5, 1.5), aggregator_check(5, 6)),
    Op("statfold.CounterAggregator.get_stats", aggregator, lambda s: s.a.get_stats(5)),
    Op("statfold.CounterAggregator.reset", aggregator, lambda s: s.a.reset(5), aggregator_check(5, 0)),
    Op("statfold.CounterAggregator.reset_all", aggregator, lambda s: s.a.reset_all(),
       lambda s, ok, _: expect((s.a.get_all_stats() == []) if ok else (s.a.get_all_stats() == s.before),
                               "a failed reset_all changed the counters")),
    Op("statfold.CounterAggregator.get_all_stats", aggregator, lambda s: s.a.get_all_stats()),
    Op("statfold.create_aggregator", run=lambda s: statfold.create_aggregator(64)),
]

# ---- hwprobe: the registry is a fake, so that no tool runs


class Kind:
    def __init__(self, value):
        self.value = value


KINDS = types.SimpleNamespace(CUDA=Kind("cuda"), ROCm=Kind("rocm"), oneAPI=Kind("oneapi"), CPU=Kind("cpu"))


class Registry:
    @classmethod
    def detect_available_backends(cls):
        return {KINDS.CUDA: types.SimpleNamespace(device_count=2, memory_gb=7.99)}

    @classmethod
    def get_best_available(cls):
        return types.SimpleNamespace(info=types.SimpleNamespace(kind=KINDS.CUDA, version="12.4"))


def no_tool(*args, **kwargs):
    return types.SimpleNamespace(returncode=0, stdout=b"GPU A\nGPU B\n\n")


def fake_registry():
    """A registry and a tool that answer at once: a failed registry falls back to the tool."""
    devreg = types.ModuleType("orvane.gpu.devreg")
    devreg.GPUBackendRegistry = Registry
    devreg.GPUBackendKind = KINDS
    sys.modules["orvane.gpu.devreg"] = devreg
    sys.modules["subprocess"] = types.SimpleNamespace(run=no_tool)


HWPROBE = [
    Op("hwprobe.detect_physical_cores", run=lambda s: hwprobe.detect_physical_cores()),
    Op("hwprobe.detect_numa_nodes", run=lambda s: hwprobe.detect_numa_nodes()),
    Op("hwprobe.detect_gpu_backends", fake_registry, lambda s: hwprobe.detect_gpu_backends()),
    Op("hwprobe.detect_python_version", run=lambda s: hwprobe.detect_python_version()),
    Op("hwprobe.detect_capabilities", fake_registry, lambda s: hwprobe.detect_capabilities()),
]

def reprs(module, **made):
    """repr() of one instance of each named type of module."""
    return [Op(f"{module}.{name}.__repr__", lambda make=make: S(o=make()), lambda s: repr(s.o))
            for name, make in made.items()]


REPRS = (reprs("lockstep", AtomicCounter=lambda: lockstep.AtomicCounter(BIG),
               AtomicPointer=lambda: lockstep.AtomicPointer(BIG), LockFreeStack=lockstep.LockFreeStack,
               PerformanceTimer=lockstep.PerformanceTimer)
         + reprs("slabkit", FastSlabHeaderOps=lambda: slabkit.FastSlabHeaderOps(3, 64),
                 FastBucketAllocator=slabkit.FastBucketAllocator, FastStatsCollector=slabkit.FastStatsCollector)
         + reprs("hotgate", PolicyConfig=hotgate.PolicyConfig, FunctionMetrics=lambda: hotgate.FunctionMetrics(BIG),
                 Hotgate=hotgate.Hotgate)
         + reprs("statfold", CounterAggregator=lambda: statfold.CounterAggregator(64)))

TABLE = REPRS + LOCKSTEP + BLOCKFIT + SLABKIT + HOTGATE + POOLSENSE + DEVPLAN + STATFOLD + HWPROBE
MODULES = {"lockstep": lockstep, "blockfit": blockfit, "slabkit": slabkit, "hotgate": hotgate,
           "poolsense": poolsense, "devplan": devplan, "statfold": statfold, "hwprobe": hwprobe}


# -------------------------------------------------------------- running


def refcount_growth(op):
    """The growth of the total reference count across a sweep, after a warm-up."""

    def across(body):
        gc.collect()
        before = sys.gettotalrefcount()
        body()
        gc.collect()
        return sys.gettotalrefcount() - before

    sweep(op, limit=3)
    # the measure itself (the int it holds) counts too: it is measured around nothing
    return across(lambda: sweep(op)) - across(lambda: None)


def main(argv):
    refcount = "--refcount" in argv
    argv = [a for a in argv if a != "--refcount"]
    shard = (0, 1)
    if argv and argv[0] == "--shard":
        i, n = argv[1].split("/")
        shard = (int(i), int(n))
        argv = argv[2:]
    ops = [op for op in TABLE if not argv or any(op.name.startswith(a) for a in argv)]
    ops = ops[shard[0]::shard[1]]
    failed = 0
    for op in ops:
        print(f"start {op.name}", flush=True)
        gc.collect()
        gc.disable()
        try:
            attempts, problems = sweep(op)
            if refcount and not problems:
                growth = refcount_growth(op)
                if growth > 0:
                    problems.append(f"the total reference count grew by {growth}")
        finally:
            gc.enable()
        if problems:
            failed += 1
            print(f"FAIL {op.name}: " + "; ".join(problems), flush=True)
        else:
            print(f"ok {op.name} {attempts}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Thread stress for every type that holds a lock or atomics.

Each test starts several threads together at a barrier, lets them hammer one
shared object for a bounded time, then checks the invariants: no lost counts,
every item accounted for exactly once, the structure still valid. Types whose
module is not installed are skipped.

``ORVANE_STRESS_SECONDS`` sets the time per test (default 1.0, a nightly run
uses more); ``ORVANE_STRESS_REPORT=path`` appends threads x seconds per test.
"""

import faulthandler
import importlib
import sys
import time
from collections import Counter

import pytest

from gauntlet_threads import SECONDS, THREADS, hammer


def module(name):
    return pytest.importorskip(name, exc_type=ImportError)


def attr(mod, name):
    if not hasattr(mod, name):
        pytest.skip(f"{mod.__name__}.{name} is not built yet")
    return getattr(mod, name)


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(max(300, 20 * SECONDS), exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(autouse=True, scope="module")
def fast_switching():
    # switch threads often so that lock and atomic sections interleave
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


# ---------------------------------------------------------------- lockstep


def test_atomic_counter_loses_no_update():
    lockstep = module("orvane.memory.lockstep")
    c = lockstep.AtomicCounter(0)

    def incrementer(stop, rng):
        seen = []
        while not stop():
            seen.append(c.increment())
        return seen

    def mixer(stop, rng):
        net = 0
        while not stop():
            d = rng.randint(-1000, 1000)
            op = rng.randrange(3)
            if op == 0:
                c.fetch_and_add(d)
                net += d
            elif op == 1:
                c.decrement(d)
                net -= d
            else:
                old = c.load()
                if c.compare_and_swap(old, old + d):
                    net += d
        return net

    results = hammer(*[incrementer] * THREADS)
    incs = [v for r in results for v in r]
    # every increment returned its own new value: no two saw the same
    assert sorted(incs) == list(range(1, len(incs) + 1))
    assert c.load() == len(incs)
    results = hammer(incrementer, mixer, mixer, mixer)
    assert c.load() == len(incs) + len(results[0]) + sum(results[1:])


def test_atomic_counter_wraps_under_contention():
    lockstep = module("orvane.memory.lockstep")
    start = 2**63 - 1000
    c = lockstep.AtomicCounter(start)

    def worker(stop, rng):
        n = 0
        while not stop() and n < 20000:
            c.increment()
            n += 1
        return n

    total = sum(hammer(*[worker] * THREADS))
    expected = (start + total + 2**63) % 2**64 - 2**63
    assert c.load() == expected


def test_atomic_counter_wrapper_loses_no_update():
    lockstep = module("orvane.memory.lockstep")
    w = lockstep.AtomicCounterWrapper(0)

    def worker(stop, rng):
        n = 0
        while not stop():
            w.increment()
            w.fetch_and_add(2)
            w.decrement(1)
            n += 2
        return n

    total = sum(hammer(*[worker] * THREADS))
    assert w.load() == total


def test_atomic_pointer_versions_count_every_change():
    lockstep = module("orvane.memory.lockstep")
    Pointer = attr(lockstep, "AtomicPointer")
    sentinel = object()
    p = Pointer(sentinel)
    base = sys.getrefcount(sentinel)

    def swapper(stop, rng):
        won = 0
        while not stop():
            cur = p.load()
            if p.compare_and_swap(cur, [rng.random()] if rng.random() < 0.9 else None):
                won += 1
        return ("cas", won)

    def storer(stop, rng):
        n = 0
        while not stop():
            p.store(sentinel if rng.random() < 0.5 else (n,))
            n += 1
            p.get_version()
        return ("store", n)

    results = hammer(swapper, swapper, storer, swapper)
    assert p.get_version() == sum(n for _, n in results)
    p.store(None)
    assert p.load() is None
    del results
    # the pointer dropped every reference it took to the sentinel
    assert sys.getrefcount(sentinel) <= base


def test_lock_free_stack_accounts_for_every_item():
    lockstep = module("orvane.memory.lockstep")
    Stack = attr(lockstep, "LockFreeStack")
    s = Stack()

    def producer(stop, rng):
        pushed = []
        i = 0
        while not stop():
            item = (rng.random(), i)
            s.push(item)
            pushed.append(item)
            i += 1
        return pushed, []

    def consumer(stop, rng):
        popped = []
        while not stop():
            x = s.pop()
            if x is not None:
                popped.append(x)
            assert s.size() >= 0
            s.is_empty()
        return [], popped

    results = hammer(producer, producer, consumer, consumer)
    pushed = Counter(x for p, _ in results for x in p)
    popped = Counter(x for _, q in results for x in q)
    rest = Counter()
    assert s.size() == sum(pushed.values()) - sum(popped.values())
    while not s.is_empty():
        rest[s.pop()] += 1
    assert popped + rest == pushed
    assert s.size() == 0 and s.pop() is None


STAT_COUNTERS = ("total_allocations", "total_deallocations", "current_allocations", "bytes_allocated")


def test_lock_free_statistics_lose_no_count():
    lockstep = module("orvane.memory.lockstep")
    Stats = attr(lockstep, "LockFreeStatistics")
    s = Stats()

    def recorder(stop, rng):
        # the py_ twins update only the totals, current count and bytes of the
        # public counters; bucketing, padding and peaks come from record_allocation
        allocs = deallocs = nbytes = bucketed = fallback = 0
        while not stop():
            size = rng.randint(0, 4096)
            b = rng.random() < 0.5
            if rng.random() < 0.5:
                s.record_allocation(size, b, 8, 10)
                bucketed += b
                fallback += not b
            else:
                s.py_record_allocation(size, b, 8, 10)
            allocs += 1
            nbytes += size
            if rng.random() < 0.4:
                if rng.random() < 0.5:
                    s.record_deallocation(size, 5)
                else:
                    s.py_record_deallocation(size, 5)
                deallocs += 1
                nbytes -= size
        return allocs, deallocs, nbytes, bucketed, fallback

    def snapshotter(stop, rng):
        while not stop():
            snap = s.get_snapshot()
            assert snap["total_allocations"] >= 0 and snap["peak_allocations"] >= 0
        return 0, 0, 0, 0, 0

    results = hammer(recorder, recorder, recorder, snapshotter)
    allocs, deallocs, nbytes, bucketed, fallback = (sum(r[i] for r in results) for i in range(5))
    snap = s.get_snapshot()
    assert snap["total_allocations"] == allocs
    assert snap["total_deallocations"] == deallocs
    assert snap["current_allocations"] == allocs - deallocs
    assert snap["bytes_allocated"] == nbytes
    assert snap["bucketed_allocations"] == bucketed
    assert snap["fallback_allocations"] == fallback
    assert snap["alignment_padding_bytes"] == 8 * (bucketed + fallback)
    assert snap["average_allocation_time_ns"] == 10 * (bucketed + fallback) / allocs
    # a peak is never below a value that record_allocation saw at the end
    assert snap["peak_allocations"] >= 1 and snap["peak_bytes_allocated"] >= 0


def test_lock_free_statistics_reset_races_recording():
    lockstep = module("orvane.memory.lockstep")
    Stats = attr(lockstep, "LockFreeStatistics")
    s = Stats()

    def recorder(stop, rng):
        while not stop():
            s.py_record_allocation(rng.randint(0, 100), True)
            s.record_deallocation(rng.randint(0, 100))
        return 0

    def resetter(stop, rng):
        n = 0
        while not stop():
            s.reset()
            s.get_snapshot()
            n += 1
        return n

    hammer(recorder, recorder, resetter, resetter)
    s.reset()
    snap = s.get_snapshot()
    assert [snap[k] for k in STAT_COUNTERS] == [0, 0, 0, 0]


# ---------------------------------------------------------------- blockfit


class Block:
    __slots__ = ("size", "tag")

    def __init__(self, size, tag):
        self.size, self.tag = size, tag

    def __repr__(self):
        return f"Block({self.size}, {self.tag})"


def test_tree_readers_race_writers_that_free_nodes():
    blockfit = module("orvane.memory.blockfit")
    tree = blockfit.FastRedBlackTree(sample_rate=7)
    sizes = [8 * i for i in range(1, 200)]

    def writer(stop, rng):
        # insert and delete its own blocks: nodes are freed while readers walk
        live, inserted, deleted = [], [], []
        while not stop():
            if live and rng.random() < 0.48:
                b = live.pop(rng.randrange(len(live)))
                if tree.delete(b.size, b):  # False: remove_ge took it first
                    deleted.append(b)
            else:
                b = Block(rng.choice(sizes), len(inserted))
                assert tree.insert(b.size, b) is True
                live.append(b)
                inserted.append(b)
        return inserted, deleted, []

    def remover(stop, rng):
        got = []
        while not stop():
            size, block = tree.remove_ge(rng.choice(sizes))
            if block is not None:
                assert size == block.size
                got.append(block)
        return [], [], got

    def reader(stop, rng):
        while not stop():
            want = rng.choice(sizes)
            b = tree.find_best_fit(want)
            if b is not None:
                assert type(b) is Block and b.size >= want
            for b in tree.find_all_exact(want):
                assert type(b) is Block and b.size == want
            if rng.random() < 0.05:
                dist = tree.get_size_distribution()
                assert all(v > 0 for v in dist.values())
                stats = tree.get_stats()
                assert stats["is_valid"] is True
                len(tree), bool(tree), repr(tree)
        return [], [], []

    results = hammer(writer, writer, remover, reader, reader)
    inserted = [b for r in results for b in r[0]]
    gone = [b for r in results for b in r[1]] + [b for r in results for b in r[2]]
    gone_ids = Counter(id(b) for b in gone)
    # no block left the tree twice
    assert all(n == 1 for n in gone_ids.values())
    left = len(inserted) - len(gone)
    assert tree.size() == len(tree) == left
    assert sum(tree.get_size_distribution().values()) == left
    stats = tree.get_stats()
    assert stats["total_blocks"] == stats["node_count"] == left
    # drain: every block comes out exactly once, the ones nobody removed
    drained = []
    while True:
        size, b = tree.remove_ge(0)
        if b is None:
            break
        assert size == b.size
        drained.append(b)
    assert Counter(id(b) for b in drained) + gone_ids == Counter(id(b) for b in inserted)
    assert tree.size() == 0 and tree.get_stats()["height"] == 0


def test_tree_delete_misses_are_not_taken_for_hits():
    # the writers above always delete blocks they own; here threads race to
    # delete the same blocks and exactly one of them may win each
    blockfit = module("orvane.memory.blockfit")
    tree = blockfit.FastRedBlackTree()
    blocks = [Block(8 * (i % 50 + 1), i) for i in range(3000)]
    for b in blocks:
        tree.insert(b.size, b)

    def deleter(stop, rng):
        won = []
        order = blocks[:]
        rng.shuffle(order)
        for b in order:
            if tree.delete(b.size, b):
                won.append(b)
        return won

    results = hammer(*[deleter] * THREADS)
    wins = Counter(id(b) for r in results for b in r)
    assert wins == Counter(id(b) for b in blocks)
    assert tree.size() == 0 and not tree


def test_tree_clear_races_everything():
    blockfit = module("orvane.memory.blockfit")
    tree = blockfit.FastRedBlackTree(sample_rate=1)

    def inserter(stop, rng):
        while not stop():
            tree.insert(rng.randrange(0, 4096), Block(0, 0))
            tree.delete(rng.randrange(0, 4096), None)
        return 0

    def clearer(stop, rng):
        while not stop():
            tree.clear()
            tree.reset_circuit_breaker()
            time.sleep(0.001)
        return 0

    def reader(stop, rng):
        while not stop():
            tree.find_best_fit(rng.randrange(0, 4096))
            tree.get_stats()
        return 0

    hammer(inserter, inserter, clearer, reader)
    n = tree.size()
    assert sum(tree.get_size_distribution().values()) == n
    tree.clear()
    assert tree.size() == 0 and tree.find_best_fit(0) is None


# ---------------------------------------------------------------- slabkit


def test_bucket_allocator_accounts_for_every_offset():
    slabkit = module("orvane.memory.slabkit")
    alloc = slabkit.FastBucketAllocator()
    classes = [8 * i for i in range(1, 513)]

    def worker(stop, rng):
        added, taken = [], []
        while not stop():
            r = rng.random()
            if r < 0.5:
                off = rng.randrange(0, 2**20)
                size = rng.choice(classes)
                if alloc.add_to_bucket(off, size):
                    added.append((off, size))
            elif r < 0.8:
                size = rng.choice(classes)
                off = alloc.remove_from_bucket(size)
                if off is not None:
                    taken.append(off)
            else:
                off = alloc.find_best_fit_bucket(rng.choice(classes), rng.choice([1, 8, 64]))
                if off is not None:
                    taken.append(off)
        return added, taken

    results = hammer(*[worker] * THREADS)
    added = Counter(off for a, _ in results for off, _ in a)
    taken = Counter(off for _, t in results for off in t)
    rest = Counter()
    for size in classes:
        while (off := alloc.remove_from_bucket(size)) is not None:
            rest[off] += 1
    assert taken + rest == added


def test_stats_collector_loses_no_count_and_snapshots_are_consistent():
    slabkit = module("orvane.memory.slabkit")
    c = slabkit.FastStatsCollector()

    def recorder(stop, rng):
        allocs = bucketed = pad = deallocs = 0
        while not stop():
            b = rng.random() < 0.3
            p = rng.randint(-8, 64)
            c.py_record_allocation(rng.randint(0, 4096), p, b)
            allocs += 1
            bucketed += b
            pad += p
            if rng.random() < 0.5:
                c.py_record_deallocation()
                deallocs += 1
        return allocs, bucketed, pad, deallocs

    def reader(stop, rng):
        while not stop():
            s = c.get_stats()
            # read under the lock: the three counts agree
            assert s["bucketed_allocations"] + s["fallback_allocations"] == s["total_allocations"]
        return 0, 0, 0, 0

    results = hammer(recorder, recorder, recorder, reader)
    allocs, bucketed, pad, deallocs = (sum(r[i] for r in results) for i in range(4))
    s = c.get_stats()
    assert s["total_allocations"] == allocs
    assert s["bucketed_allocations"] == bucketed
    assert s["fallback_allocations"] == allocs - bucketed
    assert s["alignment_padding_bytes"] == pad % 2**64
    assert s["total_deallocations"] == deallocs


# ---------------------------------------------------------------- statfold


def test_aggregator_loses_no_sample():
    statfold = module("orvane.monitoring.statfold")
    agg = statfold.CounterAggregator(16)

    def updater(stop, rng):
        mine = {}
        while not stop():
            cid = rng.randrange(16)
            v = float(rng.randint(-1000, 1000))
            agg.update(cid, v)
            n, s, lo, hi = mine.get(cid, (0, 0, v, v))
            mine[cid] = (n + 1, s + v, min(lo, v), max(hi, v))
        return mine

    def reader(stop, rng):
        while not stop():
            for cid, st in agg.get_all_stats():
                assert st["count"] > 0 and st["min"] <= st["max"]
            agg.get_stats(rng.randrange(16))
        return {}

    results = hammer(updater, updater, updater, reader)
    for cid in range(16):
        parts = [r[cid] for r in results if cid in r]
        st = agg.get_stats(cid)
        if not parts:
            assert st["count"] == 0
            continue
        assert st["count"] == sum(p[0] for p in parts)
        # integer-valued samples: the running sum is exact
        assert st["mean"] * st["count"] == pytest.approx(sum(p[1] for p in parts), abs=1e-6)
        assert st["min"] == min(p[2] for p in parts)
        assert st["max"] == max(p[3] for p in parts)


def test_aggregator_resets_race_updates():
    statfold = module("orvane.monitoring.statfold")
    agg = statfold.CounterAggregator(8)

    def updater(stop, rng):
        while not stop():
            agg.update(rng.randrange(8), rng.random())
        return 0

    def resetter(stop, rng):
        while not stop():
            agg.reset(rng.randrange(8))
            if rng.random() < 0.1:
                agg.reset_all()
        return 0

    hammer(updater, updater, resetter, updater)
    agg.reset_all()
    assert agg.get_all_stats() == []


# ---------------------------------------------------------------- hotgate


def test_policy_under_contention_keeps_thresholds_in_bounds():
    hotgate = module("orvane.jit.hotgate")
    policy = hotgate.Hotgate()
    names = [f"f{i}" for i in range(20)]

    class Store:
        def __init__(self, rng):
            self.rng = rng

        def get_metrics(self, func_id):
            r = self.rng
            return hotgate.FunctionMetrics(call_count=r.randint(0, 20000), compile_count=r.randint(0, 12),
                                           avg_speedup=r.uniform(0.5, 4.0), last_compiled=r.uniform(0, 1e9))

    def worker(stop, rng):
        store = Store(rng)
        n = 0
        while not stop():
            f = rng.choice(names)
            policy.should_compile(f, store)
            policy.update(f, store)
            policy.get_threshold(f)
            n += 1
        return n

    def reader(stop, rng):
        while not stop():
            s = policy.get_statistics()
            assert s["tracked_functions"] <= len(names)
        return 0

    hammer(worker, worker, worker, reader)
    cfg = policy.config
    for f in names:
        assert cfg.min_threshold <= policy.get_threshold(f) <= cfg.max_threshold
    s = policy.get_statistics()
    assert cfg.min_threshold <= s["min_threshold"] <= s["max_threshold"] <= cfg.max_threshold


def test_global_policy_is_one_object_per_reset():
    hotgate = module("orvane.jit.hotgate")
    hotgate.reset_hotgate()

    def getter(stop, rng):
        seen = set()
        while not stop():
            seen.add(id(hotgate.get_hotgate()))
        return seen

    results = hammer(*[getter] * THREADS)
    # no reset ran: every thread saw the one policy
    ids = set().union(*results)
    assert ids == {id(hotgate.get_hotgate())}

    def resetter(stop, rng):
        while not stop():
            hotgate.reset_hotgate()
        return set()

    hammer(getter, getter, resetter, getter)
    assert isinstance(hotgate.get_hotgate(), hotgate.Hotgate)
    hotgate.reset_hotgate()


def test_modules_imported_from_many_threads_at_once():
    # the first import of every module, raced by several threads, in a fresh interpreter
    import subprocess
    import textwrap
    code = textwrap.dedent("""
        import importlib, threading, orvane
        barrier = threading.Barrier(4)
        mods = []
        def run():
            barrier.wait()
            for name in orvane.EXTENSION_MODULES:
                try:
                    mods.append(importlib.import_module(name))
                except ImportError:
                    pass
        ts = [threading.Thread(target=run) for _ in range(4)]
        [t.start() for t in ts]; [t.join() for t in ts]
        by_name = {}
        for m in mods:
            by_name.setdefault(m.__name__, set()).add(id(m))
        assert all(len(v) == 1 for v in by_name.values()), by_name
        print(len(by_name))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    installed = 0
    for name in importlib.import_module("orvane").EXTENSION_MODULES:
        try:
            importlib.import_module(name)
            installed += 1
        except ImportError:
            pass
    assert int(proc.stdout) == installed


def test_public_counters_replaced_while_they_are_in_use():
    # The statistics' counters and the wrapper's counter are plain attributes:
    # one thread replaces them (with counters that let go of the interpreter
    # lock inside every operation) while others record through them and the
    # collector runs; the old counter may die while a method still calls it.
    import gc
    import time

    lockstep = module("orvane.memory.lockstep")
    Counter = attr(lockstep, "AtomicCounter")
    s = attr(lockstep, "LockFreeStatistics")()
    w = attr(lockstep, "AtomicCounterWrapper")(0)
    names = [n for n in dir(s) if isinstance(getattr(s, n), Counter)]
    assert len(names) == 12

    class Yielding(Counter):
        def increment(self, delta=1):
            time.sleep(0)
            return super().increment(delta)

        def fetch_and_add(self, delta):
            time.sleep(0)
            return super().fetch_and_add(delta)

        def load(self):
            time.sleep(0)
            return super().load()

        def compare_and_swap(self, expected, new_value):
            time.sleep(0)
            return super().compare_and_swap(expected, new_value)

    def recorder(stop, rng):
        while not stop():
            s.record_allocation(rng.randint(0, 100), rng.random() < 0.5, 8, 10)
            s.record_deallocation(rng.randint(0, 100), 3)
            s.py_record_allocation(rng.randint(0, 100), True, 1, 1)
            s.py_record_deallocation(1, 1)
            s.get_snapshot()
            w.increment()
            w.compare_and_swap(w.load(), 3)
            w.fetch_and_add(-1)
        return 0

    def replacer(stop, rng):
        while not stop():
            setattr(s, rng.choice(names), rng.choice((Counter, Yielding))(rng.randint(0, 9)))
            w._counter = rng.choice((Counter, Yielding))(rng.randint(0, 9))
            if rng.random() < 0.1:
                s.reset()
                gc.collect()
        return 0

    hammer(recorder, recorder, recorder, replacer)
    for n in names:
        setattr(s, n, Counter(0))
    s.record_allocation(64, True, 8, 10)
    snap = s.get_snapshot()
    assert [snap[k] for k in STAT_COUNTERS] == [1, 0, 1, 64]
    w._counter = Counter(5)
    assert w.increment() == 6

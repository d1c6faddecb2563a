"""Objects stay memory-safe and consistent whatever Python code does to their
locks: an object's own lock dug out of the collector's view and released by
another thread while a native operation holds it, or taken and held; a lock
replaced (through the module's `threading`) by one that lets every caller in.

Each case runs in a child interpreter under -X dev, so that a crash is a
failure of that case only. A case prints "ok" when every check held."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import gc, sys, threading, time, types
LOCK_TYPE = type(threading.Lock())

def own_locks(obj):
    return [r for r in gc.get_referents(obj) if type(r) is LOCK_TYPE]

class Open:
    '''A lock that lets every caller in.'''
    def __enter__(self): return self
    def __exit__(self, *exc): return False

def run_threads(*targets, seconds):
    '''Run each target(stop) in its own thread for about `seconds` (0: until the last one ends).'''
    stop = threading.Event()
    errors = []
    def wrap(f):
        def run():
            try:
                f(stop)
            except BaseException as e:
                errors.append(e)
        return run
    ts = [threading.Thread(target=wrap(f)) for f in targets]
    for t in ts: t.start()
    stop.wait(seconds) if seconds else ts[-1].join()
    stop.set()
    for t in ts: t.join(60)
    assert not any(t.is_alive() for t in ts), "a thread did not finish"
    assert not errors, errors

def keep_releasing(lock):
    '''Release `lock` whenever someone holds it.'''
    def run(stop):
        while not stop.is_set():
            if lock.locked():
                try:
                    lock.release()
                except RuntimeError:
                    pass
            time.sleep(0)
    return run

def tolerate(exc_type, f, *args):
    '''f(*args); an error of exc_type (a release that found the lock free) answers None.'''
    try:
        return f(*args)
    except exc_type:
        return None
"""


def child(code, *, setup="", seconds=0.5):
    src = PRELUDE + setup + f"SECONDS = {seconds}\n" + textwrap.dedent(code)
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", src], capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), (
        f"exit {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")


TREE = """
from orvane.memory import blockfit

class Block:
    __slots__ = ("n",)
    def __init__(self, n):
        self.n = n
    def __eq__(self, other):
        time.sleep(0)  # lets other threads run inside delete's comparisons
        return self is other
    __hash__ = object.__hash__

def make_tree(open_lock=False):
    if open_lock:
        real = blockfit.threading
        blockfit.threading = types.SimpleNamespace(Lock=Open)
        try:
            return blockfit.FastRedBlackTree()
        finally:
            blockfit.threading = real
    return blockfit.FastRedBlackTree()

def check_tree(tree):
    n = tree.size()
    assert n < 2**63, f"size {n}"
    dist = tree.get_size_distribution()
    assert sum(dist.values()) == n == len(tree), (dist, n)
    stats = tree.get_stats()
    assert stats["node_count"] == n
"""


def test_remove_ge_while_another_thread_releases_the_write_lock_and_clears():
    """The walk of remove_ge runs without the interpreter lock; the write lock
    released under it lets clear() free the nodes it found. The clearer
    waits until it has done that 40 times (a few seconds at most)."""
    child(setup=TREE, code="""
        tree = make_tree()
        (lock, _stats_lock) = own_locks(tree)
        seen, twice, sizes, strange = set(), [], [], []
        cleared = [0]

        def remover(stop):
            n = 0
            while not stop.is_set():
                got = tolerate(RuntimeError, tree.remove_ge, 0)
                if got and got[1] is not None:
                    if type(got[1]) is not Block or type(got[0]) is not int:
                        strange.append(repr(got))
                    elif got[1].n in seen:
                        twice.append(got[1].n)
                    seen.add(got[1].n)
                elif got:
                    for _ in range(50):
                        tolerate(RuntimeError, tree.insert, n % 37, Block(n))
                        n += 1
                sizes.append(tree.size())

        def clearer(stop):
            deadline = time.monotonic() + 5
            while not stop.is_set() and cleared[0] < 40 and time.monotonic() < deadline:
                if lock.locked():  # the remover is inside remove_ge
                    tolerate(RuntimeError, lock.release)
                    cleared[0] += tree.size() > 0
                    tolerate(RuntimeError, tree.clear)
                    sizes.append(tree.size())
                    time.sleep(0.001)  # the remover goes on before anything new is stored
            stop.set()

        run_threads(remover, clearer, seconds=0)
        assert cleared[0] >= 10, cleared  # the case was met
        assert not strange, strange[:5]
        assert not twice, twice[:10]
        assert max(sizes) < 2**63, max(sizes)
        check_tree(tree)
        print("ok")
    """)


@pytest.mark.parametrize("misuse", ["released", "open"])
def test_writers_and_searches_on_a_tree_whose_lock_lets_them_overlap(misuse):
    """Writers overlap (a lock released under them, or one that lets every
    caller in) while searches run: every block comes back at most once, the
    count never wraps, and what is left in the tree is exactly what was
    inserted and not given back."""
    child(setup=TREE, code=f"""
        tree = make_tree(open_lock={misuse == "open"!r})
        extra = [keep_releasing(own_locks(tree)[0])] if {misuse == "released"!r} else []
        inserted, returned, raised, bad = [], [], [0], []
        live = set()

        def inserter(base):
            def run(stop):
                n = base
                while not stop.is_set():
                    b = Block(n)
                    live.add(n)
                    try:
                        tree.insert(n % 61, b)
                    except RuntimeError:  # stored; only the release found the lock free
                        pass
                    inserted.append(n)
                    n += 2
            return run

        def taker(deleting):
            def run(stop):
                k = 0
                while not stop.is_set():
                    k += 1
                    size = k % 61
                    try:
                        if deleting:
                            found = tree.find_all_exact(size)
                            b = found[-1] if found and tree.delete(size, found[-1]) else None
                        else:
                            b = tree.remove_ge(size)[1]
                    except RuntimeError:  # the block, if any, left the tree; the release failed
                        raised[0] += 1
                        continue
                    if b is not None:
                        returned.append(b.n)
            return run

        def searcher(stop):
            while not stop.is_set():
                for size in (0, 17, 60):
                    b = tree.find_best_fit(size)
                    if b is not None and (type(b) is not Block or b.n not in live):
                        bad.append(repr(b))
                    for b in tree.find_all_exact(size):
                        if type(b) is not Block or b.n not in live:
                            bad.append(repr(b))

        run_threads(inserter(0), inserter(1), taker(False), taker(True), searcher, *extra, seconds=SECONDS)
        assert not bad, bad[:5]
        assert len(returned) == len(set(returned)), "a block came back twice"
        check_tree(tree)
        left = []
        while True:
            size, b = tree.remove_ge(0)
            if b is None:
                break
            left.append(b.n)
        assert tree.size() == 0
        missing = set(inserted) - set(returned) - set(left)
        assert not set(returned) & set(left), "a block given back is still stored"
        assert len(missing) <= raised[0], (len(missing), raised[0])
        print("ok")
    """)


@pytest.mark.parametrize("misuse", ["released", "open"])
def test_a_writer_does_not_use_a_chain_another_writer_changed_meanwhile(misuse):
    """delete holds a place in a chain across a block's __eq__. A writer that
    entered before it (its lock released under it, or a lock that lets every
    caller in) pushes a block on that chain meanwhile and stays inside (its
    sampled count runs Python code): delete must not unlink with what it had
    in hand, which would drop the pushed block and leave the count wrong."""
    child(setup=TREE, code=f"""
        misuse = {misuse!r}
        entered, w_in_eq, c_linked, w_done = (threading.Event() for _ in range(4))
        gate = {{"time": False, "eq": False}}
        real_time = blockfit.time

        def perf_counter_ns():
            if gate["time"]:
                gate["time"] = False
                entered.set()
                assert w_in_eq.wait(10)
            return real_time.perf_counter_ns()

        made = []
        class Counter:
            def __init__(self, v):
                self.v = v
                made.append(self)
            def increment(self):
                self.v += 1
                if self is made[1] and c_linked.is_set() is False and gate["eq"]:
                    c_linked.set()
                    w_done.wait(3)  # the other writer finishes while this one is still inside
                return self.v
            def load(self):
                return self.v

        class Blk:
            def __init__(self, name):
                self.name = name
            def __eq__(self, other):
                if self is c1 and gate["eq"] and not w_in_eq.is_set():
                    w_in_eq.set()
                    assert c_linked.wait(10)
                return self is other
            __hash__ = object.__hash__
            def __repr__(self):
                return self.name

        blockfit.ATOMIC_AVAILABLE = True
        blockfit.AtomicCounter = Counter
        blockfit.time = types.SimpleNamespace(perf_counter_ns=perf_counter_ns, sleep=time.sleep)
        if misuse == "open":
            blockfit.threading = types.SimpleNamespace(Lock=Open)
        tree = blockfit.FastRedBlackTree(1)  # every insertion is sampled
        h0, c1, fresh = Blk("h0"), Blk("c1"), Blk("fresh")
        tree.insert(8, h0)
        tree.insert(8, c1)

        def insert():
            tolerate(RuntimeError, tree.insert, 8, fresh)
        def delete():
            assert tree.delete(8, c1)
            w_done.set()

        gate["time"] = gate["eq"] = True
        c = threading.Thread(target=insert)
        c.start()
        assert entered.wait(10)  # the insert is inside its section, before its node exists
        if misuse == "released":
            own_locks(tree)[0].release()
        w = threading.Thread(target=delete)
        w.start()
        c.join(30); w.join(30)
        assert not c.is_alive() and not w.is_alive()
        check_tree(tree)
        assert tree.find_all_exact(8) == [h0, fresh], tree.find_all_exact(8)
        print("ok")
    """)


# ---------------------------------------------------------------- every object with a lock

OBJECTS = """
from orvane.jit import hotgate
from orvane.memory import lockstep, slabkit
from orvane.monitoring import statfold

def make(module, factory, misuse):
    if misuse != "open":
        return factory()
    real = module.threading
    module.threading = types.SimpleNamespace(Lock=Open)
    try:
        return factory()
    finally:
        module.threading = real

def misuser(lock, misuse):
    if misuse == "released":
        return [keep_releasing(lock)]
    if misuse == "held":
        def hold(stop):
            while not stop.is_set():
                with lock:
                    time.sleep(0.0005)
                time.sleep(0.0005)
        return [hold]
    return []

class Tally:
    '''What the workers did: results, and calls that raised after their
    change was made (a release that found the lock already free).'''
    def __init__(self):
        self.out, self.raised, self.calls = [], 0, 0
    def call(self, f, *args):
        self.calls += 1
        try:
            return f(*args)
        except RuntimeError as e:
            assert "release" in str(e), e
            self.raised += 1
            return None

def exercise(obj, work, misuse, seconds):
    locks = own_locks(obj)
    tally = Tally()
    def worker(w):
        def run(stop):
            i = 0
            while not stop.is_set():
                work(obj, tally, w, i)
                i += 1
        return run
    extra = misuser(locks[0], misuse) if locks else []
    run_threads(worker(0), worker(1), *extra, seconds=seconds)
    return tally

def no_twice_none_lost(given, returned, left, tally):
    assert len(returned) == len(set(returned)), "an item came back twice"
    assert not set(left) & set(returned)
    assert set(returned) | set(left) <= set(given)
    assert len(set(given) - set(returned) - set(left)) <= tally.raised

def stack_case(misuse, seconds):
    s = make(lockstep, lockstep.LockFreeStack, misuse)
    given = []
    def work(s, t, w, i):
        item = (w, i)
        given.append(item)
        t.call(s.push, item)
        if i % 2:
            got = t.call(s.pop)
            if got is not None:
                t.out.append(got)
    t = exercise(s, work, misuse, seconds)
    left = []
    while (got := s.pop()) is not None:
        left.append(got)
    assert s.size() == 0 and s.is_empty()
    no_twice_none_lost(given, t.out, left, t)

def pointer_case(misuse, seconds):
    p = make(lockstep, lambda: lockstep.AtomicPointer(0), misuse)
    def work(p, t, w, i):
        cur = p.load()
        if t.call(p.compare_and_swap, cur, (w, i)):
            t.out.append((w, i))
    t = exercise(p, work, misuse, seconds)
    v = p.get_version()
    assert len(t.out) <= v <= len(t.out) + t.raised, (v, len(t.out), t.raised)
    assert p.load() in t.out or t.raised

def statistics_case(misuse, seconds):
    st = make(lockstep, lockstep.LockFreeStatistics, misuse)
    def work(st, t, w, i):
        if w:
            t.call(st.reset)
        else:
            st.record_allocation(8)
            st.py_record_allocation(8, True)
    exercise(st, work, misuse, seconds)
    st.reset()
    st.record_allocation(8)
    snap = st.get_snapshot()
    assert snap["total_allocations"] == 1 and snap["current_allocations"] == 1, snap

def bucket_case(misuse, seconds):
    a = make(slabkit, slabkit.FastBucketAllocator, misuse)
    given = []
    def work(a, t, w, i):
        off = w * 10**6 + i
        given.append(off)
        t.call(a.add_to_bucket, off, 64)
        if i % 2:
            got = t.call(a.remove_from_bucket, 64) if i % 4 == 1 else t.call(a.find_best_fit_bucket, 64, 1)
            if got is not None:
                t.out.append(got)
    t = exercise(a, work, misuse, seconds)
    left = []
    while (got := a.remove_from_bucket(64)) is not None:
        left.append(got)
    no_twice_none_lost(given, t.out, left, t)

def stats_collector_case(misuse, seconds):
    c = make(slabkit, slabkit.FastStatsCollector, misuse)
    def work(c, t, w, i):
        t.call(c.py_record_allocation, 64, 0, bool(w))
        if i % 8 == 0:
            s = c.get_stats()
            assert s["total_allocations"] == s["bucketed_allocations"] + s["fallback_allocations"], s
    t = exercise(c, work, misuse, seconds)
    s = c.get_stats()
    assert t.calls - t.raised <= s["total_allocations"] <= t.calls, (s, t.calls, t.raised)

def aggregator_case(misuse, seconds):
    a = make(statfold, lambda: statfold.CounterAggregator(4), misuse)
    def work(a, t, w, i):
        t.call(a.update, w, 1.0)
        t.out.append(w)
        if i % 8 == 0:
            t.call(a.get_stats, 1 - w)
    t = exercise(a, work, misuse, seconds)
    n = a.get_stats(0)["count"] + a.get_stats(1)["count"]
    assert len(t.out) - t.raised <= n <= len(t.out), (n, len(t.out), t.raised)
    for w in (0, 1):
        s = a.get_stats(w)
        assert s["min"] == s["max"] == s["mean"] == 1.0 and s["variance"] == 0.0, s

def hotgate_case(misuse, seconds):
    h = make(hotgate, hotgate.Hotgate, misuse)
    class Store:
        def get_metrics(self, func_id):
            time.sleep(0)
            return hotgate.FunctionMetrics(call_count=1000, compile_count=1, avg_speedup=3.0)
    store = Store()
    def work(h, t, w, i):
        t.call(h.update, f"f{i % 5}", store)
        t.call(h.should_compile, f"f{i % 5}", store)
        st = t.call(h.get_statistics)
        assert st is None or st["min_threshold"] <= st["avg_threshold"] <= st["max_threshold"], st
    exercise(h, work, misuse, seconds)
    st = h.get_statistics()
    assert st["tracked_functions"] == 5 and st["min_threshold"] >= 10, st
"""

CASES = ["stack", "pointer", "statistics", "bucket", "stats_collector", "aggregator", "hotgate"]


@pytest.mark.parametrize("misuse", ["released", "held", "open"])
def test_every_object_stays_consistent_whatever_is_done_to_its_lock(misuse):
    """Two threads use each object while a third releases its own lock
    whenever someone holds it, or takes and holds it in a loop, or while the
    object's lock lets every caller in: no item comes back twice or is lost
    (beyond calls that raised as they left the lock), and every count adds up."""
    child(setup=OBJECTS, seconds=0.2, code=f"""
        for case in {CASES!r}:
            globals()[case + "_case"]({misuse!r}, SECONDS)
        print("ok")
    """)

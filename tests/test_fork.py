"""fork() while other threads use a shared structure.

Only the forking thread lives on in the child. Whatever the other threads were
doing at that moment (a search walking a tree without the interpreter lock, a
writer inside a change, a lock held) must not stop the child from using the
structure at once. Each case starts worker threads on one structure, forks a
few times while they run, and has each child use the structure and exit; a
child that does not finish in time is killed (after a SIGABRT, so that the
fault handler prints where it hung) and fails the test.
"""

import os
import random
import signal
import sys
import threading
import time
import traceback
import tracemalloc

import pytest

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()"),
    # forking a threaded process is exactly what these tests do
    pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning"),
]

FORKS = 4
CHILD_SECONDS = 20.0  # far above a child's normal run (well under a second)


def module(name):
    return pytest.importorskip(name, exc_type=ImportError)


def child_exit(check, *args):  # pragma: no cover - runs in the child
    """End a child: exit 0 when check(*args) returns, 1 when it raises."""
    code = 1
    try:
        check(*args)
        code = 0
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
    finally:
        os._exit(code)


def wait_child(pid):
    """The child's exit code; a child that overruns its time fails the test."""
    deadline = time.monotonic() + CHILD_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGABRT)  # the fault handler prints the child's stack
            time.sleep(1.0)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"the child did not finish within {CHILD_SECONDS} s")
        time.sleep(0.002)


def run_child(check, obj):
    """Fork; the child runs check(obj). Returns the child's exit code."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - runs in the child
        child_exit(check, obj)
    return wait_child(pid)


def fork_while_stalled(stall, entered, release, check, obj):
    """Run stall() on its own thread until it has stopped inside a structure
    (it sets `entered`, then waits for `release`), fork, and run check(obj)
    in the child. Returns the child's exit code; the thread is let go after."""
    stalled = threading.Thread(target=stall)
    stalled.start()
    try:
        assert entered.wait(60)
        pid = os.fork()
        if pid == 0:  # pragma: no cover - runs in the child
            child_exit(check, obj)
        return wait_child(pid)
    finally:
        release.set()
        stalled.join(60)


def fork_while_running(obj, workers, check):
    """Run each worker(obj, stop, rng) on its own thread and fork FORKS times
    while they run; every child must run check(obj) and exit 0."""
    stop = threading.Event()
    running = threading.Event()  # cleared while a child runs, to leave it the processors
    running.set()
    errors = []
    ready = threading.Barrier(len(workers) + 1)

    def run(i, fn):
        rng = random.Random(i)
        ready.wait()
        try:
            while not stop.is_set():
                running.wait()
                fn(obj, rng)
        except BaseException as exc:  # reported below
            errors.append(exc)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch often, so that forks land inside operations
    threads = [threading.Thread(target=run, args=(i, fn)) for i, fn in enumerate(workers)]
    try:
        for t in threads:
            t.start()
        ready.wait()
        codes = []
        for _ in range(FORKS):
            time.sleep(0.03)
            pid = os.fork()
            if pid == 0:  # pragma: no cover - runs in the child
                child_exit(check, obj)
            running.clear()
            codes.append(wait_child(pid))
            running.set()
    finally:
        stop.set()
        running.set()
        for t in threads:
            t.join(60)
        sys.setswitchinterval(old)
    assert not any(t.is_alive() for t in threads)
    if errors:
        raise errors[0]
    assert codes == [0] * FORKS


# ---------------------------------------------------------------- blockfit


class Block:
    """A block whose equality runs Python code, so that a writer can lose the
    interpreter lock in the middle of a delete."""

    __slots__ = ("size", "tag")

    def __init__(self, size, tag):
        self.size, self.tag = size, tag

    def __eq__(self, other):
        return self is other

    __hash__ = object.__hash__


BASE = [Block(8 * (i % 500 + 1), i) for i in range(2000)]
CHILD_SIZE = 2**40  # above every size the workers use


def make_tree():
    tree = module("orvane.memory.blockfit").FastRedBlackTree(sample_rate=3)
    for b in BASE:
        tree.insert(b.size, b)
    return tree


def tree_search(tree, rng):
    if rng.random() < 0.7:
        tree.find_best_fit(rng.randrange(8 * 600))
    else:
        tree.find_all_exact(8 * rng.randrange(1, 600))


def tree_write(tree, rng):
    # sizes above the base blocks', so that remove_ge takes only these
    b = Block(8 * rng.randrange(501, 600), -1)
    tree.insert(b.size, b)
    if rng.random() < 0.5:
        tree.delete(b.size, b)
    else:
        tree.remove_ge(8 * 501)


def tree_child(tree):
    # searches answer at once (no leftover odd counter), writes go through
    assert tree.find_best_fit(0) is not None
    mine = Block(CHILD_SIZE, "child")
    tree.insert(CHILD_SIZE, mine)
    assert tree.find_best_fit(CHILD_SIZE) is mine
    assert tree.find_all_exact(CHILD_SIZE) == [mine]
    # enough deletions to pass the retire limit; the unlinked nodes must be
    # freed, so no search can still be counted as walking
    n = 6000
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    blocks = [Block(CHILD_SIZE + 8 * i, i) for i in range(1, n + 1)]
    for b in blocks:
        tree.insert(b.size, b)
        tree.find_best_fit(b.size)
    for b in blocks:
        assert tree.delete(b.size, b)
    del blocks, b
    assert tree.remove_ge(CHILD_SIZE) == (CHILD_SIZE, mine)
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 40 * n // 4, f"{grown} bytes not freed after {n} deletions"
    assert tree.find_best_fit(CHILD_SIZE) is None
    stats = tree.get_stats()
    assert stats["node_count"] == len(tree) and stats["is_valid"]
    tree.clear()
    assert len(tree) == 0 and tree.find_best_fit(0) is None


# ---------------------------------------------------------------- lockstep


def counter_work(c, rng):
    c.increment()
    c.fetch_and_add(rng.randint(-5, 5))
    c.compare_and_swap(c.load(), rng.randint(0, 9))


def counter_child(c):
    v = c.load()
    assert c.increment() == v + 1
    assert c.compare_and_swap(v + 1, 7) and c.load() == 7


def pointer_work(p, rng):
    p.compare_and_swap(p.load(), [rng.random()])
    p.store((rng.random(),))
    p.get_version()


def pointer_child(p):
    version = p.get_version()
    mine = object()
    p.store(mine)
    assert p.load() is mine
    assert p.compare_and_swap(mine, None) and p.load() is None
    assert p.get_version() == version + 2


def stack_work(s, rng):
    s.push(rng.random())
    s.pop()
    s.size()


def stack_child(s):
    n = s.size()
    mine = object()
    s.push(mine)
    assert s.size() == n + 1 and s.pop() is mine
    while s.pop() is not None:
        pass
    assert s.is_empty() and s.size() == 0


def statistics_work(s, rng):
    s.record_allocation(rng.randint(0, 100), True, 8, 10)
    s.py_record_deallocation(rng.randint(0, 100))
    if rng.random() < 0.1:
        s.reset()
    s.get_snapshot()


def statistics_child(s):
    s.reset()
    s.record_allocation(64, True, 8, 10)
    snap = s.get_snapshot()
    assert (snap["total_allocations"], snap["bytes_allocated"]) == (1, 64)


# ---------------------------------------------------------------- slabkit

CHILD_CLASS = 8 * 400  # a size class the workers never use


def bucket_work(a, rng):
    size = 8 * rng.randrange(1, 100)
    a.add_to_bucket(rng.randrange(2**20), size)
    a.remove_from_bucket(size)
    a.find_best_fit_bucket(size, 8)


def bucket_child(a):
    assert a.add_to_bucket(2**30, CHILD_CLASS)
    assert a.remove_from_bucket(CHILD_CLASS) == 2**30
    assert a.remove_from_bucket(CHILD_CLASS) is None


def collector_work(c, rng):
    c.py_record_allocation(rng.randint(0, 4096), rng.randint(0, 64), rng.random() < 0.5)
    c.py_record_deallocation()
    if rng.random() < 0.05:
        c.reset_stats()
    c.get_stats()


def collector_child(c):
    c.reset_stats()
    c.py_record_allocation(100, 4, True)
    s = c.get_stats()
    assert (s["total_allocations"], s["bucketed_allocations"], s["alignment_padding_bytes"]) == (1, 1, 4)


# ---------------------------------------------------------------- statfold


def aggregator_work(agg, rng):
    agg.update(rng.randrange(1, 16), rng.random())
    agg.get_stats(rng.randrange(16))
    if rng.random() < 0.05:
        agg.reset(rng.randrange(1, 16))
    agg.get_all_stats()


def aggregator_child(agg):
    agg.reset_all()
    agg.update(0, 5.0)
    agg.update(0, 7.0)
    st = agg.get_stats(0)
    assert (st["count"], st["mean"], st["min"], st["max"]) == (2, 6.0, 5.0, 7.0)
    assert [cid for cid, _ in agg.get_all_stats()] == [0]


# ---------------------------------------------------------------- hotgate


class Store:
    def __init__(self, hotgate, calls):
        self.metrics = hotgate.FunctionMetrics(call_count=calls, compile_count=1, avg_speedup=2.0,
                                               last_compiled=0.0)

    def get_metrics(self, func_id):
        return self.metrics


def make_policy():
    hotgate = module("orvane.jit.hotgate")
    return hotgate, hotgate.Hotgate(), Store(hotgate, 50000)


def policy_work(state, rng):
    hotgate, policy, store = state
    f = f"f{rng.randrange(20)}"
    policy.should_compile(f, store)
    policy.update(f, store)
    policy.get_statistics()
    hotgate.get_hotgate().get_threshold(f)
    if rng.random() < 0.05:
        hotgate.reset_hotgate()


def policy_child(state):
    hotgate, policy, store = state
    policy.update("child", store)
    cfg = policy.config
    assert cfg.min_threshold <= policy.get_threshold("child") <= cfg.max_threshold
    assert policy.should_compile("child", store) in (True, False)
    policy.get_statistics()
    hotgate.reset_hotgate()
    g = hotgate.get_hotgate()
    assert isinstance(g, hotgate.Hotgate) and hotgate.get_hotgate() is g


CASES = {
    "tree searched": (make_tree, [tree_search] * 3, tree_child),
    "tree": (make_tree, [tree_search, tree_search, tree_write], tree_child),
    "counter": (lambda: module("orvane.memory.lockstep").AtomicCounter(0), [counter_work] * 3, counter_child),
    "pointer": (lambda: module("orvane.memory.lockstep").AtomicPointer(None), [pointer_work] * 3, pointer_child),
    "stack": (lambda: module("orvane.memory.lockstep").LockFreeStack(), [stack_work] * 3, stack_child),
    "statistics": (lambda: module("orvane.memory.lockstep").LockFreeStatistics(), [statistics_work] * 3,
                   statistics_child),
    "bucket allocator": (lambda: module("orvane.memory.slabkit").FastBucketAllocator(), [bucket_work] * 3,
                         bucket_child),
    "stats collector": (lambda: module("orvane.memory.slabkit").FastStatsCollector(), [collector_work] * 3,
                        collector_child),
    "aggregator": (lambda: module("orvane.monitoring.statfold").CounterAggregator(16), [aggregator_work] * 3,
                   aggregator_child),
    "policy": (make_policy, [policy_work] * 3, policy_child),
}


@pytest.mark.parametrize("case", CASES)
def test_child_uses_structure_forked_under_threads(case):
    make, workers, check = CASES[case]
    fork_while_running(make(), workers, check)


def test_child_of_a_quiet_tree_frees_what_it_deletes():
    # the same child work without any other thread: a baseline for the
    # memory check above, so that it cannot pass or fail for another reason
    tree = make_tree()
    assert run_child(tree_child, tree) == 0


def test_child_forked_while_another_thread_changes_the_tree():
    # a writer stops inside a delete (in its block's __eq__), with the counter
    # odd; the child, where that writer does not exist, must search at once
    tree = make_tree()
    entered, release = threading.Event(), threading.Event()

    class Stalling(Block):
        __slots__ = ()

        def __eq__(self, other):
            entered.set()
            release.wait(60)
            return self is other

    mine = Stalling(CHILD_SIZE, "stalling")
    tree.insert(mine.size, mine)

    def searches(tree):
        assert tree.find_best_fit(CHILD_SIZE) is mine
        assert tree.find_all_exact(CHILD_SIZE) == [mine]
        assert tree.find_best_fit(0) is BASE[0]

    def writer():
        tree.delete(mine.size, Block(CHILD_SIZE, "other"))

    assert fork_while_stalled(writer, entered, release, searches, tree) == 0
    assert tree.find_best_fit(CHILD_SIZE) is mine


def test_child_forked_inside_its_own_change_completes_it():
    # the forking thread is the writer: the change goes on in both processes,
    # and each ends with a tree that searches and writes normally
    tree = make_tree()
    pids = []

    class Forking(Block):
        __slots__ = ()

        def __eq__(self, other):
            if not pids:
                pids.append(os.fork())
            return self is other

    mine = Forking(CHILD_SIZE - 8, "forking")
    tree.insert(mine.size, mine)
    removed = tree.delete(mine.size, mine)
    if pids[0] == 0:  # pragma: no cover - runs in the child

        def finish(tree):
            assert removed and tree.find_best_fit(CHILD_SIZE - 8) is None
            tree_child(tree)

        child_exit(finish, tree)
    assert removed and wait_child(pids[0]) == 0
    assert tree.find_best_fit(CHILD_SIZE - 8) is None and len(tree) == len(BASE)


@pytest.mark.parametrize("shared", [False, True], ids=["own policy", "global policy"])
def test_child_forked_while_another_thread_is_inside_a_telemetry_store(shared):
    # a thread stops inside get_metrics, which runs while the policy's lock
    # is held; in the child, where that thread does not exist, the policy
    # takes updates and answers at once
    hotgate = module("orvane.jit.hotgate")
    entered, release = threading.Event(), threading.Event()
    metrics = hotgate.FunctionMetrics(call_count=50000, compile_count=1, avg_speedup=2.0, last_compiled=0.0)

    class Stalling:
        def get_metrics(self, func_id):
            entered.set()
            release.wait(60)
            return metrics

    policy = hotgate.get_hotgate() if shared else hotgate.Hotgate()
    store = Store(hotgate, 50000)

    def use(policy):
        policy.update("child", store)
        cfg = policy.config
        assert cfg.min_threshold <= policy.get_threshold("child") <= cfg.max_threshold
        assert policy.should_compile("child", store) in (True, False)
        assert policy.get_statistics()["tracked_functions"] >= 1
        hotgate.reset_hotgate()
        assert hotgate.get_hotgate() is not policy

    def stall():
        policy.update("stalled", Stalling())

    assert fork_while_stalled(stall, entered, release, use, policy) == 0
    assert policy.get_threshold("stalled") >= policy.config.min_threshold

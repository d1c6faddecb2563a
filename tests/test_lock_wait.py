"""A thread waiting for an object's lock is served while another thread keeps
using the object, about as soon as a waiter on a `threading.Lock` would be.

Each row names an object with a lock, an operation another thread loops on
(holding the lock as long as it can: where a region runs Python code or lets
go of the interpreter lock, the loop makes it do so) and the operation that
waits. The bound is relative to what `threading.Lock` gives for the same
pattern, measured in the same run, with a generous factor and floor, so that
a loaded machine does not make it fail; a waiter shut out (the fault this
guards against) waits seconds."""

import gc
import signal
import sys
import threading
import time
import types

import pytest

from orvane.jit import hotgate
from orvane.memory import blockfit, lockstep, slabkit
from orvane.monitoring import statfold

SAMPLES = 5
FACTOR = 20
FLOOR = 0.5  # seconds


def latencies(loop_once, wait_once, *, samples=SAMPLES, give_up=None):
    """Seconds each of `samples` calls of wait_once took while another thread
    looped on loop_once; inf for a call still waiting after give_up seconds
    (the loop is then stopped, so that the call can end)."""
    stop = threading.Event()
    looping = threading.Event()
    errors = []

    def looper():
        try:
            n = 0
            while not stop.is_set():
                loop_once()
                n += 1
                if n == 10:
                    looping.set()
        except BaseException as e:  # reported below
            errors.append(e)
        finally:
            looping.set()

    t = threading.Thread(target=looper, daemon=True)
    t.start()
    out = []
    try:
        assert looping.wait(30)
        for _ in range(samples):
            box = []
            done = threading.Event()

            def waiter():
                t0 = time.perf_counter()
                try:
                    wait_once()
                    box.append(time.perf_counter() - t0)
                except BaseException as e:
                    errors.append(e)
                done.set()

            w = threading.Thread(target=waiter, daemon=True)
            w.start()
            if not done.wait(give_up):
                stop.set()
                done.wait(60)
                out.append(float("inf"))
                break
            w.join()
            out.append(box[0] if box else float("inf"))
            time.sleep(0.003)  # the loop takes up its rhythm again
    finally:
        stop.set()
        t.join(60)
    assert not errors, errors
    return out


@pytest.fixture(scope="module")
def reference():
    """The worst wait for a `threading.Lock` that another thread keeps taking
    in a `with` block that lets go of the interpreter lock inside."""
    lock = threading.Lock()

    def hold():
        with lock:
            time.sleep(0)

    def take():
        with lock:
            pass

    return max(latencies(hold, take, samples=2 * SAMPLES))


def ns(**kw):
    return types.SimpleNamespace(**kw)


class SlowCounter:
    """A public counter of LockFreeStatistics whose store lets go of the
    interpreter lock (reset stores into it under the statistics' lock)."""

    def __init__(self):
        self.value = 0

    def store(self, v):
        time.sleep(0)
        self.value = v

    def increment(self, d=1):
        self.value += d

    def decrement(self, d=1):
        self.value -= d

    def load(self):
        return self.value


class SleepyStore:
    """A telemetry store whose get_metrics lets go of the interpreter lock;
    Hotgate calls it inside its lock."""

    def get_metrics(self, func_id):
        time.sleep(0)
        return hotgate.FunctionMetrics(call_count=1000, compile_count=1, avg_speedup=3.0)


def _pointer():
    p = lockstep.AtomicPointer(1)
    return lambda: (p.store(2), p.load()), lambda: p.compare_and_swap(2, 3)


def _stack():
    s = lockstep.LockFreeStack()
    return lambda: (s.push(1), s.pop()), lambda: s.push(2)


def _statistics():
    st = lockstep.LockFreeStatistics()
    st.total_allocations = SlowCounter()
    return st.reset, st.reset


def _bucket_allocator():
    a = slabkit.FastBucketAllocator()
    return lambda: (a.add_to_bucket(0, 64), a.remove_from_bucket(64)), lambda: a.find_best_fit_bucket(8, 8)


def _stats_collector():
    c = slabkit.FastStatsCollector()
    return lambda: c.py_record_allocation(64, 0, True), c.get_stats


def _aggregator():
    a = statfold.CounterAggregator(4)
    return lambda: a.update(1, 2.0), lambda: a.get_stats(1)


def _hotgate():
    h = hotgate.Hotgate()
    store = SleepyStore()
    return lambda: h.update("f", store), h.get_statistics


def _policy_lock(monkeypatch, request):
    request.addfinalizer(hotgate.reset_hotgate)  # the policy made with the replaced `threading` goes

    def lock():  # Hotgate() runs under _policy_lock and makes its lock through `threading`
        time.sleep(0)
        return threading.Lock()

    monkeypatch.setattr(hotgate, "threading", ns(Lock=lock))
    monkeypatch.setattr(hotgate, "_policy_lock", threading.Lock())
    hotgate.reset_hotgate()
    return lambda: (hotgate.reset_hotgate(), hotgate.get_hotgate()), hotgate.get_hotgate


def _tree_write_lock():
    t = blockfit.FastRedBlackTree()
    for i in range(64):
        t.insert(i, i)
    return lambda: t.remove_ge(10**9), lambda: t.insert(1, 1)


def _tree_stats_lock():
    t = blockfit.FastRedBlackTree()
    return t.get_stats, t.reset_circuit_breaker


OBJECTS = {
    "AtomicPointer": _pointer,
    "LockFreeStack": _stack,
    "LockFreeStatistics": _statistics,
    "FastBucketAllocator": _bucket_allocator,
    "FastStatsCollector": _stats_collector,
    "CounterAggregator": _aggregator,
    "Hotgate": _hotgate,
    "_policy_lock": _policy_lock,
    "FastRedBlackTree.lock": _tree_write_lock,
    "FastRedBlackTree.stats_lock": _tree_stats_lock,
}


@pytest.mark.parametrize("name", list(OBJECTS))
def test_a_waiter_is_served_while_another_thread_loops(name, reference, monkeypatch, request):
    make = OBJECTS[name]
    loop_once, wait_once = make(monkeypatch, request) if name == "_policy_lock" else make()
    limit = max(FACTOR * reference, FLOOR)
    got = latencies(loop_once, wait_once, give_up=limit)
    assert max(got) <= limit, (
        f"waits {[round(x, 4) for x in got]} s; threading.Lock's worst {reference:.4f} s, limit {limit:.3f} s")


# ---------------------------------------------------------------- a wait is still interruptible


def write_lock(tree):
    """The tree's write lock, as the collector's view of the tree shows it (first)."""
    lock_type = type(threading.Lock())
    return [r for r in gc.get_referents(tree) if type(r) is lock_type][0]


class Alarm(Exception):
    pass


@pytest.fixture
def alarm():
    """setitimer(seconds) with a SIGALRM handler; the handler is given by the test."""
    if not hasattr(signal, "setitimer"):
        pytest.skip("needs setitimer")
    old = signal.getsignal(signal.SIGALRM)
    yield lambda seconds, handler: (signal.signal(signal.SIGALRM, handler),
                                    signal.setitimer(signal.ITIMER_REAL, seconds))
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def held_by_another_thread(lock):
    """Hold lock in a new thread until the returned event is set."""
    taken, leave = threading.Event(), threading.Event()

    def holder():
        with lock:
            taken.set()
            leave.wait(30)

    t = threading.Thread(target=holder)
    t.start()
    assert taken.wait(30)
    return leave, t


def test_a_raising_signal_handler_ends_a_native_wait_and_leaves_no_hold(alarm):
    """The main thread waits in native code for a lock another thread holds; a
    signal handler that raises ends the wait. The abandoned wait leaves
    nothing behind: another thread's wait afterwards is served, and the
    object works."""
    tree = blockfit.FastRedBlackTree()
    leave, holder = held_by_another_thread(write_lock(tree))

    def handler(signum, frame):
        raise Alarm

    alarm(0.05, handler)
    with pytest.raises(Alarm):
        tree.insert(5, "a")  # waits for the write lock
    assert len(tree) == 0
    leave.set()
    holder.join()
    other = threading.Thread(target=tree.insert, args=(6, "b"))
    other.start()
    other.join(10)
    assert not other.is_alive(), "a wait after the abandoned one was not served"
    assert tree.insert(7, "c") and tree.find_all_exact(6) == ["b"] and len(tree) == 2


def test_a_signal_handler_uses_the_object_its_thread_waits_for(alarm):
    """A handler that runs during a native wait and takes the same lock is not
    made to wait behind the wait it interrupted."""
    tree = blockfit.FastRedBlackTree()
    leave, holder = held_by_another_thread(write_lock(tree))
    ran = []

    def handler(signum, frame):
        leave.set()  # the holder lets go; the handler's own insert takes the lock
        ran.append(tree.insert(9, "handler"))

    alarm(0.05, handler)
    assert tree.insert(5, "a")
    holder.join()
    assert ran == [True] and sorted(tree.get_size_distribution()) == [5, 9]


def test_a_daemon_threads_wait_does_not_hold_up_finalization(python):
    """A daemon thread still waiting natively when the interpreter finalizes
    stops there for good; a later use of the lock in a finalizer is served."""
    proc = python("""
        import gc, os, threading, time
        from orvane.memory import blockfit
        tree = blockfit.FastRedBlackTree()
        lock = [r for r in gc.get_referents(tree) if type(r) is type(threading.Lock())][0]
        lock.acquire()
        threading.Thread(target=tree.insert, args=(1, "a"), daemon=True).start()
        time.sleep(0.2)  # the daemon thread waits for the write lock in native code

        class Late:  # a module global: finalized after daemon threads have stopped
            def __del__(self):
                lock.release()
                tree.insert(2, "b")
                os.write(1, b"served")

        late = Late()
    """)
    assert proc.stdout == "served"

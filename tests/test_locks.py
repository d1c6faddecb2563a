"""The locks every module takes: `with` semantics of replaced lock objects
(suppression, special-method lookup, errors of __exit__), locks shared
through the module's `threading` global, re-entry of the global policy, and
locks held by another thread when the process forks."""

import contextlib
import gc
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from orvane.jit import hotgate
from orvane.memory import blockfit, lockstep, slabkit
from orvane.monitoring import statfold


class Suppressing:
    """A lock whose __exit__ swallows every error of the block."""

    def __init__(self, log=None):
        self.log = log if log is not None else []

    def __enter__(self):
        self.log.append("enter")

    def __exit__(self, et, ev, tb):
        self.log.append(("exit", et))
        return True


def locks_from(monkeypatch, module, factory):
    monkeypatch.setattr(module, "threading", types.SimpleNamespace(Lock=factory))


class Store:
    def __init__(self, metrics=None, error=None):
        self.metrics, self.error = metrics, error

    def get_metrics(self, func_id):
        if self.error:
            raise self.error
        return self.metrics


class RaisingConfig(hotgate.PolicyConfig):
    @property
    def initial_threshold(self):
        raise KeyError("initial_threshold")


def ns(**kw):
    return types.SimpleNamespace(**kw)


def unbound(name):
    return (UnboundLocalError, f"cannot access local variable '{name}' where it is not associated with a value")


# ---------------------------------------------------------------- suppressed errors, call site by call site

# (label, build(monkeypatch) -> call, expected result, or (exception type, message))
def _policy(monkeypatch, config=None):
    locks_from(monkeypatch, hotgate, Suppressing)
    return hotgate.Hotgate(config)


class Counter:
    """Stands in for blockfit's AtomicCounter: the first of each pair (the
    operation counter) works, the second (the sample counter) fails."""

    made = 0

    def __init__(self, value):
        Counter.made += 1
        self.fails = Counter.made % 2 == 0

    def increment(self):
        if self.fails:
            raise ValueError("counter offline")
        return 1

    def load(self):
        raise ValueError("counter offline")


def _tree(mp):
    locks_from(mp, blockfit, Suppressing)
    mp.setattr(blockfit, "ATOMIC_AVAILABLE", True)
    mp.setattr(blockfit, "AtomicCounter", Counter)
    Counter.made = 0
    return blockfit.FastRedBlackTree(1)  # every insertion is sampled


class BadEq:
    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = object.__hash__


def _tree_insert(mp):
    t = _tree(mp)
    # the sample counter fails inside the block, after the node is linked
    return lambda: (t.insert(3, "x"), len(t))


def _tree_delete(mp):
    t = _tree(mp)
    t.insert(4, "a")
    return lambda: (t.delete(4, BadEq()), len(t))


def _tree_clear(mp):
    t = _tree(mp)
    t.insert(4, "a")
    # clear's new counters fail inside the block; they are made before the tree
    # empties, so the suppressed clear leaves the tree as it was
    mp.setattr(blockfit, "AtomicCounter", None)
    return lambda: (t.clear(), len(t))


def _tree_get_stats(mp):
    return _tree(mp).get_stats  # the dict is returned inside the block; the sample counter's load fails


def _statistics_reset(mp):
    locks_from(mp, lockstep, Suppressing)
    st = lockstep.LockFreeStatistics()
    st.total_allocations = ns(store=lambda v: 1 / 0)
    return st.reset


SUPPRESSED = [
    ("get_threshold", lambda mp: lambda: _policy(mp, RaisingConfig()).get_threshold("f"), None),
    ("get_statistics", lambda mp: lambda: _policy(mp, RaisingConfig()).get_statistics(), None),
    ("should_compile: get_metrics fails",
     lambda mp: lambda: _policy(mp).should_compile("f", Store(error=KeyError("x"))), unbound("call_count")),
    ("should_compile: compile_count missing, below threshold",
     lambda mp: lambda: _policy(mp).should_compile("f", Store(ns(call_count=1))), False),
    ("should_compile: compile_count missing",
     lambda mp: lambda: _policy(mp).should_compile("f", Store(ns(call_count=500))), unbound("compile_count")),
    ("should_compile: first compilation",
     lambda mp: lambda: _policy(mp).should_compile("f", Store(ns(call_count=500, compile_count=0))), True),
    ("should_compile: avg_speedup missing",
     lambda mp: lambda: _policy(mp).should_compile("f", Store(ns(call_count=500, compile_count=1))),
     unbound("last_compiled")),
    ("update: get_metrics fails",
     lambda mp: lambda: _policy(mp).update("f", Store(error=KeyError("x"))), unbound("current_threshold")),
    ("update: avg_speedup missing",
     lambda mp: lambda: _policy(mp).update("f", Store(ns(compile_count=1))), unbound("new_threshold")),
    ("FastRedBlackTree.insert", _tree_insert, (True, 1)),
    ("FastRedBlackTree.delete", _tree_delete, (False, 1)),
    ("FastRedBlackTree.clear", _tree_clear, (None, 1)),
    ("FastRedBlackTree.get_stats", _tree_get_stats, None),
    ("LockFreeStatistics.reset", _statistics_reset, None),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in SUPPRESSED], ids=[c[0] for c in SUPPRESSED])
def test_a_suppressed_error_continues_after_the_block(monkeypatch, build, expected):
    call = build(monkeypatch)
    if isinstance(expected, tuple) and isinstance(expected[0], type):
        with pytest.raises(expected[0]) as info:
            call()
        assert str(info.value) == expected[1]
    else:
        assert call() == expected


def test_the_global_policy_after_a_suppressed_error(monkeypatch):
    monkeypatch.setattr(hotgate, "_policy_lock", contextlib.suppress(Exception))
    hotgate.reset_hotgate()
    monkeypatch.setattr(hotgate, "threading", types.SimpleNamespace())  # Hotgate() fails: no Lock
    assert hotgate.get_hotgate() is None  # `return _global_policy` after the block
    monkeypatch.setattr(hotgate, "threading", threading)
    p = hotgate.get_hotgate()
    assert type(p) is hotgate.Hotgate and hotgate.get_hotgate() is p
    assert hotgate.reset_hotgate() is None


# ---------------------------------------------------------------- `with` as the statement runs it


class Recording:
    def __init__(self, log, exit_result=None, exit_error=None):
        self.log, self.exit_result, self.exit_error = log, exit_result, exit_error

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, et, ev, tb):
        self.log.append(("exit", et, type(ev), tb is not None))
        if self.exit_error:
            raise self.exit_error
        return self.exit_result


def test_the_body_error_reaches_exit_and_propagates(monkeypatch):
    log = []
    locks_from(monkeypatch, hotgate, lambda: Recording(log))
    p = hotgate.Hotgate()
    with pytest.raises(KeyError):
        p.update("f", Store(error=KeyError("x")))
    assert log == ["enter", ("exit", KeyError, KeyError, True)]
    log.clear()
    assert p.get_threshold("f") == 100
    assert log == ["enter", ("exit", None, type(None), False)]


def test_an_exit_error_wins_chained_to_the_body_error(monkeypatch):
    locks_from(monkeypatch, hotgate, lambda: Recording([], exit_error=RuntimeError("exit")))
    p = hotgate.Hotgate()
    with pytest.raises(RuntimeError, match="exit") as info:
        p.update("f", Store(error=KeyError("body")))
    assert isinstance(info.value.__context__, KeyError)


def test_exit_answers_by_truth_value_and_its_truth_error_propagates(monkeypatch):
    class Falsy:
        def __bool__(self):
            return False

    class Broken:
        def __bool__(self):
            raise ZeroDivisionError

    for answer, error in [(Falsy(), KeyError), (Broken(), ZeroDivisionError)]:
        locks_from(monkeypatch, hotgate, lambda: Recording([], exit_result=answer))
        with pytest.raises(error):
            hotgate.Hotgate().update("f", Store(error=KeyError("body")))


@pytest.mark.parametrize("missing", ["__enter__", "__exit__"])
def test_special_methods_are_looked_up_on_the_type(monkeypatch, missing):
    class Half:
        pass

    other = "__exit__" if missing == "__enter__" else "__enter__"
    setattr(Half, other, lambda self, *a: None)
    lock = Half()
    setattr(lock, missing, lambda *a: None)  # an instance attribute does not count
    locks_from(monkeypatch, statfold, lambda: lock)
    agg = statfold.CounterAggregator(2)
    with pytest.raises(TypeError) as info:
        agg.update(0, 1.0)
    try:
        with lock:
            pass
    except TypeError as e:
        assert str(info.value) == str(e)
    else:
        pytest.fail("the statement accepted the object")


# ---------------------------------------------------------------- a shared lock is taken, not skipped


def _shared_lock_sites():
    yield "CounterAggregator.update", statfold, lambda: statfold.CounterAggregator(2), lambda a: a.update(0, 1.0)
    yield ("FastBucketAllocator.add_to_bucket", slabkit, lambda: slabkit.FastBucketAllocator(),
           lambda a: a.add_to_bucket(0, 8))
    yield ("FastStatsCollector.get_stats", slabkit, lambda: slabkit.FastStatsCollector(),
           lambda c: c.get_stats())
    yield "AtomicPointer.store", lockstep, lambda: lockstep.AtomicPointer(), lambda p: p.store(1)
    yield "LockFreeStack.push", lockstep, lambda: lockstep.LockFreeStack(), lambda s: s.push(1)
    yield "LockFreeStatistics.reset", lockstep, lambda: lockstep.LockFreeStatistics(), lambda s: s.reset()
    yield "Hotgate.get_threshold", hotgate, lambda: hotgate.Hotgate(), lambda p: p.get_threshold("f")
    yield ("FastRedBlackTree.get_size_distribution", blockfit, lambda: blockfit.FastRedBlackTree(),
           lambda t: t.get_size_distribution())


SHARED = list(_shared_lock_sites())


@pytest.mark.parametrize("module, make, op", [s[1:] for s in SHARED], ids=[s[0] for s in SHARED])
def test_a_lock_shared_through_threading_is_taken(monkeypatch, module, make, op):
    shared = threading.Lock()
    locks_from(monkeypatch, module, lambda: shared)
    obj = make()
    done = threading.Event()

    def worker():
        op(obj)
        done.set()

    with shared:
        t = threading.Thread(target=worker)
        t.start()
        assert not done.wait(0.2), "the operation ran while another holder had the lock"
    assert done.wait(10)
    t.join()


PRIVATE = [
    ("AtomicPointer.store", lambda: lockstep.AtomicPointer(), lambda p: p.store(1)),
    ("LockFreeStack.push", lambda: lockstep.LockFreeStack(), lambda s: s.push(1)),
    ("FastStatsCollector.py_record_deallocation", lambda: slabkit.FastStatsCollector(),
     lambda c: c.py_record_deallocation()),
    ("CounterAggregator.reset_all", lambda: statfold.CounterAggregator(2), lambda a: a.reset_all()),
]


@pytest.mark.parametrize("make, op", [c[1:] for c in PRIVATE], ids=[c[0] for c in PRIVATE])
def test_an_own_lock_taken_out_of_the_collectors_view_is_respected(make, op):
    obj = make()
    lock_type = type(threading.Lock())
    (lock,) = [r for r in gc.get_referents(obj) if type(r) is lock_type]
    done = threading.Event()

    def worker():
        op(obj)
        done.set()

    with lock:
        t = threading.Thread(target=worker)
        t.start()
        assert not done.wait(0.2), "the operation ran while another holder had the lock"
    assert done.wait(10)
    t.join()


# ---------------------------------------------------------------- re-entering the global policy


def test_get_hotgate_reentered_during_construction_releases_the_first_policy(monkeypatch):
    made = []

    def lock():
        if not made:
            made.append(None)
            made[0] = hotgate.get_hotgate()  # re-enters while the outer call builds its policy
        return threading.Lock()

    monkeypatch.setattr(hotgate, "_policy_lock", threading.RLock())
    hotgate.reset_hotgate()
    monkeypatch.setattr(hotgate, "threading", types.SimpleNamespace(Lock=lock))
    outer = hotgate.get_hotgate()
    inner = made.pop()
    assert outer is not inner and hotgate.get_hotgate() is outer
    gc.collect()
    alone = hotgate.Hotgate()  # referred to by one name only
    assert sys.getrefcount(inner) == sys.getrefcount(alone), "the slot kept the first policy"
    hotgate.reset_hotgate()


# ---------------------------------------------------------------- fork while another thread holds a lock

FORK_CASES = {
    "Hotgate": """
        from orvane.jit import hotgate
        obj = hotgate.Hotgate()
        class Store:
            def get_metrics(self, func_id):
                entered.set(); leave.wait()
                return hotgate.FunctionMetrics(call_count=1000, compile_count=1, avg_speedup=3.0)
        hold = lambda: obj.update("f", Store())
        def use():
            assert obj.get_threshold("f") == 100
            obj.update("f", type("S", (), {"get_metrics": lambda s, f: hotgate.FunctionMetrics(
                call_count=1000, compile_count=1, avg_speedup=3.0)})())
            assert obj.get_threshold("f") == 91
    """,
    "get_hotgate": """
        import threading as real_threading, types
        from orvane.jit import hotgate
        hotgate.reset_hotgate()
        def slow_lock():  # Hotgate() runs under _policy_lock
            entered.set(); leave.wait()
            return real_threading.Lock()
        hotgate.threading = types.SimpleNamespace(Lock=slow_lock)
        hold = hotgate.get_hotgate
        def use():
            hotgate.threading = real_threading
            assert type(hotgate.get_hotgate()) is hotgate.Hotgate and hotgate.reset_hotgate() is None
    """,
    "FastRedBlackTree": """
        from orvane.memory import blockfit
        obj = blockfit.FastRedBlackTree()
        class Block:
            def __eq__(self, other):
                entered.set(); leave.wait()
                return False
            __hash__ = object.__hash__
        obj.insert(8, Block())
        hold = lambda: obj.delete(8, object())
        def use():
            obj.insert(4, "x")
            assert obj.get_size_distribution() == {8: 1, 4: 1} and len(obj) == 2
            assert obj.remove_ge(5)[0] == 8 and obj.delete(4, "x")
    """,
}


@pytest.mark.parametrize("case", sorted(FORK_CASES))
def test_a_lock_held_by_another_thread_at_fork_is_free_in_the_child(case):
    code = textwrap.dedent(FORK_CASES[case]) + textwrap.dedent("""
        import os, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        entered, leave = threading.Event(), threading.Event()
        t = threading.Thread(target=hold)
        t.start()
        assert entered.wait(10)
        pid = os.fork()
        if pid == 0:
            try:
                use()
            except BaseException:
                import traceback; traceback.print_exc()
                os._exit(1)
            os._exit(0)
        leave.set()
        t.join()
        import signal, time
        deadline = time.monotonic() + 20
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("child hung")
        else:
            print("child", os.waitstatus_to_exitcode(done[1]))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["child", "0"], proc.stdout + proc.stderr


def test_a_lock_the_forking_thread_holds_stays_held_in_the_child():
    """A native wait for a lock in another thread owns nothing: the child keeps
    the lock that the forking thread's own `with` block holds, and that block
    leaves it normally."""
    code = textwrap.dedent("""
        import os, threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        from orvane.jit import hotgate
        hotgate.reset_hotgate()
        with hotgate._policy_lock:
            t = threading.Thread(target=hotgate.get_hotgate)  # waits for the lock in native code
            t.start()
            time.sleep(0.2)
            pid = os.fork()
            if pid == 0:
                held = hotgate._policy_lock.locked()
        if pid == 0:
            os._exit(0 if held else 3)  # leaving the block raised nothing either
        t.join()
        print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["child", "0"], proc.stdout + proc.stderr


# ---------------------------------------------------------------- a wait ended by a signal handler

# (hold: runs on a thread and stops inside the object's lock, setting
# `entered` until `leave` is set; wait: the call that waits for that lock;
# use(tag): takes the lock and checks the object works)
INTERRUPTED_CASES = {
    "Hotgate": """
        from orvane.jit import hotgate
        obj = hotgate.Hotgate()
        def metrics():
            return hotgate.FunctionMetrics(call_count=1000, compile_count=1, avg_speedup=3.0)
        class Stalling:
            def get_metrics(self, func_id):
                entered.set(); leave.wait()
                return metrics()
        class Store:
            def get_metrics(self, func_id):
                return metrics()
        hold = lambda: obj.update("held", Stalling())
        wait = lambda: obj.update("waiting", Store())
        def use(tag):
            obj.update(tag, Store())
            assert obj.get_threshold(tag) == 91 and obj.get_threshold("waiting") == 100
    """,
    "get_hotgate": """
        import threading as real_threading, types
        from orvane.jit import hotgate
        hotgate.reset_hotgate()
        def slow_lock():  # Hotgate() runs under _policy_lock
            if not entered.is_set():
                entered.set(); leave.wait()
            return real_threading.Lock()
        hotgate.threading = types.SimpleNamespace(Lock=slow_lock)
        hold = hotgate.get_hotgate
        wait = hotgate.get_hotgate
        def use(tag):
            policy = hotgate.get_hotgate()
            assert type(policy) is hotgate.Hotgate and hotgate.get_hotgate() is policy
            assert hotgate.reset_hotgate() is None and hotgate.get_hotgate() is not policy
    """,
}


@pytest.mark.parametrize("case", sorted(INTERRUPTED_CASES))
def test_a_wait_ended_by_a_signal_handler_leaves_nothing_held(case):
    """A thread waits for a lock another thread holds inside the object; a
    signal handler raises during the wait. The error propagates from the
    call, the waiter holds nothing afterwards, and forks made while the other
    thread still holds the lock, and after it let go, see it free."""
    code = textwrap.dedent(INTERRUPTED_CASES[case]) + textwrap.dedent("""
        import faulthandler, os, signal, threading, time, traceback, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        faulthandler.dump_traceback_later(40, exit=True)
        entered, leave = threading.Event(), threading.Event()

        class Interrupted(Exception):
            pass

        def handler(signum, frame):
            raise Interrupted

        def child_code(tag):
            pid = os.fork()
            if pid == 0:
                try:
                    use(tag)
                except BaseException:
                    traceback.print_exc()
                    os._exit(1)
                os._exit(0)
            deadline = time.monotonic() + 20
            while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            if done[0] == 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return "hung"
            return os.waitstatus_to_exitcode(done[1])

        signal.signal(signal.SIGALRM, handler)
        t = threading.Thread(target=hold)
        t.start()
        assert entered.wait(10)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            wait()
        except Interrupted as exc:
            where = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        else:
            raise AssertionError("the wait was not interrupted")
        assert t.is_alive() and not leave.is_set()  # the lock was held all along
        print("raised in", where[-2] if where[-1] == "handler" else where)  # the handler runs inside the wait
        print("child while held", child_code("while-held"))
        leave.set()
        t.join()
        use("parent")
        print("child after", child_code("after"))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    wait_name = {"Hotgate": "Hotgate.update", "get_hotgate": "get_hotgate"}[case]
    assert proc.stdout.splitlines() == [f"raised in orvane.jit.hotgate.{wait_name}", "child while held 0", "child after 0"], (
        proc.stdout + proc.stderr)

"""AtomicCounter and AtomicCounterWrapper semantics."""

import threading

import pytest

from orvane.memory.lockstep import AtomicCounter, AtomicCounterWrapper

MAX = 2**63 - 1
MIN = -2**63


@pytest.fixture(params=["native", "wrapper"])
def make(request):
    return AtomicCounter if request.param == "native" else AtomicCounterWrapper


def test_operations(make):
    c = make()
    assert c.load() == 0
    c = make(5)
    assert c.increment() == 6
    assert c.decrement(10) == -4
    assert c.fetch_and_add(14) == -4
    assert c.load() == 10
    assert c.fetch_and_add(3) == 10 and c.load() == 13
    assert c.store(7) is None and c.load() == 7


def test_compare_and_swap(make):
    c = make(0)
    assert c.compare_and_swap(1, 2) is False and c.load() == 0
    c.store(1)
    assert c.compare_and_swap(1, 2) is True and c.load() == 2


@pytest.mark.parametrize("start, op, arg, result, after", [
    (MAX, "increment", 1, MIN, MIN),
    (MIN, "decrement", 1, MAX, MAX),
    (MAX, "fetch_and_add", 1, MAX, MIN),
    (0, "increment", MIN, MIN, MIN),
    (MIN, "decrement", MAX, 1, 1),
    (-1, "increment", MAX, MAX - 1, MAX - 1),
])
def test_wrap_around(make, start, op, arg, result, after):
    c = make(start)
    assert getattr(c, op)(arg) == result
    assert c.load() == after


def test_py_aliases_are_the_same_functions():
    for name in ("load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"):
        assert getattr(AtomicCounter, "py_" + name) is getattr(AtomicCounter, name)
    c = AtomicCounter(1)
    assert c.py_increment(2) == 3 and c.py_load() == 3


def test_wrapper_forwards_to_whatever_counter_it_holds():
    calls = []

    class Spy:
        def __getattr__(self, name):
            def method(*args):
                calls.append((name, args))
                return 1
            return method

    w = AtomicCounterWrapper(0)
    w._counter = Spy()
    w.load(); w.store(2); w.increment(); w.decrement(3); w.compare_and_swap(1, 2); w.fetch_and_add(4)
    assert calls == [("py_load", ()), ("py_store", (2,)), ("py_increment", (1,)), ("py_decrement", (3,)),
                     ("py_compare_and_swap", (1, 2)), ("py_fetch_and_add", (4,))]


def test_wrapper_uses_the_module_global(monkeypatch):
    from orvane.memory import lockstep

    made = []

    class Mine(AtomicCounter):
        def __init__(self, v=0):
            made.append(v)

    monkeypatch.setattr(lockstep, "AtomicCounter", Mine)
    w = AtomicCounterWrapper(9)
    assert made == [9] and type(w._counter) is Mine and w.load() == 9


def test_concurrent_increments_lose_nothing():
    c = AtomicCounter(0)
    threads, per_thread = 8, 5000
    results = [[] for _ in range(threads)]
    barrier = threading.Barrier(threads)

    def work(out):
        barrier.wait()
        for _ in range(per_thread):
            out.append(c.increment())

    ts = [threading.Thread(target=work, args=(r,)) for r in results]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    seen = [v for r in results for v in r]
    assert c.load() == threads * per_thread
    assert sorted(seen) == list(range(1, threads * per_thread + 1))


def test_concurrent_compare_and_swap_has_one_winner_per_value():
    c = AtomicCounter(0)
    wins = []
    barrier = threading.Barrier(4)

    def work():
        barrier.wait()
        mine = 0
        for _ in range(2000):
            v = c.load()
            if c.compare_and_swap(v, v + 1):
                mine += 1
        wins.append(mine)

    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert sum(wins) == c.load()

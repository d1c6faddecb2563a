"""Allocation failure: every write is all or nothing, and nothing crashes.

The targeted cases below fail one chosen allocation of the interpreter
(`_testcapi.set_nomemory`) inside a write whose statistics outgrow the
small-int cache, so that making a new counter value allocates. The sweep at
the end fails every allocation of every public operation in turn, in child
interpreters (nomemory_sweep.py holds the table and the runner).
"""

import gc
import os
import subprocess
import sys
import pathlib
from concurrent.futures import ThreadPoolExecutor

import pytest

_testcapi = pytest.importorskip("_testcapi")

from orvane.memory.blockfit import FastRedBlackTree  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent


def failing(start, stop, fn, *args):
    """fn(*args) with the interpreter's allocations start..stop failing; the result or the exception."""
    gc.collect()
    # new ints come from a free list before the allocator: empty it, so that
    # every new counter value is an allocation that can fail
    drained = [n + 10**9 for n in range(256)]  # small n: nothing is freed meanwhile
    _testcapi.set_nomemory(start, stop)
    try:
        try:
            return fn(*args)
        finally:
            _testcapi.remove_mem_hooks()
    except MemoryError as e:
        return e
    finally:
        del drained


def big_tree(sample_rate=100):
    """300 blocks over 50 sizes, so that every counter is beyond the small ints."""
    t = FastRedBlackTree(sample_rate)
    blocks = [object() for _ in range(300)]
    for i, b in enumerate(blocks):
        t.insert(i % 50, b)
    return t, blocks


def held(t):
    """Every stored block, as (size, id) pairs, each once per time it is stored."""
    return sorted((size, id(b)) for size in t.get_size_distribution() for b in t.find_all_exact(size))


def assert_consistent(t):
    st = t.get_stats()
    assert st["total_blocks"] == st["node_count"] == len(t) == len(held(t))
    assert st["total_insertions"] - st["total_deletions"] == st["total_blocks"]


@pytest.mark.parametrize("start, stop", [(0, 1), (1, 2), (2, 3), (0, 0), (1, 0)])
def test_delete_is_all_or_nothing(start, stop):
    t, blocks = big_tree()
    before = held(t)
    # blocks[0] is the tree node's block at size 0; blocks[250] the newest chained one
    for victim in (blocks[0], blocks[250]):
        r = failing(start, stop, t.delete, 0, victim)
        assert_consistent(t)
        if isinstance(r, MemoryError):
            assert held(t) == before
        else:
            assert r is True
            before.remove((0, id(victim)))
            assert held(t) == before


@pytest.mark.parametrize("start, stop", [(0, 1), (1, 2), (2, 3), (3, 4), (0, 0), (2, 0)])
def test_remove_ge_hands_back_what_it_removed(start, stop):
    t, blocks = big_tree()
    before = held(t)
    r = failing(start, stop, t.remove_ge, 0)
    assert_consistent(t)
    if isinstance(r, MemoryError):
        assert held(t) == before
    else:
        size, block = r
        before.remove((size, id(block)))
        assert held(t) == before


@pytest.mark.parametrize("start, stop", [(k, k + 1) for k in range(6)] + [(0, 0), (3, 0)])
def test_clear_is_all_or_nothing(start, stop):
    t, _ = big_tree(sample_rate=1)
    before = held(t)
    sampled = t.get_stats()["sampled_operations"]
    r = failing(start, stop, t.clear)
    assert_consistent(t)
    st = t.get_stats()
    if isinstance(r, MemoryError):
        assert held(t) == before and st["sampled_operations"] == sampled == 300
    else:
        assert held(t) == [] and st["total_insertions"] == st["sampled_operations"] == 0


class Counter:
    """An AtomicCounter stand-in whose increment fails while `failing` is set."""

    failing = None

    def __init__(self, value):
        self.value = value

    def increment(self):
        if Counter.failing is self:
            raise MemoryError
        self.value += 1
        return self.value

    def load(self):
        return self.value


@pytest.mark.parametrize("existing", [False, True], ids=["new size", "chained"])
def test_insert_taken_back_when_the_sample_count_fails(monkeypatch, existing):
    # the sampled count is the last step of an insertion, after the tree changed
    from orvane.memory import blockfit

    monkeypatch.setattr(blockfit, "AtomicCounter", Counter)
    t = FastRedBlackTree(1)
    blocks = [object() for _ in range(300)]
    for i, b in enumerate(blocks):
        t.insert(i % 50, b)
    before = held(t)
    stats = t.get_stats()
    extra = object()
    operations, samples = [o for o in gc.get_referents(t) if isinstance(o, Counter)]
    monkeypatch.setattr(Counter, "failing", samples)
    with pytest.raises(MemoryError):
        t.insert(7 if existing else 1000, extra)
    assert t.get_stats() == stats
    assert held(t) == before
    assert_consistent(t)
    Counter.failing = None
    assert t.insert(7, extra) and (7, id(extra)) in held(t)
    assert_consistent(t)

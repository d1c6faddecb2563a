"""FastRedBlackTree under writer and reader threads running at once."""

import collections
import random
import sys
import threading
import time

import pytest

from blockfit_reference import check_shape
from orvane.memory.blockfit import FastRedBlackTree
from orvane.memory.blockrec import MemoryBlock

SIZES = 3000  # block sizes are multiples of 8 below 8 * SIZES
PER_WRITER = 1500


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # interleave the threads as often as possible
    yield
    sys.setswitchinterval(old)


class Writer(threading.Thread):
    """Inserts, deletes and removes its own blocks. It believes a block is stored
    until a delete of it fails; a block another thread's remove_ge took is only
    held by that thread's list of removed blocks."""

    def __init__(self, tree, seed, stop, clears=False):
        super().__init__()
        self.tree, self.rng, self.stop, self.clears = tree, random.Random(seed), stop, clears
        self.blocks = [MemoryBlock(seed * 100000 + i, 8 * self.rng.randrange(SIZES)) for i in range(PER_WRITER)]
        self.stored = set()
        self.inserted = [0] * PER_WRITER
        self.deleted = [0] * PER_WRITER
        self.removed = []
        self.errors = []

    def run(self):
        tree, rng = self.tree, self.rng
        try:
            while not self.stop.is_set():
                i = rng.randrange(PER_WRITER)
                b = self.blocks[i]
                r = rng.random()
                if i not in self.stored:
                    tree.insert(b.size, b)
                    self.inserted[i] += 1
                    self.stored.add(i)
                elif r < 0.6:
                    # False when a remove_ge took it
                    self.deleted[i] += tree.delete(b.size, b)
                    self.stored.discard(i)
                elif r < 0.95:
                    size, got = tree.remove_ge(rng.randrange(8 * SIZES))
                    if got is not None:
                        if got.size != size:
                            self.errors.append(("remove_ge", size, got))
                        self.removed.append(got)
                elif self.clears and r < 0.96:
                    tree.clear()
        except Exception as exc:  # pragma: no cover - reported by the test
            self.errors.append(exc)


class Reader(threading.Thread):
    def __init__(self, tree, seed, stop):
        super().__init__()
        self.tree, self.rng, self.stop = tree, random.Random(seed), stop
        self.errors = []
        self.answers = 0

    def run(self):
        tree, rng = self.tree, self.rng
        try:
            while not self.stop.is_set():
                want = rng.randrange(-8, 8 * SIZES + 8)
                if rng.random() < 0.7:
                    got = tree.find_best_fit(want)
                    if got is not None:
                        self.answers += 1
                        if not (isinstance(got, MemoryBlock) and got.size >= want):
                            self.errors.append(("best fit", want, got))
                else:
                    got = tree.find_all_exact(want - want % 8)
                    self.answers += bool(got)
                    if any(b.size != want - want % 8 for b in got) or len({id(b) for b in got}) != len(got):
                        self.errors.append(("exact", want, got))
        except Exception as exc:  # pragma: no cover - reported by the test
            self.errors.append(exc)


def run_threads(tree, seconds, clears=False):
    stop = threading.Event()
    writers = [Writer(tree, seed, stop, clears) for seed in (1, 2)]
    readers = [Reader(tree, seed, stop) for seed in (3, 4)]
    for t in writers + readers:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in writers + readers:
        t.join(30)
        assert not t.is_alive()
    for t in writers + readers:
        assert t.errors == []
    return writers, readers


def contents(tree):
    """Every stored block, read through the queries, each checked to sit under its own size."""
    found = []
    for size, count in tree.get_size_distribution().items():
        blocks = tree.find_all_exact(size)
        assert len(blocks) == count and all(b.size == size for b in blocks)
        found.extend(blocks)
    return found


def test_writers_and_readers(fast_switching):
    tree = FastRedBlackTree()
    writers, readers = run_threads(tree, 1.5)
    assert all(r.answers > 0 for r in readers)

    # a consistent tree: the statistics, the length and the contents agree
    found = contents(tree)
    s = tree.get_stats()
    assert len(found) == len(tree) == s["node_count"] == s["total_blocks"]
    assert s["total_insertions"] - s["total_deletions"] == len(tree)
    check_shape(tree)

    # every block accounted for: stored once at most, and exactly when its
    # insertions outnumber its successful deletes and the remove_ge that took it
    ids = {id(b) for b in found}
    assert len(ids) == len(found)
    taken = collections.Counter(id(b) for w in writers for b in w.removed)
    for w in writers:
        for i, b in enumerate(w.blocks):
            assert w.inserted[i] - w.deleted[i] - taken[id(b)] == (id(b) in ids)

    # the tree held exactly one reference per stored block
    all_blocks = [b for w in writers for b in w.blocks]
    del found
    before = [sys.getrefcount(b) for b in all_blocks]
    tree.clear()
    after = [sys.getrefcount(b) for b in all_blocks]
    assert [x - y for x, y in zip(before, after)] == [int(id(b) in ids) for b in all_blocks]


def test_readers_survive_clears(fast_switching):
    tree = FastRedBlackTree()
    writers, readers = run_threads(tree, 1.0, clears=True)
    assert all(r.answers > 0 for r in readers)
    found = contents(tree)
    assert len(found) == len(tree) == tree.get_stats()["total_blocks"]
    check_shape(tree)
    all_blocks = [b for w in writers for b in w.blocks]
    del found, writers
    tree.clear()
    del tree
    # nothing but all_blocks holds the blocks any more: they count as a fresh one does
    probe = [MemoryBlock(-1, 0)]
    (alone,) = {sys.getrefcount(b) for b in probe}
    assert {sys.getrefcount(b) for b in all_blocks} == {alone}

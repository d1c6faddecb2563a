"""FastRedBlackTree under writer and reader threads running at once."""

import collections
import os
import subprocess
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


# ---------------------------------------------------------------- reclamation and searches in flight

RECLAIM_SCRIPT = r"""
import faulthandler, os, signal, subprocess, sys, threading, time, tracemalloc

GIVE_UP = sys.argv[1] == "give-up"
faulthandler.dump_traceback_later(150, exit=True)
from orvane.memory import blockfit
from orvane.memory.blockfit import FastRedBlackTree

# A long chain keeps a search's walk long: shorter where every write verifies
# the whole tree, which would make building it quadratic. RETIRE is past the limit.
CHAIN = 10_000 if getattr(blockfit, "_checked", False) else 100_000
RETIRE = 5000

tracemalloc.start()  # before the nodes are made: freeing them is then seen
tree = FastRedBlackTree()
chained = [object() for _ in range(CHAIN)]
for b in chained:
    tree.insert(1 << 20, b)
others = [object() for _ in range(3 * RETIRE)]  # kept here: deleting frees only tree nodes
for i, b in enumerate(others):
    tree.insert(8 * (i + 1), b)
deleted = 0

def delete(n):
    global deleted
    for _ in range(n):
        assert tree.delete(8 * (deleted + 1), others[deleted])
        deleted += 1

def freed_by(n):
    before = tracemalloc.get_traced_memory()[0]
    delete(n)
    return before - tracemalloc.get_traced_memory()[0]

# The searching thread shares this thread's processor at the lowest priority
# (nice 19): it runs mostly while this thread sleeps, and stops wherever this
# thread takes the interpreter lock back, often in the middle of its walk. (Not
# the idle policy: on a busy machine it would never run again while holding
# the interpreter lock.)
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
stop, started = threading.Event(), threading.Event()
results, tid = set(), []

def search():
    os.setpriority(os.PRIO_PROCESS, 0, 19)  # this thread only, on Linux
    tid.append(threading.get_native_id())
    started.set()
    while not stop.is_set():
        results.add(len(tree.find_all_exact(1 << 20)))

searcher = threading.Thread(target=search)
searcher.start()
started.wait()
if GIVE_UP:
    # the search is to stay in flight: the searcher's signal handler writes to a
    # full pipe and blocks there. Armed before the search is caught in flight, so
    # that the signal follows that check at once, with no system call between
    # that could let the searcher run on and finish its walk.
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    faulthandler.register(signal.SIGUSR1, file=w, all_threads=False)
else:
    # a process of its own (no interpreter lock to wait for) lets the search
    # run again while this thread waits in the reclamation; started first,
    # as starting it lets the search run
    helper = subprocess.Popen([sys.executable, "-c",
                               "import os, sys; sys.stdin.readline(); "
                               "os.setpriority(os.PRIO_PROCESS, int(sys.argv[1]), 0)",
                               str(tid[0])], stdin=subprocess.PIPE, text=True)
for attempt in range(2000):
    time.sleep(0.001)
    if freed_by(64) < 64 * 16:
        break  # the deleted nodes stayed retired: the search is in flight
else:
    raise AssertionError("the search was never stopped in flight")

if GIVE_UP:
    signal.pthread_kill(searcher.ident, signal.SIGUSR1)
    # held: asleep in the handler's write, and still in flight
    for _ in range(10_000):
        time.sleep(0.001)
        with open(f"/proc/self/task/{tid[0]}/stat") as f:
            if f.read().rpartition(")")[2].split()[0] == "S":
                break
    else:
        raise AssertionError("the searcher never blocked in its signal handler")
    assert freed_by(64) < 64 * 16, "the searcher blocked after its walk, not in flight"
else:
    helper.stdin.write("go\n")
    helper.stdin.flush()
print("retired then", "freed" if freed_by(RETIRE) > 0 else "kept")
if GIVE_UP:
    os.set_blocking(r, False)
    while True:
        try:
            os.read(r, 1 << 20)
        except BlockingIOError:
            break
else:
    helper.wait()
stop.set()
searcher.join()
delete(1)
print("left retired", tracemalloc.get_traced_memory()[0] > 0 and freed_by(1) > 64 * 16)
assert results == {CHAIN}, results
assert len(tree) == CHAIN + len(others) - deleted and len(tree.find_all_exact(1 << 20)) == CHAIN
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs Linux's per-thread priorities")
@pytest.mark.parametrize("case, expected", [
    ("wait", "freed"),
    pytest.param("give-up", "kept", marks=pytest.mark.skipif(
        bool(os.environ.get("ORVANE_TSAN")),
        reason="ThreadSanitizer runs a signal's handler only at the thread's next call into the C library, "
               "which may come after the walk or inside the interpreter lock's own mutex: no signal can hold "
               "a search in flight there")),
])
def test_reclamation_and_a_search_in_flight(case, expected):
    """More retired nodes than the limit while a search is in flight: the
    write that reclaims waits for the search to finish and frees them, or,
    when the search stays in flight, gives up, leaves them retired (the limit
    doubles, so the next writes do not wait again) and frees them later."""
    proc = subprocess.run([sys.executable, "-c", RECLAIM_SCRIPT, case], capture_output=True, text=True,
                          timeout=200)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines() == [f"retired then {expected}", "left retired False"], proc.stdout + proc.stderr

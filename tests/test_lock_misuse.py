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
    '''Run each target(stop) in its own thread for about `seconds`.'''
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
    time.sleep(seconds)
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


def child(code, *, setup="", seconds=1.0):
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
    released under it lets clear() free the nodes it walks."""
    child(setup=TREE, code="""
        tree = make_tree()
        (lock, _stats_lock) = own_locks(tree)
        seen, twice, sizes = set(), [], []

        def remover(stop):
            n = 0
            while not stop.is_set():
                got = tolerate(RuntimeError, tree.remove_ge, 0)
                if got and got[1] is not None:
                    if got[1].n in seen:
                        twice.append(got[1].n)
                    seen.add(got[1].n)
                elif got:
                    for _ in range(50):
                        tolerate(RuntimeError, tree.insert, n % 37, Block(n))
                        n += 1
                sizes.append(tree.size())

        def clearer(stop):
            while not stop.is_set():
                if lock.locked():  # the remover is inside remove_ge
                    tolerate(RuntimeError, lock.release)
                    tolerate(RuntimeError, tree.clear)
                    sizes.append(tree.size())
                    time.sleep(0.001)  # the remover goes on before anything new is stored

        run_threads(remover, clearer, seconds=SECONDS)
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

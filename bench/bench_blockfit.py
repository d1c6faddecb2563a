"""FastRedBlackTree against two pure-Python best-fit indexes of the same
semantics: one on sortedcontainers.SortedList, one on bisect over a plain list.

Each index keeps (size, seq, block) tuples in order; the best fit for a request
is the first tuple at or after (request,), which (as in the tree) is the oldest
block of the smallest size >= the request.

Each size builds its structures once: blocks of distinct sizes (multiples of
16, inserted into the tree in random order), one tree per reference index, so
that every tree sees exactly the operations its reference sees. Each timing
runs a fixed number of operations, and each benchmark's setup first brings
both structures (untimed) to where that benchmark's statements take them from
n - D/2 to n + D/2 blocks (insert) or back (delete, remove_ge), D being the
operations of the 1 + 7 timings of a run: at 10^3, 744 to 1256 blocks; at
10^5 and 10^6, within 2% and 0.4% of n. Searches run at n. Sizes of deletes
and remove_ge requests are ones stored, so each removes one known block.
The few operations per timing at 10^3 start with cold caches after the other
statements ran, on both sides alike; warm, the tree's operations cost less.
"""

import bisect
import itertools
import operator
import random

from run import Bench

SIZES = (10**3, 10**5, 10**6)
QUICK_SIZES = (10**3, 10**4)
# operations per timing at each size: (1 + repeats) timings per statement
OPS = {10**3: 64, 10**4: 250, 10**5: 500, 10**6: 1000}


class SortedListIndex:
    """Best-fit index on a SortedList of (size, seq, block)."""

    def __init__(self, items=()):
        from sortedcontainers import SortedList

        self._items = SortedList(items)
        self._seq = itertools.count(len(self._items))

    def insert(self, size, block):
        self._items.add((size, next(self._seq), block))
        return True

    def find_best_fit(self, size):
        items = self._items
        i = items.bisect_left((size,))
        return items[i][2] if i < len(items) else None

    def remove_ge(self, size):
        items = self._items
        i = items.bisect_left((size,))
        if i == len(items):
            return (None, None)
        s, _, block = items.pop(i)
        return (s, block)

    def delete(self, size, block):
        items = self._items
        i = items.bisect_left((size,))
        n = len(items)
        while i < n:
            s, _, b = items[i]
            if s != size:
                break
            if b == block:
                del items[i]
                return True
            i += 1
        return False


class BisectIndex:
    """Best-fit index on a plain sorted list of (size, seq, block)."""

    def __init__(self, items=()):
        self._items = sorted(items)
        self._seq = itertools.count(len(self._items))

    def insert(self, size, block):
        bisect.insort(self._items, (size, next(self._seq), block))
        return True

    def find_best_fit(self, size):
        items = self._items
        i = bisect.bisect_left(items, (size,))
        return items[i][2] if i < len(items) else None

    def remove_ge(self, size):
        items = self._items
        i = bisect.bisect_left(items, (size,))
        if i == len(items):
            return (None, None)
        s, _, block = items.pop(i)
        return (s, block)

    def delete(self, size, block):
        items = self._items
        i = bisect.bisect_left(items, (size,))
        n = len(items)
        while i < n:
            s, _, b = items[i]
            if s != size:
                break
            if b == block:
                del items[i]
                return True
            i += 1
        return False


class Pair:
    """A tree and a reference index holding the same blocks: n - D/2 base blocks
    plus a window [lo, hi) of a cyclic list of fresh ones. Each benchmark's
    setup first accounts for what the previous timed statements consumed,
    then moves the window (untimed, on both structures alike) so that its
    own statements run the structures from n - D/2 to n + D/2 blocks or back."""

    def __init__(self, tree, index, fresh, span):
        self.tree, self.index, self.fresh, self.span = tree, index, fresh, span
        self.lo = self.hi = 0
        self.pending = None

    def item(self, i):
        return self.fresh[i % len(self.fresh)]

    def settle(self):
        if self.pending:
            kind, count, native, reference = self.pending
            used = count - operator.length_hint(native)
            assert used == count - operator.length_hint(reference), "native and reference ran apart"
            if kind == "insert":
                self.hi += used
            else:
                self.lo += used
            self.pending = None

    def resize(self, window):
        while self.hi - self.lo < window:
            size, block = self.item(self.hi)
            self.tree.insert(size, block)
            self.index.insert(size, block)
            self.hi += 1
        while self.hi - self.lo > window:
            size, block = self.item(self.lo)
            assert self.tree.delete(size, block) and self.index.delete(size, block)
            self.lo += 1

    def namespace(self, op, requests):
        self.settle()
        ns = {"t": getattr(self.tree, op), "r": getattr(self.index, op)}
        if op == "find_best_fit":
            self.resize(self.span // 2)
            ns["tq"] = itertools.cycle(requests).__next__
            ns["rq"] = itertools.cycle(requests).__next__
            return ns
        if op == "insert":
            self.resize(0)
            items = [self.item(i) for i in range(self.hi, self.hi + len(self.fresh))]
        else:
            self.resize(self.span)
            items = [self.item(i) for i in range(self.lo, self.hi)]
            if op == "remove_ge":  # requests for stored sizes: each removes exactly that block
                items = [size for size, _ in items]
        native, reference = iter(items), iter(items)
        self.pending = (op, len(items), native, reference)
        ns["tq"], ns["rq"] = native.__next__, reference.__next__
        return ns


_STATE = {}


def state(n):
    """The structures of one size, built once and shared by its benchmarks."""
    if n in _STATE:
        return _STATE[n]
    from orvane.memory.blockfit import FastRedBlackTree
    from orvane.memory.blockrec import MemoryBlock

    rng = random.Random(n)
    span = 8 * OPS[n]  # operations of one statement over the default 1 + 7 timings
    base = n - span // 2
    blocks = [MemoryBlock(16 * k, 16 * k) for k in range(base)]
    order = list(range(base))
    rng.shuffle(order)
    items = [(16 * k, k, blocks[k]) for k in range(base)]
    fresh = [(16 * k + 8, MemoryBlock(16 * k + 8, 16 * k + 8)) for k in rng.sample(range(n), min(n, 4 * span))]
    pairs = {}
    for name, index in (("SortedList", SortedListIndex(items)), ("bisect", BisectIndex(items))):
        tree = FastRedBlackTree()
        insert = tree.insert
        for k in order:
            insert(16 * k, blocks[k])
        pairs[name] = Pair(tree, index, fresh, span)
    requests = [rng.randrange(16 * n) for _ in range(8192)]
    _STATE[n] = st = {"pairs": pairs, "requests": requests}
    return st


def setup_for(n, ref, op):
    def setup():
        st = state(n)
        return st["pairs"][ref].namespace(op, st["requests"])

    return setup


def benches(quick=False):
    out = []
    for n in QUICK_SIZES if quick else SIZES:
        exp = len(str(n)) - 1
        for ref in ("SortedList", "bisect"):
            for op in ("find_best_fit", "insert", "delete", "remove_ge"):
                if op in ("find_best_fit", "remove_ge"):
                    native, reference = "t(tq())", "r(rq())"
                else:
                    native, reference = "t(*tq())", "r(*rq())"
                if ref == "SortedList":
                    target = 3.0 if (op == "find_best_fit" and n == 10**3) else 1.0
                else:
                    target = 1.0 if n >= 10**5 else None
                number = OPS[n] * (8 if op == "find_best_fit" else 1)  # searches change nothing
                out.append(Bench(f"blockfit 10^{exp} {op} vs {ref}", native, setup_for(n, ref, op), reference,
                                 min_speedup=target, number=number))
    return out

"""Pure-Python model of the free-block tree, and a checker of the tree's shape.

The model keeps, per size, the blocks in the order find_all_exact lists them:
the tree node's block first, then its chain from newest to oldest. A new block
of a stored size joins the chain at its head (position 1); removing the tree
node's block promotes the chain head, which leaves the rest in order, so every
removal simply drops the first equal entry.
"""

import math

STAT_KEYS = ("total_blocks", "total_insertions", "total_deletions", "total_searches", "bucket_hits", "tree_hits",
             "operation_count")
U64_MAX = 2**64 - 1


class TreeModel:
    def __init__(self, sample_rate=100, atomic=True):
        self.sample_rate = sample_rate
        self.atomic = atomic
        self.clear()

    def clear(self):
        self.sizes = {}
        self.stats = dict.fromkeys(STAT_KEYS, 0)
        self.inserted = 0  # the operation counter
        self.sampled = 0

    def __len__(self):
        return sum(len(v) for v in self.sizes.values())

    def insert(self, size, block):
        if size < 0:
            raise ValueError(f"Invalid size: {size}")
        if self.atomic:
            self.inserted += 1
            if self.sample_rate and self.inserted % self.sample_rate == 0:
                self.sampled += 1
        blocks = self.sizes.get(size)
        if blocks is None:
            self.sizes[size] = [block]
        else:
            blocks.insert(1, block)
        for key in ("total_blocks", "total_insertions", "operation_count"):
            self.stats[key] += 1
        return True

    def _drop(self, size, index):
        blocks = self.sizes[size]
        block = blocks.pop(index)
        if not blocks:
            del self.sizes[size]
        self.stats["total_blocks"] -= 1
        self.stats["total_deletions"] += 1
        return block

    def delete(self, size, block):
        if size < 0:
            return False
        for i, stored in enumerate(self.sizes.get(size, ())):
            if stored == block:
                self._drop(size, i)
                return True
        return False

    def ceiling(self, size):
        fits = [s for s in self.sizes if s >= size]
        return min(fits) if fits else None

    def find_best_fit(self, size):
        if size < 0:
            return None
        self.stats["total_searches"] += 1
        best = self.ceiling(size)
        return None if best is None else self.sizes[best][0]

    def find_all_exact(self, size):
        if size < 0:
            return []
        self.stats["total_searches"] += 1
        return list(self.sizes.get(size, ()))

    def remove_ge(self, size):
        if size < 0:
            return (None, None)
        best = self.ceiling(size)
        if best is None:
            return (None, None)
        return (best, self._drop(best, 0))

    def reset_circuit_breaker(self):
        self.stats["circuit_breaker_trips"] = 0
        self.stats["operation_count"] = 0

    def distribution(self):
        return {s: len(v) for s, v in self.sizes.items()}

    def expected_stats(self):
        """get_stats() without 'height' (which depends on the tree's shape)."""
        result = dict(self.stats)
        result["node_count"] = len(self)
        result["sampled_operations"] = self.sampled if self.atomic else 0
        result["is_valid"] = True
        return result


def shape_from_preorder(keys):
    """Rebuild the search tree whose pre-order is `keys` as nested (key, left, right)
    tuples; fails when `keys` is not the pre-order of a binary search tree."""
    pos = 0

    def build(lo, hi):
        nonlocal pos
        if pos == len(keys) or not lo < keys[pos] < hi:
            return None
        key = keys[pos]
        pos += 1
        return (key, build(lo, key), build(key, hi))

    root = build(-1, U64_MAX + 1)
    assert pos == len(keys), f"not the pre-order of a search tree: {keys}"
    return root


def path_lengths(node):
    """(shortest, longest) number of nodes from `node` down to an empty position,
    checking on the way that every node's longest path is at most twice its
    shortest (which every red-black tree satisfies)."""
    if node is None:
        return 0, 0
    ls, ll = path_lengths(node[1])
    rs, rl = path_lengths(node[2])
    shortest, longest = 1 + min(ls, rs), 1 + max(ll, rl)
    assert longest <= 2 * shortest, f"node {node[0]}: path lengths {shortest}..{longest} break the red-black bound"
    return shortest, longest


def check_shape(tree):
    """Check the tree's shape through its pre-order size distribution: a search
    tree, balanced as a red-black tree must be, whose height get_stats reports
    and which stays within 2*log2(n+1) for n tree nodes. Returns the height."""
    keys = list(tree.get_size_distribution())
    _, height = path_lengths(shape_from_preorder(keys))
    assert tree.get_stats()["height"] == height
    assert height <= 2 * math.log2(len(keys) + 1)
    return height

"""Leak cases for orvane.memory.blockfit."""

import pickle

from leakcheck import expect
from orvane.memory import blockfit as m
from orvane.memory.blockrec import MemoryBlock

Tree = m.FastRedBlackTree


def cases():
    t = Tree()
    for s in (64, 128, 256, 512):
        t.insert(s, MemoryBlock(0, s))
    t.insert(128, MemoryBlock(1, 128))
    block = MemoryBlock(7, 9)  # blocks the cases store: counted objects, unlike one-character strings

    yield "FastRedBlackTree()", lambda: Tree()
    yield "FastRedBlackTree(sample_rate=)", lambda: Tree(sample_rate=1000)
    yield "FastRedBlackTree negative", expect(OverflowError, Tree, -1000)
    yield "FastRedBlackTree too many", expect(TypeError, Tree, 1000, 2000)
    yield "FastRedBlackTree bad keyword", expect(TypeError, Tree, rate=1.5)
    yield "FastRedBlackTree bad type", expect(TypeError, Tree, "1 000")
    yield "tree with blocks, dropped", filled_tree
    yield "insert + delete", lambda: (t.insert(1000, MemoryBlock(2, 1000)), t.delete(1000, MemoryBlock(2, 1000)))
    yield "insert + delete chained", chained_insert_delete(t)
    yield "insert + remove_ge", lambda: (t.insert(2000, MemoryBlock(3, 2000)), t.remove_ge(2000))
    yield "insert + remove_ge chained", lambda: (t.insert(4, MemoryBlock(4, 4)), t.insert(4, MemoryBlock(5, 4)),
                                                 t.remove_ge(4), t.remove_ge(4))
    yield "insert + clear", insert_clear
    yield "insert float size", lambda: (t.insert(9.5, block), t.delete(9, block))
    yield "insert negative", expect(ValueError, t.insert, -1, "x")
    yield "insert bad size", expect(TypeError, t.insert, "1", "x")
    yield "insert overflow", expect(OverflowError, t.insert, 2**64, "x")
    yield "insert missing", expect(TypeError, t.insert, 1)
    yield "insert twice", expect(TypeError, t.insert, 1, "x", size=2)
    yield "delete missing block", lambda: t.delete(64, "nope")
    yield "delete missing size", lambda: t.delete(65, "nope")
    yield "delete negative", lambda: t.delete(-1, "nope")
    yield "delete raising __eq__", expect(KeyError, raising_delete())
    yield "find_best_fit", lambda: t.find_best_fit(100)
    yield "find_best_fit none", lambda: t.find_best_fit(10**6)
    yield "find_best_fit alignment", lambda: t.find_best_fit(100, alignment=4096.5)
    yield "find_best_fit negative", lambda: t.find_best_fit(-1)
    yield "find_best_fit bad alignment", expect(TypeError, t.find_best_fit, 1, "a")
    yield "find_all_exact", lambda: t.find_all_exact(128)
    yield "find_all_exact none", lambda: t.find_all_exact(129)
    yield "find_all_exact negative", lambda: t.find_all_exact(-1)
    yield "remove_ge none", lambda: t.remove_ge(10**6)
    yield "remove_ge negative", lambda: t.remove_ge(-1)
    yield "remove_ge bad", expect(TypeError, t.remove_ge, None)
    yield "get_size_distribution", t.get_size_distribution
    yield "get_stats", t.get_stats
    yield "reset_circuit_breaker", t.reset_circuit_breaker
    yield "get_statistics", t.get_statistics
    yield "size", t.size
    yield "len/bool/repr", lambda: (len(t), bool(t), repr(t))
    yield "_sanitize_size", lambda: Tree._sanitize_size(5000)
    yield "_sanitize_size negative", expect(ValueError, Tree._sanitize_size, -5000)
    yield "get_stats extra", expect(TypeError, t.get_stats, 1)
    yield "clear keyword", expect(TypeError, t.clear, x=1)
    yield "pickle", expect(TypeError, pickle.dumps, t)
    yield "__setstate__", expect(TypeError, t.__setstate__, None)
    sub = Sub()
    yield "subclass operations", lambda: (sub.insert(3, "a"), sub.find_best_fit(3), sub.delete(3, "a"), len(sub),
                                          bool(sub))
    yield "subclass sanitize error", expect(ValueError, sub.insert, 99, "a")
    yield "subclass sanitize error soft", lambda: (sub.delete(99, "a"), sub.find_all_exact(99))
    failing = node_allocation_failure()
    if failing:
        yield "insert: node allocation failure", failing
    for name in ("delete", "find_best_fit", "find_all_exact", "remove_ge"):
        args = (77, "a") if name == "delete" else (77,)
        yield f"subclass sanitized result not an int: {name}", expect(ValueError, getattr(sub, name), *args)


def filled_tree():
    t = Tree(1)
    for i in range(20):
        t.insert(i % 7, MemoryBlock(i, i % 7))
    return t


def chained_insert_delete(t):
    def run():
        a, b = MemoryBlock(7, 64), MemoryBlock(8, 64)
        t.insert(64, a)
        t.insert(64, b)
        t.delete(64, b)
        t.delete(64, a)

    return run


def insert_clear():
    t = Tree()
    for i in range(10):
        t.insert(i, MemoryBlock(i, i))
        t.insert(i, MemoryBlock(i, i))
    t.reset_circuit_breaker()
    t.clear()


def raising_delete():
    t = Tree()

    class Touchy:
        def __eq__(self, other):
            raise KeyError("no")

        __hash__ = object.__hash__

    t.insert(1, Touchy())
    return lambda: t.delete(1, "x")


def node_allocation_failure():
    """A thunk inserting into a tree while the allocation of the node fails
    (the k-th allocation of the insert, found here once); None without
    _testcapi."""
    try:
        import _testcapi
    except ImportError:
        return None
    t = Tree()
    t.insert(4096, MemoryBlock(1, 4096))

    def attempt(k, block):
        _testcapi.set_nomemory(k, k + 1)
        try:
            t.insert(4096, block)
        except MemoryError as exc:
            return str(exc)
        finally:
            _testcapi.remove_mem_hooks()
        t.delete(4096, block)
        return None

    for k in range(40):
        if attempt(k, MemoryBlock(2, 4096)) == "Failed to allocate RB node":
            return lambda: attempt(k, MemoryBlock(3, 4096))
    raise AssertionError("no allocation of insert failed with 'Failed to allocate RB node'")


class NoInt:
    def __int__(self):
        raise ValueError("no int")


class Sub(Tree):
    @staticmethod
    def _sanitize_size(size):
        if size == 77:
            return NoInt()
        if size > 50:
            raise ValueError("too big")
        return size

    def size(self):
        return super().size()

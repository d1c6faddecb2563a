"""orvane.memory.blockfit: the free-block tree, its queries and its statistics."""

import gc
import math
import pickle
import random
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from blockfit_reference import check_shape
from orvane.memory import blockfit as bf
from orvane.memory import lockstep
from orvane.memory.blockrec import MemoryBlock

Tree = bf.FastRedBlackTree


def blk(size, offset=0):
    return MemoryBlock(offset, size)


@pytest.fixture
def tree():
    return Tree()


@pytest.fixture
def sized(tree):
    """Blocks of sizes 64, 128 and 256, one each."""
    blocks = {s: blk(s) for s in (64, 128, 256)}
    for s, b in blocks.items():
        tree.insert(s, b)
    return tree, blocks


def stats(t, *keys):
    s = t.get_stats()
    return tuple(s[k] for k in keys)


# ------------------------------------------------------------------ module


def test_module_namespace():
    import math as math_mod
    import typing

    assert bf.threading is threading and bf.time is time and bf.math is math_mod
    for name in ("List", "Optional", "Tuple", "Dict", "Any"):
        assert getattr(bf, name) is getattr(typing, name)
    assert bf.MemoryBlock is MemoryBlock
    assert bf.AtomicCounter is lockstep.AtomicCounter
    assert bf.ATOMIC_AVAILABLE is True
    assert bf.__test__ == {}
    assert not hasattr(bf, "logger")


def test_import_again_gives_same_module():
    import importlib

    assert importlib.import_module("orvane.memory.blockfit") is bf


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    "prepare, expected",
    [
        # the import of lockstep fails: no counters, trees still work
        ("sys.modules['orvane.memory.lockstep'] = None", "False None 0"),
        # lockstep without the class: the from-import fails with ImportError
        ("sys.modules['orvane.memory.lockstep'] = types.ModuleType('orvane.memory.lockstep')", "False None 0"),
        # an imported lockstep with the class is used as it is
        ("fake = types.ModuleType('orvane.memory.lockstep')\n"
         "class AtomicCounter:\n"
         "    def __init__(self, v): self.v = v\n"
         "    def increment(self): self.v += 1; return self.v\n"
         "    def load(self): return 1000 + self.v\n"
         "fake.AtomicCounter = AtomicCounter\n"
         "sys.modules['orvane.memory.lockstep'] = fake", "True fake 1003"),
    ],
)
def test_atomic_counter_binding(prepare, expected):
    r = run_python(f"""
        import sys, types
        import orvane.memory
        {textwrap.indent(prepare, '        ').strip()}
        from orvane.memory import blockfit as bf
        t = bf.FastRedBlackTree(sample_rate=1)
        for i in range(3):
            t.insert(i, object())
        who = None if bf.AtomicCounter is None else ("fake" if bf.AtomicCounter.__module__ == "__main__" else "real")
        print(bf.ATOMIC_AVAILABLE, who, t.get_stats()["sampled_operations"])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == expected.split()


def test_atomic_counter_binding_other_errors_fail_the_import():
    r = run_python("""
        import sys
        import orvane.memory
        class Broken:
            def __getattr__(self, name):
                raise RuntimeError("broken lockstep")
        sys.modules['orvane.memory.lockstep'] = Broken()
        try:
            import orvane.memory.blockfit
        except RuntimeError as e:
            print("RuntimeError", e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "RuntimeError broken lockstep"


def test_memory_block_record():
    a, b = MemoryBlock(16, 64), MemoryBlock(16, 64)
    assert a == b and a is not b and hash(a) == hash(b)
    assert a != MemoryBlock(16, 65) and a != MemoryBlock(17, 64)
    assert repr(a) == "MemoryBlock(offset=16, size=64)"
    with pytest.raises(AttributeError, match="^cannot assign to field 'size'$"):
        a.size = 1


# ------------------------------------------------------------------ construction and binding


def test_construction_errors():
    with pytest.raises(OverflowError, match="^can't convert negative value to uint32_t$"):
        Tree(-1)
    with pytest.raises(OverflowError, match="^value too large to convert to uint32_t$"):
        Tree(2**32)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$"):
        Tree(1, 2)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) got an unexpected keyword argument 'rate'$"):
        Tree(rate=1)
    assert Tree(sample_rate=2**32 - 1).get_stats()["node_count"] == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.insert(1), r"insert\(\) takes exactly 2 positional arguments \(1 given\)"),
        (lambda t: t.insert(1, 2, 3), r"insert\(\) takes exactly 2 positional arguments \(3 given\)"),
        (lambda t: t.insert(1, "b", size=2), r"insert\(\) got multiple values for keyword argument 'size'"),
        (lambda t: t.delete(block=1), r"delete\(\) takes exactly 2 positional arguments \(0 given\)"),
        (lambda t: t.find_best_fit(1, 2, 3), r"find_best_fit\(\) takes at most 2 positional arguments \(3 given\)"),
        (lambda t: t.find_best_fit(), r"find_best_fit\(\) takes at least 1 positional argument \(0 given\)"),
        (lambda t: t.get_stats(1), r"get_stats\(\) takes exactly 0 positional arguments \(1 given\)"),
        (lambda t: t.size(x=1), r"size\(\) got an unexpected keyword argument 'x'"),
        (lambda t: t.clear(**{"a": 1}), r"clear\(\) got an unexpected keyword argument 'a'"),
        (lambda t: t.insert("7", 1), r"Argument 'size' has incorrect type \(expected int, got str\)"),
        (lambda t: t.delete(None, 1), r"Argument 'size' has incorrect type \(expected int, got NoneType\)"),
        (lambda t: t.find_best_fit(1, alignment="a"),
         r"Argument 'alignment' has incorrect type \(expected int, got str\)"),
        (lambda t: t.find_all_exact([]), r"Argument 'size' has incorrect type \(expected int, got list\)"),
        (lambda t: t.remove_ge(b"1"), r"Argument 'size' has incorrect type \(expected int, got bytes\)"),
        (lambda t: Tree._sanitize_size("1"), r"Argument 'size' has incorrect type \(expected int, got str\)"),
    ],
)
def test_argument_errors(tree, call, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(tree)
    assert stats(tree, "total_insertions", "total_searches") == (0, 0)


@pytest.mark.parametrize("op", ["insert", "delete", "find_best_fit", "find_all_exact", "remove_ge"])
def test_sizes_beyond_64_bits_overflow(tree, op):
    args = (2**64,) + ((object(),) if op in ("insert", "delete") else ())
    with pytest.raises(OverflowError, match="^int too big to convert$"):
        getattr(tree, op)(*args)


def test_keywords_and_number_conversion(tree):
    a, b, c = object(), object(), object()
    assert tree.insert(size=7.9, block=a) is True
    assert tree.insert(True, b) is True  # bool is a number: size 1
    tree.insert(2**64 - 1, c)
    assert tree.get_size_distribution() == {7: 1, 1: 1, 2**64 - 1: 1}
    assert tree.find_best_fit(size=2**63) is c
    assert tree.find_best_fit(6.5, alignment=4096.7) is a
    assert tree.delete(block=a, size=7) is True


def test_pickling_refused(tree):
    for f in (pickle.dumps, lambda t: t.__reduce__(), lambda t: t.__setstate__({})):
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
            f(tree)


def test_introspection():
    expected = {
        "_sanitize_size": ({"size": "int", "return": "int"}, "Validate size."),
        "insert": ({"size": "int", "block": "MemoryBlock", "return": "bool"}, None),
        "delete": ({"size": "int", "block": "MemoryBlock", "return": "bool"}, None),
        "clear": ({"return": "None"}, None),
        "size": ({"return": "int"}, "Get total block count."),
        "find_best_fit": ({"size": "int", "alignment": "int", "return": "Optional[MemoryBlock]"}, None),
        "find_all_exact": ({"size": "int", "return": "List[MemoryBlock]"}, None),
        "remove_ge": ({"size": "int", "return": "Tuple[Optional[int], Optional[MemoryBlock]]"}, None),
        "get_size_distribution": ({"return": "Dict[int, int]"}, "Get size distribution."),
        "get_stats": ({"return": "Dict[str, Any]"}, "Get tree statistics."),
        "reset_circuit_breaker": ({"return": "None"}, "Reset circuit breaker stats."),
        "get_statistics": ({"return": "Dict[int, List[float]]"}, "Get timing statistics (empty for sampling mode)."),
    }
    for name, (annotations, doc) in expected.items():
        f = getattr(Tree, name)
        assert f.__annotations__ == annotations, name
        if doc is not None:
            assert f.__doc__ == doc, name
        else:
            assert f.__doc__, name


@pytest.mark.parametrize("item", [MemoryBlock, int | None, (int, str), (), ..., "MemoryBlock"],
                         ids=["class", "union", "tuple", "empty", "ellipsis", "string"])
def test_subscripted_class_is_a_generic_alias_as_lists_are(item):
    alias = Tree[item]
    assert type(alias) is types.GenericAlias
    assert alias == types.GenericAlias(Tree, item)
    assert alias.__origin__ is Tree and alias.__args__ == list[item].__args__
    assert alias.__parameters__ == list[item].__parameters__
    assert repr(alias) == repr(list[item]).replace("list", "orvane.memory.blockfit.FastRedBlackTree", 1)


def test_subscripted_class_constructs_plain_trees():
    t = Tree[MemoryBlock](sample_rate=1)
    assert type(t) is Tree
    assert t.insert(64, blk(64)) and t.insert(32, "any object") and t.get_stats()["sampled_operations"] == 2

    class Sub(Tree):
        pass

    alias = Sub[MemoryBlock]
    assert alias.__origin__ is Sub and type(alias(3)) is Sub
    with pytest.raises(TypeError, match="not subscriptable"):
        Tree()[int]
    assert Tree().__class_getitem__(int) == Tree[int]
    with pytest.raises(TypeError, match="cannot be a parameterized generic"):
        isinstance(t, Tree[MemoryBlock])
    assert pickle.loads(pickle.dumps(Tree[MemoryBlock])) == Tree[MemoryBlock]


def test_class_getitem_binds_and_stays_put():
    import inspect

    assert str(inspect.signature(Tree.__class_getitem__)) == "(item, /)"
    assert Tree.__class_getitem__.__self__ is Tree
    with pytest.raises(TypeError, match="takes exactly one argument"):
        Tree.__class_getitem__()
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        Tree.__class_getitem__(item=int)
    for attempt in (lambda: setattr(Tree, "__class_getitem__", None), lambda: delattr(Tree, "__class_getitem__")):
        with pytest.raises(TypeError, match="immutable type"):
            attempt()
    assert Tree[int] == types.GenericAlias(Tree, int)


def test_sanitize_size_static():
    t = Tree()
    assert Tree._sanitize_size(0) == 0 and t._sanitize_size(5) == 5
    assert t._sanitize_size(2**70) == 2**70
    assert Tree._sanitize_size(size=3.7) == 3
    with pytest.raises(ValueError, match=r"^Invalid size: -1$"):
        t._sanitize_size(-1)
    with pytest.raises(ValueError, match=r"^Invalid size: -100000000000000000000$"):
        Tree._sanitize_size(-(10**20))


# ------------------------------------------------------------------ insert, delete, chains


def test_chain_order_and_promotion(tree):
    b1, b2, b3 = blk(5, 1), blk(5, 2), blk(5, 3)
    for b in (b1, b2, b3):
        tree.insert(5, b)
    assert tree.size() == 3 and len(tree) == 3
    assert tree.find_all_exact(5) == [b1, b3, b2]
    assert stats(tree, "node_count", "height") == (3, 1)
    before = [sys.getrefcount(b) for b in (b1, b2, b3)]
    assert tree.delete(5, b1) is True
    got = tree.find_all_exact(5)
    assert got[0] is b3 and got[1] is b2 and len(got) == 2
    del got
    assert [sys.getrefcount(b) for b in (b1, b2, b3)] == [before[0] - 1, before[1], before[2]]
    assert tree.find_best_fit(5) is b3


def test_delete_matches_by_equality_first_match_wins(tree):
    first, same, other = blk(8, 1), blk(8, 1), blk(8, 2)
    tree.insert(8, first)
    tree.insert(8, other)
    tree.insert(8, same)  # chain: same, other
    assert tree.delete(8, MemoryBlock(1, 8)) is True  # an equal copy removes the tree node's block
    assert tree.find_all_exact(8) == [same, other] and tree.find_all_exact(8)[0] is same
    assert tree.delete(8, MemoryBlock(2, 8)) is True  # a chained one
    assert tree.find_all_exact(8) == [same]


@pytest.mark.parametrize("size, block", [(9, "x"), (8, "y"), (-1, "x"), (-(2**70), "x")])
def test_delete_missing_returns_false_and_counts_nothing(tree, size, block):
    tree.insert(8, "x")
    before = tree.get_stats()
    assert tree.delete(size, block) is False
    assert tree.get_stats() == before
    assert tree.find_all_exact(8) == ["x"]


def test_insert_negative_and_zero(tree):
    with pytest.raises(ValueError, match=r"^Invalid size: -1$"):
        tree.insert(-1, "x")
    with pytest.raises(ValueError, match=r"^Invalid size: -3$"):
        tree.insert(-3.5, "x")
    assert stats(tree, "total_insertions", "node_count") == (0, 0)
    z = object()
    assert tree.insert(0, z) is True
    assert tree.find_all_exact(0) == [z] and tree.find_best_fit(0) is z


def test_block_equality_error_propagates_and_leaves_tree_usable(tree):
    class Touchy:
        def __eq__(self, other):
            raise KeyError("no comparing")

    keep = Touchy()
    tree.insert(4, keep)
    with pytest.raises(KeyError, match="^'no comparing'$"):
        tree.delete(4, "anything")
    # the write lock was left and the counter made even again: a search answers
    # at once (an odd counter would make it give up with None)
    assert tree.find_best_fit(1) is keep
    assert tree.insert(5, "y") and tree.delete(5, "y")
    assert stats(tree, "total_deletions", "node_count") == (1, 1)


@pytest.mark.parametrize("size", [128, 100], ids=["chained", "new size"])
def test_insert_when_the_node_cannot_be_allocated(sized, size):
    testcapi = pytest.importorskip("_testcapi")
    tree, blocks = sized
    block = blk(size, 7)
    before = sys.getrefcount(block)
    stats = tree.get_stats()
    distribution = tree.get_size_distribution()
    # fail the allocations of one insert in turn, from the first, until the
    # node's own is reached: every failure leaves the tree as it was
    errors = []
    for k in range(40):
        testcapi.set_nomemory(k, k + 1)
        try:
            tree.insert(size, block)
        except MemoryError as exc:
            errors.append(str(exc))
        else:
            errors.append(None)
        finally:
            testcapi.remove_mem_hooks()
        if errors[-1] is None or errors[-1] == "Failed to allocate RB node":
            break
        assert tree.get_stats() == stats
    assert errors[-1] == "Failed to allocate RB node", errors
    assert tree.get_stats() == stats and tree.get_size_distribution() == distribution
    assert sys.getrefcount(block) == before
    assert tree.find_all_exact(size) == ([blocks[size]] if size in blocks else [])
    assert tree.insert(size, block) and tree.find_best_fit(size) in (block, blocks.get(size))
    assert tree.get_stats()["total_blocks"] == stats["total_blocks"] + 1


def test_ascending_inserts_stay_balanced(tree):
    for i in range(1, 1001):
        tree.insert(i, i)
    assert check_shape(tree) <= 2 * math.log2(1001)
    for i in range(2, 1001, 2):
        assert tree.delete(i, i) is True
    assert len(tree) == 500
    assert check_shape(tree) <= 2 * math.log2(501)
    assert list(sorted(tree.get_size_distribution())) == list(range(1, 1001, 2))


def test_random_inserts_and_deletes_stay_balanced(tree):
    rng = random.Random(7)
    sizes = rng.sample(range(100000), 3000)
    for s in sizes:
        tree.insert(s, s)
    check_shape(tree)
    rng.shuffle(sizes)
    for i, s in enumerate(sizes[:2500]):
        assert tree.delete(s, s)
        if i % 500 == 0:
            check_shape(tree)
    check_shape(tree)
    assert sorted(tree.get_size_distribution()) == sorted(sizes[2500:])


def test_len_bool_repr(tree):
    assert len(tree) == 0 and not tree and repr(tree) == "FastRedBlackTree(blocks=0, native=True)"
    for i in range(3):
        tree.insert(10, i)
    assert len(tree) == 3 and tree and repr(tree) == "FastRedBlackTree(blocks=3, native=True)"
    tree.clear()
    assert len(tree) == 0 and not tree


# ------------------------------------------------------------------ queries


def test_empty_tree_queries(tree):
    assert tree.find_best_fit(10) is None
    assert tree.find_all_exact(10) == []
    assert tree.remove_ge(10) == (None, None)
    assert tree.get_size_distribution() == {}
    assert stats(tree, "total_searches", "total_deletions") == (2, 0)


def test_best_fit(sized):
    tree, b = sized
    assert tree.find_best_fit(100) is b[128]
    assert tree.find_best_fit(128, alignment=4096) is b[128]
    assert tree.find_best_fit(300) is None
    assert tree.find_best_fit(0) is b[64]
    assert tree.find_best_fit(256) is b[256]
    assert len(tree) == 3
    assert stats(tree, "total_searches") == (5,)


def test_negative_searches_answer_neutrally(sized):
    tree, _ = sized
    assert tree.find_best_fit(-1) is None
    assert tree.find_all_exact(-1) == []
    r1, r2 = tree.remove_ge(-1), tree.remove_ge(-5)
    assert r1 == (None, None) and r1 is r2 and tree.remove_ge(1000) is r1
    assert stats(tree, "total_searches", "total_deletions", "node_count") == (0, 0, 3)


def test_remove_ge(sized):
    tree, b = sized
    rc = sys.getrefcount(b[128])
    got = tree.remove_ge(100)
    assert got == (128, b[128]) and got[1] is b[128] and type(got[0]) is int
    assert sys.getrefcount(b[128]) == rc  # the tree's reference moved into the result
    del got
    assert sys.getrefcount(b[128]) == rc - 1
    assert tree.remove_ge(100) == (256, b[256])
    assert tree.remove_ge(100) == (None, None)
    assert stats(tree, "total_blocks", "total_deletions", "total_searches", "node_count") == (1, 2, 0, 1)


def test_remove_ge_promotes_chain_head(tree):
    b1, b2, b3 = blk(64, 1), blk(64, 2), blk(64, 3)
    for b in (b1, b2, b3):
        tree.insert(64, b)
    size, got = tree.remove_ge(64)
    assert size == 64 and got is b1
    left = tree.find_all_exact(64)
    assert left[0] is b3 and left[1] is b2 and len(left) == 2
    assert tree.remove_ge(64)[1] is b3
    assert tree.remove_ge(0)[1] is b2
    assert tree.remove_ge(0) == (None, None)


def test_remove_ge_of_largest_size(tree):
    top = object()
    tree.insert(2**64 - 1, top)
    assert tree.remove_ge(2**64 - 1) == (2**64 - 1, top)


def test_size_distribution_pre_order(tree):
    for s in (128, 64, 256):
        tree.insert(s, s)
    d = tree.get_size_distribution()
    assert list(d.items()) == [(128, 1), (64, 1), (256, 1)]
    tree.insert(64, "again")
    assert list(tree.get_size_distribution().items()) == [(128, 1), (64, 2), (256, 1)]
    assert tree.get_size_distribution() is not tree.get_size_distribution()
    assert stats(tree, "total_searches") == (0,)


def test_find_all_exact_of_a_long_chain(tree):
    blocks = [blk(32, i) for i in range(5000)]
    for b in blocks:
        tree.insert(32, b)
    got = tree.find_all_exact(32)
    assert len(got) == 5000 and got[0] is blocks[0]
    assert all(g is b for g, b in zip(got[1:], reversed(blocks[1:])))
    assert tree.get_size_distribution() == {32: 5000}
    assert stats(tree, "height") == (1,)


# ------------------------------------------------------------------ statistics


def test_fresh_stats(tree):
    s = tree.get_stats()
    assert list(s.items()) == [("total_blocks", 0), ("total_insertions", 0), ("total_deletions", 0),
                               ("total_searches", 0), ("bucket_hits", 0), ("tree_hits", 0), ("operation_count", 0),
                               ("node_count", 0), ("height", 0), ("sampled_operations", 0), ("is_valid", True)]


def test_stats_snapshot_is_a_copy(tree):
    s = tree.get_stats()
    s["total_blocks"] = 99
    s.clear()
    tree.insert(1, "a")
    assert stats(tree, "total_blocks", "total_insertions") == (1, 1)


@pytest.mark.parametrize("rate, inserts, sampled", [(1, 7, 7), (100, 250, 2), (100, 99, 0), (0, 50, 0), (3, 10, 3)])
def test_sampling(rate, inserts, sampled):
    t = Tree(rate) if rate != 100 else Tree()
    for i in range(inserts):
        t.insert(i % 5, i)
    assert stats(t, "sampled_operations", "total_insertions") == (sampled, inserts)


def test_sampling_counts_from_clear():
    t = Tree(4)
    for i in range(6):
        t.insert(1, i)
    assert stats(t, "sampled_operations") == (1,)
    t.clear()
    for i in range(3):
        t.insert(1, i)
    assert stats(t, "sampled_operations") == (0,)
    t.insert(1, 3)
    assert stats(t, "sampled_operations") == (1,)


def test_reset_circuit_breaker_and_clear(tree):
    for i in range(4):
        tree.insert(i, i)
    tree.delete(0, 0)
    tree.find_best_fit(1)
    assert tree.reset_circuit_breaker() is None
    s = tree.get_stats()
    assert list(s)[6:9] == ["operation_count", "circuit_breaker_trips", "node_count"]
    assert (s["operation_count"], s["circuit_breaker_trips"], s["total_insertions"]) == (0, 0, 4)
    tree.insert(9, 9)
    assert stats(tree, "operation_count", "total_blocks") == (1, 4)
    assert tree.clear() is None
    s = tree.get_stats()
    assert "circuit_breaker_trips" not in s
    assert s == {"total_blocks": 0, "total_insertions": 0, "total_deletions": 0, "total_searches": 0,
                 "bucket_hits": 0, "tree_hits": 0, "operation_count": 0, "node_count": 0, "height": 0,
                 "sampled_operations": 0, "is_valid": True}


def test_get_statistics_fresh_empty_dict(tree):
    a, b = tree.get_statistics(), tree.get_statistics()
    assert a == {} and b == {} and a is not b


def test_without_atomics(monkeypatch):
    monkeypatch.setattr(bf, "ATOMIC_AVAILABLE", False)
    t = Tree(1)
    for i in range(5):
        t.insert(i, i)
    t.clear()
    t.insert(1, 1)
    assert stats(t, "sampled_operations", "total_insertions") == (0, 1)


class RecordingCounter:
    """Stands in for AtomicCounter: the tree must use its Python-level methods."""

    made = []

    def __init__(self, value):
        self.value = value
        self.calls = []
        RecordingCounter.made.append(self)

    def increment(self):
        self.calls.append("increment")
        self.value += 1
        return self.value * 1.0  # a float result is taken modulo the rate as a number

    def load(self):
        self.calls.append("load")
        return 1000 + self.value


def test_counters_go_through_python_methods(monkeypatch):
    RecordingCounter.made = []
    monkeypatch.setattr(bf, "AtomicCounter", RecordingCounter)
    t = Tree(2)
    op, sample = RecordingCounter.made
    assert op.value == 0 and sample.value == 0
    for i in range(5):
        t.insert(i, i)
    with pytest.raises(ValueError, match="^Invalid size: -1$"):
        t.insert(-1, 0)  # refused before the counter is touched
    assert op.calls == ["increment"] * 5
    assert sample.calls == ["increment"] * 2
    assert stats(t, "sampled_operations") == (1002,)
    assert sample.calls[-1] == "load"
    t.clear()
    assert len(RecordingCounter.made) == 4  # a fresh pair, looked up again


def test_time_goes_through_module_global(monkeypatch, tree):
    calls = []
    fake = types.SimpleNamespace(perf_counter_ns=lambda: calls.append("ns") or 123,
                                 sleep=lambda s: calls.append(s))
    monkeypatch.setattr(bf, "time", fake)
    tree.insert(1, "a")
    tree.insert(1, "b")
    assert calls == ["ns", "ns"]
    fake.perf_counter_ns = lambda: -1
    with pytest.raises(OverflowError, match="^can't convert negative value to uint64_t$"):
        tree.insert(2, "c")
    fake.perf_counter_ns = lambda: "soon"
    with pytest.raises(TypeError, match="^an integer is required$"):
        tree.insert(2, "c")
    # the failed insertions left nothing behind and the tree is not locked
    assert tree.find_all_exact(2) == [] and len(tree) == 2
    fake.perf_counter_ns = time.perf_counter_ns
    assert tree.insert(2, "c") is True and tree.find_all_exact(2) == ["c"]


# ------------------------------------------------------------------ subclasses and overrides


def test_subclass_sanitize_size_and_size_overrides():
    class Doubling(Tree):
        @staticmethod
        def _sanitize_size(size):
            if size == 13:
                raise KeyError("unlucky")
            if size > 1000:
                raise ValueError("too big")
            return size * 2 if size >= 0 else size

        def size(self):
            return 41

    t = Doubling(sample_rate=1)
    t.insert(5, "a")
    assert t.get_size_distribution() == {10: 1}
    assert t.find_all_exact(5) == ["a"]  # looked up as 10
    assert t.find_best_fit(2000) is None and t.find_all_exact(2000) == [] and t.remove_ge(2000) == (None, None)
    assert t.delete(2000, "a") is False
    with pytest.raises(ValueError, match="^too big$"):
        t.insert(2000, "x")
    for op in (lambda: t.delete(13, "a"), lambda: t.find_best_fit(13), lambda: t.insert(13, "a")):
        with pytest.raises(KeyError, match="^'unlucky'$"):
            op()
    # a negative result is not a size
    with pytest.raises(OverflowError, match="^can't convert negative value to uint64_t$"):
        t.find_best_fit(-4)
    assert len(t) == 41 and bool(t) is True and t.size() == 41
    assert repr(t) == "FastRedBlackTree(blocks=1, native=True)"
    assert t.delete(5, "a") is True


class _IntRaises:
    """A sanitized size whose conversion to an integer fails."""

    def __init__(self, exc):
        self.exc = exc

    def __int__(self):
        raise self.exc


@pytest.mark.parametrize("op", [
    lambda t: t.insert(5, "b"),
    lambda t: t.delete(5, "a"),
    lambda t: t.find_best_fit(5),
    lambda t: t.find_all_exact(5),
    lambda t: t.remove_ge(5),
], ids=["insert", "delete", "find_best_fit", "find_all_exact", "remove_ge"])
@pytest.mark.parametrize("exc", [ValueError("no int"), KeyError("no int")], ids=["ValueError", "KeyError"])
def test_subclass_sanitize_result_conversion_error_propagates(op, exc):
    # Only a ValueError raised by _sanitize_size itself means an invalid size;
    # one raised while converting its result is the caller's error.
    class Odd(Tree):
        convert = None

        def _sanitize_size(self, size):
            return size if self.convert is None else self.convert

    t = Odd()
    t.insert(5, "a")
    t.convert = _IntRaises(exc)
    with pytest.raises(type(exc)) as info:
        op(t)
    assert info.value is exc
    t.convert = None
    assert t.find_all_exact(5) == ["a"] and len(t) == 1


def test_subclass_size_override_for_len_and_bool():
    class Empty(Tree):
        def size(self):
            return 0

    class Bad(Tree):
        def size(self):
            return "many"

    t = Empty()
    t.insert(1, 1)
    assert len(t) == 0 and not t
    with pytest.raises(TypeError, match="^'str' object cannot be interpreted as an integer$"):
        len(Bad())


class _Index:
    def __index__(self):
        return 5


class _BigIndex:
    def __index__(self):
        return -(2**70)


@pytest.mark.parametrize("size", [-1, -(2**100), 2**63, 2**63 - 1, 2**200, True, 0, 7, _Index(), _BigIndex(),
                                  "3", 3.0, None],
                         ids=lambda v: type(v).__name__ if type(v).__name__.startswith("_") else repr(v))
def test_len_and_bool_of_an_overridden_size_behave_as_a_python_class(size):
    # len() and truth of a tree whose size() answers `size`, against a plain
    # class whose __len__ answers it and whose __bool__ is `size() > 0`
    class T(Tree):
        def size(self):
            return size

    class Plain:
        def __len__(self):
            return size

        def __bool__(self):
            return size > 0

    for op in (len, bool):
        try:
            expected = op(Plain())
        except Exception as e:  # noqa: BLE001
            with pytest.raises(type(e)) as info:
                op(T())
            assert str(info.value) == str(e)
        else:
            assert op(T()) == expected


# ------------------------------------------------------------------ references and finalisers


def test_block_references_exact():
    t = Tree()
    blocks = [object() for _ in range(6)]

    def held():
        counts = [sys.getrefcount(x) for x in blocks]
        return [c - r for c, r in zip(counts, base)]

    base = [0] * 6
    base = held()
    for x in blocks:
        t.insert(3, x)
    t.insert(1, blocks[0])
    del x
    assert held() == [2, 1, 1, 1, 1, 1]
    t.delete(3, blocks[0])
    t.delete(3, blocks[3])
    t.remove_ge(0)  # the block of size 1
    assert held() == [0, 1, 1, 0, 1, 1]
    t.clear()
    assert held() == [0] * 6
    for x in blocks:
        t.insert(len(blocks), x)
    del x, t
    gc.collect()
    assert held() == [0] * 6


def test_finaliser_may_use_the_tree():
    """A block released by a write is released after the write lock is left, so
    its finaliser can use the tree (with the lock still held it would deadlock)."""
    t = Tree()
    seen = []

    class Reentrant:
        def __eq__(self, other):
            return other == "me"

        __hash__ = object.__hash__

        def __del__(self):
            seen.append((t.find_best_fit(0), t.insert(99, "from __del__")))

    def scenario():
        t.insert(1, Reentrant())
        assert t.delete(1, "me")  # the tree held the only reference
        t.insert(2, Reentrant())
        t.clear()

    worker = threading.Thread(target=scenario, daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "a finaliser deadlocked on the write lock"
    # each finaliser saw the finished write: an empty tree, searchable at once
    assert seen == [(None, True), (None, True)]
    assert t.find_all_exact(99) == ["from __del__"] and len(t) == 1


def test_tree_in_gc():
    t = Tree()
    assert gc.is_tracked(t)
    referents = gc.get_referents(t)
    assert sum(type(r) is type(threading.Lock()) for r in referents) == 2
    assert sum(type(r) is lockstep.AtomicCounter for r in referents) == 2
    assert any(type(r) is dict and "total_blocks" in r for r in referents)


# ------------------------------------------------------------------ searches while a writer holds the tree


class Gate:
    """A block whose comparison blocks until released: a delete comparing it holds
    the write lock with the sequence counter odd."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def __eq__(self, other):
        self.entered.set()
        self.release.wait(10)
        return False

    __hash__ = object.__hash__


def test_searches_give_up_while_a_writer_holds_the_tree(monkeypatch, tree):
    gate = Gate()
    tree.insert(50, gate)
    sleeps = []
    real_sleep = time.sleep
    monkeypatch.setattr(bf, "time", types.SimpleNamespace(perf_counter_ns=time.perf_counter_ns,
                                                          sleep=lambda s: (sleeps.append(s), real_sleep(s))))
    writer = threading.Thread(target=tree.delete, args=(50, "other"))
    writer.start()
    try:
        assert gate.entered.wait(10)
        assert tree.find_best_fit(10) is None
        assert tree.find_all_exact(50) == []
        assert sleeps == [0.0001] * 200
        assert stats(tree, "total_searches") == (0,)
    finally:
        gate.release.set()
        writer.join(10)
    assert tree.find_best_fit(10) is gate
    assert tree.find_all_exact(50) == [gate]
    assert stats(tree, "total_searches") == (2,)


# ------------------------------------------------------------------ writes nested through a replaced lock


def _child(code, timeout=60):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout.split()


@pytest.fixture
def rtree(monkeypatch):
    """A tree whose write lock is re-entrant, so that code the tree runs while
    it writes can write to it too."""
    monkeypatch.setattr(bf, "threading", types.SimpleNamespace(Lock=threading.RLock))
    return Tree()


class Meddler:
    """A stored block whose comparison runs `act` (once) and then answers `answer`."""

    def __init__(self, act, answer):
        self.act, self.answer = act, answer

    def __eq__(self, other):
        act, self.act = self.act, None
        if act:
            act()
        return self.answer

    __hash__ = object.__hash__


@pytest.mark.parametrize("where", ["tree node", "chain"])
@pytest.mark.parametrize("act, answer, removed, left", [
    ("clear", True, False, 0),       # the compared block is gone: nothing equal is left
    ("clear", False, False, 0),
    ("refill", False, False, 100),   # the nodes in hand were freed and their places taken
    ("grow", True, True, None),      # compared again after the change, still equal
])
def test_delete_survives_comparisons_that_write(rtree, where, act, answer, removed, left):
    def refill():
        rtree.clear()
        for _ in range(100):
            rtree.insert(64, object())

    def grow():
        for s in range(100):
            rtree.insert(s, object())

    if where == "chain":
        rtree.insert(64, object())
    rtree.insert(64, Meddler({"clear": rtree.clear, "refill": refill, "grow": grow}[act], answer))
    assert rtree.delete(64, "probe") is removed
    dist = rtree.get_size_distribution()
    assert len(rtree) == sum(dist.values()) == sum(len(rtree.find_all_exact(s)) for s in dist)
    assert len(rtree) == (left if left is not None else 100 + (where == "chain"))



def test_delete_ends_when_every_comparison_writes(rtree):
    class Grower:
        def __eq__(self, other):
            rtree.insert(1, object())
            return False

        __hash__ = object.__hash__

    rtree.insert(64, Grower())
    with pytest.raises(RuntimeError, match="changed during every comparison of delete"):
        rtree.delete(64, "probe")
    assert 1 < len(rtree) < 10_000  # the search gave up after a bounded number of restarts
    assert rtree.find_all_exact(64) and rtree.delete(1, None) is False

def test_insert_survives_a_time_function_that_writes(rtree, monkeypatch):
    ticks = []

    def perf_counter_ns():
        ticks.append(1)
        if len(ticks) == 3:  # inside the third insertion, which joins the chain of 64
            rtree.clear()
        return len(ticks)

    monkeypatch.setattr(bf, "time", types.SimpleNamespace(perf_counter_ns=perf_counter_ns, sleep=time.sleep))
    for _ in range(3):
        rtree.insert(64, object())
    rtree.insert(32, object())
    assert len(rtree) == 2
    assert rtree.get_size_distribution() == {64: 1, 32: 1}


def test_remove_ge_with_a_lock_that_excludes_nobody():
    # writers of several threads overlap; remove_ge's walk without the
    # interpreter lock must not reach nodes the others free meanwhile
    out = _child("""
        import sys, threading, time, types
        sys.setswitchinterval(1e-6)
        from orvane.memory import blockfit
        class NoLock:
            def __enter__(self): return self
            def __exit__(self, *exc): return None
        blockfit.threading = types.SimpleNamespace(Lock=NoLock)
        t = blockfit.FastRedBlackTree()
        stop = False
        def writer():
            i = 0
            while not stop:
                i += 1
                t.insert(i * 7919 % 5000, i)
                if i % 3 == 0:
                    t.delete(i * 7919 % 5000, i)
        def remover():
            while not stop:
                t.remove_ge(1000)
                if len(t) > 3000:
                    t.clear()
        threads = [threading.Thread(target=f) for f in (writer, writer, remover, remover)]
        for th in threads:
            th.start()
        time.sleep(4)
        stop = True
        for th in threads:
            th.join()
        print(len(t), sum(t.get_size_distribution().values()))
    """)
    assert out[0] == out[1]

"""Leak cases for objects whose constructor failed or that the collector
clears: a subclass's finaliser calling methods on a half-built object, a
half-built object grabbed from the collector, and cycles through every kind
of reference an object holds."""

import gc
import types

from leakcheck import expect
from orvane.jit import hotgate
from orvane.memory import blockfit, lockstep, slabkit
from orvane.monitoring import statfold


def with_del(cls, *calls):
    class Sub(cls):
        def __del__(self):
            for name, args in calls:
                try:
                    getattr(self, name)(*args)
                except RuntimeError:
                    pass
    return Sub


def grab(cls, *args):
    """A half-built instance, found by an argument's __int__ that then fails."""
    found = []
    # the old instances themselves, not their ids: an id freed meanwhile may
    # be the new instance's
    before = [o for o in gc.get_objects() if type(o) is cls]

    class Grab:
        def __int__(self):
            found.extend(o for o in gc.get_objects() if type(o) is cls and not any(o is b for b in before))
            raise ValueError("grabbed")

        __index__ = __int__

    try:
        cls(*args, Grab())
    except ValueError:
        pass
    return found[-1]


class Back:
    """Refers back to the object that holds it."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


def cycle(make):
    def thunk():
        b = Back()
        b.back = make(b)
    return thunk


def lock_cycle(mod, cls):
    def thunk():
        saved = mod.threading
        made = []
        mod.threading = types.SimpleNamespace(Lock=lambda: made.append(Back()) or made[-1])
        try:
            obj = cls()
        finally:
            mod.threading = saved
        for lk in made:
            lk.back = obj
    return thunk


def stored(b):
    p = lockstep.AtomicPointer()
    p.store(b)
    return p


def pushed(b):
    s = lockstep.LockFreeStack()
    s.push(b)
    return s


def tree_with(b):
    t = blockfit.FastRedBlackTree()
    t.insert(64, b)
    t.insert(64, b)
    t.insert(32, b)
    return t


class Config(hotgate.PolicyConfig):
    pass


def configured(b):
    c = Config()
    c.b = b
    return hotgate.Hotgate(c)


def cases():
    Tree = with_del(blockfit.FastRedBlackTree, ("insert", (1, None)), ("get_stats", ()))
    Pointer = with_del(lockstep.AtomicPointer, ("load", ()), ("store", (1,)))
    Buckets = with_del(slabkit.FastBucketAllocator, ("add_to_bucket", (0, 8)))
    yield "tree subclass __del__ after a failed constructor", expect(OverflowError, Tree, -1)
    yield "pointer subclass __del__ after a failed constructor", expect(TypeError, Pointer, 1, 2)
    yield "allocator subclass __del__ after a failed constructor", expect(OverflowError, Buckets, 8, 256, 2**40)

    half_tree = grab(blockfit.FastRedBlackTree)
    half_aggregator = grab(statfold.CounterAggregator)
    yield "half-built tree refuses insert", expect(RuntimeError, half_tree.insert, 1, None)
    yield "half-built tree refuses len", expect(RuntimeError, len, half_tree)
    yield "half-built aggregator refuses update", expect(RuntimeError, half_aggregator.update, 0, 1.0)
    yield "grabbed while constructed", lambda: grab(slabkit.FastBucketAllocator, 8, 256)

    yield "cycle through a pointer's value", cycle(stored)
    yield "cycle through a stack item", cycle(pushed)
    yield "cycle through tree blocks", cycle(tree_with)
    yield "cycle through a statistics attribute", cycle(lambda b: setattr(s := lockstep.LockFreeStatistics(),
                                                                          "bytes_reserved", b) or s)
    yield "cycle through a policy's config", cycle(configured)
    yield "cycle through a tree's locks", lock_cycle(blockfit, blockfit.FastRedBlackTree)
    yield "cycle through an aggregator's lock", lock_cycle(statfold, statfold.CounterAggregator)
    yield "cycle through an allocator's lock", lock_cycle(slabkit, slabkit.FastBucketAllocator)

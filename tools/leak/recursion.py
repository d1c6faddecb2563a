"""Leak cases for chains of native calls that end in RecursionError: each
chain runs on a thread with a small stack, so that it meets the limit after
a few hundred calls; what every level made on the way in and on the way out
(traceback entries, bound methods, partial objects) must be released."""

import functools
import threading
import types

from orvane.jit import hotgate
from orvane.memory import blockfit, lockstep
from orvane.gpu import devplan


def in_small_stack(fn):
    def thunk():
        out = []

        def run():
            try:
                fn()
            except RecursionError:
                out.append(True)

        old = threading.stack_size(256 * 1024)
        try:
            t = threading.Thread(target=run)
            t.start()
            t.join()
        finally:
            threading.stack_size(old)
        if not out:
            raise AssertionError("the chain did not end in RecursionError")

    return thunk


class _Stats(lockstep.LockFreeStatistics):
    _update_peaks = lockstep.LockFreeStatistics.record_allocation


class _Tree(blockfit.FastRedBlackTree):
    _sanitize_size = blockfit.FastRedBlackTree.find_best_fit


def _wrapper_chain():
    w = lockstep.AtomicCounterWrapper()
    w._counter = w
    w.py_load = w.load
    try:
        w.load()
    finally:
        del w.py_load  # the bound method refers back to w
        w._counter = None


class _Store:
    def get_metrics(self, func_id):
        return hotgate.FunctionMetrics(call_count=500)


def _hotgate_chain():
    h = hotgate.Hotgate()
    store = _Store()
    saved = hotgate.time
    hotgate.time = types.SimpleNamespace(time=functools.partial(h.should_compile, "f", store))
    try:
        h.should_compile("f", store)
    finally:
        hotgate.time = saved


def _conversion_chain():
    class Loop:
        pass

    x = Loop()
    call = staticmethod(functools.partial(devplan.calculate_memory_pressure, x, 100))
    Loop.__index__ = Loop.__int__ = call
    try:
        devplan.calculate_memory_pressure(x, 100)
    finally:
        del Loop.__index__, Loop.__int__  # the partial refers back to x


def cases():
    stats = _Stats()
    tree = _Tree()
    yield "statistics whose _update_peaks is record_allocation", in_small_stack(lambda: stats.record_allocation(1))
    yield "tree whose _sanitize_size is find_best_fit", in_small_stack(lambda: tree.find_best_fit(5))
    yield "wrapper that is its own counter", in_small_stack(_wrapper_chain)
    yield "hotgate whose time.time is should_compile", in_small_stack(_hotgate_chain)
    yield "byte count converted through the function itself", in_small_stack(_conversion_chain)

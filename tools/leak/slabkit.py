"""Leak cases for orvane.memory.slabkit."""

import logging
import pickle
import struct
import types

from leakcheck import expect
from orvane.memory import slabkit as m

# the corruption warning is logged on purpose below; keep it off the console
logging.getLogger("orvane.memory.slabkit").addHandler(logging.NullHandler())
logging.getLogger("orvane.memory.slabkit").propagate = False

GOOD = bytes.fromhex("01 00 00 00 00 00 01 ca ff 00 00 00 00 00 00 00")
CORRUPT = struct.pack("<BBLHQ", 1, 0, 0, 0x1B00, 0xFF)


class BadInt:
    def __int__(self):
        return "x"


class Undecided:
    def __bool__(self):
        raise ArithmeticError("no truth")


class Counting(m.FastBucketAllocator):
    def _init_buckets(self):
        super()._init_buckets()


class Failing(m.FastBucketAllocator):
    def _init_buckets(self):
        raise KeyError("nope")


class Bare(m.FastBucketAllocator):
    def _init_buckets(self):
        pass


class Lock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def with_fake_threading(fn):
    """Run fn with the module's `threading` replaced by one whose Lock is a plain object."""

    def thunk():
        real = m.threading
        m.threading = types.SimpleNamespace(Lock=Lock)
        try:
            fn()
        finally:
            m.threading = real

    return thunk


def header_cases():
    h = m.FastSlabHeaderOps(1, 8)
    yield "FastSlabHeaderOps()", lambda: m.FastSlabHeaderOps(300, 64)
    yield "FastSlabHeaderOps(keywords)", lambda: m.FastSlabHeaderOps(size_class_index=1, objects_per_slab=2.5)
    yield "FastSlabHeaderOps missing", expect(TypeError, m.FastSlabHeaderOps, 1.5)
    yield "FastSlabHeaderOps overflow", expect(OverflowError, m.FastSlabHeaderOps, 2**31, 1)
    yield "FastSlabHeaderOps negative count", expect(ValueError, m.FastSlabHeaderOps, 1.5, -1)
    yield "FastSlabHeaderOps bad keyword", expect(TypeError, m.FastSlabHeaderOps, 1, 2, x=3.5)
    yield "FastSlabHeaderOps bad __int__", expect(TypeError, m.FastSlabHeaderOps, BadInt(), 2)
    yield "pack_header", h.pack_header
    yield "unpack_header", lambda: h.unpack_header(GOOD)
    yield "unpack_header corrupted", lambda: h.unpack_header(CORRUPT)
    yield "unpack_header None", expect(TypeError, h.unpack_header, None)
    yield "unpack_header str", expect(TypeError, h.unpack_header, "x")
    yield "unpack_header short", expect(ValueError, h.unpack_header, b"abc")
    yield "unpack_header keyword", lambda: h.unpack_header(data=GOOD)
    yield "py_is_object_free", lambda: h.py_is_object_free(3)
    yield "py_find_free_object", h.py_find_free_object
    yield "py_allocate_object_at", lambda: h.py_allocate_object_at(2)
    yield "py_deallocate_object_at", lambda: h.py_deallocate_object_at(object_index=2)
    yield "py_is_object_free overflow", expect(OverflowError, h.py_is_object_free, 2**31)
    yield "py_allocate_object_at bad type", expect(TypeError, h.py_allocate_object_at, "1")
    yield "py_find_free_object extra", expect(TypeError, h.py_find_free_object, 1)
    yield "header pickle", expect(TypeError, pickle.dumps, h)
    yield "header __setstate__", expect(TypeError, h.__setstate__, None)
    yield "header repr", lambda: repr(h)


def allocator_cases():
    a = m.FastBucketAllocator()
    yield "FastBucketAllocator()", m.FastBucketAllocator
    yield "FastBucketAllocator(keywords)", lambda: m.FastBucketAllocator(16, medium_block_max=512)
    yield "FastBucketAllocator subclass", lambda: Counting(8, 64, 128)
    yield "FastBucketAllocator without classes", lambda: (lambda x: (x.add_to_bucket(0, 8), x.find_best_fit_bucket(8, 8)))(
        Bare()
    )
    yield "FastBucketAllocator subclass failing", expect(KeyError, Failing, 16.5)
    yield "FastBucketAllocator zero step", expect(ValueError, m.FastBucketAllocator, 0.5)
    yield "FastBucketAllocator overflow", expect(OverflowError, m.FastBucketAllocator, 8, 2**31)
    yield "FastBucketAllocator too many", expect(TypeError, m.FastBucketAllocator, 1.5, 2.5, 3.5, 4.5)
    yield "FastBucketAllocator with replaced lock", with_fake_threading(
        lambda: (lambda x: (x.add_to_bucket(0, 8), x.find_best_fit_bucket(8, 8)))(m.FastBucketAllocator(8, 64, 64))
    )
    yield "_init_buckets", lambda: m.FastBucketAllocator(8, 64, 128)._init_buckets()
    yield "add/remove_from_bucket", lambda: (a.add_to_bucket(100, 64), a.remove_from_bucket(57))
    yield "add_to_bucket rejected", lambda: a.add_to_bucket(0, 20)
    yield "remove_from_bucket empty", lambda: a.remove_from_bucket(4096)
    yield "remove_from_bucket too large", lambda: a.remove_from_bucket(5000)

    def best_fit():
        a.add_to_bucket(4, 64)
        a.add_to_bucket(100, 72)
        got = a.find_best_fit_bucket(60, 16)
        a.remove_from_bucket(64)
        return got

    yield "find_best_fit_bucket", best_fit
    yield "find_best_fit_bucket none", lambda: a.find_best_fit_bucket(4000, 4096)
    yield "add_to_bucket overflow", expect(OverflowError, a.add_to_bucket, 2**31, 8)
    yield "remove_from_bucket bad type", expect(TypeError, a.remove_from_bucket, None)
    yield "find_best_fit_bucket missing", expect(TypeError, a.find_best_fit_bucket, 8)
    yield "allocator pickle", expect(TypeError, pickle.dumps, a)
    yield "allocator repr", lambda: repr(a)


def stats_cases():
    c = m.FastStatsCollector()
    yield "FastStatsCollector()", m.FastStatsCollector
    yield "FastStatsCollector extra", expect(TypeError, m.FastStatsCollector, 1.5)
    yield "FastStatsCollector with replaced lock", with_fake_threading(
        lambda: (lambda x: (x.py_record_allocation(1, 2, True), x.get_stats(), x.reset_stats()))(m.FastStatsCollector())
    )
    yield "py_record_allocation", lambda: c.py_record_allocation(64, 8, True)
    yield "py_record_allocation keywords", lambda: c.py_record_allocation(size=1, padding=-1, is_bucketed=None)
    yield "py_record_allocation bad truth", expect(ArithmeticError, c.py_record_allocation, 1, 1, Undecided())
    yield "py_record_allocation overflow", expect(OverflowError, c.py_record_allocation, 1, 2**31, True)
    yield "py_record_deallocation", c.py_record_deallocation
    yield "get_stats", c.get_stats
    yield "get_stats empty", m.FastStatsCollector().get_stats
    yield "reset_stats", c.reset_stats
    yield "reset_stats keyword", expect(TypeError, c.reset_stats, x=1)
    yield "collector pickle", expect(TypeError, pickle.dumps, c)
    yield "collector repr", lambda: repr(c)


def function_cases():
    # operation names made here, not interned constants: counted objects
    ops = {name: "".join(list(name)) for name in ("is_set", "set", "find_first", "toggle")}
    yield "fast_align_size", lambda: m.fast_align_size(1300, 8)
    yield "fast_align_size bad alignment", expect(ValueError, m.fast_align_size, 1300, 12)
    yield "fast_align_size overflow", expect(OverflowError, m.fast_align_size, 2**31, 8)
    yield "fast_get_bucket_size", lambda: m.fast_get_bucket_size(1000, step=32)
    yield "fast_get_bucket_size default", lambda: m.fast_get_bucket_size(2**31 - 1)
    yield "fast_get_bucket_size zero step", expect(ValueError, m.fast_get_bucket_size, 1000, 0)
    yield "fast_get_bucket_size bad keyword", expect(TypeError, m.fast_get_bucket_size, 1000, x=0)
    yield "fast_bitmap_operations is_set", lambda: m.fast_bitmap_operations(1000, 3, ops["is_set"])
    yield "fast_bitmap_operations set", lambda: m.fast_bitmap_operations(0, 63, ops["set"])
    yield "fast_bitmap_operations clear", lambda: m.fast_bitmap_operations(2**64 - 1, 3, "clear")
    yield "fast_bitmap_operations find_first", lambda: m.fast_bitmap_operations(1000, 0, ops["find_first"])
    yield "fast_bitmap_operations unknown", expect(ValueError, m.fast_bitmap_operations, 0, 0, ops["toggle"])
    yield "fast_bitmap_operations None", expect(ValueError, m.fast_bitmap_operations, 1000, 0, None)
    yield "fast_bitmap_operations bad type", expect(TypeError, m.fast_bitmap_operations, 0, 0, 1.5)
    yield "fast_bitmap_operations negative", expect(OverflowError, m.fast_bitmap_operations, -1000, 0, ops["set"])
    yield "fast_bitmap_operations too big", expect(OverflowError, m.fast_bitmap_operations, 2**64, 0, "set")
    yield "fast_can_fit_aligned", lambda: m.fast_can_fit_aligned(4, 640, 632, 16)
    yield "fast_can_fit_aligned missing", expect(TypeError, m.fast_can_fit_aligned, 1000, 2000, 3000)


def cases():
    yield from header_cases()
    yield from allocator_cases()
    yield from stats_cases()
    yield from function_cases()

"""FastBucketAllocator: size classes, exact push/pop, aligned best fit."""

import pickle
import threading
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane.memory import slabkit
from orvane.memory.slabkit import FastBucketAllocator
from slabkit_reference import INT32_MAX, BucketModel


def classes_of(alloc, limit):
    """The sizes up to `limit` that the allocator accepts as a class (probes leave it as it was)."""
    found = []
    for size in range(1, limit + 1):
        if alloc.add_to_bucket(-7, size):
            found.append(size)
            assert alloc.remove_from_bucket(size) == -7
    return found


def drain(alloc, sizes):
    """Every stored offset, class by class, most recent first."""
    return {s: list(iter(lambda s=s: alloc.remove_from_bucket(s), None)) for s in sizes}


def test_default_classes_are_every_multiple_of_8_up_to_4096():
    assert classes_of(FastBucketAllocator(), 4200) == list(range(8, 4097, 8))


def test_second_series_offset_when_small_limit_is_not_a_multiple():
    alloc = FastBucketAllocator(8, 100, 200)
    # classes 108, 116, ... exist, but every size rounds to a multiple of 8,
    # so only 8 ... 96 can ever be filled
    assert classes_of(alloc, 260) == list(range(8, 97, 8))
    assert alloc.add_to_bucket(0, 104) is False  # 104 is no class
    assert alloc.add_to_bucket(0, 108) is False  # 108 is, but rounds to 112
    assert alloc.remove_from_bucket(101) is None


@pytest.mark.parametrize(
    "offset, size, accepted",
    [(0, 24, True), (0, 20, False), (0, 0, False), (0, 5000, False), (0, -8, False), (0, 4096, True),
     (0, 4097, False), (-(2**31), 8, True), (2**31 - 1, 8, True)],
)
def test_add_accepts_exact_class_sizes_only(offset, size, accepted):
    alloc = FastBucketAllocator()
    assert alloc.add_to_bucket(offset, size) is accepted
    assert alloc.remove_from_bucket(size) == (offset if accepted else None)


def test_remove_is_last_in_first_out_and_rounds_up():
    alloc = FastBucketAllocator()
    assert alloc.add_to_bucket(100, 64) and alloc.add_to_bucket(200, 64)
    assert [alloc.remove_from_bucket(64), alloc.remove_from_bucket(57), alloc.remove_from_bucket(64)] == [200, 100, None]
    assert alloc.remove_from_bucket(4097) is None
    assert alloc.remove_from_bucket(0) is None
    assert alloc.remove_from_bucket(-5) is None


def test_duplicates_are_stored_as_given():
    alloc = FastBucketAllocator()
    for _ in range(3):
        alloc.add_to_bucket(16, 16)
    assert drain(alloc, [16]) == {16: [16, 16, 16]}


def test_best_fit_puts_back_what_does_not_fit():
    alloc = FastBucketAllocator()
    alloc.add_to_bucket(4, 64)
    alloc.add_to_bucket(100, 72)
    # 60 -> class 64: offset 4 aligns to 16, 16 + 60 = 76 > 68; offset 100 in class 72
    # aligns to 112, 112 + 60 = 172 <= 172 (inclusive)
    assert alloc.find_best_fit_bucket(60, 16) == 100
    assert drain(alloc, [64, 72]) == {64: [4], 72: []}


def test_best_fit_examines_only_the_top_block_of_each_class():
    alloc = FastBucketAllocator()
    alloc.add_to_bucket(0, 32)  # would fit, but lies under a block that does not
    alloc.add_to_bucket(9, 32)
    assert alloc.find_best_fit_bucket(32, 16) is None
    assert drain(alloc, [32]) == {32: [9, 0]}


def test_failed_search_leaves_every_list_in_order():
    alloc = FastBucketAllocator()
    layout = {64: [1, 3, 5], 128: [7, 9], 4096: [11]}
    for size, offsets in layout.items():
        for o in offsets:
            alloc.add_to_bucket(o, size)
    assert alloc.find_best_fit_bucket(64, 4096) is None
    assert drain(alloc, layout) == {s: offs[::-1] for s, offs in layout.items()}


@pytest.mark.parametrize(
    "size, alignment, expected",
    [
        (64, 1, 0),  # exact class, no alignment
        (57, 8, 0),  # rounds to 64
        (100, 1, 1000),  # first larger non-empty class
        (64, 64, 4096),  # 0 and 1000 ... first aligned fit: see layout
        (4097, 1, None),  # above the medium limit
        (0, 8, None),
        (-3, 8, None),
    ],
)
def test_best_fit_table(size, alignment, expected):
    alloc = FastBucketAllocator()
    alloc.add_to_bucket(4096, 2048)
    alloc.add_to_bucket(1000, 128)
    alloc.add_to_bucket(0, 64)
    # for (64, 64): class 64 holds 0 -> aligned 0, 0 + 64 <= 64: fits
    got = alloc.find_best_fit_bucket(size, alignment)
    assert got == (0 if (size, alignment) == (64, 64) else expected)


def test_best_fit_returns_block_offset_not_aligned_address():
    alloc = FastBucketAllocator()
    alloc.add_to_bucket(3, 256)
    assert alloc.find_best_fit_bucket(200, 32) == 3
    assert alloc.find_best_fit_bucket(200, 32) is None


def test_best_fit_never_takes_a_smaller_class():
    alloc = FastBucketAllocator(8, 100, 200)
    alloc.add_to_bucket(0, 96)
    assert alloc.find_best_fit_bucket(97, 1) is None  # rounds to 104, no class at or above holds a block
    assert alloc.find_best_fit_bucket(90, 1) == 0


def test_alignment_sums_do_not_wrap():
    alloc = FastBucketAllocator()
    offset = 2**31 - 2**29
    alloc.add_to_bucket(offset, 64)
    # the aligned start is 2**31, past the block; wrapped to 32 bits it would
    # be -2**31 and seem to fit
    assert alloc.find_best_fit_bucket(8, 2**30) is None
    assert alloc.find_best_fit_bucket(8, 1) == offset


def test_sizes_whose_class_exceeds_32_bits_are_not_bucketed():
    alloc = FastBucketAllocator(2**30, 2**30, INT32_MAX)
    assert classes_of(alloc, 0) == []
    assert alloc.add_to_bucket(0, 2**30) is True
    assert alloc.remove_from_bucket(INT32_MAX) is None  # would round to 2**31
    assert alloc.find_best_fit_bucket(INT32_MAX, 1) is None
    assert alloc.find_best_fit_bucket(1, 1) == 0


def test_init_buckets_empties_a_used_allocator():
    alloc = FastBucketAllocator()
    alloc.add_to_bucket(1, 8)
    alloc.add_to_bucket(2, 4096)
    assert alloc._init_buckets() is None
    assert drain(alloc, [8, 4096]) == {8: [], 4096: []}
    assert alloc.add_to_bucket(3, 8) is True


@pytest.mark.parametrize(
    "args, classes",
    [
        ((16, 64, 128), [16, 32, 48, 64, 80, 96, 112, 128]),
        ((8, 0, 32), [8, 16, 24, 32]),
        ((8, 32, 0), [8, 16, 24, 32]),
        ((8, 4, 30), []),  # classes 12, 20, 28: no size rounds to them
        ((8, -20, 20), []),  # classes -12, -4, 4, 12, 20: likewise
        ((4, -20, 20), [4, 8, 12, 16, 20]),
        ((8, 64, 16), [8, 16, 24, 32, 40, 48, 56, 64]),  # sizes up to the small limit round regardless
        ((8, -100, -50), []),
        ((1, 5, 7), [1, 2, 3, 4, 5, 6, 7]),
    ],
)
def test_class_series_for_unusual_limits(args, classes):
    assert classes_of(FastBucketAllocator(*args), 140) == classes


@pytest.mark.parametrize("step", [0, -8, -(2**31)])
def test_non_positive_step_is_refused(step):
    with pytest.raises(ValueError) as info:
        FastBucketAllocator(step)
    assert str(info.value) == "bucket_size_step must be positive"


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1, 2, 3, 4), {}, TypeError, "__cinit__() takes at most 3 positional arguments (4 given)"),
        ((), {"step": 8}, TypeError, "__cinit__() got an unexpected keyword argument 'step'"),
        ((2**31,), {}, OverflowError, "value too large to convert to int32_t"),
        ((8, "256"), {}, TypeError, "an integer is required"),
    ],
)
def test_constructor_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        FastBucketAllocator(*args, **kwargs)
    assert str(info.value) == message


def test_constructor_keywords():
    alloc = FastBucketAllocator(medium_block_max=64, small_block_max=64, bucket_size_step=32.5)
    assert classes_of(alloc, 100) == [32, 64]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda a: a.add_to_bucket(2**31, 8), OverflowError, "value too large to convert to int32_t"),
        (lambda a: a.add_to_bucket(0, -(2**31) - 1), OverflowError, "value too large to convert to int32_t"),
        (lambda a: a.remove_from_bucket(None), TypeError, "an integer is required"),
        (lambda a: a.find_best_fit_bucket(8, 2**31), OverflowError, "value too large to convert to int32_t"),
        (lambda a: a.find_best_fit_bucket(8), TypeError,
         "find_best_fit_bucket() takes exactly 2 positional arguments (1 given)"),
        (lambda a: a.add_to_bucket(1, 8, 3), TypeError, "add_to_bucket() takes exactly 2 positional arguments (3 given)"),
        (lambda a: a._init_buckets(1), TypeError, "_init_buckets() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_method_argument_errors_change_nothing(call, exc, message):
    alloc = FastBucketAllocator()
    alloc.add_to_bucket(5, 8)
    with pytest.raises(exc) as info:
        call(alloc)
    assert str(info.value) == message
    assert drain(alloc, [8]) == {8: [5]}


def test_subclass_override_of_init_buckets_runs_at_construction():
    calls = []

    class Counting(FastBucketAllocator):
        def _init_buckets(self):
            calls.append(type(self).__name__)
            super()._init_buckets()

    alloc = Counting(16, 32, 64)
    assert calls == ["Counting"]
    assert classes_of(alloc, 70) == [16, 32, 48, 64]


def test_subclass_that_builds_no_classes_buckets_nothing():
    class Bare(FastBucketAllocator):
        def _init_buckets(self):
            pass

    for alloc in (Bare(), Bare(0)):  # a zero step is never looked at, and never divides
        assert alloc.add_to_bucket(0, 8) is False
        assert alloc.remove_from_bucket(8) is None
        assert alloc.find_best_fit_bucket(8, 8) is None
        assert repr(alloc).endswith("classes=0 blocks=0>")


def test_subclass_init_buckets_error_fails_construction():
    class Failing(FastBucketAllocator):
        def _init_buckets(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        Failing()


class RecordingLock:
    """A lock that records how it is entered and left."""

    def __init__(self, log):
        self.log = log
        self.inner = threading.Lock()

    def __enter__(self):
        self.inner.acquire()
        self.log.append("enter")
        return self

    def __exit__(self, *exc):
        self.log.append("exit")
        self.inner.release()
        return False


def test_replaced_threading_lock_is_used_once_per_operation(monkeypatch):
    log = []
    fake = types.SimpleNamespace(Lock=lambda: RecordingLock(log))
    monkeypatch.setattr(slabkit, "threading", fake)
    alloc = FastBucketAllocator()
    assert log == []  # _init_buckets runs without the lock
    alloc.add_to_bucket(4, 64)
    alloc.add_to_bucket(100, 72)
    assert alloc.find_best_fit_bucket(60, 16) == 100  # one holding for the whole search
    alloc.remove_from_bucket(64)
    alloc.add_to_bucket(0, 20)  # not a class size: no lock
    alloc.remove_from_bucket(5000)  # not bucketed: no lock
    assert log == ["enter", "exit"] * 4


def test_concurrent_add_and_remove_lose_nothing():
    alloc = FastBucketAllocator()
    taken = []

    def worker(base):
        got = []
        for i in range(2000):
            alloc.add_to_bucket(base + i, 64)
            o = alloc.remove_from_bucket(64)
            if o is not None:
                got.append(o)
        taken.append(got)

    threads = [threading.Thread(target=worker, args=(k * 10000,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rest = drain(alloc, [64])[64]
    everything = sorted(rest + [o for got in taken for o in got])
    assert everything == sorted(k * 10000 + i for k in range(4) for i in range(2000))


@st.composite
def allocator_and_ops(draw):
    step = draw(st.sampled_from([1, 4, 8, 16, 24]))
    small = draw(st.integers(-20, 120))
    medium = draw(st.integers(-20, 300))
    size = st.integers(-10, 320)
    op = st.one_of(
        st.tuples(st.just("add"), st.integers(-50, 500), size),
        st.tuples(st.just("add_class"), st.integers(-50, 500), st.integers(1, 40)),
        st.tuples(st.just("remove"), size),
        st.tuples(st.just("fit"), size, st.sampled_from([0, 1, 2, 4, 8, 16, 64, 3, 12, -8])),
        st.tuples(st.just("init")),
    )
    return (step, small, medium), draw(st.lists(op, max_size=80))


@settings(max_examples=300, deadline=None)
@given(allocator_and_ops())
def test_allocator_matches_dict_of_lists_model(case):
    limits, ops = case
    alloc, model = FastBucketAllocator(*limits), BucketModel(*limits)
    for op in ops:
        if op[0] == "add":
            assert alloc.add_to_bucket(op[1], op[2]) == model.add(op[1], op[2])
        elif op[0] == "add_class":  # a size that is a multiple of the step, often a class
            size = op[2] * limits[0]
            assert alloc.add_to_bucket(op[1], size) == model.add(op[1], size)
        elif op[0] == "remove":
            assert alloc.remove_from_bucket(op[1]) == model.remove(op[1])
        elif op[0] == "fit":
            assert alloc.find_best_fit_bucket(op[1], op[2]) == model.best_fit(op[1], op[2])
        else:
            alloc._init_buckets()
            model = BucketModel(*limits)
    assert drain(alloc, model.buckets) == {k: v[::-1] for k, v in model.buckets.items()}


def test_pickling_is_refused_and_repr_is_informative():
    alloc = FastBucketAllocator()
    alloc.add_to_bucket(0, 8)
    with pytest.raises(TypeError) as info:
        pickle.dumps(alloc)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
    assert repr(alloc) == (
        "<orvane.memory.slabkit.FastBucketAllocator bucket_size_step=8 small_block_max=256 "
        "medium_block_max=4096 classes=512 blocks=1>"
    )


def test_docstrings():
    docs = {
        "_init_buckets": "Initialize size-class buckets.",
        "add_to_bucket": "Add block to appropriate bucket.",
        "remove_from_bucket": "Remove block from appropriate bucket.",
        "find_best_fit_bucket": "Find best fit bucket for allocation.",
    }
    assert {name: getattr(FastBucketAllocator, name).__doc__ for name in docs} == docs

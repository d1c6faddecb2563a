"""FastStatsCollector, the four size helpers, and the module's import behaviour."""

import pickle
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane.memory import slabkit
from orvane.memory.slabkit import (
    FastStatsCollector,
    fast_align_size,
    fast_bitmap_operations,
    fast_can_fit_aligned,
    fast_get_bucket_size,
)
from slabkit_reference import INT32_MAX, INT32_MIN, round_up

KEYS = [
    "total_allocations",
    "total_deallocations",
    "bucketed_allocations",
    "fallback_allocations",
    "bucketed_allocation_ratio",
    "alignment_padding_bytes",
]
int32 = st.integers(INT32_MIN, INT32_MAX)


# ------------------------------------------------------------------ FastStatsCollector


def test_new_collector_reports_zeros_in_key_order():
    stats = FastStatsCollector().get_stats()
    assert list(stats) == KEYS
    assert stats == dict.fromkeys(KEYS, 0) | {"bucketed_allocation_ratio": "0.0%"}


def test_recording_deallocating_and_resetting():
    c = FastStatsCollector()
    c.py_record_allocation(64, 8, True)
    c.py_record_allocation(64, 0, False)
    c.py_record_allocation(size=128, padding=8, is_bucketed=1)
    c.py_record_deallocation()
    assert c.get_stats() == {
        "total_allocations": 3,
        "total_deallocations": 1,
        "bucketed_allocations": 2,
        "fallback_allocations": 1,
        "bucketed_allocation_ratio": "66.7%",
        "alignment_padding_bytes": 16,
    }
    assert c.reset_stats() is None
    assert c.get_stats() == dict.fromkeys(KEYS, 0) | {"bucketed_allocation_ratio": "0.0%"}


def test_negative_padding_lowers_the_sum_modulo_2_64():
    c = FastStatsCollector()
    c.py_record_allocation(0, 10, True)
    c.py_record_allocation(0, -4, 0)
    stats = c.get_stats()
    assert (stats["alignment_padding_bytes"], stats["fallback_allocations"]) == (6, 1)
    c.py_record_allocation(0, -10, None)
    assert c.get_stats()["alignment_padding_bytes"] == 2**64 - 4  # the counter is unsigned


@pytest.mark.parametrize("bucketed, total", [(1, 8), (2, 3), (1, 3), (1, 16), (3, 16), (5, 5), (0, 5), (1, 7), (7, 9)])
def test_ratio_text_is_one_decimal_fixed_point(bucketed, total):
    c = FastStatsCollector()
    for i in range(total):
        c.py_record_allocation(8, 0, i < bucketed)
    assert c.get_stats()["bucketed_allocation_ratio"] == f"{bucketed / total * 100:.1f}%"


def test_ratio_rounds_half_to_even_on_the_binary_value():
    c = FastStatsCollector()
    c.py_record_allocation(8, 0, True)
    for _ in range(15):
        c.py_record_allocation(8, 0, False)
    assert c.get_stats()["bucketed_allocation_ratio"] == "6.2%"  # 6.25 exactly


def test_truth_error_propagates_and_counts_nothing():
    class Undecided:
        def __bool__(self):
            raise ArithmeticError("no truth")

    c = FastStatsCollector()
    with pytest.raises(ArithmeticError, match="^no truth$"):
        c.py_record_allocation(8, 8, Undecided())
    assert c.get_stats()["total_allocations"] == 0


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: FastStatsCollector(1), TypeError, "__cinit__() takes exactly 0 positional arguments (1 given)"),
        (lambda: FastStatsCollector(x=1), TypeError, "__cinit__() got an unexpected keyword argument 'x'"),
        (lambda: FastStatsCollector().py_record_allocation(2**31, 0, True), OverflowError,
         "value too large to convert to int32_t"),
        (lambda: FastStatsCollector().py_record_allocation(8, "0", True), TypeError, "an integer is required"),
        (lambda: FastStatsCollector().py_record_allocation(8, 0), TypeError,
         "py_record_allocation() takes exactly 3 positional arguments (2 given)"),
        (lambda: FastStatsCollector().get_stats(True), TypeError,
         "get_stats() takes exactly 0 positional arguments (1 given)"),
        (lambda: FastStatsCollector().py_record_deallocation(n=1), TypeError,
         "py_record_deallocation() got an unexpected keyword argument 'n'"),
    ],
)
def test_collector_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_collector_enters_a_replaced_lock_once_per_call(monkeypatch):
    import types

    log = []

    class Recording:
        def __enter__(self):
            log.append("enter")

        def __exit__(self, *exc):
            log.append("exit")

    monkeypatch.setattr(slabkit, "threading", types.SimpleNamespace(Lock=Recording))
    c = FastStatsCollector()
    c.py_record_allocation(8, 0, True)
    c.py_record_deallocation()
    assert c.get_stats()["total_deallocations"] == 1
    c.reset_stats()
    assert log == ["enter", "exit"] * 4


def test_collector_is_consistent_under_threads():
    import threading

    c = FastStatsCollector()

    def work():
        for i in range(3000):
            c.py_record_allocation(8, 1, i % 3 == 0)
            c.py_record_deallocation()

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    s = c.get_stats()
    assert (s["total_allocations"], s["total_deallocations"], s["bucketed_allocations"],
            s["fallback_allocations"], s["alignment_padding_bytes"]) == (12000, 12000, 4000, 8000, 12000)


def test_collector_pickling_repr_and_docstrings():
    c = FastStatsCollector()
    c.py_record_allocation(8, 0, True)
    with pytest.raises(TypeError) as info:
        pickle.dumps(c)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
    assert repr(c) == "<orvane.memory.slabkit.FastStatsCollector allocations=1 deallocations=0 bucketed=1 fallback=0>"
    docs = {
        "py_record_allocation": "Record allocation statistics (Python interface).",
        "py_record_deallocation": "Record deallocation statistics (Python interface).",
        "get_stats": "Get statistics dictionary.",
        "reset_stats": "Reset all statistics.",
    }
    assert {n: getattr(FastStatsCollector, n).__doc__ for n in docs} == docs


# ------------------------------------------------------------------ size helpers


@pytest.mark.parametrize(
    "size, alignment, expected",
    [(13, 8, 16), (16, 8, 16), (0, 8, 0), (1, 1, 1), (-5, 8, 0), (-9, 8, -8), (100, 64, 128),
     (INT32_MAX, 8, 2**31), (INT32_MAX, 2**30, 2**31), (INT32_MIN, 2**30, INT32_MIN)],
)
def test_align_size(size, alignment, expected):
    assert fast_align_size(size, alignment) == expected


@pytest.mark.parametrize("alignment", [0, -8, 12, 3, INT32_MIN, INT32_MAX])
def test_align_size_refuses_non_power_of_two(alignment):
    with pytest.raises(ValueError) as info:
        fast_align_size(8, alignment)
    assert str(info.value) == "Alignment must be a power of 2"


@pytest.mark.parametrize(
    "args, expected",
    [((1,), 8), ((8,), 8), ((9,), 16), ((100, 32), 128), ((0,), 0), ((-1,), 0), ((-20,), -8), ((-20, 8), -8),
     ((INT32_MAX,), 2**31), ((INT32_MAX, INT32_MAX), INT32_MAX)],
)
def test_get_bucket_size(args, expected):
    assert fast_get_bucket_size(*args) == expected


@pytest.mark.parametrize("step", [0, -1, -8, INT32_MIN])
def test_get_bucket_size_refuses_non_positive_step(step):
    with pytest.raises(ValueError) as info:
        fast_get_bucket_size(10, step=step)
    assert str(info.value) == "step must be positive"


@settings(max_examples=500, deadline=None)
@given(size=int32, step=st.integers(1, INT32_MAX), shift=st.integers(0, 30), alignment_size=int32,
       block=st.tuples(int32, int32, int32, int32))
def test_helpers_match_exact_arithmetic(size, step, shift, alignment_size, block):
    assert fast_get_bucket_size(size, step) == round_up(size, step)
    a = 1 << shift
    assert fast_align_size(alignment_size, a) == (alignment_size + a - 1) & -a
    offset, block_size, alloc_size, alignment = block
    aligned = (offset + alignment - 1) & -alignment
    assert fast_can_fit_aligned(offset, block_size, alloc_size, alignment) is (aligned + alloc_size < offset + block_size)


@pytest.mark.parametrize(
    "bitmap, index, operation, expected",
    [
        (10, 1, "is_set", True),
        (10, 0, "is_set", False),
        (10, 0, "set", 11),
        (10, 3, "clear", 2),
        (10, 2, "clear", 10),
        (8, 0, "find_first", 3),
        (8, 99, "find_first", 3),
        (0, 0, "find_first", -1),
        (2**64 - 1, 0, "find_first", 0),
        (2**63, 0, "find_first", 63),
        (1, 64, "set", 1),
        (0, 63, "set", 2**63),
        (2**64 - 1, 63, "clear", 2**63 - 1),
        (2**64 - 1, 64, "is_set", False),
        (2**64 - 1, 63, "is_set", True),
        (2**64 - 1, -1, "is_set", False),  # negative indexes lie outside the word
        (5, -1, "set", 5),
        (5, -64, "clear", 5),
    ],
)
def test_bitmap_operations(bitmap, index, operation, expected):
    got = fast_bitmap_operations(bitmap, index, operation)
    assert got == expected and type(got) is type(expected)


def test_bitmap_operation_as_str_subclass_and_keywords():
    class Name(str):
        pass

    assert fast_bitmap_operations(operation=Name("set"), index=2, bitmap=0) == 4


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((0, 0, "toggle"), ValueError, "Unknown operation: toggle"),
        ((0, 0, ""), ValueError, "Unknown operation: "),
        ((0, 0, "SET"), ValueError, "Unknown operation: SET"),
        ((0, 0, None), ValueError, "Unknown operation: None"),
        ((0, 0, 5), TypeError, "Argument 'operation' has incorrect type (expected str, got int)"),
        ((0, 0, b"set"), TypeError, "Argument 'operation' has incorrect type (expected str, got bytes)"),
        ((-1, 0, "set"), OverflowError, "can't convert negative value to uint64_t"),
        ((2**64, 0, "set"), OverflowError, "int too big to convert"),
        ((0, 2**31, "set"), OverflowError, "value too large to convert to int"),
        (("1", 0, "set"), TypeError, "an integer is required"),
        ((0, 0), TypeError, "fast_bitmap_operations() takes exactly 3 positional arguments (2 given)"),
    ],
)
def test_bitmap_operation_errors(args, exc, message):
    with pytest.raises(exc) as info:
        fast_bitmap_operations(*args)
    assert str(info.value) == message


@settings(max_examples=300, deadline=None)
@given(bitmap=st.integers(0, 2**64 - 1), index=st.integers(-70, 70))
def test_bitmap_operations_match_model(bitmap, index):
    inside = 0 <= index < 64
    assert fast_bitmap_operations(bitmap, index, "is_set") is (inside and bool(bitmap >> index & 1))
    assert fast_bitmap_operations(bitmap, index, "set") == (bitmap | 1 << index if inside else bitmap)
    assert fast_bitmap_operations(bitmap, index, "clear") == (bitmap & ~(1 << index) if inside else bitmap)
    assert fast_bitmap_operations(bitmap, index, "find_first") == ((bitmap & -bitmap).bit_length() - 1)


@pytest.mark.parametrize(
    "args, expected",
    [((0, 64, 64, 8), False), ((0, 64, 63, 8), True), ((4, 64, 56, 16), False), ((4, 64, 47, 16), True),
     ((0, 0, 0, 1), False), ((2**31 - 2**29, 64, 8, 2**30), False)],
)
def test_can_fit_aligned_is_strict(args, expected):
    assert fast_can_fit_aligned(*args) is expected


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: fast_align_size(1), TypeError, "fast_align_size() takes exactly 2 positional arguments (1 given)"),
        (lambda: fast_align_size(2**31, 8), OverflowError, "value too large to convert to int"),
        (lambda: fast_get_bucket_size(), TypeError,
         "fast_get_bucket_size() takes at least 1 positional argument (0 given)"),
        (lambda: fast_get_bucket_size(1, 2, 3), TypeError,
         "fast_get_bucket_size() takes at most 2 positional arguments (3 given)"),
        (lambda: fast_get_bucket_size(1, stp=2), TypeError,
         "fast_get_bucket_size() got an unexpected keyword argument 'stp'"),
        (lambda: fast_can_fit_aligned(0, 1, 2, alignment=None), TypeError, "an integer is required"),
        (lambda: fast_can_fit_aligned(0, 1, 2, -(2**31) - 1), OverflowError, "value too large to convert to int"),
    ],
)
def test_helper_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_helper_docstrings_and_signatures():
    import inspect

    assert {f.__name__: f.__doc__ for f in (fast_align_size, fast_get_bucket_size, fast_bitmap_operations,
                                            fast_can_fit_aligned)} == {
        "fast_align_size": "Fast alignment calculation (Python interface).",
        "fast_get_bucket_size": "Fast bucket size calculation (Python interface).",
        "fast_bitmap_operations": "Fast bitmap operations (Python interface).",
        "fast_can_fit_aligned": "Fast alignment check with exclusive boundary (Python interface).",
    }
    assert str(inspect.signature(fast_get_bucket_size)) == "(size, step=8)"
    assert str(inspect.signature(fast_can_fit_aligned)) == "(block_offset, block_size, alloc_size, alignment)"


# ------------------------------------------------------------------ the module


def run_python(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def test_import_logs_one_info_line_and_runs_the_body_once():
    lines = run_python(
        """
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        root = logging.getLogger()
        root.addHandler(Keep())
        root.setLevel(logging.DEBUG)
        import orvane.memory.slabkit as first
        del sys.modules["orvane.memory.slabkit"]
        import orvane.memory.slabkit as second
        print(first is second)
        for r in records:
            print(r.name, r.levelname, r.getMessage())
        """
    )
    assert lines == [
        "True",
        "orvane.memory.slabkit INFO Orvane fast allocator module loaded (targeting 1.8-3× performance improvement)",
    ]


def test_module_namespace():
    public = {n for n in vars(slabkit) if not n.startswith("_")}
    assert public == {
        "FastSlabHeaderOps", "FastBucketAllocator", "FastStatsCollector", "fast_align_size", "fast_get_bucket_size",
        "fast_bitmap_operations", "fast_can_fit_aligned", "logger", "logging", "threading",
    }
    assert slabkit.logger.name == "orvane.memory.slabkit"
    assert slabkit.__test__ == {}

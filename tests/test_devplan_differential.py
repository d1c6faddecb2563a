"""orvane.gpu.devplan against a plain-Python transcription of each algorithm.

Every result must match exactly: ints by value, floats bit for bit, tuples and
lists element by element, errors by type and text.
"""

import importlib.util
import math
import pathlib

from hypothesis import given, settings
from hypothesis import strategies as st

from orvane.gpu import devplan as dp


def _load_reference():
    path = pathlib.Path(__file__).with_name("devplan_reference.py")
    spec = importlib.util.spec_from_file_location("devplan_reference", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


ref = _load_reference()
SETTINGS = settings(max_examples=400, deadline=None)


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or a.hex() == b.hex()
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # compared by type and text
        return ("raised", type(exc), str(exc))


def check(name, *args):
    got = outcome(getattr(dp, name), *args)
    want = outcome(getattr(ref, name), *args)
    assert got[0] == want[0] and (same(got[1], want[1]) if got[0] == "ok" else got == want), (args, got, want)
    return got


EDGES_U64 = [0, 1, 2, 3, 999, 1000, 2**31, 2**53 - 1, 2**53, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 2, 2**64 - 1]
u64 = st.one_of(st.integers(0, 2**64 - 1), st.integers(0, 100_000), st.integers(0, 2**54),
                st.sampled_from(EDGES_U64))
ratio = st.one_of(st.floats(), st.floats(-0.5, 1.5), st.sampled_from([0.0, -0.0, 0.3, 0.5, 0.6, 0.8, 0.99, 1.0]))
i32 = st.one_of(st.integers(-2**31, 2**31 - 1), st.integers(-3, 100),
                st.sampled_from([-2**31, -1, 0, 1, 2**31 - 1]))
factor = st.one_of(st.floats(), st.floats(0.0, 4.0), st.sampled_from([1.0, 1.5, 2.0]))


@SETTINGS
@given(st.one_of(st.none(), st.lists(st.one_of(st.integers(-2, 2**31 - 1), st.integers(-2, 70000)),
                                     max_size=5).map(tuple)),
       i32, st.one_of(st.none(), factor))
def test_estimate_allocation_bytes(shape, element_size, overhead):
    if overhead is None:
        check("estimate_allocation_bytes", shape, element_size)
    else:
        check("estimate_allocation_bytes", shape, element_size, overhead)


@SETTINGS
@given(u64, ratio)
def test_calculate_safe_limit(available, headroom):
    check("calculate_safe_limit", available, headroom)


@SETTINGS
@given(u64, u64, ratio, st.booleans())
def test_decide_allocation_strategy(requested, available, headroom, chunkable):
    check("decide_allocation_strategy", requested, available, headroom, chunkable)


@SETTINGS
@given(u64, u64)
def test_calculate_memory_pressure(used, total):
    check("calculate_memory_pressure", used, total)


@SETTINGS
@given(ratio, st.one_of(st.none(), ratio))
def test_recommend_headroom(pressure, base):
    if base is None:
        check("recommend_headroom", pressure)
    else:
        check("recommend_headroom", pressure, base)


@SETTINGS
@given(u64, u64, ratio, st.one_of(st.none(), st.tuples(i32, i32)))
def test_calculate_optimal_chunks(total, available, headroom, bounds):
    if bounds is None:
        check("calculate_optimal_chunks", total, available, headroom)
    else:
        check("calculate_optimal_chunks", total, available, headroom, *bounds)


later_dim = st.one_of(st.integers(0, 64), st.integers(0, 2**64 - 1), st.sampled_from([0, 1, 2**32, 2**32 + 1]))


@SETTINGS
@given(st.one_of(st.none(), st.tuples(st.integers(-3, 3000), st.lists(later_dim, max_size=3))
                 .map(lambda t: (t[0],) + tuple(t[1]))),
       st.one_of(st.integers(1, 2**31 - 1), st.integers(1, 64), st.integers(-3, 0)),
       st.one_of(u64, st.integers(1, 5000)))
def test_compute_chunk_shapes(shape, element_size, max_chunk_bytes):
    got = check("compute_chunk_shapes", shape, element_size, max_chunk_bytes)
    if got[0] == "ok" and shape:
        # the chunks cover the first axis exactly
        assert sum(c[0] for c in got[1]) == max(shape[0], 0)


WORDS = ["out of memory", "OUT OF MEMORY", "Out Of Memory", "cuda", "CUDA", "memory", "MEMORY", "allocat",
         "Allocation", "failed", "FAILED", "insufficient", "gpu", "GPU", "OutOfMemoryError", "outofmemoryerror",
         "İ", "ẞ", "Σ", "é", " ", "\udc80", "\udcff", "\ud800"]
# any code point, lone surrogates included (text decoded with surrogateescape has them)
any_char = st.characters(codec=None, exclude_categories=())
text = st.one_of(st.none(), st.text(any_char, max_size=12),
                 st.lists(st.one_of(st.sampled_from(WORDS), st.text(any_char, max_size=3)), max_size=6).map("".join))


@SETTINGS
@given(text, text)
def test_is_oom_error(message, type_name):
    check("is_oom_error", message, type_name)


NAMES = sorted(ref.CHUNKABLE_OPERATIONS | ref.NON_CHUNKABLE_OPERATIONS) + ["Zeros", "random.normal", "", "fft3"]
operation = st.one_of(st.none(), st.sampled_from(NAMES), st.text(any_char, max_size=8))


@SETTINGS
@given(operation)
def test_is_chunkable_operation(op):
    check("is_chunkable_operation", op)


@SETTINGS
@given(u64, operation, u64, ratio)
def test_score_gpu_suitability(data, op, available, headroom):
    check("score_gpu_suitability", data, op, available, headroom)

"""orvane.gpu.devplan: results, errors and the module's import-time set-up."""

import importlib
import pickle
import subprocess
import sys
import traceback

import pytest

from orvane.gpu import devplan as dp

MAX63 = 9223372036854775807
MAX64 = 2**64 - 1
NAN = float("nan")
INF = float("inf")

FUNCTIONS = [
    "estimate_allocation_bytes", "calculate_safe_limit", "decide_allocation_strategy",
    "calculate_memory_pressure", "recommend_headroom", "calculate_optimal_chunks", "compute_chunk_shapes",
    "is_oom_error", "is_chunkable_operation", "score_gpu_suitability",
]


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text
    return info


# ------------------------------------------------------------------ module


def test_import_again_gives_the_same_module():
    assert importlib.import_module("orvane.gpu.devplan") is dp
    assert sys.modules["orvane.gpu.devplan"] is dp


def test_load_line_logged_once_at_import():
    code = (
        "import logging, sys\n"
        "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format='%(name)s|%(levelname)s|%(message)s')\n"
        "import orvane.gpu.devplan\n"
        "import orvane.gpu.devplan\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "orvane.gpu.devplan|INFO|Orvane GPU algorithms module loaded\n"


def test_module_namespace():
    assert dp.logger.name == "orvane.gpu.devplan"
    assert dp.__test__ == {}
    assert (dp.GPU_DIRECT, dp.GPU_CHUNKED, dp.CPU_FALLBACK) == (0, 1, 2)
    # the operation sets are native-only
    assert not hasattr(dp, "CHUNKABLE_OPERATIONS")
    assert not hasattr(dp, "NON_CHUNKABLE_OPERATIONS")
    for name in FUNCTIONS:
        f = getattr(dp, name)
        assert f.__name__ == name and f.__module__ == "orvane.gpu.devplan"
        assert f.__doc__


@pytest.mark.parametrize("name, params", [
    ("estimate_allocation_bytes", "(shape, element_size, overhead_factor=1.0)"),
    ("calculate_safe_limit", "(available_bytes, headroom_ratio)"),
    ("decide_allocation_strategy", "(requested_bytes, available_bytes, headroom_ratio, is_chunkable)"),
    ("calculate_memory_pressure", "(used_bytes, total_bytes)"),
    ("recommend_headroom", "(current_pressure, base_headroom=0.5)"),
    ("calculate_optimal_chunks",
     "(total_bytes, available_bytes, headroom_ratio, min_chunks=1, max_chunks=1000)"),
    ("compute_chunk_shapes", "(shape, element_size, max_chunk_bytes)"),
    ("is_oom_error", "(error_message, error_type)"),
    ("is_chunkable_operation", "(operation)"),
    ("score_gpu_suitability", "(data_size_bytes, operation_type, available_gpu_memory, headroom_ratio)"),
])
def test_signatures(name, params):
    import inspect

    assert str(inspect.signature(getattr(dp, name))) == params


def test_error_carries_a_traceback_entry_naming_the_function():
    info = raises(ValueError, "element_size must be positive", dp.compute_chunk_shapes, (4,), 0, 8)
    last = traceback.extract_tb(info.tb)[-1]
    assert last.name == "orvane.gpu.devplan.compute_chunk_shapes"
    assert last.filename == "src/orvane/gpu/devplan"


# ------------------------------------------------------------------ estimate_allocation_bytes


@pytest.mark.parametrize("args, expected", [
    (((1000, 1000), 8), 8000000),
    (((1000, 1000), 8, 1.5), 12000000),
    (((1000, 1000), 8, 0.5), 8000000),
    (((1000, 1000), 8, 1.0), 8000000),
    (((), 4), 4),
    (((0, 5), 8), 0),
    (((5, -1), 8), 0),
    (((10,), 0), 0),
    (((2147483647, 2147483647), 4), MAX63),
    # saturation inside the dimension loop and at the element size
    (((2147483647, 2147483647, 2147483647), 1), MAX63),
    (((2147483647, 2147483647, 2), 1), 2 * 2147483647**2),
    (((2147483647, 2147483647, 2), 2), MAX63),
    # a dimension of 0 after saturation cannot be reached: the loop stops first
    (((2147483647, 2147483647, 3, 0), 1), MAX63),
    # a float dimension is truncated like any native integer
    (((2.9, 3), 2), 12),
    # the overhead product is truncated toward zero
    (((3,), 1, 1.7), 5),
    # products at or beyond 2**63 stay unsigned; at or beyond 2**64 they saturate
    (((2147483647, 2147483647, 2), 2, 1.0), MAX63),
    (((1 << 30, 1 << 30, 1 << 2), 1, 3.0), 3 << 62),
    (((1 << 30, 1 << 30, 1 << 2), 1, 4.0), MAX64),
    (((7,), 1, INF), MAX64),
    (((7,), 1, NAN), 7),
    (((0,), 1, INF), 0),
    (((1,), 0, INF), 0),
])
def test_estimate(args, expected):
    assert dp.estimate_allocation_bytes(*args) == expected


def test_estimate_keywords_and_early_return_skip_later_dimensions():
    assert dp.estimate_allocation_bytes(overhead_factor=2, element_size=2, shape=(3, 4)) == 48
    # the loop returns at the first non-positive dimension: later ones are never converted
    assert dp.estimate_allocation_bytes((0, "x", 2**70), 8) == 0
    raises(TypeError, "an integer is required", dp.estimate_allocation_bytes, (1, "x"), 8)
    raises(OverflowError, "value too large to convert to int", dp.estimate_allocation_bytes, (2**31,), 8)
    raises(OverflowError, "value too large to convert to int", dp.estimate_allocation_bytes, (-2**31 - 1,), 8)


def test_estimate_shape_checks():
    raises(TypeError, "Argument 'shape' has incorrect type (expected tuple, got list)",
           dp.estimate_allocation_bytes, [1, 2], 8)
    raises(TypeError, "object of type 'NoneType' has no len()", dp.estimate_allocation_bytes, None, 8)
    # the element size is converted before the shape's None check
    raises(TypeError, "an integer is required", dp.estimate_allocation_bytes, None, "8")

    class Shape(tuple):
        pass

    assert dp.estimate_allocation_bytes(Shape((2, 3)), 4) == 24


@pytest.mark.parametrize("args, exc, text", [
    (((2,), -1), ValueError, "element_size must not be negative"),
    (((0,), -1), ValueError, "element_size must not be negative"),
    (((2,), 2**31), OverflowError, "value too large to convert to int"),
    (((2,), 4, "x"), TypeError, "must be real number, not str"),
])
def test_estimate_errors(args, exc, text):
    raises(exc, text, dp.estimate_allocation_bytes, *args)


# ------------------------------------------------------------------ safe limit


@pytest.mark.parametrize("available, headroom, expected", [
    (1000, 0.2, 800),
    (1000, 1.5, 10),
    (1000, -1.0, 1000),
    (1000, 0.99, 10),
    (1000, 0.5, 500),
    (0, 0.1, 0),
    (999, 0.5, 499),
    (1000, -0.0, 1000),
    (1000, INF, 10),
    (1000, -INF, 1000),
    (1000, NAN, 10),  # NaN: the most cautious headroom
    (MAX64, 0.0, MAX64),  # the product rounds to 2**64: saturated
    (MAX64 - 100, 0.0, MAX64),
    (2**63 + 2**11, 0.0, 2**63 + 2**11),
    (2**54 + 3, 0.0, 2**54 + 4),  # the double product rounds to nearest
    (10, 0.3, 7),  # (1.0 - 0.3) * 10.0 is 6.999999999999999...
    (1000.9, 0.2, 800),
])
def test_safe_limit(available, headroom, expected):
    assert dp.calculate_safe_limit(available, headroom) == expected
    assert dp.calculate_safe_limit(headroom_ratio=headroom, available_bytes=available) == expected


# ------------------------------------------------------------------ decide_allocation_strategy


def test_decide_fixed_results_are_shared_objects():
    nomem = dp.decide_allocation_strategy(0, 0, 0.1, True)
    fits = dp.decide_allocation_strategy(2000, 4000, 0.5, False)
    cpu = dp.decide_allocation_strategy(10000, 4000, 0.5, False)
    assert nomem == (2, 0, 1, "No GPU memory available")
    assert fits == (0, 0, 1, "Allocation fits in GPU memory")
    assert cpu == (2, 0, 1, "Operation not chunkable, falling back to CPU")
    assert dp.decide_allocation_strategy(5, 1, 0.5, True) is nomem  # safe limit truncates to 0
    assert dp.decide_allocation_strategy(0, 4000, 0.5, True) is fits
    assert dp.decide_allocation_strategy(10000, 4000, 0.9, 0) is cpu


@pytest.mark.parametrize("args, expected", [
    ((10000, 4000, 0.5, True), (1, 2000, 5, "Chunking into 5 GPU passes")),
    ((10001, 4000, 0.5, True), (1, 2000, 6, "Chunking into 6 GPU passes")),
    ((10000, 4000, 0.5, "yes"), (1, 2000, 5, "Chunking into 5 GPU passes")),
    ((2001, 4000, 0.5, [0]), (1, 2000, 2, "Chunking into 2 GPU passes")),
    ((MAX64, 1, 0.0, True), (1, 1, MAX64, f"Chunking into {MAX64} GPU passes")),
    # the count is a double quotient: exact integer division would give ...325
    ((2**60, 3, 0.0, True), (1, 3, 384307168202282304, "Chunking into 384307168202282304 GPU passes")),
])
def test_decide_chunked(args, expected):
    assert dp.decide_allocation_strategy(*args) == expected


def test_decide_tests_chunkability_only_when_needed():
    calls = []

    class Flag:
        def __init__(self, value):
            self.value = value

        def __bool__(self):
            calls.append(self.value)
            if self.value is None:
                raise RuntimeError("no answer")
            return self.value

    assert dp.decide_allocation_strategy(100, 4000, 0.5, Flag(None))[0] == 0
    assert dp.decide_allocation_strategy(100, 0, 0.5, Flag(None))[0] == 2
    assert calls == []
    assert dp.decide_allocation_strategy(10000, 4000, 0.5, Flag(True))[0] == 1
    assert calls == [True]
    raises(RuntimeError, "no answer", dp.decide_allocation_strategy, 10000, 4000, 0.5, Flag(None))


# ------------------------------------------------------------------ pressure and headroom


@pytest.mark.parametrize("used, total, expected", [
    (50, 200, 0.25), (300, 200, 1.0), (5, 0, 1.0), (0, 0, 1.0), (0, 10, 0.0), (1, 3, 1 / 3),
    (MAX64, MAX64 - 1, 1.0),
])
def test_memory_pressure(used, total, expected):
    r = dp.calculate_memory_pressure(used, total)
    assert type(r) is float and r == expected


@pytest.mark.parametrize("args, expected", [
    ((0.9,), 0.8), ((0.7,), 0.6), ((0.65,), 0.575), ((0.5,), 0.5), ((0.2,), 0.4), ((0.2, 0.35), 0.3),
    ((0.4, 0.9), 0.8), ((0.4, 0.1), 0.3),
    ((0.8,), (0.8 - 0.5) * 0.5 + 0.5), ((0.6,), 0.5), ((0.3,), 0.4), ((0.61, 0.2), 0.3),
    ((INF,), 0.8), ((-INF,), 0.4), ((1, 0), 0.8), ((0.7, 0.75), 0.8), ((0.7, 0.7), (0.7 - 0.5) * 0.5 + 0.7), ((0.1, 0.45), 0.45 - 0.1),
])
def test_recommend_headroom(args, expected):
    r = dp.recommend_headroom(*args)
    assert type(r) is float and r == expected


@pytest.mark.parametrize("pressure, base, expected", [
    (NAN, 0.5, 0.8),  # unknown pressure: the most cautious headroom
    (NAN, 0.1, 0.8),
    (0.2, NAN, 0.3),  # low pressure: a base that is not above 0.3 (NaN included) gives 0.3
    (0.5, NAN, 0.8),
    (0.7, NAN, 0.8),
    (0.9, NAN, 0.8),
    (0.5, INF, 0.8),
    (0.5, -INF, 0.3),
])
def test_recommend_headroom_nan_and_infinities(pressure, base, expected):
    assert dp.recommend_headroom(pressure, base) == expected


# ------------------------------------------------------------------ calculate_optimal_chunks


@pytest.mark.parametrize("args, expected", [
    ((10000, 4000, 0.5), 5),
    ((0, 4000, 0.5), 1),
    ((10000, 0, 0.5), 1000),
    ((10**9, 1000, 0.0, 1, 100), 100),
    ((10000, 4000, 0.5, 10, 1000), 10),
    ((10000, 4000, 0.5, 10, 3), 10),  # the minimum is tested first
    ((10001, 4000, 0.5), 6),
    ((10000, 1, 0.5, 1, 7), 7),  # safe limit 0: max_chunks, even below min_chunks
    ((10000, 0, 0.5, 50, 7), 7),
    ((0, 4000, 0.5, 0, 10), 0),
    ((0, 4000, 0.5, -5, 10), 0),
    # ratios of 2**31 or more count as 2147483647
    ((2**31, 1, 0.0, 1, 2**31 - 1), 2**31 - 1),
    ((MAX64, 1, 0.0, 1, 2**31 - 1), 2**31 - 1),
    ((MAX64, 1, 0.0), 1000),
    ((MAX64, 1, 0.0, -2**31, -5), -5),
    ((2**31 - 1, 1, 0.0, 1, 2**31 - 1), 2**31 - 1),
    ((2**31 - 2, 1, 0.0, 1, 2**31 - 1), 2**31 - 2),
])
def test_optimal_chunks(args, expected):
    assert dp.calculate_optimal_chunks(*args) == expected


def test_optimal_chunks_keywords_and_ranges():
    assert dp.calculate_optimal_chunks(10000, 4000, 0.5, max_chunks=3) == 3
    assert dp.calculate_optimal_chunks(headroom_ratio=0.5, available_bytes=4000, total_bytes=1, min_chunks=2) == 2
    raises(OverflowError, "value too large to convert to int", dp.calculate_optimal_chunks, 1, 1, 0.5, 2**31)
    raises(OverflowError, "value too large to convert to int", dp.calculate_optimal_chunks, 1, 1, 0.5, 1, -2**31 - 1)


# ------------------------------------------------------------------ compute_chunk_shapes


@pytest.mark.parametrize("args, expected", [
    (((10, 4), 8, 100), [(3, 4), (3, 4), (3, 4), (1, 4)]),
    (((10,), 4, 8), [(2,)] * 5),
    (((5, 100), 8, 10), [(1, 100)] * 5),
    (((0, 3), 8, 100), []),
    (((-4, 3), 8, 100), []),
    (((7,), 1, 7), [(7,)]),
    (((7,), 1, 3), [(3,), (3,), (1,)]),
    (((7, 2, 3), 2, 24), [(2, 2, 3)] * 3 + [(1, 2, 3)]),
    (((3, 5), 4, 19), [(1, 5)] * 3),  # max // row == 0: one row per chunk
    # a zero-byte row: every row in one chunk
    (((6, 0), 8, 1), [(6, 0)]),
    (((6, 4, 0, 9), 8, 1), [(6, 4, 0, 9)]),
    # a row size beyond 2**64 saturates instead of wrapping (2**32 * 2**32 would wrap to 0,
    # 2**32 * (2**32 + 1) to 2**32)
    (((3, 2**32, 2**32), 1, MAX64), [(1, 2**32, 2**32)] * 3),
    (((3, 2**32, 2**32 + 1), 1, 2**40), [(1, 2**32, 2**32 + 1)] * 3),
    # 2**31 rows per chunk or more: one chunk of every row
    (((2**31 - 1,), 1, MAX64), [(2**31 - 1,)]),
    (((5,), 1, 2**31), [(5,)]),
])
def test_chunk_shapes(args, expected):
    assert dp.compute_chunk_shapes(*args) == expected


def test_chunk_shapes_keep_shape_objects():
    shape = ()
    out = dp.compute_chunk_shapes(shape, 8, 100)
    assert out == [()] and out[0] is shape

    class Shape(tuple):
        pass

    sub = Shape(())
    assert dp.compute_chunk_shapes(sub, 8, 100)[0] is sub
    # later dimensions are carried over as given; each chunk is its own tuple
    big = 2**40
    out = dp.compute_chunk_shapes((4, big, True), 1, 2 * big)
    assert out == [(2, big, True), (2, big, True)]
    assert out[0][1] is big and out[0][2] is True
    assert out[0] is not out[1]
    assert dp.compute_chunk_shapes(Shape((4, 2)), 1, 4) == [(2, 2), (2, 2)]


@pytest.mark.parametrize("args, exc, text", [
    (((10, 4), 0, 100), ValueError, "element_size must be positive"),
    (((10, 4), -3, 100), ValueError, "element_size must be positive"),
    (((10, 4), 8, 0), ValueError, "max_chunk_bytes must be positive"),
    ((None, 8, 100), TypeError, "object of type 'NoneType' has no len()"),
    # the value checks come before the missing shape
    ((None, 0, 100), ValueError, "element_size must be positive"),
    ((None, 8, 0), ValueError, "max_chunk_bytes must be positive"),
    (([10, 4], 0, 0), TypeError, "Argument 'shape' has incorrect type (expected tuple, got list)"),
    (("ab", 1, 1), TypeError, "Argument 'shape' has incorrect type (expected tuple, got str)"),
    (((10, -4), 8, 100), OverflowError, "can't convert negative value to uint64_t"),
    (((10, 4, "x"), 8, 100), TypeError, "an integer is required"),
    # later dimensions are converted before the first one
    ((("x", -1), 8, 100), OverflowError, "can't convert negative value to uint64_t"),
    (((2**31, 4), 8, 100), OverflowError, "value too large to convert to int"),
    ((("x",), 8, 100), TypeError, "an integer is required"),
    (((4,), 2**31, 100), OverflowError, "value too large to convert to int"),
    (((4,), 8, -1), OverflowError, "can't convert negative value to uint64_t"),
])
def test_chunk_shapes_errors(args, exc, text):
    raises(exc, text, dp.compute_chunk_shapes, *args)


# ------------------------------------------------------------------ is_oom_error


@pytest.mark.parametrize("message, type_name, expected", [
    ("CUDA out of memory. Tried to allocate 2 GiB", "RuntimeError", True),
    ("cuda OUT OF MEMORY", "", True),
    ("Out Of Memory", "x", True),
    ("", "OutOfMemoryError", True),
    ("", "torch.cuda.OutOfMemoryError", True),
    ("cudaMalloc failed: memory exhausted", "RuntimeError", True),
    ("Allocation failed", "RuntimeError", True),
    ("could not allocate: FAILED", "E", True),
    ("insufficient memory for buffer", "E", True),
    ("GPU memory low", "Warning", True),
    ("cuda error", "RuntimeError", False),
    ("GPU fault", "RuntimeError", False),
    ("", "", False),
    ("out of memory", None, True),
    ("outofmemoryerror", "E", False),  # only the type is searched for this one
    ("allocation", "E", False),
    ("memory", "CudaError", False),  # the type is searched for nothing else
    ("outofmemory", "E", False),
    # Unicode lower-casing
    ("ÇUDA MEMORY", "E", False),
    ("Ünïcode: CUDA MEMORY", "E", True),
    ("ＧＰＵ memory", "E", False),
    ("Kernel: GPU MEMORY ∞", "E", True),
    ("x" * 1000 + "OUT OF MEMORY", "E", True),
    ("x" * 1000 + "é out of memorz", "E", False),
    ("é", "OUTOFMEMORYERROR", True),
    ("é", "OUTOFMEMORYERRÖR", False),
    # lone surrogates, as text decoded with surrogateescape carries them
    (b"CUDA out of memory \xff".decode("utf-8", "surrogateescape"), "RuntimeError", True),
    ("x", "\udc80OutOfMemoryError", True),
    ("\udcff", "", False),
    ("\ud800GPU\udfff MEMORY", "E", True),
    ("c\udcffuda memory", "E", False),
])
def test_is_oom_error(message, type_name, expected):
    assert dp.is_oom_error(message, type_name) is expected


def test_is_oom_error_none_and_types():
    # None counts as empty text
    assert dp.is_oom_error(None, "OutOfMemoryError") is True
    assert dp.is_oom_error(None, None) is False
    assert dp.is_oom_error(error_type=None, error_message="GPU memory") is True
    raises(TypeError, "Argument 'error_message' has incorrect type (expected str, got bytes)",
           dp.is_oom_error, b"out of memory", "E")
    raises(TypeError, "Argument 'error_type' has incorrect type (expected str, got int)",
           dp.is_oom_error, "x", 3)

    class Text(str):
        def lower(self):
            return "out of memory"

    # lower-casing is the Unicode rule, not an overridable method
    assert dp.is_oom_error(Text("CUDA MEMORY"), "E") is True
    assert dp.is_oom_error(Text("fine"), Text("e")) is False


# ------------------------------------------------------------------ chunkable operations and score

CHUNKABLE = ["zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
             "random.standard_normal", "random.uniform", "arange", "linspace"]
NON_CHUNKABLE = ["matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals", "solve", "inv", "sort",
                 "argsort"]
NEITHER = [None, "Zeros", "random.normal", "", "zeros ", "linspace\0", "random", "ZEROS"]


@pytest.mark.parametrize("name", CHUNKABLE + NON_CHUNKABLE + NEITHER)
def test_is_chunkable_operation(name):
    assert dp.is_chunkable_operation(name) is (name in CHUNKABLE)
    assert dp.is_chunkable_operation(operation=name) is (name in CHUNKABLE)


@pytest.mark.parametrize("name", CHUNKABLE + NON_CHUNKABLE + NEITHER)
def test_score_operation_factor(name):
    factor = 0.9 if name in CHUNKABLE else 0.7 if name in NON_CHUNKABLE else 0.5
    # data filling 80% of the safe limit (1000): memory score 1.0
    assert dp.score_gpu_suitability(800, name, 2000, 0.5) == factor


def test_operation_names_use_set_semantics():
    class Alias(str):
        def __hash__(self):
            return hash("zeros")

        def __eq__(self, other):
            return other == "zeros"

    assert dp.is_chunkable_operation(Alias("anything")) is True
    assert dp.score_gpu_suitability(800, Alias("anything"), 2000, 0.5) == 0.9

    class Broken(str):
        def __hash__(self):
            raise KeyError("no hash")

    raises(KeyError, "'no hash'", dp.is_chunkable_operation, Broken("zeros"))
    raises(TypeError, "Argument 'operation' has incorrect type (expected str, got int)", dp.is_chunkable_operation, 1)
    raises(TypeError, "Argument 'operation_type' has incorrect type (expected str, got list)",
           dp.score_gpu_suitability, 1, ["zeros"], 1, 0.5)


@pytest.mark.parametrize("args, expected", [
    ((800, "zeros", 2000, 0.5), 0.9),
    ((400, "matmul", 2000, 0.5), 0.35),
    ((4000, "custom", 2000, 0.5), 0.125),
    ((0, "zeros", 2000, 0.5), 0.0),
    ((100, "zeros", 0, 0.5), 0.0),
    ((1000, "zeros", 2000, 0.5), 0.9),  # data equal to the limit: capped
    ((1001, None, 2000, 0.5), 0.5 * (1000 / 1001)),
    ((500, None, 2000, 0.5), 0.5 * (500 / (1000 * 0.8))),
    ((3, "dot", 1000, NAN), 0.7 * (3 / (10 * 0.8))),  # NaN headroom: the limit of 0.99 headroom
    ((MAX64, "dot", MAX64, 0.0), 0.7),
])
def test_score(args, expected):
    r = dp.score_gpu_suitability(*args)
    assert type(r) is float and r == expected


# ------------------------------------------------------------------ binding and conversion


@pytest.mark.parametrize("name, args, text", [
    ("estimate_allocation_bytes", (), "estimate_allocation_bytes() takes at least 2 positional arguments (0 given)"),
    ("estimate_allocation_bytes", ((1,), 1, 1.0, 4),
     "estimate_allocation_bytes() takes at most 3 positional arguments (4 given)"),
    ("calculate_safe_limit", (1,), "calculate_safe_limit() takes exactly 2 positional arguments (1 given)"),
    ("decide_allocation_strategy", (1, 2, 0.5),
     "decide_allocation_strategy() takes exactly 4 positional arguments (3 given)"),
    ("calculate_memory_pressure", (1, 2, 3),
     "calculate_memory_pressure() takes exactly 2 positional arguments (3 given)"),
    ("recommend_headroom", (), "recommend_headroom() takes at least 1 positional argument (0 given)"),
    ("recommend_headroom", (1, 2, 3), "recommend_headroom() takes at most 2 positional arguments (3 given)"),
    ("calculate_optimal_chunks", (1, 2), "calculate_optimal_chunks() takes at least 3 positional arguments (2 given)"),
    ("calculate_optimal_chunks", (1, 2, 3, 4, 5, 6),
     "calculate_optimal_chunks() takes at most 5 positional arguments (6 given)"),
    ("compute_chunk_shapes", ((1,), 1), "compute_chunk_shapes() takes exactly 3 positional arguments (2 given)"),
    ("is_oom_error", ("x",), "is_oom_error() takes exactly 2 positional arguments (1 given)"),
    ("is_chunkable_operation", (), "is_chunkable_operation() takes exactly 1 positional argument (0 given)"),
    ("is_chunkable_operation", ("a", "b"), "is_chunkable_operation() takes exactly 1 positional argument (2 given)"),
    ("score_gpu_suitability", (1, "x", 1),
     "score_gpu_suitability() takes exactly 4 positional arguments (3 given)"),
])
def test_argument_counts(name, args, text):
    raises(TypeError, text, getattr(dp, name), *args)


def test_keyword_errors():
    raises(TypeError, "calculate_safe_limit() got an unexpected keyword argument 'headroom'",
           dp.calculate_safe_limit, 1, 0.5, headroom=0.5)
    # a missing argument is reported before an unknown keyword
    raises(TypeError, "calculate_safe_limit() takes exactly 2 positional arguments (1 given)",
           dp.calculate_safe_limit, 1, headroom=0.5)
    raises(TypeError, "calculate_safe_limit() got multiple values for keyword argument 'available_bytes'",
           dp.calculate_safe_limit, 1, 0.5, available_bytes=2)
    raises(TypeError, "calculate_safe_limit() takes exactly 2 positional arguments (0 given)",
           dp.calculate_safe_limit, headroom_ratio=0.5)
    raises(TypeError, "recommend_headroom() takes at least 1 positional argument (0 given)",
           dp.recommend_headroom, base_headroom=0.5)


@pytest.mark.parametrize("fn, args, exc, text", [
    (dp.calculate_safe_limit, (-1, 0.5), OverflowError, "can't convert negative value to uint64_t"),
    (dp.calculate_safe_limit, ("1", 0.5), TypeError, "an integer is required"),
    (dp.calculate_safe_limit, (None, 0.5), TypeError, "an integer is required"),
    (dp.calculate_safe_limit, (2**64, 0.5), OverflowError, "int too big to convert"),
    (dp.calculate_safe_limit, (1, "0.5"), TypeError, "must be real number, not str"),
    (dp.calculate_memory_pressure, (1, -2), OverflowError, "can't convert negative value to uint64_t"),
    (dp.decide_allocation_strategy, (1, -1, 0.5, True), OverflowError, "can't convert negative value to uint64_t"),
    (dp.recommend_headroom, (None,), TypeError, "must be real number, not NoneType"),
    (dp.score_gpu_suitability, (-1, None, 1, 0.5), OverflowError, "can't convert negative value to uint64_t"),
    (dp.calculate_optimal_chunks, (1, 1, 0.5, "2"), TypeError, "an integer is required"),
])
def test_conversion_errors(fn, args, exc, text):
    raises(exc, text, fn, *args)


def test_numeric_conversions():
    class Index:
        def __index__(self):
            return 1

    class Bad:
        def __int__(self):
            return 1.5

    assert dp.calculate_safe_limit(1000.9, 0) == 1000  # a float byte count truncates
    assert dp.calculate_safe_limit(True, 0) == 1
    assert dp.calculate_safe_limit(1000, Index()) == 10  # __index__ serves a double parameter
    assert dp.recommend_headroom(1) == 0.8
    raises(TypeError, "__int__ returned non-int (type float)", dp.calculate_memory_pressure, Bad(), 1)


def test_functions_pickle_by_name():
    assert pickle.loads(pickle.dumps(dp.compute_chunk_shapes)) is dp.compute_chunk_shapes

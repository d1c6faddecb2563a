"""orvane.gpu.devplan against its plain-Python transcription (tests/devplan_reference.py)."""

import importlib.util
import pathlib

from run import Bench

REFERENCE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "devplan_reference.py"


def _reference():
    spec = importlib.util.spec_from_file_location("devplan_reference", REFERENCE)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def setup():
    from orvane.gpu import devplan

    ns = {
        "shape": (1000, 1000, 3),
        "big": (1000, 64),
        "msg": "CUDA error: unspecified launch failure",
        "oom": "CUDA out of memory. Tried to allocate 20.00 MiB",
        "typ": "RuntimeError",
    }
    # each function bound as a global, as the bare call is: no attribute lookup in the timing
    ref = _reference()
    for name in FUNCTIONS:
        ns["n_" + name] = getattr(devplan, name)
        ns["r_" + name] = getattr(ref, name)
    return ns


FUNCTIONS = [
    "estimate_allocation_bytes", "calculate_safe_limit", "decide_allocation_strategy", "calculate_memory_pressure",
    "recommend_headroom", "calculate_optimal_chunks", "compute_chunk_shapes", "is_oom_error",
    "is_chunkable_operation", "score_gpu_suitability",
]


def pair(name, call, max_x_bare=None, min_speedup=5):
    return Bench(f"devplan.{name}", "n_" + call, setup, "r_" + call, max_x_bare=max_x_bare, min_speedup=min_speedup)


def benches():
    return [
        pair("estimate_allocation_bytes", "estimate_allocation_bytes(shape, 8, 1.2)", 3),
        pair("calculate_safe_limit", "calculate_safe_limit(8000000000, 0.2)", 3),
        pair("decide_allocation_strategy fits", "decide_allocation_strategy(2000, 4000, 0.5, True)", 3),
        pair("decide_allocation_strategy chunked", "decide_allocation_strategy(10001, 4000, 0.5, True)", 3),
        pair("calculate_memory_pressure", "calculate_memory_pressure(50, 200)", 3),
        pair("recommend_headroom", "recommend_headroom(0.65)", 3),
        pair("calculate_optimal_chunks", "calculate_optimal_chunks(10000, 4000, 0.5)", 3),
        pair("compute_chunk_shapes 4 chunks", "compute_chunk_shapes((10, 4), 8, 100)"),
        pair("compute_chunk_shapes 1000 chunks", "compute_chunk_shapes(big, 8, 512)", None, 3),
        pair("is_oom_error hit", "is_oom_error(oom, typ)", 3),
        pair("is_oom_error miss", "is_oom_error(msg, typ)", 3),
        pair("is_chunkable_operation", "is_chunkable_operation('linspace')", 3),
        pair("score_gpu_suitability", "score_gpu_suitability(400, 'matmul', 2000, 0.5)", 3),
    ]

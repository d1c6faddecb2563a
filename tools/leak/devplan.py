"""Leak cases for orvane.gpu.devplan."""

from leakcheck import expect
from orvane.gpu import devplan as m


class Flag:
    def __bool__(self):
        raise RuntimeError("no answer")


class Alias(str):
    def __hash__(self):
        return hash("zeros")

    def __eq__(self, other):
        return other == "zeros"


class Broken(str):
    def __hash__(self):
        raise KeyError("no hash")


def cases():
    big = 2**40
    long_text = "x" * 600 + "CUDA MEMORY"
    # strings made here, not interned constants: counted objects
    oom_type = "".join(["OutOfMemory", "Error"])
    empty_ish = " " * 3
    linspace = "".join(["lin", "space"])
    unknown = "".join(["un", "known"])
    yield "estimate", lambda: m.estimate_allocation_bytes((1000, 1000), 8)
    yield "estimate overhead", lambda: m.estimate_allocation_bytes((3, 4), 8, overhead_factor=1.5)
    yield "estimate saturated", lambda: m.estimate_allocation_bytes((2**31 - 1, 2**31 - 1), 4)
    yield "estimate beyond 2**64", lambda: m.estimate_allocation_bytes((2**30, 2**30, 4), 1, 8.0)
    yield "estimate list", expect(TypeError, m.estimate_allocation_bytes, [1000], 8.5)
    yield "estimate None", expect(TypeError, m.estimate_allocation_bytes, None, 8.5)
    yield "estimate negative element", expect(ValueError, m.estimate_allocation_bytes, (1,), -8)
    yield "estimate bad dim", expect(TypeError, m.estimate_allocation_bytes, (1000, "x y"), 8)
    yield "estimate dim range", expect(OverflowError, m.estimate_allocation_bytes, (2**31,), 8)
    yield "estimate huge dim", expect(OverflowError, m.estimate_allocation_bytes, (2**80,), 8)
    yield "estimate bad factor", expect(TypeError, m.estimate_allocation_bytes, (1000,), 8, "x y")
    yield "estimate count", expect(TypeError, m.estimate_allocation_bytes, (1000,))
    yield "safe limit", lambda: m.calculate_safe_limit(2**64 - 1, 0.0)
    yield "safe limit keywords", lambda: m.calculate_safe_limit(headroom_ratio=0.2, available_bytes=1000)
    yield "safe limit negative", expect(OverflowError, m.calculate_safe_limit, -1, 0.5)
    yield "safe limit bad type", expect(TypeError, m.calculate_safe_limit, "1", 0.5)
    yield "safe limit bad keyword", expect(TypeError, m.calculate_safe_limit, 1, 0.5, x=1)
    yield "safe limit twice", expect(TypeError, m.calculate_safe_limit, 1, 0.5, available_bytes=1)
    yield "decide no memory", lambda: m.decide_allocation_strategy(0, 0, 0.1, True)
    yield "decide fits", lambda: m.decide_allocation_strategy(2000, 4000, 0.5, False)
    yield "decide cpu", lambda: m.decide_allocation_strategy(10000, 4000, 0.5, False)
    yield "decide chunked", lambda: m.decide_allocation_strategy(10001, 4000, 0.5, True)
    yield "decide bad flag", expect(RuntimeError, m.decide_allocation_strategy, 10001, 4000, 0.5, Flag())
    yield "decide count", expect(TypeError, m.decide_allocation_strategy, 1, 2, 0.5)
    yield "pressure", lambda: m.calculate_memory_pressure(5000, 20000)
    yield "pressure zero", lambda: m.calculate_memory_pressure(5000, 0)
    yield "pressure negative", expect(OverflowError, m.calculate_memory_pressure, 1000, -1000)
    yield "headroom", lambda: m.recommend_headroom(0.65)
    yield "headroom base", lambda: m.recommend_headroom(0.2, base_headroom=0.35)
    yield "headroom nan", lambda: m.recommend_headroom(float("nan"))
    yield "headroom bad", expect(TypeError, m.recommend_headroom, "0.5 ")
    yield "optimal chunks", lambda: m.calculate_optimal_chunks(10000, 4000, 0.5)
    yield "optimal chunks bounds", lambda: m.calculate_optimal_chunks(10000, 4000, 0.5, 10, 3)
    yield "optimal chunks no memory", lambda: m.calculate_optimal_chunks(10000, 0, 0.5)
    yield "optimal chunks range", expect(OverflowError, m.calculate_optimal_chunks, 1, 1, 0.5, 2**31)
    yield "optimal chunks count", expect(TypeError, m.calculate_optimal_chunks, 1, 1, 0.5, 1, 2, 3)
    yield "chunk shapes", lambda: m.compute_chunk_shapes((10, 400), 8, 10000)
    yield "chunk shapes 1-d", lambda: m.compute_chunk_shapes((1000,), 4, 800)
    yield "chunk shapes scalar", lambda: m.compute_chunk_shapes((), 8, 1000)
    yield "chunk shapes empty", lambda: m.compute_chunk_shapes((0, 300), 8, 1000)
    yield "chunk shapes big dims", lambda: m.compute_chunk_shapes((5, big, big), 1, 2**64 - 1)
    yield "chunk shapes zero row", lambda: m.compute_chunk_shapes((6, 0), 8.5, 1)
    yield "chunk shapes element", expect(ValueError, m.compute_chunk_shapes, (10, 400), 0, 1000)
    yield "chunk shapes limit", expect(ValueError, m.compute_chunk_shapes, (10, 400), 8, 0)
    yield "chunk shapes None", expect(TypeError, m.compute_chunk_shapes, None, 8, 1000)
    yield "chunk shapes list", expect(TypeError, m.compute_chunk_shapes, [1000], 8, 100)
    yield "chunk shapes negative dim", expect(OverflowError, m.compute_chunk_shapes, (10, -400), 8, 100)
    yield "chunk shapes first dim", expect(OverflowError, m.compute_chunk_shapes, (2**31, 4), 8, 100)
    yield "chunk shapes bad dim", expect(TypeError, m.compute_chunk_shapes, (10, "x y"), 8, 1000)
    yield "oom ascii", lambda: m.is_oom_error("CUDA out of memory", "RuntimeError")
    yield "oom type", lambda: m.is_oom_error(empty_ish, oom_type)
    yield "oom false", lambda: m.is_oom_error("GPU fault", "RuntimeError")
    yield "oom long", lambda: m.is_oom_error(long_text, "E")
    yield "oom unicode", lambda: m.is_oom_error("Ünïcode GPU MEMORY", "Érror")
    yield "oom surrogates", lambda: (m.is_oom_error("CUDA out of memory \udcff", "E"),
                                     m.is_oom_error("\udcff", "\udc80OutOfMemoryError"))
    yield "oom None", lambda: (m.is_oom_error(None, None), m.is_oom_error(None, oom_type))
    yield "oom bad type", expect(TypeError, m.is_oom_error, b"x y", "E")
    yield "oom count", expect(TypeError, m.is_oom_error, "x y")
    yield "chunkable", lambda: m.is_chunkable_operation(linspace)
    yield "chunkable None", lambda: (m.is_chunkable_operation(None), m.is_chunkable_operation(unknown))
    yield "chunkable alias", lambda: m.is_chunkable_operation(Alias("x"))
    yield "chunkable broken hash", expect(KeyError, m.is_chunkable_operation, Broken("x"))
    yield "chunkable bad type", expect(TypeError, m.is_chunkable_operation, 1.5)
    yield "chunkable keyword", expect(TypeError, m.is_chunkable_operation, "zeros", op=1.5)
    yield "score", lambda: m.score_gpu_suitability(400, "matmul", 2000, 0.5)
    yield "score unknown", lambda: m.score_gpu_suitability(4000, None, 2000, 0.5)
    yield "score no memory", lambda: m.score_gpu_suitability(100, "zeros", 0, 0.5)
    yield "score bad type", expect(TypeError, m.score_gpu_suitability, 1, 1, 1, 0.5)
    yield "score broken hash", expect(KeyError, m.score_gpu_suitability, 1, Broken("x"), 1, 0.5)
    yield "score negative", expect(OverflowError, m.score_gpu_suitability, 1, None, -1, 0.5)

# Type stubs for the extension module orvane.gpu.devplan.
# The docstrings are the module's own, written in by tools/stubdocs.py. Byte
# counts are unsigned 64-bit integers, dimensions and element sizes signed
# 32-bit, fractions floats.
"""GPU memory planning, chunking and suitability: stateless arithmetic for placing array operations on a GPU."""
import logging
from typing import Any, Final

# strategy codes: the first item of decide_allocation_strategy's result
GPU_DIRECT: Final = 0
GPU_CHUNKED: Final = 1
CPU_FALLBACK: Final = 2

def estimate_allocation_bytes(shape: tuple[int, ...], element_size: int, overhead_factor: float = 1.0) -> int:
    """Estimate the bytes an array of `shape` (a tuple of dimensions) with `element_size`-byte
    elements needs, multiplied by `overhead_factor` when that is above 1.0 (a factor of 1.0
    or less, or NaN, never reduces the estimate).

    A dimension of 0 or less gives 0. The product saturates at 9223372036854775807; a
    product with the overhead factor at or above 2**64 saturates at 2**64 - 1. An element
    size of 0 gives 0; a negative element size raises ValueError.
    """
def calculate_safe_limit(available_bytes: int, headroom_ratio: float) -> int:
    """The safe allocation limit: (1.0 - headroom_ratio) * available_bytes, truncated, with
    headroom_ratio clamped to 0.0 .. 0.99. A NaN headroom counts as 0.99, the most cautious
    limit; a product at or above 2**64 saturates at 2**64 - 1.
    """

# (strategy code, chunk size in bytes, chunk count, message)
def decide_allocation_strategy(
    requested_bytes: int, available_bytes: int, headroom_ratio: float, is_chunkable: object
) -> tuple[int, int, int, str]:
    """Choose how to place a request of requested_bytes: a tuple (strategy, chunk_bytes,
    chunk_count, message) with strategy GPU_DIRECT (0), GPU_CHUNKED (1) or CPU_FALLBACK (2).
    A chunked plan uses the safe limit as its chunk size and ceil(requested / limit) passes
    (computed in double precision; a count at or above 2**64 saturates at 2**64 - 1).
    is_chunkable is tested for truth only when the request does not fit.
    """
def calculate_memory_pressure(used_bytes: int, total_bytes: int) -> float:
    """used_bytes / total_bytes as a float clamped to 0.0 .. 1.0; 1.0 when total_bytes is 0."""
def recommend_headroom(current_pressure: float, base_headroom: float = 0.5) -> float:
    """The headroom fraction to use at the given memory pressure, within 0.3 .. 0.8: 0.8 above
    pressure 0.8, base raised by half the excess over 0.5 above 0.6, base above 0.3, and
    base - 0.1 (at least 0.3) otherwise. A NaN pressure is treated as the highest (0.8);
    a NaN base gives 0.3 at low pressure and 0.8 otherwise.
    """
def calculate_optimal_chunks(
    total_bytes: int, available_bytes: int, headroom_ratio: float, min_chunks: int = 1, max_chunks: int = 1000
) -> int:
    """The number of chunks for total_bytes under the safe limit of available_bytes:
    ceil(total / limit), at least min_chunks (tested first), at most max_chunks; max_chunks
    when the safe limit is 0. A ratio of 2**31 or more counts as 2147483647.
    """
def compute_chunk_shapes(shape: tuple[int, ...], element_size: int, max_chunk_bytes: int) -> list[tuple[int, ...]]:
    """Split `shape` along its first axis into chunk shapes of at most max_chunk_bytes each
    (a row larger than the limit still forms a chunk of one row); the last chunk holds the
    remainder. An empty shape gives [shape]; a first dimension of 0 or less gives [].
    The row size saturates at 2**64 - 1 instead of wrapping; rows of 0 bytes, and limits
    of 2**31 rows or more, put every row in one chunk.
    """
def is_oom_error(error_message: str, error_type: str) -> bool:
    """Whether an error report means the device ran out of memory, from the lower-cased
    message and type name. None for either counts as an empty text.
    """
def is_chunkable_operation(operation: str | None) -> bool:
    """Whether the named operation (exact, case-sensitive) may be split into chunks."""
def score_gpu_suitability(
    data_size_bytes: int, operation_type: str | None, available_gpu_memory: int, headroom_ratio: float
) -> float:
    """How well a workload suits the GPU, 0.0 .. 0.9: an operation factor (0.9 chunkable,
    0.7 known non-chunkable, 0.5 otherwise) times a memory score (full once the data fills
    80% of the safe limit, limit / data above it, 0.0 without memory).
    """

logger: logging.Logger
__test__: dict[str, Any]

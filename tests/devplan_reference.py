"""Plain-Python transcription of the orvane.gpu.devplan algorithms.

Used by the differential tests and the benchmarks. It takes arguments that are
already valid native values (ints in range, floats) and reproduces every
result bit for bit: each double operation is written in the same order as in
the native module, and every conversion of a double back to an integer
clamps the same way.
"""

import math

INT32_MAX = 2**31 - 1
INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1
TWO64 = 18446744073709551616.0
TWO31 = 2147483648.0

GPU_DIRECT = 0
GPU_CHUNKED = 1
CPU_FALLBACK = 2

NO_MEMORY = (2, 0, 1, "No GPU memory available")
FITS = (0, 0, 1, "Allocation fits in GPU memory")
NOT_CHUNKABLE = (2, 0, 1, "Operation not chunkable, falling back to CPU")

CHUNKABLE_OPERATIONS = frozenset({
    "zeros", "ones", "empty", "full", "random.randn", "random.rand", "random.random",
    "random.standard_normal", "random.uniform", "arange", "linspace",
})
NON_CHUNKABLE_OPERATIONS = frozenset({
    "matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig", "eigvals", "solve", "inv", "sort", "argsort",
})


def u64_sat(d):
    """A double truncated toward zero to unsigned 64 bits, saturating."""
    if not d >= 1.0:
        return 0
    if d >= TWO64:
        return UINT64_MAX
    return int(d)


def i32_sat(d):
    """A double truncated toward zero to signed 32 bits, saturating."""
    if not d >= 1.0:
        return 0
    if d >= TWO31:
        return INT32_MAX
    return int(d)


def safe_limit(available, h):
    if h != h:
        h = 0.99
    elif h < 0.0:
        h = 0.0
    elif h > 0.99:
        h = 0.99
    return u64_sat((1.0 - h) * float(available))


def ceil_ratio(a, b):
    return float(math.ceil(float(a) / float(b)))


def estimate_allocation_bytes(shape, element_size, overhead_factor=1.0):
    if shape is None:
        raise TypeError("object of type 'NoneType' has no len()")
    if element_size < 0:
        raise ValueError("element_size must not be negative")
    total = 1
    for d in shape:
        if d <= 0:
            return 0
        if total > INT64_MAX // d:
            return INT64_MAX
        total *= d
    if element_size > 0 and total > INT64_MAX // element_size:
        return INT64_MAX
    total *= element_size
    if overhead_factor > 1.0:
        total = u64_sat(float(total) * overhead_factor)
    return total


def calculate_safe_limit(available_bytes, headroom_ratio):
    return safe_limit(available_bytes, headroom_ratio)


def decide_allocation_strategy(requested_bytes, available_bytes, headroom_ratio, is_chunkable):
    s = safe_limit(available_bytes, headroom_ratio)
    if s == 0:
        return NO_MEMORY
    if s >= requested_bytes:
        return FITS
    if not is_chunkable:
        return NOT_CHUNKABLE
    count = u64_sat(ceil_ratio(requested_bytes, s))
    return (GPU_CHUNKED, s, count, "Chunking into " + str(count) + " GPU passes")


def calculate_memory_pressure(used_bytes, total_bytes):
    if total_bytes == 0:
        return 1.0
    p = float(used_bytes) / float(total_bytes)
    if p > 1.0:
        p = 1.0
    return p


def recommend_headroom(current_pressure, base_headroom=0.5):
    p = current_pressure
    b = base_headroom
    if p != p or p > 0.8:
        h = 0.8
    elif p > 0.6:
        h = (p - 0.5) * 0.5 + b
    elif p > 0.3:
        h = b
    else:
        h = b - 0.1
        if not h > 0.3:
            h = 0.3
    if h < 0.3:
        h = 0.3
    elif not h <= 0.8:
        h = 0.8
    return h


def calculate_optimal_chunks(total_bytes, available_bytes, headroom_ratio, min_chunks=1, max_chunks=1000):
    s = safe_limit(available_bytes, headroom_ratio)
    if s == 0:
        return max_chunks
    n = i32_sat(ceil_ratio(total_bytes, s))
    if n < min_chunks:
        return min_chunks
    if n > max_chunks:
        return max_chunks
    return n


def compute_chunk_shapes(shape, element_size, max_chunk_bytes):
    if element_size <= 0:
        raise ValueError("element_size must be positive")
    if max_chunk_bytes == 0:
        raise ValueError("max_chunk_bytes must be positive")
    if shape is None:
        raise TypeError("object of type 'NoneType' has no len()")
    if len(shape) == 0:
        return [shape]
    rest = shape[1:]
    row = element_size
    for d in rest:
        if d < 0:
            raise OverflowError("can't convert negative value to uint64_t")
        row = min(row * d, UINT64_MAX)
    if row == 0:
        k = INT32_MAX
    elif row > max_chunk_bytes:
        k = 1
    else:
        k = max_chunk_bytes // row
        if k == 0:
            k = 1
        k = min(k, INT32_MAX)
    m = shape[0]
    chunks = []
    while m > 0:
        n = min(m, k)
        chunks.append((n,) + rest)
        m -= n
    return chunks


def _lower(s):
    return "" if s is None else str.lower(s)


def is_oom_error(error_message, error_type):
    msg = _lower(error_message)
    if "out of memory" in msg:
        return True
    if "outofmemoryerror" in _lower(error_type):
        return True
    if "cuda" in msg and "memory" in msg:
        return True
    if "allocat" in msg and "failed" in msg:
        return True
    if "memory" in msg and "insufficient" in msg:
        return True
    if "gpu" in msg and "memory" in msg:
        return True
    return False


def is_chunkable_operation(operation):
    return operation in CHUNKABLE_OPERATIONS


def score_gpu_suitability(data_size_bytes, operation_type, available_gpu_memory, headroom_ratio):
    s = safe_limit(available_gpu_memory, headroom_ratio)
    d = float(data_size_bytes)
    if s == 0:
        mem = 0.0
    elif data_size_bytes <= s:
        mem = d / (float(s) * 0.8)
        if mem > 1.0:
            mem = 1.0
    else:
        mem = float(s) / d
    if operation_type in CHUNKABLE_OPERATIONS:
        factor = 0.9
    elif operation_type in NON_CHUNKABLE_OPERATIONS:
        factor = 0.7
    else:
        factor = 0.5
    return factor * mem

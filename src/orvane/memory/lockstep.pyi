# Type stubs for the extension module orvane.memory.lockstep.
# The docstrings are the module's own, written in by tools/stubdocs.py.
"""Atomic primitives: counters, a versioned slot, a stack, allocation statistics and a timer."""
import logging
from typing import Any, Final, Self, TypedDict, type_check_only

from typing_extensions import disjoint_base

# What LockFreeStatistics.get_snapshot returns: a plain dict with these keys,
# in this order.
@type_check_only
class StatisticsSnapshot(TypedDict):
    total_allocations: int
    total_deallocations: int
    current_allocations: int
    bytes_allocated: int
    bytes_reserved: int
    peak_allocations: int
    peak_bytes_allocated: int
    bucketed_allocations: int
    fallback_allocations: int
    # bucketed allocations as a percentage of all, one decimal: "25.0%"
    bucketed_allocation_ratio: str
    alignment_padding_bytes: int
    average_allocation_time_ns: float
    average_deallocation_time_ns: float
    allocation_mode: str

@disjoint_base
class AtomicCounter:
    """Lock-free signed 64-bit counter; every update is one atomic instruction."""
    def __new__(cls, initial_value: int = 0) -> Self: ...
    def load(self) -> int:
        """Atomically read the current value."""
    def store(self, value: int) -> None:
        """Atomically replace the value."""
    def increment(self, delta: int = 1) -> int:
        """Atomically add delta (default 1); return the new value."""
    def decrement(self, delta: int = 1) -> int:
        """Atomically subtract delta (default 1); return the new value."""
    def compare_and_swap(self, expected: int, new_value: int) -> bool:
        """Replace the value with new_value if it equals expected; return whether it did."""
    def fetch_and_add(self, delta: int) -> int:
        """Atomically add delta; return the value before the addition."""
    def py_load(self) -> int:
        """Atomically read the current value."""
    def py_store(self, value: int) -> None:
        """Atomically replace the value."""
    def py_increment(self, delta: int = 1) -> int:
        """Atomically add delta (default 1); return the new value."""
    def py_decrement(self, delta: int = 1) -> int:
        """Atomically subtract delta (default 1); return the new value."""
    def py_compare_and_swap(self, expected: int, new_value: int) -> bool:
        """Replace the value with new_value if it equals expected; return whether it did."""
    def py_fetch_and_add(self, delta: int) -> int:
        """Atomically add delta; return the value before the addition."""

class AtomicCounterWrapper:
    """Python wrapper of the native AtomicCounter, kept for backward compatibility."""
    _counter: AtomicCounter
    def __init__(self, initial_value: int = 0) -> None: ...
    def load(self) -> int: ...
    def store(self, value: int) -> None: ...
    def increment(self, delta: int = 1) -> int: ...
    def decrement(self, delta: int = 1) -> int: ...
    def compare_and_swap(self, expected: int, new_value: int) -> bool: ...
    def fetch_and_add(self, delta: int) -> int: ...

@disjoint_base
class AtomicPointer:
    """A slot holding one object (or nothing) with a version raised on every change, so that a change and its undoing can be told apart. Guarded by a per-instance lock."""
    def __new__(cls, initial_value: object = None) -> Self: ...
    def load(self) -> object | None:
        """Return the held object, or None when the slot is empty."""
    def store(self, value: object) -> None:
        """Put value in the slot (None empties it) and raise the version by 1."""
    def compare_and_swap(self, expected: object, new_value: object) -> bool:
        """If the slot holds the very object expected (None matches an empty slot), put new_value in it, raise the version by 1 and return True; otherwise return False."""
    def get_version(self) -> int:
        """Return the version: the number of changes made to the slot so far."""

@disjoint_base
class LockFreeStack:
    """A last-in-first-out stack of objects. Changes take a per-instance lock; size() is an atomic read that never waits for it."""
    # Arguments given to the constructor are accepted and ignored.
    def __new__(cls) -> Self: ...
    def push(self, item: object) -> None:
        """Push item (any object, None included) on top of the stack."""
    def pop(self) -> object | None:
        """Remove and return the most recently pushed item, or None when the stack is empty (a pushed None pops as None)."""
    def is_empty(self) -> bool:
        """Return True when the stack holds no item."""
    def size(self) -> int:
        """Return the approximate size: an atomic read without the lock, so a concurrent push or pop may or may not be counted yet."""

@disjoint_base
class LockFreeStatistics:
    """Allocation statistics recorded without a shared lock: twelve public AtomicCounter attributes, mirrored by private native atomics for the py_ operations."""
    # Arguments given to the constructor are accepted and ignored.
    def __new__(cls) -> Self: ...
    # Public counters: each starts as a new AtomicCounter(0). They may be
    # replaced by any object offering the same methods; deleting one sets None.
    total_allocations: AtomicCounter
    """Allocations recorded."""
    total_deallocations: AtomicCounter
    """Deallocations recorded."""
    current_allocations: AtomicCounter
    """Allocations minus deallocations."""
    bytes_allocated: AtomicCounter
    """Bytes currently allocated."""
    bytes_reserved: AtomicCounter
    """Bytes reserved (set by callers)."""
    peak_allocations: AtomicCounter
    """Highest current_allocations seen."""
    peak_bytes_allocated: AtomicCounter
    """Highest bytes_allocated seen."""
    bucketed_allocations: AtomicCounter
    """Allocations served from a size bucket."""
    fallback_allocations: AtomicCounter
    """Allocations served by the fallback path."""
    alignment_padding_bytes: AtomicCounter
    """Padding bytes added for alignment."""
    total_allocation_time_ns: AtomicCounter
    """Time spent allocating, nanoseconds."""
    total_deallocation_time_ns: AtomicCounter
    """Time spent deallocating, nanoseconds."""
    def record_allocation(self, size: int, is_bucketed: bool = True, padding: int = 0, time_ns: int = 0) -> None:
        """Record one allocation of size bytes on the public counters and raise the peaks."""
    def record_deallocation(self, size: int, time_ns: int = 0) -> None:
        """Record one deallocation of size bytes on the public counters (the peaks are not touched)."""
    def _update_peaks(self, current_allocs: int, current_bytes: int) -> None:
        """Raise peak_allocations to at least current_allocs and peak_bytes_allocated to at least current_bytes, by compare-and-swap."""
    def py_record_allocation(self, size: int, is_bucketed: bool, padding: int = 0, time_ns: int = 0) -> None:
        """Record one allocation on the private atomics (without the interpreter lock), then on the public total_allocations, current_allocations and bytes_allocated counters."""
    def py_record_deallocation(self, size: int, time_ns: int = 0) -> None:
        """Record one deallocation on the private atomics (without the interpreter lock), then on the public total_deallocations, current_allocations and bytes_allocated counters."""
    def get_snapshot(self) -> StatisticsSnapshot:
        """Return a dict of the public counters and the derived ratio and averages. Not atomic as a whole."""
    def reset(self) -> None:
        """Under the lock: zero the private atomics and store 0 in total_allocations, total_deallocations, current_allocations, bytes_allocated, bytes_reserved, peak_allocations and peak_bytes_allocated. The bucketed, fallback, padding and time counters keep their values."""

@disjoint_base
class PerformanceTimer:
    """High-resolution timer for performance measurement."""
    # Arguments given to the constructor are accepted and ignored.
    def __new__(cls) -> Self: ...
    def start(self) -> None:
        """Start (or restart) the timer at time.perf_counter_ns()."""
    def elapsed_ns(self) -> int:
        """Nanoseconds since start()."""
    def elapsed_us(self) -> float:
        """Microseconds since start(): self.elapsed_ns() / 1000.0."""
    def elapsed_ms(self) -> float:
        """Milliseconds since start(): self.elapsed_ns() / 1000000.0."""

logger: logging.Logger
NATIVE_ATOMICS_AVAILABLE: Final[bool]
__test__: dict[str, Any]

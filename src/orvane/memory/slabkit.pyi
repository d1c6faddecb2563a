# Type stubs for the extension module orvane.memory.slabkit.
# The docstrings are the module's own, written in by tools/stubdocs.py.
"""Slab headers with CRC-16, free-object bitmaps, size-class buckets and allocator statistics."""
import logging
from typing import Any, Literal, Self, TypedDict, overload, type_check_only

from typing_extensions import disjoint_base

# What FastStatsCollector.get_stats returns: a plain dict with these keys, in
# this order.
@type_check_only
class CollectorStats(TypedDict):
    total_allocations: int
    total_deallocations: int
    bucketed_allocations: int
    fallback_allocations: int
    # bucketed allocations as a percentage of all, one decimal: "12.5%"
    bucketed_allocation_ratio: str
    alignment_padding_bytes: int

@disjoint_base
class FastSlabHeaderOps:
    """One slab's header: size class, flags, generation, CRC-16 and a 64-bit free-object bitmap."""
    def __new__(cls, size_class_index: int, objects_per_slab: int) -> Self: ...
    def pack_header(self) -> bytes:
        """Pack header into bytes for storage."""
    def unpack_header(self, data: bytes) -> None:
        """Unpack header from bytes."""
    def py_is_object_free(self, object_index: int) -> bool:
        """Check if object at index is free (Python interface)."""
    def py_find_free_object(self) -> int:
        """Find first free object index (Python interface)."""
    def py_allocate_object_at(self, object_index: int) -> None:
        """Mark object as allocated (Python interface)."""
    def py_deallocate_object_at(self, object_index: int) -> None:
        """Mark object as free (Python interface)."""

@disjoint_base
class FastBucketAllocator:
    """Free block offsets kept in size-class buckets, with an exact push/pop and an aligned best fit."""
    def __new__(cls, bucket_size_step: int = 8, small_block_max: int = 256, medium_block_max: int = 4096) -> Self: ...
    def _init_buckets(self) -> None:
        """Initialize size-class buckets."""
    def add_to_bucket(self, offset: int, size: int) -> bool:
        """Add block to appropriate bucket."""
    def remove_from_bucket(self, size: int) -> int | None:
        """Remove block from appropriate bucket."""
    def find_best_fit_bucket(self, size: int, alignment: int) -> int | None:
        """Find best fit bucket for allocation."""

@disjoint_base
class FastStatsCollector:
    """Thread-safe allocation counters with a summary dictionary."""
    def __new__(cls) -> Self: ...
    def py_record_allocation(self, size: int, padding: int, is_bucketed: object) -> None:
        """Record allocation statistics (Python interface)."""
    def py_record_deallocation(self) -> None:
        """Record deallocation statistics (Python interface)."""
    def get_stats(self) -> CollectorStats:
        """Get statistics dictionary."""
    def reset_stats(self) -> None:
        """Reset all statistics."""

def fast_align_size(size: int, alignment: int) -> int:
    """Fast alignment calculation (Python interface)."""
def fast_get_bucket_size(size: int, step: int = 8) -> int:
    """Fast bucket size calculation (Python interface)."""
@overload
def fast_bitmap_operations(bitmap: int, index: int, operation: Literal["is_set"]) -> bool:
    """Fast bitmap operations (Python interface)."""
@overload
def fast_bitmap_operations(bitmap: int, index: int, operation: Literal["set", "clear", "find_first"]) -> int:
    """Fast bitmap operations (Python interface)."""
@overload
def fast_bitmap_operations(bitmap: int, index: int, operation: str | None) -> bool | int:
    """Fast bitmap operations (Python interface)."""
def fast_can_fit_aligned(block_offset: int, block_size: int, alloc_size: int, alignment: int) -> bool:
    """Fast alignment check with exclusive boundary (Python interface)."""

logger: logging.Logger
__test__: dict[str, Any]

# Type stubs for the extension module orvane.memory.blockfit.
# The docstrings are the module's own, written in by tools/stubdocs.py.
"""Free-block tree: a red-black tree of free memory blocks ordered by size, with best-fit search."""
from collections.abc import Callable
from types import GenericAlias
from typing import Any, Final, NotRequired, Self, TypedDict, type_check_only

from typing_extensions import disjoint_base

from orvane.memory.blockrec import MemoryBlock as MemoryBlock
from orvane.memory.lockstep import AtomicCounter as AtomicCounter

# False (and AtomicCounter None) when orvane.memory.lockstep could not be
# imported; trees then keep no sampling counters.
ATOMIC_AVAILABLE: Final[bool]

# What get_stats returns: a plain dict with these keys, in this order.
@type_check_only
class TreeStats(TypedDict):
    total_blocks: int
    total_insertions: int
    total_deletions: int
    total_searches: int
    bucket_hits: int
    tree_hits: int
    operation_count: int
    # present once reset_circuit_breaker has run
    circuit_breaker_trips: NotRequired[int]
    node_count: int
    height: int
    sampled_operations: int
    is_valid: bool

# The tree stores any object as a block (of a block it only uses equality);
# T is the type of the blocks, FastRedBlackTree[MemoryBlock]() at run time too.
# Unsubscripted, a tree holds objects.
@disjoint_base
class FastRedBlackTree[T = object]:
    """Index of free memory blocks ordered by size: a red-black tree with one node per size and a chain of equal-size blocks, best-fit searches without locking, and statistics."""
    def __new__(cls, sample_rate: int = 100) -> Self: ...
    @classmethod
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """Return types.GenericAlias(cls, item): the class subscripted for annotations, as list[int] is."""
    # A native function kept in the type that does not bind: callable on the
    # class or on an instance, like a static method.
    _sanitize_size: Callable[[int], int]
    """Validate size."""
    def insert(self, size: int, block: T) -> bool:
        """Store block under size (newer blocks of an existing size join its chain); return True."""
    # block is compared for equality only, so it may be of any type
    def delete(self, size: int, block: object) -> bool:
        """Remove the first block equal to block stored under size; return whether one was removed."""
    def clear(self) -> None:
        """Remove every block and start the statistics afresh."""
    def size(self) -> int:
        """Get total block count."""
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def find_best_fit(self, size: int, alignment: int = 1) -> T | None:
        """Return the block of the smallest stored size >= size (it stays stored), or None."""
    def find_all_exact(self, size: int) -> list[T]:
        """Return a new list of every block stored under exactly size."""
    # (stored size, block), or (None, None) when no block of at least size is stored
    def remove_ge(self, size: int) -> tuple[int, T] | tuple[None, None]:
        """Remove the best-fitting block for size; return (stored size, block), or (None, None)."""
    def get_size_distribution(self) -> dict[int, int]:
        """Get size distribution."""
    def get_stats(self) -> TreeStats:
        """Get tree statistics."""
    def reset_circuit_breaker(self) -> None:
        """Reset circuit breaker stats."""
    def get_statistics(self) -> dict[int, list[float]]:
        """Get timing statistics (empty for sampling mode)."""

__test__: dict[str, Any]

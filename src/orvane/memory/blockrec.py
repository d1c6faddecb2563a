"""Records of free memory blocks for the memory layer.

A ``MemoryBlock`` names a span of caller-managed memory: where it starts and
how many bytes it covers. Two records are equal when both fields are equal,
which is all the free-block tree asks of a stored block.
"""

from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class MemoryBlock:
    """A free block of caller-managed memory: its start offset and its size in bytes."""

    offset: int
    size: int

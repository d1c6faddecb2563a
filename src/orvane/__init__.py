"""orvane: the native core of a Python performance framework.

The speed-critical routines live in eight extension modules:

- ``orvane.memory.lockstep``: atomic counters, a versioned slot, a stack,
  allocation statistics and a timer
- ``orvane.memory.blockfit``: a red-black tree of free blocks with best fit
- ``orvane.memory.slabkit``: slab headers, size buckets, allocator statistics
- ``orvane.jit.hotgate``: the adaptive compile policy
- ``orvane.plugins.analyzer.poolsense``: the pool orchestrator's decisions
- ``orvane.gpu.devplan``: GPU memory planning and chunking
- ``orvane.monitoring.statfold``: counter aggregation
- ``orvane.native.hwprobe``: capability detection

``python -m orvane`` reports which of them import.
"""

__version__ = "0.1.0"

EXTENSION_MODULES = (
    "orvane.memory.lockstep",
    "orvane.memory.blockfit",
    "orvane.memory.slabkit",
    "orvane.jit.hotgate",
    "orvane.plugins.analyzer.poolsense",
    "orvane.gpu.devplan",
    "orvane.monitoring.statfold",
    "orvane.native.hwprobe",
)

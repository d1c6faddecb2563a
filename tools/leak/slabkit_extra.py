"""Leak cases for orvane.memory.slabkit that tools/leakcover.py found
missing: the pickling refusal of every extension type."""

from leakrefusal import pickling_cases
from orvane.memory import slabkit as m


def cases():
    yield from pickling_cases({"FastSlabHeaderOps": m.FastSlabHeaderOps(1, 8),
                               "FastBucketAllocator": m.FastBucketAllocator(),
                               "FastStatsCollector": m.FastStatsCollector()})

# Type stubs for the extension module orvane.monitoring.statfold.
# The docstrings are the module's own, written in by tools/stubdocs.py.
"""Counter aggregation: numbered counters with count, mean, variance, std, min and max."""
from typing import Any, Self, TypedDict, type_check_only

from typing_extensions import disjoint_base

# What CounterAggregator.get_stats returns: a plain dict with these keys, in
# this order. A counter without samples has min inf and max -inf.
@type_check_only
class CounterStats(TypedDict):
    count: int
    mean: float
    variance: float
    std: float
    min: float
    max: float

@disjoint_base
class CounterAggregator:
    """CounterAggregator(num_counters=1000)

    A fixed array of numbered counters (identifiers 0 to num_counters - 1), each folding float samples into count, sum, sum of squares, min and max, guarded by one lock.
    """
    def __new__(cls, num_counters: int = 1000) -> Self: ...
    def update(self, counter_id: int, value: float) -> None:
        """Record one sample `value` in counter `counter_id`."""
    def get_stats(self, counter_id: int) -> CounterStats:
        """Statistics of counter `counter_id`: a dict with count, mean, variance, std, min and max.

        The variance is the population variance from the raw sums, reported as computed (rounding can leave it slightly below 0.0; std is then 0.0). A counter without samples reports count 0, mean, variance and std 0.0, min inf and max -inf.
        """
    def reset(self, counter_id: int) -> None:
        """Forget every sample of counter `counter_id`."""
    def reset_all(self) -> None:
        """Forget every sample of every counter."""
    def get_all_stats(self) -> list[tuple[int, CounterStats]]:
        """[(counter_id, get_stats(counter_id)), ...] for every counter with samples, by identifier."""

def create_aggregator(num_counters: int = 1000) -> CounterAggregator:
    """Create a new CounterAggregator instance."""

__test__: dict[str, Any]

"""CounterAggregator against a pure-Python aggregator of the same algorithm."""

import math
import threading

from run import Bench


class PyAggregator:
    """The reference: a list of records guarded by a threading.Lock."""

    def __init__(self, num_counters=1000):
        self.num_counters = num_counters
        self._counters = [[0, 0.0, 0.0, math.inf, -math.inf] for _ in range(num_counters)]
        self._lock = threading.Lock()

    def update(self, counter_id, value):
        if counter_id < 0 or counter_id >= self.num_counters:
            raise IndexError(f"Counter ID {counter_id} out of range")
        value = float(value)
        with self._lock:
            r = self._counters[counter_id]
            r[0] += 1
            r[1] += value
            r[2] += value * value
            if value < r[3]:
                r[3] = value
            if value > r[4]:
                r[4] = value

    def get_stats(self, counter_id):
        if counter_id < 0 or counter_id >= self.num_counters:
            raise IndexError(f"Counter ID {counter_id} out of range")
        with self._lock:
            count, total, total_sq, lo, hi = self._counters[counter_id]
            if count == 0:
                return {"count": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": math.inf, "max": -math.inf}
            n = float(count)
            mean = total / n
            variance = (total_sq / n) - mean * mean
            return {"count": count, "mean": mean, "variance": variance,
                    "std": 0.0 if variance < 0 else math.sqrt(variance), "min": lo, "max": hi}

    def get_all_stats(self):
        return [(i, self.get_stats(i)) for i in range(self.num_counters) if self._counters[i][0] != 0]


def setup():
    from orvane.monitoring.statfold import CounterAggregator

    a, r = CounterAggregator(1000), PyAggregator(1000)
    for i in range(0, 1000, 10):
        for v in (1.0, 2.5, 4.0):
            a.update(i, v)
            r.update(i, v)
    return {"a": a, "r": r}


def benches():
    return [
        Bench("CounterAggregator.update", "a.update(7, 1.25)", setup, "r.update(7, 1.25)", min_speedup=4),
        Bench("CounterAggregator.get_stats", "a.get_stats(10)", setup, "r.get_stats(10)", min_speedup=4),
        Bench("CounterAggregator.get_all_stats (100 of 1000)", "a.get_all_stats()", setup, "r.get_all_stats()"),
    ]

"""Hotgate against a pure-Python transcription of the same policy.

Both read their metrics from the same store, whose get_metrics returns a
FunctionMetrics record.
"""

import logging
import threading
import time

from run import Bench

logger = logging.getLogger("bench.hotgate.reference")


class PyConfig:
    def __init__(self, initial_threshold=100, min_threshold=10, max_threshold=10000, learning_rate=0.1,
                 target_speedup=2.0):
        self.initial_threshold = initial_threshold
        self.min_threshold = min_threshold
        self.max_threshold = max_threshold
        self.learning_rate = learning_rate
        self.target_speedup = target_speedup


class PyPolicy:
    """The reference: the same decisions and learning rule, in Python."""

    def __init__(self, config=None):
        self.config = config if config is not None else PyConfig()
        self.thresholds = {}
        self._lock = threading.Lock()
        self.recompile_interval = 600.0

    @staticmethod
    def _check(func_id):
        if func_id is not None and type(func_id) is not str:
            raise TypeError(f"Argument 'func_id' has incorrect type (expected str, got {type(func_id).__name__})")

    def _get_threshold_fast(self, func_id):
        if func_id in self.thresholds:
            return self.thresholds[func_id]
        return self.config.initial_threshold

    def get_threshold(self, func_id):
        self._check(func_id)
        with self._lock:
            if func_id in self.thresholds:
                return self.thresholds[func_id]
            return self.config.initial_threshold

    def should_compile(self, func_id, telemetry_store):
        self._check(func_id)
        current_time = float(time.time())
        with self._lock:
            threshold = self._get_threshold_fast(func_id)
            metrics = telemetry_store.get_metrics(func_id)
            call_count = int(metrics.call_count)
            compile_count = int(metrics.compile_count)
            float(metrics.avg_speedup)
            last_compiled = float(getattr(metrics, "last_compiled", 0.0))
        if call_count < threshold:
            return False
        if compile_count == 0:
            return True
        if current_time - last_compiled < self.recompile_interval:
            return False
        return True

    def update(self, func_id, telemetry_store):
        self._check(func_id)
        with self._lock:
            metrics = telemetry_store.get_metrics(func_id)
            if metrics.compile_count == 0:
                return None
            current = self._get_threshold_fast(func_id)
            compile_count = int(metrics.compile_count)
            avg_speedup = float(metrics.avg_speedup)
            cfg = self.config
            divisor = cfg.target_speedup if cfg.target_speedup > 0.0 else 1.0
            step = -cfg.learning_rate if avg_speedup / divisor > 1.0 else cfg.learning_rate
            confidence = min(compile_count / 10.0, 1.0)
            value = (1.0 - confidence) * (step * current) + current
            if value < cfg.min_threshold:
                new = cfg.min_threshold
            elif value > cfg.max_threshold:
                new = cfg.max_threshold
            else:
                new = int(value)
            self.thresholds[func_id] = new
        logger.debug(f"Updated threshold for {func_id}: {current} -> {new} (speedup: {avg_speedup:.2f}x)")
        return None


class Store:
    """A telemetry store holding one FunctionMetrics record per function."""

    def __init__(self, records):
        self.records = records

    def get_metrics(self, func_id):
        return self.records[func_id]


def setup():
    from orvane.jit.hotgate import FunctionMetrics, Hotgate

    now = time.time()
    store = Store({
        "hot": FunctionMetrics(call_count=5000, compile_count=1, avg_speedup=3.0, last_compiled=now - 3600),
        "warm": FunctionMetrics(call_count=50),
        "tuned": FunctionMetrics(call_count=5000, compile_count=3, avg_speedup=1.5, last_compiled=now),
    })
    p, r = Hotgate(), PyPolicy()
    for policy in (p, r):
        policy.update("hot", store)  # one learned threshold, one function on the initial threshold
    return {"p": p, "r": r, "s": store}


def benches():
    return [
        Bench("Hotgate.get_threshold (learned)", "p.get_threshold('hot')", setup, "r.get_threshold('hot')",
              max_x_bare=7, min_speedup=3),
        Bench("Hotgate.get_threshold (initial)", "p.get_threshold('warm')", setup, "r.get_threshold('warm')",
              max_x_bare=7, min_speedup=3),
        Bench("Hotgate.should_compile (recompile allowed)", "p.should_compile('hot', s)", setup,
              "r.should_compile('hot', s)", max_x_bare=70, min_speedup=3),
        Bench("Hotgate.should_compile (below threshold)", "p.should_compile('warm', s)", setup,
              "r.should_compile('warm', s)", max_x_bare=70, min_speedup=3),
        Bench("Hotgate.update", "p.update('tuned', s)", setup, "r.update('tuned', s)", max_x_bare=70,
              min_speedup=3),
    ]

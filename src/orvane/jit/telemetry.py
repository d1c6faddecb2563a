"""Per-function telemetry for the JIT layer.

``TelemetryStore`` records, for every function id, how often the function was
called and for how long, how often it was compiled and when last, and the
speed-ups its compilations achieved. ``get_metrics(func_id)`` answers with a
``FunctionMetrics`` snapshot, which is what ``Hotgate.should_compile`` and
``Hotgate.update`` read::

    store = TelemetryStore()
    policy = get_hotgate()
    store.record_call("f", 0.4)
    if policy.should_compile("f", store):
        ...                                   # compile and measure
        store.record_compilation("f", speedup=2.7)
        policy.update("f", store)

Every method is safe to call from any thread: one lock guards all records.
Counts saturate at the largest value their metrics field holds (2**64 - 1
calls, 2**32 - 1 compilations) instead of wrapping.

Measurements and timestamps must be finite real numbers (``int``, ``float``
or another ``numbers.Real``): anything else raises ``TypeError`` (a ``bool``
too: a flag passed in the wrong place is not a number of seconds), and NaN,
an infinity or a value out of range raises ``ValueError``; nothing is
recorded then.
"""

import math
import numbers
import threading
import time

from orvane.jit.hotgate import FunctionMetrics

__all__ = ["TelemetryStore"]

_MAX_CALLS = 2**64 - 1
_MAX_COMPILES = 2**32 - 1


class _Record:
    __slots__ = ("call_count", "compile_count", "total_execution_time_ms", "speedup_sum", "speedup_samples",
                 "last_compiled")

    def __init__(self):
        self.call_count = 0
        self.compile_count = 0
        self.total_execution_time_ms = 0.0
        self.speedup_sum = 0.0
        self.speedup_samples = 0
        self.last_compiled = 0.0

    def avg_speedup(self):
        if self.speedup_samples == 0:
            return 1.0
        return self.speedup_sum / self.speedup_samples


def _finite(value, name, kind=""):
    """`value` as a float. It must be a real number other than a bool
    (TypeError) and finite, and positive or non-negative as `kind` says
    (ValueError)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    what = f"a finite {kind} number" if kind else "a finite number"
    try:
        number = float(value)
    except OverflowError:
        raise ValueError(f"{name} must be {what}, got a value beyond the float range") from None
    if (not math.isfinite(number) or (kind == "positive" and number <= 0.0)
            or (kind == "non-negative" and number < 0.0)):
        raise ValueError(f"{name} must be {what}, got {number!r}")
    return number


class TelemetryStore:
    """Thread-safe record of calls, execution time, compilations and speed-ups per function."""

    def __init__(self):
        self._lock = threading.Lock()
        self._records = {}

    def _record(self, func_id):
        record = self._records.get(func_id)
        if record is None:
            record = self._records[func_id] = _Record()
        return record

    def record_call(self, func_id, execution_time_ms=0.0):
        """Count one call of the function that ran for execution_time_ms milliseconds."""
        execution_time_ms = _finite(execution_time_ms, "execution_time_ms", "non-negative")
        with self._lock:
            record = self._record(func_id)
            record.call_count = min(record.call_count + 1, _MAX_CALLS)
            record.total_execution_time_ms += execution_time_ms

    def record_compilation(self, func_id, speedup=None, timestamp=None):
        """Count one compilation of the function, made at timestamp (default: time.time()).

        The timestamp is seconds on the clock of time.time(), a finite real
        number. A speedup given here is recorded as by record_speedup.
        """
        if speedup is not None:
            speedup = _finite(speedup, "speedup", "positive")
        when = time.time() if timestamp is None else _finite(timestamp, "timestamp")
        with self._lock:
            record = self._record(func_id)
            record.compile_count = min(record.compile_count + 1, _MAX_COMPILES)
            record.last_compiled = when
            if speedup is not None:
                record.speedup_sum += speedup
                record.speedup_samples += 1

    def record_speedup(self, func_id, speedup):
        """Record one measured speed-up of the compiled function; avg_speedup is their mean."""
        speedup = _finite(speedup, "speedup", "positive")
        with self._lock:
            record = self._record(func_id)
            record.speedup_sum += speedup
            record.speedup_samples += 1

    def get_metrics(self, func_id):
        """A FunctionMetrics snapshot of the function; all defaults for an unknown one."""
        with self._lock:
            record = self._records.get(func_id)
            if record is None:
                return FunctionMetrics()
            return FunctionMetrics(record.call_count, record.compile_count, record.avg_speedup(),
                                   record.total_execution_time_ms, record.last_compiled)

    def functions(self):
        """The ids of the functions that have records, in the order they were first seen."""
        with self._lock:
            return list(self._records)

    def forget(self, func_id):
        """Drop the records of one function (None is a function id like any other)."""
        with self._lock:
            self._records.pop(func_id, None)

    def reset(self):
        """Drop every record."""
        with self._lock:
            self._records.clear()

    def __repr__(self):
        with self._lock:
            n = len(self._records)
        return f"<{type(self).__name__} functions={n}>"

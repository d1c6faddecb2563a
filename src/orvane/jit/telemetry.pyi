# Type stubs for orvane.jit.telemetry, the JIT layer's per-function telemetry.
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
from orvane.jit.hotgate import FunctionMetrics

__all__ = ["TelemetryStore"]

class TelemetryStore:
    """Thread-safe record of calls, execution time, compilations and speed-ups per function."""
    def __init__(self) -> None: ...
    def record_call(self, func_id: str | None, execution_time_ms: float = 0.0) -> None:
        """Count one call of the function that ran for execution_time_ms milliseconds."""
    def record_compilation(
        self, func_id: str | None, speedup: float | None = None, timestamp: float | None = None
    ) -> None:
        """Count one compilation of the function, made at timestamp (default: time.time()).

        The timestamp is seconds on the clock of time.time(), a finite real
        number. A speedup given here is recorded as by record_speedup.
        """
    def record_speedup(self, func_id: str | None, speedup: float) -> None:
        """Record one measured speed-up of the compiled function; avg_speedup is their mean."""
    def get_metrics(self, func_id: str | None) -> FunctionMetrics:
        """A FunctionMetrics snapshot of the function; all defaults for an unknown one."""
    def functions(self) -> list[str | None]:
        """The ids of the functions that have records, in the order they were first seen."""
    def forget(self, func_id: str | None) -> None:
        """Drop the records of one function (None is a function id like any other)."""
    def reset(self) -> None:
        """Drop every record."""

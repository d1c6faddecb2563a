# Type stubs for the extension module orvane.jit.hotgate.
# The docstrings are the module's own, written in by tools/stubdocs.py.
"""Adaptive compile policy: learned per-function call-count thresholds for the JIT layer."""
import logging
import threading
from typing import Any, Protocol, Self, TypedDict, type_check_only

from typing_extensions import disjoint_base

@type_check_only
class _Metrics(Protocol):
    # What get_metrics(func_id) must answer with; last_compiled is optional
    # (a missing one counts as 0.0) and so is not part of the protocol.
    @property
    def call_count(self) -> int: ...
    @property
    def compile_count(self) -> int: ...
    @property
    def avg_speedup(self) -> float: ...

@type_check_only
class _TelemetryStore(Protocol):
    def get_metrics(self, func_id: str | None, /) -> _Metrics: ...

# What Hotgate.get_statistics returns: a plain dict with these keys, in this
# order. With no threshold learned yet: 0, then the configuration's initial,
# min and max thresholds; else the count, mean (a float), least and greatest
# of the learned thresholds.
@type_check_only
class PolicyStatistics(TypedDict):
    tracked_functions: int
    avg_threshold: float
    min_threshold: int
    max_threshold: int

@disjoint_base
class PolicyConfig:
    """Configuration for adaptive policy."""
    initial_threshold: int
    """Call-count threshold of a function for which no threshold has been learned yet."""
    min_threshold: int
    """Lower clamp of every learned threshold."""
    max_threshold: int
    """Upper clamp of every learned threshold."""
    learning_rate: float
    """Fraction of the current threshold by which one update moves it."""
    target_speedup: float
    """Speed-up factor that counts as a successful compilation."""
    def __new__(
        cls,
        initial_threshold: int = 100,
        min_threshold: int = 10,
        max_threshold: int = 10000,
        learning_rate: float = 0.1,
        target_speedup: float = 2.0,
    ) -> Self: ...

@disjoint_base
class FunctionMetrics:
    """Execution and compilation metrics of one function, as the telemetry store reports them."""
    call_count: int
    """Number of times the function has been called."""
    compile_count: int
    """Number of times the function has been compiled."""
    avg_speedup: float
    """Average speed-up obtained from compilation."""
    total_execution_time_ms: float
    """Total execution time in milliseconds."""
    last_compiled: float
    """Timestamp of last compilation (matches TelemetryStore interface)."""
    last_compile_time: float
    """Alias for last_compiled for backward compatibility."""
    # last_compiled, when given and not negative, wins over last_compile_time
    def __new__(
        cls,
        call_count: int = 0,
        compile_count: int = 0,
        avg_speedup: float = 1.0,
        total_execution_time_ms: float = 0.0,
        last_compile_time: float = 0.0,
        last_compiled: float = -1.0,
    ) -> Self: ...

@disjoint_base
class Hotgate:
    """Adaptive JIT threshold policy.

    Learns optimal compilation thresholds based on observed performance.
    Adapts per-function to workload characteristics.
    """
    # config: None for the defaults, a PolicyConfig (used as it is), or any
    # object whose threshold, learning_rate and target_speedup attributes are copied
    def __new__(cls, config: object = None) -> Self: ...
    @property
    def config(self) -> PolicyConfig:
        """Get policy configuration."""
    def get_threshold(self, func_id: str | None) -> int:
        """Get current threshold for function."""
    def should_compile(self, func_id: str | None, telemetry_store: _TelemetryStore) -> bool:
        """Decide whether a function should be compiled (or recompiled) now."""
    def update(self, func_id: str | None, telemetry_store: _TelemetryStore) -> None:
        """Update the function's threshold from the speed-up its compilations achieved."""
    def get_statistics(self) -> PolicyStatistics:
        """Get policy statistics."""

def create_policy_config(
    initial_threshold: int = 100,
    min_threshold: int = 10,
    max_threshold: int = 10000,
    learning_rate: float = 0.1,
    target_speedup: float = 2.0,
) -> PolicyConfig:
    """Provides a Python-friendly interface for creating config objects."""
def create_function_metrics(
    call_count: int = 0,
    compile_count: int = 0,
    avg_speedup: float = 1.0,
    total_execution_time_ms: float = 0.0,
    last_compile_time: float = 0.0,
) -> FunctionMetrics:
    """Provides a Python-friendly interface for creating metrics objects."""
def get_hotgate() -> Hotgate:
    """Get global adaptive policy instance."""
def reset_hotgate() -> None:
    """Reset the global adaptive policy instance.

    Useful for testing.
    """

_policy_lock: threading.Lock
logger: logging.Logger
__test__: dict[str, Any]

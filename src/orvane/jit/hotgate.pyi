# Type stubs for the extension module orvane.jit.hotgate.
# The docstrings live in the module itself.
import logging
import threading
from typing import Any, Protocol, Self, type_check_only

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

@disjoint_base
class PolicyConfig:
    initial_threshold: int
    min_threshold: int
    max_threshold: int
    learning_rate: float
    target_speedup: float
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
    call_count: int
    compile_count: int
    avg_speedup: float
    total_execution_time_ms: float
    last_compiled: float
    last_compile_time: float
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
    # config: None for the defaults, a PolicyConfig (used as it is), or any
    # object whose threshold, learning_rate and target_speedup attributes are copied
    def __new__(cls, config: object = None) -> Self: ...
    @property
    def config(self) -> PolicyConfig: ...
    def get_threshold(self, func_id: str | None) -> int: ...
    def should_compile(self, func_id: str | None, telemetry_store: _TelemetryStore) -> bool: ...
    def update(self, func_id: str | None, telemetry_store: _TelemetryStore) -> None: ...
    # tracked_functions, avg_threshold, min_threshold, max_threshold
    def get_statistics(self) -> dict[str, int | float]: ...

def create_policy_config(
    initial_threshold: int = 100,
    min_threshold: int = 10,
    max_threshold: int = 10000,
    learning_rate: float = 0.1,
    target_speedup: float = 2.0,
) -> PolicyConfig: ...
def create_function_metrics(
    call_count: int = 0,
    compile_count: int = 0,
    avg_speedup: float = 1.0,
    total_execution_time_ms: float = 0.0,
    last_compile_time: float = 0.0,
) -> FunctionMetrics: ...
def get_hotgate() -> Hotgate: ...
def reset_hotgate() -> None: ...

_policy_lock: threading.Lock
logger: logging.Logger
__test__: dict[str, Any]

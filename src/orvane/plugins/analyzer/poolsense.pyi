# Type stubs for the extension module orvane.plugins.analyzer.poolsense.
# The docstrings live in the module itself.
#
# The history parameters must be exact lists. Their entries are typed loosely
# because a list's item type is invariant: a list of (int, int) pairs is as
# welcome as one of (float, float) pairs.
import logging
from typing import Any, TypeAlias

# [(timestamp, metric), ...]: each entry a pair of numbers
_PerformanceHistory: TypeAlias = list[Any]
# [{"parallelization_potential": ..., "cpu_intensity": ..., "memory_intensity": ...}, ...]
_PatternHistory: TypeAlias = list[dict[str, Any]]
# [(timestamp, size), ...]: each entry a pair of numbers
_AllocationHistory: TypeAlias = list[Any]

def detect_performance_degradation(
    performance_history: _PerformanceHistory | None,
    baseline_performance: float,
    threshold: float,
    window_start_time: float,
) -> bool: ...
def calculate_performance_trend(performance_history: _PerformanceHistory | None, window_start_time: float) -> float: ...

# (changed, parallel_change, cpu_change, memory_change)
def detect_workload_characteristics_change(
    pattern_history: _PatternHistory, change_threshold: float = 0.3
) -> tuple[bool, float, float, float]: ...

# "mixed" for an empty window; None when None is the most frequent entry
def detect_dominant_pattern(patterns: list[str] | list[str | None], window_size: int = 5) -> str | None: ...
def is_adaptation_beneficial(
    current_pool: str | None,
    recommended_pool: str | None,
    recommendation_score: float,
    recommendation_confidence: float,
    current_performance_estimate: float,
    trigger_code: int,
    min_improvement_ratio: float = 1.1,
    min_confidence: float = 0.6,
) -> bool: ...
def should_skip_adaptation(last_adaptation_time: float, current_time: float, min_interval: float) -> bool: ...
def detect_memory_pressure(current_usage: float, peak_usage: float, pressure_threshold: float = 0.8) -> bool: ...
def detect_fragmentation_threshold(fragmentation_ratio: float, threshold: float = 0.3) -> bool: ...

# workload_changed is taken by its truth value
def calculate_adaptation_urgency(
    performance_degradation: float, memory_pressure: float, fragmentation_ratio: float, workload_changed: object
) -> float: ...
def score_pool_recommendation(
    workload_fit: float, memory_fit: float, thread_count_fit: float, historical_success_rate: float
) -> float: ...

# (predicted_allocations, predicted_total_bytes, confidence)
def predict_resource_requirements(
    allocation_history: _AllocationHistory, prediction_horizon_seconds: float
) -> tuple[int, int, float]: ...

logger: logging.Logger
__test__: dict[str, Any]

# Type stubs for the extension module orvane.plugins.analyzer.poolsense.
# The docstrings are the module's own, written in by tools/stubdocs.py.
#
# The history parameters must be exact lists. Their entries are typed loosely
# because a list's item type is invariant: a list of (int, int) pairs is as
# welcome as one of (float, float) pairs.
"""Decision algorithms of the adaptive pool orchestrator: performance and workload signals, and whether, when and how urgently to switch the memory pool."""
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
) -> bool:
    """Detect if performance has degraded significantly."""
def calculate_performance_trend(performance_history: _PerformanceHistory | None, window_start_time: float) -> float:
    """Trend coefficient (-1.0 to 1.0, negative = declining)"""

# (changed, parallel_change, cpu_change, memory_change)
def detect_workload_characteristics_change(
    pattern_history: _PatternHistory, change_threshold: float = 0.3
) -> tuple[bool, float, float, float]:
    """Compare the mean parallelization potential, CPU intensity and memory intensity of the last three workload samples with the three before; return (changed, parallel_change, cpu_change, memory_change), changed when any change exceeds change_threshold."""

# "mixed" for an empty window; None when None is the most frequent entry
def detect_dominant_pattern(patterns: list[str] | list[str | None], window_size: int = 5) -> str | None:
    """The most frequent pattern in the window"""
def is_adaptation_beneficial(
    current_pool: str | None,
    recommended_pool: str | None,
    recommendation_score: float,
    recommendation_confidence: float,
    current_performance_estimate: float,
    trigger_code: int,
    min_improvement_ratio: float = 1.1,
    min_confidence: float = 0.6,
) -> bool:
    """Determine if pool adaptation would be beneficial."""
def should_skip_adaptation(last_adaptation_time: float, current_time: float, min_interval: float) -> bool:
    """Adaptation cooldown"""
def detect_memory_pressure(current_usage: float, peak_usage: float, pressure_threshold: float = 0.8) -> bool:
    """True when current_usage / peak_usage exceeds pressure_threshold; False for a non-positive peak or a negative usage."""
def detect_fragmentation_threshold(fragmentation_ratio: float, threshold: float = 0.3) -> bool:
    """True when fragmentation_ratio exceeds threshold; False for a negative ratio."""

# workload_changed is taken by its truth value
def calculate_adaptation_urgency(
    performance_degradation: float, memory_pressure: float, fragmentation_ratio: float, workload_changed: object
) -> float:
    """Urgency score from 0.0 (no urgency) to 1.0 (critical)"""
def score_pool_recommendation(
    workload_fit: float, memory_fit: float, thread_count_fit: float, historical_success_rate: float
) -> float:
    """Combined score from 0.0 to 1.0"""

# (predicted_allocations, predicted_total_bytes, confidence)
def predict_resource_requirements(
    allocation_history: _AllocationHistory, prediction_horizon_seconds: float
) -> tuple[int, int, float]:
    """Predict future resource requirements based on allocation history."""

logger: logging.Logger
__test__: dict[str, Any]

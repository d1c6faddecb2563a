"""The poolsense decision functions against plain-Python transcriptions.

The references are what a Python developer would write for the same
algorithms, over the same float data (so no explicit conversions are needed
for them to give the same results).
"""

import types

from run import Bench

LENGTHS = (10, 1000, 100000)
FIELDS = ("parallelization_potential", "cpu_intensity", "memory_intensity")


# ---------------------------------------------------------------- references

def detect_performance_degradation(performance_history, baseline_performance, threshold, window_start_time):
    if not performance_history or baseline_performance <= 0.0 or len(performance_history) < 5:
        return False
    total = 0.0
    count = 0
    for t, metric in performance_history:
        if t >= window_start_time:
            count += 1
            total += metric
    if count < 5:
        return False
    average = total / count
    return (baseline_performance - average) / baseline_performance > threshold


def calculate_performance_trend(performance_history, window_start_time):
    if not performance_history or len(performance_history) < 3:
        return 0.0
    window = [(t, m) for t, m in performance_history if t >= window_start_time]
    if len(window) < 3:
        return 0.0
    t0 = window[0][0]
    sum_x = sum_y = sum_xy = sum_xx = 0.0
    for t, y in window:
        x = t - t0
        sum_y += y
        sum_x += x
        sum_xy += x * y
        sum_xx += x * x
    n = float(len(window))
    mean_x = sum_x / n
    a = n * mean_x
    denominator = sum_xx - a * mean_x
    if abs(denominator) < 1e-10:
        return 0.0
    mean_y = sum_y / n
    if abs(mean_y) < 1e-10:
        return 0.0
    trend = (sum_xy - a * mean_y) / denominator / mean_y
    return max(-1.0, min(1.0, trend))


def detect_workload_characteristics_change(pattern_history, change_threshold=0.3):
    n = len(pattern_history)
    if n < 6:
        return (False, 0.0, 0.0, 0.0)
    for sample in pattern_history[-6:]:
        for key in FIELDS:
            if key not in sample:
                return (False, 0.0, 0.0, 0.0)
    recent = [0.0, 0.0, 0.0]
    older = [0.0, 0.0, 0.0]
    for sample in pattern_history[-3:]:
        for k, key in enumerate(FIELDS):
            recent[k] += sample[key]
    for sample in pattern_history[-6:-3]:
        for k, key in enumerate(FIELDS):
            older[k] += sample[key]
    p, c, m = (abs(recent[k] / 3.0 - older[k] / 3.0) for k in range(3))
    return (change_threshold < p or change_threshold < c or change_threshold < m, p, c, m)


def detect_dominant_pattern(patterns, window_size=5):
    if not patterns:
        return "mixed"
    start = max(len(patterns) - window_size, 0)
    counts = {}
    for p in patterns[start:]:
        counts[p] = counts.get(p, 0) + 1
    result, best = "mixed", 0
    for p, c in counts.items():
        if c > best:
            result, best = p, c
    return result


def is_adaptation_beneficial(current_pool, recommended_pool, recommendation_score, recommendation_confidence,
                             current_performance_estimate, trigger_code, min_improvement_ratio=1.1,
                             min_confidence=0.6):
    if current_pool == recommended_pool or recommendation_confidence < min_confidence:
        return False
    if trigger_code == 0:
        return recommendation_score > 0.5
    if current_performance_estimate > 0.0:
        return recommendation_score > min_improvement_ratio * current_performance_estimate
    return recommendation_score > 0.6


def should_skip_adaptation(last_adaptation_time, current_time, min_interval):
    return min_interval > (current_time - last_adaptation_time)


def detect_memory_pressure(current_usage, peak_usage, pressure_threshold=0.8):
    if peak_usage <= 0.0 or current_usage < 0.0:
        return False
    return current_usage / peak_usage > pressure_threshold


def detect_fragmentation_threshold(fragmentation_ratio, threshold=0.3):
    return fragmentation_ratio >= 0.0 and fragmentation_ratio > threshold


def _clamp(v):
    return 0.0 if not v > 0.0 else (1.0 if not v < 1.0 else v)


def calculate_adaptation_urgency(performance_degradation, memory_pressure, fragmentation_ratio, workload_changed):
    urgency = 0.0 + _clamp(performance_degradation) * 0.4
    urgency += _clamp(memory_pressure) * 0.3
    urgency += _clamp(fragmentation_ratio) * 0.15
    if workload_changed:
        urgency += 0.15
    return _clamp(urgency)


def score_pool_recommendation(workload_fit, memory_fit, thread_count_fit, historical_success_rate):
    score = _clamp(memory_fit) * 0.3 + _clamp(workload_fit) * 0.35
    score += _clamp(thread_count_fit) * 0.2
    score += _clamp(historical_success_rate) * 0.15
    return _clamp(score)


def _trunc32(v):
    if v != v:
        return 0
    if v >= 2147483647.0:
        return 2**31 - 1
    if v <= -2147483648.0:
        return -(2**31)
    return int(v)


def predict_resource_requirements(allocation_history, prediction_horizon_seconds):
    n = len(allocation_history)
    if n < 10:
        return (0, 0, 0.0)
    span = allocation_history[-1][0] - allocation_history[0][0]
    if span <= 0.0:
        return (0, 0, 0.0)
    rate = n / span
    total = 0.0
    for _t, size in allocation_history:
        total += size
    allocations = _trunc32(rate * prediction_horizon_seconds)
    return (allocations, _trunc32(total / n * allocations), min(n / 100.0, 1.0) * 0.8)


# ---------------------------------------------------------------- set-up

def setup():
    from orvane.plugins.analyzer import poolsense

    ns = {"ps": poolsense, "ref": types.SimpleNamespace(**globals())}
    for n in LENGTHS:
        # performance drifting down, half of it inside the window
        ns[f"perf{n}"] = [(float(i), 100.0 - (i % 17) * 0.5) for i in range(n)]
        ns[f"start{n}"] = float(n // 2)
        ns[f"samples{n}"] = [
            {"parallelization_potential": (i % 7) / 7.0, "cpu_intensity": 0.5, "memory_intensity": (i % 3) / 3.0}
            for i in range(n)]
        ns[f"patterns{n}"] = [("cpu", "io", "mixed_io", "memory")[i % 4] for i in range(n)]
        ns[f"allocs{n}"] = [(i * 0.01, 64.0 * (1 + i % 8)) for i in range(n)]
    return ns


_checked = set()


def checked(b):
    """The bench entry, after checking once that both sides agree on its data."""

    def prepared():
        ns = setup()
        if b.name not in _checked:
            got, want = eval(b.native, ns), eval(b.reference, ns)
            assert got == want, (b.name, got, want)
            _checked.add(b.name)
        return ns

    b.setup = prepared
    return b


def benches(quick=False):
    lengths = LENGTHS[:2] if quick else LENGTHS
    out = []
    for n in lengths:
        target = 5 if n == 1000 else None
        out += [
            Bench(f"detect_performance_degradation n={n}", f"ps.detect_performance_degradation(perf{n}, 120.0, "
                  f"0.15, start{n})", setup, f"ref.detect_performance_degradation(perf{n}, 120.0, 0.15, start{n})",
                  min_speedup=target),
            Bench(f"calculate_performance_trend n={n}", f"ps.calculate_performance_trend(perf{n}, start{n})",
                  setup, f"ref.calculate_performance_trend(perf{n}, start{n})", min_speedup=target),
            Bench(f"detect_workload_characteristics_change n={n}",
                  f"ps.detect_workload_characteristics_change(samples{n})", setup,
                  f"ref.detect_workload_characteristics_change(samples{n})", min_speedup=target),
            Bench(f"detect_dominant_pattern n={n}", f"ps.detect_dominant_pattern(patterns{n})", setup,
                  f"ref.detect_dominant_pattern(patterns{n})", min_speedup=target),
            Bench(f"predict_resource_requirements n={n}", f"ps.predict_resource_requirements(allocs{n}, 60.0)",
                  setup, f"ref.predict_resource_requirements(allocs{n}, 60.0)", min_speedup=target),
        ]
    out.append(Bench("detect_dominant_pattern n=1000 window=1000", "ps.detect_dominant_pattern(patterns1000, 1000)",
                     setup, "ref.detect_dominant_pattern(patterns1000, 1000)", min_speedup=5))
    out += [
        Bench("is_adaptation_beneficial", "ps.is_adaptation_beneficial('slab', 'buddy', 1.2, 0.7, 1.0, 2)", setup,
              "ref.is_adaptation_beneficial('slab', 'buddy', 1.2, 0.7, 1.0, 2)"),
        Bench("should_skip_adaptation", "ps.should_skip_adaptation(100.0, 129.9, 30.0)", setup,
              "ref.should_skip_adaptation(100.0, 129.9, 30.0)", max_x_bare=3),
        Bench("detect_memory_pressure", "ps.detect_memory_pressure(81.0, 100.0)", setup,
              "ref.detect_memory_pressure(81.0, 100.0)", max_x_bare=3),
        Bench("detect_fragmentation_threshold", "ps.detect_fragmentation_threshold(0.31)", setup,
              "ref.detect_fragmentation_threshold(0.31)", max_x_bare=3),
        Bench("calculate_adaptation_urgency", "ps.calculate_adaptation_urgency(0.5, 0.5, 0.5, True)", setup,
              "ref.calculate_adaptation_urgency(0.5, 0.5, 0.5, True)", max_x_bare=3),
        Bench("score_pool_recommendation", "ps.score_pool_recommendation(0.5, 0.5, 0.5, 0.5)", setup,
              "ref.score_pool_recommendation(0.5, 0.5, 0.5, 0.5)", max_x_bare=3),
    ]
    for b in out:
        b.name = "poolsense." + b.name
    return [checked(b) for b in out]

"""Plain-Python transcription of the poolsense decision functions.

The differential tests compare the native module with these functions:
results exactly (floats by their bits), failures by exception type. The
helpers reproduce the native argument rules: doubles through the float
protocol (no parsing of strings), 32-bit integers through ``__int__``, lists
and pool names of their exact types or None.
"""

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
FIELDS = ("parallelization_potential", "cpu_intensity", "memory_intensity")
UNCHANGED = (False, 0.0, 0.0, 0.0)


def to_double(x):
    """A double as the interpreter's float conversion gives it."""
    if type(x) is float:
        return x
    tp = type(x)
    if isinstance(x, float) or hasattr(tp, "__float__") or hasattr(tp, "__index__"):
        return float(x)
    raise TypeError(f"must be real number, not {tp.__name__}")


def to_int32(x):
    """A signed 32-bit integer through __int__ (a float truncates)."""
    if type(x) is not int:
        meth = getattr(type(x), "__int__", None)
        if meth is None:
            raise TypeError("an integer is required")
        x = meth(x)
        if not isinstance(x, int):
            raise TypeError("__int__ returned non-int")
    if not INT32_MIN <= x <= INT32_MAX:
        raise OverflowError("value too large to convert to int")
    return int(x)


def trunc_int32(v):
    """Truncation toward zero, saturating at the 32-bit bounds; NaN is 0."""
    if v != v:
        return 0
    if v >= 2147483647.0:
        return INT32_MAX
    if v <= -2147483648.0:
        return INT32_MIN
    return int(v)


def clamp_unit(v):
    if not v < 1.0:
        v = 1.0
    if not v > 0.0:
        v = 0.0
    return v


def check_list(x, name):
    if x is not None and type(x) is not list:
        raise TypeError(f"Argument '{name}' has incorrect type (expected list, got {type(x).__name__})")


def check_str(x, name):
    if x is not None and type(x) is not str:
        raise TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(x).__name__})")


def pair(entry):
    t, m = entry
    return to_double(t), to_double(m)


def detect_performance_degradation(performance_history, baseline_performance, threshold, window_start_time):
    baseline = to_double(baseline_performance)
    threshold = to_double(threshold)
    window_start = to_double(window_start_time)
    check_list(performance_history, "performance_history")
    history = performance_history
    if history is None or len(history) == 0:
        return False
    if baseline <= 0.0:
        return False
    if len(history) < 5:
        return False
    total = 0.0
    count = 0
    for entry in history:
        t, metric = pair(entry)
        if t >= window_start:
            count += 1
            total += metric
    if count < 5:
        return False
    average = total / count
    degradation = (baseline - average) / baseline
    return degradation > threshold


def calculate_performance_trend(performance_history, window_start_time):
    window_start = to_double(window_start_time)
    check_list(performance_history, "performance_history")
    history = performance_history
    if history is None or len(history) == 0 or len(history) < 3:
        return 0.0
    window = []
    for entry in history:
        t, metric = pair(entry)
        if t >= window_start:
            window.append((t, metric))
    if len(window) < 3:
        return 0.0
    t0 = window[0][0]
    sum_x = sum_y = sum_xy = sum_xx = 0.0
    for t, metric in window:
        x = t - t0
        y = metric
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
    slope = (sum_xy - a * mean_y) / denominator
    trend = slope / mean_y
    if not trend < 1.0:
        trend = 1.0
    if not trend > -1.0:
        trend = -1.0
    return trend


def detect_workload_characteristics_change(pattern_history, change_threshold=0.3):
    change_threshold = to_double(change_threshold)
    check_list(pattern_history, "pattern_history")
    if pattern_history is None:
        raise TypeError("object of type 'NoneType' has no len()")
    n = len(pattern_history)
    if n < 6:
        return UNCHANGED
    for i in range(n - 6, n):
        sample = pattern_history[i]
        if sample is None:
            raise TypeError("'NoneType' object is not iterable")
        if not isinstance(sample, dict):
            raise TypeError(f"Expected dict, got {type(sample).__name__}")
        for key in FIELDS:
            if key not in sample:
                return UNCHANGED
    recent = [0.0, 0.0, 0.0]
    older = [0.0, 0.0, 0.0]
    for sums, positions in ((recent, range(n - 3, n)), (older, range(n - 6, n - 3))):
        for i in positions:
            sample = pattern_history[i]
            for k, key in enumerate(FIELDS):
                sums[k] = to_double(sums[k] + sample[key])
    changes = [abs(recent[k] / 3.0 - older[k] / 3.0) for k in range(3)]
    changed = change_threshold < changes[0] or change_threshold < changes[1] or change_threshold < changes[2]
    return (changed, changes[0], changes[1], changes[2])


def detect_dominant_pattern(patterns, window_size=5):
    window_size = to_int32(window_size)
    check_list(patterns, "patterns")
    if patterns is None:
        raise TypeError("object of type 'NoneType' has no len()")
    n = len(patterns)
    if n == 0:
        return "mixed"
    start = n - window_size
    if start <= 0:
        start = 0
    counts = {}
    for i in range(start, n):
        p = patterns[i]
        if type(p) is not str and p is not None:
            raise TypeError(f"Expected str, got {type(p).__name__}")
        counts[p] = counts.get(p, 0) + 1
    result = "mixed"
    best = 0
    for p, c in counts.items():
        if c > best:
            best = c
            result = p
    return result


def is_adaptation_beneficial(current_pool, recommended_pool, recommendation_score, recommendation_confidence,
                             current_performance_estimate, trigger_code, min_improvement_ratio=1.1,
                             min_confidence=0.6):
    score = to_double(recommendation_score)
    confidence = to_double(recommendation_confidence)
    estimate = to_double(current_performance_estimate)
    trigger = to_int32(trigger_code)
    ratio = to_double(min_improvement_ratio)
    min_conf = to_double(min_confidence)
    check_str(current_pool, "current_pool")
    check_str(recommended_pool, "recommended_pool")
    if current_pool == recommended_pool:
        return False
    if confidence < min_conf:
        return False
    if trigger == 0:
        return score > 0.5
    if estimate > 0.0:
        return score > ratio * estimate
    return score > 0.6


def should_skip_adaptation(last_adaptation_time, current_time, min_interval):
    last = to_double(last_adaptation_time)
    now = to_double(current_time)
    interval = to_double(min_interval)
    return interval > (now - last)


def detect_memory_pressure(current_usage, peak_usage, pressure_threshold=0.8):
    current = to_double(current_usage)
    peak = to_double(peak_usage)
    threshold = to_double(pressure_threshold)
    if peak <= 0.0 or current < 0.0:
        return False
    return current / peak > threshold


def detect_fragmentation_threshold(fragmentation_ratio, threshold=0.3):
    ratio = to_double(fragmentation_ratio)
    threshold = to_double(threshold)
    if ratio < 0.0:
        return False
    return ratio > threshold


def calculate_adaptation_urgency(performance_degradation, memory_pressure, fragmentation_ratio, workload_changed):
    degradation = clamp_unit(to_double(performance_degradation))
    pressure = clamp_unit(to_double(memory_pressure))
    fragmentation = clamp_unit(to_double(fragmentation_ratio))
    changed = bool(workload_changed)
    urgency = 0.0 + degradation * 0.4
    urgency = urgency + pressure * 0.3
    urgency = urgency + fragmentation * 0.15
    if changed:
        urgency = urgency + 0.15
    return clamp_unit(urgency)


def score_pool_recommendation(workload_fit, memory_fit, thread_count_fit, historical_success_rate):
    workload = clamp_unit(to_double(workload_fit))
    memory = clamp_unit(to_double(memory_fit))
    threads = clamp_unit(to_double(thread_count_fit))
    history = clamp_unit(to_double(historical_success_rate))
    score = memory * 0.3 + workload * 0.35
    score = score + threads * 0.2
    score = score + history * 0.15
    return clamp_unit(score)


def predict_resource_requirements(allocation_history, prediction_horizon_seconds):
    horizon = to_double(prediction_horizon_seconds)
    check_list(allocation_history, "allocation_history")
    if allocation_history is None:
        raise TypeError("object of type 'NoneType' has no len()")
    history = allocation_history
    n = len(history)
    if n < 10:
        return (0, 0, 0.0)
    first = to_double(history[0][0])
    last = to_double(history[n - 1][0])
    span = last - first
    if span <= 0.0:
        return (0, 0, 0.0)
    rate = n / span
    total = 0.0
    for entry in history:
        _t, size = pair(entry)
        total += size
    average = total / n
    allocations = trunc_int32(rate * horizon)
    total_bytes = trunc_int32(average * allocations)
    confidence = min(n / 100.0, 1.0) * 0.8
    return (allocations, total_bytes, confidence)

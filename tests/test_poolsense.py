"""orvane.plugins.analyzer.poolsense: the orchestrator's decision functions."""

import importlib
import inspect
import math
import pickle
import subprocess
import sys

import pytest

from orvane.plugins.analyzer import poolsense as ps

FIELDS = ("parallelization_potential", "cpu_intensity", "memory_intensity")


def sample(parallel=0.5, cpu=0.5, memory=0.5):
    return {"parallelization_potential": parallel, "cpu_intensity": cpu, "memory_intensity": memory}


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text
    return info


class FloatLike:
    def __init__(self, v, hook=None):
        self.v = v
        self.hook = hook

    def __float__(self):
        if self.hook:
            self.hook()
        return self.v


# ---------------------------------------------------------------- module


def test_import_is_idempotent():
    assert importlib.import_module("orvane.plugins.analyzer.poolsense") is ps
    assert importlib.reload(ps) is ps
    assert ps.__test__ == {}


def test_load_line_is_logged_once_at_import():
    code = (
        "import logging, sys\n"
        "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format='%(levelname)s|%(name)s|%(message)s')\n"
        "import orvane.plugins.analyzer.poolsense as m\n"
        "import orvane.plugins.analyzer.poolsense\n"
        "print(m.logger.name)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    assert lines == [
        "INFO|orvane.plugins.analyzer.poolsense|"
        "Orvane Orchestrator Algorithms loaded: native decision functions active",
        "orvane.plugins.analyzer.poolsense",
    ]


SIGNATURES = {
    "detect_performance_degradation": "(performance_history, baseline_performance, threshold, window_start_time)",
    "calculate_performance_trend": "(performance_history, window_start_time)",
    "detect_workload_characteristics_change": "(pattern_history, change_threshold=0.3)",
    "detect_dominant_pattern": "(patterns, window_size=5)",
    "is_adaptation_beneficial": "(current_pool, recommended_pool, recommendation_score, recommendation_confidence, "
                                "current_performance_estimate, trigger_code, min_improvement_ratio=1.1, "
                                "min_confidence=0.6)",
    "should_skip_adaptation": "(last_adaptation_time, current_time, min_interval)",
    "detect_memory_pressure": "(current_usage, peak_usage, pressure_threshold=0.8)",
    "detect_fragmentation_threshold": "(fragmentation_ratio, threshold=0.3)",
    "calculate_adaptation_urgency": "(performance_degradation, memory_pressure, fragmentation_ratio, "
                                    "workload_changed)",
    "score_pool_recommendation": "(workload_fit, memory_fit, thread_count_fit, historical_success_rate)",
    "predict_resource_requirements": "(allocation_history, prediction_horizon_seconds)",
}

DOCS = {
    "detect_performance_degradation": "Detect if performance has degraded significantly.",
    "calculate_performance_trend": "Trend coefficient (-1.0 to 1.0, negative = declining)",
    "detect_dominant_pattern": "The most frequent pattern in the window",
    "is_adaptation_beneficial": "Determine if pool adaptation would be beneficial.",
    "should_skip_adaptation": "Adaptation cooldown",
    "calculate_adaptation_urgency": "Urgency score from 0.0 (no urgency) to 1.0 (critical)",
    "score_pool_recommendation": "Combined score from 0.0 to 1.0",
    "predict_resource_requirements": "Predict future resource requirements based on allocation history.",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_function_identity(name):
    fn = getattr(ps, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "orvane.plugins.analyzer.poolsense"
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__doc__ == DOCS.get(name, fn.__doc__) and fn.__doc__
    assert fn.__annotations__["return"] in ("bool", "float", "tuple", "str")
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_annotations():
    assert ps.is_adaptation_beneficial.__annotations__ == {
        "current_pool": "str", "recommended_pool": "str", "recommendation_score": "float",
        "recommendation_confidence": "float", "current_performance_estimate": "float", "trigger_code": "int",
        "min_improvement_ratio": "float", "min_confidence": "float", "return": "bool"}
    assert ps.predict_resource_requirements.__annotations__ == {
        "allocation_history": "list", "prediction_horizon_seconds": "float", "return": "tuple"}
    assert ps.detect_dominant_pattern.__annotations__ == {"patterns": "list", "window_size": "int", "return": "str"}


@pytest.mark.parametrize("call, text", [
    (lambda: ps.detect_performance_degradation([], 1.0, 0.1),
     "detect_performance_degradation() takes exactly 4 positional arguments (3 given)"),
    (lambda: ps.detect_dominant_pattern(),
     "detect_dominant_pattern() takes at least 1 positional argument (0 given)"),
    (lambda: ps.detect_fragmentation_threshold(0.1, 0.2, 0.3),
     "detect_fragmentation_threshold() takes at most 2 positional arguments (3 given)"),
    (lambda: ps.should_skip_adaptation(1.0, 2.0, 3.0, last_adaptation_time=3.0),
     "should_skip_adaptation() got multiple values for keyword argument 'last_adaptation_time'"),
    (lambda: ps.score_pool_recommendation(1, 1, 1, 1, weight=2),
     "score_pool_recommendation() got an unexpected keyword argument 'weight'"),
    (lambda: ps.is_adaptation_beneficial("a", "b", 1.0, 1.0, 1.0, min_confidence=0.5),
     "is_adaptation_beneficial() takes at least 6 positional arguments (5 given)"),
])
def test_binding_errors(call, text):
    raises(TypeError, text, call)


def test_keywords_bind():
    assert ps.is_adaptation_beneficial(min_confidence=0.95, current_pool="a", recommended_pool="b",
                                       recommendation_score=0.9, recommendation_confidence=0.9,
                                       current_performance_estimate=1.0, trigger_code=0) is False
    assert ps.detect_dominant_pattern(window_size=2, patterns=["a", "b", "b"]) == "b"


def test_error_traceback_names_the_function():
    with pytest.raises(TypeError) as info:
        ps.detect_dominant_pattern(["a", 1])
    last = info.traceback[-1]
    assert last.name == "orvane.plugins.analyzer.poolsense.detect_dominant_pattern"
    assert str(last.path).endswith("src/orvane/plugins/analyzer/poolsense")


# ---------------------------------------------------------------- argument types

LIST_FUNCTIONS = [
    ("detect_performance_degradation", "performance_history", (1.0, 0.1, 0.0)),
    ("calculate_performance_trend", "performance_history", (0.0,)),
    ("detect_workload_characteristics_change", "pattern_history", ()),
    ("detect_dominant_pattern", "patterns", ()),
    ("predict_resource_requirements", "allocation_history", (1.0,)),
]


@pytest.mark.parametrize("name, param, rest", LIST_FUNCTIONS)
@pytest.mark.parametrize("value, tname", [((), "tuple"), ("ab", "str"), (type("L", (list,), {})(), "L")])
def test_list_parameters_must_be_exact_lists(name, param, rest, value, tname):
    raises(TypeError, f"Argument '{param}' has incorrect type (expected list, got {tname})",
           getattr(ps, name), value, *rest)


@pytest.mark.parametrize("name", ["detect_workload_characteristics_change", "detect_dominant_pattern"])
def test_none_has_no_len(name):
    raises(TypeError, "object of type 'NoneType' has no len()", getattr(ps, name), None)


def test_predict_none_has_no_len():
    raises(TypeError, "object of type 'NoneType' has no len()", ps.predict_resource_requirements, None, 1.0)


def test_none_history_is_empty_for_degradation_and_trend():
    assert ps.detect_performance_degradation(None, 100.0, 0.15, 0.0) is False
    assert ps.calculate_performance_trend(None, 0.0) == 0.0


def test_numbers_convert_before_the_list_check():
    raises(TypeError, "must be real number, not str", ps.detect_performance_degradation, "x", 1.0, "y", 0.0)
    raises(TypeError, "must be real number, not NoneType", ps.predict_resource_requirements, "x", None)
    raises(TypeError, "an integer is required", ps.detect_dominant_pattern, "x", "5")
    raises(TypeError, "an integer is required", ps.is_adaptation_beneficial, 1, 2, 0.9, 0.9, 1.0, "1")


@pytest.mark.parametrize("args, text", [
    ((1, "b"), "Argument 'current_pool' has incorrect type (expected str, got int)"),
    (("a", b"b"), "Argument 'recommended_pool' has incorrect type (expected str, got bytes)"),
    ((type("S", (str,), {})("a"), "b"), "Argument 'current_pool' has incorrect type (expected str, got S)"),
])
def test_pool_names_must_be_str_or_none(args, text):
    raises(TypeError, text, ps.is_adaptation_beneficial, *args, 0.9, 0.9, 1.0, 1)


@pytest.mark.parametrize("value, exc, text", [
    (2**31, OverflowError, "value too large to convert to int"),
    (-(2**31) - 1, OverflowError, "value too large to convert to int"),
    (2**64, OverflowError, "int too big to convert"),
    (None, TypeError, "an integer is required"),
])
def test_int32_parameters(value, exc, text):
    raises(exc, text, ps.detect_dominant_pattern, ["a"], value)
    raises(exc, text, ps.is_adaptation_beneficial, "a", "b", 0.9, 0.9, 1.0, value)


def test_int32_parameters_truncate_floats():
    assert ps.detect_dominant_pattern(["a", "b", "b", "a", "b"], 2.9) == "a"  # a window of 3 would give "b"
    assert ps.detect_dominant_pattern(["a", "b", "a"], 1.99) == "a"  # a window of 2 would give "b"
    assert ps.is_adaptation_beneficial("a", "b", 0.55, 0.9, 1.0, 0.9) is True  # 0.9 -> trigger 0: bar 0.5


def test_float_parameters_take_the_float_protocol():
    class Index:
        def __index__(self):
            return 100

    assert ps.detect_memory_pressure(FloatLike(81.0), Index()) is True
    assert ps.should_skip_adaptation(True, 2, 0.5) is False
    raises(TypeError, "must be real number, not str", ps.should_skip_adaptation, "1.0", 2.0, 3.0)
    raises(OverflowError, "int too large to convert to float", ps.detect_fragmentation_threshold, 10**400)


# ---------------------------------------------------------------- history entries

class Items:
    """An iterable entry that is neither tuple nor list."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


def history(metric_at, n=6, start=0):
    return [(start + i, metric_at(i)) for i in range(n)]


@pytest.mark.parametrize("bad, exc, text", [
    ((1.0, 2.0, 3.0), ValueError, "too many values to unpack (expected 2)"),
    ([1.0], ValueError, "need more than 1 value to unpack"),
    ((), ValueError, "need more than 0 values to unpack"),
    (Items(1.0, 2.0, 3.0), ValueError, "too many values to unpack (expected 2)"),
    (Items(1.0), ValueError, "need more than 1 value to unpack"),
    (Items(), ValueError, "need more than 0 values to unpack"),
    (5, TypeError, "'int' object is not iterable"),
    (None, TypeError, "'NoneType' object is not iterable"),
    ((1.0, "x"), TypeError, "must be real number, not str"),
    (("x", None), TypeError, "must be real number, not str"),
    ((10**400, 1.0), OverflowError, "int too large to convert to float"),
])
@pytest.mark.parametrize("call", [
    lambda h: ps.detect_performance_degradation(h, 100.0, 0.15, 1000.0),
    lambda h: ps.calculate_performance_trend(h, 1000.0),
    lambda h: ps.predict_resource_requirements(h, 10.0),
], ids=["degradation", "trend", "predict"])
def test_malformed_entry_fails_even_outside_the_window(bad, exc, text, call):
    h = history(lambda i: 50.0, n=12)
    h[5] = bad  # before window start 1000 for the signals, mid-history for the prediction
    raises(exc, text, call, h)


def test_entries_may_be_any_iterable_pair():
    class Pair:
        def __init__(self, t, m):
            self.t, self.m = t, m

        def __iter__(self):
            yield self.t
            yield self.m

    entries = [(0, 100), [1, 110], Pair(2, 120), iter([3.0, 130.0]), b"\x04\x8c"]  # bytes: 4, 140
    assert ps.calculate_performance_trend(entries, 0.0) == ps.calculate_performance_trend(
        [(0, 100), (1, 110), (2, 120), (3, 130), (4, 140)], 0.0)


def test_iterator_errors_propagate():
    def broken():
        yield 1.0
        raise KeyError("gone")

    h = history(lambda i: 1.0)
    h[0] = broken()
    with pytest.raises(KeyError):
        ps.calculate_performance_trend(h, 0.0)


# ---------------------------------------------------------------- degradation

@pytest.mark.parametrize("metrics, baseline, expected", [
    ([80] * 5, 100.0, True),
    ([85] * 5, 100.0, False),  # 0.15 is not above 0.15
    ([0] * 4, 100.0, False),  # four in the window
    ([1] * 10, 0.0, False),
    ([1] * 10, -5.0, False),
    ([50, 90, 90, 90, 90], 100.0, True),  # average 82
    ([10**6] * 5, 100.0, False),  # improvement
])
def test_degradation(metrics, baseline, expected):
    h = [(-1.0, 0.0)] * 3 + [(float(i), m) for i, m in enumerate(metrics)]  # three entries before the window
    assert ps.detect_performance_degradation(h, baseline, 0.15, 0.0) is expected


def test_degradation_counts_only_the_window():
    h = [(0, 0.0)] * 20 + [(10, 100.0)] * 5
    assert ps.detect_performance_degradation(h, 100.0, 0.1, 10.0) is False
    assert ps.detect_performance_degradation(h, 100.0, 0.1, 0.0) is True
    assert ps.detect_performance_degradation(h[:4], 100.0, 0.1, 0.0) is False  # fewer than five entries


@pytest.mark.parametrize("metric, baseline", [(85.0, 100.0), (0.7, 1.0), (33.3, 37.0), (2.5, 3.0)])
def test_degradation_equal_to_threshold_is_not_degraded(metric, baseline):
    h = [(i, metric) for i in range(5)]
    degradation = (baseline - (metric * 5) / 5) / baseline
    assert ps.detect_performance_degradation(h, baseline, degradation, 0.0) is False
    assert ps.detect_performance_degradation(h, baseline, math.nextafter(degradation, -1), 0.0) is True


# ---------------------------------------------------------------- trend

@pytest.mark.parametrize("pairs, expected", [
    ([(0, 100), (1, 110), (2, 120)], 0.09090909090909091),
    ([(0, 100), (1, 90), (2, 80)], -0.1111111111111111),
    ([(0, 1), (1, 5), (2, 9)], 0.8),
    ([(5, 1), (5, 5), (5, 9)], 0.0),  # one timestamp: zero denominator
    ([(0, 1), (1, 5)], 0.0),
    ([(0, 1), (1, 100), (2, 10000)], 1.0),  # clamped
    ([(0, 10000), (1, 100), (2, 1)], -1.0),
    ([(0, -1), (1, 0), (2, 1)], 0.0),  # mean level zero
])
def test_trend(pairs, expected):
    result = ps.calculate_performance_trend(pairs, 0.0)
    assert type(result) is float
    assert result == expected


def test_trend_window_and_origin():
    # x is measured from the first kept timestamp, so an offset clock changes nothing
    base = [(0, 100), (1, 110), (2, 120)]
    shifted = [(t + 1000.5, m) for t, m in base]
    assert ps.calculate_performance_trend([(0, 5)] * 7 + shifted, 1000.0) == 0.09090909090909091
    assert ps.calculate_performance_trend([(999, 1)] + shifted[:2], 1000.0) == 0.0  # two in the window
    assert ps.calculate_performance_trend(base, 1.0) == 0.0


def test_trend_nan_becomes_one():
    assert ps.calculate_performance_trend([(0, math.nan), (1, 1.0), (2, 2.0)], 0.0) == 1.0
    assert ps.calculate_performance_trend([(0, 1.0), (1, math.inf), (2, 2.0)], 0.0) == 1.0


# ---------------------------------------------------------------- workload change

def test_workload_change_examples():
    older, recent = [sample(parallel=0.1)] * 3, [sample(parallel=0.5)] * 3
    assert ps.detect_workload_characteristics_change(older + recent) == (True, 0.39999999999999997, 0.0, 0.0)
    older = [sample(parallel=0.2)] * 3
    assert ps.detect_workload_characteristics_change(older + recent) == (False, 0.29999999999999993, 0.0, 0.0)
    assert ps.detect_workload_characteristics_change(older + recent, 0.2999) == (True, 0.29999999999999993, 0.0,
                                                                                  0.0)


def test_workload_change_reads_only_the_last_six():
    h = [None, "junk", 5] + [sample(cpu=0.0)] * 3 + [sample(cpu=1.0, memory=0.0)] * 3
    changed, p, c, m = ps.detect_workload_characteristics_change(h, 0.99)
    assert (changed, p, c, m) == (True, 0.0, 1.0, 0.5)
    assert ps.detect_workload_characteristics_change(h, 1.0) == (False, 0.0, 1.0, 0.5)


@pytest.mark.parametrize("mutate", [
    lambda h: h.pop(),  # five entries
    lambda h: h[0].pop("memory_intensity"),
    lambda h: h[5].pop("parallelization_potential"),
    lambda h: h.__setitem__(5, {}),
])
def test_workload_change_neutral_results(mutate):
    h = [sample(i / 10) for i in range(6)]
    h = [dict(d) for d in h]
    mutate(h)
    assert ps.detect_workload_characteristics_change(h) == (False, 0.0, 0.0, 0.0)


def test_workload_missing_key_stops_before_later_bad_entries():
    h = [sample()] * 2 + [{"cpu_intensity": 1}] + [5, None, "x"]
    assert ps.detect_workload_characteristics_change(h) == (False, 0.0, 0.0, 0.0)


@pytest.mark.parametrize("bad, exc, text", [
    ([1, 2], TypeError, "Expected dict, got list"),
    (None, TypeError, "'NoneType' object is not iterable"),
    (sample(cpu="x"), TypeError, "unsupported operand type(s) for +: 'float' and 'str'"),
    (sample(memory=None), TypeError, "unsupported operand type(s) for +: 'float' and 'NoneType'"),
    (sample(parallel=1j), TypeError, "must be real number, not complex"),
    (sample(parallel=10**400), OverflowError, "int too large to convert to float"),
])
def test_workload_change_errors(bad, exc, text):
    h = [sample()] * 6
    h[2] = bad
    raises(exc, text, ps.detect_workload_characteristics_change, h)


def test_workload_values_add_with_python_addition():
    class Half:
        def __radd__(self, other):
            return other + 0.5

    class Loud(dict):
        reads = []

        def __contains__(self, key):
            self.reads.append(("in", key))
            return dict.__contains__(self, key)

        def __getitem__(self, key):
            self.reads.append(("get", key))
            return 1.0

    h = [sample(0.0, True, 0)] * 3 + [sample(Half(), 0, 2**60)] * 2 + [Loud(sample(9, 9, 9))]
    # each partial sum is a float: 0.0 + Half() -> 0.5, and 2**60 + 2**60 + 1.0 rounds to 2**61
    parallel = abs((((0.0 + 0.5) + 0.5) + 1.0) / 3.0 - 0.0 / 3.0)
    cpu = abs((((0.0 + 0) + 0) + 1.0) / 3.0 - (((0.0 + True) + True) + True) / 3.0)
    memory = abs((((0.0 + 2**60) + 2**60) + 1.0) / 3.0 - 0.0 / 3.0)
    assert ps.detect_workload_characteristics_change(h, 0.5) == (True, parallel, cpu, memory)
    assert Loud.reads == [("in", k) for k in FIELDS] + [("get", k) for k in FIELDS]


def test_workload_dict_subclass_missing_is_honoured():
    class Defaulting(dict):
        def __contains__(self, key):
            return True

        def __missing__(self, key):
            return 0.25

    h = [sample()] * 5 + [Defaulting()]
    change = abs((0.5 + 0.5 + 0.25) / 3.0 - 1.5 / 3.0)
    assert ps.detect_workload_characteristics_change(h) == (False, change, change, change)


# ---------------------------------------------------------------- dominant pattern

@pytest.mark.parametrize("patterns, window, expected", [
    (["a", "b", "a", "b", "c"], 5, "a"),
    (["a", "b", "a", "b", "c"], 3, "a"),
    ([], 5, "mixed"),
    (["x"], 0, "mixed"),
    (["x"], -4, "mixed"),
    (["x", "y", "y"], 100, "y"),
    (["b", "a", "a", "b", "b"], 4, "a"),
    ([None, None, "a"], 5, None),
    (["mixed", "q"], 5, "mixed"),
])
def test_dominant_pattern(patterns, window, expected):
    assert ps.detect_dominant_pattern(patterns, window) == expected


def test_dominant_pattern_default_window_is_five():
    assert ps.detect_dominant_pattern(["z"] * 10 + ["a", "b", "c", "a", "b"]) == "a"


def test_dominant_pattern_equal_strings_count_together():
    names = ["".join(["p", str(i % 40)]) for i in range(1000)]  # equal but distinct objects
    names += ["".join(["p", "7"]) for _ in range(3)]
    assert ps.detect_dominant_pattern(names, 1003) == "p7"
    distinct = [f"n{i}" for i in range(300)] + ["n150"]
    assert ps.detect_dominant_pattern(distinct, 301) == "n150"
    assert ps.detect_dominant_pattern(distinct[:-1], 300) == "n0"  # all tied: first in the window


@pytest.mark.parametrize("bad, tname", [(1, "int"), (b"a", "bytes"), (type("S", (str,), {})("a"), "S")])
def test_dominant_pattern_type_errors(bad, tname):
    raises(TypeError, f"Expected str, got {tname}", ps.detect_dominant_pattern, ["a", bad])
    assert ps.detect_dominant_pattern([bad, "a"], 1) == "a"  # outside the window: not checked


# ---------------------------------------------------------------- decisions

@pytest.mark.parametrize("args, expected", [
    (("slab", "slab", 0.9, 0.9, 1.0, 1), False),
    ((None, None, 0.9, 0.9, 1.0, 1), False),
    (("a", "b", 0.9, 0.59, 1.0, 1), False),
    (("a", "b", 0.51, 0.6, 1.0, 0), True),
    (("a", "b", 0.5, 0.6, 1.0, 0), False),
    (("a", "b", 1.2, 0.7, 1.0, 2), True),
    (("a", "b", 1.1, 0.7, 1.0, 2), False),
    (("a", "b", 0.61, 0.7, 0.0, 2), True),
    (("a", "b", 0.6, 0.7, -1.0, 2), False),
    (("a", None, 0.9, math.nan, 1.0, 0), True),  # a NaN confidence passes
    (("a", "b", 0.9, 0.9, 1.0, 1, 1.1, 0.95), False),
    (("a", "b", 2.0, 0.9, 1.0, -3, 1.9), True),
    (("a", "b", 0.61, 0.9, 0.0, 5, 1.1, 0.1), True),  # the 0.6 bar does not follow min_confidence
    # scores between the fixed 0.6 and min_confidence: the two bars answer differently
    (("a", "b", 0.65, 0.9, 0.0, 5, 1.1, 0.7), True),
    (("a", "b", 0.5, 0.9, 0.0, 5, 1.1, 0.3), False),
])
def test_is_adaptation_beneficial(args, expected):
    assert ps.is_adaptation_beneficial(*args) is expected


def test_is_adaptation_beneficial_equal_strings_not_identical():
    assert ps.is_adaptation_beneficial("".join(["sl", "ab"]), "slab", 0.9, 0.9, 1.0, 0) is False


@pytest.mark.parametrize("args, expected", [
    ((100.0, 130.0, 30.0), False),
    ((100.0, 129.9, 30.0), True),
    ((100.0, 90.0, 0.0), True),
    ((0, math.nan, 1.0), False),
])
def test_should_skip_adaptation(args, expected):
    assert ps.should_skip_adaptation(*args) is expected


@pytest.mark.parametrize("args, expected", [
    ((80, 100), False),
    ((81, 100), True),
    ((50, 0), False),
    ((50, -1), False),
    ((-1, 100), False),
    ((50, 100, 0.49), True),
    ((0, 100, -0.1), True),
    ((50, math.nan), False),
])
def test_detect_memory_pressure(args, expected):
    assert ps.detect_memory_pressure(*args) is expected


@pytest.mark.parametrize("args, expected", [
    ((0.3,), False),
    ((0.31,), True),
    ((-0.5, -1.0), False),
    ((0.0, -1.0), True),
    ((math.nan,), False),
])
def test_detect_fragmentation_threshold(args, expected):
    assert ps.detect_fragmentation_threshold(*args) is expected


@pytest.mark.parametrize("args, expected", [
    ((0.5, 0.5, 0.5, True), 0.575),
    ((1, 1, 1, True), 1.0),
    ((1, 1, 1, False), 0.85),
    ((-1, 2, 0.5, False), 0.375),
    ((math.nan, 0, 0, None), 0.4),  # NaN counts as the maximum
    ((0, 0, 0, 0), 0.0),
    ((0, 0, 0, "yes"), 0.15),
    ((5, 5, 5, [1]), 1.0),
])
def test_calculate_adaptation_urgency(args, expected):
    assert ps.calculate_adaptation_urgency(*args) == expected


def test_urgency_truth_errors_propagate():
    class NoTruth:
        def __bool__(self):
            raise ValueError("undecided")

    raises(ValueError, "undecided", ps.calculate_adaptation_urgency, 0.1, 0.1, 0.1, NoTruth())


@pytest.mark.parametrize("args, expected", [
    ((1, 1, 1, 1), 0.9999999999999999),
    ((1, 0, 0, 0), 0.35),
    ((0, 0, 0, 1), 0.15),
    ((0.5, 0.5, 0.5, 0.5), 0.49999999999999994),
    ((-1, 2, math.nan, -0.0), 0.5),  # clamped to 0, 1, 1, 0
    ((0, 0, 0, 0), 0.0),
])
def test_score_pool_recommendation(args, expected):
    assert ps.score_pool_recommendation(*args) == expected


# ---------------------------------------------------------------- prediction

@pytest.mark.parametrize("entries, horizon, expected", [
    ([(i, 100) for i in range(10)], 9.0, (10, 1000, 0.08000000000000002)),
    ([(i, 100) for i in range(10)], 1.0, (1, 100, 0.08000000000000002)),
    ([(i, 1000) for i in range(200)], 60.0, (60, 60000, 0.8)),
    ([(i, 100) for i in range(9)], 9.0, (0, 0, 0.0)),
    ([(5, 100)] * 10, 9.0, (0, 0, 0.0)),
    ([(9 - i, 100) for i in range(10)], 9.0, (0, 0, 0.0)),  # span below zero
    ([(i, 100) for i in range(10)], -9.0, (-10, -1000, 0.08000000000000002)),
    # the average first, then times the truncated count: 0.19999999999999998 / 10 * 50 < 1
    ([(i, 0.02) for i in range(10)], 45.0, (50, 0, 0.08000000000000002)),
])
def test_predict(entries, horizon, expected):
    result = ps.predict_resource_requirements(entries, horizon)
    assert result == expected
    assert [type(v) for v in result] == [int, int, float]


@pytest.mark.parametrize("entries, horizon, expected", [
    ([(i, 100) for i in range(10)], 1e12, (2**31 - 1, 2**31 - 1, 0.08000000000000002)),
    ([(i, 100) for i in range(10)], -1e12, (-(2**31), -(2**31), 0.08000000000000002)),
    ([(i, 10**9) for i in range(10)], 9.0, (10, 2**31 - 1, 0.08000000000000002)),  # 10**10 bytes
    ([(i, -(10**9)) for i in range(10)], 9.0, (10, -(2**31), 0.08000000000000002)),
    ([(i, 100) for i in range(10)], math.nan, (0, 0, 0.08000000000000002)),
    ([(i, 100) for i in range(10)], math.inf, (2**31 - 1, 2**31 - 1, 0.08000000000000002)),
    ([(0, 100)] + [(i, 100) for i in range(1, 9)] + [(math.inf, 100)], 9.0, (0, 0, 0.08000000000000002)),
    ([(math.nan, 100)] + [(i, 100) for i in range(1, 10)], 9.0, (0, 0, 0.08000000000000002)),
    ([(i, math.nan) for i in range(10)], 9.0, (10, 0, 0.08000000000000002)),
])
def test_predict_out_of_range_saturates(entries, horizon, expected):
    assert ps.predict_resource_requirements(entries, horizon) == expected


@pytest.mark.parametrize("position", [0, -1])
@pytest.mark.parametrize("empty, text", [((), "tuple index out of range"), ([], "list index out of range")])
def test_predict_empty_first_or_last_entry(position, empty, text):
    h = [(i, 100) for i in range(10)]
    h[position] = empty
    raises(IndexError, text, ps.predict_resource_requirements, h, 1.0)


def test_predict_indexes_first_and_last_entries():
    h = [(i, 100) for i in range(10)]
    h[0] = {0: 0.0, 1: 100}  # indexable, but unpacks into its keys 0 and 1
    assert ps.predict_resource_requirements(h, 9.0) == (10, 901, 0.08000000000000002)
    h[-1] = 7
    raises(TypeError, "'int' object is not subscriptable", ps.predict_resource_requirements, h, 9.0)
    h[-1] = ("x", 100)
    raises(TypeError, "must be real number, not str", ps.predict_resource_requirements, h, 9.0)


def test_predict_skips_the_walk_when_span_is_not_positive():
    h = [(0, 100)] + [None] * 8 + [(0, 100)]
    assert ps.predict_resource_requirements(h, 1.0) == (0, 0, 0.0)
    h[-1] = (1, 100)
    raises(TypeError, "'NoneType' object is not iterable", ps.predict_resource_requirements, h, 1.0)


# ---------------------------------------------------------------- histories changed during a call

def test_history_cleared_by_a_conversion():
    h = [(i, 50.0) for i in range(20)]
    h[2] = (2, FloatLike(50.0, hook=h.clear))
    assert ps.detect_performance_degradation(h, 100.0, 0.1, 0.0) is False  # three entries seen
    h = [(i, 50.0) for i in range(20)]
    h[2] = (2, FloatLike(50.0, hook=h.clear))
    assert ps.calculate_performance_trend(h, 0.0) == 0.0
    h = [(i, 50.0) for i in range(20)]
    h[0] = (FloatLike(0.0, hook=h.clear), 50.0)
    raises(IndexError, "list index out of range", ps.predict_resource_requirements, h, 1.0)


def test_entry_items_replaced_by_a_conversion():
    entry = [0.0, 0.0]
    entry[0] = FloatLike(1.0, hook=lambda: entry.__setitem__(1, object()))
    entry[1] = FloatLike(2.0)
    # the items were taken before converting: the replaced item is still the one converted
    h = [entry] + [(i, 2.0) for i in range(1, 5)]
    assert ps.detect_performance_degradation(h, 4.0, 0.4, 0.0) is True


def test_workload_sample_emptied_by_an_addition():
    class Clears:
        def __init__(self, target):
            self.target = target

        def __radd__(self, other):
            self.target.clear()
            return other

    h = [sample() for _ in range(6)]
    h[5]["parallelization_potential"] = Clears(h[5])
    with pytest.raises(KeyError) as info:
        ps.detect_workload_characteristics_change(h)
    assert info.value.args == ("cpu_intensity",)

"""Every poolsense function against its plain-Python transcription.

Results must be identical (floats compared by their bits, NaN included);
malformed input must make both raise the same exception type.
"""

import importlib.util
import math
import pathlib
import struct

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvane.plugins.analyzer import poolsense as native


def _load_reference():
    path = pathlib.Path(__file__).with_name("poolsense_reference.py")
    spec = importlib.util.spec_from_file_location("poolsense_reference", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


ref = _load_reference()

# the example count follows the active profile
SETTINGS = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])


# ---------------------------------------------------------------- comparison

def canon(x):
    """A comparable form of a result: floats by their bits, types kept."""
    if type(x) is float:
        return ("float", struct.pack("<d", x))
    if type(x) is tuple:
        return ("tuple", tuple(canon(i) for i in x))
    return (type(x).__name__, x)


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", canon(fn(*args, **kwargs)))
    except Exception as e:  # the type is what both sides must agree on
        return ("raised", type(e))


def assert_same(name, *args, **kwargs):
    got = outcome(getattr(native, name), *args, **kwargs)
    want = outcome(getattr(ref, name), *args, **kwargs)
    assert got == want, (name, args, kwargs)
    return got


# ---------------------------------------------------------------- values

class FloatLike:
    """A number known only through __float__."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v

    def __repr__(self):
        return f"FloatLike({self.v!r})"


class IndexLike:
    """A number known only through __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __repr__(self):
        return f"IndexLike({self.v!r})"


class Pair:
    """A reusable iterable entry that is neither tuple nor list."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)

    def __repr__(self):
        return f"Pair({self.items!r})"


class SampleDict(dict):
    pass


class AddsLike:
    """A value that a float can add only through its __radd__."""

    def __init__(self, v):
        self.v = v

    def __radd__(self, other):
        return other + self.v

    def __repr__(self):
        return f"AddsLike({self.v!r})"


any_float = st.floats(allow_nan=True, allow_infinity=True)
finite = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False)
numbers = st.one_of(
    finite,
    any_float,
    st.integers(-1000, 1000),
    st.integers(-(2**70), 2**70),
    st.booleans(),
    finite.map(FloatLike),
    st.integers(-1000, 1000).map(IndexLike),
)
# what a float conversion refuses or cannot represent
bad_numbers = st.one_of(
    st.none(),
    st.text(max_size=3),
    st.complex_numbers(max_magnitude=10),
    st.integers(2**1030, 2**1040),
    st.builds(object),
)
maybe_bad = st.one_of(numbers, numbers, numbers, numbers, numbers, bad_numbers)


def pair_entries(first, second):
    return st.one_of(
        st.tuples(first, second),
        st.tuples(first, second).map(list),
        st.tuples(first, second).map(Pair),
    )


def malformed_entries():
    return st.one_of(
        st.lists(numbers, max_size=4).filter(lambda x: len(x) != 2).map(tuple),
        st.lists(numbers, max_size=4).filter(lambda x: len(x) != 2),
        st.lists(numbers, max_size=4).filter(lambda x: len(x) != 2).map(Pair),
        st.none(),
        st.integers(),
        st.text(max_size=3),
        st.binary(min_size=1, max_size=3),
        pair_entries(maybe_bad, maybe_bad),
    )


timestamps = st.one_of(st.integers(0, 20), st.floats(0, 20), st.sampled_from([math.inf, -math.inf, math.nan]))
metrics = st.one_of(st.integers(-1000, 1000), finite, st.floats(0.5, 2.0), st.sampled_from([0, 0.0, -0.0]))


def histories(max_size=30):
    clean = st.lists(pair_entries(timestamps, metrics), max_size=max_size)
    wide = st.lists(pair_entries(numbers, numbers), max_size=max_size)
    messy = st.lists(st.one_of(pair_entries(timestamps, metrics), pair_entries(timestamps, metrics),
                               pair_entries(timestamps, metrics), malformed_entries()), max_size=max_size)
    return st.one_of(clean, clean, wide, messy, st.none())


def sorted_history():
    """Well-formed, mostly increasing timestamps: the trend's real use."""
    return st.lists(st.tuples(st.floats(0, 1e3), st.floats(-1e3, 1e3)), min_size=3, max_size=40).map(
        lambda es: sorted(es, key=lambda e: e[0]))


non_lists = st.one_of(st.tuples(), st.text(max_size=2), st.integers(), st.builds(dict))

# ---------------------------------------------------------------- signals


def window_histories(metric):
    """Well-formed histories whose windows hold enough samples to decide."""
    return st.lists(pair_entries(st.one_of(st.integers(0, 20), st.floats(0, 20)), metric), min_size=4, max_size=30)


@SETTINGS
@given(window_histories(st.one_of(st.floats(0, 200), st.integers(0, 200))), st.floats(-1, 200),
       st.floats(-0.5, 1.0), st.integers(0, 10))
def test_detect_performance_degradation(history, baseline, threshold, window_start):
    assert_same("detect_performance_degradation", history, baseline, threshold, window_start)


@SETTINGS
@given(histories(), maybe_bad, maybe_bad, st.one_of(timestamps, maybe_bad))
def test_detect_performance_degradation_malformed(history, baseline, threshold, window_start):
    assert_same("detect_performance_degradation", history, baseline, threshold, window_start)


@SETTINGS
@given(histories(), st.one_of(timestamps, maybe_bad))
def test_calculate_performance_trend(history, window_start):
    assert_same("calculate_performance_trend", history, window_start)


@SETTINGS
@given(sorted_history(), st.floats(0, 1e3))
def test_calculate_performance_trend_sorted(history, window_start):
    assert_same("calculate_performance_trend", history, window_start)


@SETTINGS
@given(non_lists, numbers)
def test_history_functions_reject_non_lists(history, number):
    assert_same("detect_performance_degradation", history, number, number, number)
    assert_same("calculate_performance_trend", history, number)
    assert_same("detect_workload_characteristics_change", history, number)
    assert_same("detect_dominant_pattern", history)
    assert_same("predict_resource_requirements", history, number)


field_values = st.one_of(finite, st.floats(0, 1), st.floats(0, 1), st.integers(-10, 10), any_float,
                         st.integers(2**60, 2**70), st.booleans(), st.floats(0, 1).map(AddsLike))
samples = st.fixed_dictionaries({k: field_values for k in ref.FIELDS})


def odd_samples():
    return st.one_of(
        samples.map(SampleDict),
        samples.flatmap(lambda d: st.sampled_from(ref.FIELDS).map(lambda k: {x: v for x, v in d.items() if x != k})),
        st.fixed_dictionaries({k: maybe_bad for k in ref.FIELDS}),
        st.none(),
        st.lists(st.integers(), max_size=2),
        st.text(max_size=2),
    )


@SETTINGS
@given(st.lists(st.one_of(samples, samples.map(SampleDict)), min_size=6, max_size=10),
       st.one_of(st.floats(0, 1), st.floats(-1, 1e6)))
def test_detect_workload_characteristics_change(history, threshold):
    assert_same("detect_workload_characteristics_change", history, threshold)
    assert_same("detect_workload_characteristics_change", history)


@SETTINGS
@given(st.one_of(st.lists(samples, max_size=10),
                 st.lists(st.one_of(samples, samples, samples, odd_samples()), max_size=10),
                 st.none()),
       st.one_of(st.floats(0, 1), maybe_bad))
def test_detect_workload_characteristics_change_malformed(history, threshold):
    assert_same("detect_workload_characteristics_change", history, threshold)
    assert_same("detect_workload_characteristics_change", history)


names = st.one_of(st.sampled_from(["a", "b", "c", "mixed", ""]), st.none())
many_names = st.integers(0, 40).map(lambda i: "".join(["p", str(i)]))  # equal, not identical, strings


@SETTINGS
@given(st.one_of(st.lists(names, max_size=12),
                 st.lists(st.one_of(names, names, names, st.integers(), st.binary(max_size=1)), max_size=12),
                 st.lists(many_names, max_size=300),
                 st.none()),
       st.one_of(st.integers(-3, 15), st.integers(0, 400), st.floats(-3, 15), st.integers(2**31 - 2, 2**31 + 2),
                 st.integers(-(2**31) - 2, -(2**31) + 2), st.sampled_from([math.nan, math.inf, "5", None])))
def test_detect_dominant_pattern(patterns, window_size):
    assert_same("detect_dominant_pattern", patterns, window_size)
    assert_same("detect_dominant_pattern", patterns)


# ---------------------------------------------------------------- decisions

pools = st.one_of(st.sampled_from(["a", "b", "slab", "buddy"]), st.none())
edge_ratios = st.one_of(st.floats(-0.5, 1.5), st.sampled_from([0.5, 0.6, 1.1, 0.0, -0.0, 1.0]), any_float)


@SETTINGS
@given(st.one_of(pools, st.text(max_size=2).map(lambda s: "a" + s)), pools, edge_ratios, edge_ratios,
       st.one_of(edge_ratios, st.floats(0, 2)), st.one_of(st.integers(-2, 2), st.floats(-2, 2)),
       st.one_of(edge_ratios, st.floats(0.5, 2)), edge_ratios)
def test_is_adaptation_beneficial(current, recommended, score, confidence, estimate, trigger, ratio, min_conf):
    assert_same("is_adaptation_beneficial", current, recommended, score, confidence, estimate, trigger)
    assert_same("is_adaptation_beneficial", current, recommended, score, confidence, estimate, trigger,
                ratio, min_conf)


@SETTINGS
@given(st.one_of(pools, pools, st.integers(), st.text(max_size=2).map(lambda s: "a" + s)), pools,
       edge_ratios, edge_ratios, edge_ratios,
       st.one_of(st.integers(-3, 3), st.floats(-3, 3), st.integers(2**31 - 1, 2**31), maybe_bad),
       st.one_of(edge_ratios, maybe_bad), st.one_of(edge_ratios, maybe_bad))
def test_is_adaptation_beneficial_malformed(current, recommended, score, confidence, estimate, trigger, ratio, min_conf):
    assert_same("is_adaptation_beneficial", current, recommended, score, confidence, estimate, trigger)
    assert_same("is_adaptation_beneficial", current, recommended, score, confidence, estimate, trigger,
                ratio, min_conf)


@SETTINGS
@given(st.one_of(numbers, st.floats(0, 200)), st.one_of(numbers, st.floats(0, 200)),
       st.one_of(numbers, st.floats(0, 60)))
def test_should_skip_adaptation(last, now, interval):
    assert_same("should_skip_adaptation", last, now, interval)


@SETTINGS
@given(maybe_bad, maybe_bad, maybe_bad)
def test_should_skip_adaptation_malformed(last, now, interval):
    assert_same("should_skip_adaptation", last, now, interval)


@SETTINGS
@given(st.one_of(edge_ratios, numbers, st.floats(0, 1e9)), st.one_of(edge_ratios, numbers, st.floats(0, 1e9)),
       st.one_of(edge_ratios, numbers))
def test_memory_and_fragmentation(a, b, c):
    assert_same("detect_memory_pressure", a, b, c)
    assert_same("detect_memory_pressure", a, b)
    assert_same("detect_fragmentation_threshold", a, b)
    assert_same("detect_fragmentation_threshold", a)


@SETTINGS
@given(st.one_of(edge_ratios, maybe_bad), st.one_of(edge_ratios, maybe_bad), st.one_of(edge_ratios, maybe_bad))
def test_memory_and_fragmentation_malformed(a, b, c):
    assert_same("detect_memory_pressure", a, b, c)
    assert_same("detect_memory_pressure", a, b)
    assert_same("detect_fragmentation_threshold", a, b)
    assert_same("detect_fragmentation_threshold", a)


class Truthy:
    def __init__(self, v):
        self.v = v

    def __bool__(self):
        if self.v is None:
            raise ValueError("no truth value")
        return self.v


@SETTINGS
@given(edge_ratios, edge_ratios, edge_ratios, st.one_of(st.booleans(), st.none(), st.integers(-1, 1)))
def test_calculate_adaptation_urgency(degradation, pressure, fragmentation, changed):
    assert_same("calculate_adaptation_urgency", degradation, pressure, fragmentation, changed)


@SETTINGS
@given(st.one_of(edge_ratios, maybe_bad), st.one_of(edge_ratios, maybe_bad), st.one_of(edge_ratios, maybe_bad),
       st.one_of(st.booleans(), st.none(), st.integers(-1, 1), st.text(max_size=1),
                 st.sampled_from([True, False, None]).map(Truthy)))
def test_calculate_adaptation_urgency_malformed(degradation, pressure, fragmentation, changed):
    assert_same("calculate_adaptation_urgency", degradation, pressure, fragmentation, changed)


@SETTINGS
@given(edge_ratios, edge_ratios, st.one_of(edge_ratios, numbers), edge_ratios)
def test_score_pool_recommendation(workload, memory, threads, history):
    assert_same("score_pool_recommendation", workload, memory, threads, history)


@SETTINGS
@given(st.one_of(edge_ratios, maybe_bad), edge_ratios, edge_ratios, st.one_of(edge_ratios, maybe_bad))
def test_score_pool_recommendation_malformed(workload, memory, threads, history):
    assert_same("score_pool_recommendation", workload, memory, threads, history)


sizes = st.one_of(st.integers(0, 10**6), st.floats(0, 1e12), st.integers(0, 2**40))
# decimal fractions put products next to integers, where truncation shows the last bit
fractional_sizes = st.one_of(st.sampled_from([0.1, 0.2, 0.3, 0.7, 1 / 3, 2.675, 100.1, 4.35]),
                             st.integers(1, 999).map(lambda k: k / 10), st.floats(0, 1e4))


def allocation_histories():
    ordered = st.lists(st.tuples(st.floats(0, 1e4), sizes), max_size=40).map(
        lambda es: sorted(es, key=lambda e: e[0]))
    regular = st.integers(0, 40).flatmap(
        lambda n: st.tuples(st.floats(0.001, 100), sizes).map(lambda p: [(i * p[0], p[1]) for i in range(n)]))
    return st.one_of(ordered, regular, histories(max_size=25),
                     st.lists(st.one_of(pair_entries(timestamps, sizes), st.just(()), st.just([]),
                                        st.just({0: 1.0}), st.just("ab")), max_size=15))


@SETTINGS
@given(st.one_of(st.lists(st.tuples(st.floats(0, 1e4), sizes), min_size=10, max_size=120).map(
           lambda es: sorted(es, key=lambda e: e[0])),
       st.integers(10, 150).flatmap(lambda n: st.tuples(st.floats(0.001, 100), sizes).map(
           lambda p: [(i * p[0], p[1]) for i in range(n)])),
       st.integers(10, 150).flatmap(lambda n: st.tuples(st.integers(1, 5), st.lists(
           fractional_sizes, min_size=n, max_size=n)).map(lambda p: [(i * p[0], v) for i, v in enumerate(p[1])]))),
       st.one_of(st.floats(0, 1e3), st.floats(-1e9, 1e9), st.integers(0, 3600), st.integers(1, 100)))
def test_predict_resource_requirements(history, horizon):
    assert_same("predict_resource_requirements", history, horizon)


@SETTINGS
@given(allocation_histories(),
       st.one_of(st.floats(0, 1e3), st.floats(-1e12, 1e12), st.sampled_from([math.nan, math.inf, -math.inf]),
                 maybe_bad))
def test_predict_resource_requirements_malformed(history, horizon):
    assert_same("predict_resource_requirements", history, horizon)

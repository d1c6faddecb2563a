"""orvane.monitoring.statfold: CounterAggregator and create_aggregator."""

import copy
import importlib
import math
import pickle
import random
import threading
import traceback

import pytest

from orvane.monitoring import statfold
from orvane.monitoring.statfold import CounterAggregator, create_aggregator

INF = math.inf
EMPTY = {"count": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": INF, "max": -INF}


class ReferenceAggregator:
    """The same algorithm in Python: raw running sums, population variance."""

    def __init__(self, num_counters=1000):
        self.records = [[0, 0.0, 0.0, INF, -INF] for _ in range(num_counters)]

    def update(self, counter_id, value):
        r = self.records[counter_id]
        r[0] += 1
        r[1] += value
        r[2] += value * value
        if value < r[3]:
            r[3] = value
        if value > r[4]:
            r[4] = value

    def get_stats(self, counter_id):
        count, total, total_sq, lo, hi = self.records[counter_id]
        if count == 0:
            return dict(EMPTY)
        mean = total / count
        variance = (total_sq / count) - mean * mean
        std = 0.0 if variance < 0 else math.sqrt(variance)
        return {"count": count, "mean": mean, "variance": variance, "std": std, "min": lo, "max": hi}


def same(a, b):
    """Dict equality in key order, with NaN equal to NaN."""
    assert list(a) == list(b)
    for k in a:
        x, y = a[k], b[k]
        assert type(x) is type(y), k
        assert x == y or (math.isnan(x) and math.isnan(y)), (k, x, y)


@pytest.fixture
def agg():
    return CounterAggregator(10)


# ---------------------------------------------------------------- module


def test_module_namespace_and_reimport():
    again = importlib.import_module("orvane.monitoring.statfold")
    assert again is statfold
    assert statfold.threading is threading
    assert statfold.__test__ == {}
    assert not hasattr(statfold, "logger")
    assert create_aggregator.__doc__ == "Create a new CounterAggregator instance."
    assert CounterAggregator.get_stats.__annotations__ == {"return": "dict"}
    assert CounterAggregator.get_all_stats.__annotations__ == {"return": "list"}


# ---------------------------------------------------------------- statistics


def test_fresh_counter_stats_in_key_order(agg):
    s = agg.get_stats(3)
    assert list(s.items()) == list(EMPTY.items())
    assert type(s["count"]) is int and type(s["mean"]) is float


def test_two_samples(agg):
    agg.update(0, 2.0)
    agg.update(0, 4.0)
    assert list(agg.get_stats(0).items()) == [
        ("count", 2), ("mean", 3.0), ("variance", 1.0), ("std", 1.0), ("min", 2.0), ("max", 4.0)]


def test_rounding_leaves_variance_negative_and_std_zero(agg):
    for _ in range(3):
        agg.update(1, 0.1)
    s = agg.get_stats(1)
    total = 0.1 + 0.1 + 0.1
    total_sq = 0.1 * 0.1 + 0.1 * 0.1 + 0.1 * 0.1
    expected = total_sq / 3 - (total / 3) * (total / 3)
    assert expected < 0
    assert s["variance"] == expected  # as computed, not clamped
    assert s["std"] == 0.0 and math.copysign(1.0, s["std"]) == 1.0
    assert s["mean"] == total / 3


def test_nan_sample_counts_but_never_becomes_an_extreme(agg):
    agg.update(0, math.nan)
    s = agg.get_stats(0)
    assert s["count"] == 1 and math.isnan(s["mean"]) and math.isnan(s["variance"]) and math.isnan(s["std"])
    assert s["min"] == INF and s["max"] == -INF
    agg.update(0, 5.0)
    agg.update(0, -1.0)
    s = agg.get_stats(0)
    assert s["count"] == 3 and math.isnan(s["mean"]) and math.isnan(s["std"])
    assert (s["min"], s["max"]) == (-1.0, 5.0)


def test_large_values_show_cancellation(agg):
    # raw sums: 1e9 + {0, 1, 2} squared lose the spread entirely
    for v in (1e9, 1e9 + 1, 1e9 + 2):
        agg.update(0, v)
    ref = ReferenceAggregator(1)
    for v in (1e9, 1e9 + 1, 1e9 + 2):
        ref.update(0, v)
    same(agg.get_stats(0), ref.get_stats(0))
    assert agg.get_stats(0)["variance"] != pytest.approx(2 / 3)


def test_matches_reference_on_random_streams():
    rnd = random.Random(7)
    agg, ref = CounterAggregator(16), ReferenceAggregator(16)
    for _ in range(3000):
        i = rnd.randrange(16)
        v = rnd.choice([rnd.uniform(-1e3, 1e3), rnd.gauss(0, 1e-3), float(rnd.randrange(-5, 5)), INF, -0.0])
        agg.update(i, v)
        ref.update(i, v)
    for i in range(16):
        same(agg.get_stats(i), ref.get_stats(i))


@pytest.mark.parametrize("value, stored", [(3, 3.0), (True, 1.0), (2**53 + 1, float(2**53 + 1))])
def test_value_converts_like_float(agg, value, stored):
    agg.update(0, value)
    assert agg.get_stats(0)["max"] == stored


# ---------------------------------------------------------------- identifiers and errors


@pytest.mark.parametrize("counter_id", [-1, 10, 2**31 - 1, -(2**31)])
@pytest.mark.parametrize("call", [
    lambda a, i: a.update(i, 1.0),
    lambda a, i: a.get_stats(i),
    lambda a, i: a.reset(i),
])
def test_out_of_range_ids_raise_and_change_nothing(agg, counter_id, call):
    agg.update(9, 4.0)
    before = [agg.get_stats(i) for i in range(10)]
    with pytest.raises(IndexError) as e:
        call(agg, counter_id)
    assert str(e.value) == f"Counter ID {counter_id} out of range"
    assert [agg.get_stats(i) for i in range(10)] == before


def test_default_instance_range():
    agg = CounterAggregator()
    agg.update(999, 1.0)
    with pytest.raises(IndexError, match=r"^Counter ID 1000 out of range$"):
        agg.update(1000, 1.0)


@pytest.mark.parametrize("counter_id, exc, text", [
    (2**31, OverflowError, "value too large to convert to int"),
    (-(2**31) - 1, OverflowError, "value too large to convert to int"),
    (2**64, OverflowError, "int too big to convert"),
    ("1", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_counter_id_conversion_errors(agg, counter_id, exc, text):
    for call in (lambda: agg.update(counter_id, 1.0), lambda: agg.get_stats(counter_id), lambda: agg.reset(counter_id)):
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == text


def test_float_counter_id_truncates(agg):
    agg.update(2.9, 1.0)
    assert agg.get_stats(2)["count"] == 1
    with pytest.raises(IndexError, match=r"^Counter ID -1 out of range$"):
        agg.update(-1.5, 1.0)


def test_bad_value_raises_before_any_change(agg):
    with pytest.raises(TypeError) as e:
        agg.update(0, "x")
    assert str(e.value) == "must be real number, not str"
    # the value is converted before the range check
    with pytest.raises(TypeError):
        agg.update(99, None)
    assert agg.get_stats(0) == EMPTY


@pytest.mark.parametrize("call, text", [
    (lambda a: a.update(1), "update() takes exactly 2 positional arguments (1 given)"),
    (lambda a: a.update(1, 2, 3), "update() takes exactly 2 positional arguments (3 given)"),
    (lambda a: a.update(1, 2.0, counter_id=2), "update() got multiple values for keyword argument 'counter_id'"),
    (lambda a: a.update(1, counter_id=2), "update() takes exactly 2 positional arguments (1 given)"),
    (lambda a: a.get_stats(), "get_stats() takes exactly 1 positional argument (0 given)"),
    (lambda a: a.reset_all(x=1), "reset_all() got an unexpected keyword argument 'x'"),
    (lambda a: a.get_all_stats(1), "get_all_stats() takes exactly 0 positional arguments (1 given)"),
])
def test_binding_errors(agg, call, text):
    with pytest.raises(TypeError) as e:
        call(agg)
    assert str(e.value) == text


def test_keywords_bind(agg):
    agg.update(value=2.5, counter_id=4)
    assert agg.get_stats(counter_id=4)["mean"] == 2.5
    agg.reset(counter_id=4)
    assert agg.get_stats(4) == EMPTY


def test_errors_carry_a_traceback_entry(agg):
    with pytest.raises(IndexError) as e:
        agg.update(-1, 0.0)
    last = traceback.extract_tb(e.value.__traceback__)[-1]
    assert last.name == "orvane.monitoring.statfold.CounterAggregator.update"
    assert last.filename == "src/orvane/monitoring/statfold"


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("make", [CounterAggregator, create_aggregator])
def test_construction(make):
    assert make(3).get_all_stats() == []
    assert repr(make(3)) == "<orvane.monitoring.statfold.CounterAggregator num_counters=3>"
    assert repr(make(num_counters=7)).endswith("num_counters=7>")
    assert type(make()) is CounterAggregator
    zero = make(0)
    assert zero.get_all_stats() == []
    with pytest.raises(IndexError, match=r"^Counter ID 0 out of range$"):
        zero.get_stats(0)
    zero.reset_all()


@pytest.mark.parametrize("make", [CounterAggregator, create_aggregator])
@pytest.mark.parametrize("arg, exc, text", [
    (-1, MemoryError, "Failed to allocate counter storage"),
    (-(2**31), MemoryError, "Failed to allocate counter storage"),
    (2**31, OverflowError, "value too large to convert to int"),
    ("10", TypeError, "an integer is required"),
])
def test_construction_errors(make, arg, exc, text):
    with pytest.raises(exc) as e:
        make(arg)
    assert str(e.value) == text


def test_constructor_binding_errors():
    with pytest.raises(TypeError) as e:
        CounterAggregator(1, 2)
    assert str(e.value) == "__cinit__() takes at most 1 positional argument (2 given)"
    with pytest.raises(TypeError) as e:
        CounterAggregator(size=1)
    assert str(e.value) == "__cinit__() got an unexpected keyword argument 'size'"
    with pytest.raises(TypeError) as e:
        create_aggregator(1, 2)
    assert str(e.value) == "create_aggregator() takes at most 1 positional argument (2 given)"


def test_pickling_and_copying_refused(agg):
    for fn in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError) as e:
            fn(agg)
        assert str(e.value) == "no default __reduce__ due to non-trivial __cinit__"


# ---------------------------------------------------------------- listing and resets


def test_get_all_stats_reset_and_reset_all(agg):
    agg.update(5, 1.0)
    agg.update(2, 3.0)
    agg.update(5, 3.0)
    all_stats = agg.get_all_stats()
    assert [i for i, _ in all_stats] == [2, 5]
    assert all_stats[1] == (5, agg.get_stats(5))
    assert all_stats[1][1]["mean"] == 2.0
    agg.reset(2)
    assert agg.get_stats(2) == EMPTY
    assert [i for i, _ in agg.get_all_stats()] == [5]
    agg.update(2, 1.0)
    agg.update(0, 4.0)
    agg.update(9, 7.5)  # the first and the last counter are reset too
    agg.reset_all()
    assert agg.get_all_stats() == []
    assert all(agg.get_stats(i) == EMPTY for i in range(10))


# ---------------------------------------------------------------- subclasses


class Doubling(CounterAggregator):
    def get_stats(self, counter_id):
        s = super().get_stats(counter_id)
        s["count"] *= 2
        return s


def test_get_all_stats_goes_through_an_override():
    agg = Doubling(4)
    agg.update(1, 2.0)
    assert agg.get_all_stats() == [(1, {**CounterAggregator(1).get_stats(0), "count": 2, "mean": 2.0,
                                        "min": 2.0, "max": 2.0})]


@pytest.mark.parametrize("result, expected", [
    (None, [(0, None)]),
    ({"x": 1}, [(0, {"x": 1})]),
])
def test_override_results_that_pass(result, expected):
    class Sub(CounterAggregator):
        def get_stats(self, counter_id):
            return result

    agg = Sub(2)
    agg.update(0, 1.0)
    assert agg.get_all_stats() == expected


@pytest.mark.parametrize("result, name", [(42, "int"), ([1], "list"), ("s", "str")])
def test_override_result_must_be_a_dict(result, name):
    class Sub(CounterAggregator):
        def get_stats(self, counter_id):
            return result

    agg = Sub(2)
    agg.update(1, 1.0)
    with pytest.raises(TypeError) as e:
        agg.get_all_stats()
    assert str(e.value) == f"Expected dict, got {name}"


def test_instance_attribute_override_and_plain_subclass():
    class Sub(CounterAggregator):
        pass

    agg = Sub(3)
    agg.update(2, 7.0)
    assert agg.get_all_stats() == [(2, agg.get_stats(2))]
    agg.get_stats = lambda i: {"id": i}
    assert agg.get_all_stats() == [(2, {"id": 2})]


# ---------------------------------------------------------------- the lock


class RecordingLock:
    def __init__(self, log, fail_enter=False):
        self.log, self.fail_enter = log, fail_enter

    def __enter__(self):
        self.log.append("enter")
        if self.fail_enter:
            raise RuntimeError("enter failed")

    def __exit__(self, *exc):
        self.log.append(("exit", exc))


@pytest.fixture
def lock_log(monkeypatch):
    log = []
    fake = type("FakeThreading", (), {"Lock": staticmethod(lambda: RecordingLock(log))})
    monkeypatch.setattr(statfold, "threading", fake)
    return log


def test_operations_enter_and_leave_the_lock(lock_log):
    agg = CounterAggregator(3)
    ops = [lambda: agg.update(0, 1.0), lambda: agg.get_stats(0), lambda: agg.reset(1), agg.reset_all]
    for op in ops:
        del lock_log[:]
        op()
        assert lock_log == ["enter", ("exit", (None, None, None))]
    agg.update(0, 1.0)
    agg.update(2, 1.0)
    del lock_log[:]
    agg.get_all_stats()  # counts read without the lock, each get_stats takes it
    assert lock_log == ["enter", ("exit", (None, None, None))] * 2


def test_range_check_comes_before_the_lock(lock_log):
    agg = CounterAggregator(1)
    del lock_log[:]
    with pytest.raises(IndexError):
        agg.update(1, 1.0)
    assert lock_log == []


def test_a_failing_lock_changes_nothing(monkeypatch):
    log = []
    fake = type("FakeThreading", (), {"Lock": staticmethod(lambda: RecordingLock(log, fail_enter=True))})
    monkeypatch.setattr(statfold, "threading", fake)
    agg = CounterAggregator(1)
    with pytest.raises(RuntimeError, match="^enter failed$"):
        agg.update(0, 1.0)
    monkeypatch.undo()
    assert log == ["enter"]


def test_lock_made_by_the_module_global_at_construction(monkeypatch):
    monkeypatch.setattr(statfold, "threading", None)
    with pytest.raises(AttributeError):
        CounterAggregator(1)


def test_concurrent_updates_lose_nothing():
    agg = CounterAggregator(4)

    def work(k):
        for j in range(5000):
            agg.update(j % 4, float(k))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stats = [agg.get_stats(i) for i in range(4)]
    assert sum(s["count"] for s in stats) == 20000
    assert sum(s["mean"] * s["count"] for s in stats) == pytest.approx(5000 * (0 + 1 + 2 + 3))
    assert all(s["min"] == 0.0 and s["max"] == 3.0 for s in stats)

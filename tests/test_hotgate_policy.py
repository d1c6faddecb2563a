"""Hotgate: the adaptive compile policy engine, and the process-wide policy."""

import gc
import itertools
import logging
import math
import threading
import types
import weakref

import pytest

from hotgate_reference import (FailingStore, Metrics, RecordingLock, Store, decide, finishes, learned_threshold)
from orvane.jit import hotgate
from orvane.jit.hotgate import FunctionMetrics, Hotgate, PolicyConfig

LOGGER = "orvane.jit.hotgate"


def policy_at(threshold, **config):
    """A policy whose functions start at `threshold`."""
    return Hotgate(PolicyConfig(initial_threshold=threshold, **config))


def compiled(compile_count=1, avg_speedup=3.0, **kw):
    return Store(FunctionMetrics(compile_count=compile_count, avg_speedup=avg_speedup, **kw))


@pytest.fixture
def fixed_time(monkeypatch):
    """Replace the module's `time` with one whose time() answers 1000.0."""
    calls = []

    def fake_time():
        calls.append("time")
        return 1000.0

    monkeypatch.setattr(hotgate, "time", types.SimpleNamespace(time=fake_time))
    return calls


# ------------------------------------------------------------------ construction


def test_new_policy():
    p = Hotgate()
    assert p.get_threshold("f") == 100
    assert p.get_threshold(None) == 100
    assert p.get_statistics() == {"tracked_functions": 0, "avg_threshold": 100, "min_threshold": 10,
                                  "max_threshold": 10000}
    assert list(p.get_statistics()) == ["tracked_functions", "avg_threshold", "min_threshold", "max_threshold"]
    assert p.config.__class__ is PolicyConfig
    assert Hotgate(config=None).config is not Hotgate().config


def test_config_object_is_shared():
    cfg = PolicyConfig(initial_threshold=40)
    p = Hotgate(cfg)
    assert p.config is cfg
    cfg.initial_threshold = 60
    assert p.get_threshold("f") == 60
    with pytest.raises(AttributeError):
        p.config = PolicyConfig()


def test_config_subclass_is_shared_and_read_as_attributes():
    class Config(PolicyConfig):
        @property
        def initial_threshold(self):
            return 77.9

        @property
        def min_threshold(self):
            return 1

    cfg = Config(initial_threshold=30)
    p = Hotgate(config=cfg)
    assert p.config is cfg
    # Python-level reads see the override (the int result rule applies) ...
    assert p.get_threshold("f") == 77
    assert p.get_statistics() == {"tracked_functions": 0, "avg_threshold": 77.9, "min_threshold": 1,
                                  "max_threshold": 10000}
    # ... the decision and the learning rule read the native fields
    assert p.should_compile("f", Store(FunctionMetrics(call_count=29))) is False
    assert p.should_compile("f", Store(FunctionMetrics(call_count=30))) is True
    p.update("f", compiled(avg_speedup=3.0))
    assert p.get_threshold("f") == learned_threshold(30, 1, 3.0, 0.1, 2.0, 10, 10000)


def test_other_config_is_copied_field_by_field():
    read = []

    class Source:
        def __getattr__(self, name):
            read.append(name)
            if name == "initial_threshold":
                return 50
            raise AttributeError(name)

    p = Hotgate(Source())
    assert read == ["initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup"]
    assert type(p.config) is PolicyConfig
    cfg = p.config
    assert (cfg.initial_threshold, cfg.min_threshold, cfg.max_threshold, cfg.learning_rate,
            cfg.target_speedup) == (50, 10, 10000, 0.1, 2.0)
    full = types.SimpleNamespace(initial_threshold=7.5, min_threshold=2, max_threshold=9, learning_rate=1,
                                 target_speedup=4)
    cfg = Hotgate(full).config
    assert (cfg.initial_threshold, cfg.min_threshold, cfg.max_threshold, cfg.learning_rate,
            cfg.target_speedup) == (7, 2, 9, 1.0, 4.0)


def test_copied_config_errors():
    with pytest.raises(ValueError) as info:
        Hotgate(types.SimpleNamespace(initial_threshold=5))
    assert str(info.value) == "initial_threshold must be within bounds"

    class Broken:
        @property
        def max_threshold(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):  # only a missing attribute falls back to the default
        Hotgate(Broken())
    with pytest.raises(TypeError) as info:
        Hotgate(types.SimpleNamespace(learning_rate="x"))
    assert str(info.value) == "must be real number, not str"


def test_constructor_binding():
    with pytest.raises(TypeError) as info:
        Hotgate(None, None)
    assert str(info.value) == "__cinit__() takes at most 1 positional argument (2 given)"
    with pytest.raises(TypeError) as info:
        Hotgate(cfg=None)
    assert str(info.value) == "__cinit__() got an unexpected keyword argument 'cfg'"


def test_lock_comes_from_the_module_threading(monkeypatch):
    events = []
    monkeypatch.setattr(hotgate, "threading", types.SimpleNamespace(Lock=lambda: RecordingLock(events)))
    p = Hotgate()
    monkeypatch.undo()
    p.get_threshold("f")
    p.get_statistics()
    assert events == ["enter", "exit", "enter", "exit"]


# ------------------------------------------------------------------ arguments


@pytest.mark.parametrize("call", [
    lambda p: p.get_threshold(123),
    lambda p: p.should_compile(123, Store(FunctionMetrics())),
    lambda p: p.update(123, compiled()),
])
def test_func_id_must_be_str_or_none(call):
    with pytest.raises(TypeError) as info:
        call(Hotgate())
    assert str(info.value) == "Argument 'func_id' has incorrect type (expected str, got int)"


def test_str_subclass_is_rejected():
    class Name(str):
        pass

    with pytest.raises(TypeError) as info:
        Hotgate().get_threshold(Name("f"))
    assert str(info.value) == "Argument 'func_id' has incorrect type (expected str, got Name)"


@pytest.mark.parametrize("call, message", [
    (lambda p: p.get_statistics(x=1), "get_statistics() got an unexpected keyword argument 'x'"),
    (lambda p: p.should_compile("f"), "should_compile() takes exactly 2 positional arguments (1 given)"),
    (lambda p: p.update(telemetry_store=None), "update() takes exactly 2 positional arguments (0 given)"),
    (lambda p: p.get_threshold("f", func_id="g"), "get_threshold() got multiple values for keyword argument 'func_id'"),
    (lambda p: p.get_threshold(), "get_threshold() takes exactly 1 positional argument (0 given)"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(Hotgate())
    assert str(info.value) == message


def test_keywords_and_annotations():
    p = Hotgate()
    store = Store(FunctionMetrics(call_count=100))
    assert p.should_compile(telemetry_store=store, func_id="f") is True
    assert p.update(func_id="f", telemetry_store=compiled()) is None
    assert p.get_threshold(func_id="f") == 91
    assert Hotgate.get_threshold.__annotations__ == {"return": "int"}
    assert Hotgate.should_compile.__annotations__ == {"return": "bool"}
    assert Hotgate.get_statistics.__annotations__ == {"return": "Dict"}
    assert Hotgate.update.__annotations__ == {}
    assert Hotgate.get_statistics.__doc__ == "Get policy statistics."
    assert Hotgate.config.__doc__ == "Get policy configuration."
    assert not hasattr(p, "thresholds") and not hasattr(p, "_lock") and not hasattr(p, "_get_threshold_fast")


# ------------------------------------------------------------------ should_compile


def metrics_of(kind, call_count, compile_count, last_compiled):
    if kind == "FunctionMetrics":
        return FunctionMetrics(call_count=call_count, compile_count=compile_count, last_compiled=last_compiled)
    return Metrics(call_count=call_count, compile_count=compile_count, avg_speedup=1.0, last_compiled=last_compiled)


@pytest.mark.parametrize("kind", ["FunctionMetrics", "object"])
@pytest.mark.parametrize("calls, compiles, last, expected", [
    (99, 0, 0.0, False),
    (100, 0, 0.0, True),        # first compilation
    (100, 0, 999.0, True),      # never compiled: the time does not matter
    (100, 1, 401.0, False),     # compiled 599 s ago
    (100, 1, 400.0, True),      # 600 s ago
    (2**64 - 1, 5, 1000.0, False),
    (99, 3, 0.0, False),
    (100, 1, 1001.0, False),    # compiled "in the future"
    (100, 1, math.nan, True),   # a NaN elapsed time allows recompilation
    (100, 1, -math.inf, True),
])
def test_should_compile_decision(fixed_time, kind, calls, compiles, last, expected):
    store = Store(metrics_of(kind, calls, compiles, last))
    assert Hotgate().should_compile("f", store) is expected
    assert decide(100, calls, compiles, last, 1000.0) is expected
    assert store.asked == ["f"]
    assert fixed_time == ["time"]


def test_should_compile_with_the_real_clock():
    import time

    p = Hotgate()
    now = time.time()
    assert p.should_compile("f", Store(FunctionMetrics(call_count=100, compile_count=1, last_compiled=now - 590)))\
        is False
    assert p.should_compile("f", Store(FunctionMetrics(call_count=100, compile_count=1, last_compiled=now - 610)))\
        is True


def test_should_compile_without_last_compiled(fixed_time):
    store = Store(Metrics(call_count=100, compile_count=1, avg_speedup=1.0))
    assert Hotgate().should_compile("f", store) is True  # elapsed is time.time() - 0.0
    store = Store(Metrics(call_count=100, compile_count=1, avg_speedup=1.0))
    assert Hotgate().should_compile(None, store) is True
    assert store.asked == [None]


def test_should_compile_uses_the_learned_threshold(fixed_time):
    p = Hotgate()
    p.update("f", compiled(avg_speedup=3.0))  # 100 -> 91
    assert p.should_compile("f", Store(FunctionMetrics(call_count=90))) is False
    assert p.should_compile("f", Store(FunctionMetrics(call_count=91))) is True
    assert p.should_compile("g", Store(FunctionMetrics(call_count=91))) is False


def test_should_compile_order_of_events(monkeypatch):
    events = []
    monkeypatch.setattr(hotgate, "threading", types.SimpleNamespace(Lock=lambda: RecordingLock(events)))
    p = Hotgate()

    class Store_:
        def get_metrics(self, func_id):
            events.append("get_metrics")
            return FunctionMetrics(call_count=1)

    monkeypatch.setattr(hotgate, "time", types.SimpleNamespace(time=lambda: events.append("time") or 5.0))
    assert p.should_compile("f", Store_()) is False
    assert events == ["time", "enter", "get_metrics", "exit"]


def test_time_result_is_converted(monkeypatch):
    monkeypatch.setattr(hotgate, "time", types.SimpleNamespace(time=lambda: 1000))  # an int
    assert Hotgate().should_compile("f", compiled(call_count=100, last_compiled=400.0)) is True
    monkeypatch.setattr(hotgate, "time", types.SimpleNamespace(time=lambda: "now"))
    with pytest.raises(TypeError) as info:
        Hotgate().should_compile("f", compiled(call_count=100))
    assert str(info.value) == "must be real number, not str"


class Attr:
    """A metrics attribute whose read raises."""

    def __get__(self, obj, owner):
        raise RuntimeError("metrics unavailable")


class BrokenMetrics:
    call_count = 100
    compile_count = 1
    avg_speedup = 1.0
    last_compiled = Attr()


METRICS_FAILURES = [
    (Metrics(call_count=-1, compile_count=1, avg_speedup=1.0), OverflowError,
     "can't convert negative value to uint64_t"),
    (Metrics(call_count=2**64, compile_count=1, avg_speedup=1.0), OverflowError, "int too big to convert"),
    (Metrics(call_count=100, compile_count=-1, avg_speedup=1.0), OverflowError,
     "can't convert negative value to uint32_t"),
    (Metrics(call_count=100, compile_count=2**32, avg_speedup=1.0), OverflowError,
     "value too large to convert to uint32_t"),
    (Metrics(call_count=100, compile_count=1, avg_speedup="fast"), TypeError, "must be real number, not str"),
    (Metrics(call_count=100, compile_count=1), AttributeError, "'Metrics' object has no attribute 'avg_speedup'"),
    (Metrics(compile_count=1, avg_speedup=1.0), AttributeError, "'Metrics' object has no attribute 'call_count'"),
    (Metrics(call_count=100, avg_speedup=1.0), AttributeError, "'Metrics' object has no attribute 'compile_count'"),
    (Metrics(call_count=100, compile_count=1, avg_speedup=1.0, last_compiled=None), TypeError,
     "must be real number, not NoneType"),
    (BrokenMetrics(), RuntimeError, "metrics unavailable"),
]


@pytest.mark.parametrize("metrics, exc, message", METRICS_FAILURES)
def test_should_compile_metrics_errors(metrics, exc, message):
    p = Hotgate()
    with pytest.raises(exc) as info:
        p.should_compile("f", Store(metrics))
    assert str(info.value) == message
    assert finishes(p.get_threshold, "f")  # the lock was released


# ------------------------------------------------------------------ update


@pytest.mark.parametrize("start, speedup, compiles, stored", [
    (100, 3.0, 1, 91),
    (100, 1.5, 1, 109),
    (100, 2.0, 1, 109),         # exactly on target raises the threshold
    (15, 3.0, 1, 13),           # 13.65 truncated
    (10, 3.0, 1, 10),           # 9.1 clamped to the minimum
    (10000, 1.0, 1, 10000),     # 10900 clamped to the maximum
    (100, 3.0, 10, 100),        # full confidence: no move
    (100, 0.1, 500, 100),
    (100, 3.0, 5, 95),
    (100, math.nan, 1, 109),    # a NaN speed-up never beats the target
    (100, math.inf, 1, 91),
])
def test_update_examples(start, speedup, compiles, stored):
    p = policy_at(start)
    assert p.update("f", compiled(compile_count=compiles, avg_speedup=speedup)) is None
    assert p.get_threshold("f") == stored
    assert p.get_statistics()["tracked_functions"] == 1


@pytest.mark.parametrize("rate, target", [(0.1, 2.0), (0.05, 1.5), (0.5, 3.0), (1.0, 2.0), (0.3, 1e-9)])
def test_learning_rule_matches_transcription(rate, target):
    thresholds = [10, 11, 15, 99, 100, 101, 2500, 9999, 10000]
    speedups = [0.0, 0.5, 1.0, 1.5, 1.999999, 2.0, 2.000001, 3.0, 7.25, 1e9]
    counts = [1, 2, 3, 5, 9, 10, 11, 2**32 - 1]
    for start, speedup, count in itertools.product(thresholds, speedups, counts):
        p = policy_at(start, learning_rate=rate, target_speedup=target)
        p.update("f", compiled(compile_count=count, avg_speedup=speedup))
        expected = learned_threshold(start, count, speedup, rate, target, 10, 10000)
        assert p.get_threshold("f") == expected, (start, speedup, count)


def test_repeated_updates_follow_the_transcription():
    p = Hotgate()
    current = 100
    for count, speedup in [(1, 3.0), (2, 3.0), (3, 0.5), (4, 2.5), (5, 1.0), (9, 4.0), (12, 9.0)]:
        p.update("f", compiled(compile_count=count, avg_speedup=speedup))
        current = learned_threshold(current, count, speedup, 0.1, 2.0, 10, 10000)
        assert p.get_threshold("f") == current
    assert current == p.get_statistics()["avg_threshold"]


@pytest.mark.parametrize("compile_count", [0, 0.0, False])
def test_update_without_compilation_changes_nothing(caplog, compile_count):
    p = Hotgate()
    store = Store(Metrics(compile_count=compile_count))  # nothing else is read
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert p.update("f", store) is None
        assert p.update("f", Store(FunctionMetrics(avg_speedup=9.0))) is None
    assert caplog.records == []
    assert p.get_statistics()["tracked_functions"] == 0


def test_update_generic_metrics_are_read_twice():
    reads = []

    class Counting:
        avg_speedup = 3.0

        @property
        def compile_count(self):
            reads.append("compile_count")
            return 1.9  # != 0, then converted: 1

    p = Hotgate()
    p.update("f", Store(Counting()))
    assert reads == ["compile_count", "compile_count"]
    assert p.get_threshold("f") == 91


@pytest.mark.parametrize("func_id, speedup", [("f", 3.0), (None, 1.5), ("é/λ", 2.345), ("f", 2.355), ("f", 0.004),
                                              ("f", math.inf), ("f", -math.inf), ("f", math.nan), ("f", 1e300)])
def test_debug_message(caplog, func_id, speedup):
    p = Hotgate()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        p.update(func_id, compiled(avg_speedup=speedup))
    new = p.get_threshold(func_id)
    assert [r.getMessage() for r in caplog.records] == [
        f"Updated threshold for {func_id}: 100 -> {new} (speedup: {speedup:.2f}x)"]
    assert caplog.records[0].levelno == logging.DEBUG
    if func_id == "f" and speedup == 3.0:
        assert caplog.records[0].getMessage() == "Updated threshold for f: 100 -> 91 (speedup: 3.00x)"


def test_debug_line_after_the_lock_through_the_module_logger(monkeypatch):
    events = []
    monkeypatch.setattr(hotgate, "threading", types.SimpleNamespace(Lock=lambda: RecordingLock(events)))
    p = Hotgate()

    class Logger:
        def debug(self, msg):
            events.append(("debug", msg))

    class Store_:
        def get_metrics(self, func_id):
            events.append("get_metrics")
            return FunctionMetrics(compile_count=1, avg_speedup=3.0)

    monkeypatch.setattr(hotgate, "logger", Logger())
    p.update("f", Store_())
    assert events == ["enter", "get_metrics", "exit",
                      ("debug", "Updated threshold for f: 100 -> 91 (speedup: 3.00x)")]


def test_logging_error_propagates_after_the_store(monkeypatch):
    class Logger:
        def debug(self, msg):
            raise RuntimeError("log sink down")

    monkeypatch.setattr(hotgate, "logger", Logger())
    p = Hotgate()
    with pytest.raises(RuntimeError) as info:
        p.update("f", compiled())
    assert str(info.value) == "log sink down"
    assert p.get_threshold("f") == 91


UPDATE_FAILURES = [
    (Metrics(compile_count=-1, avg_speedup=1.0), OverflowError, "can't convert negative value to uint32_t"),
    (Metrics(compile_count=2**32, avg_speedup=1.0), OverflowError, "value too large to convert to uint32_t"),
    (Metrics(compile_count=1, avg_speedup="fast"), TypeError, "must be real number, not str"),
    (Metrics(compile_count=1), AttributeError, "'Metrics' object has no attribute 'avg_speedup'"),
    (Metrics(avg_speedup=1.0), AttributeError, "'Metrics' object has no attribute 'compile_count'"),
]


@pytest.mark.parametrize("store, exc, message", [
    (FailingStore(KeyError("f")), KeyError, "'f'"),
    (FailingStore(RuntimeError("store offline")), RuntimeError, "store offline"),
    (object(), AttributeError, "'object' object has no attribute 'get_metrics'"),
] + [(Store(m), e, msg) for m, e, msg in UPDATE_FAILURES])
def test_failed_update_leaves_thresholds_and_lock(caplog, store, exc, message):
    p = Hotgate()
    p.update("g", compiled(avg_speedup=1.0))  # one learned entry: 109
    before = p.get_statistics()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(exc) as info:
            p.update("g", store)
    assert str(info.value) == message
    assert caplog.records == []
    assert finishes(p.get_threshold, "g")  # the lock is free
    assert p.get_statistics() == before
    assert p.get_threshold("g") == 109


def test_store_errors_in_should_compile_leave_the_lock_free():
    p = Hotgate()
    with pytest.raises(RuntimeError):
        p.should_compile("f", FailingStore(RuntimeError("x")))
    assert finishes(p.update, "f", compiled())
    assert p.get_threshold("f") == 91


def test_config_changes_apply_at_the_next_update():
    cfg = PolicyConfig()
    p = Hotgate(cfg)
    cfg.min_threshold = 95
    p.update("f", compiled(avg_speedup=3.0))  # 91 clamped to the new minimum
    assert p.get_threshold("f") == 95
    cfg.learning_rate = 0.5
    cfg.max_threshold = 120
    p.update("f", compiled(avg_speedup=1.0))  # 95 + 0.9 * 47.5 = 137.75 -> 120
    assert p.get_threshold("f") == 120


# ------------------------------------------------------------------ thresholds the setters made odd


def test_zero_or_negative_threshold_is_met_by_every_call_count(fixed_time):
    cfg = PolicyConfig()
    p = Hotgate(cfg)
    for threshold in (0, -1, -2**31):
        cfg.initial_threshold = threshold
        assert p.get_threshold("f") == threshold
        assert p.should_compile("f", Store(FunctionMetrics(call_count=0))) is True
        assert p.should_compile("f", Store(FunctionMetrics(call_count=0, compile_count=1, last_compiled=999.0)))\
            is False
    cfg.initial_threshold = 2**31 - 1
    assert p.should_compile("f", Store(FunctionMetrics(call_count=2**31 - 2))) is False
    assert p.should_compile("f", Store(FunctionMetrics(call_count=2**64 - 1))) is True


@pytest.mark.parametrize("lo, hi, start, speedup, stored", [
    (100, 50, 100, 1.0, 50),    # 109: not below the minimum, above the maximum
    (100, 50, 100, 3.0, 100),   # 91: below the minimum
    (0, 10000, 1, 3.0, 0),      # 0.91 truncated: a zero minimum is reachable
    (-50, 10000, -20, 3.0, -18),  # -20 + 0.9 * (-0.1 * -20) = -18.2, truncated toward zero
    (-2**31, 2**31 - 1, -2**31, 1.0, -2**31),  # -2147483648 * 1.09 is below the minimum
    (-2**31, 2**31 - 1, 2**31 - 1, 1.0, 2**31 - 1),
])
def test_clamping_with_odd_bounds(lo, hi, start, speedup, stored):
    cfg = PolicyConfig()
    cfg.min_threshold, cfg.max_threshold, cfg.initial_threshold = lo, hi, start
    p = Hotgate(cfg)
    p.update("f", compiled(avg_speedup=speedup))
    expected = learned_threshold(start, 1, speedup, 0.1, 2.0, lo, hi)
    assert p.get_threshold("f") == expected == stored


def test_nan_learning_rate_keeps_the_threshold():
    cfg = PolicyConfig()
    p = Hotgate(cfg)
    cfg.learning_rate = math.nan
    p.update("f", compiled(avg_speedup=3.0))
    assert p.get_threshold("f") == 100
    cfg.learning_rate = math.inf
    p.update("f", compiled(avg_speedup=3.0))
    assert p.get_threshold("f") == 10
    cfg.target_speedup = 0.0  # a divisor of 1.0: a speed-up of 1.5 beats it
    cfg.learning_rate = 0.1
    p.update("g", compiled(avg_speedup=1.5))
    assert p.get_threshold("g") == 91


# ------------------------------------------------------------------ statistics


def test_statistics():
    p = Hotgate()
    p.update("f", compiled(avg_speedup=3.0))
    p.update("g", compiled(avg_speedup=1.5))
    stats = p.get_statistics()
    assert stats == {"tracked_functions": 2, "avg_threshold": 100.0, "min_threshold": 91, "max_threshold": 109}
    assert type(stats["avg_threshold"]) is float
    assert list(stats) == ["tracked_functions", "avg_threshold", "min_threshold", "max_threshold"]
    p.update(None, compiled(avg_speedup=1.5))
    p.update("h", Store(FunctionMetrics(compile_count=1, avg_speedup=1.5)))
    assert p.get_statistics() == {"tracked_functions": 4, "avg_threshold": (91 + 109 * 3) / 4,
                                  "min_threshold": 91, "max_threshold": 109}


# ------------------------------------------------------------------ garbage collection


def test_policy_in_a_cycle_is_collected():
    class Config(PolicyConfig):
        pass

    cfg = Config()
    p = Hotgate(cfg)
    cfg.policy = p  # config -> policy -> config
    alive = weakref.ref(cfg)
    del cfg, p
    gc.collect()
    assert alive() is None


def test_policy_is_tracked_by_the_collector():
    p = Hotgate()
    assert gc.is_tracked(p)
    assert p.config in gc.get_referents(p)


# ------------------------------------------------------------------ the global policy


def test_global_policy():
    hotgate.reset_hotgate()
    a = hotgate.get_hotgate()
    assert a is hotgate.get_hotgate()
    assert type(a) is Hotgate and a.get_threshold("f") == 100
    a.update("f", compiled())
    assert hotgate.reset_hotgate() is None
    b = hotgate.get_hotgate()
    assert b is not a
    assert b.get_threshold("f") == 100
    assert a.get_threshold("f") == 91  # earlier policies stay valid
    assert not hasattr(hotgate, "_global_policy")
    assert hotgate.get_hotgate.__doc__ == "Get global adaptive policy instance."
    assert hotgate.get_hotgate.__annotations__ == {"return": "Hotgate"}
    assert hotgate.reset_hotgate.__doc__ == "Reset the global adaptive policy instance.\n\nUseful for testing."
    with pytest.raises(TypeError) as info:
        hotgate.get_hotgate(x=1)
    assert str(info.value) == "get_hotgate() got an unexpected keyword argument 'x'"


def test_global_policy_uses_the_module_lock_by_name(monkeypatch):
    events = []
    monkeypatch.setattr(hotgate, "_policy_lock", RecordingLock(events))
    hotgate.get_hotgate()
    hotgate.reset_hotgate()
    assert events == ["enter", "exit", "enter", "exit"]
    monkeypatch.delattr(hotgate, "_policy_lock")
    with pytest.raises(NameError) as info:
        hotgate.get_hotgate()
    assert str(info.value) == "name '_policy_lock' is not defined"


def test_global_policy_is_one_object_across_threads():
    hotgate.reset_hotgate()
    seen = []
    barrier = threading.Barrier(8)

    def grab():
        barrier.wait()
        seen.append(hotgate.get_hotgate())

    threads = [threading.Thread(target=grab) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 8 and all(s is seen[0] for s in seen)


def test_concurrent_updates_and_reads():
    p = Hotgate()
    errors = []

    def work(i):
        try:
            for n in range(300):
                fid = f"f{n % 7}"
                p.update(fid, compiled(compile_count=1 + n % 12, avg_speedup=(i + n) % 5))
                p.should_compile(fid, Store(FunctionMetrics(call_count=n)))
                assert 10 <= p.get_threshold(fid) <= 10000
                p.get_statistics()
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert p.get_statistics()["tracked_functions"] == 7


# ------------------------------------------------------------------ the debug call reaches every replaced logger


def test_debug_reaches_a_patched_logger_class(monkeypatch):
    seen = []
    monkeypatch.setattr(logging.Logger, "debug", lambda self, msg, *a, **k: seen.append((self.name, msg)))
    Hotgate().update("f", compiled())
    assert seen == [(LOGGER, "Updated threshold for f: 100 -> 91 (speedup: 3.00x)")]


def test_debug_reaches_a_patched_enabled_check(monkeypatch):
    monkeypatch.setattr(logging.Logger, "isEnabledFor", lambda self, level: level == logging.DEBUG)
    seen = []
    monkeypatch.setattr(logging.Logger, "_log", lambda self, level, msg, args, **k: seen.append((level, msg)))
    Hotgate().update("f", compiled())
    assert seen == [(logging.DEBUG, "Updated threshold for f: 100 -> 91 (speedup: 3.00x)")]


def test_debug_reaches_an_instance_attribute(monkeypatch):
    seen = []
    monkeypatch.setattr(hotgate.logger, "debug", seen.append, raising=False)
    Hotgate().update("f", compiled())
    assert seen == ["Updated threshold for f: 100 -> 91 (speedup: 3.00x)"]


def test_debug_follows_the_root_level(caplog):
    root = logging.getLogger()
    saved = root.level
    root.setLevel(logging.DEBUG)  # clears every logger's level cache
    try:
        Hotgate().update("f", compiled())
    finally:
        root.setLevel(saved)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Updated threshold for f: 100 -> 91 (speedup: 3.00x)"]
    Hotgate().update("f", compiled())
    assert len([r for r in caplog.records if r.name == LOGGER]) == 1


def test_debug_respects_a_disabled_logger(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        hotgate.logger.disabled = True
        try:
            Hotgate().update("f", compiled())
        finally:
            hotgate.logger.disabled = False
        Hotgate().update("g", compiled())
    assert [r.getMessage() for r in caplog.records] == ["Updated threshold for g: 100 -> 91 (speedup: 3.00x)"]


# ------------------------------------------------------------------ the clock is read through the module's `time`


def test_clock_follows_every_rebinding(monkeypatch):
    import time as time_module

    p = Hotgate()
    recent = Store(FunctionMetrics(call_count=100, compile_count=1, last_compiled=time_module.time() - 10))
    assert p.should_compile("f", recent) is False  # the real clock, read natively
    monkeypatch.setattr(time_module, "time", lambda: 1e12)  # time.time itself replaced
    assert p.should_compile("f", recent) is True
    monkeypatch.undo()
    assert p.should_compile("f", recent) is False
    monkeypatch.setattr(hotgate, "time", types.SimpleNamespace(time=lambda: 1e12))  # the module attribute
    assert p.should_compile("f", recent) is True
    monkeypatch.undo()
    assert p.should_compile("f", recent) is False
    monkeypatch.delattr(hotgate, "time")
    with pytest.raises(NameError) as info:
        p.should_compile("f", recent)
    assert str(info.value) == "name 'time' is not defined"
    monkeypatch.undo()
    assert p.should_compile("f", recent) is False


# ------------------------------------------------------------------ calling back into the policy under its lock


REENTRY = "Hotgate lock is already held by this thread: get_metrics must not call back into the policy"


@pytest.mark.parametrize("method", ["should_compile", "update"])
@pytest.mark.parametrize("inner", [
    lambda p: p.get_threshold("f"),
    lambda p: p.get_statistics(),
    lambda p: p.update("f", compiled()),
])
def test_call_back_from_get_metrics_fails_instead_of_waiting_forever(method, inner):
    p = Hotgate()

    class Reentrant:
        def get_metrics(self, func_id):
            inner(p)
            return FunctionMetrics(call_count=100, compile_count=1)

    with pytest.raises(RuntimeError) as info:
        getattr(p, method)("f", Reentrant())
    assert str(info.value) == REENTRY
    assert finishes(p.get_threshold, "f")
    assert p.get_statistics()["tracked_functions"] == 0


def test_call_back_from_a_config_property_fails():
    class Config(PolicyConfig):
        @property
        def min_threshold(self):
            return self.policy.get_threshold("f")

    cfg = Config()
    p = cfg.policy = Hotgate(cfg)
    with pytest.raises(RuntimeError) as info:
        p.get_statistics()
    assert str(info.value) == REENTRY
    assert p.get_threshold("f") == 100


def test_other_threads_still_wait_for_the_lock():
    p = Hotgate()
    inside, release = threading.Event(), threading.Event()
    order = []

    class Slow:
        def get_metrics(self, func_id):
            inside.set()
            release.wait(5)
            order.append("store done")
            return FunctionMetrics(compile_count=1, avg_speedup=3.0)

    t = threading.Thread(target=p.update, args=("f", Slow()))
    t.start()
    assert inside.wait(5)
    reader = threading.Thread(target=lambda: order.append(("read", p.get_threshold("f"))))
    reader.start()
    reader.join(0.2)
    assert reader.is_alive()  # blocked on the policy's lock, not failed
    release.set()
    t.join(5)
    reader.join(5)
    assert order == ["store done", ("read", 91)]


def thresholds_of(p):
    return next(o for o in gc.get_referents(p) if type(o) is dict)


@pytest.mark.parametrize("values", [
    [2**62] * 3,  # the sum leaves 64 bits
    [2**63 - 1] * 5,
    [-(2**63)] * 4,
    [2**63 - 1, -(2**63), 7],
    [2**64, 1, -(2**80)],  # beyond 64 bits
    [91, 109, True],  # an int subclass
    [1.5, 2, 10],  # a float among ints
], ids=repr)
def test_statistics_of_any_thresholds_are_those_python_computes(values):
    # the dict is reachable through the collector, so any value can be there
    p = Hotgate()
    thresholds = thresholds_of(p)
    thresholds.update((f"f{i}", v) for i, v in enumerate(values))
    stats = p.get_statistics()
    assert stats == {"tracked_functions": len(values), "avg_threshold": sum(values) / len(values),
                     "min_threshold": min(values), "max_threshold": max(values)}
    assert type(stats["avg_threshold"]) is float
    assert type(stats["min_threshold"]) is type(min(values)) and type(stats["max_threshold"]) is type(max(values))


def test_statistics_of_thresholds_python_cannot_sum_raise_its_error():
    p = Hotgate()
    thresholds_of(p).update(f=1, g="x")
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'int' and 'str'"):
        p.get_statistics()
    thresholds_of(p)["g"] = 2
    assert p.get_statistics()["avg_threshold"] == 1.5  # the lock was let go

"""TelemetryStore: the framework's per-function telemetry, and the policy driven by it."""

import math
import threading
import time
from fractions import Fraction

import pytest

from orvane.jit.hotgate import FunctionMetrics, Hotgate
from orvane.jit.telemetry import TelemetryStore


def snapshot(m):
    return (m.call_count, m.compile_count, m.avg_speedup, m.total_execution_time_ms, m.last_compiled)


def test_unknown_function_has_default_metrics():
    store = TelemetryStore()
    m = store.get_metrics("f")
    assert type(m) is FunctionMetrics
    assert snapshot(m) == (0, 0, 1.0, 0.0, 0.0)
    assert store.functions() == []


def test_records_calls_compilations_and_speedups():
    store = TelemetryStore()
    store.record_call("f", 1.5)
    store.record_call("f", 2)
    store.record_call("g")
    store.record_compilation("f", speedup=3.0, timestamp=1234.5)
    store.record_speedup("f", 1.0)
    assert snapshot(store.get_metrics("f")) == (2, 1, 2.0, 3.5, 1234.5)
    assert snapshot(store.get_metrics("g")) == (1, 0, 1.0, 0.0, 0.0)
    assert store.functions() == ["f", "g"]
    before = time.time()
    store.record_compilation("g")
    m = store.get_metrics("g")
    assert m.compile_count == 1 and m.avg_speedup == 1.0
    assert before <= m.last_compiled <= time.time()


def test_snapshots_are_independent():
    store = TelemetryStore()
    store.record_call("f")
    m = store.get_metrics("f")
    m.call_count = 50
    store.record_call("f")
    assert store.get_metrics("f").call_count == 2
    assert m.call_count == 50


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.record_call("f", -1.0), ValueError, "execution_time_ms must be a finite non-negative number, got -1.0"),
    (lambda s: s.record_call("f", math.nan), ValueError,
     "execution_time_ms must be a finite non-negative number, got nan"),
    (lambda s: s.record_call("f", "2"), TypeError, "execution_time_ms must be a real number, got str"),
    (lambda s: s.record_speedup("f", 0), ValueError, "speedup must be a finite positive number, got 0.0"),
    (lambda s: s.record_speedup("f", math.inf), ValueError, "speedup must be a finite positive number, got inf"),
    (lambda s: s.record_speedup("f", True), TypeError, "speedup must be a real number, got bool"),
    (lambda s: s.record_compilation("f", speedup=-2.0), ValueError,
     "speedup must be a finite positive number, got -2.0"),
    (lambda s: s.record_compilation("f", timestamp=math.nan), ValueError, "timestamp must be a finite number, got nan"),
    (lambda s: s.record_compilation("f", timestamp=math.inf), ValueError, "timestamp must be a finite number, got inf"),
    (lambda s: s.record_compilation("f", timestamp=-math.inf), ValueError,
     "timestamp must be a finite number, got -inf"),
    (lambda s: s.record_compilation("f", timestamp=10**400), ValueError,
     "timestamp must be a finite number, got a value beyond the float range"),
    (lambda s: s.record_compilation("f", timestamp="1234.5"), TypeError, "timestamp must be a real number, got str"),
    (lambda s: s.record_compilation("f", timestamp=b"1"), TypeError, "timestamp must be a real number, got bytes"),
    (lambda s: s.record_compilation("f", timestamp=True), TypeError, "timestamp must be a real number, got bool"),
    (lambda s: s.record_compilation("f", timestamp=1 + 0j), TypeError,
     "timestamp must be a real number, got complex"),
    (lambda s: s.record_compilation("f", speedup=2.0, timestamp=math.nan), ValueError,
     "timestamp must be a finite number, got nan"),
])
def test_invalid_measurements_are_refused(call, exc, message):
    store = TelemetryStore()
    with pytest.raises(exc) as info:
        call(store)
    assert type(info.value) is exc and str(info.value) == message
    assert store.functions() == []  # nothing half-recorded


@pytest.mark.parametrize("timestamp", [0, -5, 1234.5, Fraction(2469, 2)])
def test_compilation_timestamps_are_real_numbers(timestamp):
    store = TelemetryStore()
    store.record_compilation("f", timestamp=timestamp)
    last = store.get_metrics("f").last_compiled
    assert type(last) is float and last == timestamp


@pytest.mark.parametrize("timestamp", [math.nan, math.inf])
def test_a_refused_timestamp_keeps_the_recompilation_guard(timestamp):
    store, policy = TelemetryStore(), Hotgate()
    for _ in range(200):
        store.record_call("f")
    store.record_compilation("f", timestamp=time.time())
    with pytest.raises(ValueError):
        store.record_compilation("f", timestamp=timestamp)
    assert store.get_metrics("f").compile_count == 1
    assert policy.should_compile("f", store) is False  # compiled just now


def test_forget_and_reset():
    store = TelemetryStore()
    for fid in ("f", None, "g"):
        store.record_call(fid)
    store.forget(None)
    assert store.functions() == ["f", "g"]
    store.forget("missing")
    store.reset()
    assert store.functions() == []
    assert repr(store) == "<TelemetryStore functions=0>"


def test_counts_saturate():
    store = TelemetryStore()
    store.record_call("f")
    store._records["f"].call_count = 2**64 - 1
    store._records["f"].compile_count = 2**32 - 1
    store.record_call("f")
    store.record_compilation("f", timestamp=1.0)
    m = store.get_metrics("f")
    assert (m.call_count, m.compile_count) == (2**64 - 1, 2**32 - 1)


def test_concurrent_recording_loses_nothing():
    store = TelemetryStore()
    policy = Hotgate()

    def work():
        for n in range(500):
            store.record_call("f", 0.5)
            store.record_speedup("f", 2.0 + n % 3)
            policy.should_compile("f", store)
        store.record_compilation("f", timestamp=10.0)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    m = store.get_metrics("f")
    assert (m.call_count, m.compile_count, m.total_execution_time_ms, m.last_compiled) == (3000, 6, 1500.0, 10.0)
    assert m.avg_speedup == pytest.approx(3.0, abs=0.01)


def test_policy_driven_by_the_store():
    store = TelemetryStore()
    policy = Hotgate()
    for _ in range(99):
        store.record_call("f", 1.0)
    assert policy.should_compile("f", store) is False
    store.record_call("f", 1.0)
    assert policy.should_compile("f", store) is True
    store.record_compilation("f", speedup=3.0)
    policy.update("f", store)
    assert policy.get_threshold("f") == 91
    assert policy.should_compile("f", store) is False  # compiled moments ago
    store.record_compilation("f", speedup=3.0, timestamp=time.time() - 601)
    assert policy.should_compile("f", store) is True
    policy.update("f", store)  # two compilations: 91 - 0.8 * 9.1 = 83.72
    assert policy.get_threshold("f") == 83

"""PolicyConfig, FunctionMetrics, their factories and the module frame of orvane.jit.hotgate."""

import copy
import logging
import math
import pickle
import subprocess
import sys

import pytest

from orvane.jit import hotgate
from orvane.jit.hotgate import (FunctionMetrics, PolicyConfig, create_function_metrics, create_policy_config)

CONFIG_FIELDS = ("initial_threshold", "min_threshold", "max_threshold", "learning_rate", "target_speedup")
METRICS_FIELDS = ("call_count", "compile_count", "avg_speedup", "total_execution_time_ms", "last_compiled",
                  "last_compile_time")


def fields(obj, names):
    return tuple(getattr(obj, n) for n in names)


class BadInt:
    def __int__(self):
        return "x"


class IntLike:
    def __int__(self):
        return 42


# ------------------------------------------------------------------ PolicyConfig


def test_policy_config_defaults_and_factory():
    cfg = PolicyConfig()
    assert fields(cfg, CONFIG_FIELDS) == (100, 10, 10000, 0.1, 2.0)
    assert [type(v) for v in fields(cfg, CONFIG_FIELDS)] == [int, int, int, float, float]
    made = create_policy_config()
    assert type(made) is PolicyConfig
    assert fields(made, CONFIG_FIELDS) == fields(cfg, CONFIG_FIELDS)


def test_policy_config_positional_and_keyword():
    assert fields(PolicyConfig(20, 5, 30, 0.5, 1.5), CONFIG_FIELDS) == (20, 5, 30, 0.5, 1.5)
    assert fields(PolicyConfig(target_speedup=3, learning_rate=1), CONFIG_FIELDS) == (100, 10, 10000, 1.0, 3.0)
    assert fields(PolicyConfig(initial_threshold=50.9), CONFIG_FIELDS)[0] == 50
    assert PolicyConfig(initial_threshold=IntLike()).initial_threshold == 42


@pytest.mark.parametrize("kwargs, message", [
    ({"min_threshold": 0}, "min_threshold must be positive"),
    # the first failing check wins, whatever else is wrong
    ({"min_threshold": 0, "max_threshold": -5, "learning_rate": 7.0, "target_speedup": -1.0,
      "initial_threshold": 99999}, "min_threshold must be positive"),
    ({"min_threshold": -3}, "min_threshold must be positive"),
    ({"min_threshold": 10, "max_threshold": 10}, "max_threshold must be greater than min_threshold"),
    ({"max_threshold": 5, "learning_rate": 0.0}, "max_threshold must be greater than min_threshold"),
    ({"learning_rate": 0.0}, "learning_rate must be in (0, 1]"),
    ({"learning_rate": 1.0000001}, "learning_rate must be in (0, 1]"),
    ({"learning_rate": -0.5}, "learning_rate must be in (0, 1]"),
    ({"learning_rate": math.nan}, "learning_rate must be in (0, 1]"),
    ({"learning_rate": 2.0, "target_speedup": 0.0}, "learning_rate must be in (0, 1]"),
    ({"target_speedup": 0.0}, "target_speedup must be positive"),
    ({"target_speedup": -math.inf, "initial_threshold": 1}, "target_speedup must be positive"),
    ({"initial_threshold": 5}, "initial_threshold must be within bounds"),
    ({"initial_threshold": 10001}, "initial_threshold must be within bounds"),
])
def test_policy_config_validation(kwargs, message):
    with pytest.raises(ValueError) as info:
        PolicyConfig(**kwargs)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        create_policy_config(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs", [
    {"learning_rate": 1.0},
    {"initial_threshold": 10},
    {"initial_threshold": 10000},
    {"target_speedup": math.nan},  # only a value at most 0 is rejected
    {"min_threshold": 1, "max_threshold": 2, "initial_threshold": 2},
])
def test_policy_config_accepted_edges(kwargs):
    cfg = PolicyConfig(**kwargs)
    for name, value in kwargs.items():
        got = getattr(cfg, name)
        assert got == value or (math.isnan(value) and math.isnan(got))


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"initial_threshold": 2**31}, OverflowError, "value too large to convert to int32_t"),
    ({"min_threshold": -2**31 - 1}, OverflowError, "value too large to convert to int32_t"),
    ({"max_threshold": "x"}, TypeError, "an integer is required"),
    ({"max_threshold": None}, TypeError, "an integer is required"),
    ({"initial_threshold": BadInt()}, TypeError, "__int__ returned non-int (type str)"),
    ({"learning_rate": "x"}, TypeError, "must be real number, not str"),
    # conversion of every argument comes before any check
    ({"min_threshold": 0, "target_speedup": "x"}, TypeError, "must be real number, not str"),
    ({"min_threshold": 0, "max_threshold": 2**40}, OverflowError, "value too large to convert to int32_t"),
])
def test_policy_config_conversion_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        PolicyConfig(**kwargs)
    assert str(info.value) == message


def test_policy_config_beyond_64_bits_keeps_interpreter_error():
    with pytest.raises(OverflowError) as info:
        PolicyConfig(initial_threshold=2**64)
    assert str(info.value) == "int too big to convert"


def test_policy_config_setters_convert_without_validating():
    cfg = PolicyConfig()
    cfg.min_threshold = 50000  # now above max_threshold: kept
    cfg.initial_threshold = 7.9
    cfg.learning_rate = 3
    cfg.target_speedup = -1
    cfg.max_threshold = -4
    assert fields(cfg, CONFIG_FIELDS) == (7, 50000, -4, 3.0, -1.0)
    with pytest.raises(OverflowError) as info:
        cfg.max_threshold = 2**31
    assert str(info.value) == "value too large to convert to int32_t"
    with pytest.raises(TypeError) as info:
        cfg.learning_rate = "fast"
    assert str(info.value) == "must be real number, not str"
    assert fields(cfg, CONFIG_FIELDS) == (7, 50000, -4, 3.0, -1.0)


@pytest.mark.parametrize("cls, name", [(PolicyConfig, n) for n in CONFIG_FIELDS]
                         + [(FunctionMetrics, n) for n in METRICS_FIELDS])
def test_deleting_a_property_is_refused(cls, name):
    obj = cls()
    before = getattr(obj, name)
    with pytest.raises(NotImplementedError) as info:
        delattr(obj, name)
    assert str(info.value) == "__del__"
    assert getattr(obj, name) == before


def test_records_have_no_other_attributes():
    for obj in (PolicyConfig(), FunctionMetrics()):
        with pytest.raises(AttributeError):
            obj.extra = 1


# ------------------------------------------------------------------ FunctionMetrics


def test_function_metrics_defaults_and_factory():
    m = FunctionMetrics()
    assert fields(m, METRICS_FIELDS) == (0, 0, 1.0, 0.0, 0.0, 0.0)
    made = create_function_metrics()
    assert type(made) is FunctionMetrics
    assert fields(made, METRICS_FIELDS) == fields(m, METRICS_FIELDS)
    full = FunctionMetrics(2**64 - 1, 2**32 - 1, 2.5, 12.25, 3.0, 4.0)
    assert fields(full, METRICS_FIELDS) == (2**64 - 1, 2**32 - 1, 2.5, 12.25, 4.0, 4.0)


@pytest.mark.parametrize("kwargs, stamp", [
    ({"last_compile_time": 5.0}, 5.0),
    ({"last_compile_time": 5.0, "last_compiled": 0.0}, 0.0),
    ({"last_compile_time": 5.0, "last_compiled": 7.5}, 7.5),
    ({"last_compile_time": 5.0, "last_compiled": -0.5}, 5.0),
    ({"last_compile_time": 5.0, "last_compiled": math.nan}, 5.0),
    ({"last_compile_time": -3.0}, -3.0),
    ({"last_compiled": 9}, 9.0),
])
def test_function_metrics_timestamp_rule(kwargs, stamp):
    m = FunctionMetrics(**kwargs)
    assert m.last_compiled == stamp
    assert m.last_compile_time == stamp


def test_function_metrics_timestamp_is_one_field():
    m = FunctionMetrics(last_compile_time=5.0)
    m.last_compiled = 8.0
    assert m.last_compile_time == 8.0
    m.last_compile_time = -2.0  # setters do not validate
    assert m.last_compiled == -2.0


@pytest.mark.parametrize("kwargs, message", [
    ({"call_count": -1}, "can't convert negative value to uint64_t"),
    ({"call_count": -1.5}, "can't convert negative value to uint64_t"),
    ({"call_count": 2**64}, "int too big to convert"),
    ({"compile_count": -1}, "can't convert negative value to uint32_t"),
    ({"compile_count": 2**32}, "value too large to convert to uint32_t"),
])
def test_function_metrics_overflow(kwargs, message):
    with pytest.raises(OverflowError) as info:
        FunctionMetrics(**kwargs)
    assert str(info.value) == message
    m = FunctionMetrics()
    (name, value), = kwargs.items()
    with pytest.raises(OverflowError) as info:
        setattr(m, name, value)
    assert str(info.value) == message
    assert getattr(m, name) == 0


def test_function_metrics_conversions():
    m = FunctionMetrics(call_count=3.9, compile_count=True, avg_speedup=2, total_execution_time_ms=IntLikeFloat())
    assert fields(m, METRICS_FIELDS)[:4] == (3, 1, 2.0, 1.5)
    with pytest.raises(TypeError) as info:
        FunctionMetrics(avg_speedup=None)
    assert str(info.value) == "must be real number, not NoneType"
    with pytest.raises(TypeError) as info:
        FunctionMetrics(0, 0, 1.0, 0.0, 0.0, -1.0, 9)
    assert str(info.value) == "__cinit__() takes at most 6 positional arguments (7 given)"


class IntLikeFloat:
    def __float__(self):
        return 1.5


# ------------------------------------------------------------------ factories


def test_factory_annotations():
    assert create_policy_config.__annotations__ == {
        "initial_threshold": "int", "min_threshold": "int", "max_threshold": "int",
        "learning_rate": "float", "target_speedup": "float", "return": "PolicyConfig"}
    assert create_function_metrics.__annotations__ == {
        "call_count": "int", "compile_count": "int", "avg_speedup": "float",
        "total_execution_time_ms": "float", "last_compile_time": "float", "return": "FunctionMetrics"}
    assert create_policy_config.__doc__ == "Provides a Python-friendly interface for creating config objects."
    assert create_function_metrics.__doc__ == "Provides a Python-friendly interface for creating metrics objects."


@pytest.mark.parametrize("factory, name, value, got", [
    (create_policy_config, "initial_threshold", "5", "str"),
    (create_policy_config, "min_threshold", None, "NoneType"),
    (create_policy_config, "max_threshold", [1], "list"),
    (create_function_metrics, "call_count", b"1", "bytes"),
    (create_function_metrics, "compile_count", object(), "object"),
])
def test_factory_int_parameter_types(factory, name, value, got):
    with pytest.raises(TypeError) as info:
        factory(**{name: value})
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected int, got {got})"


@pytest.mark.parametrize("value", ["0.5", b"0.5", bytearray(b"0.5"), "abc"], ids=["str", "bytes", "bytearray", "text"])
@pytest.mark.parametrize("factory, name, ctor", [
    (create_policy_config, "learning_rate", PolicyConfig),
    (create_policy_config, "target_speedup", PolicyConfig),
    (create_function_metrics, "avg_speedup", FunctionMetrics),
    (create_function_metrics, "total_execution_time_ms", FunctionMetrics),
    (create_function_metrics, "last_compile_time", FunctionMetrics),
])
def test_factory_float_parameters_do_not_parse_text(factory, name, ctor, value):
    # the interpreter's float conversion, as the constructor applies it: text
    # (even text of a number) is a TypeError, not a float and not a ValueError
    with pytest.raises(TypeError) as by_ctor:
        ctor(**{name: value})
    with pytest.raises(TypeError) as by_factory:
        factory(**{name: value})
    assert str(by_factory.value) == str(by_ctor.value) == f"must be real number, not {type(value).__name__}"


def test_factory_conversions():
    cfg = create_policy_config(99.9, True, 200, 1, 3)
    assert fields(cfg, CONFIG_FIELDS) == (99, 1, 200, 1.0, 3.0)
    assert create_function_metrics(compile_count=IntLike()).compile_count == 42  # a number: int() of it
    m = create_function_metrics(call_count=7.7, compile_count=2, avg_speedup=IntLikeFloat(), last_compile_time=4)
    assert fields(m, METRICS_FIELDS) == (7, 2, 1.5, 0.0, 4.0, 4.0)
    with pytest.raises(TypeError) as info:
        create_policy_config(learning_rate=None)
    assert str(info.value) == "must be real number, not NoneType"
    # the constructor's errors pass through unchanged
    with pytest.raises(OverflowError) as info:
        create_function_metrics(compile_count=-1)
    assert str(info.value) == "can't convert negative value to uint32_t"
    with pytest.raises(TypeError) as info:
        create_function_metrics(last_compiled=1.0)
    assert str(info.value) == "create_function_metrics() got an unexpected keyword argument 'last_compiled'"
    # the timestamp is always last_compile_time, negative or not
    assert create_function_metrics(last_compile_time=-2.0).last_compiled == -2.0


# ------------------------------------------------------------------ pickling, repr, module


@pytest.mark.parametrize("obj", [PolicyConfig(), FunctionMetrics(), hotgate.Hotgate()],
                         ids=["PolicyConfig", "FunctionMetrics", "Hotgate"])
def test_pickling_and_copying_are_refused(obj):
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError) as info:
            attempt(obj)
        assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"
    with pytest.raises(TypeError) as info:
        obj.__setstate__()
    assert str(info.value) == "__setstate__() takes exactly 1 positional argument (0 given)"


def test_reprs():
    assert repr(PolicyConfig(50, 5, 60, 0.25, 1.5)) == (
        "PolicyConfig(initial_threshold=50, min_threshold=5, max_threshold=60, learning_rate=0.25, "
        "target_speedup=1.5)")
    assert repr(FunctionMetrics(3, 1, 2.0, 0.5, 7.0)) == (
        "FunctionMetrics(call_count=3, compile_count=1, avg_speedup=2.0, total_execution_time_ms=0.5, "
        "last_compiled=7.0)")


def test_module_namespace():
    import importlib
    import threading
    import time
    import typing

    assert importlib.import_module("orvane.jit.hotgate") is hotgate
    assert hotgate.time is time and hotgate.logging is logging and hotgate.threading is threading
    assert hotgate.Dict is typing.Dict and hotgate.Optional is typing.Optional
    assert type(hotgate._policy_lock) is type(threading.Lock())
    assert hotgate.logger is logging.getLogger("orvane.jit.hotgate")
    assert not hasattr(hotgate, "_global_policy")
    assert hotgate.__test__ == {}
    assert hotgate.Hotgate.__doc__ == ("Adaptive JIT threshold policy.\n\n"
                                       "Learns optimal compilation thresholds based on observed performance.\n"
                                       "Adapts per-function to workload characteristics.")
    assert PolicyConfig.__doc__ == "Configuration for adaptive policy."
    assert FunctionMetrics.last_compiled.__doc__ == "Timestamp of last compilation (matches TelemetryStore interface)."
    assert FunctionMetrics.last_compile_time.__doc__ == "Alias for last_compiled for backward compatibility."


def test_import_logs_one_info_line():
    code = ("import logging, sys\n"
            "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format='%(levelname)s|%(name)s|%(message)s')\n"
            "import orvane.jit.hotgate\n"
            "import orvane.jit.hotgate\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    assert len(lines) == 1
    level, name, message = lines[0].split("|")
    assert (level, name) == ("INFO", "orvane.jit.hotgate")
    assert message.startswith("Orvane Adaptive Policy loaded")

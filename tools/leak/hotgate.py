"""Leak cases for orvane.jit.hotgate and its telemetry store."""

import logging
import math
import pickle
import types

from leakcheck import expect
from orvane.jit import hotgate as m
from orvane.jit.telemetry import TelemetryStore


class Store:
    def __init__(self, metrics):
        self.metrics = metrics

    def get_metrics(self, func_id):
        return self.metrics


class Failing:
    def get_metrics(self, func_id):
        raise RuntimeError("store offline")


class BadInt:
    def __int__(self):
        return "x"


class Config(m.PolicyConfig):
    @property
    def initial_threshold(self):
        return 12.5


def cases():
    cfg = m.PolicyConfig()
    fm = m.FunctionMetrics(call_count=5, compile_count=1, avg_speedup=3.0)

    # PolicyConfig
    yield "PolicyConfig()", lambda: m.PolicyConfig()
    yield "PolicyConfig(all)", lambda: m.PolicyConfig(50, 5, 60, 0.5, 1.5)
    yield "PolicyConfig keywords", lambda: m.PolicyConfig(target_speedup=3, initial_threshold=20.5)
    yield "PolicyConfig invalid", expect(ValueError, m.PolicyConfig, min_threshold=0, max_threshold=100000)
    yield "PolicyConfig bounds", expect(ValueError, m.PolicyConfig, initial_threshold=5000, max_threshold=4000)
    yield "PolicyConfig rate", expect(ValueError, m.PolicyConfig, learning_rate=math.nan)
    yield "PolicyConfig overflow", expect(OverflowError, m.PolicyConfig, 2**31)
    yield "PolicyConfig bad int", expect(TypeError, m.PolicyConfig, BadInt())
    yield "PolicyConfig bad float", expect(TypeError, m.PolicyConfig, learning_rate="0.5 ")
    yield "PolicyConfig too many", expect(TypeError, m.PolicyConfig, 1000, 20, 3000, 0.4, 5.5, 6.5)
    yield "PolicyConfig bad keyword", expect(TypeError, m.PolicyConfig, x=1.5)
    yield "PolicyConfig getters", lambda: (cfg.initial_threshold, cfg.min_threshold, cfg.max_threshold,
                                           cfg.learning_rate, cfg.target_speedup)
    yield "PolicyConfig setters", lambda: (setattr(cfg, "max_threshold", 10000.5), setattr(cfg, "learning_rate", 0.1))
    yield "PolicyConfig setter overflow", expect(OverflowError, setattr, cfg, "min_threshold", 2**40)
    yield "PolicyConfig delete", expect(NotImplementedError, delattr, cfg, "learning_rate")
    yield "PolicyConfig repr", lambda: repr(cfg)
    yield "PolicyConfig pickle", expect(TypeError, pickle.dumps, cfg)
    yield "PolicyConfig __setstate__", expect(TypeError, cfg.__setstate__, None)
    yield "PolicyConfig subclass", lambda: Config(initial_threshold=300, max_threshold=3000)

    # FunctionMetrics
    yield "FunctionMetrics()", lambda: m.FunctionMetrics()
    yield "FunctionMetrics(all)", lambda: m.FunctionMetrics(1, 2, 3.0, 4.0, 5.0, 6.0)
    yield "FunctionMetrics negative", expect(OverflowError, m.FunctionMetrics, -1000)
    yield "FunctionMetrics too big", expect(OverflowError, m.FunctionMetrics, 2**64)
    yield "FunctionMetrics compile_count", expect(OverflowError, m.FunctionMetrics, compile_count=2**32)
    yield "FunctionMetrics bad float", expect(TypeError, m.FunctionMetrics, avg_speedup="2.5 ")
    yield "FunctionMetrics getters", lambda: (fm.call_count, fm.compile_count, fm.avg_speedup,
                                              fm.total_execution_time_ms, fm.last_compiled, fm.last_compile_time)
    yield "FunctionMetrics setters", lambda: (setattr(fm, "call_count", 2**64 - 1), setattr(fm, "last_compiled", 1.0))
    yield "FunctionMetrics setter error", expect(OverflowError, setattr, fm, "compile_count", -1)
    yield "FunctionMetrics delete", expect(NotImplementedError, delattr, fm, "last_compiled")
    yield "FunctionMetrics repr", lambda: repr(fm)
    yield "FunctionMetrics pickle", expect(TypeError, pickle.dumps, fm)

    # factories
    yield "create_policy_config", lambda: m.create_policy_config(99.9, learning_rate=1)
    yield "create_policy_config bad type", expect(TypeError, m.create_policy_config, "5 0")
    yield "create_policy_config invalid", expect(ValueError, m.create_policy_config, min_threshold=0.5)
    yield "create_policy_config bad float", expect(TypeError, m.create_policy_config, target_speedup=b"2.0 ")
    yield "create_function_metrics", lambda: m.create_function_metrics(1, 2, 3.0, 4.0, 5.0)
    yield "create_function_metrics bad type", expect(TypeError, m.create_function_metrics, None, 2.5)
    yield "create_function_metrics bad keyword", expect(TypeError, m.create_function_metrics, last_compiled=1.0)

    # Hotgate
    policy = m.Hotgate()
    policy.update("known", Store(fm))
    generic = types.SimpleNamespace(call_count=200, compile_count=1, avg_speedup=1.5)
    # a foreign config: every attribute the policy copies is a counted object
    copied = types.SimpleNamespace(initial_threshold=500, min_threshold=300, max_threshold=100000,
                                   learning_rate=0.25, target_speedup=1.5)
    yield "Hotgate()", lambda: m.Hotgate()
    yield "Hotgate(config)", lambda: m.Hotgate(cfg)
    yield "Hotgate(copied)", lambda: m.Hotgate(copied)
    yield "Hotgate(copied invalid)", expect(ValueError, m.Hotgate, types.SimpleNamespace(initial_threshold=300, min_threshold=400))
    yield "Hotgate too many", expect(TypeError, m.Hotgate, cfg, None)
    yield "Hotgate cycle", lambda: _cycle()
    yield "config", lambda: policy.config
    yield "repr", lambda: repr(policy)
    yield "get_threshold", lambda: (policy.get_threshold("known"), policy.get_threshold("f"),
                                    policy.get_threshold(None))
    yield "get_threshold subclass config", lambda: m.Hotgate(Config()).get_threshold("f")
    yield "get_threshold bad type", expect(TypeError, policy.get_threshold, 1)
    yield "get_threshold missing", expect(TypeError, policy.get_threshold)
    yield "should_compile", lambda: policy.should_compile("known", Store(fm))
    yield "should_compile generic", lambda: policy.should_compile("f", Store(generic))
    yield "should_compile store error", expect(RuntimeError, policy.should_compile, "f", Failing())
    yield "should_compile negative", expect(OverflowError, policy.should_compile, "f",
                                            Store(types.SimpleNamespace(call_count=-1)))
    yield "should_compile missing", expect(AttributeError, policy.should_compile, "f",
                                           Store(types.SimpleNamespace(call_count=1, compile_count=1)))
    yield "should_compile bad time", _patched_time
    yield "update", lambda: policy.update("f", Store(fm))
    yield "update generic", lambda: policy.update(None, Store(generic))
    yield "update no compilation", lambda: policy.update("g", Store(m.FunctionMetrics()))
    yield "update store error", expect(RuntimeError, policy.update, "f", Failing())
    yield "update bad speedup", expect(TypeError, policy.update, "f",
                                       Store(types.SimpleNamespace(compile_count=1, avg_speedup="x")))
    yield "update logged", _logged_update
    yield "update log error", _failing_log
    yield "call back from get_metrics", expect(RuntimeError, policy.update, "f", _Reentrant(policy))
    yield "foreign lock", _foreign_lock
    yield "get_statistics", policy.get_statistics
    yield "get_statistics empty", m.Hotgate().get_statistics
    yield "get_statistics keyword", expect(TypeError, policy.get_statistics, x=1)
    yield "Hotgate pickle", expect(TypeError, pickle.dumps, policy)

    # the global policy
    yield "get_hotgate", m.get_hotgate
    yield "reset_hotgate", lambda: (m.get_hotgate(), m.reset_hotgate())
    yield "get_hotgate keyword", expect(TypeError, m.get_hotgate, x=1.5)
    yield "get_hotgate re-entered", _reentered_get_hotgate
    yield "suppressing locks", _suppressing_locks

    # the telemetry store
    store = TelemetryStore()
    yield "TelemetryStore", lambda: (store.record_call("f", 1.0), store.record_compilation("f", 2.0, 1.0),
                                     store.record_speedup("f", 3.0), store.get_metrics("f"), store.get_metrics("x"),
                                     store.functions(), repr(store))
    yield "TelemetryStore with policy", lambda: (policy.should_compile("f", store), policy.update("f", store))
    yield "TelemetryStore reset", lambda: (store.record_call("g"), store.forget("g"), TelemetryStore().reset())


class _Reentrant:
    def __init__(self, policy):
        self.policy = policy

    def get_metrics(self, func_id):
        return self.policy.get_threshold(func_id)


class _Lock:
    def __init__(self):
        import threading
        self._lock = threading.Lock()

    def __enter__(self):
        self._lock.acquire()

    def __exit__(self, *exc):
        self._lock.release()


def _foreign_lock():
    saved = m.threading
    m.threading = types.SimpleNamespace(Lock=_Lock)
    try:
        p = m.Hotgate()
    finally:
        m.threading = saved
    p.update("f", Store(m.FunctionMetrics(compile_count=1)))
    expect(RuntimeError, p.update, "f", Failing())()
    p.get_threshold("f")


def _cycle():
    c = Config()
    c.policy = m.Hotgate(c)


def _patched_time():
    saved = m.time
    m.time = types.SimpleNamespace(time=lambda: "now")
    try:
        expect(TypeError, m.Hotgate().should_compile, "f", Store(m.FunctionMetrics()))()
    finally:
        m.time = saved


def _logged_update():
    logger = logging.getLogger("orvane.jit.hotgate")
    saved = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(_NULL)
    try:
        m.Hotgate().update("é", Store(m.FunctionMetrics(compile_count=1, avg_speedup=math.inf)))
    finally:
        logger.removeHandler(_NULL)
        logger.setLevel(saved)


class _BadLogger:
    def debug(self, msg):
        raise RuntimeError("log sink down")


def _failing_log():
    saved = m.logger
    m.logger = _BadLogger()
    try:
        expect(RuntimeError, m.Hotgate().update, "f", Store(m.FunctionMetrics(compile_count=1)))()
    finally:
        m.logger = saved


_NULL = logging.NullHandler()


def _reentered_get_hotgate():
    """get_hotgate called again while it builds its policy (from the module's
    threading.Lock): the assignment of the outer call replaces the inner one."""
    import threading
    saved = m.threading, m._policy_lock
    entered = []

    def lock():
        if not entered:
            entered.append(True)
            m.get_hotgate()
        return threading.Lock()

    m.threading, m._policy_lock = types.SimpleNamespace(Lock=lock), threading.RLock()
    try:
        m.reset_hotgate()
        m.get_hotgate()
    finally:
        m.threading, m._policy_lock = saved
        m.reset_hotgate()


class _Suppressing:
    def __enter__(self):
        pass

    def __exit__(self, *exc):
        return True


def _suppressing_locks():
    """Errors swallowed by a replaced lock's __exit__, in every method and the
    global policy."""
    saved = m.threading, m._policy_lock
    m.threading, m._policy_lock = types.SimpleNamespace(Lock=_Suppressing), _Suppressing()
    try:
        p = m.Hotgate()
        p.get_threshold("f")
        expect(UnboundLocalError, p.should_compile, "f", Failing())()
        expect(UnboundLocalError, p.update, "f", Failing())()
        p.get_statistics()
        m.threading = types.SimpleNamespace()
        m.reset_hotgate()
        m.get_hotgate()
    finally:
        m.threading, m._policy_lock = saved
        m.reset_hotgate()

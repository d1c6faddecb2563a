"""Plain-Python transcription of the compile policy's arithmetic, and test helpers."""

import math
import threading


def learned_threshold(current, compile_count, avg_speedup, learning_rate, target_speedup, min_threshold,
                      max_threshold):
    """The threshold that one update stores, written out step by step."""
    divisor = target_speedup if target_speedup > 0.0 else 1.0
    ratio = avg_speedup / divisor
    step = -learning_rate if ratio > 1.0 else learning_rate
    confidence = min(compile_count / 10.0, 1.0)
    value = (1.0 - confidence) * (step * current) + current
    if value < min_threshold:
        return min_threshold
    if value > max_threshold:
        return max_threshold
    if math.isnan(value):
        return current
    return int(value)  # truncation toward zero


def decide(threshold, call_count, compile_count, last_compiled, now, interval=600.0):
    if call_count < threshold:
        return False
    if compile_count == 0:
        return True
    return not (now - last_compiled < interval)


class Store:
    """A telemetry store answering get_metrics with one fixed metrics object."""

    def __init__(self, metrics):
        self.metrics = metrics
        self.asked = []

    def get_metrics(self, func_id):
        self.asked.append(func_id)
        return self.metrics


class Metrics:
    """A metrics object that is not a FunctionMetrics; attributes given by keyword."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class FailingStore:
    def __init__(self, exc):
        self.exc = exc

    def get_metrics(self, func_id):
        raise self.exc


class RecordingLock:
    """A lock that records when it is entered and left, into a shared event list."""

    def __init__(self, events):
        self.events = events
        self._lock = threading.Lock()

    def __enter__(self):
        self.events.append("enter")
        self._lock.acquire()
        return self

    def __exit__(self, *exc):
        self.events.append("exit")
        self._lock.release()
        return False


def finishes(fn, *args, timeout=5.0):
    """Run fn(*args) on another thread; True when it returned in time (a held lock would block it)."""
    done = threading.Event()

    def run():
        fn(*args)
        done.set()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return done.wait(timeout)

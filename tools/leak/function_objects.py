"""Leak cases for the function and method objects every module shares: their
metadata attributes written, deleted and refused, their instance dict, and
their reduction."""

import copy

from leakcheck import expect
from orvane.gpu import devplan
from orvane.memory import lockstep

SUBJECTS = {
    "method": lockstep.AtomicCounter.increment,
    "plain class method": lockstep.AtomicCounterWrapper.load,
    "module function": devplan.calculate_safe_limit,
}


def rewrite(f):
    def thunk():
        saved = f.__name__, f.__qualname__, f.__module__, f.__doc__
        f.__name__ = "".join(["re", "named"])  # a fresh str each time
        f.__qualname__ = "".join(["Re", ".named"])
        f.__module__ = [1]
        del f.__module__
        f.__doc__ = [2]
        del f.__doc__
        f.__annotations__ = {"x": [3]}
        del f.__annotations__
        f.__annotations__  # made again from the declaration
        f.__dict__ = {"k": [4]}
        f.__dict__ = {}
        repr(f), copy.copy(f), f.__reduce__()
        f.__name__, f.__qualname__, f.__module__, f.__doc__ = saved
    return thunk


def built(name):
    """The name as a str made at run time: binding compares it by text."""
    return "".join(list(name))


def keyword_cases():
    c = lockstep.AtomicCounter(1000)
    yield "keywords named at run time: method", lambda: c.compare_and_swap(**{built("expected"): 1000,
                                                                              built("new_value"): 1000})
    yield "keywords named at run time: constructor", lambda: lockstep.AtomicCounter(**{built("initial_value"): 5000})
    yield "keywords named at run time: function", lambda: devplan.calculate_safe_limit(
        **{built("available_bytes"): 4096, built("headroom_ratio"): 0.25})
    yield "keywords named at run time: unknown", expect(TypeError, c.increment, **{built("delta_x"): 1.5})
    many = {f"unknown_{i}": float(i) for i in range(100)}
    yield "constructor given 100 keywords", expect(TypeError, lockstep.AtomicCounter, **many)
    yield "constructor given 100 keywords, one known", expect(TypeError, lockstep.AtomicCounter, initial_value=300,
                                                              **many)


def cases():
    yield from keyword_cases()
    for label, f in SUBJECTS.items():
        yield f"{label}: rewrite metadata", rewrite(f)
        yield f"{label}: non-str name", expect(TypeError, setattr, f, "__name__", 0.5)
        yield f"{label}: delete qualname", expect(TypeError, delattr, f, "".join(["__qual", "name__"]))
        yield f"{label}: non-dict annotations", expect(TypeError, setattr, f, "__annotations__", [5])

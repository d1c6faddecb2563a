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


def cases():
    for label, f in SUBJECTS.items():
        yield f"{label}: rewrite metadata", rewrite(f)
        yield f"{label}: non-str name", expect(TypeError, setattr, f, "__name__", 0)
        yield f"{label}: delete qualname", expect(TypeError, delattr, f, "__qualname__")
        yield f"{label}: non-dict annotations", expect(TypeError, setattr, f, "__annotations__", [5])

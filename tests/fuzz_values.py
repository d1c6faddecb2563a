"""Hostile argument values shared by the fuzzer, the stress and the
re-entrancy tests: boundary integers, special floats, odd strings, and
objects whose conversion hooks raise, return junk, or change the container
they sit in while it is being read."""

import math

from hypothesis import strategies as st

INT_BOUNDARIES = sorted({
    v
    for b in (7, 8, 15, 16, 31, 32, 53, 63, 64, 127, 128)
    for v in (2**b - 1, 2**b, 2**b + 1, -(2**b) - 1, -(2**b), -(2**b) + 1)
} | {0, 1, -1, 2, 3, 5, 8, 10, 16, 64, 100, 1000, 4096, 10**100, -(10**100), 10**400})

FLOATS = [0.0, -0.0, 0.1, 0.5, 1.0, -1.0, 1.5, 2.0, 2.9, -2.9, 0.99, 1.0000001, 1e-300, 5e-324, 1e300, 1.7976931348623157e308,
          2.0**31, 2.0**32, 2.0**63, 2.0**64, -(2.0**63), -(2.0**64), 1e20, -1e20, math.inf, -math.inf, math.nan,
          -math.nan]

STRINGS = ["", "x", "f", "mixed", "set", "clear", "is_set", "find_first", "toggle", "zeros", "ones", "linspace",
           "matmul", "out of memory", "CUDA out of memory", "MemoryError", "OutOfMemoryError", "\x00", "\x00abc",
           "é", "\U0001f600", "\ud800", "a" * 300, "123", "-1", "nan", "inf", "parallelization_potential",
           "cpu_intensity", "memory_intensity"]

BYTES = [b"", b"\x00", b"\xff" * 16, b"x" * 100, bytearray(b"abc"), memoryview(b"abcd")]


class Boom(Exception):
    """Raised by the hostile hooks below."""


class IntRaises:
    def __int__(self):
        raise Boom("__int__")

    __index__ = __int__


class IntReturnsStr:
    def __int__(self):
        return "x"

    def __index__(self):
        return "x"


class IntReturnsFloat:
    def __int__(self):
        return 1.5


class IntHuge:
    def __int__(self):
        return 2**200

    __index__ = __int__


class IntNegative:
    def __int__(self):
        return -5

    __index__ = __int__


class IntSubReturned:
    class _Sub(int):
        def __int__(self):
            raise Boom("inner __int__")

    def __int__(self):
        return self._Sub(7)

    __index__ = __int__


class FloatRaises:
    def __float__(self):
        raise Boom("__float__")


class FloatReturnsStr:
    def __float__(self):
        return "x"


class FloatReturnsNan:
    def __float__(self):
        return math.nan


class IndexOnly:
    def __index__(self):
        return 3


class EqRaises:
    def __eq__(self, other):
        raise Boom("__eq__")

    __hash__ = object.__hash__


class EqJunk:
    """__eq__ answers an object whose truth test raises."""

    def __eq__(self, other):
        return BoolRaises()

    __hash__ = object.__hash__


class EqAlways:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class BoolRaises:
    def __bool__(self):
        raise Boom("__bool__")


class BoolReturnsInt:
    def __bool__(self):
        return 2


class LenRaises:
    def __len__(self):
        raise Boom("__len__")

    def __iter__(self):
        raise Boom("__iter__")


class LenHuge:
    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 1.0


class LenNegative:
    def __len__(self):
        return -1


class IterBreaks:
    """Iterable that yields one item, then raises."""

    def __iter__(self):
        yield 1.0
        raise Boom("__next__")


class HashRaises:
    def __hash__(self):
        raise Boom("__hash__")


class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    def __float__(self):
        raise Boom("FloatSub.__float__")


class AddRaises:
    """Fails every arithmetic operation, including with floats."""

    def __float__(self):
        return 1.0

    def __add__(self, other):
        raise Boom("__add__")

    __radd__ = __add__
    __mul__ = __add__
    __rmul__ = __add__


class Clearer:
    """Empties the container it was put into from its conversion hooks, so code
    that reads a list without holding its items sees them vanish mid-walk."""

    def __init__(self):
        self.container = None

    def _clear(self):
        c = self.container
        if c is not None:
            c.clear()

    def __float__(self):
        self._clear()
        return 1.0

    def __int__(self):
        self._clear()
        return 1

    __index__ = __int__

    def __eq__(self, other):
        self._clear()
        return False

    __hash__ = object.__hash__

    def __bool__(self):
        self._clear()
        return True

    def __radd__(self, other):
        self._clear()
        return other + 1.0

    def __iter__(self):
        self._clear()
        return iter((1.0, 1.0))

    def __len__(self):
        self._clear()
        return 2


def make_clearing_list(extra):
    lst = list(extra)
    for i in range(3):
        c = Clearer()
        c.container = lst
        lst.insert(i * 2 % (len(lst) + 1), c)
    # entries shaped like (timestamp, value) pairs and sample dicts whose
    # values clear the outer list too
    c = Clearer()
    c.container = lst
    lst.append((c, c))
    d = Clearer()
    d.container = lst
    lst.append({"parallelization_potential": d, "cpu_intensity": d, "memory_intensity": d})
    return lst


def make_clearing_dict():
    d = {}
    c = Clearer()
    c.container = d
    d.update(parallelization_potential=c, cpu_intensity=c, memory_intensity=c)
    return d


HOSTILE_CLASSES = [IntRaises, IntReturnsStr, IntReturnsFloat, IntHuge, IntNegative, IntSubReturned, FloatRaises,
                   FloatReturnsStr, FloatReturnsNan, IndexOnly, EqRaises, EqJunk, EqAlways, BoolRaises,
                   BoolReturnsInt, LenRaises, LenHuge, LenNegative, IterBreaks, HashRaises, AddRaises]


def _sample_dict(value):
    return st.fixed_dictionaries({}, optional={
        "parallelization_potential": value, "cpu_intensity": value, "memory_intensity": value,
        "initial_threshold": value, "call_count": value})


def scalars():
    return st.one_of(
        st.sampled_from(INT_BOUNDARIES),
        st.integers(min_value=-(2**70), max_value=2**70),
        st.integers(min_value=-300, max_value=5000),
        st.sampled_from(FLOATS),
        st.floats(allow_nan=True, allow_infinity=True),
        st.sampled_from(STRINGS),
        st.text(max_size=12),
        st.sampled_from(BYTES),
        st.sampled_from([None, True, False, object(), type, len, ..., NotImplemented, 1j, math.nan]),
        st.sampled_from(HOSTILE_CLASSES).map(lambda c: c()),
        st.builds(IntSub, st.sampled_from(INT_BOUNDARIES)),
        st.builds(FloatSub, st.sampled_from(FLOATS)),
        st.builds(StrSub, st.sampled_from(STRINGS)),
    )


def values():
    """Any argument value: scalars, and small containers of junk (one level
    deep, which is where the modules look)."""
    inner = scalars()
    return st.one_of(
        inner,
        st.lists(inner, max_size=6),
        st.lists(inner, max_size=4).map(tuple),
        st.lists(st.tuples(st.floats(allow_nan=True), st.floats(allow_nan=True)), max_size=10),
        st.lists(st.tuples(st.integers(-10, 10**6), st.integers(-10, 10**6)), max_size=10),
        st.lists(st.tuples(inner, inner), max_size=4),
        st.lists(_sample_dict(st.floats(-2, 2)), max_size=8),
        st.lists(_sample_dict(inner), max_size=3),
        _sample_dict(inner),
        st.lists(st.sampled_from(STRINGS[:6] + [None]), max_size=10),
        st.lists(inner, max_size=4).map(make_clearing_list),
        st.just(None).map(lambda _: make_clearing_dict()),
        st.dictionaries(st.sampled_from(STRINGS[:8]) | st.integers(-5, 5), inner, max_size=3),
    )


def plausible():
    """Values of the kinds the modules take, at their edges: what reaches the
    code behind the argument checks."""
    return st.one_of(
        st.integers(min_value=-16, max_value=4200),
        st.sampled_from(INT_BOUNDARIES),
        st.sampled_from([8, 16, 24, 64, 100, 128, 256, 4096, 2**20, 2**31 - 1, 2**32, 2**63 - 1, 2**64 - 1]),
        st.floats(min_value=-2.0, max_value=1e6),
        st.sampled_from(FLOATS),
        st.sampled_from(STRINGS),
        st.sampled_from([None, True, False]),
        st.binary(min_size=16, max_size=16),
        st.lists(st.tuples(st.floats(0, 1e4), st.floats(-10, 1e4)), max_size=12),
        st.lists(st.tuples(st.integers(0, 10**4), st.integers(0, 10**6)), max_size=12),
        st.lists(_sample_dict(st.floats(-2, 2)), max_size=8),
        st.lists(st.sampled_from(STRINGS[:6] + [None]), max_size=10),
        st.lists(st.integers(-3, 10**4), max_size=4).map(tuple),
        st.sampled_from(HOSTILE_CLASSES).map(lambda c: c()),
    )


def _changing(lists):
    """Lists, and the same lists with entries that empty the list while it is
    read (as an item, inside a pair, or as a dict value)."""
    return lists | st.tuples(lists, st.integers(0, 12), st.sampled_from(["item", "pair", "dict", "str"])).map(
        _with_clearer)


def _with_clearer(spec):
    lst, at, how = spec
    c = Clearer()
    c.container = lst
    entry = {"item": c, "pair": (1.0, c), "dict": dict.fromkeys(("parallelization_potential", "cpu_intensity",
                                                                  "memory_intensity"), c),
             "str": ClearingStr("mixed", lst)}[how]
    lst.insert(min(at, len(lst)), entry)
    return lst


class ClearingStr(str):
    """A str subclass whose comparison and hash empty the list holding it."""

    def __new__(cls, text, container):
        self = super().__new__(cls, text)
        self.container = container
        return self

    def __eq__(self, other):
        self.container.clear()
        return str.__eq__(self, other)

    def __hash__(self):
        self.container.clear()
        return str.__hash__(self)


def _pairs(first, second):
    return st.lists(st.tuples(first, second) | st.lists(first, min_size=2, max_size=2), max_size=14)


# Values by parameter name, for the names whose meaning narrows what gets
# past the checks (an operation name, a power-of-two alignment, a record).
BY_NAME = {
    "operation": st.sampled_from(["is_set", "set", "clear", "find_first", "toggle", None, "zeros", "matmul"]),
    "operation_type": st.sampled_from(["zeros", "ones", "linspace", "matmul", "random.normal", None, "", "Zeros"]),
    "alignment": st.sampled_from([1, 2, 4, 8, 16, 64, 4096, 2**30, 0, -8, 12, 2**31 - 1]),
    "data": st.binary(min_size=16, max_size=16) | st.binary(max_size=20),
    "func_id": st.text(max_size=8) | st.none(),
    "shape": st.lists(st.integers(-2, 300), max_size=4).map(tuple)
    | st.sampled_from([(), (0,), (2**31 - 1, 2**31 - 1), (2**40,), (10, 4)]),
    "performance_history": _changing(_pairs(st.floats(0, 1e4), st.floats(-10, 1e4))) | st.none(),
    "allocation_history": _changing(_pairs(st.integers(0, 10**4) | st.floats(0, 1e4), st.integers(0, 10**6))),
    "pattern_history": _changing(st.lists(st.none() | _sample_dict(st.floats(-2, 2) | st.integers(-2, 2)),
                                          max_size=9)),
    "patterns": _changing(st.lists(st.sampled_from(STRINGS[:6] + [None]), max_size=12)),
    "error_message": st.sampled_from(STRINGS),
    "error_type": st.sampled_from(STRINGS),
    "current_pool": st.sampled_from(STRINGS[:5]) | st.none(),
    "recommended_pool": st.sampled_from(STRINGS[:5]) | st.none(),
    "telemetry_store": st.none(),
    "counter_id": st.integers(-2, 1001),
    "index": st.integers(-70, 70),
    "object_index": st.integers(-70, 70),
    "bitmap": st.integers(0, 2**64 - 1) | st.sampled_from([0, 1, 2**63, 2**64 - 1]),
}

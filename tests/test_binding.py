"""Keyword binding across every public callable of the installed modules.

A keyword whose name is the interned parameter name binds by identity; one
whose name was built at run time (equal text, another object) takes the
comparison path. Both must bind exactly as the same call by position does.
Constructors are also given more keywords than any signature has."""

import inspect
import pathlib
import re
import sys

import pytest

TOOLS = pathlib.Path(__file__).resolve().parent.parent / "tools"
sys.path.insert(0, str(TOOLS))

import leakcover  # noqa: E402

MODULES = leakcover.installed_modules()
CALLABLES = leakcover.public_callables(MODULES)

# A value each required parameter accepts (by name), so that the call gets
# past binding and conversion into the body.
VALUES = {
    "value": 5, "expected": 0, "new_value": 7, "delta": 3, "state": None, "item": "item",
    "size": 64, "is_bucketed": True, "padding": 8, "current_allocs": 3, "current_bytes": 300,
    "block": "block", "data": bytes(range(16)), "object_index": 1, "offset": 128, "alignment": 8,
    "bitmap": 5, "index": 1, "operation": "set", "block_offset": 0, "block_size": 64, "alloc_size": 32,
    "size_class_index": 1, "objects_per_slab": 8, "func_id": "f", "telemetry_store": None,
    "performance_history": [(1.0, 2.0), (2.0, 3.5), (3.0, 1.25)], "baseline_performance": 2.0,
    "threshold": 0.2, "window_start_time": 0.5,
    "pattern_history": [{"cpu_intensity": 0.5}, {"cpu_intensity": 0.9}], "patterns": ["a", "b", "a"],
    "current_pool": "slab", "recommended_pool": "bucket", "recommendation_score": 0.9,
    "recommendation_confidence": 0.9, "current_performance_estimate": 0.5, "trigger_code": 1,
    "last_adaptation_time": 0.0, "current_time": 10.0, "min_interval": 5.0, "current_usage": 50.0,
    "peak_usage": 100.0, "fragmentation_ratio": 0.4, "performance_degradation": 0.5, "memory_pressure": 0.5,
    "workload_changed": True, "workload_fit": 0.5, "memory_fit": 0.25, "thread_count_fit": 0.75,
    "historical_success_rate": 0.5, "allocation_history": [(0.0, 100), (1.0, 300), (2.5, 200)],
    "prediction_horizon_seconds": 10.0, "shape": (40, 4), "element_size": 8, "available_bytes": 1000,
    "headroom_ratio": 0.1, "requested_bytes": 500, "is_chunkable": True, "used_bytes": 10, "total_bytes": 2000,
    "current_pressure": 0.5, "max_chunk_bytes": 64, "error_message": "CUDA out of memory",
    "error_type": "RuntimeError", "data_size_bytes": 1000, "operation_type": "matmul",
    "available_gpu_memory": 10000, "counter_id": 3,
}

FACTORIES = {"FastSlabHeaderOps": lambda t: t(3, 40)}


def signature_of(obj):
    target = obj.__func__ if isinstance(obj, (staticmethod, classmethod)) else obj
    return [p for p in inspect.signature(target).parameters.values() if p.name != "self"]


def targets():
    for key, (kind, obj, owner) in sorted(CALLABLES.items()):
        params = signature_of(obj)
        if params:
            yield key, kind, obj, owner, params


TARGETS = list(targets())


def make_call(kind, obj, owner, key):
    """A fresh subject each time: (callable) for a function or a type, the
    bound method of a new instance for a method."""
    if kind != "method":
        return obj
    make = FACTORIES.get(owner.__name__, lambda t: t())
    return getattr(make(owner), key.rsplit(".", 1)[1])


def arguments(params):
    return [VALUES[p.name] if p.default is inspect.Parameter.empty else p.default for p in params]


def built(name):
    """The same text as `name`, as a str made at run time (not the interned one)."""
    s = "".join(list(name))
    assert s == name and s is not sys.intern(name)
    return s


def outcome(call):
    try:
        r = call()
    except Exception as exc:
        return ("raised", type(exc), str(exc))
    return ("returned", type(r), re.sub(r" at 0x[0-9a-f]+", "", repr(r)))


@pytest.mark.parametrize("key, kind, obj, owner, params", TARGETS, ids=[t[0] for t in TARGETS])
def test_keywords_named_at_run_time_bind_as_positions(key, kind, obj, owner, params):
    values = arguments(params)
    by_position = outcome(lambda: make_call(kind, obj, owner, key)(*values))
    by_interned = outcome(lambda: make_call(kind, obj, owner, key)(**{sys.intern(p.name): v
                                                                       for p, v in zip(params, values)}))
    # built names, in reverse order, and a mix: the first by position
    by_built = outcome(lambda: make_call(kind, obj, owner, key)(**{built(p.name): v
                                                                   for p, v in reversed(list(zip(params, values)))}))
    mixed = outcome(lambda: make_call(kind, obj, owner, key)(values[0], **{built(p.name): v
                                                                           for p, v in zip(params[1:], values[1:])}))
    assert by_position[:2] != ("raised", TypeError) or "argument" not in by_position[2], by_position
    assert by_interned == by_position
    assert by_built == by_position
    assert mixed == by_position


@pytest.mark.parametrize("key, kind, obj, owner, params", TARGETS, ids=[t[0] for t in TARGETS])
def test_a_keyword_named_at_run_time_is_still_checked(key, kind, obj, owner, params):
    # given twice (by position and by a built name), and unknown
    values = arguments(params)
    first = params[0].name
    twice = outcome(lambda: make_call(kind, obj, owner, key)(*values, **{built(first): values[0]}))
    assert twice[:2] == ("raised", TypeError)
    assert twice[2].endswith(f"() got multiple values for keyword argument '{first}'")
    unknown = outcome(lambda: make_call(kind, obj, owner, key)(*values, **{built(first + "_x"): 1}))
    assert unknown[:2] == ("raised", TypeError)
    assert unknown[2].endswith(f"() got an unexpected keyword argument '{first}_x'")
    # every parameter by a built name, and an unknown one after them: the known ones
    # are matched by text again when the unknown one is looked for
    beside = outcome(lambda: make_call(kind, obj, owner, key)(**{built(p.name): v for p, v in zip(params, values)},
                                                              **{built(first + "_x"): 1}))
    assert beside == unknown


# ---------------------------------------------------------------- more keywords than any signature has

CONSTRUCTORS = [(key, obj) for key, (kind, obj, owner) in sorted(CALLABLES.items()) if kind == "type"]


@pytest.mark.parametrize("count", [64, 65, 200])
@pytest.mark.parametrize("key, cls", CONSTRUCTORS, ids=[c[0] for c in CONSTRUCTORS])
def test_constructor_given_many_keywords(key, cls, count):
    """Up to 64 keywords are read into a fixed array, more into one made for
    the call: the errors are the same either way, and a constructor that
    takes any arguments still constructs."""
    params = signature_of(cls)
    valid = {p.name: v for p, v in zip(params, arguments(params))}
    unknown = {f"unknown_{i}": float(i) for i in range(count - len(valid))}
    reference = outcome(lambda: cls(**valid, unknown_0=0.0))
    assert outcome(lambda: cls(**valid, **unknown)) == reference
    # the unknown ones first: the first of them is named
    assert outcome(lambda: cls(**unknown, **valid)) == reference
    if reference[0] == "raised":
        assert reference[1] is TypeError and reference[2].endswith("got an unexpected keyword argument 'unknown_0'")
    else:
        assert reference[1] is cls  # takes and ignores any arguments
    # required parameters missing: reported as with few keywords
    if any(p.default is inspect.Parameter.empty for p in params):
        assert outcome(lambda: cls(**unknown)) == outcome(lambda: cls(unknown_0=0.0))


class EqualText(str):
    """Equal as text to a parameter name, with a hash of its own: a dict holds
    many of them side by side."""

    def __hash__(self):
        return id(self)


@pytest.mark.parametrize("count", [2, 64, 65])
def test_constructor_given_one_name_many_times(count):
    from orvane.memory.lockstep import AtomicCounter
    keys = {EqualText("initial_value"): i for i in range(count)}
    with pytest.raises(TypeError) as info:
        AtomicCounter(**keys)
    assert str(info.value) == "__cinit__() got multiple values for keyword argument 'initial_value'"

"""Shared by the *_extra.py leak cases: the pickling refusal of extension
types, with its binding errors."""

from leakcheck import expect


def pickling_cases(instances):
    """instances: {type name: instance}."""
    for name, obj in instances.items():
        yield f"{name}.__reduce__", expect(TypeError, obj.__reduce__)
        yield f"{name}.__reduce__ extra", expect(TypeError, obj.__reduce__, 1)
        yield f"{name}.__setstate__", expect(TypeError, obj.__setstate__, {"x": [1]})
        yield f"{name}.__setstate__ missing", expect(TypeError, obj.__setstate__)
        yield f"{name}.__setstate__ keyword", expect(TypeError, obj.__setstate__, state=None, x=1)

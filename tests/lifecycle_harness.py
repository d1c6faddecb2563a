"""Helpers shared by the life-cycle and collector tests, imported by the test
files and by the child interpreters they start: the package's extension types,
discovered from its modules, and a way to call every method of an instance."""

import importlib
import inspect
import types

MODULES = (
    "orvane.memory.lockstep",
    "orvane.memory.blockfit",
    "orvane.memory.slabkit",
    "orvane.jit.hotgate",
    "orvane.monitoring.statfold",
    "orvane.gpu.devplan",
    "orvane.native.hwprobe",
    "orvane.plugins.analyzer.poolsense",
)

IMMUTABLE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE: set on every extension type, never on a class statement's


def extension_types():
    """{"module.Type": (module, type)} for every public extension type."""
    found = {}
    for name in MODULES:
        mod = importlib.import_module(name)
        for attr, obj in sorted(vars(mod).items()):
            if isinstance(obj, type) and obj.__module__ == name and obj.__flags__ & IMMUTABLE \
                    and not attr.startswith("_"):
                found[f"{name.rsplit('.', 1)[1]}.{attr}"] = (mod, obj)
    return found


def ctor_params(cls):
    """The constructor's parameters, (name, default or None when required)."""
    try:
        sig = inspect.signature(cls)
    except (TypeError, ValueError):
        return []
    return [(p.name, None if p.default is p.empty else p.default) for p in sig.parameters.values()]


def default_args(cls, upto=None):
    """Positional arguments that bind: each default, 8 for a required one."""
    params = ctor_params(cls)[:upto]
    return [8 if d is None and i < len(params) else d for i, (_, d) in enumerate(params)]


def methods(cls):
    """(name, positional arguments that bind) for every method that the
    extension types in cls's bases define, aliases and private ones included."""
    seen = {}
    for base in reversed(cls.__mro__):
        if not base.__flags__ & IMMUTABLE or base.__module__ not in MODULES:
            continue
        for name, f in vars(base).items():
            if not callable(f) or isinstance(f, (type, types.WrapperDescriptorType)) \
                    or not hasattr(f, "__text_signature__"):
                continue  # slot wrappers are reached through repr(), len() and bool()
            try:
                params = list(inspect.signature(f).parameters.values())
            except (TypeError, ValueError):
                params = []
            if not params or params[0].name != "self":
                continue  # a static method: it never sees an instance
            seen[name] = [1 for p in params[1:] if p.default is p.empty]
    return sorted(seen.items())


NOT_READY = "object is not initialised"


def exercise(obj):
    """Call every method, the slots (repr, length, truth, hash, comparison)
    and every published attribute of obj.
    Returns {name: None or "ExcType: message"}."""
    out = {}
    for name, args in methods(type(obj)):
        try:
            getattr(obj, name)(*args)
            out[name] = None
        except Exception as e:  # noqa: BLE001 - any ordinary exception is fine, a crash is not
            out[name] = f"{type(e).__name__}: {e}"
    for slot in (repr, str, len, bool, hash, lambda o: o == o, lambda o: o < o):
        try:
            slot(obj)
        except Exception:  # noqa: BLE001
            pass
    for name in properties(type(obj)):  # read, write back, delete
        for touch in (getattr, lambda o, n: setattr(o, n, getattr(o, n)), delattr):
            try:
                touch(obj, name)
            except Exception:  # noqa: BLE001
                pass
    return out


def properties(cls):
    """The names of the attributes that the extension types in cls's bases publish."""
    names = set()
    for base in cls.__mro__:
        if base.__flags__ & IMMUTABLE and base.__module__ in MODULES:
            names.update(n for n, d in vars(base).items()
                         if isinstance(d, (types.GetSetDescriptorType, types.MemberDescriptorType))
                         and not n.startswith("__"))
    return sorted(names)


def all_refused(results):
    """Whether every method raised RuntimeError saying the object is not initialised."""
    return bool(results) and all(r is not None and r.startswith("RuntimeError") and NOT_READY in r
                                 for r in results.values())


class Boom:
    """An argument that fails every conversion; its attributes are more of it
    (so a record copied attribute by attribute fails too)."""

    def __int__(self):
        raise ValueError("boom")

    __index__ = __int__
    __float__ = __int__
    __bool__ = __int__

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return Boom()


def failing_lock_module():
    """A stand-in `threading` whose Lock() fails."""
    def lock():
        raise OSError("no lock today")
    return types.SimpleNamespace(Lock=lock)

"""Attribute fuzzer: every writable attribute of every public callable and
every public type of each module is set to hostile values and deleted; after
each change the object is used (repr, copy, deepcopy, pickle, its reduction,
and calls that bind, that fail binding, with no instance and with a foreign
instance, each error's message and traceback entries read). Nothing may
crash, and once every attribute is put back everything still works.

Each module runs in a child interpreter, so a crash fails one test instead of
killing the run, and the package's objects in this process stay untouched.
"""

import subprocess
import sys

import pytest

import orvane

CHILD = r'''
import copy, faulthandler, gc, importlib, inspect, pickle, sys

faulthandler.enable()
MODULE = importlib.import_module(sys.argv[1])

# Callables whose body must not run here: only calls that fail binding.
BINDING_ONLY = {"detect_gpu_backends", "detect_capabilities"}  # run the nvidia-smi tool
# Instances for calling methods, where the default construction needs arguments.
FACTORIES = {"FastSlabHeaderOps": lambda cls: cls(3, 40)}


class Boom(Exception):
    pass


class Hostile:
    def __str__(self):
        raise Boom("__str__")

    __repr__ = __format__ = __str__

    def __eq__(self, other):
        raise Boom("__eq__")

    def __hash__(self):
        raise Boom("__hash__")

    def __bool__(self):
        raise Boom("__bool__")


class EvilStr(str):
    def __str__(self):
        raise Boom("__str__")

    __repr__ = __str__

    def __eq__(self, other):
        raise Boom("__eq__")

    def __hash__(self):
        raise Boom("__hash__")


def hostile_values(target):
    cycle = [target]
    return [None, 0, -1, 2.5, EvilStr("evil"), EvilStr(""), "", "x" * 100_000, "a.b.c", "\ud800", b"bytes",
            {}, {"__reduce__": Hostile(), "__name__": 1}, {"a": Hostile()}, cycle, (), Hostile(), type,
            object(), int]


FEW = [None, 0, Hostile()]  # for names that only land in an instance's own dict
TYPE_NAMES = ["__name__", "__qualname__", "__module__", "__doc__", "__annotations__", "__dict__", "__bases__",
              "__type_params__", "__text_signature__", "__self__", "__wrapped__", "__signature__"]
PRESERVE = {"__class__"}  # changing what the object is is not an attribute write


def own_dict(obj):
    try:
        d = object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return {}
    return d if isinstance(d, dict) else dict(d)


def typed_descriptor(obj, name):
    """Whether name is defined by obj's type itself (a getset or member)."""
    for klass in type(obj).__mro__:
        if name in vars(klass):
            v = vars(klass)[name]
            return hasattr(type(v), "__set__") or hasattr(type(v), "__delete__")
    return False


def touch(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception as e:
        str(e)
        tb = e.__traceback__
        while tb is not None:  # the traceback entries the package added
            tb.tb_frame.f_code.co_qualname
            tb = tb.tb_next


def parameters(fn):
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return []


class Target:
    def __init__(self, obj, label, owner=None, name=None, instance=None):
        self.obj, self.label, self.name, self.instance = obj, label, name, instance
        self.binding_only = (name or getattr(obj, "__name__", "")) in BINDING_ONLY
        params = parameters(obj)
        self.needs_self = owner is not None and bool(params) and params[0].name == "self"
        self.args = [1 for p in params[self.needs_self:] if p.default is p.empty
                     and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]

    def calls(self):
        f = self.obj
        if self.binding_only:
            return [lambda: f(*range(20), fuzz_bogus=1)]
        out = [lambda: f(*self.args), lambda: f(*range(20)), lambda: f(fuzz_bogus=1), lambda: f()]
        if self.needs_self:
            out.append(lambda: f(object(), *self.args))
            if self.instance is not None:
                inst = self.instance
                out.append(lambda: f(inst, *self.args))
                out.append(lambda: getattr(inst, self.name)(*self.args))
                out.append(lambda: copy.copy(getattr(inst, self.name)))
                out.append(lambda: pickle.dumps(getattr(inst, self.name)))
        return out

    def exercise(self):
        o = self.obj
        for op in (repr, str, copy.copy, copy.deepcopy, pickle.dumps, lambda x: x.__reduce__(),
                   lambda x: x.__reduce_ex__(2), lambda x: getattr(x, "__name__", None), hash,
                   gc.get_referents):
            touch(op, o)
        for call in self.calls():
            touch(call)


def discover():
    targets = []
    for name, obj in sorted(vars(MODULE).items()):
        if name.startswith("__") or getattr(obj, "__module__", None) != MODULE.__name__:
            continue
        if isinstance(obj, type):
            try:
                instance = FACTORIES.get(name, lambda c: c())(obj)
            except Exception:
                instance = None
            targets.append(Target(obj, name, instance=instance))
            for attr in sorted(vars(obj)):
                fn = getattr(obj, attr, None)
                if callable(fn):
                    targets.append(Target(fn, f"{name}.{attr}", owner=obj, name=attr, instance=instance))
        elif callable(obj):
            targets.append(Target(obj, name))
    return targets


MISSING = object()
WRITES = 0  # attribute writes that succeeded


def fuzz(t):
    obj = t.obj
    names = sorted((set(dir(obj)) | set(TYPE_NAMES)) - PRESERVE)
    for name in names:
        print(t.label, name, flush=True)
        try:
            before = getattr(obj, name)
        except Exception:
            before = MISSING
        own = own_dict(obj)
        own_before = own.get(name, MISSING)
        full = typed_descriptor(obj, name) or isinstance(obj, type)
        for value in hostile_values(obj) if full else FEW:
            for action in ("set", "del"):
                try:
                    if action == "set":
                        setattr(obj, name, value)
                    else:
                        delattr(obj, name)
                except Exception:
                    if action == "set" and not full:
                        break
                    continue
                global WRITES
                WRITES += 1
                t.exercise()
        # put it back as it was
        try:
            if own_before is not MISSING:
                setattr(obj, name, own_before)
            elif name in own_dict(obj):
                delattr(obj, name)
            elif before is not MISSING and getattr(obj, name, MISSING) is not before:
                setattr(obj, name, before)
        except Exception:
            pass


targets = discover()
assert targets, "nothing found in " + MODULE.__name__
for t in targets:
    t.exercise()
# Pickling imports the module that a hostile __module__ names: with no path to
# search, each such import fails at once instead of scanning the disk.
sys.path[:] = []
for t in targets:
    fuzz(t)
gc.collect()
# everything still works once restored
for t in targets:
    t.exercise()
print("done", len(targets), WRITES)
'''


@pytest.mark.parametrize("module", orvane.EXTENSION_MODULES, ids=lambda m: m.rsplit(".", 1)[1])
def test_attribute_writes_never_crash(module):
    proc = subprocess.run([sys.executable, "-c", CHILD, module], capture_output=True, text=True, timeout=600)
    tail = "\n".join(proc.stdout.splitlines()[-3:])
    assert proc.returncode == 0 and "\ndone " in proc.stdout, f"{tail}\n{proc.stderr[-4000:]}"
    targets, writes = map(int, proc.stdout.rsplit("done ", 1)[1].split())
    assert targets and writes, "nothing was changed"

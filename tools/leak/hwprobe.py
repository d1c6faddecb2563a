"""Leak cases for orvane.native.hwprobe (and the registry it consults)."""

import collections
import sys
import types

from leakcheck import expect
from orvane.native import hwprobe as m


class Kind:
    def __init__(self, value):
        self.value = value


KINDS = types.SimpleNamespace(CUDA=Kind("cuda"), ROCm=Kind("rocm"), oneAPI=Kind("oneapi"), CPU=Kind("cpu"))


class Registry:
    @classmethod
    def detect_available_backends(cls):
        return {KINDS.CUDA: types.SimpleNamespace(device_count=2, memory_gb=7.99),
                KINDS.CPU: types.SimpleNamespace(device_count=4, memory_gb=1.0)}

    @classmethod
    def get_best_available(cls):
        return types.SimpleNamespace(info=types.SimpleNamespace(kind=KINDS.CUDA, version="12.4"))


FAKE_DEVREG = types.ModuleType("orvane.gpu.devreg")
FAKE_DEVREG.GPUBackendRegistry = Registry
FAKE_DEVREG.GPUBackendKind = KINDS


def fake_run(*args, **kwargs):
    return types.SimpleNamespace(returncode=0, stdout=b"GPU A\nGPU B\n\n")


FAKE_SUBPROCESS = types.SimpleNamespace(run=fake_run)


def patched(modules=None, **attrs):
    """A thunk running detect_capabilities with sys.modules entries and module
    attributes replaced, then put back."""

    def thunk():
        saved_mods = {k: sys.modules.get(k) for k in modules or {}}
        saved = {k: getattr(m, k) for k in attrs}
        sys.modules.update(modules or {})
        for k, v in attrs.items():
            setattr(m, k, v)
        try:
            return m.detect_capabilities(), m.detect_gpu_backends(), m.detect_numa_nodes()
        finally:
            for k, v in saved.items():
                setattr(m, k, v)
            for k, v in saved_mods.items():
                if v is None:
                    sys.modules.pop(k, None)
                else:
                    sys.modules[k] = v

    return thunk


class FakeCtypes(types.ModuleType):
    def __init__(self):
        super().__init__("ctypes")
        self.wintypes = types.SimpleNamespace(BOOL=int)

        class c_ulong:
            value = 0

        self.c_ulong = c_ulong
        self.WinDLL = lambda name, **kw: types.SimpleNamespace(GetNumaHighestNodeNumber=Func())
        self.POINTER = lambda t: t
        self.byref = lambda o: o


OLD = collections.namedtuple("VersionInfo", "major minor micro releaselevel serial")(3, 11, 9, "final", 0)


class Func:
    def __call__(self, ref):
        ref.value = 1
        return 1


def linux(version_info=sys.version_info):
    """A stand-in for the module's `sys` on Linux: its platform text is made
    here (a counted object, unlike the interned constant)."""
    return types.SimpleNamespace(platform="".join(["lin", "ux"]), version_info=version_info)


def cases():
    yield "detect_physical_cores", m.detect_physical_cores
    yield "detect_numa_nodes", m.detect_numa_nodes
    yield "detect_gpu_backends", m.detect_gpu_backends
    yield "detect_python_version", m.detect_python_version
    yield "detect_capabilities", m.detect_capabilities
    for name in ("detect_physical_cores", "detect_capabilities"):
        yield f"{name} argument", expect(TypeError, getattr(m, name), 1.5)
        yield f"{name} keyword", expect(TypeError, getattr(m, name), x=1.5)
    yield "fake registry", patched({"orvane.gpu.devreg": FAKE_DEVREG})
    yield "tool fallback", patched({"orvane.gpu.devreg": None, "subprocess": FAKE_SUBPROCESS})
    yield "fallback report KeyError", patched(detect_gpu_backends=lambda: {"unknown backend": 1.5})
    yield "fallback report unpack", patched(detect_python_version=lambda: (3.5,))
    yield "fallback report too many", patched(detect_python_version=lambda: iter([3.5, 14.25, 0.5]))
    yield "cores fallback", patched(os=types.SimpleNamespace(sched_getaffinity=None, cpu_count=lambda: 300))
    yield "windows", patched({"ctypes": FakeCtypes()}, sys=types.SimpleNamespace(
        platform="win32", version_info=sys.version_info))
    yield "windows failing", patched({"ctypes": None}, sys=types.SimpleNamespace(
        platform="win32", version_info=sys.version_info))
    yield "old interpreter", patched(sys=linux(OLD))
    # entries in sys.modules (None: ImportError) keep the import system's path scans out of the measure
    yield "old sub-interpreter module", patched({"_interpreters": None,
                                                 "_xxsubinterpreters": types.ModuleType("_xxsubinterpreters")},
                                                sys=linux())
    yield "no sub-interpreter module", patched({"_interpreters": None, "_xxsubinterpreters": None}, sys=linux())

"""orvane.native.hwprobe: the five detection functions and their fallbacks."""

import builtins
import importlib
import json
import os
import subprocess
import sys
import time
import traceback
import types

import pytest

from orvane.native import hwprobe

NUMA = "/sys/devices/system/node"
REPORT_KEYS = [
    "physical_cores", "numa_nodes", "has_gpu", "gpu_count", "gpu_memory_mb", "cuda_available", "rocm_available",
    "oneapi_available", "active_backend", "backend_version", "python_version", "subinterpreter_support",
    "platform", "detected_at", "detector", "detection_time_ms",
]
FALLBACK_KEYS = REPORT_KEYS[:15] + ["error", "detection_time_ms"]
INITIAL_RECORD = {
    "has_gpu": False, "gpu_count": 0, "gpu_memory_mb": 0, "cuda_available": False, "rocm_available": False,
    "oneapi_available": False, "active_backend": "cpu", "backend_version": "",
}
FUNCTIONS = ["detect_physical_cores", "detect_numa_nodes", "detect_gpu_backends", "detect_python_version",
             "detect_capabilities"]


# ---------------------------------------------------------------- fakes


class FakeOs:
    """Stands in for the module's `os` global: the NUMA directory is redirected
    to `root` (None: absent); other attributes come from keyword arguments."""

    def __init__(self, root=None, **attrs):
        self.root = root
        self.seen = []
        self.path = types.SimpleNamespace(exists=self._exists)
        self.__dict__.update(attrs)

    def _map(self, path):
        self.seen.append(path)
        assert path == NUMA
        return self.root

    def _exists(self, path):
        root = self._map(path)
        return root is not None and os.path.exists(root)

    def listdir(self, path):
        return os.listdir(self._map(path))

    def cpu_count(self):
        return os.cpu_count()


def fake_sys(platform=sys.platform, version_info=sys.version_info):
    return types.SimpleNamespace(platform=platform, version_info=version_info)


class VersionInfo(tuple):
    major = property(lambda self: self[0])
    minor = property(lambda self: self[1])
    micro = property(lambda self: self[2])


@pytest.fixture
def numa_tree(tmp_path):
    def make(*entries):
        root = tmp_path / "node"
        root.mkdir()
        for e in entries:
            (root / e).mkdir()
        return str(root)

    return make


# ---------------------------------------------------------------- module


def test_module_namespace():
    assert importlib.import_module("orvane.native.hwprobe") is hwprobe
    assert hwprobe.sys is sys and hwprobe.os is os and hwprobe.time is time
    assert hwprobe.__test__ == {}
    assert not hasattr(hwprobe, "logger")
    for name in ("subprocess", "ctypes", "devreg"):
        assert not hasattr(hwprobe, name)
    returns = {name: getattr(hwprobe, name).__annotations__["return"] for name in FUNCTIONS}
    assert returns == {"detect_physical_cores": "int", "detect_numa_nodes": "int", "detect_gpu_backends": "dict",
                       "detect_python_version": "tuple", "detect_capabilities": "dict"}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_take_no_arguments(name):
    fn = getattr(hwprobe, name)
    with pytest.raises(TypeError) as e:
        fn(1)
    assert str(e.value) == f"{name}() takes exactly 0 positional arguments (1 given)"
    with pytest.raises(TypeError) as e:
        fn(x=1)
    assert str(e.value) == f"{name}() got an unexpected keyword argument 'x'"
    last = traceback.extract_tb(e.value.__traceback__)[-1]
    assert (last.name, last.filename) == (f"orvane.native.hwprobe.{name}", "src/orvane/native/hwprobe")


# ---------------------------------------------------------------- physical cores


def test_physical_cores_on_this_machine():
    assert hwprobe.detect_physical_cores() == len(os.sched_getaffinity(0))


def raising(exc):
    def f(*args):
        raise exc

    return f


@pytest.mark.parametrize("attrs, expected", [
    ({"sched_getaffinity": lambda pid: {0, 1, 2, 5}}, 4),
    ({"sched_getaffinity": lambda pid: set()}, 1),
    ({"sched_getaffinity": lambda pid: set(), "cpu_count": lambda: 8}, 1),
    ({"cpu_count": lambda: None}, 1),
    ({"cpu_count": lambda: 0}, 1),
    ({"cpu_count": lambda: 6}, 6),
    ({"cpu_count": lambda: 6.7}, 6),
    ({"sched_getaffinity": raising(OSError("no")), "cpu_count": lambda: 3}, 3),
    ({"sched_getaffinity": raising(OSError("no")), "cpu_count": lambda: None}, 1),
    ({"sched_getaffinity": lambda pid: None, "cpu_count": lambda: 5}, 5),
    ({"cpu_count": lambda: -4}, 1),
])
def test_physical_cores_rules(monkeypatch, attrs, expected):
    fake = types.SimpleNamespace(**attrs)
    if "cpu_count" not in attrs:
        fake.cpu_count = lambda: 7
    monkeypatch.setattr(hwprobe, "os", fake)
    result = hwprobe.detect_physical_cores()
    assert result == expected and type(result) is int


def test_physical_cores_affinity_gets_pid_zero(monkeypatch):
    calls = []
    monkeypatch.setattr(hwprobe, "os", types.SimpleNamespace(sched_getaffinity=lambda pid: calls.append(pid) or {1}))
    assert hwprobe.detect_physical_cores() == 1 and calls == [0]


def test_physical_cores_fallback_errors_propagate(monkeypatch):
    def count():
        raise ValueError("b")

    monkeypatch.setattr(hwprobe, "os", types.SimpleNamespace(sched_getaffinity=raising(OSError("a")),
                                                              cpu_count=count))
    with pytest.raises(ValueError, match="^b$") as e:
        hwprobe.detect_physical_cores()
    assert repr(e.value.__context__) == "OSError('a')"


def test_physical_cores_interrupt_propagates(monkeypatch):
    monkeypatch.setattr(hwprobe, "os", types.SimpleNamespace(sched_getaffinity=raising(KeyboardInterrupt())))
    with pytest.raises(KeyboardInterrupt):
        hwprobe.detect_physical_cores()


# ---------------------------------------------------------------- NUMA nodes


def test_numa_nodes_on_this_machine():
    expected = 1
    if os.path.exists(NUMA):
        expected = len([d for d in os.listdir(NUMA) if d.startswith("node") and d[4:].isdigit()]) or 1
    assert hwprobe.detect_numa_nodes() == expected


@pytest.mark.parametrize("entries, expected", [
    (["node0", "node1", "possible", "nodeX"], 2),
    (["possible", "online", "node", "nodes0", "Node1"], 1),
    (["node", "node0", "node1"], 2),  # a bare "node" is no node, beside real ones too
    ([], 1),
    (["node0", "node17", "node3a", "node²", "node٣"], 4),  # str.isdigit() rules
])
def test_numa_nodes_from_directory(monkeypatch, numa_tree, entries, expected):
    fake = FakeOs(numa_tree(*entries))
    monkeypatch.setattr(hwprobe, "os", fake)
    monkeypatch.setattr(hwprobe, "sys", fake_sys("linux"))
    assert hwprobe.detect_numa_nodes() == expected
    assert fake.seen == [NUMA, NUMA]


def test_numa_nodes_directory_absent(monkeypatch):
    fake = FakeOs(None)
    monkeypatch.setattr(hwprobe, "os", fake)
    monkeypatch.setattr(hwprobe, "sys", fake_sys("linux"))
    assert hwprobe.detect_numa_nodes() == 1
    assert fake.seen == [NUMA]


def test_numa_nodes_listing_error_gives_one(monkeypatch, numa_tree):
    fake = FakeOs(numa_tree("node0", "node1"))
    fake.listdir = raising(PermissionError("denied"))
    monkeypatch.setattr(hwprobe, "os", fake)
    monkeypatch.setattr(hwprobe, "sys", fake_sys("linux"))
    assert hwprobe.detect_numa_nodes() == 1


def test_numa_nodes_entries_that_are_not_str(monkeypatch, numa_tree):
    class Entry(str):
        pass

    fake = FakeOs(numa_tree())
    fake.listdir = lambda p: [Entry("node4"), Entry("nodeA"), b"node1"]
    monkeypatch.setattr(hwprobe, "os", fake)
    monkeypatch.setattr(hwprobe, "sys", fake_sys("linux"))
    # bytes.startswith("node") raises TypeError: the probe falls back to 1
    assert hwprobe.detect_numa_nodes() == 1
    fake.listdir = lambda p: [Entry("node4"), Entry("nodeA"), Entry("node5")]
    assert hwprobe.detect_numa_nodes() == 2


@pytest.mark.parametrize("platform", ["darwin", "freebsd14", "cygwin"])
def test_numa_nodes_other_platforms(monkeypatch, platform):
    fake = FakeOs(None)
    monkeypatch.setattr(hwprobe, "os", fake)
    monkeypatch.setattr(hwprobe, "sys", fake_sys(platform))
    assert hwprobe.detect_numa_nodes() == 1
    assert fake.seen == []


class FakeCtypes(types.ModuleType):
    """A ctypes with a kernel32 whose GetNumaHighestNodeNumber reports `highest`."""

    def __init__(self, highest=0, ok=1, windll_error=None):
        super().__init__("ctypes")
        self.log = []
        self.wintypes = types.SimpleNamespace(BOOL="BOOL")
        test = self

        class c_ulong:
            def __init__(self):
                self.value = 0

        class Func:
            def __call__(self, ref):
                test.log.append(("call", type(ref).__name__))
                ref.value = highest
                return ok

        def WinDLL(name, **kwargs):
            test.log.append(("WinDLL", name, kwargs))
            if windll_error:
                raise windll_error
            return types.SimpleNamespace(GetNumaHighestNodeNumber=test.func)

        self.func = Func()
        self.c_ulong = c_ulong
        self.WinDLL = WinDLL
        self.POINTER = lambda t: ("POINTER", t)
        self.byref = lambda obj: obj


@pytest.mark.parametrize("highest, ok, expected", [(0, 1, 1), (1, 1, 2), (7, True, 8), (3, 0, 1), (3, None, 1)])
def test_numa_nodes_windows(monkeypatch, highest, ok, expected):
    fake = FakeCtypes(highest, ok)
    monkeypatch.setitem(sys.modules, "ctypes", fake)
    monkeypatch.setattr(hwprobe, "sys", fake_sys("win32"))
    assert hwprobe.detect_numa_nodes() == expected
    assert fake.log == [("WinDLL", "kernel32", {"use_last_error": True}), ("call", "c_ulong")]
    assert fake.func.restype == "BOOL"
    assert fake.func.argtypes == [("POINTER", fake.c_ulong)]


@pytest.mark.parametrize("break_it", [
    lambda f: setattr(f, "WinDLL", raising(OSError("no kernel32"))),
    lambda f: delattr(f, "wintypes"),
    lambda f: setattr(f.func, "__class__", type("NotCallable", (), {})),
])
def test_numa_nodes_windows_failures_give_one(monkeypatch, break_it):
    fake = FakeCtypes(5)
    break_it(fake)
    monkeypatch.setitem(sys.modules, "ctypes", fake)
    monkeypatch.setattr(hwprobe, "sys", fake_sys("win32"))
    assert hwprobe.detect_numa_nodes() == 1


def test_numa_nodes_windows_without_ctypes(monkeypatch):
    monkeypatch.setitem(sys.modules, "ctypes", None)
    monkeypatch.setattr(hwprobe, "sys", fake_sys("win32"))
    assert hwprobe.detect_numa_nodes() == 1


def test_numa_nodes_windows_non_int_value(monkeypatch):
    fake = FakeCtypes(2.5)
    monkeypatch.setitem(sys.modules, "ctypes", fake)
    monkeypatch.setattr(hwprobe, "sys", fake_sys("win32"))
    # 3.5 made an int, as a result declared int
    assert hwprobe.detect_numa_nodes() == 3


# ---------------------------------------------------------------- GPU back-ends


class Kind:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Kind({self.value})"


def fake_registry(monkeypatch, backends, best, fail_best=None):
    kinds = types.SimpleNamespace(CUDA=Kind("cuda"), ROCm=Kind("rocm"), oneAPI=Kind("oneapi"), CPU=Kind("cpu"))
    mod = types.ModuleType("orvane.gpu.devreg")
    calls = []

    class Registry:
        @classmethod
        def detect_available_backends(cls, *args):
            calls.append(("detect", args))
            return {getattr(kinds, k): types.SimpleNamespace(device_count=c, memory_gb=m)
                    for k, (c, m) in backends.items()}

        @classmethod
        def get_best_available(cls, *args):
            calls.append(("best", args))
            if fail_best:
                raise fail_best
            return types.SimpleNamespace(info=types.SimpleNamespace(kind=getattr(kinds, best), version="12.4"))

    mod.GPUBackendRegistry = Registry
    mod.GPUBackendKind = kinds
    monkeypatch.setitem(sys.modules, "orvane.gpu.devreg", mod)
    return calls


@pytest.fixture
def no_tool(monkeypatch, tmp_path):
    """A PATH without nvidia-smi."""
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


@pytest.fixture
def fake_smi(monkeypatch, tmp_path):
    """Put an `nvidia-smi` running `body` on PATH; returns the file its arguments go to."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    args_file = tmp_path / "args"

    def install(body):
        tool = bindir / "nvidia-smi"
        tool.write_text(f'#!/bin/sh\necho "$@" > "{args_file}"\n{body}\n')
        tool.chmod(0o755)
        monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}/usr/bin:/bin")
        return args_file

    return install


def test_gpu_record_without_gpu_from_the_real_registry():
    assert hwprobe.detect_gpu_backends() == INITIAL_RECORD  # accelerators: none on this machine


def test_gpu_record_key_order(monkeypatch, no_tool):
    monkeypatch.setitem(sys.modules, "orvane.gpu.devreg", None)
    assert list(hwprobe.detect_gpu_backends().items()) == list(INITIAL_RECORD.items())


def test_gpu_cpu_best_backend_means_no_gpu(monkeypatch, no_tool):
    calls = fake_registry(monkeypatch, {"CUDA": (2, 16.0), "CPU": (8, 64.0)}, "CPU")
    record = hwprobe.detect_gpu_backends()
    assert record == {**INITIAL_RECORD, "cuda_available": True, "backend_version": "12.4"}
    assert calls == [("detect", ()), ("best", ())]


def test_gpu_record_from_registry(monkeypatch, no_tool):
    fake_registry(monkeypatch, {"CUDA": (3, 7.99), "ROCm": (1, 4.0), "CPU": (8, 64.0)}, "CUDA")
    record = hwprobe.detect_gpu_backends()
    assert list(record.items()) == [
        ("has_gpu", True), ("gpu_count", 3), ("gpu_memory_mb", 8181), ("cuda_available", True),
        ("rocm_available", True), ("oneapi_available", False), ("active_backend", "cuda"),
        ("backend_version", "12.4")]


@pytest.mark.parametrize("best", ["ROCm", "oneAPI"])
def test_gpu_record_other_backends(monkeypatch, no_tool, best):
    fake_registry(monkeypatch, {best: (1, 0.5), "CPU": (2, 1.0)}, best)
    record = hwprobe.detect_gpu_backends()
    assert (record["active_backend"], record["gpu_count"], record["gpu_memory_mb"]) == (best.lower(), 1, 512)
    assert record["rocm_available"] == (best == "ROCm") and record["oneapi_available"] == (best == "oneAPI")


def test_gpu_best_backend_missing_from_the_list(monkeypatch, no_tool):
    fake_registry(monkeypatch, {"CPU": (2, 1.0)}, "CUDA")
    record = hwprobe.detect_gpu_backends()
    assert (record["has_gpu"], record["gpu_count"], record["gpu_memory_mb"]) == (True, 0, 0)


def test_gpu_registry_failure_keeps_written_values(monkeypatch, no_tool):
    fake_registry(monkeypatch, {"ROCm": (1, 1.0), "CPU": (2, 1.0)}, "ROCm", fail_best=RuntimeError("boom"))
    assert hwprobe.detect_gpu_backends() == {**INITIAL_RECORD, "rocm_available": True}


def test_gpu_registry_interrupt_propagates(monkeypatch, no_tool):
    fake_registry(monkeypatch, {"CPU": (2, 1.0)}, "CPU", fail_best=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        hwprobe.detect_gpu_backends()


def test_gpu_tool_fallback_counts_names(monkeypatch, fake_smi):
    monkeypatch.setitem(sys.modules, "orvane.gpu.devreg", None)
    args = fake_smi("printf 'NVIDIA A100\\nNVIDIA H100\\n\\n'")
    record = hwprobe.detect_gpu_backends()
    assert record == {**INITIAL_RECORD, "has_gpu": True, "gpu_count": 2}
    assert args.read_text() == "--query-gpu=name --format=csv,noheader\n"


@pytest.mark.parametrize("body", ["exit 1", "true", "printf 'NVIDIA A100\\n'; exit 9", "sleep 3"])
def test_gpu_tool_that_fails_leaves_the_record(monkeypatch, fake_smi, body):
    monkeypatch.setitem(sys.modules, "orvane.gpu.devreg", None)
    fake_smi(body)
    start = time.perf_counter()
    assert hwprobe.detect_gpu_backends() == INITIAL_RECORD
    assert time.perf_counter() - start < 2.5  # the 0.5 s time-out bounds it


def test_gpu_tool_missing(monkeypatch, no_tool):
    monkeypatch.setitem(sys.modules, "orvane.gpu.devreg", None)
    assert hwprobe.detect_gpu_backends() == INITIAL_RECORD


def test_gpu_tool_blank_output_counts_no_gpu(monkeypatch, fake_smi):
    monkeypatch.setitem(sys.modules, "orvane.gpu.devreg", None)
    fake_smi("printf '\\n  \\n'")
    assert hwprobe.detect_gpu_backends() == {**INITIAL_RECORD, "has_gpu": True, "gpu_count": 0}


def test_gpu_tool_call_through_the_subprocess_module(monkeypatch):
    calls = []

    def run(*args, **kwargs):
        calls.append((args, kwargs))
        return types.SimpleNamespace(returncode=0, stdout=b"A\r\nB\xff\nC\n")

    monkeypatch.setitem(sys.modules, "orvane.gpu.devreg", None)
    monkeypatch.setitem(sys.modules, "subprocess", types.SimpleNamespace(run=run))
    record = hwprobe.detect_gpu_backends()
    assert calls == [((["nvidia-smi", "--query-gpu=name", "--format=csv,noheader"],),
                      {"capture_output": True, "timeout": 0.5, "check": False})]
    assert (record["has_gpu"], record["gpu_count"]) == (True, 3)


def test_gpu_tool_fallback_sees_the_registry_error(monkeypatch):
    seen = []

    def run(*args, **kwargs):
        seen.append(sys.exception())
        raise OSError("no tool")

    fake_registry(monkeypatch, {"CPU": (1, 1.0)}, "CPU", fail_best=LookupError("best"))
    monkeypatch.setitem(sys.modules, "subprocess", types.SimpleNamespace(run=run))
    assert hwprobe.detect_gpu_backends() == INITIAL_RECORD
    assert [repr(e) for e in seen] == ["LookupError('best')"]
    assert sys.exception() is None


# ---------------------------------------------------------------- Python version


@pytest.fixture
def imports(monkeypatch):
    """Record the imports made through builtins.__import__."""
    seen = []
    real = builtins.__import__

    def recording(name, *args):
        if name.startswith(("_interp", "_xxsub")):
            seen.append(name)
        return real(name, *args)

    monkeypatch.setattr(builtins, "__import__", recording)
    return seen


def test_python_version_on_this_interpreter(imports):
    v = sys.version_info
    assert hwprobe.detect_python_version() == (f"{v.major}.{v.minor}.{v.micro}", True)
    assert imports == ["_interpreters"]


def test_python_version_before_3_12_tries_no_import(monkeypatch, imports):
    monkeypatch.setattr(hwprobe, "sys", fake_sys(version_info=VersionInfo((3, 11, 9, "final", 0))))
    assert hwprobe.detect_python_version() == ("3.11.9", False)
    assert imports == []


@pytest.mark.parametrize("new, old, expected", [
    (None, None, False),
    (None, types.ModuleType("_xxsubinterpreters"), True),
])
def test_python_version_old_module_name(monkeypatch, imports, new, old, expected):
    monkeypatch.setitem(sys.modules, "_interpreters", new)
    monkeypatch.setitem(sys.modules, "_xxsubinterpreters", old)
    assert hwprobe.detect_python_version()[1] is expected
    assert imports == ["_interpreters", "_xxsubinterpreters"]


def test_python_version_other_import_errors_propagate(monkeypatch):
    monkeypatch.setattr(builtins, "__import__", raising(RuntimeError("import broke")))
    with pytest.raises(RuntimeError, match="^import broke$"):
        hwprobe.detect_python_version()


# ---------------------------------------------------------------- the report


def test_capabilities_report():
    before = time.time()
    caps = hwprobe.detect_capabilities()
    after = time.time()
    assert list(caps) == REPORT_KEYS
    gpu = hwprobe.detect_gpu_backends()
    assert {k: caps[k] for k in gpu} == gpu
    assert caps["physical_cores"] == hwprobe.detect_physical_cores()
    assert caps["numa_nodes"] == hwprobe.detect_numa_nodes()
    assert (caps["python_version"], caps["subinterpreter_support"]) == hwprobe.detect_python_version()
    assert caps["platform"] == sys.platform and caps["detector"] == "native"
    assert before <= caps["detected_at"] <= after
    assert type(caps["detection_time_ms"]) is float and 0 <= caps["detection_time_ms"] < 1000


def test_capabilities_uses_the_module_globals(monkeypatch):
    ticks = iter([10.0, 10.25])
    monkeypatch.setattr(hwprobe, "time", types.SimpleNamespace(perf_counter=lambda: next(ticks), time=lambda: 123.5))
    monkeypatch.setattr(hwprobe, "sys", types.SimpleNamespace(platform="plan9", version_info=sys.version_info))
    monkeypatch.setattr(hwprobe, "detect_physical_cores", lambda: 64)
    monkeypatch.setattr(hwprobe, "detect_numa_nodes", lambda: 4)
    monkeypatch.setattr(hwprobe, "detect_gpu_backends", lambda: {**INITIAL_RECORD, "gpu_count": "many", "x": 1})
    monkeypatch.setattr(hwprobe, "detect_python_version", lambda: ["9.9.9", "yes"])
    caps = hwprobe.detect_capabilities()
    assert caps == {"physical_cores": 64, "numa_nodes": 4, **INITIAL_RECORD, "gpu_count": "many",
                    "python_version": "9.9.9", "subinterpreter_support": "yes", "platform": "plan9",
                    "detected_at": 123.5, "detector": "native", "detection_time_ms": 250.0}
    assert list(caps) == REPORT_KEYS


@pytest.mark.parametrize("name, replacement, error", [
    ("detect_gpu_backends", lambda: {"gpu_count": 1}, "'has_gpu'"),
    ("detect_python_version", lambda: ("3.14.0",), "need more than 1 value to unpack"),
    ("detect_python_version", lambda: (), "need more than 0 values to unpack"),
    ("detect_python_version", lambda: iter(["3"]), "need more than 1 value to unpack"),
    ("detect_python_version", lambda: ("3", True, 1), "too many values to unpack (expected 2)"),
    ("detect_python_version", lambda: iter("abc"), "too many values to unpack (expected 2)"),
    ("detect_python_version", lambda: None, "'NoneType' object is not iterable"),
    ("detect_physical_cores", raising(ValueError("no cores")), "no cores"),
    ("detect_numa_nodes", None, "'NoneType' object is not callable"),
])
def test_capabilities_fallback_report(monkeypatch, name, replacement, error):
    monkeypatch.setattr(hwprobe, name, replacement)
    caps = hwprobe.detect_capabilities()
    assert list(caps) == FALLBACK_KEYS
    v = sys.version_info
    expected = {"physical_cores": os.cpu_count() or 1, "numa_nodes": 1, **INITIAL_RECORD,
                "python_version": f"{v.major}.{v.minor}", "subinterpreter_support": False,
                "platform": sys.platform, "detector": "native_fallback", "error": error}
    assert {k: caps[k] for k in expected} == expected
    assert type(caps["detected_at"]) is float and type(caps["detection_time_ms"]) is float


def test_capabilities_missing_function_is_a_fallback(monkeypatch):
    monkeypatch.delattr(hwprobe, "detect_numa_nodes")
    caps = hwprobe.detect_capabilities()
    assert caps["error"] == "name 'detect_numa_nodes' is not defined"


def test_capabilities_fallback_cores_or_one(monkeypatch):
    monkeypatch.setattr(hwprobe, "detect_gpu_backends", dict)
    monkeypatch.setattr(hwprobe, "os", types.SimpleNamespace(cpu_count=lambda: None))
    assert hwprobe.detect_capabilities()["physical_cores"] == 1


def test_capabilities_fallback_failure_propagates_with_context(monkeypatch):
    monkeypatch.setattr(hwprobe, "detect_gpu_backends", dict)
    def gone():
        raise OSError("gone")

    monkeypatch.setattr(hwprobe, "os", types.SimpleNamespace(sched_getaffinity=lambda pid: {0}, cpu_count=gone))
    with pytest.raises(OSError, match="^gone$") as e:
        hwprobe.detect_capabilities()
    assert type(e.value.__context__) is KeyError


def test_capabilities_interrupt_propagates(monkeypatch):
    monkeypatch.setattr(hwprobe, "detect_numa_nodes", raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        hwprobe.detect_capabilities()


def test_capabilities_start_time_must_be_a_number(monkeypatch):
    monkeypatch.setattr(hwprobe, "time", types.SimpleNamespace(perf_counter=lambda: "now", time=time.time))
    with pytest.raises(TypeError):
        hwprobe.detect_capabilities()


def test_every_call_probes_again(monkeypatch):
    counts = iter(range(1, 100))
    monkeypatch.setattr(hwprobe, "os", types.SimpleNamespace(cpu_count=lambda: next(counts)))
    assert [hwprobe.detect_physical_cores() for _ in range(3)] == [1, 2, 3]


def test_python_m_orvane_shows_the_report():
    out = subprocess.run([sys.executable, "-m", "orvane"], capture_output=True, text=True, timeout=60, check=True)
    text = out.stdout
    assert "orvane.native.hwprobe" in text and "capabilities:" in text
    report = json.loads(text.split("capabilities:\n", 1)[1])
    assert list(report) == REPORT_KEYS and report["detector"] == "native"

"""The type stubs: installed beside every module, and consistent with the modules as they run.

mypy's stubtest imports each installed module and compares every public name,
signature, default and base-class layout with its stub. A mismatch fails the
test with stubtest's own report.
"""

import ast
import importlib.util
import os
import pathlib
import pkgutil
import re
import subprocess
import sys
import textwrap

import pytest

import orvane

PACKAGE_DIR = pathlib.Path(orvane.__file__).parent
ALLOWLIST = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")


def built_extension_modules():
    return [name for name in orvane.EXTENSION_MODULES if importlib.util.find_spec(name) is not None]


def package_modules():
    """Every module and subpackage of the installed package, the package itself first."""
    return ["orvane"] + [info.name for info in pkgutil.walk_packages(orvane.__path__, "orvane.")]


def clean_env(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    env["MYPY_CACHE_DIR"] = str(tmp_path / "mypy-cache")
    return env


def test_py_typed_is_installed():
    assert (PACKAGE_DIR / "py.typed").is_file()


def test_every_built_extension_module_has_its_stub_installed_beside_it():
    modules = built_extension_modules()
    assert "orvane.memory.lockstep" in modules
    missing = []
    for name in modules:
        origin = pathlib.Path(importlib.util.find_spec(name).origin)
        stub = origin.parent / (name.rpartition(".")[2] + ".pyi")
        if not stub.is_file():
            missing.append(str(stub))
    assert missing == []


def test_no_source_or_draft_files_are_installed():
    leftovers = [p.name for p in PACKAGE_DIR.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".draft")]
    assert leftovers == []


def test_allowlist_entries_each_give_their_reason():
    bad = []
    for number, line in enumerate(ALLOWLIST.read_text().splitlines(), 1):
        entry, _, reason = line.partition("#")
        if entry.strip() and not reason.strip():
            bad.append((number, line))
    assert bad == []


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy.stubtest")
    # Given the package, stubtest checks it and every submodule that mypy can see:
    # a module without a stub or source file would be left out, so the count of
    # checked modules must match the package's.
    modules = package_modules()
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", str(ALLOWLIST), "orvane"],
        capture_output=True, text=True, cwd=tmp_path, env=clean_env(tmp_path), timeout=600)
    report = proc.stdout + proc.stderr
    assert proc.returncode == 0, report
    assert f"Success: no issues found in {len(modules)} modules" in proc.stdout.splitlines(), report


# Typical uses of each module, as a type checker sees them through the stubs.
# Lines marked "# error" must be reported, every other line must pass.
USES = {
    "orvane.memory.lockstep": """
        from orvane.memory.lockstep import (AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack,
                                            LockFreeStatistics, PerformanceTimer, NATIVE_ATOMICS_AVAILABLE)
        c = AtomicCounter(5)
        assert_type(c.increment(), int)
        assert_type(c.py_compare_and_swap(1, 2), bool)
        assert_type(AtomicCounterWrapper(3).fetch_and_add(1), int)
        assert_type(AtomicPointer("x").load(), object | None)
        stack = LockFreeStack()
        stack.push(None)
        assert_type(stack.pop(), object | None)
        stats = LockFreeStatistics()
        stats.record_allocation(64, padding=8)
        assert_type(stats.total_allocations.load(), int)
        assert_type(stats.get_snapshot(), dict[str, Any])
        assert_type(PerformanceTimer().elapsed_ms(), float)
        assert_type(NATIVE_ATOMICS_AVAILABLE, bool)
        AtomicCounter("1")  # error
        stack.size() + ""  # error
    """,
    "orvane.memory.blockfit": """
        from orvane.memory.blockfit import FastRedBlackTree
        from orvane.memory.blockrec import MemoryBlock
        tree = FastRedBlackTree(sample_rate=10)
        assert_type(tree.insert(64, MemoryBlock(0, 64)), bool)
        assert_type(tree.find_best_fit(10), MemoryBlock | None)
        assert_type(tree.find_all_exact(64), list[MemoryBlock])
        assert_type(tree.remove_ge(10), tuple[int, MemoryBlock] | tuple[None, None])
        assert_type(FastRedBlackTree._sanitize_size(3), int)
        assert_type(tree._sanitize_size(3), int)
        assert_type(len(tree), int)
        tree.find_best_fit(10).offset  # error
    """,
    "orvane.memory.slabkit": """
        from orvane.memory.slabkit import (FastSlabHeaderOps, FastBucketAllocator, FastStatsCollector,
                                           fast_bitmap_operations, fast_align_size)
        assert_type(FastSlabHeaderOps(1, 8).pack_header(), bytes)
        buckets = FastBucketAllocator(medium_block_max=1024)
        assert_type(buckets.find_best_fit_bucket(60, 16), int | None)
        assert_type(FastStatsCollector().get_stats(), dict[str, int | str])
        assert_type(fast_bitmap_operations(10, 1, "is_set"), bool)
        assert_type(fast_bitmap_operations(10, 1, "set"), int)
        assert_type(fast_align_size(13, 8), int)
        buckets.remove_from_bucket(8) + 1  # error
        FastSlabHeaderOps(1)  # error
    """,
    "orvane.jit.hotgate": """
        from orvane.jit.hotgate import Hotgate, PolicyConfig, FunctionMetrics, get_hotgate, create_policy_config
        from orvane.jit.telemetry import TelemetryStore
        store = TelemetryStore()
        store.record_call("f", 0.4)
        policy = Hotgate(PolicyConfig(initial_threshold=50))
        assert_type(policy.should_compile("f", store), bool)
        assert_type(get_hotgate().get_threshold(None), int)
        assert_type(policy.config.learning_rate, float)
        assert_type(store.get_metrics("f"), FunctionMetrics)
        assert_type(create_policy_config(min_threshold=5), PolicyConfig)
        class Store:
            def get_metrics(self, func_id: str | None) -> FunctionMetrics:
                return FunctionMetrics(call_count=3)
        policy.update("f", Store())
        policy.get_threshold(1)  # error
        policy.update("f", object())  # error
    """,
    "orvane.plugins.analyzer.poolsense": """
        from orvane.plugins.analyzer import poolsense as ps
        assert_type(ps.detect_performance_degradation([(0, 80), (1, 80.5)], 100, 0.15, 0), bool)
        assert_type(ps.detect_dominant_pattern(["a", "b"]), str | None)
        assert_type(ps.detect_workload_characteristics_change([{"cpu_intensity": 0.1}]), tuple[bool, float, float, float])
        assert_type(ps.predict_resource_requirements([(0, 64)], 60.0), tuple[int, int, float])
        ps.detect_dominant_pattern(("a", "b"))  # error
    """,
    "orvane.gpu.devplan": """
        from orvane.gpu import devplan
        strategy, chunk, count, message = devplan.decide_allocation_strategy(10000, 4000, 0.5, True)
        assert_type(message, str)
        assert_type(devplan.compute_chunk_shapes((10, 4), 8, 100), list[tuple[int, ...]])
        assert_type(devplan.GPU_CHUNKED, Literal[1])
        devplan.estimate_allocation_bytes([4], 8)  # error
    """,
    "orvane.monitoring.statfold": """
        from orvane.monitoring.statfold import create_aggregator
        agg = create_aggregator(16)
        agg.update(0, 2)
        assert_type(agg.get_stats(0)["mean"], float)
        assert_type(agg.get_all_stats(), list[tuple[int, dict[str, float]]])
        agg.update(0, "2")  # error
    """,
    "orvane.native.hwprobe": """
        from orvane.native import hwprobe
        from orvane.gpu.devreg import GPUBackendRegistry, GPUBackendKind
        version, subinterpreters = hwprobe.detect_python_version()
        assert_type(subinterpreters, bool)
        caps = hwprobe.detect_capabilities()
        assert_type(caps, hwprobe.CapabilityReport)
        assert_type(caps["physical_cores"], int)
        assert_type(caps["detected_at"], float)
        assert_type(hwprobe.detect_gpu_backends()["active_backend"], str)
        caps["physical_core"]  # error
        caps["has_gpu"] + ""  # error
        best = GPUBackendRegistry.get_best_available()
        assert_type(best.info.kind.value, Literal["cuda", "rocm", "oneapi", "cpu"])
        assert_type(GPUBackendRegistry.detect_available_backends()[GPUBackendKind.CPU].memory_gb, float)
        hwprobe.detect_numa_nodes(0)  # error
    """,
}


def test_typical_uses_type_check_through_the_stubs(tmp_path):
    pytest.importorskip("mypy.api")
    built = set(built_extension_modules())
    lines = ["from typing import Any, Literal, assert_type", ""]
    expected = set()
    for module, code in USES.items():
        if module not in built:
            continue
        lines.append(f"def uses_of_{module.rpartition('.')[2]}() -> None:")
        for line in textwrap.dedent(code).strip().splitlines():
            lines.append("    " + line)
            if line.endswith("# error"):
                expected.add(len(lines))
        lines.append("")
    sample = tmp_path / "uses.py"
    sample.write_text("\n".join(lines) + "\n")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--hide-error-context",
         "--no-error-summary", str(sample)],
        capture_output=True, text=True, cwd=tmp_path, env=clean_env(tmp_path), timeout=600)
    reported = {int(m.group(1)) for m in re.finditer(r"^uses\.py:(\d+): error:", proc.stdout, re.M)}
    listing = "\n".join(f"{n:3} {line}" for n, line in enumerate(lines, 1))
    assert reported == expected, f"{proc.stdout}{proc.stderr}\n{listing}"


def typed_dict_fields(stub, name):
    """The field names of a TypedDict class in a stub file, in order."""
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    cls = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name)
    return [item.target.id for item in cls.body if isinstance(item, ast.AnnAssign)]


def test_hwprobe_typed_dicts_name_the_reports_keys_in_order(monkeypatch):
    from orvane.native import hwprobe

    stub = pathlib.Path(hwprobe.__file__).with_name("hwprobe.pyi")
    fields = typed_dict_fields(stub, "CapabilityReport")
    assert list(hwprobe.detect_gpu_backends()) == typed_dict_fields(stub, "GPURecord")
    assert list(hwprobe.detect_capabilities()) == [f for f in fields if f != "error"]
    monkeypatch.setattr(hwprobe, "detect_gpu_backends", dict)  # a record without its keys: the fallback report
    fallback = hwprobe.detect_capabilities()
    assert fallback["detector"] == "native_fallback"
    assert list(fallback) == fields

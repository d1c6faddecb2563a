"""The type stubs: installed beside every module, and consistent with the modules as they run.

mypy's stubtest imports each installed module and compares every public name,
signature, default and base-class layout with its stub. A mismatch fails the
test with stubtest's own report.
"""

import ast
import doctest
import importlib.util
import json
import os
import pathlib
import pkgutil
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import orvane

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
import stubdocs  # noqa: E402
from docexamples import page_module, pages, pycon_source  # noqa: E402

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
                                            LockFreeStatistics, PerformanceTimer, NATIVE_ATOMICS_AVAILABLE,
                                            StatisticsSnapshot)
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
        snapshot = stats.get_snapshot()
        assert_type(snapshot, StatisticsSnapshot)
        assert_type(snapshot["bucketed_allocation_ratio"], str)
        assert_type(snapshot["average_allocation_time_ns"], float)
        snapshot["total_allocation"]  # error
        assert_type(PerformanceTimer().elapsed_ms(), float)
        assert_type(NATIVE_ATOMICS_AVAILABLE, bool)
        AtomicCounter("1")  # error
        stack.size() + ""  # error
    """,
    "orvane.memory.blockfit": """
        from orvane.memory.blockfit import FastRedBlackTree
        from orvane.memory.blockrec import MemoryBlock
        tree = FastRedBlackTree[MemoryBlock](sample_rate=10)
        assert_type(tree, FastRedBlackTree[MemoryBlock])
        assert_type(tree.insert(64, MemoryBlock(0, 64)), bool)
        assert_type(tree.find_best_fit(10), MemoryBlock | None)
        assert_type(tree.find_all_exact(64), list[MemoryBlock])
        assert_type(tree.remove_ge(10), tuple[int, MemoryBlock] | tuple[None, None])
        assert_type(tree.delete(64, "not a block"), bool)
        assert_type(FastRedBlackTree._sanitize_size(3), int)
        assert_type(tree._sanitize_size(3), int)
        assert_type(len(tree), int)
        stats = tree.get_stats()
        assert_type(stats["height"], int)
        assert_type(stats["is_valid"], bool)
        assert_type(stats.get("circuit_breaker_trips"), int | None)
        stats["circuit_breaker_trips"]  # error: pyright
        tree.find_best_fit(10).offset  # error
        tree.insert(8, "text")  # error
        anything = FastRedBlackTree()
        assert_type(anything.insert(8, "text") and anything.insert(9, None), bool)
        assert_type(anything.find_best_fit(8), object | None)
        texts: FastRedBlackTree[str] = FastRedBlackTree()
        assert_type(texts.remove_ge(1)[1], str | None)
    """,
    "orvane.memory.slabkit": """
        from orvane.memory.slabkit import (FastSlabHeaderOps, FastBucketAllocator, FastStatsCollector,
                                           fast_bitmap_operations, fast_align_size)
        assert_type(FastSlabHeaderOps(1, 8).pack_header(), bytes)
        buckets = FastBucketAllocator(medium_block_max=1024)
        assert_type(buckets.find_best_fit_bucket(60, 16), int | None)
        assert_type(FastStatsCollector().get_stats()["bucketed_allocation_ratio"], str)
        FastStatsCollector().get_stats()["total_allocations"] + ""  # error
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
        assert_type(policy.get_statistics()["avg_threshold"], float)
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
        _strategy, _chunk, _count, message = devplan.decide_allocation_strategy(10000, 4000, 0.5, True)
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
        assert_type(agg.get_all_stats()[0][1]["count"], int)
        agg.get_stats(0)["median"]  # error
        agg.update(0, "2")  # error
    """,
    "orvane.native.hwprobe": """
        from orvane.native import hwprobe
        from orvane.gpu.devreg import GPUBackendRegistry, GPUBackendKind
        _version, subinterpreters = hwprobe.detect_python_version()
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
        print(hwprobe.CapabilityReport)  # error: pyright
    """,
}


# Marks on the lines of USES: "# error" must be reported by every checker,
# "# error: pyright" by pyright alone (mypy has no such check).
ERROR_MARK = re.compile(r"#\s*error(?::\s*(\w+))?\s*$")
CHECKERS = ("mypy", "pyright")


class Sample:
    """A Python file for the type checkers, and the lines each must report.

    `expected[checker]` holds groups of line numbers: each group must have at
    least one error reported on one of its lines, and no error may be reported
    outside every group. `origin[n]` says where line n comes from."""

    def __init__(self, name):
        self.name = name
        self.path = None  # where it was written
        self.lines = []
        self.origin = []
        self.expected = {checker: [] for checker in CHECKERS}

    def add(self, line, origin=""):
        self.lines.append(line)
        self.origin.append(origin)
        return len(self.lines)

    def text(self):
        return "\n".join(self.lines) + "\n"

    def listing(self):
        return "\n".join(f"{n:3} {line:80} {where}" for n, (line, where) in
                         enumerate(zip(self.lines, self.origin), 1))

    def mismatch(self, checker, reported):
        """What is wrong with the errors a checker reported ({line: [message]}), or None."""
        groups = self.expected[checker]
        allowed = set().union(*groups) if groups else set()
        unexpected = {n: m for n, m in reported.items() if n not in allowed}
        missed = [sorted(g) for g in groups if not g & reported.keys()]
        if not unexpected and not missed:
            return None
        report = [f"{self.name}: {checker}"]
        report += [f"  unexpected error at line {n} ({self.origin[n - 1]}): {msg}"
                   for n, msgs in sorted(unexpected.items()) for msg in msgs]
        report += [f"  no error reported at lines {g} ({self.origin[g[0] - 1]})" for g in missed]
        return "\n".join(report) + "\n" + self.listing()


def uses_sample():
    built = set(built_extension_modules())
    sample = Sample("uses.py")
    sample.add("from typing import Literal, assert_type")
    sample.add("")
    for module, code in USES.items():
        if module not in built:
            continue
        sample.add(f"def uses_of_{module.rpartition('.')[2]}() -> None:")
        for line in textwrap.dedent(code).strip().splitlines():
            n = sample.add("    " + line, f"uses of {module}")
            mark = ERROR_MARK.search(line)
            if mark:
                for checker in ([mark.group(1)] if mark.group(1) else CHECKERS):
                    sample.expected[checker].append({n})
        sample.add("")
    return sample


def docs_samples():
    """One sample per page of docs/ with examples, its examples in order. An
    example that shows a TypeError is a call the checkers must refuse; every
    other example must pass."""
    samples = []
    for page in pages():
        text = page.read_text(encoding="utf-8")
        module = page_module(text)
        if module and importlib.util.find_spec(module) is None:
            continue
        sample = Sample(f"docs_{page.stem.replace('-', '_')}.py")
        for example in doctest.DocTestParser().get_examples(pycon_source(text)):
            first = len(sample.lines) + 1
            for k, line in enumerate(example.source.rstrip("\n").split("\n")):
                sample.add(line, f"docs/{page.name}:{example.lineno + 1 + k}")
            if example.exc_msg is not None and example.exc_msg.startswith("TypeError"):
                for checker in CHECKERS:
                    sample.expected[checker].append(set(range(first, len(sample.lines) + 1)))
        samples.append(sample)
    return samples


def pyright_command():
    """pyright as ./dev setup installs it (build/pyright), else from PATH, else None."""
    local = REPO / "build" / "pyright" / "bin" / "pyright"
    if local.is_file():
        return [str(local)]
    found = shutil.which("pyright")
    return [found] if found else None


def pyright_env(tmp_path):
    # pyright asks the first `python` on PATH for its search path: the one running the tests.
    # node is not ours to sanitize: the sanitizer runtime a sanitizer run preloads stays out.
    env = clean_env(tmp_path)
    env.pop("LD_PRELOAD", None)
    env["PATH"] = os.pathsep.join([str(pathlib.Path(sys.executable).parent), env.get("PATH", "")])
    return env


# The type checkers read the stubs and the Python files and never run native code, so
# the sanitizer pass leaves them to the release pass.
checkers_read_only_stubs = pytest.mark.skipif(
    bool(os.environ.get("ORVANE_SANITIZED")), reason="type checkers run no native code: the release pass runs them")


# pyright's strictest mode, as mypy --strict; an expression statement in a
# console example shows its value, so it is not an unused expression there.
PYRIGHT_CONFIG = {"typeCheckingMode": "strict", "reportUnusedExpression": "none"}


def package_sources():
    """The installed package's Python files that have no stub: the checkers read their code."""
    return sorted(p for p in PACKAGE_DIR.rglob("*.py") if not p.with_suffix(".pyi").exists())


def add_error(found, directory, path, line, message):
    found.setdefault(str((directory / path).resolve()), {}).setdefault(line, []).append(message)


def run_mypy(directory, files):
    # and the whole installed package: its stubs and its Python code
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--hide-error-context",
         "--no-error-summary", "--show-error-codes", *files, str(PACKAGE_DIR)],
        capture_output=True, text=True, cwd=directory, env=clean_env(directory), timeout=600)
    if proc.returncode not in (0, 1):
        raise AssertionError(f"mypy failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}")
    found = {}
    for m in re.finditer(r"^(.+?):(\d+): error: (.*)$", proc.stdout, re.M):
        add_error(found, directory, m.group(1), int(m.group(2)), m.group(3))
    return found


def run_pyright(command, directory, files):
    (directory / "pyrightconfig.json").write_text(json.dumps(PYRIGHT_CONFIG))
    sources = [str(p) for p in package_sources()]
    proc = subprocess.run([*command, "--outputjson", *files, *sources], capture_output=True, text=True,
                          cwd=directory, env=pyright_env(directory), timeout=600)
    try:
        report = json.loads(proc.stdout)
    except ValueError:
        raise AssertionError(f"pyright failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}") from None
    assert report["summary"]["filesAnalyzed"] >= len(files) + len(sources), report["summary"]
    found = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            message = f"{d['message']} ({d.get('rule', '')})"
            add_error(found, directory, d["file"], d["range"]["start"]["line"] + 1, message)
    return found


@pytest.fixture(scope="session")
def type_checked(tmp_path_factory):
    """The samples by file name, and what each checker reported: {checker: {path: {line: [message]}}},
    None for a checker that is not installed. Each checker runs once, over every sample and the
    installed package."""
    directory = tmp_path_factory.mktemp("typecheck")
    samples = [uses_sample(), *docs_samples()]
    for sample in samples:
        sample.path = str((directory / sample.name).resolve())
        (directory / sample.name).write_text(sample.text())
    files = [sample.name for sample in samples]
    reports = {"mypy": None, "pyright": None}
    if importlib.util.find_spec("mypy") is not None:
        reports["mypy"] = run_mypy(directory, files)
    command = pyright_command()
    if command is not None:
        reports["pyright"] = run_pyright(command, directory, files)
    return {sample.name: sample for sample in samples}, reports


def checked_report(type_checked, checker):
    samples, reports = type_checked
    if reports[checker] is None:
        pytest.skip(f"{checker} is not installed (./dev setup installs it)")
    return samples, reports[checker]


@checkers_read_only_stubs
@pytest.mark.parametrize("checker", CHECKERS)
def test_typical_uses_type_check_through_the_stubs(type_checked, checker):
    samples, report = checked_report(type_checked, checker)
    sample = samples["uses.py"]
    problem = sample.mismatch(checker, report.get(sample.path, {}))
    assert problem is None, problem


@checkers_read_only_stubs
@pytest.mark.parametrize("checker", CHECKERS)
def test_examples_of_the_docs_type_check(type_checked, checker):
    samples, report = checked_report(type_checked, checker)
    pages = [s for name, s in samples.items() if name.startswith("docs_")]
    assert "docs_README_user.py" in samples
    problems = [p for p in (s.mismatch(checker, report.get(s.path, {})) for s in pages) if p]
    assert problems == [], "\n\n".join(problems)


@checkers_read_only_stubs
@pytest.mark.parametrize("checker", CHECKERS)
def test_the_package_itself_type_checks_strictly(type_checked, checker):
    """The stubs, and the Python code of the package that has no stub (__main__ among it)."""
    samples, report = checked_report(type_checked, checker)
    mine = {s.path for s in samples.values()}
    errors = [f"{path}:{line}: {message}" for path, lines in sorted(report.items()) if path not in mine
              for line, messages in sorted(lines.items()) for message in messages]
    assert errors == [], "\n".join(errors)


@checkers_read_only_stubs
def test_pyright_finds_every_public_symbol_typed(tmp_path):
    """pyright --verifytypes: the completeness of the package's types as an editor sees them."""
    command = pyright_command()
    if command is None:
        pytest.skip("pyright is not installed (./dev setup installs it)")
    proc = subprocess.run([*command, "--verifytypes", "orvane", "--outputjson"], capture_output=True, text=True,
                          cwd=tmp_path, env=pyright_env(tmp_path), timeout=600)
    report = json.loads(proc.stdout)
    completeness = report["typeCompleteness"]
    assert completeness["packageRootDirectory"] == str(PACKAGE_DIR)
    problems = [f"{d.get('file', '')}:{d.get('range', {}).get('start', {}).get('line', 0) + 1}: {d['message']}"
                for d in report["generalDiagnostics"] if d["severity"] == "error"]
    assert problems == [] and completeness["completenessScore"] == 1.0, "\n".join(problems)
    assert completeness["exportedSymbolCounts"]["withKnownType"] > 0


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


def typed_dict_annotations(stub, name):
    """{field: (type name, required)} of a TypedDict class in a stub file, in order."""
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    cls = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name)
    fields = {}
    for item in cls.body:
        if isinstance(item, ast.AnnAssign):
            annotation, required = item.annotation, True
            if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "NotRequired":
                annotation, required = annotation.slice, False
            fields[item.target.id] = (ast.unparse(annotation), required)
    return fields


VALUE_TYPES = {"int": (int,), "bool": (bool,), "str": (str,), "float": (float, int)}


def tree_results():
    from orvane.memory.blockfit import FastRedBlackTree

    tree = FastRedBlackTree(sample_rate=2)
    fresh = tree.get_stats()
    for size in (64, 64, 128):
        tree.insert(size, object())
    tree.find_best_fit(100)
    tree.reset_circuit_breaker()
    return [fresh, tree.get_stats()]


def snapshot_results():
    from orvane.memory.lockstep import LockFreeStatistics

    stats = LockFreeStatistics()
    fresh = stats.get_snapshot()
    stats.record_allocation(64, is_bucketed=True, padding=8, time_ns=120)
    stats.record_deallocation(64, time_ns=50)
    return [fresh, stats.get_snapshot()]


def collector_results():
    from orvane.memory.slabkit import FastStatsCollector

    collector = FastStatsCollector()
    fresh = collector.get_stats()
    collector.py_record_allocation(64, 8, True)
    return [fresh, collector.get_stats()]


def policy_results():
    from orvane.jit.hotgate import FunctionMetrics, Hotgate

    class Store:
        def get_metrics(self, func_id):
            return FunctionMetrics(call_count=100, compile_count=1, avg_speedup=3.0)

    policy = Hotgate()
    fresh = policy.get_statistics()
    policy.update("f", Store())
    return [fresh, policy.get_statistics()]


def counter_results():
    from orvane.monitoring.statfold import CounterAggregator

    agg = CounterAggregator(4)
    agg.update(3, 2.5)
    return [agg.get_stats(0), agg.get_stats(3), agg.get_all_stats()[0][1]]


def capability_results():
    from orvane.native import hwprobe

    saved = hwprobe.detect_gpu_backends
    hwprobe.detect_gpu_backends = dict  # a record without its keys: the fallback report
    try:
        fallback = hwprobe.detect_capabilities()
    finally:
        hwprobe.detect_gpu_backends = saved
    assert fallback["detector"] == "native_fallback"
    return [hwprobe.detect_capabilities(), fallback]


def gpu_results():
    from orvane.native import hwprobe

    return [hwprobe.detect_gpu_backends()]


@pytest.mark.parametrize("module, name, results", [
    ("orvane.memory.blockfit", "TreeStats", tree_results),
    ("orvane.memory.lockstep", "StatisticsSnapshot", snapshot_results),
    ("orvane.memory.slabkit", "CollectorStats", collector_results),
    ("orvane.jit.hotgate", "PolicyStatistics", policy_results),
    ("orvane.monitoring.statfold", "CounterStats", counter_results),
    ("orvane.native.hwprobe", "CapabilityReport", capability_results),
    ("orvane.native.hwprobe", "GPURecord", gpu_results),
], ids=["TreeStats", "StatisticsSnapshot", "CollectorStats", "PolicyStatistics", "CounterStats",
        "CapabilityReport", "GPURecord"])
def test_typed_dicts_match_the_results_at_run_time(module, name, results):
    """Each statistics TypedDict of a stub names the keys of the dicts the module returns, in
    their order, with the types of their values; a NotRequired key may be absent. Every
    optional key shows up in one of the results."""
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not built")
    stub = pathlib.Path(importlib.import_module(module).__file__).with_name(module.rpartition(".")[2] + ".pyi")
    fields = typed_dict_annotations(stub, name)
    seen = set()
    for result in results():
        assert type(result) is dict
        assert list(result) == [f for f in fields if f in result]
        assert {f for f, (_, required) in fields.items() if required} <= result.keys()
        wrong = {key: (type(value).__name__, fields[key][0]) for key, value in result.items()
                 if type(value) not in VALUE_TYPES[fields[key][0]]}
        assert wrong == {}
        seen |= result.keys()
    assert seen == fields.keys()


def test_stubs_carry_the_modules_docstrings():
    """Every docstring in an installed stub is the module's own (__doc__ of the object it
    declares, as an editor shows it), and no declaration lacks the docstring its object has;
    tools/stubdocs.py writes them."""
    stubs = sorted(PACKAGE_DIR.rglob("*.pyi"))
    differences = [f"{stub.relative_to(PACKAGE_DIR)}: {name}: the stub has {have!r}, the module {want!r}"
                   for stub in stubs for name, have, want in stubdocs.differences(stub, PACKAGE_DIR.parent)]
    assert differences == [], "\n".join(differences) + "\n(./dev exec build/venv/bin/python tools/stubdocs.py)"


def test_stub_docstring_check_sees_a_changed_and_a_missing_docstring(tmp_path):
    stub = tmp_path / "orvane" / "memory" / "blockfit.pyi"
    stub.parent.mkdir(parents=True)
    text = (PACKAGE_DIR / "memory" / "blockfit.pyi").read_text(encoding="utf-8")
    for old, new in [('"""Get total block count."""', '"""Get the block count."""'),
                     ('    """Validate size."""\n', ""), ('"""Get tree statistics."""', "...")]:
        assert old in text
        text = text.replace(old, new)
    stub.write_text(text, encoding="utf-8")
    assert stubdocs.differences(stub, tmp_path) == [
        ("FastRedBlackTree._sanitize_size", None, "Validate size."),
        ("FastRedBlackTree.size", "Get the block count.", "Get total block count."),
        ("FastRedBlackTree.get_stats", None, "Get tree statistics."),
    ]
    assert stubdocs.rewrite(stub, tmp_path)
    assert stub.read_text(encoding="utf-8") == (PACKAGE_DIR / "memory" / "blockfit.pyi").read_text(encoding="utf-8")

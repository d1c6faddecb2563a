"""The type stubs: installed beside every module, and consistent with the modules as they run.

mypy's stubtest imports each installed module and compares every public name,
signature, default and base-class layout with its stub. A mismatch fails the
test with stubtest's own report.
"""

import importlib.util
import os
import pathlib
import pkgutil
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

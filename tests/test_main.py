"""python -m orvane: the import report, as text and as JSON, and its exit status."""

import importlib
import json
import subprocess
import sys

import pytest

import orvane
from conftest import run_python


def run_main(*args):
    return subprocess.run([sys.executable, "-m", "orvane", *args], capture_output=True, text=True, timeout=120)


def test_reports_every_module_and_succeeds():
    proc = run_main()
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split()[:2] == ["orvane", orvane.__version__]
    for name in orvane.EXTENSION_MODULES:
        line = next(l for l in lines if l.split() and l.split()[0] == name)
        assert line.split()[1] == importlib.import_module(name).__file__
    assert "capabilities:" in lines


def test_json_is_one_document_with_every_module_and_the_capability_report():
    from orvane.native import hwprobe

    proc = run_main("--json")
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)  # refuses anything around the one document
    assert doc["version"] == orvane.__version__
    assert [m["name"] for m in doc["modules"]] == list(orvane.EXTENSION_MODULES)
    for entry in doc["modules"]:
        assert entry == {"name": entry["name"], "path": importlib.import_module(entry["name"]).__file__,
                         "status": "ok", "error": None}
    caps = doc["capabilities"]
    assert list(caps) == list(hwprobe.detect_capabilities())
    assert caps["detector"] == "native" and caps["physical_cores"] >= 1


@pytest.mark.parametrize("args, code, expected", [
    (["--version"], 0, f"orvane {orvane.__version__}"),
    (["--help"], 0, "--json"),
    (["--no-such-option"], 2, "usage:"),
])
def test_command_line(args, code, expected):
    proc = run_main(*args)
    assert proc.returncode == code
    assert expected in proc.stdout + proc.stderr


# Two ways a module can be unusable, made in the child before the report runs.
MISSING = """
    sys.modules["orvane.memory.lockstep"] = None  # find_spec then reports no module
"""
FAILING = """
    import importlib.abc, importlib.machinery
    class Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, name, path, target=None):
            if name == "orvane.memory.lockstep":
                return importlib.machinery.ModuleSpec(name, self, origin="/broken/lockstep.so")
        def create_module(self, spec):
            return None
        def exec_module(self, module):
            raise ImportError("simulated")
    sys.meta_path.insert(0, Broken())
"""


@pytest.mark.parametrize("setup, status, text", [
    (MISSING, "missing", "missing from this installation"),
    (FAILING, "failed", "FAILED: ImportError: simulated"),
], ids=["missing", "failing"])
@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
def test_exits_non_zero_when_a_module_is_unusable(setup, status, text, as_json):
    proc = run_python("import sys\n" + setup.replace("\n    ", "\n") + f"""
from orvane.__main__ import main
sys.exit(main({["--json"] if as_json else []}))
""", check=False)
    assert proc.returncode == 1, proc.stderr
    if as_json:
        entries = {m["name"]: m for m in json.loads(proc.stdout)["modules"]}
        assert entries["orvane.memory.lockstep"]["status"] == status
        assert entries["orvane.monitoring.statfold"]["status"] == "ok"
    else:
        line = next(l for l in proc.stdout.splitlines() if "orvane.memory.lockstep" in l)
        assert line.split(None, 1)[1] == text

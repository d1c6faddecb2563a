"""python -m orvane: the import report."""

import subprocess
import sys

import orvane
from conftest import run_python


def test_reports_every_module_and_succeeds():
    proc = subprocess.run([sys.executable, "-m", "orvane"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    for name in orvane.EXTENSION_MODULES:
        line = next(l for l in lines if l.split() and l.split()[0] == name)
        assert line.split()[1].endswith(".so") or line.split()[1:] == ["not", "built"]
    lockstep = next(l for l in lines if "orvane.memory.lockstep" in l)
    import orvane.memory.lockstep as m
    assert lockstep.split()[1] == m.__file__


def test_fails_when_a_built_module_does_not_import():
    proc = run_python("""
        import importlib, sys
        real = importlib.import_module
        def broken(name, *a):
            if name == "orvane.memory.lockstep":
                raise ImportError("simulated")
            return real(name, *a)
        importlib.import_module = broken
        from orvane.__main__ import main
        sys.exit(main())
    """, check=False)
    assert proc.returncode == 1
    assert "orvane.memory.lockstep" in proc.stdout and "FAILED: ImportError: simulated" in proc.stdout

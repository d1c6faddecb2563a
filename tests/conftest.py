"""Shared test helpers. The tests import the installed package, never src/."""

import subprocess
import sys
import textwrap

import pytest


def run_python(code, *, check=True):
    """Run code in a fresh interpreter (the one running the tests)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def python():
    return run_python

"""Faults found by the reliability runs (sanitizer, fuzzer, stress) that are
best pinned down by a direct test in the ordinary build as well."""

import subprocess
import sys
import textwrap


def run(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_reimport_does_not_leak_the_module_state_block():
    # Importing a module again after dropping it from sys.modules must not
    # leave a block behind per import.
    grown = run("""
        import gc, importlib, sys
        import orvane
        names = []
        for name in orvane.EXTENSION_MODULES:
            try:
                importlib.import_module(name)
            except ImportError:
                continue
            names.append(name)
        def again():
            for name in names:
                del sys.modules[name]
                importlib.import_module(name)
        for _ in range(20):
            again()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(500):
            again()
        gc.collect()
        print(sys.getallocatedblocks() - before)
    """)
    assert int(grown) < 100

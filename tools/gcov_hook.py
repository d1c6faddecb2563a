"""Installed into the coverage build's venv only (./dev coverage), as a .pth
line that imports it at start-up.

A forked child of the test suite ends with os._exit, which skips the exit
handlers that write gcov counters, so its lines would count as never run.
os._exit is wrapped here: before the process ends, every loaded extension
module of the package that was built for coverage writes its counters
(orvane_gcov_dump, exported by coverage builds only)."""

import ctypes
import os
import sys

_exit = os._exit


def dump():
    for name, mod in list(sys.modules.items()):
        path = getattr(mod, "__file__", None) or ""
        if not name.startswith("orvane.") or not path.endswith(".so"):
            continue
        try:
            ctypes.CDLL(path).orvane_gcov_dump()
        except (OSError, AttributeError):
            pass  # not a coverage build of the module


def exit_after_dump(status):
    try:
        dump()
    finally:
        _exit(status)


os._exit = exit_after_dump

"""Every public callable of every installed module has a leak case: the
debug-interpreter leak check (tools/leakcheck.py) only watches what its cases
call, so a callable without a case could leak unnoticed."""

import pathlib
import sys

import pytest

TOOLS = pathlib.Path(__file__).resolve().parent.parent / "tools"
sys.path.insert(0, str(TOOLS))

import leakcover  # noqa: E402


def test_every_public_callable_has_a_leak_case():
    missing, errors = leakcover.uncovered()
    assert errors == []
    assert missing == []


def test_coverage_counts_only_what_the_cases_call():
    from orvane.memory import lockstep
    c = lockstep.AtomicCounter(1)
    cases = [("load", c.load), ("repr", lambda: repr(c)), ("ctor", lambda: lockstep.AtomicCounterWrapper(2))]
    hit, errors = leakcover.covered([lockstep], cases)
    assert errors == []
    # an alias shares its function: one call covers both names
    assert {"lockstep.AtomicCounter.load", "lockstep.AtomicCounter.py_load", "lockstep.AtomicCounter.__repr__",
            "lockstep.AtomicCounterWrapper", "lockstep.AtomicCounterWrapper.__init__"} <= hit
    assert "lockstep.AtomicCounter.store" not in hit
    assert "lockstep.AtomicCounter" not in hit  # made while setting up, not by a case


def test_a_failing_case_is_reported():
    from orvane.memory import lockstep

    def broken():
        lockstep.AtomicCounter().store("x")

    hit, errors = leakcover.covered([lockstep], [("broken", broken)])
    assert errors == ["broken: TypeError: an integer is required"]
    assert "lockstep.AtomicCounter.store" in hit

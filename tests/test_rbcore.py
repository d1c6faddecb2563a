"""The free-block tree's red-black core and its validator, compiled on their
own (tests/rbcore_check.cpp), and the validator's presence in checked builds."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from rbcore_programs import KINDS, build

import orvane.memory.blockfit as bf

CHECKED_BUILD = bool(os.environ.get("ORVANE_SANITIZED")) or hasattr(sys, "gettotalrefcount")


def test_checked_builds_verify_every_write():
    """The sanitizer and debug-interpreter builds compile the validator in."""
    if not CHECKED_BUILD:
        pytest.skip("release build: no validator")
    assert bf._checked is True


def test_release_builds_leave_the_validator_out():
    if CHECKED_BUILD:
        pytest.skip("checked build")
    assert not hasattr(bf, "_checked")


# Under user-mode emulation (./dev cross sets ORVANE_EMULATED) LeakSanitizer cannot
# work: it stops the program's threads through ptrace, which qemu does not emulate,
# and fails the run. The programs keep AddressSanitizer and UBSan there (UBSan alone
# on s390x, where qemu cannot map AddressSanitizer's shadow memory: ./dev cross
# builds them so).
LEAK_CHECK = not os.environ.get("ORVANE_EMULATED")


def _env(leaks=True):
    """The compiled program's environment, without the interpreter's preloads."""
    leaks = leaks and LEAK_CHECK
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["ASAN_OPTIONS"] = f"detect_leaks={int(leaks)}:abort_on_error=0"
    env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    return env


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """The check program, built with the validator wired into every write
    (checked) and without it (release); built beforehand by a cross build."""
    prebuilt = os.environ.get("ORVANE_RBCORE_PROGRAMS")
    if prebuilt:
        built = {kind: pathlib.Path(prebuilt) / f"rbcore_check_{kind}" for kind in KINDS}
        assert all(exe.is_file() for exe in built.values()), f"no check programs in {prebuilt}"
        return built
    cxx = shutil.which("g++") or shutil.which("c++")
    if not cxx:
        pytest.skip("no C++ compiler")
    return build(cxx, tmp_path_factory.mktemp("rbcore"), env=_env())


def run(exe, *args, leaks=True):
    return subprocess.run([str(exe), *args], capture_output=True, text=True, env=_env(leaks), timeout=300)


def test_random_writes_keep_every_invariant(programs):
    """Inserts and removals (tree nodes, chains, sizes near 2**64) against a
    model: the searches agree and the validator accepts every state."""
    proc = run(programs["checked"], "valid")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("ok ")


@pytest.mark.parametrize("case, rule", [
    ("root-red", "colours: the root is not black"),
    ("red-red", "colours: a red node has a red child"),
    ("black-height", "colours: black heights differ"),
    ("colour-value", "colours: a node is neither red nor black"),
    ("order", "order:"),
    ("duplicate", "order:"),
    ("parent", "links: a node's parent link"),
    ("root-parent", "links: the root has a parent"),
    ("count-high", "count: the count differs"),
    ("count-low", "count: more nodes than the count"),
    ("chain-links", "chain: a chained node has tree links"),
    ("chain-colour", "chain: a chained node is not red"),
    ("chain-size", "chain: a chained node's size differs"),
    ("chain-cycle", "count: more nodes than the count"),
    ("no-block", "reference: a tree node holds no block"),
])
def test_validator_names_the_broken_rule(programs, case, rule):
    proc = run(programs["release"], "break", case, leaks=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip().startswith(rule)


@pytest.mark.parametrize("kind", ["checked", "release"])
def test_a_write_on_a_broken_tree(programs, kind):
    """A checked build stops at the first write that leaves a broken tree,
    naming the write and the rule; a release build does not look."""
    proc = run(programs[kind], "write-after", leaks=False)
    if kind == "checked":
        assert proc.returncode != 0
        assert "invariant broken after insert: count:" in proc.stderr
        assert "carried on" not in proc.stdout
    else:
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == "carried on\n"

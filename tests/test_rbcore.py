"""The free-block tree's red-black core and its validator, compiled on their
own (tests/rbcore_check.cpp), and the validator's presence in checked builds."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import orvane.memory.blockfit as bf

HERE = pathlib.Path(__file__).resolve().parent
HEADER_DIR = HERE.parent / "src" / "orvane" / "memory"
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


def _env(leaks=True):
    """The compiled program's environment, without the interpreter's preloads."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["ASAN_OPTIONS"] = f"detect_leaks={int(leaks)}:abort_on_error=0"
    env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    return env


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """The check program, built with the validator wired into every write
    (checked) and without it (release)."""
    cxx = shutil.which("g++") or shutil.which("c++")
    if not cxx:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("rbcore")
    built = {}
    for kind, flags in (("checked", ["-DORVANE_CHECKED"]), ("release", [])):
        exe = out / f"rbcore_check_{kind}"
        subprocess.run([cxx, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Werror",
                        "-fsanitize=address,undefined", "-fno-sanitize-recover=all", *flags,
                        f"-I{HEADER_DIR}", str(HERE / "rbcore_check.cpp"), "-o", str(exe)],
                       check=True, capture_output=True, text=True, env=_env(), timeout=300)
        built[kind] = exe
    return built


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

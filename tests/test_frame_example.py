"""The example module of docs/architecture.md: built from the source tree with
the toolchain's compiler, imported, and compared with the page that shows it."""

import importlib.util
import inspect
import os
import pathlib
import shutil
import subprocess
import sysconfig
import traceback

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "frame_example" / "frame_example.cpp"
FRAME_DIR = ROOT / "src" / "frame"
PAGE = ROOT / "docs" / "architecture.md"
MARKER = "<!-- examples/frame_example/frame_example.cpp -->"

pytestmark = pytest.mark.skipif(not (EXAMPLE.is_file() and FRAME_DIR.is_dir()), reason="needs the source tree")


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the example module")
    out = tmp_path_factory.mktemp("example") / ("frame_example" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [cxx, "-std=c++20", "-shared", "-fPIC", "-O1", "-Wall", "-Wextra", "-Werror", "-fno-gnu-unique",
           f"-I{FRAME_DIR}", f"-I{sysconfig.get_paths()['include']}",
           '-DORVANE_SOURCE_PATH="examples/frame_example"', str(EXAMPLE), "-o", str(out)]
    if sysconfig.get_config_var("Py_DEBUG"):
        cmd.append("-DPy_DEBUG")
    # the compiler runs without the sanitizer runtimes the test run may preload
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    built = subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env)
    assert built.returncode == 0, built.stderr
    spec = importlib.util.spec_from_file_location("frame_example", out)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_page_shows_the_example_as_it_is():
    text = PAGE.read_text(encoding="utf-8")
    assert MARKER in text
    block = text.split(MARKER, 1)[1].lstrip("\n")
    assert block.startswith("```cpp\n")
    shown = block[len("```cpp\n"):].split("\n```", 1)[0] + "\n"
    assert shown == EXAMPLE.read_text(encoding="utf-8")


def test_method_and_module_function(example):
    t = example.Tally(5)
    assert (t.add(), t.add(3), t.add(n=-10)) == (6, 9, -1)
    assert example.twice(21) == 42
    assert example.Tally().add() == 1


@pytest.mark.parametrize("obj, signature, qualname", [
    ("Tally", "(start=0)", "Tally"),
    ("Tally.add", "(self, /, n=1)", "Tally.add"),
    ("twice", "(x)", "twice"),
])
def test_introspection(example, obj, signature, qualname):
    target = example
    for part in obj.split("."):
        target = getattr(target, part)
    assert str(inspect.signature(target)) == signature
    assert target.__qualname__ == qualname
    assert target.__module__ == "frame_example"


@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.twice(), TypeError, "twice() takes exactly 1 positional argument (0 given)"),
    (lambda m: m.twice("a"), TypeError, "an integer is required"),
    (lambda m: m.Tally(1).add(1, 2), TypeError, "add() takes at most 1 positional argument (2 given)"),
    (lambda m: m.Tally(start="x"), TypeError, "an integer is required"),
])
def test_errors(example, call, error, text):
    with pytest.raises(error) as info:
        call(example)
    assert str(info.value) == text
    # the native frame's traceback entry names the example's source path
    assert traceback.extract_tb(info.value.__traceback__)[-1].filename == "examples/frame_example"

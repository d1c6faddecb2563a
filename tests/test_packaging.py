"""What a user receives: the installed wheel's metadata, the source distribution, the build's refusals.

The installed metadata is the wheel's that `./dev` built and installed; the
source distribution is built here from a copy of the source tree.
"""

import importlib.metadata
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tomllib

import pytest

import orvane

SOURCE = pathlib.Path(__file__).resolve().parent.parent
CLASSIFIERS = {
    "Programming Language :: Python :: 3.14",
    "Programming Language :: C++",
    "Operating System :: POSIX :: Linux",
    "Typing :: Typed",
}


def copy_source(dest):
    shutil.copytree(SOURCE, dest, ignore=shutil.ignore_patterns(".git", "build", "dist", "__pycache__",
                                                                ".hypothesis"))
    return dest


def test_installed_metadata():
    dist = importlib.metadata.distribution("orvane")
    md = dist.metadata
    assert md["Version"] == orvane.__version__
    assert md["License-Expression"] == "MIT"
    assert md.get_all("License-File") == ["LICENSE"]
    licence = next(f for f in dist.files if f.name == "LICENSE")
    assert "MIT License" in licence.read_text() and "The orvane developers" in licence.read_text()
    assert CLASSIFIERS <= set(md.get_all("Classifier"))
    # an address is given only where there is a real one: never a placeholder or a local file
    for url in md.get_all("Project-URL") or []:
        assert url.split(", ", 1)[1].startswith("https://"), url
    assert "test" in md.get_all("Provides-Extra")
    extras = [r for r in md.get_all("Requires-Dist") if 'extra == "test"' in r]
    assert {r.split(";")[0].strip() for r in extras} >= {"pytest", "hypothesis"}
    # the long description is the users' page, not the developers' README
    assert md["Description-Content-Type"] == "text/markdown"
    description = md.get_payload()
    assert "pip install" in description and "./dev" not in description


def test_the_version_is_written_once():
    project = tomllib.loads((SOURCE / "pyproject.toml").read_text())["project"]
    assert "version" not in project and "version" in project["dynamic"]


def test_sdist_leaves_out_build_output(tmp_path):
    pytest.importorskip("scikit_build_core")
    tree = copy_source(tmp_path / "src")
    for leftover in ("dist/orvane-0.0.0.tar.gz", "dist/orvane-0.0.0-py3-none-any.whl", "build/x/junk"):
        (tree / leftover).parent.mkdir(parents=True, exist_ok=True)
        (tree / leftover).write_text("old")
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, "-c", "import sys; from scikit_build_core.build import build_sdist; "
                           "print(build_sdist(sys.argv[1]))", str(out)],
                          cwd=tree, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    [sdist] = out.glob("*.tar.gz")
    top = f"orvane-{orvane.__version__}"
    assert sdist.name == f"{top}.tar.gz"
    with tarfile.open(sdist) as tar:
        names = tar.getnames()
        pkg_info = tar.extractfile(f"{top}/PKG-INFO").read().decode()
    assert f"{top}/LICENSE" in names and f"{top}/docs/README-user.md" in names
    assert [n for n in names if n.startswith((f"{top}/dist/", f"{top}/build/"))] == []
    assert f"\nVersion: {orvane.__version__}\n" in pkg_info and "\nLicense-Expression: MIT\n" in pkg_info


@pytest.mark.parametrize("removed", [None, "jit/hotgate"])
def test_a_listed_module_without_its_source_fails_the_configure(tmp_path, removed):
    if shutil.which("cmake") is None:
        pytest.skip("no cmake")
    tree = copy_source(tmp_path / "src")
    if removed:
        (tree / "src" / "orvane" / f"{removed}.cpp").unlink()
    # cmake and the compiler it tries run without the sanitizer runtimes of a sanitized test run
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run(["cmake", "-S", str(tree), "-B", str(tmp_path / "b"), f"-DPython_EXECUTABLE={sys.executable}"],
                          capture_output=True, text=True, timeout=300, env=env)
    if removed:
        assert proc.returncode != 0
        assert f"extension module {removed}: source" in proc.stderr and "is missing" in proc.stderr
    else:
        assert proc.returncode == 0, proc.stdout + proc.stderr

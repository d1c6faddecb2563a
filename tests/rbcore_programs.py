"""Builds tests/rbcore_check.cpp into the two programs that test_rbcore.py runs:
"checked" (the validator wired into every write) and "release" (without it).

``./dev cross`` builds them for the target with the cross compiler
(``python tests/rbcore_programs.py CXX DIR``) and hands the directory to the
tests in ORVANE_RBCORE_PROGRAMS: the target's own compiler would run under
emulation too, minutes per program."""

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
HEADER_DIR = HERE.parent / "src" / "orvane" / "memory"
KINDS = {"checked": ["-DORVANE_CHECKED"], "release": []}


def build(cxx, out, env=None, asan=True):
    """The programs of every kind, built into the directory out: {kind: path}.
    asan=False leaves AddressSanitizer out (UBSan stays)."""
    sanitizers = "address,undefined" if asan else "undefined"
    built = {}
    for kind, flags in KINDS.items():
        exe = out / f"rbcore_check_{kind}"
        subprocess.run([cxx, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Werror",
                        f"-fsanitize={sanitizers}", "-fno-sanitize-recover=all", *flags,
                        f"-I{HEADER_DIR}", str(HERE / "rbcore_check.cpp"), "-o", str(exe)],
                       check=True, capture_output=True, text=True, env=env, timeout=300)
        built[kind] = exe
    return built


if __name__ == "__main__":
    # python tests/rbcore_programs.py CXX DIR [--without-asan]
    cxx, out = sys.argv[1], pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    try:
        build(cxx, out, asan="--without-asan" not in sys.argv[3:])
    except subprocess.CalledProcessError as e:
        sys.exit(f"{' '.join(e.cmd)}\n{e.stderr}")

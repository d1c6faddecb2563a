"""The ThreadSanitizer pass must be able to see a race.

A throwaway extension writes one global from two threads, each with the
interpreter lock released and waiting for the other inside that region; the
pass's runtime must report it. Runs only in the ThreadSanitizer pass
(``ORVANE_TSAN=1``, set by ``./dev tsan``), which would otherwise come out
clean without proving anything.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not os.environ.get("ORVANE_TSAN"), reason="runs in the ThreadSanitizer pass")

SOURCE = r"""
#include <Python.h>

static long shared;  /* written by both threads with nothing ordering the writes */
static long arrived; /* reached only through relaxed atomics: no ordering either */

static PyObject* write_twice(PyObject* self, PyObject* unused) {
    Py_BEGIN_ALLOW_THREADS
    shared += 1;
    __atomic_add_fetch(&arrived, 1, __ATOMIC_RELAXED);
    while (__atomic_load_n(&arrived, __ATOMIC_RELAXED) < 2) {}
    shared += 1;
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {{"write_twice", write_twice, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "racy", NULL, 0, methods};
PyMODINIT_FUNC PyInit_racy(void) { return PyModuleDef_Init(&def); }
"""

DRIVER = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import racy
threads = [threading.Thread(target=racy.write_twice) for _ in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("both threads done")
"""


def test_a_deliberate_race_is_reported(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    assert cc, "no C compiler for the throwaway extension"
    ext = tmp_path / ("racy" + sysconfig.get_config_var("EXT_SUFFIX"))
    (tmp_path / "racy.c").write_text(SOURCE)
    # the compiler itself runs without the preloaded runtime
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([cc, "-O1", "-g", "-fPIC", "-shared", "-fsanitize=thread", f"-I{sysconfig.get_paths()['include']}",
                    str(tmp_path / "racy.c"), "-o", str(ext)], check=True, timeout=120, env=plain)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(DRIVER), str(tmp_path)], capture_output=True,
                          text=True, timeout=120)
    assert "both threads done" in proc.stdout, proc.stderr
    assert "WARNING: ThreadSanitizer: data race" in proc.stderr
    assert "write_twice" in proc.stderr and "'shared'" in proc.stderr
    assert proc.returncode == 66, proc.stderr

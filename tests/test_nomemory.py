"""Allocation failure: every write is all or nothing, and nothing crashes.

The targeted cases below fail one chosen allocation of the interpreter
(`_testcapi.set_nomemory`) inside a write whose statistics outgrow the
small-int cache, so that making a new counter value allocates. The sweep at
the end fails every allocation of every public operation in turn, in child
interpreters (nomemory_sweep.py holds the table and the runner).
"""

import gc
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

_testcapi = pytest.importorskip("_testcapi")

from orvane.memory.blockfit import FastRedBlackTree  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent


def failing(start, stop, fn, *args):
    """fn(*args) with the interpreter's allocations start..stop failing; the result or the exception."""
    gc.collect()
    # new ints come from a free list before the allocator: empty it, so that
    # every new counter value is an allocation that can fail
    drained = [n + 10**9 for n in range(256)]  # small n: nothing is freed meanwhile
    _testcapi.set_nomemory(start, stop)
    try:
        try:
            return fn(*args)
        finally:
            _testcapi.remove_mem_hooks()
    except MemoryError as e:
        return e
    finally:
        del drained


def big_tree(sample_rate=100):
    """300 blocks over 50 sizes, so that every counter is beyond the small ints."""
    t = FastRedBlackTree(sample_rate)
    blocks = [object() for _ in range(300)]
    for i, b in enumerate(blocks):
        t.insert(i % 50, b)
    return t, blocks


def held(t):
    """Every stored block, as (size, id) pairs, each once per time it is stored."""
    return sorted((size, id(b)) for size in t.get_size_distribution() for b in t.find_all_exact(size))


def assert_consistent(t):
    st = t.get_stats()
    assert st["total_blocks"] == st["node_count"] == len(t) == len(held(t))
    assert st["total_insertions"] - st["total_deletions"] == st["total_blocks"]


@pytest.mark.parametrize("start, stop", [(0, 1), (1, 2), (2, 3), (0, 0), (1, 0)])
def test_delete_is_all_or_nothing(start, stop):
    t, blocks = big_tree()
    before = held(t)
    # blocks[0] is the tree node's block at size 0; blocks[250] the newest chained one
    for victim in (blocks[0], blocks[250]):
        r = failing(start, stop, t.delete, 0, victim)
        assert_consistent(t)
        if isinstance(r, MemoryError):
            assert held(t) == before
        else:
            assert r is True
            before.remove((0, id(victim)))
            assert held(t) == before


@pytest.mark.parametrize("start, stop", [(0, 1), (1, 2), (2, 3), (3, 4), (0, 0), (2, 0)])
def test_remove_ge_hands_back_what_it_removed(start, stop):
    t, blocks = big_tree()
    before = held(t)
    r = failing(start, stop, t.remove_ge, 0)
    assert_consistent(t)
    if isinstance(r, MemoryError):
        assert held(t) == before
    else:
        size, block = r
        before.remove((size, id(block)))
        assert held(t) == before


@pytest.mark.parametrize("start, stop", [(k, k + 1) for k in range(6)] + [(0, 0), (3, 0)])
def test_clear_is_all_or_nothing(start, stop):
    t, _ = big_tree(sample_rate=1)
    before = held(t)
    sampled = t.get_stats()["sampled_operations"]
    r = failing(start, stop, t.clear)
    assert_consistent(t)
    st = t.get_stats()
    if isinstance(r, MemoryError):
        assert held(t) == before and st["sampled_operations"] == sampled == 300
    else:
        assert held(t) == [] and st["total_insertions"] == st["sampled_operations"] == 0


class Counter:
    """An AtomicCounter stand-in whose increment fails while `failing` is set."""

    failing = None

    def __init__(self, value):
        self.value = value

    def increment(self):
        if Counter.failing is self:
            raise MemoryError
        self.value += 1
        return self.value

    def load(self):
        return self.value


@pytest.mark.parametrize("existing", [False, True], ids=["new size", "chained"])
def test_insert_taken_back_when_the_sample_count_fails(monkeypatch, existing):
    # the sampled count is the last step of an insertion, after the tree changed
    from orvane.memory import blockfit

    monkeypatch.setattr(blockfit, "AtomicCounter", Counter)
    t = FastRedBlackTree(1)
    blocks = [object() for _ in range(300)]
    for i, b in enumerate(blocks):
        t.insert(i % 50, b)
    before = held(t)
    stats = t.get_stats()
    extra = object()
    operations, samples = [o for o in gc.get_referents(t) if isinstance(o, Counter)]
    monkeypatch.setattr(Counter, "failing", samples)
    with pytest.raises(MemoryError):
        t.insert(7 if existing else 1000, extra)
    assert t.get_stats() == stats
    assert held(t) == before
    assert_consistent(t)
    Counter.failing = None
    assert t.insert(7, extra) and (7, id(extra)) in held(t)
    assert_consistent(t)


# ------------------------------------------------------------------ the sweep

MODULES = ("lockstep", "blockfit", "slabkit", "hotgate", "poolsense", "devplan", "statfold", "hwprobe")
SHARDS = 2  # this machine's cores


def child(*args):
    return subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            cwd=HERE)


def finish(proc):
    try:
        out, _ = proc.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return proc.returncode, out


IMPORT_SWEEP = r"""
import gc, importlib, sys, _testcapi
import ctypes, logging, math, os, struct, subprocess, threading, time, typing
import orvane.memory.blockrec, orvane.jit, orvane.gpu, orvane.monitoring, orvane.native, orvane.plugins.analyzer
gc.disable()
name, k = sys.argv[1], int(sys.argv[2])
print("start", name, flush=True)
bad = []
for k in range(k, 100000):
    for stop in (k + 1, 0):
        _testcapi.set_nomemory(k, stop)
        try:
            try:
                importlib.import_module(name)
            finally:
                _testcapi.remove_mem_hooks()
        except BaseException as e:
            x = e
            while x is not None and not isinstance(x, MemoryError):
                x = x.__cause__ or x.__context__
            if x is None or isinstance(e, SystemError):
                bad.append(f"set_nomemory({k}, {stop}): {type(e).__name__}: {e}")
            continue
        for line in bad[:5]:
            print("FAIL", name + ":", line, flush=True)
        # imported: a module is imported once per process, so the sweep goes on in a new one
        print("ok" if stop == 0 else "resume", name, k + 1, flush=True)
        sys.exit(0)
"""


def import_sweep(name):
    """The sweep of one module's import, in as many child interpreters as it takes."""
    k, out = 0, ""
    while True:
        rc, o = finish(child("-c", IMPORT_SWEEP, name, str(k)))
        out += o
        last = o.strip().splitlines()[-1] if o.strip() else ""
        if rc != 0 or not last.startswith("resume "):
            return rc, out
        k = int(last.split()[-1])


@pytest.fixture(scope="module")
def sweeps():
    """Every sweep, in child interpreters: the table split over SHARDS, and the imports."""
    imports = [f"orvane.{p}" for p in ("memory.lockstep", "memory.blockfit", "memory.slabkit", "jit.hotgate",
                                        "plugins.analyzer.poolsense", "gpu.devplan", "monitoring.statfold",
                                        "native.hwprobe")]
    with ThreadPoolExecutor(SHARDS) as pool:
        tables = [pool.submit(finish, child("nomemory_sweep.py", "--shard", f"{i}/{SHARDS}")) for i in range(SHARDS)]
        return [t.result() for t in tables] + list(pool.map(import_sweep, imports))


def lines_of(results, module):
    """The report lines about module, and the crash of a child that was inside one of its cases."""
    found = []
    for rc, out in results:
        last = None
        for line in out.splitlines():
            word, _, rest = line.partition(" ")
            name = rest.split(":")[0].split(" ")[0]
            if name.split(".")[0] == module or name.split(".")[-1] == module:
                if word == "start":
                    last = name
                elif word in ("ok", "FAIL"):
                    found.append(line)
                    last = None
        if rc not in (0, 1) and last:
            found.append(f"CRASH in {last} (exit status {rc}):\n{out[-3000:]}")
    return found


@pytest.mark.parametrize("module", MODULES)
def test_allocation_failure_sweep(sweeps, module):
    lines = lines_of(sweeps, module)
    assert lines, "no case of this module ran"
    bad = [line for line in lines if not line.startswith("ok ")]
    assert not bad, "\n".join(bad)


def test_the_table_covers_every_public_callable():
    import nomemory_sweep as sw

    names = {op.name.split(" ")[0] for op in sw.TABLE}
    missing = []
    for short, mod in sw.MODULES.items():
        for attr, value in vars(mod).items():
            if attr.startswith("_") or not callable(value) or getattr(value, "__module__", None) != mod.__name__:
                continue
            missing += [] if f"{short}.{attr}" in names else [f"{short}.{attr}"]
            if isinstance(value, type):
                for meth, fn in vars(value).items():
                    if meth.startswith("__") and meth not in ("__len__", "__bool__", "__repr__"):
                        continue
                    qual = f"{short}.{attr}.{meth}"
                    if callable(fn) or isinstance(fn, (staticmethod, classmethod)):
                        missing += [] if qual in names else [qual]
    assert not missing, f"no sweep for: {missing}"


# ------------------------------------------------------------------ below the interpreter's allocators
#
# C++ operator new and the C library's thread-local storage take memory from
# malloc, out of reach of set_nomemory. A malloc that fails on request
# (native/nomalloc.c, preloaded into a child) reaches them.

NOMALLOC = HERE / "native" / "nomalloc.c"


@pytest.fixture(scope="module")
def nomalloc(tmp_path_factory):
    if os.environ.get("ORVANE_SANITIZED") or os.environ.get("ORVANE_TSAN"):
        pytest.skip("the sanitizer's runtime owns malloc")
    cc = shutil.which("gcc") or shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler to build the failing malloc")
    out = tmp_path_factory.mktemp("nomalloc") / "nomalloc.so"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    built = subprocess.run([cc, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", str(NOMALLOC), "-o", str(out), "-ldl"],
                           capture_output=True, text=True, timeout=120, env=env)
    assert built.returncode == 0, built.stderr
    return out


def preloaded(libs, code):
    env = dict(os.environ, LD_PRELOAD=" ".join(str(lib) for lib in libs))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                          env=env)


SHIM = """
    import ctypes
    shim = ctypes.CDLL(None)
    shim.nomalloc_fail.argtypes = [ctypes.c_size_t, ctypes.c_long]
    def failing(min_size, fn, *args):
        shim.nomalloc_fail(min_size, 0)
        try:
            return fn(*args)
        except MemoryError as e:
            return e
        finally:
            shim.nomalloc_fail(0, 0)
"""


def test_bucket_stacks_without_memory(nomalloc):
    # A stack of 1024 offsets is full: the next one makes the vector grow,
    # and a failed growth (std::bad_alloc) must change nothing.
    proc = preloaded([nomalloc], SHIM + """
    from orvane.memory.slabkit import FastBucketAllocator

    a = FastBucketAllocator()
    for i in range(1024):
        assert a.add_to_bucket(64 * i, 72)
    r = failing(8192, a.add_to_bucket, 1 << 20, 72)
    assert isinstance(r, MemoryError), r
    r = failing(16, a._init_buckets)  # the new stacks are made aside
    assert isinstance(r, MemoryError), r
    r = failing(16, FastBucketAllocator)
    assert isinstance(r, MemoryError), r
    assert shim.nomalloc_failed() >= 3
    out = []
    while (o := a.remove_from_bucket(72)) is not None:
        out.append(o)
    assert sorted(out) == [64 * i for i in range(1024)], len(out)
    assert a.add_to_bucket(1 << 20, 72) and a.remove_from_bucket(72) == 1 << 20
    print("clean")
    """)
    assert proc.returncode == 0 and proc.stdout.strip() == "clean", proc.stdout + proc.stderr


def cxx_runtime():
    """The C++ runtime this process loaded with the modules."""
    for line in pathlib.Path("/proc/self/maps").read_text().splitlines():
        path = line.split()[-1]
        if "/libstdc++.so" in path:
            return path
    pytest.skip("no libstdc++ in this process")


def tls_through_get_addr(path):
    """Whether the ELF library reaches its thread-local storage through glibc's
    __tls_get_addr (__tls_get_offset on s390x): the general-dynamic model, whose
    block glibc allocates with malloc at a thread's first use when the library
    was loaded after the thread's start. Libraries built for TLS descriptors
    (aarch64's default) call neither: glibc puts their block into the static
    block's spare room when it fits, and a thread gets it when it starts."""
    data = pathlib.Path(path).read_bytes()
    assert data[:4] == b"\x7fELF", f"{path} is not an ELF file"
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        section = lambda off: struct.unpack_from(order + "IIQQQQIIQQ", data, off)
        symbol = lambda off: struct.unpack_from(order + "IBBHQQ", data, off)[::3]  # name, section index
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        section = lambda off: struct.unpack_from(order + "IIIIIIIIII", data, off)
        symbol = lambda off: struct.unpack_from(order + "IIIBBH", data, off)[::5]
    headers = [section(shoff + i * shentsize) for i in range(shnum)]
    undefined = set()
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in headers:
        if kind != 11:  # SHT_DYNSYM
            continue
        strtab = headers[link][4]
        for at in range(offset, offset + size, entsize):
            name, shndx = symbol(at)
            if shndx == 0 and name:
                undefined.add(data[strtab + name:data.index(b"\0", strtab + name)])
    assert undefined, f"{path}: no imported symbol read"
    return bool(undefined & {b"__tls_get_addr", b"__tls_get_offset"})


@pytest.mark.parametrize("new_thread, runtime_at_start, clean", [
    (False, False, True),  # the importing thread's state is made by the import
    (True, False, None),  # the limit, where the runtime's model has it
    (True, True, True),  # its way round
], ids=["importing thread", "new thread", "new thread, runtime loaded at start"])
def test_first_error_of_a_thread_without_malloc(nomalloc, new_thread, runtime_at_start, clean):
    # The C++ runtime keeps each thread's exception state in thread-local
    # storage. Loaded with the modules (dlopen) and reaching that storage
    # through __tls_get_addr, it gets it from malloc at a thread's first use,
    # and glibc ends the process when that fails: the limit
    # docs/compatibility.md states. The import makes it for its own thread;
    # loaded at start, the storage comes with every thread. A runtime built
    # for TLS descriptors has no such limit.
    libs = [nomalloc] + ([cxx_runtime()] if runtime_at_start else [])
    if clean is None:
        clean = not tls_through_get_addr(cxx_runtime())
    proc = preloaded(libs, SHIM + f"""
    import threading
    from orvane.memory.lockstep import AtomicCounter

    def first_error():
        try:
            failing(16, AtomicCounter, "x")
        except TypeError as e:
            print(type(e).__name__, e, flush=True)

    if {new_thread}:
        t = threading.Thread(target=first_error)
        t.start()
        t.join()
    else:
        first_error()
    """)
    if clean:
        assert proc.returncode == 0 and proc.stdout.strip() == "TypeError an integer is required", proc.stderr
    else:
        assert proc.returncode != 0 and "cannot allocate memory for thread-local data" in proc.stderr, proc.stderr

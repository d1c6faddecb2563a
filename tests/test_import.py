"""Import-time behaviour of the extension modules, each in a fresh interpreter."""

import pytest

from conftest import run_python


def test_reimport_gives_the_same_module_and_runs_the_body_once():
    out = run_python("""
        import logging, sys, importlib
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
        import orvane.memory.lockstep as a
        first = dict(vars(a))
        del sys.modules["orvane.memory.lockstep"]
        b = importlib.import_module("orvane.memory.lockstep")
        assert a is b, (a, b)
        assert sys.modules["orvane.memory.lockstep"] is a
        assert vars(b)["logger"] is first["logger"]
        print(records)
    """).stdout.strip()
    records = eval(out)
    assert len(records) == 1
    name, level, message = records[0]
    assert (name, level) == ("orvane.memory.lockstep", "INFO")
    assert "Orvane" in message and "Atomic Primitives" in message and message.endswith("(10-20× speedup)")


def test_module_attributes_from_the_spec():
    out = run_python("""
        import orvane.memory.lockstep as m
        print(m.__name__, m.__package__, m.__file__ == m.__spec__.origin, m.__loader__ is m.__spec__.loader,
              hasattr(m, "__path__"), m.__test__)
    """).stdout.split()
    assert out == ["orvane.memory.lockstep", "orvane.memory", "True", "True", "False", "{}"]


def test_second_interpreter_is_refused():
    out = run_python("""
        import orvane.memory.lockstep
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec("import orvane.memory.lockstep")
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__, "|", e.excinfo.msg)
    """).stdout.strip()
    assert out == ("ImportError | Interpreter change detected - this module can only be loaded into one "
                   "interpreter per process.")


def test_failed_import_has_init_entry_then_retry_and_reinitialisation():
    out = run_python("""
        import builtins, traceback, sys
        real = builtins.__import__
        half_made = []
        def fake(name, *a, **k):
            if name == "typing":
                # the module registers itself before its body runs
                half_made.append(sys.modules["orvane.memory.lockstep"])
                raise ImportError("no typing today")
            return real(name, *a, **k)
        builtins.__import__ = fake
        sys.modules.pop("typing", None)
        try:
            import orvane.memory.lockstep
        except ImportError as e:
            print("init orvane.memory.lockstep" in [f.name for f in traceback.extract_tb(e.__traceback__)])
        builtins.__import__ = real
        # the failed attempt left nothing behind: a new import succeeds
        import orvane.memory.lockstep as m
        print(m.AtomicCounter(2).increment(), m is not half_made[0])
        # initialising any other module object of this module is refused; the
        # import system never asks for it, so ask through the C API
        import ctypes
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            api.PyModule_ExecDef(half_made[0], api.PyModule_GetDef(half_made[0]))
        except RuntimeError as e:
            print(e)
    """).stdout.split("\n")
    assert out[0] == "True"
    assert out[1] == "3 True"
    assert out[2] == "Module 'lockstep' has already been imported. Re-initialisation is not supported."


def test_a_failed_load_under_another_name_leaves_no_module_behind():
    """The module registers its dotted name itself; when its body fails while
    it is loaded under another name, that entry goes too, so the dotted name
    then imports a whole module rather than the half-made one."""
    out = run_python("""
        import importlib, importlib.util, sys
        path = importlib.util.find_spec("orvane.memory.blockfit").origin
        for name in ["blockfit", "elsewhere.blockfit"]:
            spec = importlib.util.spec_from_file_location(name, path)
            try:
                spec.loader.exec_module(importlib.util.module_from_spec(spec))  # its relative import fails
            except ImportError:
                pass
            print("orvane.memory.blockfit" in sys.modules)
        from orvane.memory import blockfit
        tree = blockfit.FastRedBlackTree()
        tree.insert(64, blockfit.MemoryBlock(0, 64))
        print(blockfit.__name__, tree.find_best_fit(10))
    """).stdout.splitlines()
    assert out[:3] == ["False", "False", "orvane.memory.blockfit MemoryBlock(offset=0, size=64)"]


def test_failed_loads_are_released_once_an_import_succeeds():
    """Each failed body made its types (which hold their module); the import
    that succeeds makes them again, and what the failed ones made is freed."""
    out = run_python("""
        import gc, importlib.util, weakref
        path = importlib.util.find_spec("orvane.memory.blockfit").origin
        failed = []
        for _ in range(3):
            spec = importlib.util.spec_from_file_location("blockfit", path)
            module = importlib.util.module_from_spec(spec)
            failed.append(weakref.ref(module))
            try:
                spec.loader.exec_module(module)  # its relative import fails
            except ImportError:
                pass
            del module
        gc.collect()
        alive_before = sum(r() is not None for r in failed)
        from orvane.memory import blockfit
        gc.collect()
        print(alive_before, sum(r() is not None for r in failed), blockfit.FastRedBlackTree().size())
    """).stdout.split()
    assert out == ["3", "0", "0"]

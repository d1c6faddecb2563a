// orvane.native.hwprobe: what the machine and the interpreter offer.
//
// Five functions without arguments and without state. Each probe has a
// fallback value, so detection never fails on an ordinary error (an
// `Exception`); anything else (KeyboardInterrupt, SystemExit) propagates.
//
// The probes are written as the module's own Python-level code would run
// them: the module globals (`sys`, `os`, `time` and the five functions) are
// looked up at call time, attributes and methods are reached through the
// objects found there, and imports inside the functions (`subprocess`,
// `ctypes`, `orvane.gpu.devreg`, the sub-interpreter module) go through the
// interpreter's import machinery (`builtins.__import__`, `sys.modules`).
// Replacing a module attribute or a module in `sys.modules` therefore
// changes what is reported.
#include <frame.hpp>

namespace {

using namespace frame::api;

// Holds the builtins `__import__` found when the module executed, with a strong reference kept for
// the process. `import_module` compares the current hook against it by identity to decide whether
// it can skip the Python-level call.
PyObject* g_default_import = nullptr;  // the interpreter's own builtins.__import__

// Interned names and constants, made once.
struct Names {
    // Every field is a strong reference created in `make_names` and never released, so the probes
    // can pass these objects around without managing their reference counts.
    PyObject *sys, *os, *time, *path, *exists, *listdir, *sched_getaffinity, *cpu_count, *platform;
    PyObject *linux_, *win32, *numa_path, *node, *startswith, *isdigit;
    PyObject *ctypes, *wintypes, *WinDLL, *kernel32, *use_last_error, *GetNumaHighestNodeNumber, *restype, *argtypes,
        *BOOL, *POINTER, *c_ulong, *byref, *value;
    PyObject *devreg, *GPUBackendRegistry, *GPUBackendKind, *detect_available_backends, *get_best_available, *CUDA,
        *ROCm, *oneAPI, *info, *kind, *version, *device_count, *memory_gb, *cpu;
    PyObject *subprocess, *run, *capture_output, *timeout, *check, *returncode, *stdout_, *decode, *utf8, *errors,
        *ignore, *strip, *split, *newline;
    PyObject *version_info, *major, *minor, *micro, *dot, *interpreters, *xxsubinterpreters;
    PyObject *perf_counter, *time_fn, *native, *native_fallback;
    PyObject *detect_physical_cores, *detect_numa_nodes, *detect_gpu_backends, *detect_python_version;
    // Indexed by the `RecKey` enum. The order here, the string list in `make_names` and the
    // default arrays in `detect_gpu_backends` and `fallback_report` must all agree.
    PyObject* rec_keys[8];  // has_gpu ... backend_version
    PyObject *physical_cores, *numa_nodes, *python_version, *subinterpreter_support, *detected_at, *detector,
        *error, *detection_time_ms;
    PyObject *dunder_import, *empty;
    // `gpu_tool_cmd_kw` holds the three command words and `gpu_run_kwnames` the three keyword
    // names for the run call. `half_second` is assigned last, so it also marks that `make_names`
    // has finished.
    PyObject *gpu_tool_cmd_kw, *gpu_run_kwnames, *version_3_12, *one, *zero, *thousand, *memory_scale, *half_second;
} names;

// ------------------------------------------------------------------ helpers

inline Ref G(PyObject* name) { return frame::global(name); }

// `try: ... except Exception: ...`: runs `body`; returns false (the error
// cleared) when it raised an Exception, rethrows anything else.
template <class F>
inline bool try_except(F&& body) {
    // A C++ throw unwinds the body's `Ref` locals before the pending Python error is examined
    // here.
    try {
        body();
        return true;
    } catch (const frame::Error&) {
        // KeyboardInterrupt and SystemExit derive only from BaseException. They fail this test and
        // are rethrown with the error indicator still set.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return false;
    } catch (const std::bad_alloc&) {
        // A `bad_alloc` from C++ code may arrive with no Python error set. Clearing is harmless in
        // that case, and the body then counts as failed in the same way.
        PyErr_Clear();  // a MemoryError is an Exception too
        return false;
    }
}

// The `import` statement: `builtins.__import__` as the interpreter finds it
// (its own import machinery directly when it has not been replaced).
Ref import_module(PyObject* name, PyObject* fromlist = nullptr) {
    // Borrowed dict: the builtins of the running frame, so a replaced `builtins.__import__` is
    // seen on the next call.
    PyObject* builtins = PyEval_GetBuiltins();
    // Borrowed reference. A null return with no error set means the key is simply missing, which
    // is turned into an ImportError below.
    PyObject* imp = PyDict_GetItemWithError(builtins, names.dunder_import);
    if (!imp) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        frame::throw_error();
    }
    PyObject* globals = PyModule_GetDict(frame::this_module());
    // When the hook is still the captured original, the C import entry point is called directly
    // with level 0, an absolute import. It gets the same name, globals and fromlist.
    if (imp == g_default_import)
        return frame::check(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, 0));
    Ref level = frame::from_i64(0);
    Ref imp_ref = Ref::borrow(imp);
    // A replaced hook receives the five positional arguments the `import` statement passes: name,
    // module globals, None for locals, the fromlist or None, and level 0.
    return frame::call(imp_ref.get(), name, globals, Py_None, fromlist ? fromlist : Py_None, level.get());
}

inline bool eq(PyObject* a, PyObject* b) {
    // Python `==` followed by truth testing. Either step can run user code and raise, and both
    // failures throw.
    Ref r = frame::check(PyObject_RichCompare(a, b, Py_EQ));
    return frame::truth(r.get());
}

// obj.name(*args, **{kwnames: kwvalues}) for keyword calls.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames,
            std::initializer_list<PyObject*> kwvalues) {
    // Slot 0 stays empty so that `PY_VECTORCALL_ARGUMENTS_OFFSET` lets the callee borrow it. That
    // leaves room for eight positional and keyword values together. For the run call, argv[1]
    // holds the command list, argv[2..4] hold the three keyword values, and npos is 1. The length
    // of `kwnames` must equal the number of `kwvalues`.
    PyObject* argv[9] = {nullptr};
    size_t k = 1;
    for (PyObject* a : args) argv[k++] = a;
    size_t npos = k - 1;
    for (PyObject* v : kwvalues) argv[k++] = v;
    return frame::check(PyObject_Vectorcall(callable, argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// `except Exception as e:` around a handler: `e` is the exception being
// handled while it runs (sys.exception()), and becomes the context of any
// error that escapes it.
template <class F>
auto handling(PyObject* e, F&& handler) {
    // New reference to the exception currently being handled, or None. `Restore` puts it back and
    // drops the reference when the handler ends, whether it returns or throws.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(e);
    struct Restore {
        PyObject* previous;
        ~Restore() {
            // Any pending exception is set aside while the handled one is restored, then
            // re-raised, so an error escaping the handler survives the cleanup.
            PyObject* exc = PyErr_GetRaisedException();
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
            PyErr_SetRaisedException(exc);
        }
    } restore{previous};
    try {
        return handler();
    } catch (const frame::Error&) {
        PyObject* exc2 = PyErr_GetRaisedException();
        // Mirrors Python's implicit `__context__` chaining. It is skipped when the handler
        // re-raises `e` itself, and `Py_NewRef` is needed because `PyException_SetContext` steals
        // its argument.
        if (exc2 && e && exc2 != e) PyException_SetContext(exc2, Py_NewRef(e));
        PyErr_SetRaisedException(exc2);
        throw;
    }
}

// A `try: body except Exception as e: handler(e)` whose handler gets the
// exception object.
template <class F, class H>
inline void try_except_as(F&& body, H&& handler) {
    try {
        body();
        return;
    } catch (const frame::Error&) {
        // Only Exception subclasses fall through to the handler. Anything else leaves the body's
        // error pending and propagates.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    } catch (const std::bad_alloc&) {
        // Turns a C++ allocation failure into a pending MemoryError, so the handler still receives
        // an exception object.
        PyErr_NoMemory();
    }
    // Taking the exception clears the error indicator. `e` owns it for the rest of the handler,
    // which runs with it as `sys.exception()`.
    Ref e = Ref::steal(PyErr_GetRaisedException());
    handling(e.get(), [&] { handler(e.get()); });
}

// ------------------------------------------------------------------ detect_physical_cores

// `os.cpu_count() or 1`, as a C int.
int32_t cpu_count_or_one(PyObject* os) {
    // `cpu_count()` may return None, which is falsy and becomes 1. A value like 8 passes through
    // `to_i32`, which raises if the value is not an int or does not fit in 32 bits.
    Ref c = frame::call_method(os, names.cpu_count);
    return frame::truth(c.get()) ? frame::to_i32(c.get(), "int") : 1;
}

// Prefers the size of the affinity set when `os` provides it; otherwise, and on any Exception, it
// falls back to `os.cpu_count() or 1`. An Exception raised by the fallback call itself escapes,
// chained to the first error.
Ref detect_physical_cores(PyObject*) {
    int32_t cores = 1;
    try_except_as([&] {
        Ref os = G(names.os);
        PyObject* attr = nullptr;
        // Returns -1 on error, 0 when absent and 1 when present. The attribute is only probed and
        // released here; `call_method` looks it up again.
        int has = PyObject_GetOptionalAttr(os.get(), names.sched_getaffinity, &attr);
        if (has < 0) frame::throw_error();
        Py_XDECREF(attr);
        if (has) {
            // Process id 0 asks for the calling process's own affinity set. The number of CPUs in
            // that set is the result.
            Ref cpus = frame::call_method(os.get(), names.sched_getaffinity, names.zero);
            Py_ssize_t len = PyObject_Size(cpus.get());
            if (len < 0) frame::throw_error();
            // The OverflowError raised here is an Exception, so it sends control to the handler
            // and its `cpu_count` fallback.
            if (len > INT32_MAX) frame::raise(PyExc_OverflowError, "value too large to convert to int");
            cores = static_cast<int32_t>(len);
        } else {
            cores = cpu_count_or_one(os.get());
        }
        // An empty affinity set gives 0, which is raised to 1.
        if (cores < 1) cores = 1;
    }, [&](PyObject*) {
        // The `os` global is looked up again, as the Python handler would do, rather than reusing
        // the body's reference.
        Ref os = G(names.os);
        cores = cpu_count_or_one(os.get());
    });
    return frame::from_i64(cores);
}

// ------------------------------------------------------------------ detect_numa_nodes

// `d.startswith("node") and d[4:].isdigit()`
bool is_node_entry(PyObject* d) {
    // Exact `str` values take a character-level path with no method calls. Subclasses and other
    // types go through their own `startswith`, slice and `isdigit`, which may be overridden.
    if (PyUnicode_CheckExact(d)) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(d);
        // Direction -1 tests the prefix. For example, "possible" fails here.
        if (PyUnicode_Tailmatch(d, names.node, 0, PY_SSIZE_T_MAX, -1) != 1) return false;
        // "node" alone has an empty tail and is rejected, while "node0" continues into the digit
        // scan.
        if (len <= 4) return false;  // "".isdigit() is False
        int kind = PyUnicode_KIND(d);
        const void* data = PyUnicode_DATA(d);
        for (Py_ssize_t i = 4; i < len; ++i)
            if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return false;
        return true;
    }
    Ref starts = frame::call_method(d, names.startswith, names.node);
    if (!frame::truth(starts.get())) return false;
    Ref tail = frame::check(PySequence_GetSlice(d, 4, PY_SSIZE_T_MAX));
    Ref digits = frame::call_method(tail.get(), names.isdigit);
    return frame::truth(digits.get());
}

// Counts the nodeN entries under the sysfs node directory. Entries like ["node0", "node1",
// "possible", "online"] give 2. A missing directory or a count of 0 gives 1. `os` is fetched from
// the globals separately for each statement, as the Python code would.
Ref numa_linux() {
    Ref os = G(names.os);
    Ref path = frame::getattr(os.get(), names.path);
    Ref exists = frame::call_method(path.get(), names.exists, names.numa_path);
    if (!frame::truth(exists.get())) return frame::from_i64(1);
    Ref os2 = G(names.os);
    Ref entries = frame::call_method(os2.get(), names.listdir, names.numa_path);
    Ref it = frame::check(PyObject_GetIter(entries.get()));
    int64_t nodes = 0;
    // `PyIter_Next` returns null both at the end and on error. The check after the loop tells the
    // two apart.
    while (PyObject* d = PyIter_Next(it.get())) {
        Ref entry = Ref::steal(d);
        if (is_node_entry(entry.get())) ++nodes;
    }
    if (PyErr_Occurred()) frame::throw_error();
    return frame::from_i64(nodes ? nodes : 1);
}

Ref numa_windows() {
    // Performs `import ctypes` and then `from ctypes import wintypes`. The second import's
    // fromlist makes sure the submodule is loaded before `import_name` reads it from the package.
    Ref ctypes = import_module(names.ctypes);
    Ref fromlist = frame::check(PyTuple_Pack(1, names.wintypes));
    Ref ctypes_pkg = import_module(names.ctypes, fromlist.get());
    Ref wintypes = frame::import_name(ctypes_pkg.get(), names.wintypes);
    Ref windll = frame::getattr(ctypes.get(), names.WinDLL);
    Ref kwnames = frame::check(PyTuple_Pack(1, names.use_last_error));
    // Equivalent to `ctypes.WinDLL("kernel32", use_last_error=True)`.
    Ref kernel32 = call_kw(windll.get(), {names.kernel32}, kwnames.get(), {Py_True});
    Ref func = frame::getattr(kernel32.get(), names.GetNumaHighestNodeNumber);
    Ref boolean = frame::getattr(wintypes.get(), names.BOOL);
    // The result type and argument types are set on the function object before the call. That
    // makes ctypes convert the return to BOOL and check that the argument is a pointer to c_ulong.
    frame::setattr(func.get(), names.restype, boolean.get());
    Ref c_ulong = frame::getattr(ctypes.get(), names.c_ulong);
    Ref pointer = frame::call_method(ctypes.get(), names.POINTER, c_ulong.get());
    Ref argtypes = frame::check(PyList_New(1));
    PyList_SET_ITEM(argtypes.get(), 0, pointer.release());
    frame::setattr(func.get(), names.argtypes, argtypes.get());
    Ref c_ulong2 = frame::getattr(ctypes.get(), names.c_ulong);
    // A zero-initialised c_ulong that the call fills with the highest node index through `byref`.
    Ref highest_node = frame::call(c_ulong2.get());
    Ref ref = frame::call_method(ctypes.get(), names.byref, highest_node.get());
    Ref result = frame::call(func.get(), ref.get());
    // A false BOOL result means the query failed, and one node is reported.
    if (!frame::truth(result.get())) return frame::from_i64(1);
    Ref value = frame::getattr(highest_node.get(), names.value);
    // The highest index is zero-based: 0 means one node, and 1 means two.
    return frame::int_result(frame::check(PyNumber_Add(value.get(), names.one)));
}

// The Linux branch's errors are caught only by the outer `try_except`. The Windows branch has its
// own as well. Both paths, and every other platform, end at 1 on failure.
Ref detect_numa_nodes(PyObject*) {
    Ref result;
    bool ok = try_except([&] {
        Ref sys = G(names.sys);
        Ref platform = frame::getattr(sys.get(), names.platform);
        // `sys.platform` is read afresh for each comparison, so the second test sees any change
        // made in between.
        if (eq(platform.get(), names.linux_)) {
            result = numa_linux();
            return;
        }
        Ref sys2 = G(names.sys);
        Ref platform2 = frame::getattr(sys2.get(), names.platform);
        if (eq(platform2.get(), names.win32)) {
            // Any Exception from the ctypes path, for example a missing `WinDLL`, is swallowed and
            // reported as one node.
            if (!try_except([&] { result = numa_windows(); })) result = frame::from_i64(1);
            return;
        }
        result = frame::from_i64(1);
    });
    if (!ok) return frame::from_i64(1);
    return result;
}

// ------------------------------------------------------------------ detect_gpu_backends

enum RecKey { HAS_GPU, GPU_COUNT, GPU_MEMORY_MB, CUDA_AVAILABLE, ROCM_AVAILABLE, ONEAPI_AVAILABLE, ACTIVE_BACKEND,
              BACKEND_VERSION };

// `PyDict_SetItem` takes its own references to key and value. A failure status becomes a throw.
inline void put(PyObject* d, PyObject* key, PyObject* v) { frame::check_status(PyDict_SetItem(d, key, v)); }

// Performs `from orvane.gpu.devreg import GPUBackendRegistry, GPUBackendKind` and fills the record
// in place. The backends result is used with both `in` and `[]`, so it must support containment
// and lookup by kind. If a step raises, the keys written before it keep their new values.
void gpu_from_registry(PyObject* record) {
    Ref fromlist = frame::check(PyTuple_Pack(2, names.GPUBackendRegistry, names.GPUBackendKind));
    Ref devreg = import_module(names.devreg, fromlist.get());
    Ref registry = frame::import_name(devreg.get(), names.GPUBackendRegistry);
    Ref kinds = frame::import_name(devreg.get(), names.GPUBackendKind);

    Ref backends = frame::call_method(registry.get(), names.detect_available_backends);
    PyObject* kind_names[3] = {names.CUDA, names.ROCm, names.oneAPI};
    for (int i = 0; i < 3; ++i) {
        Ref kind = frame::getattr(kinds.get(), kind_names[i]);
        int in = PySequence_Contains(backends.get(), kind.get());
        if (in < 0) frame::throw_error();
        // `CUDA_AVAILABLE + i` relies on the enum listing the three availability keys in the same
        // order as `kind_names`.
        put(record, names.rec_keys[CUDA_AVAILABLE + i], in ? Py_True : Py_False);
    }
    Ref best = frame::call_method(registry.get(), names.get_best_available);
    {
        Ref info = frame::getattr(best.get(), names.info);
        Ref kind = frame::getattr(info.get(), names.kind);
        Ref value = frame::getattr(kind.get(), names.value);
        put(record, names.rec_keys[ACTIVE_BACKEND], value.get());
    }
    {
        Ref info = frame::getattr(best.get(), names.info);
        Ref version = frame::getattr(info.get(), names.version);
        put(record, names.rec_keys[BACKEND_VERSION], version.get());
    }
    // Reads back the value just stored. `has_gpu` keeps whatever object `!=` returns, without
    // forcing it to a bool.
    Ref active = frame::check(PyObject_GetItem(record, names.rec_keys[ACTIVE_BACKEND]));
    Ref has_gpu = frame::check(PyObject_RichCompare(active.get(), names.cpu, Py_NE));
    put(record, names.rec_keys[HAS_GPU], has_gpu.get());
    // When the best backend is "cpu", the count and memory keep their zero defaults.
    if (!frame::truth(has_gpu.get())) return;
    Ref info = frame::getattr(best.get(), names.info);
    Ref kind = frame::getattr(info.get(), names.kind);
    int in = PySequence_Contains(backends.get(), kind.get());
    if (in < 0) frame::throw_error();
    // When the best kind is absent from the detected backends, count and memory also keep their
    // defaults.
    if (!in) return;
    Ref info2 = frame::getattr(best.get(), names.info);
    Ref kind2 = frame::getattr(info2.get(), names.kind);
    Ref entry = frame::check(PyObject_GetItem(backends.get(), kind2.get()));
    Ref count = frame::getattr(entry.get(), names.device_count);
    put(record, names.rec_keys[GPU_COUNT], count.get());
    Ref memory_gb = frame::getattr(entry.get(), names.memory_gb);
    // Gigabytes times 1024, then `int()`, which truncates. For example, 7.5 becomes 7680, and
    // 7.9999 becomes 8191.
    Ref scaled = frame::check(PyNumber_Multiply(memory_gb.get(), names.memory_scale));
    Ref mb = frame::check(PyNumber_Long(scaled.get()));
    put(record, names.rec_keys[GPU_MEMORY_MB], mb.get());
}

// The nvidia-smi fallback: `has_gpu` and `gpu_count` from the names it lists.
void gpu_from_tool(PyObject* record) {
    Ref subprocess = import_module(names.subprocess);
    Ref run = frame::getattr(subprocess.get(), names.run);
    // A fresh list is built on each call from the stored tuple, matching a list literal in the
    // call.
    Ref cmd = frame::check(PyList_New(3));
    for (Py_ssize_t i = 0; i < 3; ++i)
        PyList_SET_ITEM(cmd.get(), i, Py_NewRef(PyTuple_GET_ITEM(names.gpu_tool_cmd_kw, i)));
    Ref result = call_kw(run.get(), {cmd.get()}, names.gpu_run_kwnames, {Py_True, names.half_second, Py_False});
    Ref code = frame::getattr(result.get(), names.returncode);
    // A non-zero exit leaves the record untouched. So does empty output, checked below.
    if (!eq(code.get(), names.zero)) return;
    Ref out = frame::getattr(result.get(), names.stdout_);
    if (!frame::truth(out.get())) return;
    // `has_gpu` is set before the output is parsed, so a later decode or iteration error leaves it
    // True with `gpu_count` unchanged.
    put(record, names.rec_keys[HAS_GPU], Py_True);
    Ref out2 = frame::getattr(result.get(), names.stdout_);
    Ref decode = frame::getattr(out2.get(), names.decode);
    Ref kw = frame::check(PyTuple_Pack(1, names.errors));
    Ref text = call_kw(decode.get(), {names.utf8}, kw.get(), {names.ignore});
    Ref stripped = frame::call_method(text.get(), names.strip);
    // For output "A\nB\n", stripping gives "A\nB" and splitting gives two lines. Whitespace-only
    // lines are not counted.
    Ref lines = frame::call_method(stripped.get(), names.split, names.newline);
    Ref it = frame::check(PyObject_GetIter(lines.get()));
    int64_t count = 0;
    while (PyObject* line = PyIter_Next(it.get())) {
        Ref l = Ref::steal(line);
        Ref s = frame::call_method(l.get(), names.strip);
        if (frame::truth(s.get())) ++count;
    }
    if (PyErr_Occurred()) frame::throw_error();
    Ref c = frame::from_i64(count);
    put(record, names.rec_keys[GPU_COUNT], c.get());
}

// The record is always returned. It is pre-filled with the eight defaults, updated by the
// registry, and updated by the command only when the registry raised an Exception. The command's
// own Exceptions are swallowed by its inner `try_except`.
Ref detect_gpu_backends(PyObject*) {
    Ref record = frame::check(PyDict_New());
    // Defaults in `RecKey` order: no GPU, zero count and memory, no backend available, "cpu"
    // active, and an empty version.
    PyObject* initial[8] = {Py_False, names.zero, names.zero, Py_False, Py_False, Py_False, names.cpu, names.empty};
    for (int i = 0; i < 8; ++i) put(record.get(), names.rec_keys[i], initial[i]);
    try_except_as([&] { gpu_from_registry(record.get()); },
                  [&](PyObject*) { try_except([&] { gpu_from_tool(record.get()); }); });
    return record;
}

// ------------------------------------------------------------------ detect_python_version

Ref str_of(PyObject* o) { return frame::check(PyObject_Str(o)); }

// "major.minor" or "major.minor.micro" from sys.version_info, as read now.
Ref version_string(bool with_micro) {
    // The `sys` global and `sys.version_info` are re-read for each field. `str()` of each field is
    // joined with ".": (3, 12, 1) gives "3.12.1", or "3.12" without the micro part.
    PyObject* fields[3] = {names.major, names.minor, names.micro};
    int count = with_micro ? 3 : 2;
    Ref parts = frame::check(PyList_New(count));
    for (int i = 0; i < count; ++i) {
        Ref sys = G(names.sys);
        Ref vi = frame::getattr(sys.get(), names.version_info);
        Ref v = frame::getattr(vi.get(), fields[i]);
        PyList_SET_ITEM(parts.get(), i, str_of(v.get()).release());
    }
    return frame::check(PyUnicode_Join(names.dot, parts.get()));
}

// Whether a module of that name imports; only an ImportError means no.
bool imports(PyObject* name) {
    // ModuleNotFoundError is a subclass of ImportError, so it also means no. Any other error
    // propagates.
    try {
        import_module(name);
        return true;
    } catch (const frame::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw;
        PyErr_Clear();
        return false;
    }
}

// Unlike the other probes, this one has no fallback, so any error propagates to the caller.
Ref detect_python_version(PyObject*) {
    Ref version = version_string(true);
    bool has_subinterp = false;
    Ref sys = G(names.sys);
    Ref vi = frame::getattr(sys.get(), names.version_info);
    // A tuple comparison: (3, 11, 9, ...) is below (3, 12), while (3, 12, 0, ...) meets it.
    Ref ge = frame::check(PyObject_RichCompare(vi.get(), names.version_3_12, Py_GE));
    if (frame::truth(ge.get())) {
        // The interpreter's module for sub-interpreters is `_interpreters`
        // since 3.13; before that it was `_xxsubinterpreters`.
        has_subinterp = imports(names.interpreters) || imports(names.xxsubinterpreters);
    }
    return frame::check(PyTuple_Pack(2, version.get(), has_subinterp ? Py_True : Py_False));
}

// ------------------------------------------------------------------ detect_capabilities

double perf_counter() {
    Ref time = G(names.time);
    Ref now = frame::call_method(time.get(), names.perf_counter);
    return frame::to_f64(now.get());
}

// (time.perf_counter() - start_time) * 1000
Ref elapsed_ms(double start) {
    Ref time = G(names.time);
    Ref now = frame::call_method(time.get(), names.perf_counter);
    Ref s = frame::from_f64(start);
    Ref diff = frame::check(PyNumber_Subtract(now.get(), s.get()));
    return frame::check(PyNumber_Multiply(diff.get(), names.thousand));
}

Ref time_now() {
    Ref time = G(names.time);
    return frame::call_method(time.get(), names.time_fn);
}

// The function is fetched from the module globals at each call, so replacing
// `hwprobe.detect_numa_nodes` changes what `detect_capabilities` runs.
Ref call_global(PyObject* name) {
    Ref f = G(name);
    return frame::call(f.get());
}

// Exactly two values out of `seq`.
void unpack2(PyObject* seq, Ref& a, Ref& b) {
    // The message matches the interpreter's for short unpacking. For example, one item reads "need
    // more than 1 value to unpack".
    auto too_few = [](Py_ssize_t got) {
        frame::raisef(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    };
    // Exact tuples and lists are read by size without iteration, and the two items are borrowed
    // from the sequence.
    if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
        if (size > 2) frame::raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        if (size < 2) too_few(size);
        a = Ref::borrow(PySequence_Fast_GET_ITEM(seq, 0));
        b = Ref::borrow(PySequence_Fast_GET_ITEM(seq, 1));
        return;
    }
    // Other iterables are consumed item by item. At most three items are requested, and the third
    // only to detect an excess.
    Ref it = frame::check(PyObject_GetIter(seq));
    Ref* out[2] = {&a, &b};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it.get());
        if (!v) {
            if (PyErr_Occurred()) frame::throw_error();
            too_few(i);
        }
        *out[i] = Ref::steal(v);
    }
    PyObject* extra = PyIter_Next(it.get());
    if (extra) {
        Py_DECREF(extra);
        frame::raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
    }
    if (PyErr_Occurred()) frame::throw_error();
}

// Runs inside the handler with `e` as the handled exception. Any error raised here escapes
// `detect_capabilities`, chained to `e`. The report is built from scratch: `os.cpu_count() or 1`,
// one NUMA node, the GPU defaults, "major.minor" with no sub-interpreter support, and `str(e)`
// under "error". Its time is measured from the same start as the failed attempt.
Ref fallback_report(PyObject* e, double start) {
    Ref caps = frame::check(PyDict_New());
    Ref os = G(names.os);
    Ref cores = frame::call_method(os.get(), names.cpu_count);
    put(caps.get(), names.physical_cores, frame::truth(cores.get()) ? cores.get() : names.one);
    put(caps.get(), names.numa_nodes, names.one);
    PyObject* gpu[8] = {Py_False, names.zero, names.zero, Py_False, Py_False, Py_False, names.cpu, names.empty};
    for (int i = 0; i < 8; ++i) put(caps.get(), names.rec_keys[i], gpu[i]);
    Ref version = version_string(false);
    put(caps.get(), names.python_version, version.get());
    put(caps.get(), names.subinterpreter_support, Py_False);
    Ref sys = G(names.sys);
    Ref platform = frame::getattr(sys.get(), names.platform);
    put(caps.get(), names.platform, platform.get());
    Ref at = time_now();
    put(caps.get(), names.detected_at, at.get());
    put(caps.get(), names.detector, names.native_fallback);
    Ref text = str_of(e);
    put(caps.get(), names.error, text.get());
    Ref ms = elapsed_ms(start);
    put(caps.get(), names.detection_time_ms, ms.get());
    return caps;
}

// Keys follow insertion order: cores, NUMA, the eight GPU keys, version, sub-interpreter support,
// platform, detected_at, detector and detection_time_ms. The start time is taken outside the
// `try`, so a failing `perf_counter` propagates.
Ref detect_capabilities(PyObject*) {
    Ref caps = frame::check(PyDict_New());
    double start = perf_counter();
    Ref report;
    try_except_as(
        [&] {
            Ref cores = call_global(names.detect_physical_cores);
            put(caps.get(), names.physical_cores, cores.get());
            Ref numa = call_global(names.detect_numa_nodes);
            put(caps.get(), names.numa_nodes, numa.get());
            Ref backend_info = call_global(names.detect_gpu_backends);
            // Each of the eight keys is read with `[]`. Any result supporting subscription works,
            // and a missing key raises KeyError, which leads to the fallback report.
            for (PyObject* key : names.rec_keys) {
                Ref v = frame::check(PyObject_GetItem(backend_info.get(), key));
                put(caps.get(), key, v.get());
            }
            Ref pv = call_global(names.detect_python_version);
            Ref py_version, has_subinterp;
            // `detect_python_version` may be replaced by a global returning any iterable. Exactly
            // two values are required.
            unpack2(pv.get(), py_version, has_subinterp);
            put(caps.get(), names.python_version, py_version.get());
            put(caps.get(), names.subinterpreter_support, has_subinterp.get());
            Ref sys = G(names.sys);
            Ref platform = frame::getattr(sys.get(), names.platform);
            put(caps.get(), names.platform, platform.get());
            Ref at = time_now();
            put(caps.get(), names.detected_at, at.get());
            put(caps.get(), names.detector, names.native);
            Ref ms = elapsed_ms(start);
            put(caps.get(), names.detection_time_ms, ms.get());
            // `report` is assigned only after every step succeeds, so a partly filled `caps` is
            // never returned.
            report = caps;
        },
        [&](PyObject* e) {
            // Drops the partly filled dict before the fallback report is built.
            caps = Ref();
            report = fallback_report(e, start);
        });
    return report;
}

// ------------------------------------------------------------------ module

const FunctionDef hwprobe_functions[] = {
    frame::def<detect_physical_cores>(
        "detect_physical_cores", frame::params(), "int",
        "Number of processors this process may use (its affinity set, else os.cpu_count()), at least 1."),
    frame::def<detect_numa_nodes>(
        "detect_numa_nodes", frame::params(), "int",
        "Number of NUMA nodes (the nodeN entries of /sys/devices/system/node on Linux, "
        "GetNumaHighestNodeNumber on Windows), at least 1."),
    frame::def<detect_gpu_backends>(
        "detect_gpu_backends", frame::params(), "dict",
        "The GPU record: has_gpu, gpu_count, gpu_memory_mb, cuda_available, rocm_available, "
        "oneapi_available, active_backend, backend_version; from orvane.gpu.devreg, else from nvidia-smi."),
    frame::def<detect_python_version>(
        "detect_python_version", frame::params(), "tuple",
        "(version_string, has_subinterpreters): 'major.minor.micro' and whether the interpreter's "
        "sub-interpreter module imports."),
    frame::def<detect_capabilities>(
        "detect_capabilities", frame::params(), "dict",
        "The capability report: cores, NUMA nodes, the GPU record, Python version, sub-interpreter "
        "support, platform, detected_at, detector and detection_time_ms. On an error, a fallback "
        "report with detector 'native_fallback' and the error's text under 'error'."),
    {},
};

void make_names() {
    // The guard tests the last field assigned, so a run that stopped partway is redone in full on
    // the next import.
    if (names.half_second) return;  // kept for the process: an import again after a failed one reuses them
    auto I = frame::intern;
    names.dunder_import = I("__import__");
    names.empty = I("");
    names.sys = I("sys");
    names.os = I("os");
    names.time = I("time");
    names.path = I("path");
    names.exists = I("exists");
    names.listdir = I("listdir");
    names.sched_getaffinity = I("sched_getaffinity");
    names.cpu_count = I("cpu_count");
    names.platform = I("platform");
    names.linux_ = I("linux");
    names.win32 = I("win32");
    names.numa_path = I("/sys/devices/system/node");
    names.node = I("node");
    names.startswith = I("startswith");
    names.isdigit = I("isdigit");
    names.ctypes = I("ctypes");
    names.wintypes = I("wintypes");
    names.WinDLL = I("WinDLL");
    names.kernel32 = I("kernel32");
    names.use_last_error = I("use_last_error");
    names.GetNumaHighestNodeNumber = I("GetNumaHighestNodeNumber");
    names.restype = I("restype");
    names.argtypes = I("argtypes");
    names.BOOL = I("BOOL");
    names.POINTER = I("POINTER");
    names.c_ulong = I("c_ulong");
    names.byref = I("byref");
    names.value = I("value");
    names.devreg = I("orvane.gpu.devreg");
    names.GPUBackendRegistry = I("GPUBackendRegistry");
    names.GPUBackendKind = I("GPUBackendKind");
    names.detect_available_backends = I("detect_available_backends");
    names.get_best_available = I("get_best_available");
    names.CUDA = I("CUDA");
    names.ROCm = I("ROCm");
    names.oneAPI = I("oneAPI");
    names.info = I("info");
    names.kind = I("kind");
    names.version = I("version");
    names.device_count = I("device_count");
    names.memory_gb = I("memory_gb");
    names.cpu = I("cpu");
    names.subprocess = I("subprocess");
    names.run = I("run");
    names.capture_output = I("capture_output");
    names.timeout = I("timeout");
    names.check = I("check");
    names.returncode = I("returncode");
    names.stdout_ = I("stdout");
    names.decode = I("decode");
    names.utf8 = I("utf-8");
    names.errors = I("errors");
    names.ignore = I("ignore");
    names.strip = I("strip");
    names.split = I("split");
    names.newline = I("\n");
    names.version_info = I("version_info");
    names.major = I("major");
    names.minor = I("minor");
    names.micro = I("micro");
    names.dot = I(".");
    names.interpreters = I("_interpreters");
    names.xxsubinterpreters = I("_xxsubinterpreters");
    names.perf_counter = I("perf_counter");
    names.time_fn = I("time");
    names.native = I("native");
    names.native_fallback = I("native_fallback");
    names.detect_physical_cores = I("detect_physical_cores");
    names.detect_numa_nodes = I("detect_numa_nodes");
    names.detect_gpu_backends = I("detect_gpu_backends");
    names.detect_python_version = I("detect_python_version");
    const char* rec[8] = {"has_gpu",          "gpu_count",       "gpu_memory_mb",  "cuda_available",
                          "rocm_available",   "oneapi_available", "active_backend", "backend_version"};
    // The key order must match `RecKey`.
    for (int i = 0; i < 8; ++i) names.rec_keys[i] = I(rec[i]);
    names.physical_cores = I("physical_cores");
    names.numa_nodes = I("numa_nodes");
    names.python_version = I("python_version");
    names.subinterpreter_support = I("subinterpreter_support");
    names.detected_at = I("detected_at");
    names.detector = I("detector");
    names.error = I("error");
    names.detection_time_ms = I("detection_time_ms");
    // module constants, kept for the process
    names.gpu_tool_cmd_kw = frame::check(Py_BuildValue("(sss)", "nvidia-smi", "--query-gpu=name", "--format=csv,noheader"))
                            .release();
    names.gpu_run_kwnames = frame::check(PyTuple_Pack(3, names.capture_output, names.timeout, names.check)).release();
    // A tuple, so it compares element by element against `sys.version_info`.
    names.version_3_12 = frame::check(Py_BuildValue("(ii)", 3, 12)).release();
    names.one = frame::from_i64(1).release();
    names.zero = frame::from_i64(0).release();
    names.thousand = frame::from_i64(1000).release();
    // Scales the registry's gigabytes to megabytes.
    names.memory_scale = frame::from_i64(1024).release();
    names.half_second = frame::from_f64(0.5).release();
}

void exec_hwprobe(PyObject* m) {
    make_names();
    // The names must exist before the hook is looked up under `dunder_import`. The hook in the
    // builtins at exec time becomes the reference for `import_module`'s fast path.
    g_default_import = PyDict_GetItemWithError(PyEval_GetBuiltins(), names.dunder_import);
    if (!g_default_import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        frame::throw_error();
    }
    Py_INCREF(g_default_import);  // kept for the process

    // module body
    frame::import_into(m, "sys");
    frame::import_into(m, "os");
    frame::import_into(m, "time");
    frame::add_functions(m, hwprobe_functions);
}

}  // namespace

FRAME_MODULE(hwprobe, "orvane.native.hwprobe",
             "Capability detection: processors, NUMA nodes, GPU back-ends, interpreter version and "
             "sub-interpreter support.",
             exec_hwprobe)

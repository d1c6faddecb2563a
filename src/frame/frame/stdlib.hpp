// Standard-library functions a module may run natively.
//
// A module body that did `import time` and later calls `time.perf_counter_ns()`
// may read the same clock natively, but only while the module's `time` global
// is still the time module bound at import and that module's attribute is
// still the interpreter's own function. StdlibFunction keeps that proof:
//
//     frame::StdlibFunction perf_ns;                    // module state
//     perf_ns.bind(m, "time", "perf_counter_ns");      // exec, after the import
//     if (perf_ns.intact()) { ...native... }            // call time
//     else Ref r = frame::call(perf_ns.current().get());
//
// The check is two dict lookups. Where the interpreter has a dict watcher to
// spare, one per module watches both namespaces and keeps the proof between
// calls until a watched name is rebound or deleted, or a namespace is
// cleared or replaced; then the next call checks again.
#pragma once
#include "module.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace frame {

class StdlibFunction;

namespace detail {

struct StdlibWatch {
    int watcher = -2;  // -2: not yet asked for one; -1: none left
    StdlibFunction* bound[8] = {};
    int n = 0;
};
inline StdlibWatch& stdlib_watch() {
    static StdlibWatch w;
    return w;
}
inline int stdlib_watch_event(PyDict_WatchEvent, PyObject*, PyObject* key, PyObject*);

}  // namespace detail

class StdlibFunction {
public:
    // At exec, after the module body bound `module_name` as a global of
    // `module`. Remembers the standard-library module and its function when
    // that is the interpreter's own (a built-in function of a module of that
    // name); otherwise the native path is never taken.
    void bind(PyObject* module, const char* module_name, const char* function_name) {
        // an import again after a failed one binds again
        Py_CLEAR(lib_);
        Py_CLEAR(fn_);
        proven_ = false;
        module_key_ = intern(module_name);
        function_key_ = intern(function_name);
        Ref lib = global(module, module_key_);
        Ref fn = getattr(lib.get(), function_key_);
        if (!PyModule_CheckExact(lib.get()) || !is_builtin_of(fn.get(), module_name, function_name)) return;
        lib_ = lib.release();
        fn_ = fn.release();
        watch(module);
    }

    // Whether `<module_name>.<function_name>` in the module's namespace still
    // leads to the interpreter's own function.
    bool intact() const {
        if (!fn_) return false;
        // a module's class can be reassigned without touching either namespace
        if (proven_ && Py_IS_TYPE(lib_, &PyModule_Type)) return true;
        PyObject* lib = PyDict_GetItemWithError(PyModule_GetDict(this_module()), module_key_);  // borrowed
        if (lib == lib_ && PyModule_CheckExact(lib)) {
            PyObject* fn = PyDict_GetItemWithError(PyModule_GetDict(lib), function_key_);
            if (fn == fn_) {
                proven_ = detail::stdlib_watch().watcher >= 0;
                return true;
            }
        }
        if (PyErr_Occurred()) throw_error();
        return false;
    }

    // What the name leads to now, looked up as Python code would (the global,
    // then its attribute): the function to call when intact() is false.
    // Before bind() (an import that failed earlier left objects that run):
    // the names are looked up all the same.
    Ref current() const {
        if (!module_key_) raise(PyExc_RuntimeError, "module is not initialised");
        return getattr(global(module_key_).get(), function_key_);
    }

    void forget() { proven_ = false; }
    bool concerns(PyObject* key) const {
        if (key == module_key_ || key == function_key_) return true;
        // an equal name that is not the interned one (comparing two str never raises)
        return PyUnicode_Check(key) &&
               (PyUnicode_Compare(key, module_key_) == 0 || PyUnicode_Compare(key, function_key_) == 0);
    }

private:
    static bool is_builtin_of(PyObject* f, const char* module_name, const char* function_name) {
        if (!PyCFunction_Check(f)) return false;
        PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
        PyObject* owner = PyCFunction_GET_SELF(f);
        if (!def || std::strcmp(def->ml_name, function_name) != 0 || !owner || !PyModule_Check(owner)) return false;
        const char* owner_name = PyModule_GetName(owner);
        if (!owner_name) {
            PyErr_Clear();
            return false;
        }
        return std::strcmp(owner_name, module_name) == 0;
    }

    void watch(PyObject* module) {
        detail::StdlibWatch& w = detail::stdlib_watch();
        if (w.watcher == -2) {
            w.watcher = PyDict_AddWatcher(detail::stdlib_watch_event);
            if (w.watcher < 0) PyErr_Clear();  // none left: every call checks the names
        }
        if (w.watcher < 0 || w.n == int(std::size(w.bound))) return;
        if (std::find(w.bound, w.bound + w.n, this) == w.bound + w.n) w.bound[w.n++] = this;
        check_status(PyDict_Watch(w.watcher, PyModule_GetDict(module)));
        check_status(PyDict_Watch(w.watcher, PyModule_GetDict(lib_)));
    }

    PyObject* module_key_ = nullptr;    // interned
    PyObject* function_key_ = nullptr;  // interned
    PyObject* lib_ = nullptr;           // the standard-library module bound at import
    PyObject* fn_ = nullptr;            // its own function; null when it was not the interpreter's
    mutable bool proven_ = false;
};

namespace detail {

// Any event on a watched name (or on a whole namespace: key is null) withdraws
// the proof; it neither raises nor touches an error the caller may have pending.
inline int stdlib_watch_event(PyDict_WatchEvent, PyObject*, PyObject* key, PyObject*) {
    StdlibWatch& w = stdlib_watch();
    for (int i = 0; i < w.n; ++i) {
        if (!key || w.bound[i]->concerns(key)) w.bound[i]->forget();
    }
    return 0;
}

}  // namespace detail

}  // namespace frame

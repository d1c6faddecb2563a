// Module life cycle, extension types and module globals (locks and the
// interpreter lock: lock.hpp).
//
// A module file declares one `frame::ModuleSpec` and exports
//
//     PyMODINIT_FUNC PyInit_lockstep(void) { return frame::init_module(spec); }
//
// The frame then runs the two import steps every module of the package shares:
//  create: one interpreter per process ("Interpreter change detected ..."),
//          one module object per process (a second create returns it again);
//  exec:   the re-initialisation guard, `__builtins__`, the version warning,
//          registration in sys.modules, the module's own `exec` (types,
//          functions, module body), `__test__`; a failure gets the traceback
//          entry "init <dotted name>", takes back the sys.modules entry it
//          made, and keeps the module as the failed one (what it made still
//          runs against it) until an import succeeds.
#pragma once

#include "convert.hpp"
#include "function.hpp"

#include <cxxabi.h>

#include <atomic>
#include <type_traits>
#include <vector>

namespace frame {

struct ModuleSpec {
    const char* dotted;  // "orvane.memory.lockstep"
    const char* short_name;  // "lockstep"
    const char* doc;
    // Creates types and functions and runs the module body. Throws on error.
    void (*exec)(PyObject* module);
};

// sys.<name>, or null when sys has no such attribute. Unlike
// PySys_GetObject, which reports an error of the look-up as unraisable and
// answers null, an error (a MemoryError) propagates.
inline Ref sys_attr(const char* name) {
    Ref sys_name = check(PyUnicode_FromString("sys"));
    PyObject* sys = PyImport_GetModule(sys_name.get());
    if (!sys) {
        if (PyErr_Occurred()) throw_error();
        return Ref();
    }
    Ref hold = Ref::steal(sys);
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttrString(sys, name, &v) < 0) throw_error();
    return Ref::steal(v);
}

namespace detail {

inline void init_lock_type();  // lock.hpp

struct ModuleState {
    const ModuleSpec* spec = nullptr;
    PyObject* module = nullptr;  // the one module object (strong reference)
    // The module of the last import whose exec failed (strong reference).
    // Types and functions made before the failure can still be reached
    // (gc.get_objects(), a module body that kept them) and called: they run
    // against this module's namespace until an import succeeds.
    PyObject* failed = nullptr;
    // The types make_type made during the exec running now, and those of
    // failed execs. The module's own pointers own them; an exec that
    // succeeds has made every type again and so replaced every one of those
    // pointers, and then releases what they held for the failed execs (each
    // such type keeps its failed module alive).
    std::vector<PyObject*> made_types;
    std::vector<PyObject*> abandoned_types;
    int64_t interp_id = -1;
    void* md_state = nullptr;  // the interpreter's per-module state block it gave our module
    PyModuleDef def{};
    PyModuleDef_Slot slots[5]{};
};
inline ModuleState& state() {
    static ModuleState s;
    return s;
}

inline void copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    PyObject* v = nullptr;
    int r = PyObject_GetOptionalAttrString(spec, from, &v);
    if (r < 0) throw_error();
    Ref value = Ref::steal(v);
    if (r == 0) return;  // a spec without the attribute: skip it
    if (!allow_none && value.get() == Py_None) return;
    check_status(PyDict_SetItemString(dict, to, value.get()));
}

inline PyObject* module_create(PyObject* spec, PyModuleDef*) {
    ModuleState& st = state();
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (st.interp_id == -1) {
        st.interp_id = id;
    } else if (st.interp_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (st.module) return Py_NewRef(st.module);
    try {
        Ref name = getattr(spec, "name");
        Ref mod = check(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(mod.get());
        copy_spec_attr(spec, dict, "loader", "__loader__", true);
        copy_spec_attr(spec, dict, "origin", "__file__", true);
        copy_spec_attr(spec, dict, "parent", "__package__", true);
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false);
        return mod.release();
    } catch (const Error&) {
        return nullptr;
    }
}

// Take back the sys.modules entry a failed exec made, unless something else
// has replaced it since: the import system removes only the name it imported
// under, and a later import of the dotted name must not find a module whose
// body failed. Keeps the exception being raised.
inline void unregister(const char* dotted, PyObject* module) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    try {
        Ref modules = sys_attr("modules");
        Ref name = from_str(dotted);
        PyObject* now = nullptr;
        if (modules && PyMapping_GetOptionalItem(modules.get(), name.get(), &now) > 0 && now == module)
            (void)PyObject_DelItem(modules.get(), name.get());
        Py_XDECREF(now);
    } catch (...) {
        // nothing may leave a noexcept function: an escape would make the
        // compiler call __cxa_call_terminate, a C++ runtime newer than the
        // wheel's manylinux policy allows (tests/test_symbols.py)
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

inline int module_exec(PyObject* module) {
    ModuleState& st = state();
    if (st.module) {
        if (st.module == module) {
            // Importing again hands our one module object back from the create step; the
            // interpreter then forgets the state block it gave the module at the first
            // import and allocates a new one before this exec. Nothing refers to the old
            // block any more: release it, so repeated imports do not leak.
            void* now = PyModule_GetState(module);
            if (now != st.md_state) {
                PyMem_Free(st.md_state);
                st.md_state = now;
            }
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     st.spec->short_name);
        return -1;
    }
    // The C++ runtime keeps a thread's exception state in storage that the C
    // library allocates at that thread's first throw, and ends the process
    // when it cannot. The importing thread's is made here, before anything
    // can throw (a thread the import did not run on: docs/compatibility.md).
    // (a call declared const: the volatile keeps it)
    [[maybe_unused]] abi::__cxa_eh_globals* volatile exception_state = abi::__cxa_get_globals();
    st.module = Py_NewRef(module);
    st.made_types.clear();
    st.md_state = PyModule_GetState(module);
    module_globals() = PyModule_GetDict(module);
    bool registered = false;  // whether this exec put the module into sys.modules
    try {
        PyObject* dict = PyModule_GetDict(module);
        check_status(PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()));
        // built for 3.14: warn when the running interpreter is another version
        Ref vi = sys_attr("version_info");
        if (!vi) raise(PyExc_RuntimeError, "lost sys.version_info");
        Ref maj = check(PySequence_GetItem(vi.get(), 0));
        Ref min = check(PySequence_GetItem(vi.get(), 1));
        long major = PyLong_AsLong(maj.get()), minor = PyLong_AsLong(min.get());
        if (PyErr_Occurred()) throw_error();
        if (major != 3 || minor != 14) {
            char buf[200];
            PyOS_snprintf(buf, sizeof buf,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", 3, 14,
                          st.spec->dotted, "does not match", (int)major, (int)minor);
            check_status(PyErr_WarnEx(PyExc_RuntimeWarning, buf, 1));
        }
        Ref modules = sys_attr("modules");
        if (!modules) raise(PyExc_RuntimeError, "lost sys.modules");
        Ref name = from_str(st.spec->dotted);
        int has = PyMapping_HasKeyWithError(modules.get(), name.get());
        if (has < 0) throw_error();
        if (!has) {
            check_status(PyObject_SetItem(modules.get(), name.get(), module));
            registered = true;
        }
        init_function_types();
        detail::init_lock_type();
        st.spec->exec(module);
        Ref test = check(PyDict_New());
        check_status(PyDict_SetItemString(dict, "__test__", test.get()));
        // every type is made again: what failed execs made can go now
        std::vector<PyObject*> gone;
        gone.swap(st.abandoned_types);
        for (PyObject* t : gone) Py_DECREF(t);
        Py_CLEAR(st.failed);
        return 0;
    } catch (...) {
        char tb[256];
        PyOS_snprintf(tb, sizeof tb, "init %s", st.spec->dotted);
        if (!PyErr_Occurred()) {
            try {
                throw;
            } catch (const Error&) {
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
            } catch (...) {
            }
        }
        if (PyErr_Occurred())
            traceback(tb, 1);
        else
            PyErr_SetString(PyExc_ImportError, tb);
        if (registered) unregister(st.spec->dotted, module);
        try {
            st.abandoned_types.insert(st.abandoned_types.end(), st.made_types.begin(), st.made_types.end());
        } catch (const std::bad_alloc&) {  // kept for the process instead
        }
        st.made_types.clear();
        Py_XSETREF(st.failed, st.module);  // module_globals() stays its dict
        st.module = nullptr;
        return -1;
    }
}

}  // namespace detail

// The module object of this extension (borrowed: the frame keeps it for the
// life of the process), set before the module body runs; while no import has
// succeeded after a failed one, the failed import's module.
inline PyObject* this_module() noexcept {
    detail::ModuleState& st = detail::state();
    return st.module ? st.module : st.failed;
}

// The module's entry point, written once at the end of the module's file
// (outside any namespace):
//     FRAME_MODULE(lockstep, "orvane.memory.lockstep", "Atomic primitives ...", exec_lockstep)
// defines PyInit_lockstep, which hands the interpreter the module's definition.
#define FRAME_MODULE(short_name_, dotted_, doc_, exec_)                                                 \
    PyMODINIT_FUNC PyInit_##short_name_(void) {                                                         \
        static const frame::ModuleSpec spec = {                                                         \
            .dotted = dotted_, .short_name = #short_name_, .doc = doc_, .exec = exec_};                 \
        return frame::init_module(spec);                                                                \
    }

inline PyObject* init_module(const ModuleSpec& spec) {
    detail::ModuleState& st = detail::state();
    st.spec = &spec;
    detail::source_path() = ORVANE_SOURCE_PATH;
    st.slots[0] = {Py_mod_create, (void*)detail::module_create};
    st.slots[1] = {Py_mod_exec, (void*)detail::module_exec};
    // The create step itself refuses a second interpreter with the package's
    // own message, so the interpreter must let every interpreter reach it.
    st.slots[2] = {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
    st.slots[3] = {Py_mod_gil, Py_MOD_GIL_USED};
    st.slots[4] = {0, nullptr};
    st.def = {PyModuleDef_HEAD_INIT, spec.dotted, spec.doc, 0, nullptr, st.slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&st.def);
}

// ---------------------------------------------------------------- module body

// The dotted module name as a str (borrowed from the module).
inline PyObject* module_name(PyObject* module) {
    PyObject* n = PyModule_GetNameObject(module);
    if (!n) throw_error();
    Py_DECREF(n);  // the module dict keeps it alive
    return n;
}

inline void add(PyObject* module, const char* name, Ref value) {
    check_status(PyModule_AddObjectRef(module, name, value.get()));
}

// `import name` in the module body: binds it and returns it.
inline Ref import_into(PyObject* module, const char* name, const char* as = nullptr) {
    Ref m = check(PyImport_ImportModule(name));
    add(module, as ? as : name, m);
    return m;
}

// `from mod import a, b, ...` in the module body.
inline void from_import(PyObject* module, const char* mod, std::initializer_list<const char*> names) {
    Ref m = check(PyImport_ImportModule(mod));
    for (const char* n : names) add(module, n, getattr(m.get(), n));
}

// `from <module> import <name>` once <module> is imported: the attribute, else
// the submodule registered in sys.modules, else ImportError.
inline Ref import_name(PyObject* module, PyObject* name) {
    PyObject* v = nullptr;
    if (PyObject_GetOptionalAttr(module, name, &v) < 0) throw_error();
    if (v) return Ref::steal(v);
    PyObject* pkg = nullptr;
    if (PyObject_GetOptionalAttrString(module, "__name__", &pkg) < 0) throw_error();
    Ref pkgname = Ref::steal(pkg);
    if (pkgname && PyUnicode_Check(pkgname.get())) {
        Ref full = check(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
        if (Ref modules = sys_attr("modules")) {
            PyObject* sub = nullptr;
            if (PyMapping_GetOptionalItem(modules.get(), full.get(), &sub) < 0) throw_error();
            if (sub) return Ref::steal(sub);
        }
        raisef(PyExc_ImportError, "cannot import name %R from %R", name, pkgname.get());
    }
    raisef(PyExc_ImportError, "cannot import name %R", name);
}

// `from <relname> import <name>` in the module body, `level` dots up from the
// module's package (0: an absolute name).
inline Ref import_from(PyObject* module, const char* relname, int level, PyObject* name) {
    PyObject* globals = PyModule_GetDict(module);
    Ref modname = from_str(relname);
    Ref fromlist = check(PyTuple_Pack(1, name));
    Ref mod = check(PyImport_ImportModuleLevelObject(modname.get(), globals, globals, fromlist.get(), level));
    return import_name(mod.get(), name);
}

// Add the module functions of a table (terminated by an entry without name).
inline void add_functions(PyObject* module, const FunctionDef* defs) {
    for (; defs->name; ++defs) add(module, defs->name, make_module_function(*defs, module));
}

// `logger = logging.getLogger(__name__)` and the one information line logged
// at import. Returns the logger.
inline Ref load_line(PyObject* module, const char* text) {
    Ref logging = import_into(module, "logging");
    Ref get_logger = getattr(logging.get(), "getLogger");
    Ref logger = call(get_logger.get(), module_name(module));
    add(module, "logger", logger);
    Ref msg = from_str(text);
    Ref info = from_str("info");
    call_method(logger.get(), info.get(), msg.get());
    return logger;
}

// Interned string, created once per module and kept for the process.
inline PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw_error();
    return o;  // the reference is kept on purpose: module constants live forever
}

// ---------------------------------------------------------------- types

// "no default __reduce__ due to non-trivial __cinit__"
inline PyObject* refuse_reduce(PyObject*, Args) {
    raise(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
}
inline constexpr MethodDef pickling_defs[] = {
    {.name = "__reduce__", .body = refuse_reduce, .line = __LINE__},
    {.name = "__setstate__", .body = refuse_reduce, .params = {{"state"}}, .line = __LINE__},
};

// Set an attribute of an extension type made by make_type (immutable to
// Python code, so the dict is written directly and the caches invalidated).
inline void type_set(PyTypeObject* type, const char* name, const Ref& value) {
    Ref dict = check(PyType_GetDict(type));
    check_status(PyDict_SetItemString(dict.get(), name, value.get()));
    PyType_Modified(type);
}

// A constructor as make_type installs it: the tp_new slot and the parameters
// it publishes as the type's signature (made by frame::constructor, typed.hpp).
struct CtorDef {
    newfunc tp_new = nullptr;
    const Param* params = nullptr;
};

struct TypeSpec {
    const char* name;  // short name, "AtomicCounter"
    const char* doc;
    int basicsize;
    unsigned flags;  // extra Py_TPFLAGS_* (BASETYPE, HAVE_GC)
    PyType_Slot* slots;  // dealloc, new, traverse, ... terminated by {0, nullptr}
    const MethodDef* methods;  // terminated by an entry without name; may be null
    const FunctionDef* statics = nullptr;  // static methods, the same way
    PyTypeObject* base = nullptr;
    // Constructor parameters as source text, "(initial_value=0)": published as
    // the type's __text_signature__ for inspect and stub checkers; __doc__
    // stays `doc` exactly.
    const char* signature = nullptr;
    // The constructor (tp_new); its parameters give the signature when
    // `signature` is not set.
    CtorDef ctor = {};
    // Subscriptable as list is, FastRedBlackTree[MemoryBlock]: a class method
    // __class_getitem__ that makes a types.GenericAlias (for annotations; the
    // instances do not change).
    bool generic = false;
};

// The __class_getitem__ of a generic type: the interpreter's own function, the
// one list and dict have.
inline PyMethodDef generic_alias_def = {
    "__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
    "__class_getitem__($cls, item, /)\n--\n\n"
    "Return types.GenericAlias(cls, item): the class subscripted for annotations, as list[int] is."};

// Create an extension type of `module`, install its methods and the pickling
// refusal, bind it in the module and return it (a new reference).
inline PyTypeObject* make_type(PyObject* module, const TypeSpec& ts) {
    Ref full = check(PyUnicode_FromFormat("%U.%s", module_name(module), ts.name));
    const char* fullname = PyUnicode_AsUTF8(full.get());  // the type copies it
    if (!fullname) throw_error();
    int nslots = 0;
    while (ts.slots && ts.slots[nslots].slot) ++nslots;
    PyType_Slot slots[32];
    int k = 0;
    for (int i = 0; i < nslots && k < 29; ++i) slots[k++] = ts.slots[i];
    if (ts.ctor.tp_new) slots[k++] = {Py_tp_new, (void*)ts.ctor.tp_new};
    Ref doc;
    if (ts.signature || ts.ctor.params) {
        Ref sig = ts.signature ? from_str(ts.signature) : detail::params_text(ts.ctor.params, false);
        doc = check(PyUnicode_FromFormat("%s%U\n--\n\n%s", ts.name, sig.get(), ts.doc ? ts.doc : ""));
        const char* d = PyUnicode_AsUTF8(doc.get());  // the type copies it
        if (!d) throw_error();
        slots[k++] = {Py_tp_doc, (void*)d};
    } else if (ts.doc) {
        slots[k++] = {Py_tp_doc, (void*)ts.doc};
    }
    slots[k] = {0, nullptr};
    // Types are immutable once made, like the interpreter's own: a method
    // found on an exact instance is then provably the native one.
    PyType_Spec spec = {fullname, ts.basicsize, 0, (unsigned)(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | ts.flags), slots};
    Ref bases;
    if (ts.base) bases = Ref::borrow(reinterpret_cast<PyObject*>(ts.base));
    Ref type = check(PyType_FromModuleAndSpec(module, &spec, bases.get()));
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    PyObject* mname = module_name(module);
    for (const FunctionDef* d = ts.statics; d && d->name; ++d)
        type_set(tp, d->name, make_static_method(*d, mname, ts.name));
    for (const MethodDef* d = ts.methods; d && d->name; ++d)
        type_set(tp, d->name, make_method(*d, mname, ts.name, tp));
    if (ts.generic) type_set(tp, generic_alias_def.ml_name, check(PyDescr_NewClassMethod(tp, &generic_alias_def)));
    try {
        for (const MethodDef& d : pickling_defs) type_set(tp, d.name, make_method(d, mname, ts.name, tp));
    } catch (const Error&) {
        // the text says what failed; the error that made it fail is its cause
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", ts.name);
        PyObject* exc = PyErr_GetRaisedException();
        if (exc && PyErr_GivenExceptionMatches(exc, PyExc_RuntimeError)) {
            PyException_SetContext(exc, Py_NewRef(cause));
            PyException_SetCause(exc, cause);
            PyErr_SetRaisedException(exc);
        } else {  // not even the RuntimeError could be made: the first error goes on
            Py_XDECREF(exc);
            PyErr_SetRaisedException(cause);
        }
        throw_error();
    }
    add(module, ts.name, type);
    detail::state().made_types.push_back(type.get());
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Bind another name of a type to the same object as `name` (aliases).
inline void alias(PyTypeObject* type, const char* alias_name, const char* name) {
    Ref v = getattr(reinterpret_cast<PyObject*>(type), name);
    type_set(type, alias_name, v);
}

// A plain Python class made in a module body: `type(name, (base,), ns)`,
// with the methods of `defs` in its namespace.
inline Ref make_class(PyObject* module, const char* name, const char* doc, const PlainMethodDef* defs,
                      PyObject* base = nullptr) {
    Ref ns = check(PyDict_New());
    check_status(PyDict_SetItemString(ns.get(), "__module__", module_name(module)));
    Ref qn = from_str(name);
    check_status(PyDict_SetItemString(ns.get(), "__qualname__", qn.get()));
    if (doc) {
        Ref d = from_str(doc);
        check_status(PyDict_SetItemString(ns.get(), "__doc__", d.get()));
    }
    for (; defs && defs->name; ++defs) {
        Ref f = make_plain_method(*defs, module_name(module), name);
        check_status(PyDict_SetItemString(ns.get(), defs->name, f.get()));
    }
    Ref bases = check(PyTuple_Pack(1, base ? base : reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), qn.get(), bases.get(), ns.get());
}

// ---------------------------------------------------------------- module globals

// A module global looked up at call time, as Python code would: the
// module's namespace, then the builtins; NameError when neither has it.
inline Ref global(PyObject* module, PyObject* name) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v) {
        if (PyErr_Occurred()) throw_error();
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw_error();
        }
    }
    return Ref::borrow(v);
}

// The same, in this extension's own module.
inline Ref global(PyObject* name) { return global(this_module(), name); }

}  // namespace frame

#include "lock.hpp"

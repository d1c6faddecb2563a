// Callable objects for every Python-visible function and method of a module.
//
// A function is declared once, as a table entry: its name, its parameters
// (names, annotations, default texts), its result annotation, its docstring
// and the typed body that runs after binding. The frame turns each entry into
// a `native_method` (a method of an extension type, or of a plain Python class
// created in a module body) or a `native_function` (a module function or a
// static method). Both are vectorcall objects, carry `__name__`,
// `__qualname__`, `__module__`, `__doc__`, `__annotations__` and
// `__text_signature__`, and bind their arguments with the package's exact
// TypeError texts, without allocating on the success path.
//
// The way an entry is called follows from the table it sits in, and each kind
// of table has its own type, so an entry cannot be registered the wrong way
// (passing one kind of table where another is expected does not compile):
//   MethodDef       body(self, args): method of an extension type (make_type's
//                   `.methods`); `self` is checked to be an instance of the
//                   owning type and is not counted in messages.
//   PlainMethodDef  body(nullptr, args): method of a plain Python class
//                   (make_class); `self` is the first parameter and is counted,
//                   as in ordinary Python.
//   FunctionDef     body(module, args): module-level function (add_functions),
//                   or body(nullptr, args): static method of an extension type
//                   (make_type's `.statics`).
//
// The metadata attributes behave as those of a Python function: `__name__`
// and `__qualname__` only ever hold a str and cannot be deleted;
// `__module__` and `__doc__` take any value, and read None once deleted.
//
// Errors raised by binding or by the body get a traceback entry named
// "<module>.<qualname>" (the names given at creation) in the module's source
// path (see traceback()).
#pragma once

#include "object.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <source_location>
#include <vector>

namespace frame {

inline constexpr int kMaxParams = 12;

// How a parameter's default is given: by its source text, or as a native
// value whose repr is also its text (typed.hpp).
enum class DefaultKind : uint8_t { None, Int, UInt, Float, Bool };

struct Param {
    const char* name = nullptr;
    const char* annotation = nullptr;  // type name as a string, or none
    const char* dflt = nullptr;        // default as source text, or none
    DefaultKind kind = DefaultKind::None;  // the native default, if any
    int64_t ival = 0;
    uint64_t uval = 0;
    double fval = 0.0;

    constexpr bool required() const noexcept { return !dflt && kind == DefaultKind::None; }
};

// The bound arguments: slot i holds the borrowed argument of parameter i, or
// null when it was left out (its default applies).
struct Args {
    PyObject* const* slot;
    const Param* params = nullptr;  // the entry's parameters
    PyObject* operator[](int i) const noexcept { return slot[i]; }
    bool given(int i) const noexcept { return slot[i] != nullptr; }
    PyObject* get_or(int i, PyObject* dflt) const noexcept { return slot[i] ? slot[i] : dflt; }
};

using Body = PyObject* (*)(PyObject* self, Args a);

namespace detail {
// How a callable binds; fixed by the table type its entry was declared in.
enum class Kind : uint8_t { Method, PyMethod, Function, Static };

template <Kind K>
struct Def {
    const char* name = nullptr;
    Body body = nullptr;
    Param params[kMaxParams] = {};
    const char* ret = nullptr;  // result annotation, or none
    const char* doc = nullptr;
    int line = 0;  // source line for traceback entries
};
}  // namespace detail

// Tables are arrays of one of these, terminated by an entry without name.
using MethodDef = detail::Def<detail::Kind::Method>;         // extension-type methods
using PlainMethodDef = detail::Def<detail::Kind::PyMethod>;  // methods of make_class classes
using FunctionDef = detail::Def<detail::Kind::Function>;     // module functions, static methods

// ---------------------------------------------------------------- errors

namespace detail {
inline const char*& source_path() {
    static const char* p = "src/orvane";
    return p;
}
inline PyObject*& module_globals() {
    static PyObject* g = nullptr;
    return g;
}
}  // namespace detail

// Add a traceback entry "funcname" at `line` of the module's source path to
// the exception being raised. Never fails: on trouble the entry is skipped.
inline void traceback(const char* funcname, int line) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(detail::source_path(), funcname, line);
    PyFrameObject* frame = nullptr;
    if (code) {
        PyObject* globals = detail::module_globals();
        Ref tmp;
        if (!globals) {
            tmp = Ref::steal(PyDict_New());
            globals = tmp.get();
        }
        if (globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

// The Python error for the C++ exception being handled: a frame::Error has
// set it already; std::bad_alloc is MemoryError; anything else SystemError.
inline void set_error_from_current() noexcept {
    try {
        throw;
    } catch (const Error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "unexpected native exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected native exception");
    }
}

// Turn whatever a body threw into a set Python exception with a traceback
// entry. Called from catch blocks only.
inline void translate_exception(const char* funcname, int line) noexcept {
    set_error_from_current();
    traceback(funcname, line);
}

// ---------------------------------------------------------------- recursion accounting

// One native entry's share of the interpreter's recursion accounting, taken
// as the interpreter's own C functions take it. A chain of native calls that
// never passes through Python code (a method calling another through a bound
// method, functools.partial, a subclass hook, an argument's __index__) then
// ends in RecursionError "Stack overflow (used N kB) <where>" instead of
// running off the C stack. Every entry point of the frame opens one before
// anything else: the function objects' vectorcall, constructors, and the
// slot and property boundaries below. A scope that cannot be entered throws
// with the RecursionError set; nothing has been done then.
class RecursionScope {
  public:
    explicit RecursionScope(const char* where) {
        if (Py_EnterRecursiveCall(where)) [[unlikely]]
            throw_error();
    }
    ~RecursionScope() { Py_LeaveRecursiveCall(); }
    RecursionScope(const RecursionScope&) = delete;
    RecursionScope& operator=(const RecursionScope&) = delete;
};

// Run `f` as an entry point: any error leaves with a traceback entry and the
// failure value `fail`.
template <class R, class F>
inline R boundary(const char* funcname, int line, R fail, F&& f) noexcept {
    try {
        RecursionScope depth(" while calling a native function");
        return f();
    } catch (...) {
        translate_exception(funcname, line);
        return fail;
    }
}

namespace detail {

inline const char* slot_name(int slot) {
    switch (slot) {
        case Py_tp_repr: return "__repr__";
        case Py_tp_str: return "__str__";
        case Py_tp_hash: return "__hash__";
        case Py_tp_iter: return "__iter__";
        case Py_tp_iternext: return "__next__";
        case Py_mp_length:
        case Py_sq_length: return "__len__";
        case Py_nb_bool: return "__bool__";
        default: return "__slot__";
    }
}
// The text a RecursionError raised on entering slot `slot` ends with.
constexpr const char* slot_where(int slot) {
    switch (slot) {
        case Py_tp_repr: return " while calling __repr__";
        case Py_tp_str: return " while calling __str__";
        case Py_tp_hash: return " while calling __hash__";
        case Py_tp_iter: return " while calling __iter__";
        case Py_tp_iternext: return " while calling __next__";
        case Py_mp_length:
        case Py_sq_length: return " while calling __len__";
        case Py_nb_bool: return " while calling __bool__";
        default: return " while calling a native slot";
    }
}
inline const char* accessor_where(const char* accessor) {
    if (std::strcmp(accessor, "__get__") == 0) return " while calling __get__";
    if (std::strcmp(accessor, "__set__") == 0) return " while calling __set__";
    return " while calling __del__";
}

// The type that installed `fn` as slot `slot`: found from `type` (a subclass
// may inherit the slot, or reach it through super()), the topmost base
// still holding the same function.
inline PyTypeObject* slot_owner(PyTypeObject* type, int slot, void* fn) {
    PyTypeObject* owner = type;
    while (owner && PyType_GetSlot(owner, slot) != fn) owner = owner->tp_base;
    if (!owner) return type;
    while (owner->tp_base && PyType_GetSlot(owner->tp_base, slot) == fn) owner = owner->tp_base;
    return owner;
}

// The type whose property table holds `closure`, and that property.
inline const PyGetSetDef* getset_owner(PyTypeObject* type, void* closure, PyTypeObject** owner) {
    for (PyTypeObject* t = type; t; t = t->tp_base) {
        for (const PyGetSetDef* g = t->tp_getset; g && g->name; ++g) {
            if (g->closure == closure) {
                *owner = t;
                return g;
            }
        }
    }
    return nullptr;
}

}  // namespace detail

// `boundary` for the slot function `Fn` installed as type slot `Slot`
// (Py_tp_repr, Py_sq_length, ...): the traceback entry is named
// "<module>.<Type>.<dunder>" after the type that installed it, at the line
// of the call.
template <auto Fn, int Slot, class R, class F>
inline R slot_boundary(PyObject* self, R fail, F&& f,
                       std::source_location where = std::source_location::current()) noexcept {
    try {
        RecursionScope depth(detail::slot_where(Slot));
        return f();
    } catch (...) {
        char tb[300];
        PyTypeObject* owner = detail::slot_owner(Py_TYPE(self), Slot, reinterpret_cast<void*>(Fn));
        PyOS_snprintf(tb, sizeof tb, "%s.%s", owner->tp_name, detail::slot_name(Slot));
        translate_exception(tb, static_cast<int>(where.line()));
        return fail;
    }
}

// `boundary` for a property accessor whose PyGetSetDef closure is
// `closure`: the entry is named "<module>.<Type>.<property>.<accessor>"
// ("__get__", "__set__", "__del__") at `line` (the property's declaration).
template <class R, class F>
inline R getset_boundary(PyObject* self, void* closure, const char* accessor, int line, R fail, F&& f) noexcept {
    try {
        RecursionScope depth(detail::accessor_where(accessor));
        return f();
    } catch (...) {
        char tb[300];
        PyTypeObject* owner = Py_TYPE(self);
        const PyGetSetDef* g = detail::getset_owner(Py_TYPE(self), closure, &owner);
        PyOS_snprintf(tb, sizeof tb, "%s.%s.%s", owner->tp_name, g ? g->name : "?", accessor);
        translate_exception(tb, line);
        return fail;
    }
}

// Entries for slot and property functions written the C API's way (a new
// reference, or null with the error set): each runs inside the boundary
// above, so it takes its part in the recursion accounting and its errors get
// their traceback entry.
//
//     {Py_tp_repr, (void*)frame::repr_slot<AtomicCounter_repr>},
//     {"total_allocations", frame::getter<stat_get>, frame::setter<stat_set>, doc, closure},
template <PyObject* (*F)(PyObject*)>
PyObject* repr_slot(PyObject* self) noexcept {
    return slot_boundary<repr_slot<F>, Py_tp_repr>(self, (PyObject*)nullptr, [&] { return check(F(self)).release(); });
}
template <PyObject* (*G)(PyObject*, void*)>
PyObject* getter(PyObject* self, void* closure) noexcept {
    return getset_boundary(self, closure, "__get__", 0, (PyObject*)nullptr,
                           [&] { return check(G(self, closure)).release(); });
}
template <int (*S)(PyObject*, PyObject*, void*)>
int setter(PyObject* self, PyObject* value, void* closure) noexcept {
    return getset_boundary(self, closure, value ? "__set__" : "__del__", 0, -1, [&] {
        check_status(S(self, value, closure));
        return 0;
    });
}

// ---------------------------------------------------------------- binding

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[noreturn]] inline void raise_arg_count(const char* fname, Py_ssize_t nmin, Py_ssize_t nmax, Py_ssize_t given) {
    const char* which;
    Py_ssize_t expected;
    if (given < nmin) {
        expected = nmin;
        which = "at least";
    } else {
        expected = nmax;
        which = "at most";
    }
    if (nmin == nmax) which = "exactly";
    raisef(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname, which, expected,
           expected == 1 ? "" : "s", given);
}

namespace detail {

inline bool name_equals(PyObject* key, PyObject* name) {
    if (key == name) return true;
    return PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0;
}

// The interned parameter names of one signature.
struct Names {
    PyObject* names[kMaxParams] = {};
    int n = 0;
    int nreq = 0;
};

// Bind keywords (given as a name/value source) into `slots` after `nargs`
// positional arguments have been placed. `KW` yields (key, value) pairs.
template <class KW>
inline void bind_keywords(const char* fname, const Names& sig, Py_ssize_t nargs, Py_ssize_t nkw, KW&& kw_at,
                          PyObject** slots) {
    // Parameters after the positional ones, in order: a required one that no
    // keyword names is reported as missing at its own position.
    Py_ssize_t left = nkw;
    for (int i = (int)nargs; i < sig.n; ++i) {
        PyObject* found = nullptr;
        for (Py_ssize_t k = 0; k < nkw && left > 0; ++k) {
            auto [key, value] = kw_at(k);
            if (key == sig.names[i]) {
                found = value;
                break;
            }
        }
        if (!found && left > 0) {
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                auto [key, value] = kw_at(k);
                if (PyUnicode_Check(key) && PyUnicode_Compare(key, sig.names[i]) == 0) {
                    found = value;
                    break;
                }
            }
        }
        if (found) {
            slots[i] = found;
            --left;
        } else if (i < sig.nreq) {
            raise_arg_count(fname, sig.nreq, sig.n, i);
        }
    }
    if (left == 0) return;
    // The keyword the search above took for parameter i (it ran to the end:
    // some keyword was left over all along).
    auto taken_for = [&](int i) -> Py_ssize_t {
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (kw_at(k).first == sig.names[i]) return k;
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (name_equals(kw_at(k).first, sig.names[i])) return k;
        return -1;
    };
    // Some keyword names no parameter after the positional ones, or names
    // one that another keyword equal to it as text has given (a str subclass
    // key beside the plain one: both reach here).
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        auto [key, value] = kw_at(k);
        (void)value;
        if (!PyUnicode_Check(key)) raisef(PyExc_TypeError, "%.200s() keywords must be strings", fname);
        int match = -1;
        for (int i = 0; i < sig.n; ++i)
            if (name_equals(key, sig.names[i])) {
                match = i;
                break;
            }
        if (match < 0) raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        if (match < nargs || taken_for(match) != k)
            raisef(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
    }
}

}  // namespace detail

// Bind vectorcall arguments.
inline void bind_vector(const char* fname, const detail::Names& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** slots) {
    if (nargs > sig.n) raise_arg_count(fname, sig.nreq, sig.n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    for (Py_ssize_t i = nargs; i < sig.n; ++i) slots[i] = nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs < sig.nreq) raise_arg_count(fname, sig.nreq, sig.n, nargs);
        return;
    }
    detail::bind_keywords(
        fname, sig, nargs, nkw,
        [&](Py_ssize_t k) { return std::pair<PyObject*, PyObject*>(PyTuple_GET_ITEM(kwnames, k), args[nargs + k]); },
        slots);
}

// Bind a tuple and a keyword dict (constructors called through tp_new).
inline void bind_tuple(const char* fname, const detail::Names& sig, PyObject* args, PyObject* kwargs,
                       PyObject** slots) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > sig.n) raise_arg_count(fname, sig.nreq, sig.n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    for (Py_ssize_t i = nargs; i < sig.n; ++i) slots[i] = nullptr;
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) {
        if (nargs < sig.nreq) raise_arg_count(fname, sig.nreq, sig.n, nargs);
        return;
    }
    // a dict's items by index: walk it once into an array, on the stack for
    // up to 64 keywords; more (which no signature has: the call fails) get
    // one made for the call, so that they bind and fail the same way
    PyObject* small_keys[64];
    PyObject* small_values[64];
    std::vector<PyObject*> big;
    PyObject** keys = small_keys;
    PyObject** values = small_values;
    if (nkw > 64) {
        big.resize(2 * static_cast<size_t>(nkw));
        keys = big.data();
        values = big.data() + nkw;
    }
    Py_ssize_t pos = 0, j = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v) && j < nkw) {
        keys[j] = k;
        values[j] = v;
        ++j;
    }
    detail::bind_keywords(
        fname, sig, nargs, j, [&](Py_ssize_t i) { return std::pair<PyObject*, PyObject*>(keys[i], values[i]); },
        slots);
}

// A function without parameters given keywords: the first keyword is reported.
inline void reject_keywords(const char* fname, PyObject* kwnames) {
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) return;
    PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
    if (!PyUnicode_Check(key)) raisef(PyExc_TypeError, "%.200s() keywords must be strings", fname);
    raisef(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
}

// ---------------------------------------------------------------- objects

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // the entry, copied at creation (fixed for the object's life)
    Body body;
    const char* cname;      // the entry's name, for binding messages
    const Param* params;    // the entry's parameters (static storage)
    const char* ret;        // result annotation, or none
    int line;               // line of traceback entries
    detail::Kind kind;
    PyObject* self;         // module (module functions), or null
    PyTypeObject* owner;    // owning type of an extension-type method
    // the attributes: name and qualname always a str; the others any object
    // or null (read as None)
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* annotations;  // dict, made on first use
    PyObject* dict;         // instance attributes
    PyObject* weakrefs;
    PyObject* where_obj;    // str " while calling <module>.<qualname>"
    const char* where;      // its UTF-8 text, for the RecursionError of a too deep chain
    const char* tbname;     // "<module>.<qualname>" within it, for traceback entries
    detail::Names sig;
};

namespace detail {

inline PyTypeObject*& method_type() {
    static PyTypeObject* t = nullptr;
    return t;
}
inline PyTypeObject*& function_type() {
    static PyTypeObject* t = nullptr;
    return t;
}

inline FunctionObject* as_func(PyObject* o) noexcept { return reinterpret_cast<FunctionObject*>(o); }

inline PyObject* func_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = as_func(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* self = f->self;
    PyObject* slots[kMaxParams];
    try {
        RecursionScope depth(f->where);
        if (f->kind == Kind::Method) {
            if (nargs < 1) {
                // called on the class without an instance
                raisef(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
            }
            self = args[0];
            if (!PyObject_TypeCheck(self, f->owner)) {
                Ref tn = type_name(self);
                raisef(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100U' object",
                       f->name, f->owner->tp_name, tn.get());
            }
            // an instance whose constructor has not succeeded (object.hpp)
            require_ready(self);
            ++args;
            --nargs;
        }
        if (f->sig.n == 0) {
            if (nargs != 0) raise_arg_count(f->cname, 0, 0, nargs);
            reject_keywords(f->cname, kwnames);
        } else if (!kwnames && nargs >= f->sig.nreq && nargs <= f->sig.n) {
            for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
            for (Py_ssize_t i = nargs; i < f->sig.n; ++i) slots[i] = nullptr;
        } else {
            bind_vector(f->cname, f->sig, args, nargs, kwnames, slots);
        }
        PyObject* r = f->body(self, Args{slots, f->params});
        return r;
    } catch (...) {
        translate_exception(f->tbname, f->line);
        return nullptr;
    }
}

inline int func_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* f = as_func(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(f->self);
    Py_VISIT(f->owner);
    Py_VISIT(f->name);  // a str subclass instance can refer back
    Py_VISIT(f->qualname);
    Py_VISIT(f->module_name);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}
// Breaks cycles and leaves an object that still works: the collector may
// clear an object that a finalizer or a weak reference callback then calls.
// The module and the owning type are kept, as the interpreter's own built-in
// functions keep theirs (their own clearing breaks any cycle through them);
// the names become the empty string, which refers to nothing.
inline int func_clear(PyObject* o) {
    auto* f = as_func(o);
    PyObject* empty = Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR);  // immortal
    if (f->name != empty) Py_SETREF(f->name, Py_NewRef(empty));
    if (f->qualname != empty) Py_SETREF(f->qualname, Py_NewRef(empty));
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}
inline void func_dealloc(PyObject* o) {
    auto* f = as_func(o);
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    if (f->weakrefs) PyObject_ClearWeakRefs(o);
    Py_CLEAR(f->self);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->where_obj);
    for (int i = 0; i < f->sig.n; ++i) Py_CLEAR(f->sig.names[i]);
    tp->tp_free(o);
    Py_DECREF(tp);
}

inline PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
inline PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

inline PyObject* func_repr(PyObject* o) {
    return PyUnicode_FromFormat("<native function %U at %p>", as_func(o)->qualname, o);
}

// __name__ and __qualname__: a str (a subclass too) and never deleted, the
// rule of Python functions, so every use may take them as text.
inline int set_str_attr(PyObject*& slot, PyObject* v, const char* what) {
    if (!v || !PyUnicode_Check(v)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(slot, Py_NewRef(v));
    return 0;
}
inline PyObject* get_name(PyObject* o, void*) { return Py_NewRef(as_func(o)->name); }
inline int set_name(PyObject* o, PyObject* v, void*) { return set_str_attr(as_func(o)->name, v, "__name__"); }
inline PyObject* get_qualname(PyObject* o, void*) { return Py_NewRef(as_func(o)->qualname); }
inline int set_qualname(PyObject* o, PyObject* v, void*) {
    return set_str_attr(as_func(o)->qualname, v, "__qualname__");
}
// __module__ and __doc__: any value; deleting leaves None.
inline PyObject* get_module(PyObject* o, void*) {
    PyObject* v = as_func(o)->module_name;
    return Py_NewRef(v ? v : Py_None);
}
inline int set_module(PyObject* o, PyObject* v, void*) {
    Py_XSETREF(as_func(o)->module_name, Py_XNewRef(v));
    return 0;
}
// `__module__` is read and written through the object's own getattro and
// setattro, not a descriptor: a descriptor of that name in the type's
// namespace would be what the type itself reports as its `__module__`.
inline bool is_module_attr(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "__module__");
}
inline PyObject* func_getattro(PyObject* o, PyObject* name) {
    if (is_module_attr(name)) return get_module(o, nullptr);
    return PyObject_GenericGetAttr(o, name);
}
inline int func_setattro(PyObject* o, PyObject* name, PyObject* v) {
    if (is_module_attr(name)) return set_module(o, v, nullptr);
    return PyObject_GenericSetAttr(o, name, v);
}
inline PyObject* get_doc(PyObject* o, void*) {
    PyObject* v = as_func(o)->doc;
    return Py_NewRef(v ? v : Py_None);
}
inline int set_doc(PyObject* o, PyObject* v, void*) {
    Py_XSETREF(as_func(o)->doc, Py_XNewRef(v));
    return 0;
}

inline PyObject* get_annotations(PyObject* o, void*) {
    auto* f = as_func(o);
    if (!f->annotations) {
        PyObject* d = PyDict_New();
        if (!d) return nullptr;
        for (int i = 0; i < kMaxParams && f->params[i].name; ++i) {
            if (!f->params[i].annotation) continue;
            PyObject* v = PyUnicode_FromString(f->params[i].annotation);
            if (!v || PyDict_SetItemString(d, f->params[i].name, v) < 0) {
                Py_XDECREF(v);
                Py_DECREF(d);
                return nullptr;
            }
            Py_DECREF(v);
        }
        if (f->ret) {
            PyObject* v = PyUnicode_FromString(f->ret);
            if (!v || PyDict_SetItemString(d, "return", v) < 0) {
                Py_XDECREF(v);
                Py_DECREF(d);
                return nullptr;
            }
            Py_DECREF(v);
        }
        f->annotations = d;
    }
    return Py_NewRef(f->annotations);
}
inline int set_annotations(PyObject* o, PyObject* v, void*) {
    auto* f = as_func(o);
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(v));
    return 0;
}
// "name" or "name=default" (a native default shows as its repr).
inline PyObject* param_text(const Param& p) {
    switch (p.kind) {
        case DefaultKind::Int: return PyUnicode_FromFormat("%s=%lld", p.name, (long long)p.ival);
        case DefaultKind::UInt: return PyUnicode_FromFormat("%s=%llu", p.name, (unsigned long long)p.uval);
        case DefaultKind::Bool: return PyUnicode_FromFormat("%s=%s", p.name, p.ival ? "True" : "False");
        case DefaultKind::Float: {
            char* r = PyOS_double_to_string(p.fval, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!r) return nullptr;
            PyObject* s = PyUnicode_FromFormat("%s=%s", p.name, r);
            PyMem_Free(r);
            return s;
        }
        case DefaultKind::None: break;
    }
    if (p.dflt) return PyUnicode_FromFormat("%s=%s", p.name, p.dflt);
    return PyUnicode_FromString(p.name);
}

// "($self, a, b=1)" for methods, "(a, b=1)" otherwise; a new reference, or
// null with an exception set.
inline PyObject* signature_text(const Param* params, bool method) {
    PyObject* parts = PyList_New(0);
    if (!parts) return nullptr;
    auto add = [&](PyObject* s) {
        if (!s) return false;
        int r = PyList_Append(parts, s);
        Py_DECREF(s);
        return r == 0;
    };
    bool ok = true;
    if (method) ok = add(PyUnicode_FromString("$self"));
    for (int i = 0; ok && i < kMaxParams && params[i].name; ++i) ok = add(param_text(params[i]));
    PyObject* r = nullptr;
    if (ok) {
        PyObject* sep = PyUnicode_FromString(", ");
        PyObject* joined = sep ? PyUnicode_Join(sep, parts) : nullptr;
        Py_XDECREF(sep);
        if (joined) r = PyUnicode_FromFormat("(%U)", joined);
        Py_XDECREF(joined);
    }
    Py_DECREF(parts);
    return r;
}
inline Ref params_text(const Param* params, bool method) { return check(signature_text(params, method)); }

inline PyObject* get_text_signature(PyObject* o, void*) {
    auto* f = as_func(o);
    return signature_text(f->params, f->kind == Kind::Method);
}
inline PyObject* get_self(PyObject* o, void*) {
    auto* f = as_func(o);
    return Py_NewRef(f->self ? f->self : Py_None);
}
inline PyObject* func_reduce(PyObject* o, PyObject*) {
    // functions pickle by reference, like the interpreter's own
    return Py_NewRef(as_func(o)->qualname);
}

inline PyMemberDef func_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
inline PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__self__", get_self, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
inline PyMethodDef func_methods[] = {{"__reduce__", func_reduce, METH_NOARGS, nullptr},
                                     {nullptr, nullptr, 0, nullptr}};

inline PyTypeObject* make_function_type(const char* name, bool binds) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void*)func_dealloc},
        {Py_tp_traverse, (void*)func_traverse},
        {Py_tp_clear, (void*)func_clear},
        {Py_tp_call, (void*)PyVectorcall_Call},
        {Py_tp_descr_get, (void*)(binds ? method_descr_get : function_descr_get)},
        {Py_tp_repr, (void*)func_repr},
        {Py_tp_getattro, (void*)func_getattro},
        {Py_tp_setattro, (void*)func_setattro},
        {Py_tp_members, (void*)func_members},
        {Py_tp_getset, (void*)func_getset},
        {Py_tp_methods, (void*)func_methods},
        {0, nullptr}};
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (binds) flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
    PyType_Spec spec = {name, (int)sizeof(FunctionObject), 0, flags, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Create the callable for `def`, bound as `kind`. `self` is the module
// (module functions) or null, `owner` the extension type of a method,
// `qual_prefix` the class name for methods ("AtomicCounter") or null,
// `module_name` the dotted module name.
template <Kind K>
inline Ref make_function(const Def<K>& def, Kind kind, PyObject* module_name, const char* qual_prefix,
                         PyObject* self, PyTypeObject* owner) {
    bool binds = kind == Kind::Method || kind == Kind::PyMethod;
    PyTypeObject* tp = binds ? method_type() : function_type();
    Ref qualname = qual_prefix ? check(PyUnicode_FromFormat("%s.%s", qual_prefix, def.name)) : from_str(def.name);
    constexpr const char prefix[] = " while calling ";
    Ref where = check(PyUnicode_FromFormat("%s%U.%U", prefix, module_name, qualname.get()));
    const char* wh = PyUnicode_AsUTF8(where.get());
    if (!wh) throw_error();
    Ref name = check(PyUnicode_InternFromString(def.name));
    Ref doc = def.doc ? from_str(def.doc) : none();
    auto* f = reinterpret_cast<FunctionObject*>(PyObject_GC_New(FunctionObject, tp));
    if (!f) throw_error();
    f->vectorcall = func_vectorcall;
    f->body = def.body;
    f->cname = def.name;
    f->params = def.params;
    f->ret = def.ret;
    f->line = def.line;
    f->kind = kind;
    f->self = Py_XNewRef(self);
    f->owner = reinterpret_cast<PyTypeObject*>(Py_XNewRef(reinterpret_cast<PyObject*>(owner)));
    f->name = name.release();
    f->qualname = qualname.release();
    f->module_name = Py_NewRef(module_name);
    f->doc = doc.release();
    f->annotations = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->where_obj = where.release();
    f->where = wh;
    f->tbname = wh + (sizeof prefix - 1);
    f->sig = {};
    Ref guard = Ref::steal(reinterpret_cast<PyObject*>(f));
    int n = 0, nreq = 0;
    while (n < kMaxParams && def.params[n].name) {
        PyObject* s = PyUnicode_InternFromString(def.params[n].name);
        if (!s) throw_error();
        f->sig.names[n] = s;
        f->sig.n = ++n;
        if (def.params[n - 1].required()) nreq = n;
    }
    f->sig.nreq = nreq;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return guard;
}

}  // namespace detail

// The callables of each kind of table entry. `module_name` is the dotted
// module name, `cls` the short name of the owning class.
inline Ref make_method(const MethodDef& def, PyObject* module_name, const char* cls, PyTypeObject* owner) {
    return detail::make_function(def, detail::Kind::Method, module_name, cls, nullptr, owner);
}
inline Ref make_plain_method(const PlainMethodDef& def, PyObject* module_name, const char* cls) {
    return detail::make_function(def, detail::Kind::PyMethod, module_name, cls, nullptr, nullptr);
}
inline Ref make_module_function(const FunctionDef& def, PyObject* module) {
    PyObject* mname = PyModule_GetNameObject(module);
    if (!mname) throw_error();
    Ref keep = Ref::steal(mname);
    return detail::make_function(def, detail::Kind::Function, mname, nullptr, module, nullptr);
}
inline Ref make_static_method(const FunctionDef& def, PyObject* module_name, const char* cls) {
    return detail::make_function(def, detail::Kind::Static, module_name, cls, nullptr, nullptr);
}

inline void init_function_types() {
    if (!detail::method_type()) {
        detail::method_type() = detail::make_function_type("orvane.native_method", true);
        if (!detail::method_type()) throw_error();
    }
    if (!detail::function_type()) {
        detail::function_type() = detail::make_function_type("orvane.native_function", false);
        if (!detail::function_type()) throw_error();
    }
}

// Wrap a typed body as a `Body`: `R f(T* self, Args)` for extension-type
// methods, where R is Ref.
template <class T, Ref (*F)(T*, Args)>
inline PyObject* body(PyObject* self, Args a) {
    return F(reinterpret_cast<T*>(self), a).release();
}
// The same for module functions, static methods and plain-class methods:
// `Ref f(PyObject* module_or_null, Args)`.
template <Ref (*F)(PyObject*, Args)>
inline PyObject* fn(PyObject* self, Args a) {
    return F(self, a).release();
}

}  // namespace frame

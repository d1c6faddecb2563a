// Owning references and the one error channel of the frame.
//
// Ownership rules:
//  * `Ref` owns exactly one strong reference (or nothing). Build one with
//    `Ref::steal(p)` for a new reference a C API call returned to you, or
//    `Ref::borrow(p)` to take an extra reference to something you only see.
//    `check(p)` is `steal` for API calls that return null on error.
//  * A raw `PyObject*` parameter or field read is always borrowed unless the
//    name of the function says otherwise (`release()` hands ownership back).
//  * A Python error is reported by throwing `frame::Error`: the exception
//    object itself is already set in the thread state. Every function that
//    the interpreter calls catches it at its boundary (see function.hpp and
//    module.hpp), adds a traceback entry and returns the failure value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <utility>

namespace frame {

// "A Python exception is set": the only C++ exception the frame throws.
struct Error {};

[[noreturn]] inline void throw_error() { throw Error{}; }

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Replace the held reference (stealing `p`); the old one is released last,
    // so a destructor that runs Python code sees a consistent owner.
    void reset(PyObject* p = nullptr) noexcept {
        PyObject* old = std::exchange(p_, p);
        Py_XDECREF(old);
    }

  private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Steal a new reference returned by the C API, throwing when it is null.
inline Ref check(PyObject* p) {
    if (!p) throw_error();
    return Ref::steal(p);
}
// For C API calls answering -1 on error.
inline int check_int(int r) {
    if (r == -1 && PyErr_Occurred()) throw_error();
    return r;
}
inline void check_status(int r) {
    if (r < 0) throw_error();
}

[[noreturn]] inline void raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    throw_error();
}
template <class... A>
[[noreturn]] inline void raisef(PyObject* type, const char* fmt, A... args) {
    PyErr_Format(type, fmt, args...);
    throw_error();
}

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref from_i64(int64_t v) { return check(PyLong_FromLongLong(v)); }
inline Ref from_u64(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
inline Ref from_f64(double v) { return check(PyFloat_FromDouble(v)); }
inline Ref from_str(const char* s) { return check(PyUnicode_FromString(s)); }

// Attribute and call shorthands that throw on error.
inline Ref getattr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }
inline Ref getattr(PyObject* o, const char* name) { return check(PyObject_GetAttrString(o, name)); }
inline void setattr(PyObject* o, PyObject* name, PyObject* v) { check_status(PyObject_SetAttr(o, name, v)); }
inline void setattr(PyObject* o, const char* name, PyObject* v) {
    check_status(PyObject_SetAttrString(o, name, v));
}
inline bool truth(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    int r = PyObject_IsTrue(o);
    if (r < 0) throw_error();
    return r != 0;
}

// obj.name(*args) through the vectorcall method protocol; `name` interned.
template <class... A>
inline Ref call_method(PyObject* obj, PyObject* name, A... args) {
    PyObject* argv[] = {obj, args...};
    return check(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}
template <class... A>
inline Ref call(PyObject* callable, A... args) {
    if constexpr (sizeof...(A) == 0) {
        return check(PyObject_CallNoArgs(callable));
    } else {
        PyObject* argv[] = {nullptr, args...};
        return check(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
    }
}

}  // namespace frame

// Conversions between Python objects and native values, with the package's
// fixed error texts. Every function throws frame::Error with the exception set.
//
//  to_i64      int, or anything whose type has __int__ (a float truncates toward zero)
//  to_u64      the same; negative -> "can't convert negative value to uint64_t"
//  to_i32      the same; outside the range -> "value too large to convert to <ctype>"
//  to_u32      the same; negative -> "can't convert negative value to uint32_t"
//  to_f64      as float() converts (float, int, __float__, __index__)
//  to_bool     truth value
//  exact_int   the rule for parameters annotated `int`
//  int_result  the rule for results declared `int`
//  len_result  the rule for a Python-level `__len__` result
// Values beyond 64 bits keep the interpreter's own OverflowError text.
#pragma once

#include "ref.hpp"

#include <climits>
#include <cmath>

namespace frame {

// The short name of an object's type ("str", "AtomicCounter"), for messages.
inline Ref type_name(PyObject* o) { return check(PyType_GetName(Py_TYPE(o))); }

// Objects that are not ints go through their type's __int__ slot; the result
// must be an int. Returns a new reference to an int.
inline Ref as_int_object(PyObject* o) {
    if (PyLong_Check(o)) return Ref::borrow(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) raise(PyExc_TypeError, "an integer is required");
    Ref r = check(nb->nb_int(o));
    if (!PyLong_Check(r.get()))
        raisef(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r.get())->tp_name);
    return r;
}

inline bool compact_value(PyObject* o, int64_t& out) {
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact((PyLongObject*)o)) {
        out = PyUnstable_Long_CompactValue((PyLongObject*)o);
        return true;
    }
    return false;
}

inline int64_t to_i64(PyObject* o) {
    int64_t v;
    if (compact_value(o, v)) return v;
    Ref n = as_int_object(o);
    long long r = PyLong_AsLongLong(n.get());
    if (r == -1 && PyErr_Occurred()) throw_error();
    return r;
}

inline uint64_t to_u64(PyObject* o) {
    int64_t v;
    if (compact_value(o, v)) {
        if (v < 0) raise(PyExc_OverflowError, "can't convert negative value to uint64_t");
        return static_cast<uint64_t>(v);
    }
    Ref n = as_int_object(o);
    if (PyLong_IsNegative(n.get()) == 1) raise(PyExc_OverflowError, "can't convert negative value to uint64_t");
    unsigned long long r = PyLong_AsUnsignedLongLong(n.get());
    if (r == (unsigned long long)-1 && PyErr_Occurred()) throw_error();
    return r;
}

// `ctype` names the native type in the overflow text: "int32_t" or "int".
inline int32_t to_i32(PyObject* o, const char* ctype = "int32_t") {
    int64_t v = to_i64(o);
    if (v < INT32_MIN || v > INT32_MAX) raisef(PyExc_OverflowError, "value too large to convert to %s", ctype);
    return static_cast<int32_t>(v);
}

inline uint32_t to_u32(PyObject* o) {
    int64_t v;
    if (!compact_value(o, v)) {
        Ref n = as_int_object(o);
        if (PyLong_IsNegative(n.get()) == 1)
            raise(PyExc_OverflowError, "can't convert negative value to uint32_t");
        v = to_i64(n.get());
    }
    if (v < 0) raise(PyExc_OverflowError, "can't convert negative value to uint32_t");
    if (v > static_cast<int64_t>(UINT32_MAX)) raise(PyExc_OverflowError, "value too large to convert to uint32_t");
    return static_cast<uint32_t>(v);
}

inline double to_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw_error();
    return d;
}

inline bool to_bool(PyObject* o) { return truth(o); }

[[noreturn]] inline void raise_arg_type(const char* argname, const char* expected, PyObject* got) {
    Ref tn = type_name(got);
    raisef(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)", argname, expected,
           tn.get());
}

// A parameter annotated `int`: an exact int passes, any other number goes
// through int(), anything else (None included) is a TypeError naming `argname`.
inline Ref exact_int(PyObject* o, const char* argname) {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    if (PyNumber_Check(o)) return check(PyNumber_Long(o));
    raise_arg_type(argname, "int", o);
}

// A parameter annotated `float`: the argument made a float by the
// interpreter's float conversion (a float, __float__, __index__), as to_f64
// converts it; text is not parsed, so a str, bytes or bytearray is that
// conversion's TypeError ("must be real number, not str").
inline Ref exact_float(PyObject* o) {
    if (PyFloat_CheckExact(o)) return Ref::borrow(o);
    return check(PyFloat_FromDouble(to_f64(o)));
}

// A result declared `int`: an exact int or None passes, a number goes through
// int(), anything else is "Expected int, got <type>".
inline Ref int_result(Ref r) {
    PyObject* o = r.get();
    if (PyLong_CheckExact(o) || o == Py_None) return r;
    if (PyNumber_Check(o)) return check(PyNumber_Long(o));
    Ref tn = type_name(o);
    raisef(PyExc_TypeError, "Expected %.200s, got %.200U", "int", tn.get());
}

// The result of a Python-level `__len__` as a length, by the interpreter's
// rules for a class's own `__len__`: the result through `__index__` (a
// TypeError for anything that is not an integer), ValueError "__len__()
// should return >= 0" for a negative one, OverflowError "cannot fit 'int'
// into an index-sized integer" beyond Py_ssize_t.
inline Py_ssize_t len_result(PyObject* r) {
    Ref n = check(PyNumber_Index(r));
    if (PyLong_IsNegative(n.get()) == 1) raise(PyExc_ValueError, "__len__() should return >= 0");
    Py_ssize_t len = PyNumber_AsSsize_t(n.get(), PyExc_OverflowError);
    if (len == -1 && PyErr_Occurred()) throw_error();
    return len;
}

// A parameter that must be an instance of `type` (exactly, or a subclass when
// `subclass_ok`), with None allowed when `none_ok`.
inline void check_arg_type(PyObject* o, PyTypeObject* type, const char* argname, bool none_ok,
                           bool subclass_ok = true) {
    if (o == Py_None && none_ok) return;
    if (Py_IS_TYPE(o, type) || (subclass_ok && PyObject_TypeCheck(o, type))) return;
    raise_arg_type(argname, type->tp_name, o);
}

}  // namespace frame

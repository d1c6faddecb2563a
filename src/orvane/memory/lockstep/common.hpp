// orvane.memory.lockstep: names, helpers and the value type shared by the types.
// Included once, by lockstep.cpp; everything here has internal linkage.
#pragma once

#include <frame.hpp>

#include <atomic>

namespace {

using namespace frame::api;

// Interned names, created at exec.
struct Names {
    PyObject* load = nullptr;
    PyObject* store = nullptr;
    PyObject* increment = nullptr;
    PyObject* decrement = nullptr;
    PyObject* compare_and_swap = nullptr;
    PyObject* update_peaks = nullptr;  // "_update_peaks"
    PyObject* elapsed_ns = nullptr;
    PyObject* counter = nullptr;  // "_counter"
    PyObject* AtomicCounter = nullptr;
    PyObject* allocation_mode_value = nullptr;
} names;
frame::StdlibFunction g_perf_counter_ns;  // the time module's own perf_counter_ns

// The sign of an exact int (-1, 0, 1).
inline int int_sign(PyObject* o) {
    int sign = 0;
    frame::check_status(PyLong_GetSign(o, &sign));
    return sign;
}

// An exact int that fits in 64 bits, or false.
inline bool fits_i64(PyObject* o, int64_t& out) {
    if (frame::compact_value(o, out)) return true;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) frame::throw_error();
    if (overflow) return false;
    out = v;
    return true;
}

// A value read from a counter: native when the counter was one of ours,
// otherwise whatever its load() answered.
struct Val {
    int64_t n = 0;
    Ref obj;
    bool native() const { return !obj; }
    Ref boxed() const { return obj ? obj : frame::from_i64(n); }
};

}  // namespace

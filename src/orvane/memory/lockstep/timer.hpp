// orvane.memory.lockstep: PerformanceTimer.
// Included once, by lockstep.cpp; everything here has internal linkage.
#pragma once

#include "common.hpp"

namespace {

// Holds the perf_counter_ns reading taken by start(); the constructor sets it to zero.
struct PerformanceTimer {
    FRAME_OBJECT_HEAD
    int64_t start_ns;
};

PyTypeObject* PerformanceTimer_Type = nullptr;

// constructor arguments are accepted and ignored
void timer_init(PerformanceTimer* self) {
    // Until start() runs, elapsed values count from zero, so elapsed_ns gives the raw counter
    // reading.
    self->start_ns = 0;
}
constexpr frame::Ctor<> timer_ctor{frame::any_args};

PyObject* PerformanceTimer_repr(PyObject* o) {
    return PyUnicode_FromFormat("<%s start_ns=%lld>", Py_TYPE(o)->tp_name,
                                (long long)reinterpret_cast<PerformanceTimer*>(o)->start_ns);
}

// time.perf_counter_ns() through the module's `time` global; read natively
// when that is still the time module's own function.
Val perf_counter_ns() {
    Val v;
    if (g_perf_counter_ns.intact()) {
        PyTime_t t;
        frame::check_status(PyTime_PerfCounter(&t));
        v.n = t;
    } else {
        // The replaced function's result is kept as an object and may not be an int, so callers
        // box or convert it instead of reading the native slot.
        v.obj = frame::call(g_perf_counter_ns.current().get());
    }
    return v;
}

// time.perf_counter_ns() - start_ns, checked as an int result
Val timer_elapsed(PerformanceTimer* self) {
    Val now = perf_counter_ns();
    int64_t diff;
    // The native path needs a native reading and a difference that fits in 64 bits; for example,
    // now=5 with start_ns=INT64_MIN overflows and falls through to exact Python int subtraction.
    if (now.native() && !__builtin_sub_overflow(now.n, self->start_ns, &diff)) {
        Val v;
        v.n = diff;
        return v;
    }
    Ref a = now.boxed();
    Ref b = frame::from_i64(self->start_ns);
    Val v;
    v.obj = frame::int_result(frame::check(PyNumber_Subtract(a.get(), b.get())));
    return v;
}

Ref timer_start(PerformanceTimer* self) {
    Val now = perf_counter_ns();
    // A boxed reading goes through frame::to_i64 before the store, so if that conversion raises,
    // start_ns keeps its previous value.
    self->start_ns = now.native() ? now.n : frame::to_i64(now.obj.get());
    return frame::none();
}

Ref timer_elapsed_ns(PerformanceTimer* self) { return timer_elapsed(self).boxed(); }

// self.elapsed_ns() / divisor; natively when elapsed_ns is provably ours
Ref timer_scaled(PerformanceTimer* self, double divisor) {
    PyObject* o = reinterpret_cast<PyObject*>(self);
    Val ns;
    // An exact type check: a subclass may override elapsed_ns, so for it the method is looked up
    // and called, and a non-native result is divided through Python's true division.
    if (Py_IS_TYPE(o, PerformanceTimer_Type))
        ns = timer_elapsed(self);
    else
        ns.obj = frame::call_method(o, names.elapsed_ns);
    // For example, 2500000 ns with divisor 1000000.0 gives 2.5 milliseconds.
    if (ns.native()) return frame::from_f64(double(ns.n) / divisor);  // int / float converts the int first
    Ref d = frame::from_f64(divisor);
    return frame::check(PyNumber_TrueDivide(ns.obj.get(), d.get()));
}
Ref timer_elapsed_us(PerformanceTimer* self) { return timer_scaled(self, 1000.0); }
Ref timer_elapsed_ms(PerformanceTimer* self) { return timer_scaled(self, 1000000.0); }

const MethodDef timer_methods[] = {
    frame::def<timer_start>("start", frame::params(), nullptr,
        "Start (or restart) the timer at time.perf_counter_ns()."),
    frame::def<timer_elapsed_ns>("elapsed_ns", frame::params(), "int",
        "Nanoseconds since start()."),
    frame::def<timer_elapsed_us>("elapsed_us", frame::params(), "float",
        "Microseconds since start(): self.elapsed_ns() / 1000.0."),
    frame::def<timer_elapsed_ms>("elapsed_ms", frame::params(), "float",
        "Milliseconds since start(): self.elapsed_ns() / 1000000.0."),
    {},
};

PyType_Slot timer_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<PerformanceTimer>},
    {Py_tp_repr, (void*)frame::repr_slot<PerformanceTimer_repr>},
    {0, nullptr},
};

}  // namespace

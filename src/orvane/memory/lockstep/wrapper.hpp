// orvane.memory.lockstep: AtomicCounterWrapper, a plain Python class over AtomicCounter.
// Included once, by lockstep.cpp; everything here has internal linkage.
#pragma once

#include "counter.hpp"

namespace {

// Methods of a plain Python class: `self` is the first parameter.
// self._counter, and whether it is provably an unreplaced AtomicCounter whose
// methods can be run natively (the type is immutable and has no instance dict).
Ref wrapped(PyObject* self) { return frame::getattr(self, names.counter); }
inline bool is_native_counter(PyObject* o) { return Py_IS_TYPE(o, AtomicCounter_Type); }

Ref wrapper_init(PyObject*, PyObject* self, frame::Int v) {
    Ref cls = frame::global(names.AtomicCounter);
    Ref counter = frame::call(cls.get(), v.get());
    frame::setattr(self, names.counter, counter.get());
    return frame::none();
}

// Forward to the counter's py_<name>, natively when the counter is ours.
template <class Native>
Ref forward(PyObject* counter, const char* py_name, Native&& native, std::initializer_list<PyObject*> args) {
    if (is_native_counter(counter)) return native(reinterpret_cast<AtomicCounter*>(counter));
    Ref meth = frame::getattr(counter, py_name);
    PyObject* argv[4] = {nullptr};
    size_t n = 0;
    for (PyObject* x : args) argv[1 + n++] = x;
    return frame::check(PyObject_Vectorcall(meth.get(), argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The native counter converts the int argument as its own method would.
Ref wrapper_load(PyObject*, PyObject* self) {
    Ref c = wrapped(self);
    Ref r = forward(c.get(), "py_load", [](AtomicCounter* n) { return counter_load(n); }, {});
    return frame::int_result(std::move(r));
}
Ref wrapper_store(PyObject*, PyObject* self, frame::Int v) {
    Ref c = wrapped(self);
    forward(c.get(), "py_store", [&](AtomicCounter* n) { return counter_store(n, frame::to_i64(v.get())); },
            {v.get()});
    return frame::none();
}
Ref wrapper_increment(PyObject*, PyObject* self, frame::Int d) {
    Ref c = wrapped(self);
    Ref r = forward(c.get(), "py_increment",
                    [&](AtomicCounter* n) { return counter_increment(n, frame::to_i64(d.get())); }, {d.get()});
    return frame::int_result(std::move(r));
}
Ref wrapper_decrement(PyObject*, PyObject* self, frame::Int d) {
    Ref c = wrapped(self);
    Ref r = forward(c.get(), "py_decrement",
                    [&](AtomicCounter* n) { return counter_decrement(n, frame::to_i64(d.get())); }, {d.get()});
    return frame::int_result(std::move(r));
}
Ref wrapper_cas(PyObject*, PyObject* self, frame::Int e, frame::Int nv) {
    Ref c = wrapped(self);
    return forward(
        c.get(), "py_compare_and_swap",
        [&](AtomicCounter* n) {
            int64_t expected = frame::to_i64(e.get());
            return counter_cas(n, expected, frame::to_i64(nv.get()));
        },
        {e.get(), nv.get()});
}
Ref wrapper_fetch_and_add(PyObject*, PyObject* self, frame::Int d) {
    Ref c = wrapped(self);
    Ref r = forward(c.get(), "py_fetch_and_add",
                    [&](AtomicCounter* n) { return counter_fetch_and_add(n, frame::to_i64(d.get())); }, {d.get()});
    return frame::int_result(std::move(r));
}

using SelfArg = frame::arg<PyObject*>;
using IntArg = frame::arg<frame::Int>;

const PlainMethodDef wrapper_methods[] = {
    frame::def<wrapper_init>("__init__", frame::params(SelfArg("self"), IntArg("initial_value", "int", 0))),
    frame::def<wrapper_load>("load", frame::params(SelfArg("self")), "int"),
    frame::def<wrapper_store>("store", frame::params(SelfArg("self"), IntArg("value", "int"))),
    frame::def<wrapper_increment>("increment", frame::params(SelfArg("self"), IntArg("delta", "int", 1)), "int"),
    frame::def<wrapper_decrement>("decrement", frame::params(SelfArg("self"), IntArg("delta", "int", 1)), "int"),
    frame::def<wrapper_cas>("compare_and_swap",
                            frame::params(SelfArg("self"), IntArg("expected", "int"), IntArg("new_value", "int")),
                            "bool"),
    frame::def<wrapper_fetch_and_add>("fetch_and_add", frame::params(SelfArg("self"), IntArg("delta", "int")), "int"),
    {},
};

}  // namespace

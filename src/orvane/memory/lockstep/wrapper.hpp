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

PyObject* wrapper_init(PyObject*, Args a) {
    Ref v = a.given(1) ? frame::exact_int(a[1], "initial_value") : frame::from_i64(0);
    Ref cls = frame::global(g_module, names.AtomicCounter);
    Ref counter = frame::call(cls.get(), v.get());
    frame::setattr(a[0], names.counter, counter.get());
    return frame::none().release();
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

PyObject* wrapper_load(PyObject*, Args a) {
    Ref c = wrapped(a[0]);
    Ref r = forward(c.get(), "py_load", [](AtomicCounter* n) { return counter_load(n, Args{nullptr}); }, {});
    return frame::int_result(std::move(r)).release();
}
PyObject* wrapper_store(PyObject*, Args a) {
    Ref v = frame::exact_int(a[1], "value");
    Ref c = wrapped(a[0]);
    PyObject* slot[1] = {v.get()};
    forward(c.get(), "py_store", [&](AtomicCounter* n) { return counter_store(n, Args{slot}); }, {v.get()});
    return frame::none().release();
}
PyObject* wrapper_increment(PyObject*, Args a) {
    Ref d = a.given(1) ? frame::exact_int(a[1], "delta") : frame::from_i64(1);
    Ref c = wrapped(a[0]);
    PyObject* slot[1] = {d.get()};
    Ref r = forward(c.get(), "py_increment", [&](AtomicCounter* n) { return counter_increment(n, Args{slot}); },
                    {d.get()});
    return frame::int_result(std::move(r)).release();
}
PyObject* wrapper_decrement(PyObject*, Args a) {
    Ref d = a.given(1) ? frame::exact_int(a[1], "delta") : frame::from_i64(1);
    Ref c = wrapped(a[0]);
    PyObject* slot[1] = {d.get()};
    Ref r = forward(c.get(), "py_decrement", [&](AtomicCounter* n) { return counter_decrement(n, Args{slot}); },
                    {d.get()});
    return frame::int_result(std::move(r)).release();
}
PyObject* wrapper_cas(PyObject*, Args a) {
    Ref e = frame::exact_int(a[1], "expected");
    Ref nv = frame::exact_int(a[2], "new_value");
    Ref c = wrapped(a[0]);
    PyObject* slot[2] = {e.get(), nv.get()};
    return forward(c.get(), "py_compare_and_swap", [&](AtomicCounter* n) { return counter_cas(n, Args{slot}); },
                   {e.get(), nv.get()})
        .release();
}
PyObject* wrapper_fetch_and_add(PyObject*, Args a) {
    Ref d = frame::exact_int(a[1], "delta");
    Ref c = wrapped(a[0]);
    PyObject* slot[1] = {d.get()};
    Ref r = forward(c.get(), "py_fetch_and_add",
                    [&](AtomicCounter* n) { return counter_fetch_and_add(n, Args{slot}); }, {d.get()});
    return frame::int_result(std::move(r)).release();
}

const PlainMethodDef wrapper_methods[] = {
    {.name = "__init__",
     .body = wrapper_init,
     .params = {{"self"}, {"initial_value", "int", "0"}},
     .line = __LINE__},
    {.name = "load", .body = wrapper_load, .params = {{"self"}}, .ret = "int", .line = __LINE__},
    {.name = "store",
     .body = wrapper_store,
     .params = {{"self"}, {"value", "int"}},
     .line = __LINE__},
    {.name = "increment",
     .body = wrapper_increment,
     .params = {{"self"}, {"delta", "int", "1"}},
     .ret = "int",
     .line = __LINE__},
    {.name = "decrement",
     .body = wrapper_decrement,
     .params = {{"self"}, {"delta", "int", "1"}},
     .ret = "int",
     .line = __LINE__},
    {.name = "compare_and_swap",
     .body = wrapper_cas,
     .params = {{"self"}, {"expected", "int"}, {"new_value", "int"}},
     .ret = "bool",
     .line = __LINE__},
    {.name = "fetch_and_add",
     .body = wrapper_fetch_and_add,
     .params = {{"self"}, {"delta", "int"}},
     .ret = "int",
     .line = __LINE__},
    {},
};

}  // namespace

// orvane.memory.lockstep: atomic primitives for the memory layer.
//
// AtomicCounter is a signed 64-bit value updated by single hardware atomic
// instructions (sequentially consistent). Each Python-level operation
// converts its arguments under the interpreter lock, releases it around the
// one atomic instruction, takes it back and builds the result. Arithmetic
// wraps modulo 2^64: std::atomic defines signed overflow as two's complement.
#include <frame.hpp>

#include <atomic>

namespace {

using frame::Args;
using frame::FuncDef;
using frame::Kind;
using frame::Ref;

PyObject* g_module = nullptr;  // borrowed: the module lives for the process

// ------------------------------------------------------------------ AtomicCounter

struct AtomicCounter {
    PyObject_HEAD
    std::atomic<int64_t> value;
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

PyTypeObject* AtomicCounter_Type = nullptr;

// Native entry points for compiled callers inside this module. No
// interpreter-lock handling: the caller decides. `delta` may be null for
// increment and decrement, meaning 1.
struct AtomicCounterOps {
    int64_t (*load)(AtomicCounter*);
    void (*store)(AtomicCounter*, int64_t);
    int64_t (*increment)(AtomicCounter*, const int64_t* delta);
    int64_t (*decrement)(AtomicCounter*, const int64_t* delta);
    bool (*compare_and_swap)(AtomicCounter*, int64_t expected, int64_t desired);
    int64_t (*fetch_and_add)(AtomicCounter*, int64_t delta);
};

inline int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

constexpr AtomicCounterOps counter_ops = {
    .load = [](AtomicCounter* c) { return c->value.load(std::memory_order_seq_cst); },
    .store = [](AtomicCounter* c, int64_t v) { c->value.exchange(v, std::memory_order_seq_cst); },
    .increment =
        [](AtomicCounter* c, const int64_t* d) {
            int64_t delta = d ? *d : 1;
            return wrap_add(c->value.fetch_add(delta, std::memory_order_seq_cst), delta);
        },
    .decrement =
        [](AtomicCounter* c, const int64_t* d) {
            int64_t delta = d ? *d : 1;
            return wrap_sub(c->value.fetch_sub(delta, std::memory_order_seq_cst), delta);
        },
    .compare_and_swap =
        [](AtomicCounter* c, int64_t expected, int64_t desired) {
            return c->value.compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
        },
    .fetch_and_add = [](AtomicCounter* c, int64_t delta) { return c->value.fetch_add(delta, std::memory_order_seq_cst); },
};

PyObject* AtomicCounter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static frame::CtorSig sig{{"initial_value", nullptr, "0"}};
    return frame::construct<AtomicCounter>(type, "orvane.memory.lockstep.AtomicCounter.__cinit__", __LINE__,
                                           [&](AtomicCounter* self) {
                                               PyObject* a[1];
                                               frame::bind_ctor(sig, args, kwargs, a);
                                               int64_t v = a[0] ? frame::to_i64(a[0]) : 0;
                                               // not yet published: a plain initialisation is enough
                                               self->value.store(v, std::memory_order_relaxed);
                                           });
}

void AtomicCounter_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* AtomicCounter_repr(PyObject* self) {
    auto* c = reinterpret_cast<AtomicCounter*>(self);
    return PyUnicode_FromFormat("<%s value=%lld>", Py_TYPE(self)->tp_name,
                                (long long)c->value.load(std::memory_order_seq_cst));
}

Ref counter_load(AtomicCounter* self, Args) {
    return frame::from_i64(frame::without_gil([&] { return counter_ops.load(self); }));
}
Ref counter_store(AtomicCounter* self, Args a) {
    int64_t v = frame::to_i64(a[0]);
    frame::without_gil([&] { counter_ops.store(self, v); });
    return frame::none();
}
Ref counter_increment(AtomicCounter* self, Args a) {
    int64_t d = a.given(0) ? frame::to_i64(a[0]) : 1;
    return frame::from_i64(frame::without_gil([&] { return counter_ops.increment(self, &d); }));
}
Ref counter_decrement(AtomicCounter* self, Args a) {
    int64_t d = a.given(0) ? frame::to_i64(a[0]) : 1;
    return frame::from_i64(frame::without_gil([&] { return counter_ops.decrement(self, &d); }));
}
Ref counter_cas(AtomicCounter* self, Args a) {
    int64_t expected = frame::to_i64(a[0]);
    int64_t desired = frame::to_i64(a[1]);
    return frame::boolean(frame::without_gil([&] { return counter_ops.compare_and_swap(self, expected, desired); }));
}
Ref counter_fetch_and_add(AtomicCounter* self, Args a) {
    int64_t d = frame::to_i64(a[0]);
    return frame::from_i64(frame::without_gil([&] { return counter_ops.fetch_and_add(self, d); }));
}

template <Ref (*F)(AtomicCounter*, Args)>
constexpr frame::Body on_counter = frame::body<AtomicCounter, F>;

const FuncDef counter_methods[] = {
    {.name = "load",
     .body = on_counter<counter_load>,
     .ret = "int",
     .doc = "Atomically read the current value.",
     .line = __LINE__},
    {.name = "store",
     .body = on_counter<counter_store>,
     .params = {{"value"}},
     .doc = "Atomically replace the value.",
     .line = __LINE__},
    {.name = "increment",
     .body = on_counter<counter_increment>,
     .params = {{"delta", nullptr, "1"}},
     .ret = "int",
     .doc = "Atomically add delta (default 1); return the new value.",
     .line = __LINE__},
    {.name = "decrement",
     .body = on_counter<counter_decrement>,
     .params = {{"delta", nullptr, "1"}},
     .ret = "int",
     .doc = "Atomically subtract delta (default 1); return the new value.",
     .line = __LINE__},
    {.name = "compare_and_swap",
     .body = on_counter<counter_cas>,
     .params = {{"expected"}, {"new_value"}},
     .ret = "bool",
     .doc = "Replace the value with new_value if it equals expected; return whether it did.",
     .line = __LINE__},
    {.name = "fetch_and_add",
     .body = on_counter<counter_fetch_and_add>,
     .params = {{"delta"}},
     .ret = "int",
     .doc = "Atomically add delta; return the value before the addition.",
     .line = __LINE__},
    {},
};

PyType_Slot counter_slots[] = {
    {Py_tp_new, (void*)AtomicCounter_new},
    {Py_tp_dealloc, (void*)AtomicCounter_dealloc},
    {Py_tp_repr, (void*)AtomicCounter_repr},
    {0, nullptr},
};

// ------------------------------------------------------------------ AtomicCounterWrapper

// Methods of a plain Python class: `self` is the first parameter.
PyObject* s_counter = nullptr;  // "_counter"
PyObject* s_AtomicCounter = nullptr;

// self._counter, and whether it is provably an unreplaced AtomicCounter whose
// methods can be run natively (the type is immutable and has no instance dict).
Ref wrapped(PyObject* self) { return frame::getattr(self, s_counter); }
inline bool is_native_counter(PyObject* o) { return Py_IS_TYPE(o, AtomicCounter_Type); }

PyObject* wrapper_init(PyObject*, Args a) {
    Ref v = a.given(1) ? frame::exact_int(a[1], "initial_value") : frame::from_i64(0);
    Ref cls = frame::global(g_module, s_AtomicCounter);
    Ref counter = frame::call(cls.get(), v.get());
    frame::setattr(a[0], s_counter, counter.get());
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

const FuncDef wrapper_methods[] = {
    {.name = "__init__",
     .body = wrapper_init,
     .params = {{"self"}, {"initial_value", "int", "0"}},
     .kind = Kind::PyMethod,
     .line = __LINE__},
    {.name = "load", .body = wrapper_load, .params = {{"self"}}, .ret = "int", .kind = Kind::PyMethod, .line = __LINE__},
    {.name = "store",
     .body = wrapper_store,
     .params = {{"self"}, {"value", "int"}},
     .kind = Kind::PyMethod,
     .line = __LINE__},
    {.name = "increment",
     .body = wrapper_increment,
     .params = {{"self"}, {"delta", "int", "1"}},
     .ret = "int",
     .kind = Kind::PyMethod,
     .line = __LINE__},
    {.name = "decrement",
     .body = wrapper_decrement,
     .params = {{"self"}, {"delta", "int", "1"}},
     .ret = "int",
     .kind = Kind::PyMethod,
     .line = __LINE__},
    {.name = "compare_and_swap",
     .body = wrapper_cas,
     .params = {{"self"}, {"expected", "int"}, {"new_value", "int"}},
     .ret = "bool",
     .kind = Kind::PyMethod,
     .line = __LINE__},
    {.name = "fetch_and_add",
     .body = wrapper_fetch_and_add,
     .params = {{"self"}, {"delta", "int"}},
     .ret = "int",
     .kind = Kind::PyMethod,
     .line = __LINE__},
    {},
};

// ------------------------------------------------------------------ module

void exec_lockstep(PyObject* m) {
    g_module = m;
    s_counter = frame::intern("_counter");
    s_AtomicCounter = frame::intern("AtomicCounter");

    AtomicCounter_Type = frame::make_type(
        m, {.name = "AtomicCounter",
            .doc = "Lock-free signed 64-bit counter; every update is one atomic instruction.",
            .basicsize = sizeof(AtomicCounter),
            .flags = Py_TPFLAGS_BASETYPE,
            .slots = counter_slots,
            .methods = counter_methods,
            .signature = "(initial_value=0)"});

    // module body
    frame::import_into(m, "threading");
    frame::import_into(m, "time");
    frame::from_import(m, "typing", {"Optional", "TypeVar", "Generic"});
    for (const char* name : {"load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"}) {
        char alias[64];
        PyOS_snprintf(alias, sizeof alias, "py_%s", name);
        frame::alias(AtomicCounter_Type, alias, name);
    }
    frame::add(m, "AtomicCounterWrapper",
               frame::make_class(m, "AtomicCounterWrapper",
                                 "Python wrapper of the native AtomicCounter, kept for backward compatibility.",
                                 wrapper_methods));
    frame::load_line(m, "Orvane Atomic Primitives loaded: native atomics active (10-20× speedup)");
    frame::add(m, "NATIVE_ATOMICS_AVAILABLE", Ref::borrow(Py_True));
}

const frame::ModuleSpec spec = {
    .dotted = "orvane.memory.lockstep",
    .short_name = "lockstep",
    .doc = "Atomic primitives: counters, a versioned slot, a stack, allocation statistics and a timer.",
    .exec = exec_lockstep,
};

}  // namespace

PyMODINIT_FUNC PyInit_lockstep(void) { return frame::init_module(spec); }

// orvane.memory.lockstep: AtomicCounter.
//
// AtomicCounter is a signed 64-bit value updated by single hardware atomic
// instructions (sequentially consistent). Each Python-level operation
// converts its arguments under the interpreter lock, releases it around the
// one atomic instruction, takes it back and builds the result. Arithmetic
// wraps modulo 2^64: std::atomic defines signed overflow as two's complement.
// Included once, by lockstep.cpp; everything here has internal linkage.
#pragma once

#include "common.hpp"

namespace {

struct AtomicCounter {
    FRAME_OBJECT_HEAD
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

void counter_init(AtomicCounter* self, int64_t v) {
    // not yet published: a plain initialisation is enough
    self->value.store(v, std::memory_order_relaxed);
}
constexpr frame::Ctor<int64_t> counter_ctor{frame::arg<int64_t>("initial_value", nullptr, 0)};

PyObject* AtomicCounter_repr(PyObject* self) {
    auto* c = reinterpret_cast<AtomicCounter*>(self);
    return PyUnicode_FromFormat("<%s value=%lld>", Py_TYPE(self)->tp_name,
                                (long long)c->value.load(std::memory_order_seq_cst));
}

Ref counter_load(AtomicCounter* self) {
    return frame::from_i64(frame::without_gil([&] { return counter_ops.load(self); }));
}
Ref counter_store(AtomicCounter* self, int64_t v) {
    frame::without_gil([&] { counter_ops.store(self, v); });
    return frame::none();
}
// The int a write answers with. When it cannot be made (no memory), the
// write is taken back by the opposite atomic addition, so that a call that
// fails leaves the counter as it found it; concurrent writes commute with it.
Ref counter_answer(AtomicCounter* self, int64_t answer, int64_t added) {
    PyObject* r = PyLong_FromLongLong(answer);
    if (!r) {
        self->value.fetch_sub(added, std::memory_order_seq_cst);
        frame::throw_error();
    }
    return Ref::steal(r);
}

Ref counter_increment(AtomicCounter* self, int64_t d) {
    return counter_answer(self, frame::without_gil([&] { return counter_ops.increment(self, &d); }), d);
}
Ref counter_decrement(AtomicCounter* self, int64_t d) {
    return counter_answer(self, frame::without_gil([&] { return counter_ops.decrement(self, &d); }),
                          wrap_sub(0, d));
}
Ref counter_cas(AtomicCounter* self, int64_t expected, int64_t desired) {
    return frame::boolean(frame::without_gil([&] { return counter_ops.compare_and_swap(self, expected, desired); }));
}
Ref counter_fetch_and_add(AtomicCounter* self, int64_t d) {
    return counter_answer(self, frame::without_gil([&] { return counter_ops.fetch_and_add(self, d); }), d);
}

using I64 = frame::arg<int64_t>;

const MethodDef counter_methods[] = {
    frame::def<counter_load>("load", frame::params(), "int", "Atomically read the current value."),
    frame::def<counter_store>("store", frame::params(I64("value")), nullptr, "Atomically replace the value."),
    frame::def<counter_increment>("increment", frame::params(I64("delta", nullptr, 1)), "int",
                                  "Atomically add delta (default 1); return the new value."),
    frame::def<counter_decrement>("decrement", frame::params(I64("delta", nullptr, 1)), "int",
                                  "Atomically subtract delta (default 1); return the new value."),
    frame::def<counter_cas>("compare_and_swap", frame::params(I64("expected"), I64("new_value")), "bool",
                            "Replace the value with new_value if it equals expected; return whether it did."),
    frame::def<counter_fetch_and_add>("fetch_and_add", frame::params(I64("delta")), "int",
                                      "Atomically add delta; return the value before the addition."),
    {},
};

PyType_Slot counter_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<AtomicCounter>},
    {Py_tp_repr, (void*)frame::repr_slot<AtomicCounter_repr>},
    {0, nullptr},
};

}  // namespace

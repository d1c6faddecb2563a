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
using frame::MethodDef;
using frame::PlainMethodDef;
using frame::Ref;

PyObject* g_module = nullptr;  // borrowed: the module lives for the process

// ------------------------------------------------------------------ AtomicCounter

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

const MethodDef counter_methods[] = {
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

// ------------------------------------------------------------------ shared helpers of the remaining types

PyObject* s_load = nullptr;
PyObject* s_store = nullptr;
PyObject* s_increment = nullptr;
PyObject* s_decrement = nullptr;
PyObject* s_compare_and_swap = nullptr;
PyObject* s_update_peaks = nullptr;  // "_update_peaks"
PyObject* s_elapsed_ns = nullptr;
PyObject* s_time = nullptr;
PyObject* s_perf_counter_ns = nullptr;
PyObject* g_perf_counter_ns = nullptr;  // the time module's own perf_counter_ns, as found at import

// Heap types with GC: untrack, release the fields, free, drop the type.
template <class T, void (*Clear)(T*)>
void gc_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(reinterpret_cast<T*>(self));
    tp->tp_free(self);
    Py_DECREF(tp);
}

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

// ------------------------------------------------------------------ AtomicPointer

struct AtomicPointer {
    FRAME_OBJECT_HEAD
    PyObject* ptr;  // the held object, or null when empty (None is never stored)
    uint64_t version;  // changed only while `lock` is held; wraps modulo 2^64
    frame::OwnedLock lock;
};

PyTypeObject* AtomicPointer_Type = nullptr;

inline PyObject* slot_of(PyObject* v) { return v == Py_None ? nullptr : Py_NewRef(v); }

PyObject* AtomicPointer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static frame::CtorSig sig{{"initial_value", nullptr, "None"}};
    return frame::construct<AtomicPointer>(type, "orvane.memory.lockstep.AtomicPointer.__cinit__", __LINE__,
                                           [&](AtomicPointer* self) {
                                               PyObject* a[1];
                                               frame::bind_ctor(sig, args, kwargs, a);
                                               self->lock.create(g_module);
                                               self->ptr = a[0] ? slot_of(a[0]) : nullptr;
                                               self->version = 0;
                                           });
}

int AtomicPointer_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<AtomicPointer*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->ptr);
    Py_VISIT(self->lock.get());
    return 0;
}
// Breaking a cycle empties the slot and replaces the lock by None (a lock
// object may be part of the cycle); the methods then fail to enter the lock.
int AtomicPointer_clear(PyObject* o) {
    auto* self = reinterpret_cast<AtomicPointer*>(o);
    Py_CLEAR(self->ptr);
    if (self->lock.get()) self->lock.clear(Py_NewRef(Py_None));
    return 0;
}
void pointer_release(AtomicPointer* self) {
    Py_CLEAR(self->ptr);
    self->lock.clear();
}

PyObject* AtomicPointer_repr(PyObject* o) {
    auto* self = reinterpret_cast<AtomicPointer*>(o);
    if (!self->ptr)
        return PyUnicode_FromFormat("<%s version=%llu empty>", Py_TYPE(o)->tp_name,
                                    (unsigned long long)self->version);
    return PyUnicode_FromFormat("<%s version=%llu holding %s>", Py_TYPE(o)->tp_name,
                                (unsigned long long)self->version, Py_TYPE(self->ptr)->tp_name);
}

Ref pointer_load(AtomicPointer* self, Args) {
    Ref r;
    // `with self._lock: return self._ptr`; past the block, None
    if (!self->lock.guard_native([&] { r = Ref::borrow(self->ptr ? self->ptr : Py_None); })) return frame::none();
    return r;
}
Ref pointer_store(AtomicPointer* self, Args a) {
    Ref value = Ref::borrow(a[0]);
    Ref old;  // dropped after the lock has been released
    (void)self->lock.guard_native([&] {  // past the block: return None either way
        old = Ref::steal(self->ptr);
        self->version += 1;
        self->ptr = value.get() == Py_None ? nullptr : value.release();
    });
    return frame::none();
}
Ref pointer_cas(AtomicPointer* self, Args a) {
    PyObject* expected = a[0];
    Ref desired = Ref::borrow(a[1]);
    Ref old;  // dropped after the lock has been released
    bool swapped = false;
    // past the block `swapped` is whatever the body got to
    (void)self->lock.guard_native([&] {
        PyObject* current = self->ptr ? self->ptr : Py_None;
        if (current != expected) return;
        old = Ref::steal(self->ptr);
        self->version += 1;
        self->ptr = desired.get() == Py_None ? nullptr : desired.release();
        swapped = true;
    });
    return frame::boolean(swapped);
}
Ref pointer_get_version(AtomicPointer* self, Args) {
    uint64_t v = 0;
    // `with self._lock: return self._version`; past the block, None
    if (!self->lock.guard_native([&] { v = self->version; })) return frame::none();
    return frame::from_u64(v);
}

template <Ref (*F)(AtomicPointer*, Args)>
constexpr frame::Body on_pointer = frame::body<AtomicPointer, F>;

const MethodDef pointer_methods[] = {
    {.name = "load",
     .body = on_pointer<pointer_load>,
     .ret = "Optional[object]",
     .doc = "Return the held object, or None when the slot is empty.",
     .line = __LINE__},
    {.name = "store",
     .body = on_pointer<pointer_store>,
     .params = {{"value"}},
     .doc = "Put value in the slot (None empties it) and raise the version by 1.",
     .line = __LINE__},
    {.name = "compare_and_swap",
     .body = on_pointer<pointer_cas>,
     .params = {{"expected"}, {"new_value"}},
     .ret = "bool",
     .doc = "If the slot holds the very object expected (None matches an empty slot), put new_value in it, "
            "raise the version by 1 and return True; otherwise return False.",
     .line = __LINE__},
    {.name = "get_version",
     .body = on_pointer<pointer_get_version>,
     .ret = "int",
     .doc = "Return the version: the number of changes made to the slot so far.",
     .line = __LINE__},
    {},
};

PyType_Slot pointer_slots[] = {
    {Py_tp_new, (void*)AtomicPointer_new},
    {Py_tp_dealloc, (void*)gc_dealloc<AtomicPointer, pointer_release>},
    {Py_tp_traverse, (void*)AtomicPointer_traverse},
    {Py_tp_clear, (void*)AtomicPointer_clear},
    {Py_tp_repr, (void*)AtomicPointer_repr},
    {0, nullptr},
};

// ------------------------------------------------------------------ LockFreeStack

// One element; owns one reference to `item`. Allocated from the raw allocator.
struct StackNode {
    PyObject* item;
    StackNode* next;
};

struct LockFreeStack {
    FRAME_OBJECT_HEAD
    StackNode* head;  // changed only while `lock` is held
    std::atomic<int64_t> size;  // changed while `lock` is held, read without it
    frame::OwnedLock lock;
};

PyTypeObject* LockFreeStack_Type = nullptr;

PyObject* LockFreeStack_new(PyTypeObject* type, PyObject*, PyObject*) {
    // constructor arguments are accepted and ignored
    return frame::construct<LockFreeStack>(type, "orvane.memory.lockstep.LockFreeStack.__cinit__", __LINE__,
                                           [&](LockFreeStack* self) {
                                               self->head = nullptr;
                                               self->size.store(0, std::memory_order_relaxed);
                                               self->lock.create(g_module);
                                           });
}

// Detach every node first, then drop the items: a finalizer run by an item
// then sees an empty, consistent stack.
void stack_drop_nodes(LockFreeStack* self) {
    StackNode* node = std::exchange(self->head, nullptr);
    if (node) self->size.store(0, std::memory_order_seq_cst);
    while (node) {
        StackNode* next = node->next;
        PyObject* item = node->item;
        PyMem_RawFree(node);
        Py_DECREF(item);
        node = next;
    }
}

int LockFreeStack_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<LockFreeStack*>(o);
    Py_VISIT(Py_TYPE(o));
    for (StackNode* n = self->head; n; n = n->next) Py_VISIT(n->item);
    Py_VISIT(self->lock.get());
    return 0;
}
// Breaking a cycle empties the stack and replaces the lock by None.
int LockFreeStack_clear(PyObject* o) {
    auto* self = reinterpret_cast<LockFreeStack*>(o);
    stack_drop_nodes(self);
    if (self->lock.get()) self->lock.clear(Py_NewRef(Py_None));
    return 0;
}
void stack_release(LockFreeStack* self) {
    stack_drop_nodes(self);
    self->lock.clear();
}

PyObject* LockFreeStack_repr(PyObject* o) {
    auto* self = reinterpret_cast<LockFreeStack*>(o);
    return PyUnicode_FromFormat("<%s size=%lld>", Py_TYPE(o)->tp_name,
                                (long long)self->size.load(std::memory_order_seq_cst));
}

Ref stack_push(LockFreeStack* self, Args a) {
    auto* node = static_cast<StackNode*>(PyMem_RawMalloc(sizeof(StackNode)));
    if (!node) frame::raise(PyExc_MemoryError, "Failed to allocate stack node");
    node->item = Py_NewRef(a[0]);
    node->next = nullptr;
    struct Unlinked {  // a node the stack did not take (the lock could not be entered) is freed
        StackNode* n;
        ~Unlinked() {
            if (n) {
                Py_DECREF(n->item);
                PyMem_RawFree(n);
            }
        }
    } pending{node};
    (void)self->lock.guard_native([&] {  // past the block: return None either way
        node->next = self->head;
        self->head = node;
        self->size.fetch_add(1, std::memory_order_seq_cst);
        pending.n = nullptr;
    });
    return frame::none();
}

Ref stack_pop(LockFreeStack* self, Args) {
    StackNode* node = nullptr;
    struct Owner {  // frees an unlinked node even when leaving the lock fails
        StackNode*& n;
        ~Owner() {
            if (n) {
                Py_DECREF(n->item);
                PyMem_RawFree(n);
            }
        }
    } owner{node};
    // past the block the node taken so far (if any) is the result
    (void)self->lock.guard_native([&] {
        node = self->head;
        if (node) {
            self->head = node->next;
            self->size.fetch_sub(1, std::memory_order_seq_cst);
        }
    });
    if (!node) return frame::none();
    Ref item = Ref::steal(node->item);  // the node's reference goes to the caller
    PyMem_RawFree(node);
    node = nullptr;
    return item;
}

Ref stack_is_empty(LockFreeStack* self, Args) {
    bool empty = true;
    // `with self._lock: return self._head is None`; past the block, None
    if (!self->lock.guard_native([&] { empty = self->head == nullptr; })) return frame::none();
    return frame::boolean(empty);
}

Ref stack_size(LockFreeStack* self, Args) { return frame::from_i64(self->size.load(std::memory_order_seq_cst)); }

template <Ref (*F)(LockFreeStack*, Args)>
constexpr frame::Body on_stack = frame::body<LockFreeStack, F>;

const MethodDef stack_methods[] = {
    {.name = "push",
     .body = on_stack<stack_push>,
     .params = {{"item"}},
     .doc = "Push item (any object, None included) on top of the stack.",
     .line = __LINE__},
    {.name = "pop",
     .body = on_stack<stack_pop>,
     .ret = "Optional[object]",
     .doc = "Remove and return the most recently pushed item, or None when the stack is empty "
            "(a pushed None pops as None).",
     .line = __LINE__},
    {.name = "is_empty",
     .body = on_stack<stack_is_empty>,
     .ret = "bool",
     .doc = "Return True when the stack holds no item.",
     .line = __LINE__},
    {.name = "size",
     .body = on_stack<stack_size>,
     .ret = "int",
     .doc = "Return the approximate size: an atomic read without the lock, so a concurrent push or pop may "
            "or may not be counted yet.",
     .line = __LINE__},
    {},
};

PyType_Slot stack_slots[] = {
    {Py_tp_new, (void*)LockFreeStack_new},
    {Py_tp_dealloc, (void*)gc_dealloc<LockFreeStack, stack_release>},
    {Py_tp_traverse, (void*)LockFreeStack_traverse},
    {Py_tp_clear, (void*)LockFreeStack_clear},
    {Py_tp_repr, (void*)LockFreeStack_repr},
    {0, nullptr},
};

// ------------------------------------------------------------------ LockFreeStatistics

enum Stat : int {
    TOTAL_ALLOCATIONS,
    TOTAL_DEALLOCATIONS,
    CURRENT_ALLOCATIONS,
    BYTES_ALLOCATED,
    BYTES_RESERVED,
    PEAK_ALLOCATIONS,
    PEAK_BYTES_ALLOCATED,
    BUCKETED_ALLOCATIONS,
    FALLBACK_ALLOCATIONS,
    ALIGNMENT_PADDING_BYTES,
    TOTAL_ALLOCATION_TIME_NS,
    TOTAL_DEALLOCATION_TIME_NS,
    N_STATS
};

constexpr const char* stat_names[N_STATS] = {
    "total_allocations",     "total_deallocations",  "current_allocations",     "bytes_allocated",
    "bytes_reserved",        "peak_allocations",     "peak_bytes_allocated",    "bucketed_allocations",
    "fallback_allocations",  "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
};

struct LockFreeStatistics {
    FRAME_OBJECT_HEAD
    std::atomic<int64_t> priv[N_STATS];  // touched only by the py_ operations and reset
    frame::OwnedLock lock;
    PyObject* pub[N_STATS];  // the public attributes: any object, None after deletion
};

PyTypeObject* LockFreeStatistics_Type = nullptr;

inline int64_t raise_to_at_least(std::atomic<int64_t>& peak, int64_t candidate) {
    int64_t seen = peak.load(std::memory_order_seq_cst);
    while (seen < candidate && !peak.compare_exchange_weak(seen, candidate, std::memory_order_seq_cst)) {
    }
    return seen;
}

// Native entry points for compiled callers inside this module: raise a
// private peak to at least `candidate`; return the last value read. No
// interpreter-lock handling.
struct LockFreeStatisticsOps {
    int64_t (*update_peak_allocations)(LockFreeStatistics*, int64_t candidate);
    int64_t (*update_peak_bytes)(LockFreeStatistics*, int64_t candidate);
};
constexpr LockFreeStatisticsOps statistics_ops = {
    .update_peak_allocations = [](LockFreeStatistics* s,
                                  int64_t c) { return raise_to_at_least(s->priv[PEAK_ALLOCATIONS], c); },
    .update_peak_bytes = [](LockFreeStatistics* s,
                            int64_t c) { return raise_to_at_least(s->priv[PEAK_BYTES_ALLOCATED], c); },
};

PyObject* LockFreeStatistics_new(PyTypeObject* type, PyObject*, PyObject*) {
    // constructor arguments are accepted and ignored
    return frame::construct<LockFreeStatistics>(
        type, "orvane.memory.lockstep.LockFreeStatistics.__cinit__", __LINE__, [&](LockFreeStatistics* self) {
            for (auto& p : self->priv) p.store(0, std::memory_order_relaxed);
            self->lock.create(g_module);
            Ref zero = frame::from_i64(0);
            for (PyObject*& p : self->pub)
                p = frame::call(reinterpret_cast<PyObject*>(AtomicCounter_Type), zero.get()).release();
        });
}

int LockFreeStatistics_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<LockFreeStatistics*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->lock.get());
    for (PyObject* p : self->pub) Py_VISIT(p);
    return 0;
}
// Breaking a cycle sets the public attributes to None (what deleting them
// does) and the lock to None.
int LockFreeStatistics_clear(PyObject* o) {
    auto* self = reinterpret_cast<LockFreeStatistics*>(o);
    for (PyObject*& p : self->pub) Py_XSETREF(p, Py_NewRef(Py_None));
    if (self->lock.get()) self->lock.clear(Py_NewRef(Py_None));
    return 0;
}
void statistics_release(LockFreeStatistics* self) {
    for (PyObject*& p : self->pub) Py_CLEAR(p);
    self->lock.clear();
}

PyObject* stat_get(PyObject* o, void* closure) {
    auto* self = reinterpret_cast<LockFreeStatistics*>(o);
    PyObject* v = self->pub[reinterpret_cast<intptr_t>(closure)];
    return Py_NewRef(v ? v : Py_None);
}
int stat_set(PyObject* o, PyObject* v, void* closure) {
    auto* self = reinterpret_cast<LockFreeStatistics*>(o);
    Py_XSETREF(self->pub[reinterpret_cast<intptr_t>(closure)], Py_NewRef(v ? v : Py_None));
    return 0;
}

#define STAT_GETSET(i, doc) {stat_names[i], stat_get, stat_set, doc, reinterpret_cast<void*>(intptr_t(i))}
PyGetSetDef statistics_getset[] = {
    STAT_GETSET(TOTAL_ALLOCATIONS, "Allocations recorded."),
    STAT_GETSET(TOTAL_DEALLOCATIONS, "Deallocations recorded."),
    STAT_GETSET(CURRENT_ALLOCATIONS, "Allocations minus deallocations."),
    STAT_GETSET(BYTES_ALLOCATED, "Bytes currently allocated."),
    STAT_GETSET(BYTES_RESERVED, "Bytes reserved (set by callers)."),
    STAT_GETSET(PEAK_ALLOCATIONS, "Highest current_allocations seen."),
    STAT_GETSET(PEAK_BYTES_ALLOCATED, "Highest bytes_allocated seen."),
    STAT_GETSET(BUCKETED_ALLOCATIONS, "Allocations served from a size bucket."),
    STAT_GETSET(FALLBACK_ALLOCATIONS, "Allocations served by the fallback path."),
    STAT_GETSET(ALIGNMENT_PADDING_BYTES, "Padding bytes added for alignment."),
    STAT_GETSET(TOTAL_ALLOCATION_TIME_NS, "Time spent allocating, nanoseconds."),
    STAT_GETSET(TOTAL_DEALLOCATION_TIME_NS, "Time spent deallocating, nanoseconds."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef STAT_GETSET

// The object a public attribute holds right now (None after deletion).
inline Ref stat_field(LockFreeStatistics* s, int i) { return Ref::borrow(s->pub[i] ? s->pub[i] : Py_None); }

// counter.increment() / counter.increment(delta), or decrement; the result is
// not used. An exact AtomicCounter is updated natively.
void stat_add(LockFreeStatistics* s, int i, bool up, PyObject* delta = nullptr) {
    Ref c = stat_field(s, i);
    if (is_native_counter(c.get())) {
        int64_t d = delta ? frame::to_i64(delta) : 1;
        auto* n = reinterpret_cast<AtomicCounter*>(c.get());
        up ? counter_ops.increment(n, &d) : counter_ops.decrement(n, &d);
        return;
    }
    PyObject* name = up ? s_increment : s_decrement;
    if (delta)
        frame::call_method(c.get(), name, delta);
    else
        frame::call_method(c.get(), name);
}

// counter.load()
Val stat_load(LockFreeStatistics* s, int i) {
    Ref c = stat_field(s, i);
    Val v;
    if (is_native_counter(c.get()))
        v.n = counter_ops.load(reinterpret_cast<AtomicCounter*>(c.get()));
    else
        v.obj = frame::call_method(c.get(), s_load);
    return v;
}

// Raise the public peak counter `i` to at least `candidate`: load(); stop when
// candidate <= peak; compare_and_swap(peak, candidate); stop when it answers
// true, otherwise start again.
void raise_public_peak(LockFreeStatistics* s, int i, const Val& candidate) {
    {
        Ref c = stat_field(s, i);
        int64_t cand;
        if (is_native_counter(c.get()) && (candidate.native() ? (cand = candidate.n, true)
                                                              : fits_i64(candidate.obj.get(), cand))) {
            auto* n = reinterpret_cast<AtomicCounter*>(c.get());
            int64_t peak = counter_ops.load(n);
            while (cand > peak && !counter_ops.compare_and_swap(n, peak, cand)) peak = counter_ops.load(n);
            return;
        }
    }
    Ref cand = candidate.boxed();
    for (;;) {
        Ref c = stat_field(s, i);
        Ref peak = frame::call_method(c.get(), s_load);
        int le = PyObject_RichCompareBool(cand.get(), peak.get(), Py_LE);
        if (le < 0) frame::throw_error();
        if (le) return;
        Ref swapped = frame::call_method(c.get(), s_compare_and_swap, peak.get(), cand.get());
        if (frame::truth(swapped.get())) return;
    }
}

// `_update_peaks` after binding: both arguments made exact ints, then the two
// peaks raised in order.
void update_peaks(LockFreeStatistics* s, Val current_allocs, Val current_bytes) {
    if (!current_allocs.native()) current_allocs.obj = frame::exact_int(current_allocs.obj.get(), "current_allocs");
    if (!current_bytes.native()) current_bytes.obj = frame::exact_int(current_bytes.obj.get(), "current_bytes");
    raise_public_peak(s, PEAK_ALLOCATIONS, current_allocs);
    raise_public_peak(s, PEAK_BYTES_ALLOCATED, current_bytes);
}

inline Ref int_arg(Args a, int i, const char* name) {
    return a.given(i) ? frame::exact_int(a[i], name) : frame::from_i64(0);
}

Ref statistics_record_allocation(LockFreeStatistics* self, Args a) {
    Ref size = frame::exact_int(a[0], "size");
    bool bucketed = a.given(1) ? frame::truth(a[1]) : true;
    Ref padding = int_arg(a, 2, "padding");
    Ref time_ns = int_arg(a, 3, "time_ns");
    stat_add(self, TOTAL_ALLOCATIONS, true);
    stat_add(self, CURRENT_ALLOCATIONS, true);
    stat_add(self, BYTES_ALLOCATED, true, size.get());
    stat_add(self, bucketed ? BUCKETED_ALLOCATIONS : FALLBACK_ALLOCATIONS, true);
    if (int_sign(padding.get()) > 0) stat_add(self, ALIGNMENT_PADDING_BYTES, true, padding.get());
    if (int_sign(time_ns.get()) > 0) stat_add(self, TOTAL_ALLOCATION_TIME_NS, true, time_ns.get());
    // self._update_peaks(current_allocations.load(), bytes_allocated.load())
    if (Py_IS_TYPE(reinterpret_cast<PyObject*>(self), LockFreeStatistics_Type)) {
        Val cur = stat_load(self, CURRENT_ALLOCATIONS);
        Val bytes = stat_load(self, BYTES_ALLOCATED);
        update_peaks(self, std::move(cur), std::move(bytes));
    } else {  // a subclass may override _update_peaks
        Ref meth = frame::getattr(reinterpret_cast<PyObject*>(self), s_update_peaks);
        Ref cur = stat_load(self, CURRENT_ALLOCATIONS).boxed();
        Ref bytes = stat_load(self, BYTES_ALLOCATED).boxed();
        frame::call(meth.get(), cur.get(), bytes.get());
    }
    return frame::none();
}

Ref statistics_record_deallocation(LockFreeStatistics* self, Args a) {
    Ref size = frame::exact_int(a[0], "size");
    Ref time_ns = int_arg(a, 1, "time_ns");
    stat_add(self, TOTAL_DEALLOCATIONS, true);
    stat_add(self, CURRENT_ALLOCATIONS, false);
    stat_add(self, BYTES_ALLOCATED, false, size.get());
    if (int_sign(time_ns.get()) > 0) stat_add(self, TOTAL_DEALLOCATION_TIME_NS, true, time_ns.get());
    return frame::none();
}

Ref statistics_update_peaks(LockFreeStatistics* self, Args a) {
    Val cur, bytes;
    cur.obj = Ref::borrow(a[0]);
    bytes.obj = Ref::borrow(a[1]);
    update_peaks(self, std::move(cur), std::move(bytes));
    return frame::none();
}

Ref statistics_py_record_allocation(LockFreeStatistics* self, Args a) {
    Ref size = frame::exact_int(a[0], "size");
    bool bucketed = frame::truth(a[1]);
    Ref padding = int_arg(a, 2, "padding");
    Ref time_ns = int_arg(a, 3, "time_ns");
    const int64_t sz = frame::to_i64(size.get());
    const int64_t pad = frame::to_i64(padding.get());
    const int64_t tns = frame::to_i64(time_ns.get());
    frame::without_gil([&] {
        auto& p = self->priv;
        constexpr auto seq = std::memory_order_seq_cst;
        p[TOTAL_ALLOCATIONS].fetch_add(1, seq);
        int64_t old_allocs = p[CURRENT_ALLOCATIONS].fetch_add(1, seq);
        int64_t old_bytes = p[BYTES_ALLOCATED].fetch_add(sz, seq);
        p[bucketed ? BUCKETED_ALLOCATIONS : FALLBACK_ALLOCATIONS].fetch_add(1, seq);
        if (pad > 0) p[ALIGNMENT_PADDING_BYTES].fetch_add(pad, seq);
        if (tns > 0) p[TOTAL_ALLOCATION_TIME_NS].fetch_add(tns, seq);
        statistics_ops.update_peak_allocations(self, wrap_add(old_allocs, 1));
        statistics_ops.update_peak_bytes(self, wrap_add(old_bytes, sz));
    });
    stat_add(self, TOTAL_ALLOCATIONS, true);
    stat_add(self, CURRENT_ALLOCATIONS, true);
    stat_add(self, BYTES_ALLOCATED, true, size.get());
    return frame::none();
}

Ref statistics_py_record_deallocation(LockFreeStatistics* self, Args a) {
    Ref size = frame::exact_int(a[0], "size");
    Ref time_ns = int_arg(a, 1, "time_ns");
    const int64_t sz = frame::to_i64(size.get());
    const int64_t tns = frame::to_i64(time_ns.get());
    frame::without_gil([&] {
        auto& p = self->priv;
        constexpr auto seq = std::memory_order_seq_cst;
        p[TOTAL_DEALLOCATIONS].fetch_add(1, seq);
        p[CURRENT_ALLOCATIONS].fetch_sub(1, seq);
        p[BYTES_ALLOCATED].fetch_sub(sz, seq);
        if (tns > 0) p[TOTAL_DEALLOCATION_TIME_NS].fetch_add(tns, seq);
    });
    stat_add(self, TOTAL_DEALLOCATIONS, true);
    stat_add(self, CURRENT_ALLOCATIONS, false);
    stat_add(self, BYTES_ALLOCATED, false, size.get());
    return frame::none();
}

constexpr int64_t kExactDouble = int64_t(1) << 53;  // every integer up to this magnitude is a double
inline bool small(const Val& v) { return v.native() && v.n >= -kExactDouble && v.n <= kExactDouble; }

// `x > 0` with Python semantics
bool positive(const Val& v) {
    if (v.native()) return v.n > 0;
    Ref zero = frame::from_i64(0);
    int r = PyObject_RichCompareBool(v.obj.get(), zero.get(), Py_GT);
    if (r < 0) frame::throw_error();
    return r != 0;
}

// `num / den` (true division), then `* scale` when scale is given. Small ints
// divide as doubles, which is exactly what int true division does for them.
Ref true_div(const Val& num, const Val& den, const double* scale = nullptr) {
    if (small(num) && small(den)) {
        double q = double(num.n) / double(den.n);
        return frame::from_f64(scale ? q * *scale : q);
    }
    Ref n = num.boxed(), d = den.boxed();
    Ref q = frame::check(PyNumber_TrueDivide(n.get(), d.get()));
    if (!scale) return q;
    Ref f = frame::from_f64(*scale);
    return frame::check(PyNumber_Multiply(q.get(), f.get()));
}

// The snapshot's keys, interned once.
enum SnapKey : int {
    K_BUCKETED_RATIO = N_STATS,
    K_AVG_ALLOC,
    K_AVG_DEALLOC,
    K_MODE,
    N_KEYS
};
PyObject* snapshot_keys[N_KEYS] = {};
PyObject* s_allocation_mode_value = nullptr;
constexpr const char* kAllocationMode = "lock-free atomics";

Ref statistics_get_snapshot(LockFreeStatistics* self, Args) {
    Val v[N_STATS];
    for (int i = 0; i < N_STATS; ++i) v[i] = stat_load(self, i);
    static const double hundred = 100.0;
    Ref ratio = positive(v[TOTAL_ALLOCATIONS])
                    ? true_div(v[BUCKETED_ALLOCATIONS], v[TOTAL_ALLOCATIONS], &hundred)
                    : frame::from_f64(0.0);
    Ref avg_alloc = positive(v[TOTAL_ALLOCATIONS]) ? true_div(v[TOTAL_ALLOCATION_TIME_NS], v[TOTAL_ALLOCATIONS])
                                                   : frame::from_f64(0.0);
    Ref avg_dealloc = positive(v[TOTAL_DEALLOCATIONS])
                          ? true_div(v[TOTAL_DEALLOCATION_TIME_NS], v[TOTAL_DEALLOCATIONS])
                          : frame::from_f64(0.0);
    // f"{ratio:.1f}%"
    Ref ratio_text;
    if (PyFloat_CheckExact(ratio.get())) {
        char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(ratio.get()), 'f', 1, 0, nullptr);
        if (!s) frame::throw_error();
        ratio_text = frame::check(PyUnicode_FromFormat("%s%%", s));
        PyMem_Free(s);
    } else {
        static PyObject* spec = frame::intern(".1f");
        static PyObject* percent = frame::intern("%");
        Ref t = frame::check(PyObject_Format(ratio.get(), spec));
        ratio_text = frame::check(PyUnicode_Concat(t.get(), percent));
    }
    Ref d = frame::check(PyDict_New());
    auto put = [&](int key, PyObject* value) { frame::check_status(PyDict_SetItem(d.get(), snapshot_keys[key], value)); };
    for (int i = 0; i < BUCKETED_ALLOCATIONS + 2; ++i) put(i, v[i].boxed().get());  // up to fallback_allocations
    put(K_BUCKETED_RATIO, ratio_text.get());
    put(ALIGNMENT_PADDING_BYTES, v[ALIGNMENT_PADDING_BYTES].boxed().get());
    put(K_AVG_ALLOC, avg_alloc.get());
    put(K_AVG_DEALLOC, avg_dealloc.get());
    put(K_MODE, s_allocation_mode_value);
    return d;
}

Ref statistics_reset(LockFreeStatistics* self, Args) {
    (void)self->lock.guard([&] {  // past the block: return None either way
        for (auto& p : self->priv) p.store(0, std::memory_order_seq_cst);
        for (int i : {TOTAL_ALLOCATIONS, TOTAL_DEALLOCATIONS, CURRENT_ALLOCATIONS, BYTES_ALLOCATED, BYTES_RESERVED,
                      PEAK_ALLOCATIONS, PEAK_BYTES_ALLOCATED}) {
            Ref c = stat_field(self, i);
            if (is_native_counter(c.get())) {
                counter_ops.store(reinterpret_cast<AtomicCounter*>(c.get()), 0);
            } else {
                Ref zero = frame::from_i64(0);
                frame::call_method(c.get(), s_store, zero.get());
            }
        }
    });
    return frame::none();
}

template <Ref (*F)(LockFreeStatistics*, Args)>
constexpr frame::Body on_statistics = frame::body<LockFreeStatistics, F>;

const MethodDef statistics_methods[] = {
    {.name = "record_allocation",
     .body = on_statistics<statistics_record_allocation>,
     .params = {{"size", "int"}, {"is_bucketed", "bool", "True"}, {"padding", "int", "0"}, {"time_ns", "int", "0"}},
     .ret = "None",
     .doc = "Record one allocation of size bytes on the public counters and raise the peaks.",
     .line = __LINE__},
    {.name = "record_deallocation",
     .body = on_statistics<statistics_record_deallocation>,
     .params = {{"size", "int"}, {"time_ns", "int", "0"}},
     .ret = "None",
     .doc = "Record one deallocation of size bytes on the public counters (the peaks are not touched).",
     .line = __LINE__},
    {.name = "_update_peaks",
     .body = on_statistics<statistics_update_peaks>,
     .params = {{"current_allocs", "int"}, {"current_bytes", "int"}},
     .ret = "None",
     .doc = "Raise peak_allocations to at least current_allocs and peak_bytes_allocated to at least "
            "current_bytes, by compare-and-swap.",
     .line = __LINE__},
    {.name = "py_record_allocation",
     .body = on_statistics<statistics_py_record_allocation>,
     .params = {{"size", "int"}, {"is_bucketed", "bool"}, {"padding", "int", "0"}, {"time_ns", "int", "0"}},
     .doc = "Record one allocation on the private atomics (without the interpreter lock), then on the public "
            "total_allocations, current_allocations and bytes_allocated counters.",
     .line = __LINE__},
    {.name = "py_record_deallocation",
     .body = on_statistics<statistics_py_record_deallocation>,
     .params = {{"size", "int"}, {"time_ns", "int", "0"}},
     .doc = "Record one deallocation on the private atomics (without the interpreter lock), then on the public "
            "total_deallocations, current_allocations and bytes_allocated counters.",
     .line = __LINE__},
    {.name = "get_snapshot",
     .body = on_statistics<statistics_get_snapshot>,
     .ret = "dict",
     .doc = "Return a dict of the public counters and the derived ratio and averages. Not atomic as a whole.",
     .line = __LINE__},
    {.name = "reset",
     .body = on_statistics<statistics_reset>,
     .doc = "Under the lock: zero the private atomics and store 0 in total_allocations, total_deallocations, "
            "current_allocations, bytes_allocated, bytes_reserved, peak_allocations and peak_bytes_allocated. "
            "The bucketed, fallback, padding and time counters keep their values.",
     .line = __LINE__},
    {},
};

PyType_Slot statistics_slots[] = {
    {Py_tp_new, (void*)LockFreeStatistics_new},
    {Py_tp_dealloc, (void*)gc_dealloc<LockFreeStatistics, statistics_release>},
    {Py_tp_traverse, (void*)LockFreeStatistics_traverse},
    {Py_tp_clear, (void*)LockFreeStatistics_clear},
    {Py_tp_getset, (void*)statistics_getset},
    {0, nullptr},
};

// ------------------------------------------------------------------ PerformanceTimer

struct PerformanceTimer {
    FRAME_OBJECT_HEAD
    int64_t start_ns;
};

PyTypeObject* PerformanceTimer_Type = nullptr;

PyObject* PerformanceTimer_new(PyTypeObject* type, PyObject*, PyObject*) {
    // constructor arguments are accepted and ignored
    return frame::construct<PerformanceTimer>(type, "orvane.memory.lockstep.PerformanceTimer.__cinit__", __LINE__,
                                              [](PerformanceTimer* self) { self->start_ns = 0; });
}

void PerformanceTimer_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* PerformanceTimer_repr(PyObject* o) {
    return PyUnicode_FromFormat("<%s start_ns=%lld>", Py_TYPE(o)->tp_name,
                                (long long)reinterpret_cast<PerformanceTimer*>(o)->start_ns);
}

// time.perf_counter_ns() through the module's `time` global; read natively
// when that is still the time module's own function.
Val perf_counter_ns() {
    Ref time_mod = frame::global(g_module, s_time);
    Ref fn = frame::getattr(time_mod.get(), s_perf_counter_ns);
    Val v;
    if (fn.get() == g_perf_counter_ns) {
        PyTime_t t;
        frame::check_status(PyTime_PerfCounter(&t));
        v.n = t;
    } else {
        v.obj = frame::call(fn.get());
    }
    return v;
}

// time.perf_counter_ns() - start_ns, checked as an int result
Val timer_elapsed(PerformanceTimer* self) {
    Val now = perf_counter_ns();
    int64_t diff;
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

Ref timer_start(PerformanceTimer* self, Args) {
    Val now = perf_counter_ns();
    self->start_ns = now.native() ? now.n : frame::to_i64(now.obj.get());
    return frame::none();
}

Ref timer_elapsed_ns(PerformanceTimer* self, Args) { return timer_elapsed(self).boxed(); }

// self.elapsed_ns() / divisor; natively when elapsed_ns is provably ours
Ref timer_scaled(PerformanceTimer* self, double divisor) {
    PyObject* o = reinterpret_cast<PyObject*>(self);
    Val ns;
    if (Py_IS_TYPE(o, PerformanceTimer_Type))
        ns = timer_elapsed(self);
    else
        ns.obj = frame::call_method(o, s_elapsed_ns);
    if (ns.native()) return frame::from_f64(double(ns.n) / divisor);  // int / float converts the int first
    Ref d = frame::from_f64(divisor);
    return frame::check(PyNumber_TrueDivide(ns.obj.get(), d.get()));
}
Ref timer_elapsed_us(PerformanceTimer* self, Args) { return timer_scaled(self, 1000.0); }
Ref timer_elapsed_ms(PerformanceTimer* self, Args) { return timer_scaled(self, 1000000.0); }

template <Ref (*F)(PerformanceTimer*, Args)>
constexpr frame::Body on_timer = frame::body<PerformanceTimer, F>;

const MethodDef timer_methods[] = {
    {.name = "start",
     .body = on_timer<timer_start>,
     .doc = "Start (or restart) the timer at time.perf_counter_ns().",
     .line = __LINE__},
    {.name = "elapsed_ns",
     .body = on_timer<timer_elapsed_ns>,
     .ret = "int",
     .doc = "Nanoseconds since start().",
     .line = __LINE__},
    {.name = "elapsed_us",
     .body = on_timer<timer_elapsed_us>,
     .ret = "float",
     .doc = "Microseconds since start(): self.elapsed_ns() / 1000.0.",
     .line = __LINE__},
    {.name = "elapsed_ms",
     .body = on_timer<timer_elapsed_ms>,
     .ret = "float",
     .doc = "Milliseconds since start(): self.elapsed_ns() / 1000000.0.",
     .line = __LINE__},
    {},
};

PyType_Slot timer_slots[] = {
    {Py_tp_new, (void*)PerformanceTimer_new},
    {Py_tp_dealloc, (void*)PerformanceTimer_dealloc},
    {Py_tp_repr, (void*)PerformanceTimer_repr},
    {0, nullptr},
};

// ------------------------------------------------------------------ module

// Interned names and the types after AtomicCounter, bound in this order.
void exec_remaining_types(PyObject* m) {
    s_load = frame::intern("load");
    s_store = frame::intern("store");
    s_increment = frame::intern("increment");
    s_decrement = frame::intern("decrement");
    s_compare_and_swap = frame::intern("compare_and_swap");
    s_update_peaks = frame::intern("_update_peaks");
    s_elapsed_ns = frame::intern("elapsed_ns");
    s_time = frame::intern("time");
    s_perf_counter_ns = frame::intern("perf_counter_ns");
    for (int i = 0; i < N_STATS; ++i) snapshot_keys[i] = frame::intern(stat_names[i]);
    snapshot_keys[K_BUCKETED_RATIO] = frame::intern("bucketed_allocation_ratio");
    snapshot_keys[K_AVG_ALLOC] = frame::intern("average_allocation_time_ns");
    snapshot_keys[K_AVG_DEALLOC] = frame::intern("average_deallocation_time_ns");
    snapshot_keys[K_MODE] = frame::intern("allocation_mode");
    s_allocation_mode_value = frame::intern(kAllocationMode);

    AtomicPointer_Type = frame::make_type(
        m, {.name = "AtomicPointer",
            .doc = "A slot holding one object (or nothing) with a version raised on every change, so that a "
                   "change and its undoing can be told apart. Guarded by a per-instance lock.",
            .basicsize = frame::object_size<AtomicPointer>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = pointer_slots,
            .methods = pointer_methods,
            .signature = "(initial_value=None)"});
    LockFreeStack_Type = frame::make_type(
        m, {.name = "LockFreeStack",
            .doc = "A last-in-first-out stack of objects. Changes take a per-instance lock; size() is an atomic "
                   "read that never waits for it.",
            .basicsize = frame::object_size<LockFreeStack>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = stack_slots,
            .methods = stack_methods,
            .signature = "()"});
    LockFreeStatistics_Type = frame::make_type(
        m, {.name = "LockFreeStatistics",
            .doc = "Allocation statistics recorded without a shared lock: twelve public AtomicCounter "
                   "attributes, mirrored by private native atomics for the py_ operations.",
            .basicsize = frame::object_size<LockFreeStatistics>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = statistics_slots,
            .methods = statistics_methods,
            .signature = "()"});
    PerformanceTimer_Type = frame::make_type(m, {.name = "PerformanceTimer",
                                                 .doc = "High-resolution timer for performance measurement.",
                                                 .basicsize = frame::object_size<PerformanceTimer>(),
                                                 .flags = Py_TPFLAGS_BASETYPE,
                                                 .slots = timer_slots,
                                                 .methods = timer_methods,
                                                 .signature = "()"});
}

void exec_lockstep(PyObject* m) {
    g_module = m;
    s_counter = frame::intern("_counter");
    s_AtomicCounter = frame::intern("AtomicCounter");

    AtomicCounter_Type = frame::make_type(
        m, {.name = "AtomicCounter",
            .doc = "Lock-free signed 64-bit counter; every update is one atomic instruction.",
            .basicsize = frame::object_size<AtomicCounter>(),
            .flags = Py_TPFLAGS_BASETYPE,
            .slots = counter_slots,
            .methods = counter_methods,
            .signature = "(initial_value=0)"});
    exec_remaining_types(m);

    // module body
    frame::import_into(m, "threading");
    frame::import_into(m, "time");
    g_perf_counter_ns = frame::getattr(frame::global(m, s_time).get(), s_perf_counter_ns).release();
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

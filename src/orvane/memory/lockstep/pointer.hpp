// orvane.memory.lockstep: AtomicPointer.
// Included once, by lockstep.cpp; everything here has internal linkage.
#pragma once

#include "common.hpp"

namespace {

struct AtomicPointer {
    FRAME_OBJECT_HEAD
    PyObject* ptr;  // the held object, or null when empty (None is never stored)
    uint64_t version;  // changed only while `lock` is held; wraps modulo 2^64
    frame::OwnedLock lock;
};

PyTypeObject* AtomicPointer_Type = nullptr;

inline PyObject* slot_of(PyObject* v) { return v == Py_None ? nullptr : Py_NewRef(v); }

void pointer_init(AtomicPointer* self, PyObject* initial_value) {
    self->lock.create(frame::this_module());
    self->ptr = slot_of(initial_value);
    self->version = 0;
}
constexpr frame::Ctor<PyObject*> pointer_ctor{frame::arg<PyObject*>("initial_value", nullptr, frame::text("None"))};

int pointer_visit(AtomicPointer* self, visitproc visit, void* arg) {
    Py_VISIT(self->ptr);
    Py_VISIT(self->lock.get());
    return 0;
}
// Breaking a cycle empties the slot and replaces the lock by None (a lock
// object may be part of the cycle); the methods then fail to enter the lock.
void pointer_break_cycle(AtomicPointer* self) {
    Py_CLEAR(self->ptr);
    if (self->lock.get()) self->lock.clear(Py_NewRef(Py_None));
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

Ref pointer_load(AtomicPointer* self) {
    Ref r;
    // `with self._lock: return self._ptr`; past the block, None
    if (!self->lock.guard_native([&] { r = Ref::borrow(self->ptr ? self->ptr : Py_None); })) return frame::none();
    return r;
}
Ref pointer_store(AtomicPointer* self, PyObject* new_value) {
    Ref value = Ref::borrow(new_value);
    Ref old;  // dropped after the lock has been released
    (void)self->lock.guard_native([&] {  // past the block: return None either way
        old = Ref::steal(self->ptr);
        self->version += 1;
        self->ptr = value.get() == Py_None ? nullptr : value.release();
    });
    return frame::none();
}
Ref pointer_cas(AtomicPointer* self, PyObject* expected, PyObject* new_value) {
    Ref desired = Ref::borrow(new_value);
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
Ref pointer_get_version(AtomicPointer* self) {
    uint64_t v = 0;
    // `with self._lock: return self._version`; past the block, None
    if (!self->lock.guard_native([&] { v = self->version; })) return frame::none();
    return frame::from_u64(v);
}

const MethodDef pointer_methods[] = {
    frame::def<pointer_load>("load", frame::params(), "Optional[object]",
        "Return the held object, or None when the slot is empty."),
    frame::def<pointer_store>("store", frame::params(frame::arg<PyObject*>("value")), nullptr,
        "Put value in the slot (None empties it) and raise the version by 1."),
    frame::def<pointer_cas>(
        "compare_and_swap", frame::params(frame::arg<PyObject*>("expected"), frame::arg<PyObject*>("new_value")),
        "bool",
        "If the slot holds the very object expected (None matches an empty slot), put new_value in it, "
        "raise the version by 1 and return True; otherwise return False."),
    frame::def<pointer_get_version>("get_version", frame::params(), "int",
        "Return the version: the number of changes made to the slot so far."),
    {},
};

PyType_Slot pointer_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<AtomicPointer, pointer_release>},
    {Py_tp_traverse, (void*)frame::traverse<AtomicPointer, pointer_visit>},
    {Py_tp_clear, (void*)frame::clear<AtomicPointer, pointer_break_cycle>},
    {Py_tp_repr, (void*)frame::repr_slot<AtomicPointer_repr>},
    {0, nullptr},
};

}  // namespace

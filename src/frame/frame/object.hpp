// The common head of every instance of the package's extension types.
//
// An instance exists, and Python code can reach it, before its constructor
// has finished: the collector tracks it from allocation on (gc.get_objects()
// from an argument's __int__), a subclass's __del__ runs on it when the
// constructor failed, a weak reference may point at it. Its fields are then
// zero. The head carries a readiness state that the constructor (typed.hpp) sets only once
// the constructor succeeded; method dispatch (function.hpp) refuses a method
// call on an instance that is not ready with RuntimeError
// "<type name> object is not initialised", and slots that read native state
// call `require_ready` first. Dealloc, traverse and clear must accept zeroed
// fields.
//
//     struct AtomicCounter {
//         FRAME_OBJECT_HEAD
//         std::atomic<int64_t> value;
//     };
//     ... .basicsize = frame::object_size<AtomicCounter>() ...
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <type_traits>

namespace frame {

struct ObjectHead {
    PyObject ob_base;
    uint32_t ready;  // 0 until the constructor succeeded (the allocator zeroes it)
};

#define FRAME_OBJECT_HEAD frame::ObjectHead frame_head;

// The instance size of an extension type, checked to begin with the head.
template <class T>
constexpr int object_size() {
    static_assert(std::is_standard_layout_v<T>, "an extension type's instance struct must be standard-layout");
    static_assert(offsetof(T, frame_head) == 0, "an extension type's instance must begin with FRAME_OBJECT_HEAD");
    return static_cast<int>(sizeof(T));
}

inline bool is_ready(PyObject* o) noexcept { return reinterpret_cast<ObjectHead*>(o)->ready != 0; }
inline void mark_ready(PyObject* o) noexcept { reinterpret_cast<ObjectHead*>(o)->ready = 1; }
// For a constructor that must let Python code use the object before it has
// finished (a subclass hook) and then fails: the object refuses again.
inline void mark_not_ready(PyObject* o) noexcept { reinterpret_cast<ObjectHead*>(o)->ready = 0; }

// RuntimeError "<type name> object is not initialised".
[[noreturn, gnu::cold, gnu::noinline]] inline void raise_not_ready(PyObject* o) {
    PyObject* name = PyType_GetName(Py_TYPE(o));
    if (name) {
        PyErr_Format(PyExc_RuntimeError, "%U object is not initialised", name);
        Py_DECREF(name);
    }
    throw_error();
}

inline void require_ready(PyObject* o) {
    if (!is_ready(o)) [[unlikely]]
        raise_not_ready(o);
}

// ---------------------------------------------------------------- the slots every heap type has
//
//     {Py_tp_dealloc, (void*)frame::dealloc<Stack, stack_release>},
//     {Py_tp_traverse, (void*)frame::traverse<Stack, stack_visit>},
//     {Py_tp_clear, (void*)frame::clear<Stack, stack_break_cycle>},

// tp_dealloc: stop the collector tracking the instance (types with GC), run
// Release on its fields (zeroed when the constructor never ran; an exception
// pending in the caller survives), free it, drop the instance's reference to
// its heap type.
template <class T, void (*Release)(T*) = nullptr>
void dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(self);
    if constexpr (Release != nullptr) {
        PyObject* exc = PyErr_GetRaisedException();
        Release(reinterpret_cast<T*>(self));
        PyErr_SetRaisedException(exc);
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

// tp_traverse: the heap type, then the references Visit reports (it returns
// what Py_VISIT would, so it can use Py_VISIT itself).
template <class T, int (*Visit)(T*, visitproc, void*)>
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return Visit(reinterpret_cast<T*>(self), visit, arg);
}

// tp_clear: Clear breaks the instance's cycles and leaves it usable (methods
// may fail afterwards, but nothing crashes).
template <class T, void (*Clear)(T*)>
int clear(PyObject* self) noexcept {
    Clear(reinterpret_cast<T*>(self));
    return 0;
}

}  // namespace frame

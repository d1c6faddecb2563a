// orvane.memory.lockstep: LockFreeStack.
// Included once, by lockstep.cpp; everything here has internal linkage.
#pragma once

#include "common.hpp"

namespace {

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

// constructor arguments are accepted and ignored
void stack_init(LockFreeStack* self) {
    self->head = nullptr;
    self->size.store(0, std::memory_order_relaxed);
    self->lock.create(frame::this_module());
}
constexpr frame::Ctor<> stack_ctor{frame::any_args};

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

int stack_visit(LockFreeStack* self, visitproc visit, void* arg) {
    for (StackNode* n = self->head; n; n = n->next) Py_VISIT(n->item);
    Py_VISIT(self->lock.get());
    return 0;
}
// Breaking a cycle empties the stack and replaces the lock by None.
void stack_break_cycle(LockFreeStack* self) {
    stack_drop_nodes(self);
    if (self->lock.get()) self->lock.clear(Py_NewRef(Py_None));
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

Ref stack_push(LockFreeStack* self, PyObject* item) {
    auto* node = static_cast<StackNode*>(PyMem_RawMalloc(sizeof(StackNode)));
    if (!node) frame::raise(PyExc_MemoryError, "Failed to allocate stack node");
    node->item = Py_NewRef(item);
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

Ref stack_pop(LockFreeStack* self) {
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

Ref stack_is_empty(LockFreeStack* self) {
    bool empty = true;
    // `with self._lock: return self._head is None`; past the block, None
    if (!self->lock.guard_native([&] { empty = self->head == nullptr; })) return frame::none();
    return frame::boolean(empty);
}

Ref stack_size(LockFreeStack* self) { return frame::from_i64(self->size.load(std::memory_order_seq_cst)); }

const MethodDef stack_methods[] = {
    frame::def<stack_push>("push", frame::params(frame::arg<PyObject*>("item")), nullptr,
        "Push item (any object, None included) on top of the stack."),
    frame::def<stack_pop>("pop", frame::params(), "Optional[object]",
        "Remove and return the most recently pushed item, or None when the stack is empty "
        "(a pushed None pops as None)."),
    frame::def<stack_is_empty>("is_empty", frame::params(), "bool",
        "Return True when the stack holds no item."),
    frame::def<stack_size>("size", frame::params(), "int",
        "Return the approximate size: an atomic read without the lock, so a concurrent push or pop may "
        "or may not be counted yet."),
    {},
};

PyType_Slot stack_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<LockFreeStack, stack_release>},
    {Py_tp_traverse, (void*)frame::traverse<LockFreeStack, stack_visit>},
    {Py_tp_clear, (void*)frame::clear<LockFreeStack, stack_break_cycle>},
    {Py_tp_repr, (void*)frame::repr_slot<LockFreeStack_repr>},
    {0, nullptr},
};

}  // namespace

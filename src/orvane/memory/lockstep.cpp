// orvane.memory.lockstep: atomic primitives for the memory layer.
//
// One header per type under lockstep/; this file binds them into the module.
#include "lockstep/counter.hpp"
#include "lockstep/wrapper.hpp"
#include "lockstep/pointer.hpp"
#include "lockstep/stack.hpp"
#include "lockstep/statistics.hpp"
#include "lockstep/timer.hpp"

namespace {

// Interned names and the types after AtomicCounter, bound in this order.
void exec_remaining_types(PyObject* m) {
    // Interned once, at module exec; every Names field stays null until this runs.
    names.load = frame::intern("load");
    names.store = frame::intern("store");
    names.increment = frame::intern("increment");
    names.decrement = frame::intern("decrement");
    names.compare_and_swap = frame::intern("compare_and_swap");
    names.update_peaks = frame::intern("_update_peaks");
    names.elapsed_ns = frame::intern("elapsed_ns");
    // The first N_STATS snapshot keys follow stat_names in order. The four keys for derived values
    // are then set by their named indexes.
    for (int i = 0; i < N_STATS; ++i) snapshot_keys[i] = frame::intern(stat_names[i]);
    snapshot_keys[K_BUCKETED_RATIO] = frame::intern("bucketed_allocation_ratio");
    snapshot_keys[K_AVG_ALLOC] = frame::intern("average_allocation_time_ns");
    snapshot_keys[K_AVG_DEALLOC] = frame::intern("average_deallocation_time_ns");
    snapshot_keys[K_MODE] = frame::intern("allocation_mode");
    // This is the interned allocation-mode value itself, not the "allocation_mode" snapshot key
    // interned just above.
    names.allocation_mode_value = frame::intern(kAllocationMode);

    // AtomicPointer, LockFreeStack and LockFreeStatistics set Py_TPFLAGS_HAVE_GC because, by their
    // docs, each holds references to Python objects. The counter and timer types do not set it.
    AtomicPointer_Type = frame::make_type(
        m, {.name = "AtomicPointer",
            .doc = "A slot holding one object (or nothing) with a version raised on every change, so that a "
                   "change and its undoing can be told apart. Guarded by a per-instance lock.",
            .basicsize = frame::object_size<AtomicPointer>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = pointer_slots,
            .methods = pointer_methods,
            .ctor = frame::constructor<pointer_init, pointer_ctor>()});
    LockFreeStack_Type = frame::make_type(
        m, {.name = "LockFreeStack",
            .doc = "A last-in-first-out stack of objects. Changes take a per-instance lock; size() is an atomic "
                   "read that never waits for it.",
            .basicsize = frame::object_size<LockFreeStack>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = stack_slots,
            .methods = stack_methods,
            .ctor = frame::constructor<stack_init, stack_ctor>()});
    LockFreeStatistics_Type = frame::make_type(
        m, {.name = "LockFreeStatistics",
            .doc = "Allocation statistics recorded without a shared lock: twelve public AtomicCounter "
                   "attributes, mirrored by private native atomics for the py_ operations.",
            .basicsize = frame::object_size<LockFreeStatistics>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = statistics_slots,
            .methods = statistics_methods,
            .ctor = frame::constructor<statistics_init, statistics_ctor>()});
    // PerformanceTimer is the only type built here without Py_TPFLAGS_HAVE_GC.
    PerformanceTimer_Type = frame::make_type(m, {.name = "PerformanceTimer",
                                                 .doc = "High-resolution timer for performance measurement.",
                                                 .basicsize = frame::object_size<PerformanceTimer>(),
                                                 .flags = Py_TPFLAGS_BASETYPE,
                                                 .slots = timer_slots,
                                                 .methods = timer_methods,
                                                 .ctor = frame::constructor<timer_init, timer_ctor>()});
}

// The order is fixed: the counter names and AtomicCounter_Type come first, then the remaining
// names and types, then the module body that imports, aliases and adds attributes.
void exec_lockstep(PyObject* m) {
    // These two names are interned here, before any type is made, instead of alongside the other
    // names in exec_remaining_types.
    names.counter = frame::intern("_counter");
    names.AtomicCounter = frame::intern("AtomicCounter");

    AtomicCounter_Type = frame::make_type(
        m, {.name = "AtomicCounter",
            .doc = "Lock-free signed 64-bit counter; every update is one atomic instruction.",
            .basicsize = frame::object_size<AtomicCounter>(),
            .flags = Py_TPFLAGS_BASETYPE,
            .slots = counter_slots,
            .methods = counter_methods,
            .ctor = frame::constructor<counter_init, counter_ctor>()});
    // This runs only after AtomicCounter_Type is set. LockFreeStatistics, built inside it, exposes
    // AtomicCounter attributes.
    exec_remaining_types(m);

    // module body
    frame::import_into(m, "threading");
    frame::import_into(m, "time");
    // This binding needs "time" already imported into m by the previous line.
    g_perf_counter_ns.bind(m, "time", "perf_counter_ns");
    frame::from_import(m, "typing", {"Optional", "TypeVar", "Generic"});
    // Each name gets a "py_" alias on the AtomicCounter type, for example "fetch_and_add" becomes
    // "py_fetch_and_add". At 16 characters plus the terminator, the longest alias fits easily in
    // the 64-byte buffer.
    for (const char* name : {"load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"}) {
        char alias[64];
        PyOS_snprintf(alias, sizeof alias, "py_%s", name);
        frame::alias(AtomicCounter_Type, alias, name);
    }
    // AtomicCounterWrapper is a separate class built from wrapper_methods and added to the module
    // next to the native types.
    frame::add(m, "AtomicCounterWrapper",
               frame::make_class(m, "AtomicCounterWrapper",
                                 "Python wrapper of the native AtomicCounter, kept for backward compatibility.",
                                 wrapper_methods));
    frame::load_line(m, "Orvane Atomic Primitives loaded: native atomics active (10-20× speedup)");
    // This flag is set unconditionally; Py_True is borrowed rather than newly created.
    frame::add(m, "NATIVE_ATOMICS_AVAILABLE", Ref::borrow(Py_True));
}

}  // namespace

// exec_lockstep is the module's exec step, so every type and name above is created when the module
// is executed, not at load time.
FRAME_MODULE(lockstep, "orvane.memory.lockstep",
             "Atomic primitives: counters, a versioned slot, a stack, allocation statistics and a timer.",
             exec_lockstep)

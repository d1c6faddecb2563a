// orvane.memory.lockstep: LockFreeStatistics.
// Included once, by lockstep.cpp; everything here has internal linkage.
#pragma once

#include "wrapper.hpp"

namespace {

// Each enumerator is one index shared by stat_names, priv, pub and the getset closures, so their
// order must stay in step; get_snapshot also counts on FALLBACK_ALLOCATIONS directly following
// BUCKETED_ALLOCATIONS, and SnapKey continues numbering from N_STATS.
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

// Indexed by Stat, so entry i must name counter i; STAT_GETSET uses these strings as the attribute
// names.
constexpr const char* stat_names[N_STATS] = {
    "total_allocations",     "total_deallocations",  "current_allocations",     "bytes_allocated",
    "bytes_reserved",        "peak_allocations",     "peak_bytes_allocated",    "bucketed_allocations",
    "fallback_allocations",  "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
};

// Holds two separate sets of counters: the private int64 atomics, which only py_record_allocation,
// py_record_deallocation, the peak ops and reset change, and the public attribute objects, which
// record_allocation, record_deallocation, get_snapshot and reset reach through method calls or the
// native counter fast path.
struct LockFreeStatistics {
    FRAME_OBJECT_HEAD
    std::atomic<int64_t> priv[N_STATS];  // touched only by the py_ operations and reset
    // Entered only by reset in this file.
    frame::OwnedLock lock;
    PyObject* pub[N_STATS];  // the public attributes: any object, None after deletion
};

// Compared against the exact type in record_allocation to tell the base class from a subclass.
PyTypeObject* LockFreeStatistics_Type = nullptr;

// Lock-free max: on failure compare_exchange_weak reloads `seen`, so the loop retries until the
// peak is already at least candidate or this call wrote it. Example: peak 5 and candidate 8 swaps
// and returns 5; candidate 3 writes nothing and returns 5.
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
    // Both point at captureless lambdas, which convert to plain function pointers.
    int64_t (*update_peak_allocations)(LockFreeStatistics*, int64_t candidate);
    int64_t (*update_peak_bytes)(LockFreeStatistics*, int64_t candidate);
};
// Called by py_record_allocation while the interpreter lock is released, so the lambdas touch only
// the private atomics.
constexpr LockFreeStatisticsOps statistics_ops = {
    .update_peak_allocations = [](LockFreeStatistics* s,
                                  int64_t c) { return raise_to_at_least(s->priv[PEAK_ALLOCATIONS], c); },
    .update_peak_bytes = [](LockFreeStatistics* s,
                            int64_t c) { return raise_to_at_least(s->priv[PEAK_BYTES_ALLOCATED], c); },
};

// constructor arguments are accepted and ignored
void statistics_init(LockFreeStatistics* self) {
    // The private atomics start at zero before any Python code can run during lock creation.
    for (auto& p : self->priv) p.store(0, std::memory_order_relaxed);
    // The lock is made before the public counters, so code run here sees pub slots that are still
    // null or hold a value it assigned.
    self->lock.create(frame::this_module());
    // One zero int is passed to all twelve constructor calls; each slot still gets its own counter
    // object.
    Ref zero = frame::from_i64(0);
    // Python code run while the lock was made (a replaced threading.Lock, a
    // finaliser) may already have assigned an attribute of this half-built
    // object: the new counter replaces that value, which is released.
    for (PyObject*& p : self->pub)
        Py_XSETREF(p, frame::call(reinterpret_cast<PyObject*>(AtomicCounter_Type), zero.get()).release());
}
// Any positional or keyword arguments are accepted and discarded by statistics_init.
constexpr frame::Ctor<> statistics_ctor{frame::any_args};

// Only the lock and the public objects are visited; the private atomics hold no object references.
int statistics_visit(LockFreeStatistics* self, visitproc visit, void* arg) {
    Py_VISIT(self->lock.get());
    for (PyObject* p : self->pub) Py_VISIT(p);
    return 0;
}
// Breaking a cycle sets the public attributes to None (what deleting them
// does) and the lock to None.
void statistics_break_cycle(LockFreeStatistics* self) {
    // Py_XSETREF stores None first and then releases the old object, so a finaliser it triggers
    // sees None rather than a dangling pointer.
    for (PyObject*& p : self->pub) Py_XSETREF(p, Py_NewRef(Py_None));
    if (self->lock.get()) self->lock.clear(Py_NewRef(Py_None));
}
// At deallocation the slots become null; stat_get would still report them as None.
void statistics_release(LockFreeStatistics* self) {
    for (PyObject*& p : self->pub) Py_CLEAR(p);
    self->lock.clear();
}

// The closure is the Stat index stored by STAT_GETSET; a null slot reads as None.
PyObject* stat_get(PyObject* o, void* closure) {
    auto* self = reinterpret_cast<LockFreeStatistics*>(o);
    PyObject* v = self->pub[reinterpret_cast<intptr_t>(closure)];
    return Py_NewRef(v ? v : Py_None);
}
// A null v means the attribute is being deleted; None is stored instead, so deletion always
// succeeds and any object is accepted without a type check.
int stat_set(PyObject* o, PyObject* v, void* closure) {
    auto* self = reinterpret_cast<LockFreeStatistics*>(o);
    Py_XSETREF(self->pub[reinterpret_cast<intptr_t>(closure)], Py_NewRef(v ? v : Py_None));
    return 0;
}

// Packs the Stat index into the closure pointer that stat_get and stat_set cast back.
#define STAT_GETSET(i, doc) \
    {stat_names[i], frame::getter<stat_get>, frame::setter<stat_set>, doc, reinterpret_cast<void*>(intptr_t(i))}
// One entry per Stat value, in enum order, ending with the null sentinel the getset protocol
// requires.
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
    // The attribute is read on each call, so a counter reassigned from Python takes effect
    // immediately.
    Ref c = stat_field(s, i);
    // Fast path: the delta is converted to int64 (default 1) and the counter is changed natively,
    // with no method lookup.
    if (is_native_counter(c.get())) {
        int64_t d = delta ? frame::to_i64(delta) : 1;
        auto* n = reinterpret_cast<AtomicCounter*>(c.get());
        up ? counter_ops.increment(n, &d) : counter_ops.decrement(n, &d);
        return;
    }
    // Any other object gets increment or decrement called by name, with delta only when one was
    // given; the return value is discarded.
    PyObject* name = up ? names.increment : names.decrement;
    if (delta)
        frame::call_method(c.get(), name, delta);
    else
        frame::call_method(c.get(), name);
}

// counter.load()
Val stat_load(LockFreeStatistics* s, int i) {
    // A native counter fills v.n; anything else fills v.obj with whatever load() returned.
    Ref c = stat_field(s, i);
    Val v;
    if (is_native_counter(c.get()))
        v.n = counter_ops.load(reinterpret_cast<AtomicCounter*>(c.get()));
    else
        v.obj = frame::call_method(c.get(), names.load);
    return v;
}

// Raise the public peak counter `i` to at least `candidate`: load(); stop when
// candidate <= peak; compare_and_swap(peak, candidate); stop when it answers
// true, otherwise start again.
void raise_public_peak(LockFreeStatistics* s, int i, const Val& candidate) {
    {
        // This block scopes the fetched counter; the native path is taken only when the counter is
        // native and the candidate fits int64, either already native or converted by fits_i64.
        Ref c = stat_field(s, i);
        int64_t cand;
        if (is_native_counter(c.get()) && (candidate.native() ? (cand = candidate.n, true)
                                                              : fits_i64(candidate.obj.get(), cand))) {
            auto* n = reinterpret_cast<AtomicCounter*>(c.get());
            // The loop stops once candidate no longer exceeds the peak or the swap succeeds.
            // Example: peak 7, candidate 10; if another thread has set 12, the swap fails, the
            // reload gives 12 and the loop stops without writing.
            int64_t peak = counter_ops.load(n);
            while (cand > peak && !counter_ops.compare_and_swap(n, peak, cand)) peak = counter_ops.load(n);
            return;
        }
    }
    // Generic path: the candidate is boxed once, while the attribute is fetched again on every
    // try.
    Ref cand = candidate.boxed();
    for (;;) {
        Ref c = stat_field(s, i);
        Ref peak = frame::call_method(c.get(), names.load);
        // Python <= is used, so any comparable load() result works; stopping on <= keeps an equal
        // peak untouched.
        int le = PyObject_RichCompareBool(cand.get(), peak.get(), Py_LE);
        if (le < 0) frame::throw_error();
        if (le) return;
        Ref swapped = frame::call_method(c.get(), names.compare_and_swap, peak.get(), cand.get());
        // compare_and_swap's answer is judged by Python truth, not by identity with True.
        if (frame::truth(swapped.get())) return;
    }
}

// `_update_peaks` after binding: both arguments made exact ints, then the two
// peaks raised in order.
void update_peaks(LockFreeStatistics* s, Val current_allocs, Val current_bytes) {
    // Only boxed values are normalised to exact ints; the string names the argument in the error
    // exactly_int raises.
    if (!current_allocs.native()) current_allocs.obj = frame::exact_int(current_allocs.obj.get(), "current_allocs");
    if (!current_bytes.native()) current_bytes.obj = frame::exact_int(current_bytes.obj.get(), "current_bytes");
    // Allocations are raised before bytes; if the first raises, the byte peak is left as it was.
    raise_public_peak(s, PEAK_ALLOCATIONS, current_allocs);
    raise_public_peak(s, PEAK_BYTES_ALLOCATED, current_bytes);
}

// Works only on the public counters; the private atomics are not touched.
Ref statistics_record_allocation(LockFreeStatistics* self, frame::Int size, bool bucketed, frame::Int padding,
                                 frame::Int time_ns) {
    stat_add(self, TOTAL_ALLOCATIONS, true);
    stat_add(self, CURRENT_ALLOCATIONS, true);
    stat_add(self, BYTES_ALLOCATED, true, size.get());
    // Each allocation counts in exactly one of the bucketed and fallback counters.
    stat_add(self, bucketed ? BUCKETED_ALLOCATIONS : FALLBACK_ALLOCATIONS, true);
    // Padding and time are added only when positive, so zero or negative values leave those
    // counters unchanged.
    if (int_sign(padding.get()) > 0) stat_add(self, ALIGNMENT_PADDING_BYTES, true, padding.get());
    if (int_sign(time_ns.get()) > 0) stat_add(self, TOTAL_ALLOCATION_TIME_NS, true, time_ns.get());
    // self._update_peaks(current_allocations.load(), bytes_allocated.load())
    if (Py_IS_TYPE(reinterpret_cast<PyObject*>(self), LockFreeStatistics_Type)) {
        Val cur = stat_load(self, CURRENT_ALLOCATIONS);
        Val bytes = stat_load(self, BYTES_ALLOCATED);
        update_peaks(self, std::move(cur), std::move(bytes));
    } else {  // a subclass may override _update_peaks
        // The method is looked up before the loads, so a failed lookup raises before any load()
        // runs.
        Ref meth = frame::getattr(reinterpret_cast<PyObject*>(self), names.update_peaks);
        Ref cur = stat_load(self, CURRENT_ALLOCATIONS).boxed();
        Ref bytes = stat_load(self, BYTES_ALLOCATED).boxed();
        frame::call(meth.get(), cur.get(), bytes.get());
    }
    return frame::none();
}

// Mirrors record_allocation on the public counters but never touches the peaks or the padding
// counter.
Ref statistics_record_deallocation(LockFreeStatistics* self, frame::Int size, frame::Int time_ns) {
    stat_add(self, TOTAL_DEALLOCATIONS, true);
    stat_add(self, CURRENT_ALLOCATIONS, false);
    stat_add(self, BYTES_ALLOCATED, false, size.get());
    if (int_sign(time_ns.get()) > 0) stat_add(self, TOTAL_DEALLOCATION_TIME_NS, true, time_ns.get());
    return frame::none();
}

// Arguments arrive as objects, never native, so update_peaks always passes both through exact_int.
Ref statistics_update_peaks(LockFreeStatistics* self, PyObject* current_allocs, PyObject* current_bytes) {
    Val cur, bytes;
    cur.obj = Ref::borrow(current_allocs);
    bytes.obj = Ref::borrow(current_bytes);
    update_peaks(self, std::move(cur), std::move(bytes));
    return frame::none();
}

// All three ints are converted to int64 while the interpreter lock is still held, so an overflow
// or type error raises before any atomic changes.
Ref statistics_py_record_allocation(LockFreeStatistics* self, frame::Int size, bool bucketed, frame::Int padding,
                                    frame::Int time_ns) {
    const int64_t sz = frame::to_i64(size.get());
    const int64_t pad = frame::to_i64(padding.get());
    const int64_t tns = frame::to_i64(time_ns.get());
    frame::without_gil([&] {
        auto& p = self->priv;
        constexpr auto seq = std::memory_order_seq_cst;
        p[TOTAL_ALLOCATIONS].fetch_add(1, seq);
        // fetch_add returns the value before the add, so the peak candidate is the count this call
        // produced, not a later reread: old_allocs 4 gives candidate 5.
        int64_t old_allocs = p[CURRENT_ALLOCATIONS].fetch_add(1, seq);
        int64_t old_bytes = p[BYTES_ALLOCATED].fetch_add(sz, seq);
        p[bucketed ? BUCKETED_ALLOCATIONS : FALLBACK_ALLOCATIONS].fetch_add(1, seq);
        // As on the public side, padding and time are added only when positive.
        if (pad > 0) p[ALIGNMENT_PADDING_BYTES].fetch_add(pad, seq);
        if (tns > 0) p[TOTAL_ALLOCATION_TIME_NS].fetch_add(tns, seq);
        statistics_ops.update_peak_allocations(self, wrap_add(old_allocs, 1));
        statistics_ops.update_peak_bytes(self, wrap_add(old_bytes, sz));
    });
    // Afterwards only three public counters follow; the public bucketed, fallback, padding, time
    // and peak counters are left alone.
    stat_add(self, TOTAL_ALLOCATIONS, true);
    stat_add(self, CURRENT_ALLOCATIONS, true);
    stat_add(self, BYTES_ALLOCATED, true, size.get());
    return frame::none();
}

// The int64 conversions come first, under the interpreter lock; the private peaks are not lowered.
Ref statistics_py_record_deallocation(LockFreeStatistics* self, frame::Int size, frame::Int time_ns) {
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
    // The same three public counters are updated as in py_record_allocation.
    stat_add(self, TOTAL_DEALLOCATIONS, true);
    stat_add(self, CURRENT_ALLOCATIONS, false);
    stat_add(self, BYTES_ALLOCATED, false, size.get());
    return frame::none();
}

// 2^53; every integer of magnitude up to it converts to double without rounding.
constexpr int64_t kExactDouble = int64_t(1) << 53;  // every integer up to this magnitude is a double
// Boxed values never count as small, even when their magnitude would fit.
inline bool small(const Val& v) { return v.native() && v.n >= -kExactDouble && v.n <= kExactDouble; }

// `x > 0` with Python semantics
bool positive(const Val& v) {
    // Native values compare directly; boxed ones use Python's > against 0, and a failed comparison
    // raises.
    if (v.native()) return v.n > 0;
    Ref zero = frame::from_i64(0);
    int r = PyObject_RichCompareBool(v.obj.get(), zero.get(), Py_GT);
    if (r < 0) frame::throw_error();
    return r != 0;
}

// `num / den` (true division), then `* scale` when scale is given. Small ints
// divide as doubles, which is exactly what int true division does for them.
Ref true_div(const Val& num, const Val& den, const double* scale = nullptr) {
    // Example: 3 bucketed of 8 total gives 0.375, then times 100 gives 37.5.
    if (small(num) && small(den)) {
        double q = double(num.n) / double(den.n);
        return frame::from_f64(scale ? q * *scale : q);
    }
    // Large or boxed operands use Python true division, and the scale is applied as a float
    // multiply.
    Ref n = num.boxed(), d = den.boxed();
    Ref q = frame::check(PyNumber_TrueDivide(n.get(), d.get()));
    if (!scale) return q;
    Ref f = frame::from_f64(*scale);
    return frame::check(PyNumber_Multiply(q.get(), f.get()));
}

// The snapshot's keys, interned once.
enum SnapKey : int {
    // Starting at N_STATS lets snapshot_keys hold the twelve stat keys and the four extra keys in
    // one array.
    K_BUCKETED_RATIO = N_STATS,
    K_AVG_ALLOC,
    K_AVG_DEALLOC,
    K_MODE,
    N_KEYS
};
PyObject* snapshot_keys[N_KEYS] = {};
constexpr const char* kAllocationMode = "lock-free atomics";

// Each counter is loaded once, one at a time, so the values are not a single consistent cut.
Ref statistics_get_snapshot(LockFreeStatistics* self) {
    Val v[N_STATS];
    for (int i = 0; i < N_STATS; ++i) v[i] = stat_load(self, i);
    static const double hundred = 100.0;
    // The ratio and both averages fall back to 0.0 when their denominator is not positive, which
    // avoids a division by zero.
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
    // An exact float is formatted with one decimal place in 'f' style (37.5 becomes "37.5%"); the
    // C string is freed after copying.
    if (PyFloat_CheckExact(ratio.get())) {
        char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(ratio.get()), 'f', 1, 0, nullptr);
        if (!s) frame::throw_error();
        ratio_text = frame::check(PyUnicode_FromFormat("%s%%", s));
        PyMem_Free(s);
    } else {
        // Other result types, such as a division result from custom counter objects, go through
        // format(ratio, ".1f"), then "%" is appended.
        static PyObject* spec = frame::intern(".1f");
        static PyObject* percent = frame::intern("%");
        Ref t = frame::check(PyObject_Format(ratio.get(), spec));
        ratio_text = frame::check(PyUnicode_Concat(t.get(), percent));
    }
    // Insertion order sets the key order: nine counters, ratio, padding, the two averages, then
    // the mode.
    Ref d = frame::check(PyDict_New());
    auto put = [&](int key, PyObject* value) { frame::check_status(PyDict_SetItem(d.get(), snapshot_keys[key], value)); };
    // BUCKETED_ALLOCATIONS + 2 is 9, covering indices 0 to 8; the two time totals are reported
    // only through the averages.
    for (int i = 0; i < BUCKETED_ALLOCATIONS + 2; ++i) put(i, v[i].boxed().get());  // up to fallback_allocations
    put(K_BUCKETED_RATIO, ratio_text.get());
    put(ALIGNMENT_PADDING_BYTES, v[ALIGNMENT_PADDING_BYTES].boxed().get());
    put(K_AVG_ALLOC, avg_alloc.get());
    put(K_AVG_DEALLOC, avg_dealloc.get());
    put(K_MODE, names.allocation_mode_value);
    return d;
}

// guard's result is ignored, so reset returns None even if the body did not run.
Ref statistics_reset(LockFreeStatistics* self) {
    (void)self->lock.guard([&] {  // past the block: return None either way
        for (auto& p : self->priv) p.store(0, std::memory_order_seq_cst);
        // Each public counter is fetched again; a native one is stored to directly, and any other
        // gets store(0).
        for (int i : {TOTAL_ALLOCATIONS, TOTAL_DEALLOCATIONS, CURRENT_ALLOCATIONS, BYTES_ALLOCATED, BYTES_RESERVED,
                      PEAK_ALLOCATIONS, PEAK_BYTES_ALLOCATED}) {
            Ref c = stat_field(self, i);
            if (is_native_counter(c.get())) {
                counter_ops.store(reinterpret_cast<AtomicCounter*>(c.get()), 0);
            } else {
                Ref zero = frame::from_i64(0);
                frame::call_method(c.get(), names.store, zero.get());
            }
        }
    });
    return frame::none();
}

using Size = frame::arg<frame::Int>;  // an int-annotated count or size

// record_allocation defaults is_bucketed to True, while py_record_allocation requires it.
const MethodDef statistics_methods[] = {
    frame::def<statistics_record_allocation>(
        "record_allocation",
        frame::params(Size("size", "int"), frame::arg<bool>("is_bucketed", "bool", true), Size("padding", "int", 0),
                      Size("time_ns", "int", 0)),
        "None", "Record one allocation of size bytes on the public counters and raise the peaks."),
    frame::def<statistics_record_deallocation>(
        "record_deallocation", frame::params(Size("size", "int"), Size("time_ns", "int", 0)), "None",
        "Record one deallocation of size bytes on the public counters (the peaks are not touched)."),
    frame::def<statistics_update_peaks>(
        "_update_peaks",
        frame::params(frame::arg<PyObject*>("current_allocs", "int"), frame::arg<PyObject*>("current_bytes", "int")),
        "None",
        "Raise peak_allocations to at least current_allocs and peak_bytes_allocated to at least "
        "current_bytes, by compare-and-swap."),
    frame::def<statistics_py_record_allocation>(
        "py_record_allocation",
        frame::params(Size("size", "int"), frame::arg<bool>("is_bucketed", "bool"), Size("padding", "int", 0),
                      Size("time_ns", "int", 0)),
        nullptr,
        "Record one allocation on the private atomics (without the interpreter lock), then on the public "
        "total_allocations, current_allocations and bytes_allocated counters."),
    frame::def<statistics_py_record_deallocation>(
        "py_record_deallocation", frame::params(Size("size", "int"), Size("time_ns", "int", 0)), nullptr,
        "Record one deallocation on the private atomics (without the interpreter lock), then on the public "
        "total_deallocations, current_allocations and bytes_allocated counters."),
    frame::def<statistics_get_snapshot>(
        "get_snapshot", frame::params(), "dict",
        "Return a dict of the public counters and the derived ratio and averages. Not atomic as a whole."),
    frame::def<statistics_reset>(
        "reset", frame::params(), nullptr,
        "Under the lock: zero the private atomics and store 0 in total_allocations, total_deallocations, "
        "current_allocations, bytes_allocated, bytes_reserved, peak_allocations and peak_bytes_allocated. "
        "The bucketed, fallback, padding and time counters keep their values."),
    {},
};

// Unlike the other types here, there is no custom repr; the public counters are exposed through
// the getset table.
PyType_Slot statistics_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<LockFreeStatistics, statistics_release>},
    {Py_tp_traverse, (void*)frame::traverse<LockFreeStatistics, statistics_visit>},
    {Py_tp_clear, (void*)frame::clear<LockFreeStatistics, statistics_break_cycle>},
    {Py_tp_getset, (void*)statistics_getset},
    {0, nullptr},
};

}  // namespace

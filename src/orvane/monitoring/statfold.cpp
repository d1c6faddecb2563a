// orvane.monitoring.statfold: a fixed array of numbered counters.
//
// Each counter folds a stream of float samples into a count, a running sum,
// a running sum of squares and the extremes, and reports count, mean,
// population variance, standard deviation, minimum and maximum on demand.
// The variance is computed from the raw sums, as (sumsq / n) - mean * mean,
// so it shows cancellation when samples are large relative to their spread
// and may come out slightly below zero through rounding; it is reported as
// computed. The standard deviation of such a negative variance is 0.0.
//
// One CounterAggregator holds all records in one native array guarded by its
// lock (`threading.Lock()` at construction). The interpreter lock is held
// through every operation. The records are only ever copied or changed inside
// the locked region, which runs no Python code; results are built after it.
#include <frame.hpp>

#include <cmath>
#include <limits>

namespace {

using namespace frame::api;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Record {
    uint64_t count;
    double sum;
    double sum_sq;
    double min;
    double max;
};

inline void reset_record(Record& r) {
    r.count = 0;
    r.sum = 0.0;
    r.sum_sq = 0.0;
    r.min = kInf;
    r.max = -kInf;
}

struct CounterAggregator {
    FRAME_OBJECT_HEAD
    int32_t num_counters;
    Record* counters;  // num_counters records, from the raw allocator
    frame::OwnedLock lock;  // threading.Lock() made at construction
};

PyTypeObject* CounterAggregator_Type = nullptr;

// Interned names and the native method objects, for override detection.
struct Names {
    PyObject* update = nullptr;
    PyObject* get_stats = nullptr;
    PyObject* reset = nullptr;
    PyObject* reset_all = nullptr;
    PyObject* get_all_stats = nullptr;
    PyObject* keys[6] = {};  // count, mean, variance, std, min, max
} names;

// ------------------------------------------------------------------ locking

// The `with self._lock:` region around `body`, which touches native fields
// only and runs no Python code: a private lock is skipped (nobody could
// observe it held), any other lock object is entered as `with` does. False
// when the lock's __exit__ suppressed an error of the body.
template <class F>
[[nodiscard]] inline bool locked(CounterAggregator* self, F&& body) {
    return self->lock.guard_native(body);
}

// ------------------------------------------------------------------ operations

// "Counter ID <id> out of range"
inline void check_range(CounterAggregator* self, int32_t counter_id) {
    if (counter_id < 0 || counter_id >= self->num_counters)
        frame::raisef(PyExc_IndexError, "Counter ID %d out of range", (int)counter_id);
}

Ref build_stats(const Record& r) {
    // sized for the six keys up front: no growth while they are inserted
    Ref d = frame::check(_PyDict_NewPresized(6));
    auto put = [&](int key, Ref v) { frame::check_status(PyDict_SetItem(d.get(), names.keys[key], v.get())); };
    if (r.count == 0) {
        put(0, frame::from_u64(0));
        put(1, frame::from_f64(0.0));
        put(2, frame::from_f64(0.0));
        put(3, frame::from_f64(0.0));
        put(4, frame::from_f64(kInf));
        put(5, frame::from_f64(-kInf));
        return d;
    }
    double n = static_cast<double>(r.count);
    double mean = r.sum / n;
    double variance = (r.sum_sq / n) - mean * mean;
    // Rounding can leave the raw-sums variance a little below zero, where the
    // true spread is at the rounding noise: its standard deviation is 0.0.
    // A NaN variance (NaN samples) keeps a NaN standard deviation.
    double std_dev = variance < 0.0 ? 0.0 : std::sqrt(variance);
    put(0, frame::from_u64(r.count));
    put(1, frame::from_f64(mean));
    put(2, frame::from_f64(variance));
    put(3, frame::from_f64(std_dev));
    put(4, frame::from_f64(r.min));
    put(5, frame::from_f64(r.max));
    return d;
}

// A Python override of `name` on an instance of a subclass, or null when the
// instance's method is the native one (then the native body runs).
Ref find_override(CounterAggregator* self, PyObject* name, PyObject* native) {
    PyObject* o = reinterpret_cast<PyObject*>(self);
    if (Py_IS_TYPE(o, CounterAggregator_Type)) return Ref();  // immutable type, no instance dict
    Ref meth = frame::getattr(o, name);
    if (PyMethod_Check(meth.get()) && PyMethod_GET_FUNCTION(meth.get()) == native && PyMethod_GET_SELF(meth.get()) == o)
        return Ref();
    return meth;
}

// The native method objects of the type (borrowed from its dict).
PyObject* n_update = nullptr;
PyObject* n_get_stats = nullptr;
PyObject* n_reset = nullptr;
PyObject* n_reset_all = nullptr;
PyObject* n_get_all_stats = nullptr;

[[noreturn]] void raise_result_type(const char* expected, PyObject* got) {
    Ref tn = frame::type_name(got);
    frame::raisef(PyExc_TypeError, "Expected %s, got %.200U", expected, tn.get());
}

// Native entry points for compiled callers inside this module. With
// `dispatch`, an override of the method in a Python subclass is called
// instead of the native body, and its result checked against the declared
// result type (dict for get_stats, list for get_all_stats; None passes).
struct CounterAggregatorOps {
    Ref (*update)(CounterAggregator*, int32_t counter_id, double value, bool dispatch);
    Ref (*get_stats)(CounterAggregator*, int32_t counter_id, bool dispatch);
    Ref (*reset)(CounterAggregator*, int32_t counter_id, bool dispatch);
    Ref (*reset_all)(CounterAggregator*, bool dispatch);
    Ref (*get_all_stats)(CounterAggregator*, bool dispatch);
};

Ref op_update(CounterAggregator* self, int32_t counter_id, double value, bool dispatch) {
    if (dispatch) {
        if (Ref m = find_override(self, names.update, n_update)) {
            Ref id = frame::from_i64(counter_id);
            Ref v = frame::from_f64(value);
            return frame::call(m.get(), id.get(), v.get());
        }
    }
    check_range(self, counter_id);
    (void)locked(self, [&] {  // past the block: return None either way
        Record& r = self->counters[counter_id];
        r.count += 1;
        r.sum += value;
        r.sum_sq += value * value;
        if (value < r.min) r.min = value;
        if (value > r.max) r.max = value;
    });
    return frame::none();
}

Ref op_get_stats(CounterAggregator* self, int32_t counter_id, bool dispatch) {
    if (dispatch) {
        if (Ref m = find_override(self, names.get_stats, n_get_stats)) {
            Ref id = frame::from_i64(counter_id);
            Ref r = frame::call(m.get(), id.get());
            if (r.get() != Py_None && !PyDict_Check(r.get())) raise_result_type("dict", r.get());
            return r;
        }
    }
    check_range(self, counter_id);
    Record snapshot;
    // `with self._lock: ... return {...}`; past the block, None
    if (!locked(self, [&] { snapshot = self->counters[counter_id]; })) return frame::none();
    return build_stats(snapshot);
}

Ref op_reset(CounterAggregator* self, int32_t counter_id, bool dispatch) {
    if (dispatch) {
        if (Ref m = find_override(self, names.reset, n_reset)) {
            Ref id = frame::from_i64(counter_id);
            return frame::call(m.get(), id.get());
        }
    }
    check_range(self, counter_id);
    (void)locked(self, [&] { reset_record(self->counters[counter_id]); });  // None either way
    return frame::none();
}

Ref op_reset_all(CounterAggregator* self, bool dispatch) {
    if (dispatch) {
        if (Ref m = find_override(self, names.reset_all, n_reset_all)) return frame::call(m.get());
    }
    (void)locked(self, [&] {  // past the block: return None either way
        for (int32_t i = 0; i < self->num_counters; ++i) reset_record(self->counters[i]);
    });
    return frame::none();
}

Ref op_get_all_stats(CounterAggregator* self, bool dispatch) {
    if (dispatch) {
        if (Ref m = find_override(self, names.get_all_stats, n_get_all_stats)) {
            Ref r = frame::call(m.get());
            if (r.get() != Py_None && !PyList_Check(r.get())) raise_result_type("list", r.get());
            return r;
        }
    }
    Ref out = frame::check(PyList_New(0));
    // Counts are read without the lock; each dictionary comes from the
    // instance's get_stats, which takes it (and may be a subclass override).
    for (int32_t i = 0; i < self->num_counters; ++i) {
        if (self->counters[i].count == 0) continue;
        Ref stats = op_get_stats(self, i, true);
        Ref id = frame::from_i64(i);
        Ref item = frame::check(PyTuple_Pack(2, id.get(), stats.get()));
        frame::check_status(PyList_Append(out.get(), item.get()));
    }
    return out;
}

[[maybe_unused]] constexpr CounterAggregatorOps aggregator_ops = {
    .update = op_update,
    .get_stats = op_get_stats,
    .reset = op_reset,
    .reset_all = op_reset_all,
    .get_all_stats = op_get_all_stats,
};

// ------------------------------------------------------------------ Python methods

Ref py_update(CounterAggregator* self, CInt id, double value) { return op_update(self, id, value, false); }
Ref py_get_stats(CounterAggregator* self, CInt id) { return op_get_stats(self, id, false); }
Ref py_reset(CounterAggregator* self, CInt id) { return op_reset(self, id, false); }
Ref py_reset_all(CounterAggregator* self) { return op_reset_all(self, false); }
Ref py_get_all_stats(CounterAggregator* self) { return op_get_all_stats(self, false); }

const MethodDef aggregator_methods[] = {
    def<py_update>("update", params(arg<CInt>("counter_id"), arg<double>("value")), "None",
                   "Record one sample `value` in counter `counter_id`."),
    def<py_get_stats>(
        "get_stats", params(arg<CInt>("counter_id")), "dict",
        "Statistics of counter `counter_id`: a dict with count, mean, variance, std, min and max.\n\n"
        "The variance is the population variance from the raw sums, reported as computed (rounding can "
        "leave it slightly below 0.0; std is then 0.0). A counter without samples reports count 0, "
        "mean, variance and std 0.0, min inf and max -inf."),
    def<py_reset>("reset", params(arg<CInt>("counter_id")), "None", "Forget every sample of counter `counter_id`."),
    def<py_reset_all>("reset_all", params(), "None", "Forget every sample of every counter."),
    def<py_get_all_stats>(
        "get_all_stats", params(), "list",
        "[(counter_id, get_stats(counter_id)), ...] for every counter with samples, by identifier."),
    {},
};

void aggregator_init(CounterAggregator* self, CInt num_counters) {
    int32_t n = num_counters;
    // a negative count asks for an impossible size
    Record* rec = nullptr;
    if (n >= 0) {
        size_t bytes = static_cast<size_t>(n) * sizeof(Record);
        rec = static_cast<Record*>(PyMem_RawMalloc(bytes ? bytes : 1));
    }
    if (!rec) frame::raise(PyExc_MemoryError, "Failed to allocate counter storage");
    self->counters = rec;
    self->num_counters = n;
    for (int32_t i = 0; i < n; ++i) reset_record(rec[i]);
    self->lock.create(frame::this_module());
}
constexpr frame::Ctor<CInt> aggregator_ctor{arg<CInt>("num_counters", nullptr, 1000)};

int aggregator_visit(CounterAggregator* self, visitproc visit, void* arg) {
    Py_VISIT(self->lock.get());
    return 0;
}
// Breaking a cycle (through a replaced lock object) replaces the lock by
// None; the locked operations then fail to enter it.
void aggregator_break_cycle(CounterAggregator* self) {
    if (self->lock.get()) self->lock.clear(Py_NewRef(Py_None));
}

void aggregator_release(CounterAggregator* self) {
    PyMem_RawFree(self->counters);
    self->counters = nullptr;
    self->lock.clear();
}

PyObject* CounterAggregator_repr(PyObject* o) {
    auto* self = reinterpret_cast<CounterAggregator*>(o);
    return PyUnicode_FromFormat("<%s num_counters=%d>", Py_TYPE(o)->tp_name, (int)self->num_counters);
}

PyType_Slot aggregator_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<CounterAggregator, aggregator_release>},
    {Py_tp_traverse, (void*)frame::traverse<CounterAggregator, aggregator_visit>},
    {Py_tp_clear, (void*)frame::clear<CounterAggregator, aggregator_break_cycle>},
    {Py_tp_repr, (void*)frame::repr_slot<CounterAggregator_repr>},
    {0, nullptr},
};

// ------------------------------------------------------------------ module functions

Ref create_aggregator(PyObject*, frame::Object num_counters) {
    return frame::call(reinterpret_cast<PyObject*>(CounterAggregator_Type), num_counters.get());
}

const FunctionDef module_functions[] = {
    def<create_aggregator>("create_aggregator", params(arg<frame::Object>("num_counters", nullptr, 1000)),
                           "CounterAggregator", "Create a new CounterAggregator instance."),
    {},
};

void exec_statfold(PyObject* m) {
    names.update = frame::intern("update");
    names.get_stats = frame::intern("get_stats");
    names.reset = frame::intern("reset");
    names.reset_all = frame::intern("reset_all");
    names.get_all_stats = frame::intern("get_all_stats");
    const char* keys[6] = {"count", "mean", "variance", "std", "min", "max"};
    for (int i = 0; i < 6; ++i) names.keys[i] = frame::intern(keys[i]);

    // module body
    frame::import_into(m, "threading");
    CounterAggregator_Type = frame::make_type(
        m, {.name = "CounterAggregator",
            .doc = "CounterAggregator(num_counters=1000)\n\n"
                   "A fixed array of numbered counters (identifiers 0 to num_counters - 1), each folding "
                   "float samples into count, sum, sum of squares, min and max, guarded by one lock.",
            .basicsize = frame::object_size<CounterAggregator>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = aggregator_slots,
            .methods = aggregator_methods,
            .ctor = frame::constructor<aggregator_init, aggregator_ctor>()});
    Ref dict = frame::check(PyType_GetDict(CounterAggregator_Type));
    auto native = [&](PyObject* name) {
        PyObject* f = PyDict_GetItemWithError(dict.get(), name);
        if (!f) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "lost a method of CounterAggregator");
            frame::throw_error();
        }
        return f;  // the type keeps it for the process
    };
    n_update = native(names.update);
    n_get_stats = native(names.get_stats);
    n_reset = native(names.reset);
    n_reset_all = native(names.reset_all);
    n_get_all_stats = native(names.get_all_stats);
    frame::add_functions(m, module_functions);
}

}  // namespace

FRAME_MODULE(statfold, "orvane.monitoring.statfold",
             "Counter aggregation: numbered counters with count, mean, variance, std, min and max.",
             exec_statfold)

// orvane.plugins.analyzer.poolsense: the decision algorithms of the adaptive
// pool orchestrator.
//
// Eleven stateless module functions. Four turn histories into signals
// (degradation, trend, workload change, dominant pattern); seven turn signals
// into decisions (benefit, cool-down, memory pressure, fragmentation, urgency,
// scoring, prediction). Nothing is remembered between calls and no lock is
// taken.
//
// Floating-point results follow the algorithms' order of operations exactly:
// every sum is accumulated left to right in doubles, and the build forbids
// contraction into fused multiply-adds and any reassociation, so each result
// is bit for bit the value the same steps give in plain Python.
//
// Histories are read in place. Whenever Python code may run (a conversion
// through __float__, a non-tuple entry's iterator, an addition with a foreign
// type), the objects in use are held by strong references and list positions
// are re-checked, so a caller that changes a list meanwhile gets an error or
// a result from the values it saw, never a crash.
#include <frame.hpp>

#include <cmath>
#include <cstdint>
#include <memory>

namespace {

using namespace frame::api;

// Interned names, created at exec.
struct Names {
    PyObject* mixed = nullptr;  // "mixed": no pattern dominates
    PyObject* fields[3] = {};  // the three keys of a workload sample, in reading order
} names;

// ------------------------------------------------------------------ conversions

inline bool compact_int(PyObject* o) {
    return PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o));
}

// An exact float or a small exact int: converting it runs no Python code.
inline bool plain_number(PyObject* o) { return PyFloat_CheckExact(o) || compact_int(o); }

// A plain number's double (exact for small ints, which fit in 53 bits).
inline double plain_double(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    return static_cast<double>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
}

// The interpreter's float conversion (float, int, __float__, __index__).
inline double as_double(PyObject* o) {
    if (plain_number(o)) return plain_double(o);
    return frame::to_f64(o);
}

[[noreturn]] void raise_expected(const char* expected, PyObject* got) {
    Ref tn = frame::type_name(got);
    frame::raisef(PyExc_TypeError, "Expected %s, got %.200U", expected, tn.get());
}

// A list parameter: an exact list or None.
inline void check_list(PyObject* o, const char* argname) {
    frame::check_arg_type(o, &PyList_Type, argname, true, false);
}
// A pool-name parameter: an exact str or None.
inline void check_str(PyObject* o, const char* argname) {
    frame::check_arg_type(o, &PyUnicode_Type, argname, true, false);
}

// A None list where the algorithm takes its length.
inline Py_ssize_t list_len(PyObject* o) {
    if (o == Py_None) frame::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return PyList_GET_SIZE(o);
}

// ------------------------------------------------------------------ pairs

[[noreturn]] void raise_too_many() {
    frame::raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
}
[[noreturn]] void raise_need_more(Py_ssize_t got) {
    frame::raisef(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

// Unpack `entry` as a pair (a tuple or list of exactly two items, or any
// iterable yielding exactly two), then convert both items, the first one
// first.
[[gnu::noinline]] void unpack_pair(PyObject* entry, double& first, double& second) {
    if (PyTuple_CheckExact(entry) || PyList_CheckExact(entry)) {
        Py_ssize_t size = Py_SIZE(entry);
        if (size != 2) {
            if (size > 2) raise_too_many();
            raise_need_more(size);
        }
        PyObject* const* items = PySequence_Fast_ITEMS(entry);
        if (plain_number(items[0]) && plain_number(items[1])) {
            first = plain_double(items[0]);
            second = plain_double(items[1]);
            return;
        }
        // a conversion may run Python code that changes a list entry
        Ref a = Ref::borrow(items[0]);
        Ref b = Ref::borrow(items[1]);
        first = as_double(a.get());
        second = as_double(b.get());
        return;
    }
    Ref hold = Ref::borrow(entry);
    Ref it = frame::check(PyObject_GetIter(entry));
    Ref item[2];
    for (Py_ssize_t got = 0; got < 2; ++got) {
        PyObject* x = PyIter_Next(it.get());
        if (!x) {
            if (PyErr_Occurred()) frame::throw_error();
            raise_need_more(got);
        }
        item[got] = Ref::steal(x);
    }
    PyObject* extra = PyIter_Next(it.get());
    if (extra) {
        Py_DECREF(extra);
        raise_too_many();
    }
    if (PyErr_Occurred()) frame::throw_error();
    first = as_double(item[0].get());
    second = as_double(item[1].get());
}

// Walk a history list in order, unpacking every entry into (a, b) and handing
// the doubles to `f`. The common entry, an exact 2-tuple of plain numbers, is
// read inline; any other goes through unpack_pair. The size is re-read at
// every step: a conversion may run Python code that changes the list.
template <class F>
inline void walk_pairs(PyObject* list, F&& f) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        double a, b;
        if (PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2) {
            PyObject* x = PyTuple_GET_ITEM(entry, 0);
            PyObject* y = PyTuple_GET_ITEM(entry, 1);
            if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) {
                f(PyFloat_AS_DOUBLE(x), PyFloat_AS_DOUBLE(y));
                continue;
            }
            if (plain_number(x) && plain_number(y)) {
                f(plain_double(x), plain_double(y));
                continue;
            }
        }
        unpack_pair(entry, a, b);
        f(a, b);
    }
}

// A ratio clamped to [0, 1]; a value that is not below 1 (NaN too) is 1.
inline double clamp_unit(double v) {
    if (!(v < 1.0)) v = 1.0;
    if (!(v > 0.0)) v = 0.0;
    return v;
}

// Truncation toward zero into a signed 32-bit integer. Values beyond the
// range saturate at its bounds and NaN gives 0, so every double has a defined
// answer.
inline int32_t trunc_i32(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// ------------------------------------------------------------------ signals

bool degradation_native(PyObject* history, double baseline, double threshold, double window_start) {
    if (history == Py_None) return false;
    Py_ssize_t n = PyList_GET_SIZE(history);
    if (n == 0 || baseline <= 0.0 || n < 5) return false;
    double sum = 0.0;
    Py_ssize_t count = 0;
    walk_pairs(history, [&](double t, double metric) {
        if (t >= window_start) {
            ++count;
            sum += metric;
        }
    });
    if (count < 5) return false;
    double average = sum / static_cast<double>(count);
    double degradation = (baseline - average) / baseline;
    return degradation > threshold;
}

double trend_native(PyObject* history, double window_start) {
    if (history == Py_None) return 0.0;
    if (PyList_GET_SIZE(history) < 3) return 0.0;
    // The sums are taken over the kept pairs in list order, with x measured
    // from the first kept timestamp; that is known when the first pair is
    // kept, so one walk accumulates exactly what a second walk would.
    Py_ssize_t kept = 0;
    double t0 = 0.0, sum_y = 0.0, sum_x = 0.0, sum_xy = 0.0, sum_xx = 0.0;
    walk_pairs(history, [&](double t, double metric) {
        if (t >= window_start) {
            if (kept == 0) t0 = t;
            ++kept;
            double x = t - t0;
            double y = metric;
            sum_y += y;
            sum_x += x;
            sum_xy += x * y;
            sum_xx += x * x;
        }
    });
    if (kept < 3) return 0.0;
    double n = static_cast<double>(kept);
    double mean_x = sum_x / n;
    double a = n * mean_x;
    double denominator = sum_xx - a * mean_x;
    if (std::fabs(denominator) < 1e-10) return 0.0;
    double mean_y = sum_y / n;
    if (std::fabs(mean_y) < 1e-10) return 0.0;
    double slope = (sum_xy - a * mean_y) / denominator;
    double trend = slope / mean_y;
    if (!(trend < 1.0)) trend = 1.0;
    if (!(trend > -1.0)) trend = -1.0;
    return trend;
}

struct WorkloadChange {
    bool changed;
    double parallel, cpu, memory;
};

// value[k] of a sample: a dict's item, or a dict subclass's __getitem__.
Ref sample_value(PyObject* sample, PyObject* key) {
    if (PyDict_CheckExact(sample)) {
        PyObject* v;
        int r = PyDict_GetItemRef(sample, key, &v);
        if (r < 0) frame::throw_error();
        if (r == 0) {
            // the key vanished while Python code ran: as sample[key] would
            PyErr_SetObject(PyExc_KeyError, key);
            frame::throw_error();
        }
        return Ref::steal(v);
    }
    return frame::check(PyObject_GetItem(sample, key));
}

// sum + value with Python addition, the result taken back as a double.
inline double add_value(double sum, PyObject* value) {
    if (plain_number(value)) return sum + plain_double(value);
    Ref s = frame::from_f64(sum);
    Ref r = frame::check(PyNumber_Add(s.get(), value));
    return as_double(r.get());
}

WorkloadChange workload_native(PyObject* history, double change_threshold) {
    const WorkloadChange unchanged = {false, 0.0, 0.0, 0.0};
    Py_ssize_t n = list_len(history);
    if (n < 6) return unchanged;
    Ref sample[6];
    // The values found by the key test; used as they are when all of them are
    // plain numbers of exact dicts (then no Python code can run in between).
    PyObject* found[6][3] = {};
    Ref found_refs[6][3];
    bool all_plain = true;
    for (int j = 0; j < 6; ++j) {
        PyObject* e = PyList_GetItemRef(history, n - 6 + j);
        if (!e) frame::throw_error();
        sample[j] = Ref::steal(e);
        if (e == Py_None) frame::raise(PyExc_TypeError, "'NoneType' object is not iterable");
        if (!PyDict_Check(e)) raise_expected("dict", e);
        bool exact = PyDict_CheckExact(e);
        for (int k = 0; k < 3; ++k) {
            if (exact) {
                PyObject* v;
                int r = PyDict_GetItemRef(e, names.fields[k], &v);
                if (r < 0) frame::throw_error();
                if (r == 0) return unchanged;
                found_refs[j][k] = Ref::steal(v);
                found[j][k] = v;
                all_plain = all_plain && plain_number(v);
            } else {
                int r = PySequence_Contains(e, names.fields[k]);
                if (r < 0) frame::throw_error();
                if (r == 0) return unchanged;
                all_plain = false;
            }
        }
    }
    // recent: samples 3..5 (positions n-3..n-1); older: samples 0..2
    double recent[3] = {0.0, 0.0, 0.0}, older[3] = {0.0, 0.0, 0.0};
    for (int half = 0; half < 2; ++half) {
        double* sums = half == 0 ? recent : older;
        int base = half == 0 ? 3 : 0;
        for (int j = base; j < base + 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                if (all_plain) {
                    sums[k] = sums[k] + plain_double(found[j][k]);
                } else {
                    Ref v = sample_value(sample[j].get(), names.fields[k]);
                    sums[k] = add_value(sums[k], v.get());
                }
            }
        }
    }
    WorkloadChange r;
    r.parallel = std::fabs(recent[0] / 3.0 - older[0] / 3.0);
    r.cpu = std::fabs(recent[1] / 3.0 - older[1] / 3.0);
    r.memory = std::fabs(recent[2] / 3.0 - older[2] / 3.0);
    r.changed = change_threshold < r.parallel || change_threshold < r.cpu || change_threshold < r.memory;
    return r;
}

// Counts of pattern names (exact str or None) in order of first appearance.
// Small tallies are searched linearly; larger ones through an open-addressing
// index. Keys are borrowed from the list: comparing and hashing exact str
// runs no Python code, so the list cannot change meanwhile.
class Tally {
  public:
    struct Item {
        PyObject* key;
        Py_hash_t hash;
        Py_ssize_t count;
    };

    explicit Tally(Py_ssize_t capacity) : cap_(capacity) {
        if (cap_ > kInline) {
            heap_.reset(new Item[cap_]);
            items_ = heap_.get();
        } else {
            items_ = inline_;
        }
    }

    void add(PyObject* key) {
        if (size_ <= kLinear) {
            // the same object again is the common case: no hash needed
            for (Py_ssize_t i = 0; i < size_; ++i)
                if (items_[i].key == key) {
                    ++items_[i].count;
                    return;
                }
            Py_hash_t h = hash(key);
            for (Py_ssize_t i = 0; i < size_; ++i)
                if (same(items_[i], key, h)) {
                    ++items_[i].count;
                    return;
                }
            push(key, h);
            if (size_ > kLinear) build_index();
            return;
        }
        Py_hash_t h = hash(key);
        size_t mask = index_size_ - 1;
        for (size_t s = static_cast<size_t>(h) & mask;; s = (s + 1) & mask) {
            Py_ssize_t i = index_[s];
            if (i < 0) {
                index_[s] = size_;
                push(key, h);
                return;
            }
            if (same(items_[i], key, h)) {
                ++items_[i].count;
                return;
            }
        }
    }

    // The first item whose count is strictly greater than all before it.
    PyObject* winner(PyObject* initial) const {
        PyObject* result = initial;
        Py_ssize_t best = 0;
        for (Py_ssize_t i = 0; i < size_; ++i)
            if (items_[i].count > best) {
                best = items_[i].count;
                result = items_[i].key;
            }
        return result;
    }

  private:
    static constexpr Py_ssize_t kInline = 16;
    static constexpr Py_ssize_t kLinear = 8;

    // exact str hashes never fail; None hashes as 0 here (compared by identity)
    static Py_hash_t hash(PyObject* key) { return key == Py_None ? 0 : PyObject_Hash(key); }
    static bool same(const Item& it, PyObject* key, Py_hash_t h) {
        if (it.key == key) return true;
        if (it.key == Py_None || key == Py_None || it.hash != h) return false;
        return PyUnicode_Compare(it.key, key) == 0;
    }
    void push(PyObject* key, Py_hash_t h) { items_[size_++] = {key, h, 1}; }
    void build_index() {
        // room for every distinct name the window can hold, at most half full
        index_size_ = 16;
        while (index_size_ < static_cast<size_t>(cap_) * 2) index_size_ <<= 1;
        index_.reset(new Py_ssize_t[index_size_]);
        for (size_t s = 0; s < index_size_; ++s) index_[s] = -1;
        size_t mask = index_size_ - 1;
        for (Py_ssize_t i = 0; i < size_; ++i) {
            size_t s = static_cast<size_t>(items_[i].hash) & mask;
            while (index_[s] >= 0) s = (s + 1) & mask;
            index_[s] = i;
        }
    }

    Py_ssize_t cap_;
    Py_ssize_t size_ = 0;
    Item inline_[kInline];
    Item* items_;
    std::unique_ptr<Item[]> heap_;
    std::unique_ptr<Py_ssize_t[]> index_;
    size_t index_size_ = 0;
};

// Returns a new reference: the winning pattern, or "mixed".
Ref dominant_native(PyObject* patterns, int32_t window_size) {
    Py_ssize_t n = list_len(patterns);
    if (n == 0) return Ref::borrow(names.mixed);
    int64_t start = static_cast<int64_t>(n) - window_size;
    if (start <= 0) start = 0;
    if (start >= n) return Ref::borrow(names.mixed);
    Tally tally(n - static_cast<Py_ssize_t>(start));
    for (Py_ssize_t i = static_cast<Py_ssize_t>(start); i < n; ++i) {
        PyObject* p = PyList_GET_ITEM(patterns, i);
        if (!PyUnicode_CheckExact(p) && p != Py_None) raise_expected("str", p);
        tally.add(p);
    }
    return Ref::borrow(tally.winner(names.mixed));
}

// ------------------------------------------------------------------ decisions

double score_native(double workload_fit, double memory_fit, double thread_count_fit, double historical_success_rate) {
    workload_fit = clamp_unit(workload_fit);
    memory_fit = clamp_unit(memory_fit);
    thread_count_fit = clamp_unit(thread_count_fit);
    historical_success_rate = clamp_unit(historical_success_rate);
    double score = memory_fit * 0.3 + workload_fit * 0.35;
    score = score + thread_count_fit * 0.2;
    score = score + historical_success_rate * 0.15;
    return clamp_unit(score);
}

struct Prediction {
    int32_t allocations;
    int32_t total_bytes;
    double confidence;
};

// entry[0] of a history entry, as ordinary indexing does it.
double first_item(PyObject* history, Py_ssize_t index) {
    PyObject* e = PyList_GetItemRef(history, index);
    if (!e) frame::throw_error();
    Ref entry = Ref::steal(e);
    if (PyTuple_CheckExact(e) || PyList_CheckExact(e)) {
        if (Py_SIZE(e) == 0)
            frame::raise(PyExc_IndexError, PyTuple_CheckExact(e) ? "tuple index out of range" : "list index out of range");
        Ref item = Ref::borrow(PyTuple_CheckExact(e) ? PyTuple_GET_ITEM(e, 0) : PyList_GET_ITEM(e, 0));
        return as_double(item.get());
    }
    Ref zero = frame::check(PyLong_FromLong(0));
    Ref item = frame::check(PyObject_GetItem(e, zero.get()));
    return as_double(item.get());
}

Prediction predict_native(PyObject* history, double horizon) {
    const Prediction none = {0, 0, 0.0};
    Py_ssize_t n = list_len(history);
    if (n < 10) return none;
    double first = first_item(history, 0);
    double last = first_item(history, n - 1);
    double span = last - first;
    if (span <= 0.0) return none;
    double count = static_cast<double>(n);
    double rate = count / span;
    double total = 0.0;
    walk_pairs(history, [&](double, double size) { total += size; });
    double average = total / count;
    Prediction p;
    p.allocations = trunc_i32(rate * horizon);
    p.total_bytes = trunc_i32(average * static_cast<double>(p.allocations));
    double filled = count / 100.0;
    p.confidence = (filled <= 1.0 ? filled : 1.0) * 0.8;
    return p;
}

// Native entry points for compiled callers inside this module. They take the
// list object (already type-checked: an exact list, or None where allowed)
// and native numbers, and throw frame::Error with the exception set.
struct PoolsenseOps {
    bool (*detect_performance_degradation)(PyObject* history, double baseline, double threshold,
                                           double window_start);
    double (*calculate_performance_trend)(PyObject* history, double window_start);
    WorkloadChange (*detect_workload_characteristics_change)(PyObject* history, double change_threshold);
    Ref (*detect_dominant_pattern)(PyObject* patterns, int32_t window_size);
    double (*score_pool_recommendation)(double workload_fit, double memory_fit, double thread_count_fit,
                                        double historical_success_rate);
    Prediction (*predict_resource_requirements)(PyObject* history, double horizon);
};

constexpr PoolsenseOps ops = {
    .detect_performance_degradation = degradation_native,
    .calculate_performance_trend = trend_native,
    .detect_workload_characteristics_change = workload_native,
    .detect_dominant_pattern = dominant_native,
    .score_pool_recommendation = score_native,
    .predict_resource_requirements = predict_native,
};

// ------------------------------------------------------------------ Python functions

// Numbers are converted in parameter order before the bodies run; the list
// and str parameters are checked after them.

Ref py_detect_performance_degradation(PyObject*, PyObject* history, double baseline, double threshold,
                                      double window_start) {
    check_list(history, "performance_history");
    return frame::boolean(ops.detect_performance_degradation(history, baseline, threshold, window_start));
}

Ref py_calculate_performance_trend(PyObject*, PyObject* history, double window_start) {
    check_list(history, "performance_history");
    return frame::from_f64(ops.calculate_performance_trend(history, window_start));
}

Ref py_detect_workload_characteristics_change(PyObject*, PyObject* history, double change_threshold) {
    check_list(history, "pattern_history");
    WorkloadChange c = ops.detect_workload_characteristics_change(history, change_threshold);
    Ref p = frame::from_f64(c.parallel), cpu = frame::from_f64(c.cpu), mem = frame::from_f64(c.memory);
    return frame::check(PyTuple_Pack(4, c.changed ? Py_True : Py_False, p.get(), cpu.get(), mem.get()));
}

Ref py_detect_dominant_pattern(PyObject*, PyObject* patterns, frame::CInt window_size) {
    check_list(patterns, "patterns");
    return ops.detect_dominant_pattern(patterns, window_size);
}

Ref py_is_adaptation_beneficial(PyObject*, PyObject* current, PyObject* recommended, double score,
                                double confidence, double estimate, frame::CInt trigger_code,
                                double min_improvement_ratio, double min_confidence) {
    check_str(current, "current_pool");
    check_str(recommended, "recommended_pool");
    // equal strings, or both None
    bool same = current == recommended ||
                (current != Py_None && recommended != Py_None && PyUnicode_Compare(current, recommended) == 0);
    if (same) return frame::boolean(false);
    if (confidence < min_confidence) return frame::boolean(false);
    if (trigger_code == 0) return frame::boolean(score > 0.5);
    if (estimate > 0.0) return frame::boolean(score > min_improvement_ratio * estimate);
    return frame::boolean(score > 0.6);
}

Ref py_should_skip_adaptation(PyObject*, double last, double now, double min_interval) {
    return frame::boolean(min_interval > (now - last));
}

Ref py_detect_memory_pressure(PyObject*, double current, double peak, double threshold) {
    if (peak <= 0.0 || current < 0.0) return frame::boolean(false);
    return frame::boolean(current / peak > threshold);
}

Ref py_detect_fragmentation_threshold(PyObject*, double ratio, double threshold) {
    if (ratio < 0.0) return frame::boolean(false);
    return frame::boolean(ratio > threshold);
}

Ref py_calculate_adaptation_urgency(PyObject*, double degradation, double pressure, double fragmentation,
                                    bool changed) {
    degradation = clamp_unit(degradation);
    pressure = clamp_unit(pressure);
    fragmentation = clamp_unit(fragmentation);
    double urgency = 0.0 + degradation * 0.4;
    urgency = urgency + pressure * 0.3;
    urgency = urgency + fragmentation * 0.15;
    if (changed) urgency = urgency + 0.15;
    return frame::from_f64(clamp_unit(urgency));
}

Ref py_score_pool_recommendation(PyObject*, double workload, double memory, double threads, double history) {
    return frame::from_f64(ops.score_pool_recommendation(workload, memory, threads, history));
}

Ref py_predict_resource_requirements(PyObject*, PyObject* history, double horizon) {
    check_list(history, "allocation_history");
    Prediction p = ops.predict_resource_requirements(history, horizon);
    Ref allocations = frame::from_i64(p.allocations);
    Ref total = frame::from_i64(p.total_bytes);
    Ref confidence = frame::from_f64(p.confidence);
    return frame::check(PyTuple_Pack(3, allocations.get(), total.get(), confidence.get()));
}

using List = arg<PyObject*>;
using Float = arg<double>;

const FunctionDef functions[] = {
    def<py_detect_performance_degradation>(
        "detect_performance_degradation",
        params(List("performance_history", "list"), Float("baseline_performance", "float"),
               Float("threshold", "float"), Float("window_start_time", "float")),
        "bool", "Detect if performance has degraded significantly."),
    def<py_calculate_performance_trend>(
        "calculate_performance_trend",
        params(List("performance_history", "list"), Float("window_start_time", "float")),
        "float", "Trend coefficient (-1.0 to 1.0, negative = declining)"),
    def<py_detect_workload_characteristics_change>(
        "detect_workload_characteristics_change",
        params(List("pattern_history", "list"), Float("change_threshold", "float", 0.3)),
        "tuple",
        "Compare the mean parallelization potential, CPU intensity and memory intensity of the last three "
        "workload samples with the three before; return (changed, parallel_change, cpu_change, "
        "memory_change), changed when any change exceeds change_threshold."),
    def<py_detect_dominant_pattern>(
        "detect_dominant_pattern",
        params(List("patterns", "list"), arg<frame::CInt>("window_size", "int", 5)),
        "str", "The most frequent pattern in the window"),
    def<py_is_adaptation_beneficial>(
        "is_adaptation_beneficial",
        params(arg<PyObject*>("current_pool", "str"), arg<PyObject*>("recommended_pool", "str"),
               Float("recommendation_score", "float"), Float("recommendation_confidence", "float"),
               Float("current_performance_estimate", "float"), arg<frame::CInt>("trigger_code", "int"),
               Float("min_improvement_ratio", "float", 1.1), Float("min_confidence", "float", 0.6)),
        "bool", "Determine if pool adaptation would be beneficial."),
    def<py_should_skip_adaptation>(
        "should_skip_adaptation",
        params(Float("last_adaptation_time", "float"), Float("current_time", "float"),
               Float("min_interval", "float")),
        "bool", "Adaptation cooldown"),
    def<py_detect_memory_pressure>(
        "detect_memory_pressure",
        params(Float("current_usage", "float"), Float("peak_usage", "float"),
               Float("pressure_threshold", "float", 0.8)),
        "bool",
        "True when current_usage / peak_usage exceeds pressure_threshold; False for a non-positive peak "
        "or a negative usage."),
    def<py_detect_fragmentation_threshold>(
        "detect_fragmentation_threshold",
        params(Float("fragmentation_ratio", "float"), Float("threshold", "float", 0.3)),
        "bool", "True when fragmentation_ratio exceeds threshold; False for a negative ratio."),
    def<py_calculate_adaptation_urgency>(
        "calculate_adaptation_urgency",
        params(Float("performance_degradation", "float"), Float("memory_pressure", "float"),
               Float("fragmentation_ratio", "float"), arg<bool>("workload_changed", "bool")),
        "float", "Urgency score from 0.0 (no urgency) to 1.0 (critical)"),
    def<py_score_pool_recommendation>(
        "score_pool_recommendation",
        params(Float("workload_fit", "float"), Float("memory_fit", "float"), Float("thread_count_fit", "float"),
               Float("historical_success_rate", "float")),
        "float", "Combined score from 0.0 to 1.0"),
    def<py_predict_resource_requirements>(
        "predict_resource_requirements",
        params(List("allocation_history", "list"), Float("prediction_horizon_seconds", "float")),
        "tuple", "Predict future resource requirements based on allocation history."),
    {},
};

// ------------------------------------------------------------------ module

void exec_poolsense(PyObject* m) {
    names.mixed = frame::intern("mixed");
    names.fields[0] = frame::intern("parallelization_potential");
    names.fields[1] = frame::intern("cpu_intensity");
    names.fields[2] = frame::intern("memory_intensity");
    frame::add_functions(m, functions);
    frame::load_line(m, "Orvane Orchestrator Algorithms loaded: native decision functions active");
}

}  // namespace

FRAME_MODULE(poolsense, "orvane.plugins.analyzer.poolsense",
             "Decision algorithms of the adaptive pool orchestrator: performance and workload signals, and "
             "whether, when and how urgently to switch the memory pool.",
             exec_poolsense)

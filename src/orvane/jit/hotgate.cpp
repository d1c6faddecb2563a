// orvane.jit.hotgate: the adaptive compile policy of the just-in-time layer.
//
// PolicyConfig and FunctionMetrics are records with native fields behind
// read/write properties. Hotgate keeps one learned call-count threshold per
// function (a dict, func_id -> int) and decides from a telemetry store's
// metrics whether a function should be compiled; after a compilation it moves
// the function's threshold down when the measured speed-up beat the target and
// up when it did not, by less the more often the function has been compiled.
//
// Thresholds that the setters made zero or negative, and bounds that are no
// longer ordered, have defined answers:
//  * call counts compare with thresholds as mathematical integers: a threshold
//    of zero or below is met by every call count;
//  * clamping tests the lower bound first, then the upper one, so with
//    min_threshold > max_threshold a value below the minimum becomes the
//    minimum and any other value above the maximum becomes the maximum; only a
//    value inside [min_threshold, max_threshold] is truncated, which keeps the
//    conversion to a 32-bit integer in range;
//  * a learning step that is not a number (a NaN learning rate) leaves the
//    threshold where it was.
#include <frame.hpp>

#include <cmath>
#include <cstddef>

namespace {

using namespace frame::api;

// Interned names and constants, made once in the module's exec.
struct Names {
    PyObject* logger = nullptr;
    PyObject* debug = nullptr;
    PyObject* get_metrics = nullptr;
    PyObject* call_count = nullptr;
    PyObject* compile_count = nullptr;
    PyObject* avg_speedup = nullptr;
    PyObject* last_compiled = nullptr;
    PyObject* initial_threshold = nullptr;
    PyObject* min_threshold = nullptr;
    PyObject* max_threshold = nullptr;
    PyObject* learning_rate = nullptr;
    PyObject* target_speedup = nullptr;
    PyObject* policy_lock = nullptr;
    PyObject* threading = nullptr;
    PyObject* Lock = nullptr;
    PyObject* DEBUG = nullptr;
    PyObject* disabled = nullptr;
    PyObject* cache = nullptr;
    PyObject* isEnabledFor = nullptr;
} names;
PyObject* k_zero = nullptr;                // the int 0
PyObject* k_policy_kwnames = nullptr;      // the five PolicyConfig keywords
PyObject* k_metrics_kwnames = nullptr;     // the five keywords of create_function_metrics

// The process-wide policy behind get_hotgate()/reset_hotgate(); null means
// None. Guarded by the module attribute `_policy_lock`; never a module attribute.
PyObject* g_global_policy = nullptr;

// ------------------------------------------------------------------ properties

// One native field behind a Python property.
enum class FieldKind : uint8_t { I32, U64, U32, F64 };

struct Field {
    FieldKind kind;
    size_t offset;
    int line;  // the declaration's, for traceback entries
};

constexpr Field field(FieldKind kind, size_t offset, std::source_location where = std::source_location::current()) {
    return {kind, offset, static_cast<int>(where.line())};
}

template <class T>
T& at(PyObject* self, const Field* f) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + f->offset);
}

PyObject* field_get(PyObject* self, void* closure) {
    auto* f = static_cast<const Field*>(closure);
    return frame::getset_boundary(self, closure, "__get__", f->line, (PyObject*)nullptr, [&]() -> PyObject* {
        switch (f->kind) {
            case FieldKind::I32: return frame::from_i64(at<int32_t>(self, f)).release();
            case FieldKind::U64: return frame::from_u64(at<uint64_t>(self, f)).release();
            case FieldKind::U32: return frame::from_u64(at<uint32_t>(self, f)).release();
            case FieldKind::F64: return frame::from_f64(at<double>(self, f)).release();
        }
        return nullptr;
    });
}

// Setters convert as the constructors do and store without validation;
// deleting a property is refused.
int field_set(PyObject* self, PyObject* value, void* closure) {
    auto* f = static_cast<const Field*>(closure);
    return frame::getset_boundary(self, closure, value ? "__set__" : "__del__", f->line, -1, [&] {
        if (!value) frame::raise(PyExc_NotImplementedError, "__del__");
        switch (f->kind) {
            case FieldKind::I32: at<int32_t>(self, f) = frame::to_i32(value, "int32_t"); break;
            case FieldKind::U64: at<uint64_t>(self, f) = frame::to_u64(value); break;
            case FieldKind::U32: at<uint32_t>(self, f) = frame::to_u32(value); break;
            case FieldKind::F64: at<double>(self, f) = frame::to_f64(value); break;
        }
        return 0;
    });
}

// "1.0", "0.1", "inf", "nan": the float's repr.
Ref float_text(double v) {
    char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) frame::throw_error();
    PyObject* r = PyUnicode_FromString(s);
    PyMem_Free(s);
    return frame::check(r);
}

// ------------------------------------------------------------------ the debug line

// update() logs through the module attribute `logger`. Formatting the line
// (a float with two decimals) costs more than the rest of the update, so it
// is skipped when the call would provably do nothing: `logger` is still the
// logger bound at import, an exact logging.Logger whose class (and bases) are
// unchanged since then, whose own attributes shadow neither `debug` nor
// `isEnabledFor`, and whose `isEnabledFor(DEBUG)` would answer False from
// `disabled` or from its level cache. Then `logger.debug(msg)` returns None
// without touching anything; in every other case it is called.
struct LoggerProof {
    PyObject* logger = nullptr;        // the logger bound at import
    PyTypeObject* type = nullptr;      // logging.Logger
    unsigned int version = 0;          // its type version tag at import; 0: no proof
    PyObject* logging_dict = nullptr;  // logging's namespace, for DEBUG
};
LoggerProof g_logger;

// The stdlib function `name` of logging.Logger, defined in logging's namespace.
bool is_stdlib_method(PyTypeObject* type, PyObject* logging_dict, const char* name) {
    Ref dict = frame::check(PyType_GetDict(type));
    PyObject* f = PyDict_GetItemString(dict.get(), name);
    return f && PyFunction_Check(f) && PyFunction_GET_GLOBALS(f) == logging_dict;
}

void init_logger_proof(PyObject* logger) {
    Ref logging = frame::check(PyImport_ImportModule("logging"));
    Ref type = frame::getattr(logging.get(), "Logger");
    PyObject* logging_dict = PyModule_GetDict(logging.get());
    if (!PyType_Check(type.get()) || !Py_IS_TYPE(logger, reinterpret_cast<PyTypeObject*>(type.get()))) return;
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return;
    if (!is_stdlib_method(tp, logging_dict, "debug") || !is_stdlib_method(tp, logging_dict, "isEnabledFor")) return;
    // `disabled` and `_cache` must be plain instance attributes: no class in the
    // MRO may define them (a descriptor there would take over)
    PyObject* mro = tp->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        Ref d = frame::check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (PyDict_GetItemWithError(d.get(), names.disabled) || PyDict_GetItemWithError(d.get(), names.cache)) return;
        if (PyErr_Occurred()) frame::throw_error();
    }
    if (!PyUnstable_Type_AssignVersionTag(tp)) return;
    g_logger = {Py_NewRef(logger), reinterpret_cast<PyTypeObject*>(type.release()), tp->tp_version_tag,
                Py_NewRef(logging_dict)};
}

bool debug_is_discarded(PyObject* logger) {
    const LoggerProof& p = g_logger;
    if (p.version == 0 || logger != p.logger || !Py_IS_TYPE(logger, p.type) || p.type->tp_version_tag != p.version)
        return false;
    PyObject* level = PyDict_GetItemWithError(p.logging_dict, names.DEBUG);  // what Logger.debug passes
    if (!level || !PyLong_CheckExact(level)) return PyErr_Occurred() ? (frame::throw_error(), false) : false;
    Ref dict = frame::check(PyObject_GenericGetDict(logger, nullptr));
    PyObject* d = dict.get();
    if (PyDict_GetItemWithError(d, names.debug) || PyDict_GetItemWithError(d, names.isEnabledFor)) return false;
    PyObject* disabled = PyDict_GetItemWithError(d, names.disabled);
    if (disabled == Py_True) return true;
    if (disabled != Py_False) return PyErr_Occurred() ? (frame::throw_error(), false) : false;
    PyObject* cache = PyDict_GetItemWithError(d, names.cache);
    if (!cache || !PyDict_CheckExact(cache)) return PyErr_Occurred() ? (frame::throw_error(), false) : false;
    PyObject* enabled = PyDict_GetItemWithError(cache, level);  // int keys: no Python code runs
    if (PyErr_Occurred()) frame::throw_error();
    return enabled == Py_False;
}

// ------------------------------------------------------------------ PolicyConfig

struct PolicyConfig {
    FRAME_OBJECT_HEAD
    int32_t initial_threshold;
    int32_t min_threshold;
    int32_t max_threshold;
    double learning_rate;
    double target_speedup;
};

PyTypeObject* PolicyConfig_Type = nullptr;

// Native read accessors for compiled callers inside this module, in field order.
struct PolicyConfigOps {
    int32_t (*initial_threshold)(const PolicyConfig*);
    int32_t (*min_threshold)(const PolicyConfig*);
    int32_t (*max_threshold)(const PolicyConfig*);
    double (*learning_rate)(const PolicyConfig*);
    double (*target_speedup)(const PolicyConfig*);
};
constexpr PolicyConfigOps config_ops = {
    .initial_threshold = [](const PolicyConfig* c) { return c->initial_threshold; },
    .min_threshold = [](const PolicyConfig* c) { return c->min_threshold; },
    .max_threshold = [](const PolicyConfig* c) { return c->max_threshold; },
    .learning_rate = [](const PolicyConfig* c) { return c->learning_rate; },
    .target_speedup = [](const PolicyConfig* c) { return c->target_speedup; },
};

inline bool is_config(PyObject* o) { return PyObject_TypeCheck(o, PolicyConfig_Type); }
inline PolicyConfig* as_config(PyObject* o) { return reinterpret_cast<PolicyConfig*>(o); }

// The defaults of a policy configuration, shared by the constructor and the
// create_policy_config factory.
struct PolicyDefaults {
    int32_t initial_threshold = 100, min_threshold = 10, max_threshold = 10000;
    double learning_rate = 0.1, target_speedup = 2.0;
};
constexpr PolicyDefaults kPolicy{};

// every argument is converted, in order, before any check
void config_init(PolicyConfig* self, int32_t initial, int32_t lo, int32_t hi, double rate, double target) {
    if (lo <= 0) frame::raise(PyExc_ValueError, "min_threshold must be positive");
    if (hi <= lo) frame::raise(PyExc_ValueError, "max_threshold must be greater than min_threshold");
    if (!(rate > 0.0 && rate <= 1.0)) frame::raise(PyExc_ValueError, "learning_rate must be in (0, 1]");
    if (target <= 0.0) frame::raise(PyExc_ValueError, "target_speedup must be positive");
    if (initial < lo || initial > hi) frame::raise(PyExc_ValueError, "initial_threshold must be within bounds");
    self->initial_threshold = initial;
    self->min_threshold = lo;
    self->max_threshold = hi;
    self->learning_rate = rate;
    self->target_speedup = target;
}
constexpr frame::Ctor<int32_t, int32_t, int32_t, double, double> config_ctor{
    arg<int32_t>("initial_threshold", nullptr, kPolicy.initial_threshold),
    arg<int32_t>("min_threshold", nullptr, kPolicy.min_threshold),
    arg<int32_t>("max_threshold", nullptr, kPolicy.max_threshold),
    arg<double>("learning_rate", nullptr, kPolicy.learning_rate),
    arg<double>("target_speedup", nullptr, kPolicy.target_speedup)};

PyObject* PolicyConfig_repr(PyObject* self) {
    return frame::slot_boundary<PolicyConfig_repr, Py_tp_repr>(self, (PyObject*)nullptr, [&] {
        auto* c = as_config(self);
        Ref rate = float_text(c->learning_rate);
        Ref target = float_text(c->target_speedup);
        Ref tn = frame::type_name(self);
        return frame::check(PyUnicode_FromFormat(
                                "%U(initial_threshold=%d, min_threshold=%d, max_threshold=%d, learning_rate=%U, "
                                "target_speedup=%U)",
                                tn.get(), (int)c->initial_threshold, (int)c->min_threshold, (int)c->max_threshold,
                                rate.get(), target.get()))
            .release();
    });
}

const Field config_fields[] = {
    field(FieldKind::I32, offsetof(PolicyConfig, initial_threshold)),
    field(FieldKind::I32, offsetof(PolicyConfig, min_threshold)),
    field(FieldKind::I32, offsetof(PolicyConfig, max_threshold)),
    field(FieldKind::F64, offsetof(PolicyConfig, learning_rate)),
    field(FieldKind::F64, offsetof(PolicyConfig, target_speedup)),
};

PyGetSetDef config_getset[] = {
    {"initial_threshold", field_get, field_set,
     "Call-count threshold of a function for which no threshold has been learned yet.", (void*)&config_fields[0]},
    {"min_threshold", field_get, field_set, "Lower clamp of every learned threshold.", (void*)&config_fields[1]},
    {"max_threshold", field_get, field_set, "Upper clamp of every learned threshold.", (void*)&config_fields[2]},
    {"learning_rate", field_get, field_set, "Fraction of the current threshold by which one update moves it.",
     (void*)&config_fields[3]},
    {"target_speedup", field_get, field_set, "Speed-up factor that counts as a successful compilation.",
     (void*)&config_fields[4]},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot config_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<PolicyConfig>},
    {Py_tp_repr, (void*)PolicyConfig_repr},
    {Py_tp_getset, (void*)config_getset},
    {0, nullptr},
};

// ------------------------------------------------------------------ FunctionMetrics

struct FunctionMetrics {
    FRAME_OBJECT_HEAD
    uint64_t call_count;
    uint32_t compile_count;
    double avg_speedup;
    double total_execution_time_ms;
    double last_compile_time;  // seconds on the clock of time.time(); also `last_compiled`
};

PyTypeObject* FunctionMetrics_Type = nullptr;

// Native read accessors: there is none for total_execution_time_ms.
struct FunctionMetricsOps {
    uint64_t (*call_count)(const FunctionMetrics*);
    uint32_t (*compile_count)(const FunctionMetrics*);
    double (*avg_speedup)(const FunctionMetrics*);
    double (*last_compile_time)(const FunctionMetrics*);
};
constexpr FunctionMetricsOps metrics_ops = {
    .call_count = [](const FunctionMetrics* m) { return m->call_count; },
    .compile_count = [](const FunctionMetrics* m) { return m->compile_count; },
    .avg_speedup = [](const FunctionMetrics* m) { return m->avg_speedup; },
    .last_compile_time = [](const FunctionMetrics* m) { return m->last_compile_time; },
};

// The defaults of a metrics record, shared by the constructor and the
// create_function_metrics factory.
struct MetricsDefaults {
    uint64_t call_count = 0;
    uint32_t compile_count = 0;
    double avg_speedup = 1.0, total_execution_time_ms = 0.0, last_compile_time = 0.0;
};
constexpr MetricsDefaults kMetrics{};

void metrics_init(FunctionMetrics* self, uint64_t calls, uint32_t compiles, double speedup, double total,
                  double compile_time, double compiled) {
    self->call_count = calls;
    self->compile_count = compiles;
    self->avg_speedup = speedup;
    self->total_execution_time_ms = total;
    // last_compiled wins when given; its default -1.0 (and a NaN) mean "not given"
    self->last_compile_time = compiled >= 0.0 ? compiled : compile_time;
}
constexpr frame::Ctor<uint64_t, uint32_t, double, double, double, double> metrics_ctor{
    arg<uint64_t>("call_count", nullptr, kMetrics.call_count),
    arg<uint32_t>("compile_count", nullptr, kMetrics.compile_count),
    arg<double>("avg_speedup", nullptr, kMetrics.avg_speedup),
    arg<double>("total_execution_time_ms", nullptr, kMetrics.total_execution_time_ms),
    arg<double>("last_compile_time", nullptr, kMetrics.last_compile_time),
    arg<double>("last_compiled", nullptr, -1.0)};

PyObject* FunctionMetrics_repr(PyObject* self) {
    return frame::slot_boundary<FunctionMetrics_repr, Py_tp_repr>(self, (PyObject*)nullptr, [&] {
        auto* m = reinterpret_cast<FunctionMetrics*>(self);
        Ref speedup = float_text(m->avg_speedup);
        Ref total = float_text(m->total_execution_time_ms);
        Ref last = float_text(m->last_compile_time);
        Ref tn = frame::type_name(self);
        return frame::check(PyUnicode_FromFormat("%U(call_count=%llu, compile_count=%u, avg_speedup=%U, "
                                                 "total_execution_time_ms=%U, last_compiled=%U)",
                                                 tn.get(), (unsigned long long)m->call_count,
                                                 (unsigned)m->compile_count, speedup.get(), total.get(),
                                                 last.get()))
            .release();
    });
}

const Field metrics_fields[] = {
    field(FieldKind::U64, offsetof(FunctionMetrics, call_count)),
    field(FieldKind::U32, offsetof(FunctionMetrics, compile_count)),
    field(FieldKind::F64, offsetof(FunctionMetrics, avg_speedup)),
    field(FieldKind::F64, offsetof(FunctionMetrics, total_execution_time_ms)),
    field(FieldKind::F64, offsetof(FunctionMetrics, last_compile_time)),
    field(FieldKind::F64, offsetof(FunctionMetrics, last_compile_time)),
};

PyGetSetDef metrics_getset[] = {
    {"call_count", field_get, field_set, "Number of times the function has been called.", (void*)&metrics_fields[0]},
    {"compile_count", field_get, field_set, "Number of times the function has been compiled.",
     (void*)&metrics_fields[1]},
    {"avg_speedup", field_get, field_set, "Average speed-up obtained from compilation.", (void*)&metrics_fields[2]},
    {"total_execution_time_ms", field_get, field_set, "Total execution time in milliseconds.",
     (void*)&metrics_fields[3]},
    {"last_compiled", field_get, field_set, "Timestamp of last compilation (matches TelemetryStore interface).",
     (void*)&metrics_fields[4]},
    {"last_compile_time", field_get, field_set, "Alias for last_compiled for backward compatibility.",
     (void*)&metrics_fields[5]},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot metrics_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<FunctionMetrics>},
    {Py_tp_repr, (void*)FunctionMetrics_repr},
    {Py_tp_getset, (void*)metrics_getset},
    {0, nullptr},
};

// ------------------------------------------------------------------ factories

// A factory builds its record by keyword, through the type's constructor.
Ref call_by_keyword(PyTypeObject* type, PyObject* const* values, PyObject* kwnames) {
    return frame::check(PyObject_Vectorcall(reinterpret_cast<PyObject*>(type), values, 0, kwnames));
}

Ref create_policy_config(PyObject*, frame::Int initial, frame::Int lo, frame::Int hi, frame::Float rate,
                         frame::Float target) {
    PyObject* argv[5] = {initial.get(), lo.get(), hi.get(), rate.get(), target.get()};
    return call_by_keyword(PolicyConfig_Type, argv, k_policy_kwnames);
}

Ref create_function_metrics(PyObject*, frame::Int calls, frame::Int compiles, frame::Float speedup,
                            frame::Float total, frame::Float compile_time) {
    PyObject* argv[5] = {calls.get(), compiles.get(), speedup.get(), total.get(), compile_time.get()};
    return call_by_keyword(FunctionMetrics_Type, argv, k_metrics_kwnames);
}

// ------------------------------------------------------------------ Hotgate

struct Hotgate {
    FRAME_OBJECT_HEAD
    PyObject* config;      // PolicyConfig (or a subclass); None once cleared by the collector
    PyObject* thresholds;  // dict: func_id -> int
    // threading.Lock(), not reentrant. When it is private (it came from the
    // original threading.Lock()), a call back into the policy from inside
    // get_metrics on the thread that holds it, which could only wait for ever,
    // fails instead.
    frame::OwnedLock lock;
    double recompile_interval;
};

PyTypeObject* Hotgate_Type = nullptr;

// The threshold of `func_id` in `thresholds`, or the config's initial
// threshold. Takes no lock: the caller holds the policy's lock.
int32_t get_threshold_fast(Hotgate* self, PyObject* func_id);

// Native entry points for compiled callers inside this module.
struct HotgateOps {
    int32_t (*_get_threshold_fast)(Hotgate*, PyObject* func_id);
};
constexpr HotgateOps hotgate_ops = {._get_threshold_fast = get_threshold_fast};

int32_t get_threshold_fast(Hotgate* self, PyObject* func_id) {
    PyObject* v = nullptr;
    if (frame::check_int(PyDict_GetItemRef(self->thresholds, func_id, &v)) == 1) {
        Ref value = Ref::steal(v);
        return frame::to_i32(value.get(), "int32_t");
    }
    return config_ops.initial_threshold(as_config(self->config));
}

// A policy whose references the garbage collector replaced by None cannot
// decide anything; say so instead of reading through None. The fields are
// borrowed for the call: the collector clears only unreachable objects, and
// nothing else writes them, so they stay put while a caller holds the policy.
struct Live {
    PyObject* config;
    PyObject* thresholds;
};
inline Live live(Hotgate* self) {
    if (!self->config || !is_config(self->config) || !self->thresholds || !PyDict_Check(self->thresholds) ||
        !self->lock.ready())
        frame::raise(PyExc_RuntimeError, "this Hotgate was cleared by the garbage collector");
    return {self->config, self->thresholds};
}

// `with self._lock:` around `body`; false when the lock's __exit__
// suppressed an error of the body (execution continues after the block).
template <class F>
[[nodiscard]] bool with_policy_lock(Hotgate* self, F&& body) {
    // the lock is held by this very thread: waiting for it could never end
    if (self->lock.is_private() && self->lock.held_by_me())
        frame::raise(PyExc_RuntimeError,
                     "Hotgate lock is already held by this thread: get_metrics must not call back into the policy");
    return self->lock.guard(body);
}

// Reading a local that a suppressed error left unassigned.
[[noreturn]] void raise_unbound(const char* name) {
    frame::raisef(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                  name);
}

inline void check_func_id(PyObject* func_id) {
    if (func_id != Py_None && !PyUnicode_CheckExact(func_id)) frame::raise_arg_type("func_id", "str", func_id);
}

// `config.<name>` read as a Python attribute: the native field for an exact
// PolicyConfig (whose properties nothing can replace), getattr otherwise.
Ref config_attr(PyObject* config, PyObject* name, int32_t (*native)(const PolicyConfig*)) {
    if (Py_IS_TYPE(config, PolicyConfig_Type)) return frame::from_i64(native(as_config(config)));
    return frame::getattr(config, name);
}

Ref copy_config(PyObject* obj) {
    struct {
        PyObject* name;
        Ref dflt;
    } attrs[5] = {{names.initial_threshold, frame::from_i64(100)},
                  {names.min_threshold, frame::from_i64(10)},
                  {names.max_threshold, frame::from_i64(10000)},
                  {names.learning_rate, frame::from_f64(0.1)},
                  {names.target_speedup, frame::from_f64(2.0)}};
    Ref v[5];
    for (int i = 0; i < 5; ++i) {
        PyObject* got = nullptr;
        // only a missing attribute falls back to the default
        if (PyObject_GetOptionalAttr(obj, attrs[i].name, &got) < 0) frame::throw_error();
        v[i] = got ? Ref::steal(got) : attrs[i].dflt;
    }
    PyObject* argv[5] = {v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get()};
    return call_by_keyword(PolicyConfig_Type, argv, k_policy_kwnames);
}

void hotgate_init(Hotgate* self, PyObject* given) {
    Ref config;
    if (given == Py_None)
        config = frame::call(reinterpret_cast<PyObject*>(PolicyConfig_Type));
    else if (is_config(given))
        config = Ref::borrow(given);  // shared with the caller
    else
        config = copy_config(given);
    self->config = config.release();
    self->thresholds = frame::check(PyDict_New()).release();
    self->lock.create(frame::this_module());  // threading.Lock() through the module attribute `threading`
    self->recompile_interval = 600.0;
}
constexpr frame::Ctor<PyObject*> hotgate_ctor{arg<PyObject*>("config", nullptr, frame::text("None"))};

int hotgate_visit(Hotgate* self, visitproc visit, void* arg) {
    Py_VISIT(self->config);
    Py_VISIT(self->thresholds);
    Py_VISIT(self->lock.get());
    return 0;
}

// The collector replaces each reference by None; the old objects are released
// only once all three fields are consistent again.
void hotgate_break_cycle(Hotgate* self) {
    PyObject* old[2] = {self->config, self->thresholds};
    self->config = Py_NewRef(Py_None);
    self->thresholds = Py_NewRef(Py_None);
    self->lock.clear(Py_NewRef(Py_None));
    for (PyObject* p : old) Py_XDECREF(p);
}

void hotgate_release(Hotgate* self) {
    Py_CLEAR(self->config);
    Py_CLEAR(self->thresholds);
    self->lock.clear();
}

PyObject* Hotgate_repr(PyObject* o) {
    auto* self = reinterpret_cast<Hotgate*>(o);
    Py_ssize_t n = self->thresholds && PyDict_Check(self->thresholds) ? PyDict_GET_SIZE(self->thresholds) : 0;
    return PyUnicode_FromFormat("<%s tracked_functions=%zd at %p>", Py_TYPE(o)->tp_name, n, o);
}

PyObject* Hotgate_get_config(PyObject* o, void*) {
    auto* self = reinterpret_cast<Hotgate*>(o);
    return Py_NewRef(self->config ? self->config : Py_None);
}

PyGetSetDef hotgate_getset[] = {
    {"config", frame::getter<Hotgate_get_config>, nullptr, "Get policy configuration.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// time.time() through the module attribute `time`, read natively while that
// is still the time module's own function.
frame::StdlibFunction g_time_time;

inline double native_time() {
    PyTime_t t;
    if (PyTime_Time(&t) < 0) frame::throw_error();
    return PyTime_AsSecondsDouble(t);
}

double current_time() {
    if (g_time_time.intact()) return native_time();
    Ref r = frame::call(g_time_time.current().get());
    return frame::to_f64(r.get());
}

// Whether the policy's private lock is free right now (false when it cannot
// be asked natively).
inline bool lock_is_free(Hotgate* self) { return self->lock.is_private() && self->lock.is_free(); }

Ref hotgate_get_threshold(Hotgate* self, PyObject* func_id) {
    check_func_id(func_id);
    Live l = live(self);
    Ref result;
    auto lookup = [&] {
        PyObject* v = nullptr;
        if (frame::check_int(PyDict_GetItemRef(l.thresholds, func_id, &v)) == 1)
            result = Ref::steal(v);
        else
            result = frame::int_result(config_attr(l.config, names.initial_threshold, config_ops.initial_threshold));
    };
    // With an exact PolicyConfig the lookup runs no Python code and never lets
    // go of the interpreter lock: keys are exact str or None, the result an
    // int. While this thread keeps the interpreter lock no other thread can
    // take the policy's private lock, so when that lock is free, taking and
    // leaving it around the lookup would change nothing anyone could see.
    if (Py_IS_TYPE(l.config, PolicyConfig_Type) && lock_is_free(self)) {
        lookup();
        return result;
    }
    // both branches return inside the block: past it, None
    if (!with_policy_lock(self, lookup)) return frame::none();
    return result;
}

// Raw metrics as the policy reads them.
struct Metrics {
    uint64_t call_count;
    uint32_t compile_count;
    double avg_speedup;
    double last_compiled;
};

Ref hotgate_should_compile(Hotgate* self, PyObject* func_id, PyObject* store) {
    check_func_id(func_id);
    live(self);
    double now = current_time();  // before the lock
    int32_t threshold = 0;
    Metrics m{};
    // How far the block got: the locals it assigned so far. When the lock's
    // __exit__ suppresses an error, the decision after the block reads them as
    // Python would, and the first one never assigned is an UnboundLocalError.
    enum { NONE, THRESHOLD, CALL_COUNT, COMPILE_COUNT, ALL } assigned = NONE;
    bool completed = with_policy_lock(self, [&] {
        threshold = hotgate_ops._get_threshold_fast(self, func_id);
        assigned = THRESHOLD;
        Ref metrics = frame::call_method(store, names.get_metrics, func_id);
        PyObject* mo = metrics.get();
        if (Py_IS_TYPE(mo, FunctionMetrics_Type)) {
            auto* fm = reinterpret_cast<FunctionMetrics*>(mo);
            m = {metrics_ops.call_count(fm), metrics_ops.compile_count(fm), metrics_ops.avg_speedup(fm),
                 metrics_ops.last_compile_time(fm)};
            assigned = ALL;
            return;
        }
        m.call_count = frame::to_u64(frame::getattr(mo, names.call_count).get());
        assigned = CALL_COUNT;
        m.compile_count = frame::to_u32(frame::getattr(mo, names.compile_count).get());
        assigned = COMPILE_COUNT;
        // read and checked, though the decision does not use it
        m.avg_speedup = frame::to_f64(frame::getattr(mo, names.avg_speedup).get());
        PyObject* last = nullptr;
        if (PyObject_GetOptionalAttr(mo, names.last_compiled, &last) < 0) frame::throw_error();
        Ref last_ref = Ref::steal(last);
        m.last_compiled = last ? frame::to_f64(last) : 0.0;
        assigned = ALL;
    });
    if (!completed && assigned < CALL_COUNT) raise_unbound("call_count");  // read first: call_count < threshold
    // call counts and thresholds compare as mathematical integers
    if (threshold > 0 && m.call_count < static_cast<uint64_t>(threshold)) return frame::boolean(false);
    if (!completed && assigned < COMPILE_COUNT) raise_unbound("compile_count");
    if (m.compile_count == 0) return frame::boolean(true);
    if (!completed && assigned < ALL) raise_unbound("last_compiled");
    double elapsed = now - m.last_compiled;
    if (elapsed < self->recompile_interval) return frame::boolean(false);  // a NaN elapsed time allows it
    return frame::boolean(true);
}

// The learning rule: the new threshold from the current one.
int32_t learned_threshold(int32_t current, uint32_t compile_count, double avg_speedup, const PolicyConfig* c) {
    double target = config_ops.target_speedup(c);
    double rate = config_ops.learning_rate(c);
    int32_t lo = config_ops.min_threshold(c);
    int32_t hi = config_ops.max_threshold(c);
    double divisor = target <= 0.0 ? 1.0 : target;
    double ratio = avg_speedup / divisor;
    double step = ratio > 1.0 ? -rate : rate;  // exactly on target raises the threshold
    double confidence = static_cast<double>(compile_count) / 10.0;
    if (confidence > 1.0) confidence = 1.0;
    double cur = static_cast<double>(current);
    double product = step * cur;
    double value = (1.0 - confidence) * product + cur;
    if (value < static_cast<double>(lo)) return lo;
    if (value > static_cast<double>(hi)) return hi;
    if (std::isnan(value)) return current;
    // lo <= value <= hi here, so the truncation stays inside int32_t
    return static_cast<int32_t>(value);
}

Ref threshold_message(PyObject* func_id, int32_t from, int32_t to, double speedup) {
    char* s = PyOS_double_to_string(speedup, 'f', 2, 0, nullptr);
    if (!s) frame::throw_error();
    PyObject* r = PyUnicode_FromFormat("Updated threshold for %S: %d -> %d (speedup: %sx)", func_id, (int)from,
                                       (int)to, s);
    PyMem_Free(s);
    return frame::check(r);
}

Ref hotgate_update(Hotgate* self, PyObject* func_id, PyObject* store) {
    check_func_id(func_id);
    Live l = live(self);
    bool changed = false;
    int32_t current = 0, learned = 0;
    double avg_speedup = 0.0;
    // How far the block got (see should_compile): the debug line after the
    // block reads current_threshold, new_threshold and avg_speedup.
    enum { NONE, CURRENT, AVG_SPEEDUP, LEARNED } assigned = NONE;
    bool completed = with_policy_lock(self, [&] {
        Ref metrics = frame::call_method(store, names.get_metrics, func_id);
        PyObject* mo = metrics.get();
        uint32_t compile_count;
        if (Py_IS_TYPE(mo, FunctionMetrics_Type)) {
            auto* fm = reinterpret_cast<FunctionMetrics*>(mo);
            if (metrics_ops.compile_count(fm) == 0) return;
            current = hotgate_ops._get_threshold_fast(self, func_id);
            compile_count = metrics_ops.compile_count(fm);
            avg_speedup = metrics_ops.avg_speedup(fm);
            assigned = AVG_SPEEDUP;
        } else {
            // `compile_count == 0` with Python equality: 0.0 and False match too
            Ref first = frame::getattr(mo, names.compile_count);
            Ref eq = frame::check(PyObject_RichCompare(first.get(), k_zero, Py_EQ));
            if (frame::truth(eq.get())) return;
            current = hotgate_ops._get_threshold_fast(self, func_id);
            assigned = CURRENT;
            compile_count = frame::to_u32(frame::getattr(mo, names.compile_count).get());
            avg_speedup = frame::to_f64(frame::getattr(mo, names.avg_speedup).get());
            assigned = AVG_SPEEDUP;
        }
        learned = learned_threshold(current, compile_count, avg_speedup, as_config(l.config));
        assigned = LEARNED;
        // the store comes last: any failure above leaves thresholds unchanged
        Ref value = frame::from_i64(learned);
        frame::check_status(PyDict_SetItem(l.thresholds, func_id, value.get()));
        changed = true;
    });
    if (!completed && assigned < LEARNED) {
        // past a suppressed error, `logger.debug(f"...")` reads the locals the
        // block never assigned
        Ref logger = frame::global(names.logger);
        Ref debug = frame::getattr(logger.get(), names.debug);
        raise_unbound(assigned < CURRENT ? "current_threshold" : "new_threshold");
    }
    if (changed || !completed) {
        Ref logger = frame::global(names.logger);
        if (!debug_is_discarded(logger.get())) {
            Ref msg = threshold_message(func_id, current, learned, avg_speedup);
            frame::call_method(logger.get(), names.debug, msg.get());
        }
    }
    return frame::none();
}

// sum(values) / len(values), min(values) and max(values) of the learned
// thresholds, `values` a list of n > 0 items.
struct Summary {
    Ref avg, lo, hi;
};

// The ints that update() stores are 32-bit, but Python code can put any
// object in the dict (through gc.get_referents). Exact ints of 64 bits are
// summed natively in 128 bits, which no count of them can overflow; false
// when some value is not one.
bool native_summary(PyObject* values, Py_ssize_t n, PyObject* count, Summary& out) {
    __extension__ using Wide = __int128;
    Wide sum = 0;
    int64_t vmin = 0, vmax = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(values, i);
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;
        if (x == -1 && PyErr_Occurred()) frame::throw_error();
        sum += x;
        if (i == 0 || x < vmin) vmin = x;
        if (i == 0 || x > vmax) vmax = x;
    }
    Ref total = sum >= INT64_MIN && sum <= INT64_MAX
                    ? frame::from_i64(static_cast<int64_t>(sum))
                    : frame::check(PyLong_FromNativeBytes(&sum, sizeof sum, -1));  // native order, signed
    out.avg = frame::check(PyNumber_TrueDivide(total.get(), count));  // correctly rounded
    out.lo = frame::from_i64(vmin);
    out.hi = frame::from_i64(vmax);
    return true;
}

// The same as Python computes it: sum() adds from 0, min() and max() keep the
// first item until a later one compares < (or >) it.
void python_summary(PyObject* values, Py_ssize_t n, PyObject* count, Summary& out) {
    Ref total = frame::from_i64(0);
    for (Py_ssize_t i = 0; i < n; ++i) total = frame::check(PyNumber_Add(total.get(), PyList_GET_ITEM(values, i)));
    out.avg = frame::check(PyNumber_TrueDivide(total.get(), count));
    auto extreme = [&](int op) {
        Ref best = Ref::borrow(PyList_GET_ITEM(values, 0));
        for (Py_ssize_t i = 1; i < n; ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(values, i));
            int r = PyObject_RichCompareBool(item.get(), best.get(), op);
            if (r < 0) frame::throw_error();
            if (r) best = std::move(item);
        }
        return best;
    };
    out.lo = extreme(Py_LT);
    out.hi = extreme(Py_GT);
}

Ref hotgate_get_statistics(Hotgate* self) {
    Live l = live(self);
    Ref result;
    // the dict is returned inside the block: past it, None
    bool completed = with_policy_lock(self, [&] {
        PyObject* thresholds = l.thresholds;
        Ref tracked, avg, lo, hi;
        Py_ssize_t n = PyDict_GET_SIZE(thresholds);
        if (n == 0) {
            PyObject* c = l.config;
            tracked = frame::from_i64(0);
            avg = config_attr(c, names.initial_threshold, config_ops.initial_threshold);
            lo = config_attr(c, names.min_threshold, config_ops.min_threshold);
            hi = config_attr(c, names.max_threshold, config_ops.max_threshold);
        } else {
            // values = list(thresholds.values())
            Ref values = frame::check(PyDict_Values(thresholds));
            n = PyList_GET_SIZE(values.get());
            tracked = frame::from_i64(n);
            Summary s;
            if (!native_summary(values.get(), n, tracked.get(), s)) python_summary(values.get(), n, tracked.get(), s);
            avg = std::move(s.avg);
            lo = std::move(s.lo);
            hi = std::move(s.hi);
        }
        Ref d = frame::check(PyDict_New());
        frame::check_status(PyDict_SetItemString(d.get(), "tracked_functions", tracked.get()));
        frame::check_status(PyDict_SetItemString(d.get(), "avg_threshold", avg.get()));
        frame::check_status(PyDict_SetItemString(d.get(), "min_threshold", lo.get()));
        frame::check_status(PyDict_SetItemString(d.get(), "max_threshold", hi.get()));
        result = std::move(d);
    });
    if (!completed) return frame::none();
    return result;
}

const MethodDef hotgate_methods[] = {
    def<hotgate_get_threshold>("get_threshold", params(arg<PyObject*>("func_id")), "int",
                               "Get current threshold for function."),
    def<hotgate_should_compile>("should_compile", params(arg<PyObject*>("func_id"), arg<PyObject*>("telemetry_store")),
                                "bool", "Decide whether a function should be compiled (or recompiled) now."),
    def<hotgate_update>("update", params(arg<PyObject*>("func_id"), arg<PyObject*>("telemetry_store")), nullptr,
                        "Update the function's threshold from the speed-up its compilations achieved."),
    def<hotgate_get_statistics>("get_statistics", params(), "Dict", "Get policy statistics."),
    {},
};

PyType_Slot hotgate_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<Hotgate, hotgate_release>},
    {Py_tp_traverse, (void*)frame::traverse<Hotgate, hotgate_visit>},
    {Py_tp_clear, (void*)frame::clear<Hotgate, hotgate_break_cycle>},
    {Py_tp_repr, (void*)frame::repr_slot<Hotgate_repr>},
    {Py_tp_getset, (void*)hotgate_getset},
    {0, nullptr},
};

// ------------------------------------------------------------------ the global policy

// with _policy_lock:
//     if _global_policy is None:
//         _global_policy = Hotgate()
// return _global_policy
Ref get_hotgate(PyObject*) {
    Ref lock = frame::global(names.policy_lock);
    (void)frame::with_lock(lock.get(), [&] {  // past the block either way
        if (g_global_policy) return;
        Ref made = frame::call(reinterpret_cast<PyObject*>(Hotgate_Type));
        // Hotgate() can run Python code that re-enters get_hotgate and fills the
        // slot meanwhile: the assignment replaces that value and releases it
        Py_XSETREF(g_global_policy, made.release());
    });
    return g_global_policy ? Ref::borrow(g_global_policy) : frame::none();
}

Ref reset_hotgate(PyObject*) {
    Ref lock = frame::global(names.policy_lock);
    Ref old;
    (void)frame::with_lock(lock.get(), [&] { old = Ref::steal(std::exchange(g_global_policy, nullptr)); });  // None either way
    old.reset();  // released outside the lock: its destruction may run Python code
    return frame::none();
}

const FunctionDef module_functions[] = {
    def<create_policy_config>(
        "create_policy_config",
        params(arg<frame::Int>("initial_threshold", "int", kPolicy.initial_threshold),
               arg<frame::Int>("min_threshold", "int", kPolicy.min_threshold),
               arg<frame::Int>("max_threshold", "int", kPolicy.max_threshold),
               arg<frame::Float>("learning_rate", "float", kPolicy.learning_rate),
               arg<frame::Float>("target_speedup", "float", kPolicy.target_speedup)),
        "PolicyConfig", "Provides a Python-friendly interface for creating config objects."),
    def<create_function_metrics>(
        "create_function_metrics",
        params(arg<frame::Int>("call_count", "int", kMetrics.call_count),
               arg<frame::Int>("compile_count", "int", kMetrics.compile_count),
               arg<frame::Float>("avg_speedup", "float", kMetrics.avg_speedup),
               arg<frame::Float>("total_execution_time_ms", "float", kMetrics.total_execution_time_ms),
               arg<frame::Float>("last_compile_time", "float", kMetrics.last_compile_time)),
        "FunctionMetrics", "Provides a Python-friendly interface for creating metrics objects."),
    def<get_hotgate>("get_hotgate", params(), "Hotgate", "Get global adaptive policy instance."),
    def<reset_hotgate>("reset_hotgate", params(), nullptr,
                       "Reset the global adaptive policy instance.\n\nUseful for testing."),
    {},
};

// ------------------------------------------------------------------ module

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref t = frame::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
    return t;
}

void exec_hotgate(PyObject* m) {
    names.logger = frame::intern("logger");
    names.debug = frame::intern("debug");
    names.get_metrics = frame::intern("get_metrics");
    names.call_count = frame::intern("call_count");
    names.compile_count = frame::intern("compile_count");
    names.avg_speedup = frame::intern("avg_speedup");
    names.last_compiled = frame::intern("last_compiled");
    names.initial_threshold = frame::intern("initial_threshold");
    names.min_threshold = frame::intern("min_threshold");
    names.max_threshold = frame::intern("max_threshold");
    names.learning_rate = frame::intern("learning_rate");
    names.target_speedup = frame::intern("target_speedup");
    names.policy_lock = frame::intern("_policy_lock");
    names.threading = frame::intern("threading");
    names.Lock = frame::intern("Lock");
    names.DEBUG = frame::intern("DEBUG");
    names.disabled = frame::intern("disabled");
    names.cache = frame::intern("_cache");
    names.isEnabledFor = frame::intern("isEnabledFor");
    if (!k_metrics_kwnames) {  // kept for the process: an import again after a failed one reuses them
        k_zero = frame::from_i64(0).release();
        k_policy_kwnames = tuple_of({names.initial_threshold, names.min_threshold, names.max_threshold,
                                     names.learning_rate, names.target_speedup})
                               .release();
        k_metrics_kwnames = tuple_of({names.call_count, names.compile_count, names.avg_speedup,
                                      frame::intern("total_execution_time_ms"), frame::intern("last_compile_time")})
                                .release();
    }

    PolicyConfig_Type = frame::make_type(m, {.name = "PolicyConfig",
                                             .doc = "Configuration for adaptive policy.",
                                             .basicsize = frame::object_size<PolicyConfig>(),
                                             .flags = Py_TPFLAGS_BASETYPE,
                                             .slots = config_slots,
                                             .methods = nullptr,
                                             .ctor = frame::constructor<config_init, config_ctor>()});
    FunctionMetrics_Type = frame::make_type(
        m, {.name = "FunctionMetrics",
            .doc = "Execution and compilation metrics of one function, as the telemetry store reports them.",
            .basicsize = frame::object_size<FunctionMetrics>(),
            .flags = Py_TPFLAGS_BASETYPE,
            .slots = metrics_slots,
            .methods = nullptr,
            .ctor = frame::constructor<metrics_init, metrics_ctor>()});
    Hotgate_Type = frame::make_type(m, {.name = "Hotgate",
                                        .doc = "Adaptive JIT threshold policy.\n\n"
                                               "Learns optimal compilation thresholds based on observed performance.\n"
                                               "Adapts per-function to workload characteristics.",
                                        .basicsize = frame::object_size<Hotgate>(),
                                        .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                        .slots = hotgate_slots,
                                        .methods = hotgate_methods,
                                        .ctor = frame::constructor<hotgate_init, hotgate_ctor>()});
    frame::add_functions(m, module_functions);

    // module body
    frame::import_into(m, "time");
    g_time_time.bind(m, "time", "time");
    frame::import_into(m, "logging");
    frame::import_into(m, "threading");
    frame::from_import(m, "typing", {"Dict", "Optional"});
    frame::add(m, "_policy_lock", frame::new_lock(m));
    Ref logger = frame::load_line(m, "Orvane Adaptive Policy loaded: native per-function JIT thresholds active");
    init_logger_proof(logger.get());
}

}  // namespace

FRAME_MODULE(hotgate, "orvane.jit.hotgate",
             "Adaptive compile policy: learned per-function call-count thresholds for the JIT layer.",
             exec_hotgate)

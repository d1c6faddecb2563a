// Typed parameters: a function is declared once, with each parameter's name,
// annotation, native type and default in one place, and its body receives
// the converted values:
//
//     Ref increment(AtomicCounter* self, int64_t delta);
//
//     const frame::MethodDef methods[] = {
//         frame::def<increment>("increment", frame::params(frame::arg<int64_t>("delta", "int", 1)),
//                               "int", "Add delta; return the new value."),
//         {},
//     };
//
// `def<F>` checks at compile time that the declared native types are exactly
// the body's parameter types, and captures the source line of the entry for
// traceback entries. Arguments are converted after binding, one at a time in
// parameter order, so the first bad argument is the one reported. A native
// default gives both the value an omitted argument takes and the text shown
// in `__text_signature__` (its repr: 1, 0.3, True); `frame::text("None")`
// declares a default by its text alone, for parameters whose native value is
// an object.
//
// Native types and their conversions (convert.hpp):
//   int64_t   to_i64            uint64_t  to_u64
//   int32_t   to_i32 ("value too large to convert to int32_t")
//   CInt      to_i32 with the text "int", for parameters declared as a C int
//   uint32_t  to_u32            double    to_f64
//   bool      to_bool (truth value)
//   Int       exact_int: the rule for parameters annotated `int` (a new int)
//   Float     exact_float: the rule for parameters annotated `float` (a new
//             float, converted as to_f64 converts)
//   Object    the argument, or its declared default as an object
//   PyObject* the argument itself, borrowed; an omitted one is None when its
//             default text is "None", null otherwise
//   any type with `static T from_arg(PyObject* o, const char* name)`: that
//             function (a module's own checked parameter types); an omitted
//             argument is handed over as for PyObject*
#pragma once

#include "convert.hpp"
#include "function.hpp"
#include "module.hpp"

#include <cstring>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>

namespace frame {

// A C int parameter: to_i32, with "int" as the type named in overflow texts.
struct CInt {
    int32_t value;
    constexpr operator int32_t() const noexcept { return value; }
};

// A parameter annotated `int`: the argument as an int (exact_int).
struct Int {
    Ref ref;
    PyObject* get() const noexcept { return ref.get(); }
};

// A parameter annotated `float`: the argument as a float (exact_float).
struct Float {
    Ref ref;
    PyObject* get() const noexcept { return ref.get(); }
};

// Any object, borrowed when given; an omitted one takes the declared default
// (a native number made into an int or float, None for the text "None").
struct Object {
    Ref ref;
    PyObject* get() const noexcept { return ref.get(); }
};

// A default declared by its source text only ("None", an expression).
struct text {
    const char* source;
};

namespace detail {

template <class T>
concept ArgType = requires(PyObject* o, const char* name) {
    { T::from_arg(o, name) } -> std::same_as<T>;
};

// The object an omitted object parameter takes: None for a default of
// "None", otherwise null (the body decides).
inline PyObject* omitted_object(const Param& p) noexcept {
    return p.dflt && std::strcmp(p.dflt, "None") == 0 ? Py_None : nullptr;
}

template <class T>
struct Conv;

template <>
struct Conv<int64_t> {
    static int64_t get(PyObject* o, const Param&) { return to_i64(o); }
    static int64_t dflt(const Param& p) noexcept { return p.ival; }
};
template <>
struct Conv<uint64_t> {
    static uint64_t get(PyObject* o, const Param&) { return to_u64(o); }
    static uint64_t dflt(const Param& p) noexcept { return p.uval; }
};
template <>
struct Conv<int32_t> {
    static int32_t get(PyObject* o, const Param&) { return to_i32(o, "int32_t"); }
    static int32_t dflt(const Param& p) noexcept { return static_cast<int32_t>(p.ival); }
};
template <>
struct Conv<CInt> {
    static CInt get(PyObject* o, const Param&) { return {to_i32(o, "int")}; }
    static CInt dflt(const Param& p) noexcept { return {static_cast<int32_t>(p.ival)}; }
};
template <>
struct Conv<uint32_t> {
    static uint32_t get(PyObject* o, const Param&) { return to_u32(o); }
    static uint32_t dflt(const Param& p) noexcept { return static_cast<uint32_t>(p.uval); }
};
template <>
struct Conv<double> {
    static double get(PyObject* o, const Param&) { return to_f64(o); }
    static double dflt(const Param& p) noexcept { return p.fval; }
};
template <>
struct Conv<bool> {
    static bool get(PyObject* o, const Param&) { return to_bool(o); }
    static bool dflt(const Param& p) noexcept { return p.ival != 0; }
};
template <>
struct Conv<Int> {
    static Int get(PyObject* o, const Param& p) { return {exact_int(o, p.name)}; }
    static Int dflt(const Param& p) { return {from_i64(p.ival)}; }
};
template <>
struct Conv<Float> {
    static Float get(PyObject* o, const Param&) { return {exact_float(o)}; }
    static Float dflt(const Param& p) { return {from_f64(p.fval)}; }
};
template <>
struct Conv<Object> {
    static Object get(PyObject* o, const Param&) noexcept { return {Ref::borrow(o)}; }
    static Object dflt(const Param& p) {
        switch (p.kind) {
            case DefaultKind::Int: return {from_i64(p.ival)};
            case DefaultKind::Float: return {from_f64(p.fval)};
            case DefaultKind::Bool: return {boolean(p.ival != 0)};
            default: return {Ref::borrow(omitted_object(p))};
        }
    }
};
template <>
struct Conv<PyObject*> {
    static PyObject* get(PyObject* o, const Param&) noexcept { return o; }
    static PyObject* dflt(const Param& p) noexcept { return omitted_object(p); }
};
template <ArgType T>
struct Conv<T> {
    static T get(PyObject* o, const Param& p) { return T::from_arg(o, p.name); }
    static T dflt(const Param& p) { return T::from_arg(omitted_object(p), p.name); }
};

// Inlined into the generated body, so that each parameter's conversion and
// default are resolved at compile time.
template <class T>
[[gnu::always_inline]] inline T convert_arg(Args a, int i) {
    PyObject* o = a.slot[i];
    return o ? Conv<T>::get(o, a.params[i]) : Conv<T>::dflt(a.params[i]);
}

template <class R>
inline PyObject* release_result(R&& r) noexcept {
    if constexpr (std::is_same_v<std::remove_cvref_t<R>, Ref>)
        return r.release();
    else
        return r;
}

// The body's signature, split into its self type and parameter types.
template <class Sig>
struct BodyTraits;
template <class R, class S, class... Ts>
struct BodyTraits<R (*)(S, Ts...)> {
    using Self = S;
    using Types = std::tuple<Ts...>;
    static constexpr size_t arity = sizeof...(Ts);
};

template <auto F, class S, class... Ts, size_t... I>
[[gnu::always_inline]] inline PyObject* call_typed(PyObject* self, [[maybe_unused]] Args a, std::index_sequence<I...>) {
    // braced initialisation converts left to right: parameter order
    std::tuple<Ts...> values{convert_arg<Ts>(a, static_cast<int>(I))...};
    if constexpr (std::is_same_v<S, PyObject*>)
        return release_result(F(self, std::get<I>(std::move(values))...));
    else
        return release_result(F(reinterpret_cast<S>(self), std::get<I>(std::move(values))...));
}

template <auto F, class S, class... Ts>
[[gnu::always_inline]] inline PyObject* typed_body_of(PyObject* self, Args a, std::tuple<Ts...>*) {
    return call_typed<F, S, Ts...>(self, a, std::index_sequence_for<Ts...>{});
}

// The `Body` of a typed function `F`.
template <auto F>
inline PyObject* typed_body(PyObject* self, Args a) {
    using B = BodyTraits<decltype(F)>;
    return typed_body_of<F, typename B::Self>(self, a, static_cast<typename B::Types*>(nullptr));
}

}  // namespace detail

// One parameter of native type T: `arg<double>("threshold", "float", 0.3)`.
template <class T>
struct arg {
    Param p;
    // required
    constexpr explicit arg(const char* name, const char* annotation = nullptr) : p{name, annotation} {}
    // with a native default, which also gives the signature text
    constexpr arg(const char* name, const char* annotation, T dflt)
        requires std::is_arithmetic_v<T>
        : p{name, annotation} {
        if constexpr (std::is_same_v<T, bool>) {
            p.kind = DefaultKind::Bool;
            p.ival = dflt;
        } else if constexpr (std::is_floating_point_v<T>) {
            p.kind = DefaultKind::Float;
            p.fval = dflt;
        } else if constexpr (std::is_unsigned_v<T>) {
            p.kind = DefaultKind::UInt;
            p.uval = dflt;
        } else {
            p.kind = DefaultKind::Int;
            p.ival = static_cast<int64_t>(dflt);
        }
    }
    // Int, CInt and Object take their defaults as plain integers
    constexpr arg(const char* name, const char* annotation, long long dflt)
        requires(std::is_same_v<T, CInt> || std::is_same_v<T, Int> || std::is_same_v<T, Object>)
        : p{name, annotation} {
        p.kind = DefaultKind::Int;
        p.ival = dflt;
    }
    // Float takes its default as a double
    constexpr arg(const char* name, const char* annotation, double dflt)
        requires std::is_same_v<T, Float>
        : p{name, annotation} {
        p.kind = DefaultKind::Float;
        p.fval = dflt;
    }
    // with a default given by its text only
    constexpr arg(const char* name, const char* annotation, text dflt)
        requires(!std::is_arithmetic_v<T>)
        : p{name, annotation, dflt.source} {}
};

template <class... Ts>
struct Params {
    Param p[kMaxParams];
};

template <class... Ts>
constexpr Params<Ts...> params(arg<Ts>... a) {
    static_assert(sizeof...(Ts) < kMaxParams, "too many parameters");
    return Params<Ts...>{{a.p...}};
}

// A table entry made by def<F>; converts to the entry of any table.
struct Decl {
    const char* name;
    Body body;
    Param params[kMaxParams];
    const char* ret;
    const char* doc;
    int line;

    template <detail::Kind K>
    constexpr operator detail::Def<K>() const {
        detail::Def<K> d{};
        d.name = name;
        d.body = body;
        for (int i = 0; i < kMaxParams; ++i) d.params[i] = params[i];
        d.ret = ret;
        d.doc = doc;
        d.line = line;
        return d;
    }
};

// The entry of function `name` whose body is `F`: `R F(Self, Ts...)`, where R
// is Ref or PyObject* (a new reference) and Self is the instance type of an
// extension-type method, or PyObject* (the module, or null).
template <auto F, class... Ts>
constexpr Decl def(const char* name, Params<Ts...> ps, const char* ret = nullptr, const char* doc = nullptr,
                   std::source_location where = std::source_location::current()) {
    using B = detail::BodyTraits<decltype(F)>;
    static_assert(std::is_same_v<typename B::Types, std::tuple<Ts...>>,
                  "the declared parameter types must be the body's parameter types");
    Decl d{name, detail::typed_body<F>, {}, ret, doc, static_cast<int>(where.line())};
    for (size_t i = 0; i < sizeof...(Ts); ++i) d.params[i] = ps.p[i];
    return d;
}

// ---------------------------------------------------------------- constructors

// A constructor's parameters, declared once: they give tp_new's binding, the
// type's __text_signature__ and the native values its `init` receives. The
// declaration's line is that of traceback entries.
//
//     void counter_init(AtomicCounter* self, frame::Int initial_value);
//     constexpr frame::Ctor<frame::Int> counter_ctor{frame::arg<frame::Int>("initial_value", nullptr, 0)};
//     make_type(m, {..., .ctor = frame::constructor<counter_init, counter_ctor>()});
//
// A constructor that accepts any arguments and ignores them is declared as
// `constexpr frame::Ctor<> decl{frame::any_args};`.
struct AnyArgs {};
inline constexpr AnyArgs any_args{};

template <class... Ts>
struct Ctor {
    Param p[kMaxParams];
    int line;
    bool ignores_args = false;
    constexpr Ctor(arg<Ts>... a, std::source_location where = std::source_location::current())
        : p{a.p...}, line(static_cast<int>(where.line())) {
        static_assert(sizeof...(Ts) < kMaxParams, "too many parameters");
    }
    constexpr Ctor(AnyArgs, std::source_location where = std::source_location::current())
        requires(sizeof...(Ts) == 0)
        : p{}, line(static_cast<int>(where.line())), ignores_args(true) {}
};

namespace detail {

inline Names intern_names(const Param* params) {
    Names names;
    for (int i = 0; i < kMaxParams && params[i].name; ++i) {
        names.names[names.n++] = intern(params[i].name);
        if (params[i].required()) names.nreq = names.n;
    }
    return names;
}

// "<module>.<Type>.__cinit__" of the type that declared the constructor
// `fn` (a subclass inherits it; the entry names the declaring type).
inline void ctor_tbname(PyTypeObject* type, newfunc fn, char* buf, size_t size) {
    PyTypeObject* owner = type;
    while (owner && owner->tp_new != fn) owner = owner->tp_base;
    if (!owner) owner = type;
    while (owner->tp_base && owner->tp_base->tp_new == fn) owner = owner->tp_base;
    PyOS_snprintf(buf, size, "%s.__cinit__", owner->tp_name);
}

template <auto Init, const auto& C, class T, class... Ts, size_t... I>
inline void run_ctor(T* self, PyObject* args, PyObject* kwargs, std::index_sequence<I...>) {
    PyObject* slots[kMaxParams];
    if constexpr (sizeof...(Ts) == 0) {
        if (C.ignores_args) {
            Init(self);
            return;
        }
    }
    static const Names names = intern_names(C.p);
    bind_tuple("__cinit__", names, args, kwargs, slots);
    [[maybe_unused]] Args a{slots, C.p};
    // braced initialisation converts left to right: parameter order
    std::tuple<Ts...> values{convert_arg<Ts>(a, static_cast<int>(I))...};
    Init(self, std::get<I>(std::move(values))...);
}

template <auto Init, const auto& C, class T, class... Ts>
inline void run_ctor_of(T* self, PyObject* args, PyObject* kwargs, std::tuple<Ts...>*) {
    run_ctor<Init, C, T, Ts...>(self, args, kwargs, std::index_sequence_for<Ts...>{});
}

template <auto Init, const auto& C>
PyObject* ctor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using B = BodyTraits<decltype(Init)>;
    using T = std::remove_pointer_t<typename B::Self>;
    static_assert(offsetof(T, frame_head) == 0, "an extension type's instance must begin with FRAME_OBJECT_HEAD");
    PyObject* self = nullptr;
    try {
        RecursionScope depth(" while calling __cinit__");
        self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        run_ctor_of<Init, C>(reinterpret_cast<T*>(self), args, kwargs, static_cast<typename B::Types*>(nullptr));
        mark_ready(self);
        return self;
    } catch (...) {
        char tb[300];
        ctor_tbname(type, ctor_new<Init, C>, tb, sizeof tb);
        translate_exception(tb, C.line);
        Py_XDECREF(self);
        return nullptr;
    }
}

template <class Sig, class CtorT>
struct CtorMatches : std::false_type {};
template <class... Ts, class... Us>
struct CtorMatches<std::tuple<Ts...>, Ctor<Us...>> : std::is_same<std::tuple<Ts...>, std::tuple<Us...>> {};

}  // namespace detail

// The constructor whose parameters are `C` (a Ctor) and whose body is
// `void Init(T* self, Ts...)`, run on the newly allocated instance; the
// instance is ready for its methods once `Init` returns (object.hpp).
template <auto Init, const auto& C>
constexpr CtorDef constructor() {
    using B = detail::BodyTraits<decltype(Init)>;
    static_assert(detail::CtorMatches<typename B::Types, std::remove_cvref_t<decltype(C)>>::value,
                  "the declared parameter types must be the body's parameter types");
    return {detail::ctor_new<Init, C>, C.p};
}

}  // namespace frame

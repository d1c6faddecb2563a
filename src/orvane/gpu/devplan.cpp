// orvane.gpu.devplan: GPU memory planning, chunking and suitability.
//
// Stateless arithmetic for the GPU layer: byte estimates, the safe limit
// derived from free device memory and a headroom fraction, the choice between
// direct allocation, chunking and CPU fallback, memory pressure, chunk counts
// and chunk shapes, out-of-memory detection and a suitability score.
//
// Byte counts are unsigned 64-bit, fractions are doubles, dimensions and
// element sizes are signed 32-bit. Floating-point results follow the written
// order of operations exactly (the build forbids contraction and fast math).
// No double is ever converted to an integer type outside that type's range:
// to_u64_sat and to_i32_sat clamp first.
#include <frame.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

using namespace frame::api;

constexpr uint64_t kEstimateMax = 9223372036854775807ULL;  // 2^63 - 1
constexpr double kTwo64 = 18446744073709551616.0;          // 2^64
constexpr double kTwo31 = 2147483648.0;                    // 2^31

// Module constants, made once at import and kept for the process.
PyObject* g_no_memory = nullptr;    // (2, 0, 1, "No GPU memory available")
PyObject* g_fits = nullptr;         // (0, 0, 1, "Allocation fits in GPU memory")
PyObject* g_not_chunkable = nullptr;  // (2, 0, 1, "Operation not chunkable, falling back to CPU")
PyObject* g_chunkable_ops = nullptr;      // frozenset of 11 names
PyObject* g_non_chunkable_ops = nullptr;  // frozenset of 13 names
PyObject* g_str_lower = nullptr;          // str.lower, the unbound descriptor

// ------------------------------------------------------------------ numeric helpers

// A non-negative double truncated toward zero to unsigned 64 bits; values at
// or above 2^64 saturate at 2^64 - 1, NaN and values below 1 give 0.
inline uint64_t to_u64_sat(double d) {
    if (!(d >= 1.0)) return 0;
    if (d >= kTwo64) return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

// A non-negative double truncated toward zero to signed 32 bits; values at or
// above 2^31 saturate at 2^31 - 1, NaN and values below 1 give 0.
inline int32_t to_i32_sat(double d) {
    if (!(d >= 1.0)) return 0;
    if (d >= kTwo31) return INT32_MAX;
    return static_cast<int32_t>(d);
}

// a * b in unsigned 64 bits, saturating at 2^64 - 1.
inline uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The safe limit of `available` bytes under headroom fraction `h`: h clamped
// to 0.0 .. 0.99 (NaN counts as the largest headroom, 0.99), then
// (1.0 - h) * available in double precision, truncated toward zero.
inline uint64_t safe_limit(uint64_t available, double h) {
    if (std::isnan(h)) {
        h = 0.99;
    } else if (h < 0.0) {
        h = 0.0;
    } else if (h > 0.99) {
        h = 0.99;
    }
    return to_u64_sat((1.0 - h) * static_cast<double>(available));
}

// ceil(a / b) with both operands as doubles (b > 0).
inline double ceil_ratio(uint64_t a, uint64_t b) {
    return std::ceil(static_cast<double>(a) / static_cast<double>(b));
}

// ------------------------------------------------------------------ argument helpers

// A byte count: frame::to_u64 with a shorter path for exact ints of any size.
inline uint64_t u64_arg(PyObject* o) {
    if (PyLong_CheckExact(o)) {
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
            Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
            if (v < 0) frame::raise(PyExc_OverflowError, "can't convert negative value to uint64_t");
            return static_cast<uint64_t>(v);
        }
        if (PyLong_IsNegative(o) == 1) frame::raise(PyExc_OverflowError, "can't convert negative value to uint64_t");
        unsigned long long r = PyLong_AsUnsignedLongLong(o);
        if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) frame::throw_error();
        return r;
    }
    return frame::to_u64(o);
}

// A tuple parameter: a tuple (or subclass) or None passes; anything else is
// the typed-argument TypeError naming the parameter.
struct ShapeArg {
    PyObject* o;
    static ShapeArg from_arg(PyObject* o, const char* name) {
        if (o != Py_None && !PyTuple_Check(o)) frame::raise_arg_type(name, "tuple", o);
        return {o};
    }
};
// A str parameter: a str (or subclass) or None.
struct TextArg {
    PyObject* o;
    static TextArg from_arg(PyObject* o, const char* name) {
        if (o != Py_None && !PyUnicode_Check(o)) frame::raise_arg_type(name, "str", o);
        return {o};
    }
};
[[noreturn]] inline void raise_none_len() {
    frame::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
}

inline bool in_set(PyObject* set, PyObject* key) {
    int r = PySet_Contains(set, key);
    if (r < 0) frame::throw_error();
    return r == 1;
}

// ------------------------------------------------------------------ memory planning

Ref estimate_allocation_bytes(PyObject*, ShapeArg shape_arg, frame::CInt element_size, double overhead) {
    PyObject* shape = shape_arg.o;
    if (shape == Py_None) raise_none_len();
    if (element_size < 0) frame::raise(PyExc_ValueError, "element_size must not be negative");

    uint64_t total = 1;
    Py_ssize_t n = PyTuple_GET_SIZE(shape);
    for (Py_ssize_t i = 0; i < n; ++i) {
        int32_t d = frame::to_i32(PyTuple_GET_ITEM(shape, i), "int");
        if (d <= 0) return frame::from_u64(0);
        uint64_t ud = static_cast<uint64_t>(d);
        if (total > kEstimateMax / ud) return frame::from_u64(kEstimateMax);
        total *= ud;
    }
    if (element_size > 0 && total > kEstimateMax / static_cast<uint64_t>(element_size))
        return frame::from_u64(kEstimateMax);
    total *= static_cast<uint64_t>(element_size);
    // 0 * inf is NaN: an empty estimate stays 0
    if (overhead > 1.0) total = to_u64_sat(static_cast<double>(total) * overhead);
    return frame::from_u64(total);
}

Ref calculate_safe_limit(PyObject*, uint64_t available, double h) {
    return frame::from_u64(safe_limit(available, h));
}

// "Chunking into <count> GPU passes", built directly as an ASCII str.
Ref chunking_message(uint64_t count) {
    static constexpr char head[] = "Chunking into ";
    static constexpr char tail[] = " GPU passes";
    char digits[20];
    int nd = 0;
    do {
        digits[nd++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count);
    Py_ssize_t len = (sizeof head - 1) + nd + (sizeof tail - 1);
    Ref str = frame::check(PyUnicode_New(len, 127));
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str.get()));
    std::memcpy(out, head, sizeof head - 1);
    out += sizeof head - 1;
    while (nd) *out++ = digits[--nd];
    std::memcpy(out, tail, sizeof tail - 1);
    return str;
}

// is_chunkable is tested for truth only when the request does not fit.
Ref decide_allocation_strategy(PyObject*, uint64_t requested, uint64_t available, double h,
                               PyObject* is_chunkable) {
    uint64_t s = safe_limit(available, h);
    if (s == 0) return Ref::borrow(g_no_memory);
    if (s >= requested) return Ref::borrow(g_fits);
    if (!frame::truth(is_chunkable)) return Ref::borrow(g_not_chunkable);
    uint64_t count = to_u64_sat(ceil_ratio(requested, s));
    Ref code = frame::from_i64(1);
    Ref size = frame::from_u64(s);
    Ref cnt = frame::from_u64(count);
    Ref msg = chunking_message(count);
    return frame::check(PyTuple_Pack(4, code.get(), size.get(), cnt.get(), msg.get()));
}

Ref calculate_memory_pressure(PyObject*, uint64_t used, uint64_t total) {
    if (total == 0) return frame::from_f64(1.0);
    double p = static_cast<double>(used) / static_cast<double>(total);
    if (p > 1.0) p = 1.0;
    return frame::from_f64(p);
}

Ref recommend_headroom(PyObject*, double p, double b) {
    double h;
    if (std::isnan(p) || p > 0.8) {
        // unknown pressure is treated as the highest
        h = 0.8;
    } else if (p > 0.6) {
        h = (p - 0.5) * 0.5 + b;
    } else if (p > 0.3) {
        h = b;
    } else {
        h = b - 0.1;
        if (!(h > 0.3)) h = 0.3;
    }
    if (h < 0.3) {
        h = 0.3;
    } else if (!(h <= 0.8)) {
        h = 0.8;  // above the range, or NaN from a NaN base
    }
    return frame::from_f64(h);
}

// ------------------------------------------------------------------ chunking

Ref calculate_optimal_chunks(PyObject*, uint64_t total, uint64_t available, double h, frame::CInt min_chunks,
                             frame::CInt max_chunks) {
    uint64_t s = safe_limit(available, h);
    if (s == 0) return frame::from_i64(max_chunks.value);
    int32_t n = to_i32_sat(ceil_ratio(total, s));
    if (n < min_chunks) return frame::from_i64(min_chunks.value);
    if (n > max_chunks) return frame::from_i64(max_chunks.value);
    return frame::from_i64(n);
}

Ref compute_chunk_shapes(PyObject*, ShapeArg shape_arg, frame::CInt element_size, uint64_t max_chunk_bytes) {
    if (element_size <= 0) frame::raise(PyExc_ValueError, "element_size must be positive");
    if (max_chunk_bytes == 0) frame::raise(PyExc_ValueError, "max_chunk_bytes must be positive");
    PyObject* shape = shape_arg.o;
    if (shape == Py_None) raise_none_len();
    Py_ssize_t ndim = PyTuple_GET_SIZE(shape);
    if (ndim == 0) {
        Ref one = frame::check(PyList_New(1));
        PyList_SET_ITEM(one.get(), 0, Py_NewRef(shape));
        return one;
    }

    // bytes per row along the first axis, saturating instead of wrapping
    uint64_t row = static_cast<uint64_t>(element_size);
    for (Py_ssize_t i = 1; i < ndim; ++i) row = mul_sat(row, u64_arg(PyTuple_GET_ITEM(shape, i)));

    int32_t k;
    if (row == 0) {
        k = INT32_MAX;  // rows of no bytes: every row fits in one chunk
    } else if (row > max_chunk_bytes) {
        k = 1;
    } else {
        uint64_t q = max_chunk_bytes / row;
        k = q == 0 ? 1 : (q > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(q));
    }

    int32_t m = frame::to_i32(PyTuple_GET_ITEM(shape, 0), "int");
    if (m <= 0) return frame::check(PyList_New(0));
    Py_ssize_t full = m / k;
    int32_t rest = m % k;
    Py_ssize_t count = full + (rest != 0);
    Ref list = frame::check(PyList_New(count));
    Ref kobj = frame::from_i64(k);
    Ref robj = rest ? frame::from_i64(rest) : Ref{};
    for (Py_ssize_t c = 0; c < count; ++c) {
        PyObject* rows = c < full ? kobj.get() : robj.get();
        PyObject* t = PyTuple_New(ndim);
        if (!t) frame::throw_error();
        PyTuple_SET_ITEM(t, 0, Py_NewRef(rows));
        for (Py_ssize_t i = 1; i < ndim; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(PyTuple_GET_ITEM(shape, i)));
        PyList_SET_ITEM(list.get(), c, t);
    }
    return list;
}

// ------------------------------------------------------------------ out-of-memory detection

// The words searched for in the lower-cased message. Each begins with its own
// letter, so one pass over the text finds them all.
enum : unsigned {
    kOutOfMemory = 1u << 0,   // "out of memory"
    kCuda = 1u << 1,          // "cuda"
    kMemory = 1u << 2,        // "memory"
    kAllocat = 1u << 3,       // "allocat"
    kFailed = 1u << 4,        // "failed"
    kInsufficient = 1u << 5,  // "insufficient"
    kGpu = 1u << 6,           // "gpu"
};

inline unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// One searched word as at most two 8-byte little-endian blocks: a text block
// matches when (block | fold) == value, where fold sets the ASCII case bit
// on letter positions only (so a NUL never matches a space).
struct Word {
    unsigned bit;
    size_t len;
    uint64_t value[2];
    uint64_t fold[2];
    uint64_t mask[2];  // the bytes of the word within each block
};

constexpr Word make_word(unsigned bit, std::string_view w) {
    Word r{bit, w.size(), {0, 0}, {0, 0}, {0, 0}};
    for (size_t i = 0; i < w.size(); ++i) {
        uint64_t c = static_cast<unsigned char>(w[i]);
        r.value[i / 8] |= c << (8 * (i % 8));
        r.mask[i / 8] |= uint64_t{0xff} << (8 * (i % 8));
        if (c >= 'a' && c <= 'z') r.fold[i / 8] |= uint64_t{0x20} << (8 * (i % 8));
    }
    return r;
}

// Indexed by the lower-cased first letter of each word: 1 + its position.
constexpr Word kWords[] = {
    make_word(kOutOfMemory, "out of memory"), make_word(kCuda, "cuda"),       make_word(kMemory, "memory"),
    make_word(kAllocat, "allocat"),           make_word(kFailed, "failed"),   make_word(kInsufficient, "insufficient"),
    make_word(kGpu, "gpu"),
};
struct FirstTable {
    unsigned char slot[256] = {};
    constexpr FirstTable() {
        for (unsigned i = 0; i < sizeof kWords / sizeof kWords[0]; ++i) {
            auto first = static_cast<unsigned char>(kWords[i].value[0] & 0xff);
            slot[first] = static_cast<unsigned char>(i + 1);
            slot[first - ('a' - 'A')] = static_cast<unsigned char>(i + 1);
        }
    }
};
constexpr FirstTable kFirst;

// The next 8 bytes of the text (fewer at its end, the rest zero) as a
// little-endian word on every host, like the words they are matched against.
inline uint64_t load_block(const unsigned char* p, size_t avail) {
    uint64_t v = 0;
    std::memcpy(&v, p, avail >= 8 ? 8 : avail);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline bool word_at(const Word& w, const unsigned char* t, size_t left) {
    if (left < w.len) return false;
    if (((load_block(t, left) | w.fold[0]) & w.mask[0]) != w.value[0]) return false;
    if (w.len <= 8) return true;
    return ((load_block(t + 8, left - 8) | w.fold[1]) & w.mask[1]) == w.value[1];
}

// The words of the message found in `text`; stops early at "out of memory".
// ASCII case is ignored; bytes outside ASCII never match (the text is
// either ASCII or the UTF-8 of an already lower-cased str, in which an ASCII
// byte never occurs inside a multi-byte character).
inline unsigned message_words(const unsigned char* text, size_t n) {
    unsigned found = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned slot = kFirst.slot[text[i]];
        if (!slot) continue;
        const Word& w = kWords[slot - 1];
        if (word_at(w, text + i, n - i)) {
            found |= w.bit;
            if (w.bit == kOutOfMemory) return found;
        }
    }
    return found;
}

inline bool has_word(const unsigned char* text, size_t n, std::string_view word) {
    for (size_t i = 0; i + word.size() <= n; ++i) {
        size_t j = 0;
        while (j < word.size() && ascii_lower(text[i + j]) == static_cast<unsigned char>(word[j])) ++j;
        if (j == word.size()) return true;
    }
    return false;
}

// The bytes to search for a str (None is the empty text): ASCII text as it
// is (the search ignores ASCII case, which is all Unicode lower-casing does
// to ASCII); any other text lower-cased by str.lower() and encoded as UTF-8
// with lone surrogates passed through. Any str has such an encoding (text
// decoded with surrogateescape holds lone surrogates), and a surrogate's three
// bytes, like every multi-byte character's, lie outside ASCII.
struct SearchText {
    const unsigned char* data = nullptr;
    size_t size = 0;
    Ref encoded;

    explicit SearchText(PyObject* s) {
        if (s == Py_None) return;
        if (PyUnicode_IS_ASCII(s)) {
            data = PyUnicode_1BYTE_DATA(s);
            size = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
            return;
        }
        Ref lowered = frame::call(g_str_lower, s);
        encoded = frame::check(PyUnicode_AsEncodedString(lowered.get(), "utf-8", "surrogatepass"));
        data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(encoded.get()));
        size = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()));
    }
};

Ref is_oom_error(PyObject*, TextArg message, TextArg type_name) {
    SearchText msg(message.o);
    unsigned w = message_words(msg.data, msg.size);
    if (w & kOutOfMemory) return frame::boolean(true);
    {
        SearchText type(type_name.o);
        if (has_word(type.data, type.size, "outofmemoryerror")) return frame::boolean(true);
    }
    bool memory = w & kMemory;
    return frame::boolean((memory && (w & kCuda)) || ((w & kAllocat) && (w & kFailed)) ||
                          (memory && (w & kInsufficient)) || (memory && (w & kGpu)));
}

// ------------------------------------------------------------------ suitability

Ref is_chunkable_operation(PyObject*, TextArg operation) {
    return frame::boolean(in_set(g_chunkable_ops, operation.o));
}

Ref score_gpu_suitability(PyObject*, uint64_t data, TextArg operation, uint64_t available, double h) {
    uint64_t s = safe_limit(available, h);
    double d = static_cast<double>(data);
    double mem;
    if (s == 0) {
        mem = 0.0;
    } else if (data <= s) {
        mem = d / (static_cast<double>(s) * 0.8);
        if (mem > 1.0) mem = 1.0;
    } else {
        mem = static_cast<double>(s) / d;
    }
    double factor;
    if (in_set(g_chunkable_ops, operation.o))
        factor = 0.9;
    else if (in_set(g_non_chunkable_ops, operation.o))
        factor = 0.7;
    else
        factor = 0.5;
    return frame::from_f64(factor * mem);
}

// ------------------------------------------------------------------ function table

using Bytes = arg<uint64_t>;
using Ratio = arg<double>;
using CInt = arg<frame::CInt>;

const FunctionDef functions[] = {
    frame::def<estimate_allocation_bytes>(
        "estimate_allocation_bytes",
        params(arg<ShapeArg>("shape"), CInt("element_size"), Ratio("overhead_factor", nullptr, 1.0)), nullptr,
        "Estimate the bytes an array of `shape` (a tuple of dimensions) with `element_size`-byte\n"
        "elements needs, multiplied by `overhead_factor` when that is above 1.0 (a factor of 1.0\n"
        "or less, or NaN, never reduces the estimate).\n\n"
        "A dimension of 0 or less gives 0. The product saturates at 9223372036854775807; a\n"
        "product with the overhead factor at or above 2**64 saturates at 2**64 - 1. An element\n"
        "size of 0 gives 0; a negative element size raises ValueError."),
    frame::def<calculate_safe_limit>(
        "calculate_safe_limit",
        params(Bytes("available_bytes"), Ratio("headroom_ratio")), nullptr,
        "The safe allocation limit: (1.0 - headroom_ratio) * available_bytes, truncated, with\n"
        "headroom_ratio clamped to 0.0 .. 0.99. A NaN headroom counts as 0.99, the most cautious\n"
        "limit; a product at or above 2**64 saturates at 2**64 - 1."),
    frame::def<decide_allocation_strategy>(
        "decide_allocation_strategy",
        params(Bytes("requested_bytes"), Bytes("available_bytes"), Ratio("headroom_ratio"),
               arg<PyObject*>("is_chunkable")), nullptr,
        "Choose how to place a request of requested_bytes: a tuple (strategy, chunk_bytes,\n"
        "chunk_count, message) with strategy GPU_DIRECT (0), GPU_CHUNKED (1) or CPU_FALLBACK (2).\n"
        "A chunked plan uses the safe limit as its chunk size and ceil(requested / limit) passes\n"
        "(computed in double precision; a count at or above 2**64 saturates at 2**64 - 1).\n"
        "is_chunkable is tested for truth only when the request does not fit."),
    frame::def<calculate_memory_pressure>(
        "calculate_memory_pressure",
        params(Bytes("used_bytes"), Bytes("total_bytes")), nullptr,
        "used_bytes / total_bytes as a float clamped to 0.0 .. 1.0; 1.0 when total_bytes is 0."),
    frame::def<recommend_headroom>(
        "recommend_headroom",
        params(Ratio("current_pressure"), Ratio("base_headroom", nullptr, 0.5)), nullptr,
        "The headroom fraction to use at the given memory pressure, within 0.3 .. 0.8: 0.8 above\n"
        "pressure 0.8, base raised by half the excess over 0.5 above 0.6, base above 0.3, and\n"
        "base - 0.1 (at least 0.3) otherwise. A NaN pressure is treated as the highest (0.8);\n"
        "a NaN base gives 0.3 at low pressure and 0.8 otherwise."),
    frame::def<calculate_optimal_chunks>(
        "calculate_optimal_chunks",
        params(Bytes("total_bytes"), Bytes("available_bytes"), Ratio("headroom_ratio"),
               CInt("min_chunks", nullptr, 1), CInt("max_chunks", nullptr, 1000)), nullptr,
        "The number of chunks for total_bytes under the safe limit of available_bytes:\n"
        "ceil(total / limit), at least min_chunks (tested first), at most max_chunks; max_chunks\n"
        "when the safe limit is 0. A ratio of 2**31 or more counts as 2147483647."),
    frame::def<compute_chunk_shapes>(
        "compute_chunk_shapes",
        params(arg<ShapeArg>("shape"), CInt("element_size"), Bytes("max_chunk_bytes")), nullptr,
        "Split `shape` along its first axis into chunk shapes of at most max_chunk_bytes each\n"
        "(a row larger than the limit still forms a chunk of one row); the last chunk holds the\n"
        "remainder. An empty shape gives [shape]; a first dimension of 0 or less gives [].\n"
        "The row size saturates at 2**64 - 1 instead of wrapping; rows of 0 bytes, and limits\n"
        "of 2**31 rows or more, put every row in one chunk."),
    frame::def<is_oom_error>(
        "is_oom_error",
        params(arg<TextArg>("error_message"), arg<TextArg>("error_type")), nullptr,
        "Whether an error report means the device ran out of memory, from the lower-cased\n"
        "message and type name. None for either counts as an empty text."),
    frame::def<is_chunkable_operation>(
        "is_chunkable_operation",
        params(arg<TextArg>("operation")), nullptr,
        "Whether the named operation (exact, case-sensitive) may be split into chunks."),
    frame::def<score_gpu_suitability>(
        "score_gpu_suitability",
        params(Bytes("data_size_bytes"), arg<TextArg>("operation_type"), Bytes("available_gpu_memory"),
               Ratio("headroom_ratio")), nullptr,
        "How well a workload suits the GPU, 0.0 .. 0.9: an operation factor (0.9 chunkable,\n"
        "0.7 known non-chunkable, 0.5 otherwise) times a memory score (full once the data fills\n"
        "80% of the safe limit, limit / data above it, 0.0 without memory)."),
    {},
};

// ------------------------------------------------------------------ module

Ref make_result(long code, const char* message) {
    Ref c = frame::from_i64(code);
    Ref zero = frame::from_i64(0);
    Ref one = frame::from_i64(1);
    Ref msg = frame::from_str(message);
    return frame::check(PyTuple_Pack(4, c.get(), zero.get(), one.get(), msg.get()));
}

Ref make_name_set(std::initializer_list<const char*> names) {
    Ref set = frame::check(PyFrozenSet_New(nullptr));
    for (const char* n : names) {
        Ref name = frame::check(PyUnicode_InternFromString(n));
        frame::check_status(PySet_Add(set.get(), name.get()));
    }
    return set;
}

void exec_devplan(PyObject* m) {
    // results and constants first; they live for the process
    if (!g_no_memory) {
        g_no_memory = make_result(2, "No GPU memory available").release();
        g_fits = make_result(0, "Allocation fits in GPU memory").release();
        g_not_chunkable = make_result(2, "Operation not chunkable, falling back to CPU").release();
        g_str_lower = frame::getattr(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower").release();
    }
    frame::add(m, "GPU_DIRECT", frame::from_i64(0));
    frame::add(m, "GPU_CHUNKED", frame::from_i64(1));
    frame::add(m, "CPU_FALLBACK", frame::from_i64(2));

    frame::add_functions(m, functions);
    if (!g_chunkable_ops) {
        g_chunkable_ops = make_name_set({"zeros", "ones", "empty", "full", "random.randn", "random.rand",
                                         "random.random", "random.standard_normal", "random.uniform", "arange",
                                         "linspace"})
                              .release();
        g_non_chunkable_ops = make_name_set({"matmul", "dot", "fft", "ifft", "fft2", "ifft2", "svd", "eig",
                                             "eigvals", "solve", "inv", "sort", "argsort"})
                                  .release();
    }

    frame::load_line(m, "Orvane GPU algorithms module loaded");
}

}  // namespace

FRAME_MODULE(devplan, "orvane.gpu.devplan",
             "GPU memory planning, chunking and suitability: stateless arithmetic for placing array "
             "operations on a GPU.",
             exec_devplan)

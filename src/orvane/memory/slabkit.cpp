// orvane.memory.slabkit: slab headers, size-class buckets, allocator statistics.
//
// FastSlabHeaderOps  one slab's packed 16-byte header: size class, flags, a
//                    modification counter, a CRC-16/MODBUS over the first six
//                    bytes, and a 64-bit free-object bitmap (bit i set = free).
// FastBucketAllocator  free block offsets kept in size-class stacks, with an
//                    exact push/pop and an alignment-aware best fit.
// FastStatsCollector allocation counters and their summary dictionary.
// fast_*             stateless alignment, rounding, bitmap and fit helpers.
//
// Integer rules used throughout:
//  * an object index outside 0..63 (negative ones included) lies outside the
//    bitmap: it reads as not free, and setting or clearing it changes nothing;
//  * rounding and alignment sums are computed exactly in 64-bit arithmetic,
//    so they never wrap; module functions return the exact result, which may
//    lie outside the 32-bit range;
//  * a zero or negative step is refused: rounding to it means nothing.
#include <frame.hpp>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace frame::api;

// Interned names, created at exec.
struct Names {
    PyObject* logger = nullptr;
    PyObject* warning = nullptr;
    PyObject* threading = nullptr;
    PyObject* Lock = nullptr;
    PyObject* init_buckets = nullptr;
    PyObject* is_set = nullptr;
    PyObject* set = nullptr;
    PyObject* clear = nullptr;
    PyObject* find_first = nullptr;
} names;

// ------------------------------------------------------------------ CRC-16/MODBUS

// Reflected polynomial 0x8005 (constant 0xA001), initial value 0xFFFF, no
// final XOR. Built once at import.
uint16_t CRC16_TABLE[256];

void build_crc16_table() {
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        CRC16_TABLE[i] = c;
    }
}

inline uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ CRC16_TABLE[(crc ^ p[i]) & 0xFF]);
    return crc;
}

// ------------------------------------------------------------------ bit helpers

// Object indexes are compared as unsigned: negative ones are outside the word.
inline bool in_word(int32_t index) { return static_cast<uint32_t>(index) < 64; }
inline uint64_t bit(int32_t index) { return uint64_t{1} << static_cast<uint32_t>(index); }
inline int32_t lowest_set(uint64_t w) { return w ? static_cast<int32_t>(std::countr_zero(w)) : -1; }

// ------------------------------------------------------------------ FastSlabHeaderOps

constexpr uint8_t FLAG_IN_USE = 0x10;
constexpr uint8_t FLAG_CORRUPTED = 0x80;

// The stored record, field for field, packed. On a little-endian host the
// bytes in memory are the record itself, so the checksum reads them directly.
#pragma pack(push, 1)
struct SlabHeader {
    uint8_t size_class;
    uint8_t flags;
    uint32_t generation;
    uint16_t checksum;
    uint64_t bitmap;
};
#pragma pack(pop)
static_assert(sizeof(SlabHeader) == 16);

struct FastSlabHeaderOps {
    FRAME_OBJECT_HEAD
    SlabHeader header;
    int32_t objects_per_slab;  // never negative (the constructor refuses it)
};

PyTypeObject* FastSlabHeaderOps_Type = nullptr;

inline uint64_t full_mask(int32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

template <class U>
inline void store_le(uint8_t* out, U v) {
    for (size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <class U>
inline U load_le(const uint8_t* in) {
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(in[i]) << (8 * i);
    return v;
}

inline void encode_header(const SlabHeader& h, uint8_t out[16]) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &h, 16);
    } else {
        out[0] = h.size_class;
        out[1] = h.flags;
        store_le<uint32_t>(out + 2, h.generation);
        store_le<uint16_t>(out + 6, h.checksum);
        store_le<uint64_t>(out + 8, h.bitmap);
    }
}

// Native entry points for compiled callers inside this module; none touches
// a Python object, so none needs the interpreter lock. No index is checked
// against objects_per_slab, nor the object's state before the change.
struct SlabHeaderNativeOps {
    int (*is_object_free)(FastSlabHeaderOps*, int32_t index);
    void (*allocate_object)(FastSlabHeaderOps*, int32_t index);
    void (*deallocate_object)(FastSlabHeaderOps*, int32_t index);
    int32_t (*find_free_object)(FastSlabHeaderOps*);
    uint16_t (*compute_checksum)(FastSlabHeaderOps*);
};

constexpr SlabHeaderNativeOps header_ops = {
    .is_object_free = [](FastSlabHeaderOps* s, int32_t i) -> int {
        return in_word(i) && (s->header.bitmap & bit(i)) ? 1 : 0;
    },
    .allocate_object =
        [](FastSlabHeaderOps* s, int32_t i) {
            if (in_word(i)) s->header.bitmap &= ~bit(i);
            s->header.flags |= FLAG_IN_USE;
            s->header.generation += 1;  // unsigned: wraps modulo 2^32
        },
    .deallocate_object =
        [](FastSlabHeaderOps* s, int32_t i) {
            if (in_word(i)) s->header.bitmap |= bit(i);
            s->header.generation += 1;
            if (s->header.bitmap == full_mask(s->objects_per_slab)) s->header.flags &= static_cast<uint8_t>(~FLAG_IN_USE);
        },
    .find_free_object = [](FastSlabHeaderOps* s) { return lowest_set(s->header.bitmap); },
    .compute_checksum = [](FastSlabHeaderOps* s) -> uint16_t {
        if constexpr (std::endian::native == std::endian::little) {
            return crc16(reinterpret_cast<const uint8_t*>(&s->header), 6);
        } else {
            uint8_t b[16];
            encode_header(s->header, b);
            return crc16(b, 6);
        }
    },
};

void header_init(FastSlabHeaderOps* self, int32_t size_class, int32_t objects) {
    if (objects < 0) frame::raise(PyExc_ValueError, "objects_per_slab must not be negative");
    // only the low 8 bits of the index are kept
    self->header.size_class = static_cast<uint8_t>(static_cast<uint32_t>(size_class) & 0xFF);
    self->header.flags = 0;
    self->header.generation = 0;
    self->header.checksum = 0;
    self->objects_per_slab = objects;
    self->header.bitmap = full_mask(objects);
}
constexpr frame::Ctor<int32_t, int32_t> header_ctor{arg<int32_t>("size_class_index"), arg<int32_t>("objects_per_slab")};

PyObject* FastSlabHeaderOps_repr(PyObject* o) {
    auto* s = reinterpret_cast<FastSlabHeaderOps*>(o);
    char buf[200];
    PyOS_snprintf(buf, sizeof buf, "size_class=%u flags=0x%02x generation=%u bitmap=0x%016llx objects_per_slab=%d",
                  (unsigned)s->header.size_class, (unsigned)s->header.flags, (unsigned)s->header.generation,
                  (unsigned long long)s->header.bitmap, (int)s->objects_per_slab);
    return PyUnicode_FromFormat("<%s %s>", Py_TYPE(o)->tp_name, buf);
}

Ref header_pack(FastSlabHeaderOps* self) {
    self->header.checksum = header_ops.compute_checksum(self);
    uint8_t rec[16];
    encode_header(self->header, rec);
    return frame::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rec), 16));
}

Ref header_unpack(FastSlabHeaderOps* self, PyObject* data) {
    if (data == Py_None) frame::raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    if (!PyBytes_Check(data)) frame::raise_arg_type("data", "bytes", data);
    Py_ssize_t n = PyBytes_GET_SIZE(data);
    if (n != 16) frame::raisef(PyExc_ValueError, "Header data must be exactly 16 bytes, got %zd", n);
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
    self->header.size_class = p[0];
    self->header.flags = p[1];
    self->header.generation = load_le<uint32_t>(p + 2);
    uint16_t stored_crc = load_le<uint16_t>(p + 6);  // the checksum field itself is left as it was
    self->header.bitmap = load_le<uint64_t>(p + 8);
    uint16_t computed_crc = header_ops.compute_checksum(self);
    if (stored_crc == computed_crc) return frame::none();
    // loaded as decoded, marked, and reported once
    self->header.flags |= FLAG_CORRUPTED;
    char msg[80];
    PyOS_snprintf(msg, sizeof msg, "Header corruption detected: stored=%04x, computed=%04x", (unsigned)stored_crc,
                  (unsigned)computed_crc);
    Ref text = frame::from_str(msg);
    Ref logger = frame::global(names.logger);
    frame::call_method(logger.get(), names.warning, text.get());
    return frame::none();
}

Ref header_is_free(FastSlabHeaderOps* self, CInt i) {
    return frame::boolean(header_ops.is_object_free(self, i) != 0);
}
Ref header_find_free(FastSlabHeaderOps* self) { return frame::from_i64(header_ops.find_free_object(self)); }
Ref header_allocate(FastSlabHeaderOps* self, CInt i) {
    header_ops.allocate_object(self, i);
    return frame::none();
}
Ref header_deallocate(FastSlabHeaderOps* self, CInt i) {
    header_ops.deallocate_object(self, i);
    return frame::none();
}

const MethodDef header_methods[] = {
    def<header_pack>("pack_header", params(), "bytes",
        "Pack header into bytes for storage."),
    def<header_unpack>("unpack_header", params(arg<PyObject*>("data", "bytes")), "None",
        "Unpack header from bytes."),
    def<header_is_free>("py_is_object_free", params(arg<CInt>("object_index", "int")), "bool",
        "Check if object at index is free (Python interface)."),
    def<header_find_free>("py_find_free_object", params(), "int",
        "Find first free object index (Python interface)."),
    def<header_allocate>("py_allocate_object_at", params(arg<CInt>("object_index", "int")), "None",
        "Mark object as allocated (Python interface)."),
    def<header_deallocate>("py_deallocate_object_at", params(arg<CInt>("object_index", "int")), "None",
        "Mark object as free (Python interface)."),
    {},
};

PyType_Slot header_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<FastSlabHeaderOps>},
    {Py_tp_repr, (void*)frame::repr_slot<FastSlabHeaderOps_repr>},
    {0, nullptr},
};

// ------------------------------------------------------------------ private locks

// Each allocator and collector makes its lock with `threading.Lock()` through
// the module's `threading` global (frame::OwnedLock). The native sections it
// guards run entirely under the interpreter lock without calling Python code
// (`guard_native`), so a private lock is skipped while free; any other lock is
// entered and left as a `with` block would, and when its __exit__ suppresses
// an error (a MemoryError of the section) execution continues after the
// block, where each method returns None.

// ------------------------------------------------------------------ FastBucketAllocator

// The size classes are two arithmetic series (s = step, S = small limit,
// M = medium limit): s, 2s, ... <= S, then S+s, S+2s, ... <= M. They are held
// as one ascending array of offset stacks, a class's position being computed
// from its size, plus a bitmap of the non-empty stacks for the best-fit scan.
struct BucketStore {
    int64_t step = 0, small = 0;
    int64_t n1 = 0, n2 = 0;  // classes in the first and the second series
    std::vector<std::vector<int32_t>> stacks;
    std::vector<uint64_t> nonempty;
    size_t blocks = 0;

    int64_t classes() const { return n1 + n2; }
    int64_t key_of(int64_t i) const { return i < n1 ? (i + 1) * step : small + (i - n1 + 1) * step; }
    // Position of class `b` (b > 0), or -1 when b is no class.
    int64_t index_of(int64_t b) const {
        if (classes() == 0) return -1;  // also before _init_buckets has run (step still 0)
        if (b <= small) {
            if (b % step != 0 || b < step) return -1;
            return b / step - 1;
        }
        int64_t d = b - small;
        if (d % step != 0) return -1;
        int64_t j = d / step;
        return j <= n2 ? n1 + j - 1 : -1;
    }
    // How many classes are not above b (b > 0).
    int64_t count_not_above(int64_t b) const {
        if (classes() == 0) return 0;
        int64_t c = std::min(n1, b / step);
        if (b > small) c += std::min(n2, (b - small) / step);
        return c;
    }
    bool has(int64_t i) const { return (nonempty[i >> 6] >> (i & 63)) & 1; }
    void push(int64_t i, int32_t offset) {
        stacks[i].push_back(offset);
        nonempty[i >> 6] |= uint64_t{1} << (i & 63);
        ++blocks;
    }
    int32_t pop(int64_t i) {
        auto& st = stacks[i];
        int32_t o = st.back();
        st.pop_back();
        if (st.empty()) nonempty[i >> 6] &= ~(uint64_t{1} << (i & 63));
        --blocks;
        return o;
    }
    // First non-empty class at or after position i, or -1.
    int64_t next_nonempty(int64_t i) const {
        int64_t n = classes();
        if (i >= n) return -1;
        size_t w = static_cast<size_t>(i >> 6);
        uint64_t word = nonempty[w] & (~uint64_t{0} << (i & 63));
        while (true) {
            if (word) {
                int64_t r = static_cast<int64_t>(w * 64 + std::countr_zero(word));
                return r < n ? r : -1;
            }
            if (++w >= nonempty.size()) return -1;
            word = nonempty[w];
        }
    }
};

struct FastBucketAllocator {
    FRAME_OBJECT_HEAD
    int32_t bucket_size_step;
    int32_t small_block_max;
    int32_t medium_block_max;
    BucketStore* store;  // owned; no classes until _init_buckets runs
    frame::OwnedLock guard;
};

PyTypeObject* FastBucketAllocator_Type = nullptr;

// Native-only: `size` rounded up to its class, computed exactly in 64 bits;
// -1 when the size is above the medium limit, when its class would not fit
// in 32 bits, or when the step is not positive (nothing is bucketed then).
// Sizes of 0 or less give 0 or a negative value.
int32_t get_bucket_size_fast(FastBucketAllocator* self, int32_t size) {
    int64_t step = self->bucket_size_step;
    if (step <= 0) return -1;
    if (size <= self->small_block_max || size <= self->medium_block_max) {
        int64_t t = int64_t{size} + step - 1;
        int64_t r = t - t % step;
        return r > INT32_MAX ? -1 : static_cast<int32_t>(r);
    }
    return -1;
}

struct BucketAllocatorNativeOps {
    int32_t (*get_bucket_size_fast)(FastBucketAllocator*, int32_t size);
};
constexpr BucketAllocatorNativeOps bucket_ops = {.get_bucket_size_fast = get_bucket_size_fast};

// The inclusive fit: the request, started at the block's offset rounded up to
// `alignment` ((o + alignment - 1) AND -alignment, exactly, never wrapping),
// ends at or before the block's end.
inline bool fits_inclusive(int64_t offset, int64_t block_size, int64_t size, int64_t alignment) {
    int64_t aligned = (offset + alignment - 1) & -alignment;
    return aligned + size <= offset + block_size;
}

void init_buckets(FastBucketAllocator* self) {
    int64_t s = self->bucket_size_step, S = self->small_block_max, M = self->medium_block_max;
    if (s <= 0) frame::raise(PyExc_ValueError, "bucket_size_step must be positive");
    auto fresh = std::make_unique<BucketStore>();
    fresh->step = s;
    fresh->small = S;
    fresh->n1 = S >= s ? S / s : 0;
    fresh->n2 = M >= S + s ? (M - S) / s : 0;
    int64_t n = fresh->classes();
    try {
        fresh->stacks.resize(static_cast<size_t>(n));
        fresh->nonempty.assign(static_cast<size_t>((n + 63) / 64), 0);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        frame::throw_error();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
        frame::throw_error();
    }
    // every stack replaced by an empty one: stored offsets are dropped
    delete self->store;
    self->store = fresh.release();
}

void alloc_init(FastBucketAllocator* self, int32_t step, int32_t small_max, int32_t medium_max) {
    self->bucket_size_step = step;
    self->small_block_max = small_max;
    self->medium_block_max = medium_max;
    self->store = new BucketStore();
    self->guard.create(frame::this_module());
    // every field is now safe to use: the `_init_buckets` below (a
    // subclass's override may call any method) runs on a usable object
    frame::mark_ready(reinterpret_cast<PyObject*>(self));
    try {
        // looked up on the instance, so a subclass's override runs; our
        // own immutable type provably has the native one
        if (Py_IS_TYPE(self, FastBucketAllocator_Type))
            init_buckets(self);
        else
            frame::call_method(reinterpret_cast<PyObject*>(self), names.init_buckets);
    } catch (...) {
        // the construction failed: an object the override kept refuses, as
        // any other failed one does
        frame::mark_not_ready(reinterpret_cast<PyObject*>(self));
        throw;
    }
}
constexpr frame::Ctor<int32_t, int32_t, int32_t> alloc_ctor{arg<int32_t>("bucket_size_step", nullptr, 8),
                                                            arg<int32_t>("small_block_max", nullptr, 256),
                                                            arg<int32_t>("medium_block_max", nullptr, 4096)};

int bucket_allocator_visit(FastBucketAllocator* self, visitproc visit, void* arg) {
    Py_VISIT(self->guard.get());
    return 0;
}
// Breaking a cycle drops the lock; the native sections then run unguarded,
// as they do under a private lock.
void bucket_allocator_break_cycle(FastBucketAllocator* self) {
    self->guard.clear();
}
void bucket_allocator_release(FastBucketAllocator* self) {
    self->guard.clear();
    delete self->store;
    self->store = nullptr;
}

PyObject* FastBucketAllocator_repr(PyObject* o) {
    auto* self = reinterpret_cast<FastBucketAllocator*>(o);
    long long classes = self->store ? (long long)self->store->classes() : 0;
    unsigned long long blocks = self->store ? (unsigned long long)self->store->blocks : 0;
    char buf[200];
    PyOS_snprintf(buf, sizeof buf, "bucket_size_step=%d small_block_max=%d medium_block_max=%d classes=%lld blocks=%llu",
                  (int)self->bucket_size_step, (int)self->small_block_max, (int)self->medium_block_max, classes,
                  blocks);
    return PyUnicode_FromFormat("<%s %s>", Py_TYPE(o)->tp_name, buf);
}

Ref alloc_init_buckets(FastBucketAllocator* self) {
    init_buckets(self);
    return frame::none();
}

Ref alloc_add(FastBucketAllocator* self, int32_t offset, int32_t size) {
    int32_t b = bucket_ops.get_bucket_size_fast(self, size);
    if (b <= 0 || b != size) return frame::boolean(false);  // only exact class sizes are kept
    bool added = false;
    bool completed = self->guard.guard_native([&] {
        BucketStore* st = self->store;
        int64_t i = st->index_of(b);
        if (i < 0) return;
        st->push(i, offset);
        added = true;
    });
    if (!completed) return frame::none();
    return frame::boolean(added);
}

// Pop the top offset of class i as the int the caller gets. The int is made
// first: when it cannot be (no memory) the offset stays stored.
Ref take(BucketStore* st, int64_t i) {
    Ref offset = frame::from_i64(st->stacks[i].back());
    st->pop(i);
    return offset;
}

Ref alloc_remove(FastBucketAllocator* self, int32_t size) {
    int32_t b = bucket_ops.get_bucket_size_fast(self, size);
    if (b <= 0) return frame::none();
    Ref got;  // past a suppressed block: None
    (void)self->guard.guard_native([&] {
        BucketStore* st = self->store;
        int64_t i = st->index_of(b);
        if (i < 0 || !st->has(i)) return;
        got = take(st, i);  // the most recently added
    });
    return got ? got : frame::none();
}

Ref alloc_best_fit(FastBucketAllocator* self, int32_t size, int32_t alignment) {
    int32_t b = bucket_ops.get_bucket_size_fast(self, size);
    if (b <= 0) return frame::none();
    // One block per class is examined: the top of its stack. A block that
    // does not fit stays where it was, so the stacks keep their order.
    Ref got;  // past a suppressed block: None
    (void)self->guard.guard_native([&] {
        BucketStore* st = self->store;
        int64_t i = st->index_of(b);
        if (i >= 0 && st->has(i) && fits_inclusive(st->stacks[i].back(), b, size, alignment)) {
            got = take(st, i);
            return;
        }
        for (int64_t j = st->next_nonempty(st->count_not_above(b)); j >= 0; j = st->next_nonempty(j + 1))
            if (fits_inclusive(st->stacks[j].back(), st->key_of(j), size, alignment)) {
                got = take(st, j);
                return;
            }
    });
    return got ? got : frame::none();
}

const MethodDef alloc_methods[] = {
    def<alloc_init_buckets>("_init_buckets", params(), "None",
        "Initialize size-class buckets."),
    def<alloc_add>("add_to_bucket", params(arg<int32_t>("offset", "int"), arg<int32_t>("size", "int")), "bool",
        "Add block to appropriate bucket."),
    def<alloc_remove>("remove_from_bucket", params(arg<int32_t>("size", "int")), nullptr,
        "Remove block from appropriate bucket."),
    def<alloc_best_fit>("find_best_fit_bucket", params(arg<int32_t>("size", "int"), arg<int32_t>("alignment", "int")), nullptr,
        "Find best fit bucket for allocation."),
    {},
};

PyType_Slot alloc_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<FastBucketAllocator, bucket_allocator_release>},
    {Py_tp_traverse, (void*)frame::traverse<FastBucketAllocator, bucket_allocator_visit>},
    {Py_tp_clear, (void*)frame::clear<FastBucketAllocator, bucket_allocator_break_cycle>},
    {Py_tp_repr, (void*)frame::repr_slot<FastBucketAllocator_repr>},
    {0, nullptr},
};

// ------------------------------------------------------------------ FastStatsCollector

struct FastStatsCollector {
    FRAME_OBJECT_HEAD
    uint64_t total_allocations;
    uint64_t total_deallocations;
    uint64_t bucketed_allocations;
    uint64_t fallback_allocations;
    uint64_t alignment_padding_bytes;
    frame::OwnedLock guard;
};

PyTypeObject* FastStatsCollector_Type = nullptr;

// Native entry points: no lock taken; counters wrap modulo 2^64. The padding
// is sign-extended, so a negative padding lowers the sum (modulo 2^64).
struct StatsNativeOps {
    void (*record_allocation)(FastStatsCollector*, int32_t size, int32_t padding, bool is_bucketed);
    void (*record_deallocation)(FastStatsCollector*);
};
constexpr StatsNativeOps stats_ops = {
    .record_allocation =
        [](FastStatsCollector* s, int32_t, int32_t padding, bool is_bucketed) {
            s->total_allocations += 1;
            s->alignment_padding_bytes += static_cast<uint64_t>(static_cast<int64_t>(padding));
            if (is_bucketed)
                s->bucketed_allocations += 1;
            else
                s->fallback_allocations += 1;
        },
    .record_deallocation = [](FastStatsCollector* s) { s->total_deallocations += 1; },
};

void stats_init(FastStatsCollector* self) { self->guard.create(frame::this_module()); }
constexpr frame::Ctor<> stats_ctor{};

int stats_collector_visit(FastStatsCollector* self, visitproc visit, void* arg) {
    Py_VISIT(self->guard.get());
    return 0;
}
// Breaking a cycle drops the lock; the native sections then run unguarded,
// as they do under a private lock.
void stats_collector_break_cycle(FastStatsCollector* self) {
    self->guard.clear();
}
void stats_collector_release(FastStatsCollector* self) { self->guard.clear(); }

PyObject* FastStatsCollector_repr(PyObject* o) {
    auto* s = reinterpret_cast<FastStatsCollector*>(o);
    char buf[200];
    PyOS_snprintf(buf, sizeof buf, "allocations=%llu deallocations=%llu bucketed=%llu fallback=%llu",
                  (unsigned long long)s->total_allocations, (unsigned long long)s->total_deallocations,
                  (unsigned long long)s->bucketed_allocations, (unsigned long long)s->fallback_allocations);
    return PyUnicode_FromFormat("<%s %s>", Py_TYPE(o)->tp_name, buf);
}

Ref stats_record_allocation(FastStatsCollector* self, int32_t size, int32_t padding, bool bucketed) {
    (void)self->guard.guard_native([&] { stats_ops.record_allocation(self, size, padding, bucketed); });  // None either way
    return frame::none();
}

Ref stats_record_deallocation(FastStatsCollector* self) {
    (void)self->guard.guard_native([&] { stats_ops.record_deallocation(self); });  // None either way
    return frame::none();
}

struct StatsSnapshot {
    uint64_t total, deallocs, bucketed, fallback, padding;
};

Ref stats_get(FastStatsCollector* self) {
    StatsSnapshot s{};
    // the dict is built and returned under the lock: past a suppressed block, None
    if (!self->guard.guard_native([&] {
            s = StatsSnapshot{self->total_allocations, self->total_deallocations, self->bucketed_allocations,
                              self->fallback_allocations, self->alignment_padding_bytes};
        }))
        return frame::none();
    Ref ratio;
    if (s.total > 0) {
        double r = static_cast<double>(s.bucketed) / static_cast<double>(s.total) * 100.0;
        // Python's fixed-point formatting with one decimal place
        char* text = PyOS_double_to_string(r, 'f', 1, 0, nullptr);
        if (!text) frame::throw_error();
        ratio = frame::check(PyUnicode_FromFormat("%s%%", text));
        PyMem_Free(text);
    } else {
        ratio = frame::from_str("0.0%");
    }
    Ref d = frame::check(PyDict_New());
    auto put = [&](const char* key, Ref v) { frame::check_status(PyDict_SetItemString(d.get(), key, v.get())); };
    put("total_allocations", frame::from_u64(s.total));
    put("total_deallocations", frame::from_u64(s.deallocs));
    put("bucketed_allocations", frame::from_u64(s.bucketed));
    put("fallback_allocations", frame::from_u64(s.fallback));
    put("bucketed_allocation_ratio", ratio);
    put("alignment_padding_bytes", frame::from_u64(s.padding));
    return d;
}

Ref stats_reset(FastStatsCollector* self) {
    (void)self->guard.guard_native([&] {  // None either way
        self->total_allocations = self->total_deallocations = 0;
        self->bucketed_allocations = self->fallback_allocations = 0;
        self->alignment_padding_bytes = 0;
    });
    return frame::none();
}

const MethodDef stats_methods[] = {
    def<stats_record_allocation>("py_record_allocation", params(arg<int32_t>("size", "int"), arg<int32_t>("padding", "int"), arg<bool>("is_bucketed", "bool")), "None",
        "Record allocation statistics (Python interface)."),
    def<stats_record_deallocation>("py_record_deallocation", params(), "None",
        "Record deallocation statistics (Python interface)."),
    def<stats_get>("get_stats", params(), "dict",
        "Get statistics dictionary."),
    def<stats_reset>("reset_stats", params(), "None",
        "Reset all statistics."),
    {},
};

PyType_Slot stats_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<FastStatsCollector, stats_collector_release>},
    {Py_tp_traverse, (void*)frame::traverse<FastStatsCollector, stats_collector_visit>},
    {Py_tp_clear, (void*)frame::clear<FastStatsCollector, stats_collector_break_cycle>},
    {Py_tp_repr, (void*)frame::repr_slot<FastStatsCollector_repr>},
    {0, nullptr},
};

// ------------------------------------------------------------------ module functions

Ref fn_align_size(PyObject*, CInt size_arg, CInt alignment_arg) {
    int64_t size = size_arg;
    int64_t alignment = alignment_arg;
    if (alignment < 1 || (alignment & (alignment - 1)) != 0) frame::raise(PyExc_ValueError, "Alignment must be a power of 2");
    return frame::from_i64((size + alignment - 1) & -alignment);
}

Ref fn_get_bucket_size(PyObject*, CInt size_arg, CInt step_arg) {
    int64_t size = size_arg;
    int64_t step = step_arg;
    // rounding to a multiple of a zero or negative step means nothing
    if (step <= 0) frame::raise(PyExc_ValueError, "step must be positive");
    int64_t t = size + step - 1;
    return frame::from_i64(t - t % step);  // the remainder truncates toward zero
}

// the operation is checked after the numbers are converted
Ref fn_bitmap_operations(PyObject*, uint64_t bitmap, CInt index, PyObject* op) {
    if (op != Py_None && !PyUnicode_Check(op)) frame::raise_arg_type("operation", "str", op);
    auto is = [op](PyObject* name, const char* text) {
        return op == name || (op != Py_None && PyUnicode_EqualToUTF8(op, text));
    };
    if (is(names.is_set, "is_set")) return frame::boolean(in_word(index) && (bitmap & bit(index)));
    if (is(names.set, "set")) return frame::from_u64(in_word(index) ? bitmap | bit(index) : bitmap);
    if (is(names.clear, "clear")) return frame::from_u64(in_word(index) ? bitmap & ~bit(index) : bitmap);
    if (is(names.find_first, "find_first")) return frame::from_i64(lowest_set(bitmap));
    frame::raisef(PyExc_ValueError, "Unknown operation: %S", op);
}

Ref fn_can_fit_aligned(PyObject*, CInt offset_arg, CInt block_arg, CInt alloc_arg, CInt alignment_arg) {
    int64_t offset = offset_arg, block_size = block_arg, alloc_size = alloc_arg, alignment = alignment_arg;
    int64_t aligned = (offset + alignment - 1) & -alignment;
    return frame::boolean(aligned + alloc_size < offset + block_size);  // strict: an exact fit is refused
}

const FunctionDef module_functions[] = {
    def<fn_align_size>("fast_align_size", params(arg<CInt>("size", "int"), arg<CInt>("alignment", "int")), "int",
        "Fast alignment calculation (Python interface)."),
    def<fn_get_bucket_size>("fast_get_bucket_size", params(arg<CInt>("size", "int"), arg<CInt>("step", "int", 8)), "int",
        "Fast bucket size calculation (Python interface)."),
    def<fn_bitmap_operations>("fast_bitmap_operations", params(arg<uint64_t>("bitmap", "int"), arg<CInt>("index", "int"), arg<PyObject*>("operation", "str")), nullptr,
        "Fast bitmap operations (Python interface)."),
    def<fn_can_fit_aligned>("fast_can_fit_aligned", params(arg<CInt>("block_offset", "int"), arg<CInt>("block_size", "int"), arg<CInt>("alloc_size", "int"), arg<CInt>("alignment", "int")), "bool",
        "Fast alignment check with exclusive boundary (Python interface)."),
    {},
};

// ------------------------------------------------------------------ module

void exec_slabkit(PyObject* m) {
    names.logger = frame::intern("logger");
    names.warning = frame::intern("warning");
    names.threading = frame::intern("threading");
    names.Lock = frame::intern("Lock");
    names.init_buckets = frame::intern("_init_buckets");
    names.is_set = frame::intern("is_set");
    names.set = frame::intern("set");
    names.clear = frame::intern("clear");
    names.find_first = frame::intern("find_first");

    frame::import_into(m, "threading");
    frame::import_into(m, "logging");

    FastSlabHeaderOps_Type = frame::make_type(
        m, {.name = "FastSlabHeaderOps",
            .doc = "One slab's header: size class, flags, generation, CRC-16 and a 64-bit free-object bitmap.",
            .basicsize = frame::object_size<FastSlabHeaderOps>(),
            .flags = Py_TPFLAGS_BASETYPE,
            .slots = header_slots,
            .methods = header_methods,
            .ctor = frame::constructor<header_init, header_ctor>()});
    FastBucketAllocator_Type = frame::make_type(
        m, {.name = "FastBucketAllocator",
            .doc = "Free block offsets kept in size-class buckets, with an exact push/pop and an aligned best fit.",
            .basicsize = frame::object_size<FastBucketAllocator>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = alloc_slots,
            .methods = alloc_methods,
            .ctor = frame::constructor<alloc_init, alloc_ctor>()});
    FastStatsCollector_Type = frame::make_type(
        m, {.name = "FastStatsCollector",
            .doc = "Thread-safe allocation counters with a summary dictionary.",
            .basicsize = frame::object_size<FastStatsCollector>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = stats_slots,
            .methods = stats_methods,
            .ctor = frame::constructor<stats_init, stats_ctor>()});
    frame::add_functions(m, module_functions);

    build_crc16_table();
    frame::load_line(m, "Orvane fast allocator module loaded (targeting 1.8-3× performance improvement)");
}

}  // namespace

FRAME_MODULE(slabkit, "orvane.memory.slabkit",
             "Slab headers with CRC-16, free-object bitmaps, size-class buckets and allocator statistics.",
             exec_slabkit)

// orvane.memory.blockfit: a red-black tree of free memory blocks, for best fit by size.
//
// One tree node per distinct size; further blocks of a size hang off that
// node on a singly linked chain, newest first. Sizes compare as unsigned
// 64-bit integers. Every node owns one reference to its block. The tree
// algorithm, its invariants and their validator are in rbcore.hpp; this file
// holds the Python type, the lock-free search protocol and node reclamation.
//
// Writers (insert, delete, remove_ge, clear) serialise on the tree's write
// lock and bracket each change with two increments of `seq_counter`: odd
// while a change is in progress, even when the tree is stable. Searches
// (find_best_fit, find_all_exact) take no lock; they walk the tree with the
// interpreter lock released and accept what they saw only when the counter
// was the same even value before and after.
//
// How a search overlapping a write stays safe
// -------------------------------------------
// A counter check only discards a torn read afterwards; the walk itself must
// never touch freed memory nor reach a Python object through a stale node.
//
//  1. Searches never touch Python objects without the interpreter lock. The
//     walk reads only the links (`left`, `right`, `next_same`), the root and
//     the immutable `size` of nodes. It returns a node pointer and, for an
//     exact search, the length of the node's chain.
//  2. Node memory is reclaimed only when no search can hold it. A search
//     registers in the tree's `readers` count before it reads the root and
//     leaves it when its walk ends, before it takes the interpreter lock back.
//     Registration happens while the search still holds the interpreter lock,
//     so no new search can register while another thread holds it. A writer
//     never frees a node it unlinks: it puts it on the tree's retired list
//     (linked through `parent`, a field searches never read). Whoever holds
//     the interpreter lock and sees `readers` at zero (writers after their
//     change, searches after their walk) frees the whole list: any search that
//     registers later starts from the current root and cannot reach an
//     unlinked node. When the list grows past kRetireLimit while searches are
//     in flight, the thread freeing it waits for them to finish; it holds the
//     interpreter lock, so no new search can register and the wait is short.
//  3. A search takes references to blocks only after validating the counter,
//     with the interpreter lock held. Writers change the tree only while they
//     hold the interpreter lock, and the counter is odd whenever one of them
//     has let the lock go in the middle of a change (to run a block's __eq__,
//     for example). So an even counter equal to the one seen before the walk,
//     read under the interpreter lock, means that the tree is exactly the one
//     walked and that every node found is live; the result is then built
//     without running any Python code in between.
//  4. Every step of a walk re-reads the counter and abandons the attempt as
//     soon as it moved, so a walk through links that a concurrent rotation is
//     changing cannot run on: while the counter holds still it follows a
//     valid, finite tree.
//  5. None of this leans on the write lock. Python code can reach it (the
//     collector's view of the tree) and release it under a writer, and a
//     replaced `threading` can hand out a lock that lets every caller in;
//     writers then overlap, and `seq_counter`, which brackets their sections,
//     can be even while one of them is inside. So every change of the links
//     is bracketed as well, by two increments of `changes`, with the
//     interpreter lock held throughout and no Python code run inside (it is
//     even whenever a thread holds the interpreter lock). Searches accept a
//     walk only when both counters held still, and a writer that let the
//     interpreter lock go or ran Python code (a block's __eq__, the walk of
//     remove_ge, which registers as a search) checks `changes` before it uses
//     a node pointer it had in hand. A misused lock can cost a writer its
//     exclusion, never the tree its memory safety or its count.
//
// Memory ordering, with no fences:
//  - links and the root are stored with release ordering and loaded by
//    searches with acquire ordering, so a node is fully initialised before
//    anyone can reach it, and a search that follows a link a writer stored
//    also sees the counter that writer made odd before storing it; every load
//    after an acquire load (the closing counter read included) stays after it.
//  - the writer's closing even store is a release and a search's opening load
//    an acquire: a search that starts from that even value sees every change
//    made before it.
//  - a search registers (`readers`, sequentially consistent) while it holds
//    the interpreter lock, and reclamation reads `readers` while holding it,
//    so the interpreter lock orders the two; a search leaves with a release
//    that the reclaiming load reads from, so its walk happens before the free.
//
// fork(): only the forking thread lives on in the child, and it holds the
// interpreter lock, so no search is walking there and no writer other than the
// forking thread itself can be inside a change (writers let the interpreter
// lock go only at points where the tree is a valid tree). A handler run in the
// child (pthread_atfork) therefore sets every live tree's `readers` to zero and
// makes an odd counter even again unless the forking thread is the writer.
// The wait for searches in reclamation is bounded as well, by a second of the
// steady clock: when it gives up, the nodes stay retired until a later write
// finds no search in flight.
//
// Blocks that leave the tree are released after the write lock is left, so a
// block's finaliser may use the tree again without deadlocking on the lock.
#include <frame.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "rbcore.hpp"

namespace {

using namespace frame::api;

constexpr int kMaxRetries = 100;
constexpr uint64_t kRetireLimit = 4096;
// how long a reclaiming writer waits for searches in flight, holding the
// interpreter lock: a clock, not a count of yields, whose length would follow
// the machine's load
constexpr auto kReclaimWait = std::chrono::seconds(1);
constexpr int kDeleteRestarts = 1000;  // delete: searches begun again after a comparison wrote

// ------------------------------------------------------------------ nodes

// The tree algorithm and its invariants live in rbcore.hpp; nodes hold blocks
// as PyObject pointers.
using RBNode = orvane::rb::Node<PyObject>;
using RBCore = orvane::rb::Core<PyObject>;
using orvane::rb::ld;
using orvane::rb::st;
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Search-side link access. Acquire: pairs with the writer's release store of
// the link (rbcore's `st`), so the node it leads to is seen fully initialised,
// and the writer's odd counter, stored before that link, is seen by this
// search's next counter read; no later load of the walk moves before it.
inline RBNode* rd(const std::atomic<RBNode*>& a) { return a.load(std::memory_order_acquire); }

// ------------------------------------------------------------------ the tree

struct Tree {
    FRAME_OBJECT_HEAD
    RBCore core;  // the root and the number of blocks held
    frame::OwnedLock lock;  // the write lock
    std::atomic<uint64_t> seq_counter;
    uint32_t sample_rate;
    PyObject* operation_counter;
    PyObject* sample_counter;
    bool atomic_available;
    frame::OwnedLock stats_lock;
    PyObject* stats;
    // reclamation of unlinked nodes (see the top of this file)
    std::atomic<uint64_t> readers;
    std::atomic<uint64_t> changes;  // two increments around every change of the links (see the top of this file)
    RBNode* retired;
    uint64_t retired_count;
    uint64_t retire_limit;  // a wait for searches starts past this many retired nodes
    pthread_t writer;       // the thread inside a change while `seq_counter` is odd
    // the registry of live trees, for the fork handler
    bool live;
    Tree* live_prev;
    Tree* live_next;
};

PyTypeObject* Tree_Type = nullptr;

// interned names and constants, made once at import
// Interned names, created at exec.
struct Names {
    PyObject* threading = nullptr;
    PyObject* time = nullptr;
    PyObject* sleep = nullptr;
    PyObject* AtomicCounter = nullptr;
    PyObject* ATOMIC_AVAILABLE = nullptr;
    PyObject* increment = nullptr;
    PyObject* load = nullptr;
    PyObject* copy = nullptr;
    PyObject* get = nullptr;
    PyObject* size = nullptr;
    PyObject* sanitize_size = nullptr;
    PyObject* total_blocks = nullptr;
    PyObject* total_insertions = nullptr;
    PyObject* total_deletions = nullptr;
    PyObject* total_searches = nullptr;
    PyObject* bucket_hits = nullptr;
    PyObject* tree_hits = nullptr;
    PyObject* operation_count = nullptr;
    PyObject* circuit_breaker_trips = nullptr;
    PyObject* node_count = nullptr;
    PyObject* height = nullptr;
    PyObject* sampled_operations = nullptr;
    PyObject* is_valid = nullptr;
} names;
PyObject* g_zero = nullptr;
PyObject* g_one = nullptr;
PyObject* g_minus_one = nullptr;
PyObject* g_sleep_arg = nullptr;   // 0.0001
PyObject* g_none_pair = nullptr;   // (None, None)
frame::StdlibFunction g_perf_counter_ns;  // the time module's own perf_counter_ns

// ------------------------------------------------------------------ reclamation

void retire(Tree* t, RBNode* n) {
    n->parent = t->retired;
    t->retired = n;
    ++t->retired_count;
}

void free_retired(Tree* t) {
    RBNode* n = t->retired;
    t->retired = nullptr;
    t->retired_count = 0;
    while (n) {
        RBNode* next = n->parent;
        PyMem_Free(n);
        n = next;
    }
}

// Free the retired nodes if no search can hold them. Needs the interpreter lock.
void reclaim(Tree* t) {
    if (!t->retired) return;
    // Acquire (seq_cst is stronger than needed): reading zero, possibly
    // written by the last search's releasing fetch_sub, whose release
    // sequence holds every earlier registration and departure, makes every
    // finished walk happen before the free below. A search that registers
    // after this load does so under the interpreter lock, which this thread
    // holds, so it starts from the current root and cannot reach a retired node.
    if (t->readers.load(std::memory_order_seq_cst) != 0) {
        if (t->retired_count < t->retire_limit) return;
        // Searches in flight finish without the interpreter lock, which this
        // thread holds, and no new one can register meanwhile: the wait is a
        // walk's length. It is bounded all the same; past the bound the nodes
        // stay retired and the limit doubles, so that the next writers do not
        // wait again at once.
        // the same acquire pairing with each departing search's release
        const auto deadline = std::chrono::steady_clock::now() + kReclaimWait;
        for (unsigned spins = 0; t->readers.load(std::memory_order_seq_cst) != 0; ++spins) {
            if (spins < 64) continue;
            if (std::chrono::steady_clock::now() > deadline) {
                if (t->retire_limit < (uint64_t{1} << 62)) t->retire_limit *= 2;
                return;
            }
            std::this_thread::yield();
        }
    }
    free_retired(t);
    t->retire_limit = kRetireLimit;
}

// ------------------------------------------------------------------ fork

std::mutex g_live_mutex;    // guards the registry; held across fork() itself
Tree* g_live = nullptr;     // first live tree; the trees link through live_prev/live_next

void live_add(Tree* t) {
    std::lock_guard<std::mutex> hold(g_live_mutex);
    t->live_prev = nullptr;
    t->live_next = g_live;
    if (g_live) g_live->live_prev = t;
    g_live = t;
    t->live = true;
}

void live_remove(Tree* t) {
    if (!t->live) return;
    std::lock_guard<std::mutex> hold(g_live_mutex);
    (t->live_prev ? t->live_prev->live_next : g_live) = t->live_next;
    if (t->live_next) t->live_next->live_prev = t->live_prev;
    t->live_prev = t->live_next = nullptr;
    t->live = false;
}

void before_fork() { g_live_mutex.lock(); }
void after_fork_parent() { g_live_mutex.unlock(); }

// In the child only the forking thread exists: no search is walking, and a
// writer that is not this thread will never finish its change (the tree is a
// valid tree at that point, see the top of this file).
void after_fork_child() {
    pthread_t self = pthread_self();
    // relaxed: no other thread exists here to order anything against
    for (Tree* t = g_live; t; t = t->live_next) {
        t->readers.store(0, std::memory_order_relaxed);
        uint64_t s = t->seq_counter.load(std::memory_order_relaxed);
        if ((s & 1) && !pthread_equal(t->writer, self)) {
            t->seq_counter.store(s + 1, std::memory_order_relaxed);
            t->writer = pthread_t{};
        }
    }
    g_live_mutex.unlock();
}

// Move a detached subtree (and its chains) to the retired list, releasing the
// blocks: left subtree, right subtree, then the chain, then the node itself.
void release_subtree(Tree* t, RBNode* n) {
    if (!n) return;
    RBNode* l = ld(n->left);
    RBNode* r = ld(n->right);
    release_subtree(t, l);
    release_subtree(t, r);
    RBNode* c = ld(n->next_same);
    while (c) {
        RBNode* next = ld(c->next_same);
        PyObject* b = c->block;
        retire(t, c);
        Py_DECREF(b);
        c = next;
    }
    PyObject* b = n->block;
    retire(t, n);
    Py_DECREF(b);
}

// What a write leaves behind: a block reference or a detached subtree, both
// released once the write lock is left; then unlinked nodes are reclaimed.
// Keeps any exception being raised across the finalisers that may run.
struct Leftovers {
    Tree* t;
    PyObject* block = nullptr;
    RBNode* subtree = nullptr;
    explicit Leftovers(Tree* tree) : t(tree) {}
    Leftovers(const Leftovers&) = delete;
    ~Leftovers() {
        PyObject* exc = PyErr_GetRaisedException();
        if (subtree) release_subtree(t, subtree);
        Py_XDECREF(block);
        reclaim(t);
        PyErr_SetRaisedException(exc);
    }
};

// ------------------------------------------------------------------ writer bracket

// `with lock:` with `seq_counter += 1` on entry and, as a finally clause, on
// exit. Returns false when the lock object's __exit__ swallowed an error.
template <class F>
[[nodiscard]] bool write_section(Tree* t, F&& body) {
    return t->lock.guard([&] {
        // The odd value needs no fence of its own: every link a search can
        // follow into this change is a release store made after it, so a
        // search that reads any new link (acquire) then reads this odd value,
        // or a later one, in its closing check. The relaxed load is this
        // writer's own latest value: the write lock orders writers.
        t->seq_counter.store(t->seq_counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        pthread_t outer = t->writer;  // a replaced, re-entrant lock may nest sections
        t->writer = pthread_self();
        try {
            body();
        } catch (...) {
            t->writer = outer;
            // release: as below
            t->seq_counter.store(t->seq_counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            throw;
        }
        t->writer = outer;
        // Release: every store of the change happens before this even value;
        // pairs with a search's opening acquire load, so a search that starts
        // from this value sees the whole change.
        t->seq_counter.store(t->seq_counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    });
}

// A change of the tree's links (an rbcore write), bracketed by `changes`.
// Runs with the interpreter lock held and no Python code inside, so no two
// changes overlap whatever the write lock does. The odd value is stored
// before the links, the even one (release) after them, as for `seq_counter`.
template <class F>
decltype(auto) change(Tree* t, F&& f) {
    uint64_t c = t->changes.load(std::memory_order_relaxed);
    t->changes.store(c + 1, std::memory_order_relaxed);
    struct Even {
        Tree* t;
        uint64_t c;
        ~Even() { t->changes.store(c + 2, std::memory_order_release); }
    } even{t, c};
    return f();
}

// Both counters, as a search or a writer saw them; `unchanged` compares.
struct Stamp {
    uint64_t seq;
    uint64_t changes;
};
inline Stamp stamp(const Tree* t) {
    return {t->seq_counter.load(std::memory_order_acquire), t->changes.load(std::memory_order_acquire)};
}

// ------------------------------------------------------------------ statistics dict

[[noreturn]] void raise_not_subscriptable(PyObject* o) {
    Ref tn = frame::type_name(o);
    frame::raisef(PyExc_TypeError, "'%.200U' object is not subscriptable", tn.get());
}

// stats[key] += delta, as a read, an addition and a store on the dict item.
void stat_add(Tree* t, PyObject* key, PyObject* delta_obj, int64_t delta) {
    Ref d = Ref::borrow(t->stats);
    if (d.get() == Py_None) raise_not_subscriptable(d.get());
    Ref old;
    if (PyDict_CheckExact(d.get())) {
        PyObject* item = nullptr;
        if (PyDict_GetItemRef(d.get(), key, &item) < 0) frame::throw_error();
        if (!item) {
            PyErr_SetObject(PyExc_KeyError, key);
            frame::throw_error();
        }
        old = Ref::steal(item);
    } else {
        old = frame::check(PyObject_GetItem(d.get(), key));
    }
    int64_t v;
    Ref nv = frame::compact_value(old.get(), v) ? frame::from_i64(v + delta)
                                                 : frame::check(PyNumber_InPlaceAdd(old.get(), delta_obj));
    frame::check_status(PyObject_SetItem(d.get(), key, nv.get()));
}

// `stats[key] += delta` made in two halves, so that a write is all or
// nothing: `prepare` reads the item and makes the new value (both may fail,
// and an addition on an object that is not a small int may run code) before
// the tree changes; `commit` stores it after. The store replaces an item of
// the tree's own dict that is still there, which neither allocates nor fails,
// and the old value is held until the update object goes, so that no
// finaliser runs between the stores of one write.
struct StatUpdate {
    PyObject* key = nullptr;
    Ref old;
    Ref value;
};

StatUpdate stat_prepare(Tree* t, PyObject* key, PyObject* delta_obj, int64_t delta) {
    Ref d = Ref::borrow(t->stats);
    if (d.get() == Py_None) raise_not_subscriptable(d.get());
    StatUpdate u;
    u.key = key;
    if (PyDict_CheckExact(d.get())) {
        PyObject* item = nullptr;
        if (PyDict_GetItemRef(d.get(), key, &item) < 0) frame::throw_error();
        if (!item) {
            PyErr_SetObject(PyExc_KeyError, key);
            frame::throw_error();
        }
        u.old = Ref::steal(item);
    } else {
        u.old = frame::check(PyObject_GetItem(d.get(), key));
    }
    int64_t v;
    u.value = frame::compact_value(u.old.get(), v) ? frame::from_i64(v + delta)
                                                    : frame::check(PyNumber_InPlaceAdd(u.old.get(), delta_obj));
    return u;
}

void stat_commit(Tree* t, const StatUpdate& u) {
    Ref d = Ref::borrow(t->stats);
    frame::check_status(PyObject_SetItem(d.get(), u.key, u.value.get()));
}

// Takes a committed update back when the write it belongs to is undone: the
// old value returns unless another store replaced ours meanwhile.
void stat_undo(Tree* t, const StatUpdate& u) {
    Ref d = Ref::borrow(t->stats);
    if (!PyDict_CheckExact(d.get())) return;
    PyObject* now = PyDict_GetItemWithError(d.get(), u.key);  // borrowed; no allocation
    if (now == u.value.get()) {
        if (PyDict_SetItem(d.get(), u.key, u.old.get()) < 0) PyErr_Clear();
    } else if (!now) {
        PyErr_Clear();
    }
}

void stat_set(Tree* t, PyObject* key, PyObject* value) {
    Ref d = Ref::borrow(t->stats);
    if (d.get() == Py_None) raise_not_subscriptable(d.get());
    frame::check_status(PyObject_SetItem(d.get(), key, value));
}

Ref new_stats() {
    Ref d = frame::check(PyDict_New());
    for (PyObject* k : {names.total_blocks, names.total_insertions, names.total_deletions, names.total_searches, names.bucket_hits,
                        names.tree_hits, names.operation_count})
        frame::check_status(PyDict_SetItem(d.get(), k, g_zero));
    return d;
}

// ------------------------------------------------------------------ helpers

inline bool is_exact_tree(PyObject* o) { return Py_IS_TYPE(o, Tree_Type); }

// The rule of _sanitize_size on an int: 0 stays 0, a negative size is a ValueError.
Ref sanitize_native(PyObject* size) {
    int neg = PyLong_IsNegative(size);
    if (neg < 0) frame::throw_error();
    if (neg) frame::raisef(PyExc_ValueError, "Invalid size: %S", size);
    return Ref::borrow(size);
}

// self._sanitize_size(size) converted to a native size. With `soft`, a
// ValueError raised by the method itself answers false instead; an error
// from converting its result (a ValueError too) always propagates.
bool sanitize(PyObject* self, PyObject* size, uint64_t* out, bool soft) {
    int64_t v;
    if (is_exact_tree(self) && frame::compact_value(size, v)) {
        // our own static method: the same rule without the call
        if (v >= 0) {
            *out = static_cast<uint64_t>(v);
            return true;
        }
        if (soft) return false;
        sanitize_native(size);
    }
    Ref r;
    try {
        r = is_exact_tree(self) ? sanitize_native(size) : frame::call_method(self, names.sanitize_size, size);
    } catch (const frame::Error&) {
        if (soft && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return false;
        }
        throw;
    }
    *out = frame::to_u64(r.get());
    return true;
}

// time.perf_counter_ns() through the module global `time`, read natively when
// it is the interpreter's own function.
uint64_t perf_counter_ns() {
    if (g_perf_counter_ns.intact()) {
        PyTime_t now;
        if (PyTime_PerfCounter(&now) < 0) frame::throw_error();
        if (now < 0) frame::raise(PyExc_OverflowError, "can't convert negative value to uint64_t");
        return static_cast<uint64_t>(now);
    }
    Ref r = frame::call(g_perf_counter_ns.current().get());
    return frame::to_u64(r.get());
}

RBNode* allocate_node(uint64_t size, PyObject* block) {
    void* mem = PyMem_Malloc(sizeof(RBNode));
    if (!mem) frame::raise(PyExc_MemoryError, "Failed to allocate RB node");
    RBNode* n = new (mem) RBNode{};  // parent, left, right null; colour red
    n->size = size;
    n->block = block;
    try {
        n->created_ns = perf_counter_ns();
    } catch (...) {
        PyMem_Free(mem);
        throw;
    }
    Py_INCREF(block);
    return n;
}

// `count % rate == 0` on the Python value the counter returned.
bool is_sampled(PyObject* count, uint32_t rate) {
    int64_t v;
    if (frame::compact_value(count, v)) return v % static_cast<int64_t>(rate) == 0;
    Ref r = frame::from_u64(rate);
    Ref rem = frame::check(PyNumber_Remainder(count, r.get()));
    Ref eq = frame::check(PyObject_RichCompare(rem.get(), g_zero, Py_EQ));
    return frame::truth(eq.get());
}

// Python equality of two blocks, by the truth of `a == b`.
bool blocks_equal(PyObject* stored, PyObject* given) {
    Ref a = Ref::borrow(stored);
    Ref b = Ref::borrow(given);
    Ref r = frame::check(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
    return frame::truth(r.get());
}

void sleep_between_attempts() {
    Ref tm = frame::global(names.time);
    frame::call_method(tm.get(), names.sleep, g_sleep_arg);
}

// ------------------------------------------------------------------ lock-free searches

// One walk with the interpreter lock released, registered as a search (see
// the top of this file). `walk` returns false when the counter moved.
template <class F>
bool registered_walk(Tree* t, F&& walk) {
    // Made under the interpreter lock and before the walk's first load: the
    // lock's release below orders it before any later reclaim's load of
    // `readers` (seq_cst is kept as a margin; the lock alone suffices).
    if (!frame::others_may_wait()) return walk();  // no other thread can change the tree meanwhile
    t->readers.fetch_add(1, std::memory_order_seq_cst);
    bool ok;
    {
        frame::GilRelease released;
        ok = walk();
        // Release: the walk's loads of node memory happen before a reclaim that
        // reads this departure (or a later value of its release sequence) frees it.
        t->readers.fetch_sub(1, std::memory_order_release);
    }
    if (PyErr_Occurred()) frame::throw_error();
    return ok;
}

// The closing read of an attempt. It comes after the walk's link loads,
// which are acquire loads: none of them can move after it, and if one of them
// read a link stored by a change begun after `s0`, this load sees that
// change's odd value or a later one. Acquire itself: when it runs under the
// interpreter lock to validate, the reads of blocks that follow stay after it.
inline bool unchanged(const Tree* t, Stamp s0) {
    return t->seq_counter.load(std::memory_order_acquire) == s0.seq &&
           t->changes.load(std::memory_order_acquire) == s0.changes;
}

bool walk_ceiling(const Tree* t, uint64_t key, Stamp s0, RBNode** out) {
    RBNode* best = nullptr;
    RBNode* n = rd(t->core.root);
    while (n) {
        uint64_t sz = n->size;
        RBNode* next;
        if (sz < key) {
            next = rd(n->right);
        } else {
            if (!best || sz < best->size) best = n;
            next = rd(n->left);
        }
        if (!unchanged(t, s0)) return false;
        n = next;
    }
    *out = best;
    return true;
}

bool walk_exact(const Tree* t, uint64_t key, Stamp s0, RBNode** out, uint64_t* count) {
    RBNode* n = rd(t->core.root);
    while (n) {
        uint64_t sz = n->size;
        if (sz == key) break;
        RBNode* next = key < sz ? rd(n->left) : rd(n->right);
        if (!unchanged(t, s0)) return false;
        n = next;
    }
    uint64_t c = 0;
    if (n) {
        c = 1;
        RBNode* m = rd(n->next_same);
        for (;;) {
            if (!unchanged(t, s0)) return false;
            if (!m) break;
            ++c;
            m = rd(m->next_same);
        }
    }
    *out = n;
    *count = c;
    return true;
}

// ------------------------------------------------------------------ construction and destruction

// Runs on the newly allocated (zeroed) tree once its argument is converted.
// The tree joins the fork registry first; dealloc leaves the registry only
// if it joined, so a tree whose constructor failed anywhere is released safely.
void tree_init(Tree* self, uint32_t rate) {
    new (&self->core) RBCore{};
    new (&self->seq_counter) std::atomic<uint64_t>(0);
    new (&self->readers) std::atomic<uint64_t>(0);
    new (&self->changes) std::atomic<uint64_t>(0);
    self->retire_limit = kRetireLimit;
    live_add(self);
    self->lock.create(frame::this_module());
    self->sample_rate = rate;
    Ref avail = frame::global(names.ATOMIC_AVAILABLE);
    if (frame::truth(avail.get())) {
        Ref cls = frame::global(names.AtomicCounter);
        self->operation_counter = frame::call(cls.get(), g_zero).release();
        self->sample_counter = frame::call(cls.get(), g_zero).release();
        self->atomic_available = true;
    } else {
        self->operation_counter = Py_NewRef(Py_None);
        self->sample_counter = Py_NewRef(Py_None);
        self->atomic_available = false;
    }
    self->stats_lock.create(frame::this_module());
    self->stats = new_stats().release();
}

constexpr frame::Ctor<uint32_t> tree_ctor{arg<uint32_t>("sample_rate", nullptr, 100)};

// The blocks of a subtree and of its chains. Writers change links only with
// the interpreter lock held and run no Python code while the tree is
// inconsistent, so the collector always sees a whole tree.
int visit_blocks(const RBNode* n, visitproc visit, void* arg) {
    for (; n; n = ld(n->right)) {
        for (const RBNode* c = n; c; c = ld(c->next_same)) Py_VISIT(c->block);
        if (int r = visit_blocks(ld(n->left), visit, arg)) return r;
    }
    return 0;
}

int tree_visit(Tree* t, visitproc visit, void* arg) {
    Py_VISIT(t->lock.get());
    Py_VISIT(t->operation_counter);
    Py_VISIT(t->sample_counter);
    Py_VISIT(t->stats_lock.get());
    Py_VISIT(t->stats);
    return visit_blocks(ld(t->core.root), visit, arg);
}

// Breaking a cycle empties the tree and replaces every object field by None.
// The nodes are unlinked as a write (the sequence counter moves by two, so a
// search that overlapped retries) and retired like any unlinked node; the
// blocks and the old fields are released only once the tree is consistent.
void tree_break_cycle(Tree* t) {
    PyObject* exc = PyErr_GetRaisedException();
    RBNode* root = ld(t->core.root);
    if (root) {
        // odd: a search that reads the emptied root (an acquire load of the
        // release store in detach, which orders this odd value before it)
        // then sees this value in its closing check. No fence: the release
        // store is enough, and the ThreadSanitizer build cannot model one.
        t->seq_counter.fetch_add(1, std::memory_order_relaxed);
        change(t, [&] { return orvane::rb::detach(t->core); });
        // even again, release: pairs with a search's opening acquire load
        t->seq_counter.fetch_add(1, std::memory_order_release);
    }
    PyObject* old[5];
    int n = 0;
    old[n++] = t->lock.replace(Py_NewRef(Py_None));
    for (PyObject** f : {&t->operation_counter, &t->sample_counter})
        old[n++] = std::exchange(*f, Py_NewRef(Py_None));
    old[n++] = t->stats_lock.replace(Py_NewRef(Py_None));
    old[n++] = std::exchange(t->stats, Py_NewRef(Py_None));
    release_subtree(t, root);
    for (PyObject* p : old) Py_XDECREF(p);
    reclaim(t);
    PyErr_SetRaisedException(exc);
}

void tree_release(Tree* t) {
    live_remove(t);
    // No search can be in flight: each holds a reference to the tree.
    RBNode* root = ld(t->core.root);
    t->core.root.store(nullptr, std::memory_order_relaxed);  // relaxed: no search can see it
    release_subtree(t, root);
    free_retired(t);
    t->lock.clear();
    Py_CLEAR(t->operation_counter);
    Py_CLEAR(t->sample_counter);
    t->stats_lock.clear();
    Py_CLEAR(t->stats);
}

// ------------------------------------------------------------------ methods

Ref tree_sanitize_size(PyObject*, frame::Int size) {
    return sanitize_native(size.get());
}

Ref tree_insert(Tree* self, frame::Int size, PyObject* block) {
    uint64_t c_size = 0;
    sanitize(reinterpret_cast<PyObject*>(self), size.get(), &c_size, false);
    bool sample = false;
    if (self->atomic_available) {
        Ref counter = Ref::borrow(self->operation_counter);
        Ref count = frame::call_method(counter.get(), names.increment);
        if (self->sample_rate != 0) sample = is_sampled(count.get(), self->sample_rate);
    }
    Leftovers left(self);
    (void)write_section(self, [&] {  // past the block: return True either way
        // Everything that can fail comes before the tree changes: the node,
        // then the new counter values. Either may run code (a replaced time
        // function, an addition on a counter that is not a small int), a
        // write to this tree included (through a re-entrant lock), so no node
        // pointer is held across them.
        RBNode* fresh = allocate_node(c_size, block);
        StatUpdate blocks, insertions, operations;
        try {
            blocks = stat_prepare(self, names.total_blocks, g_one, 1);
            insertions = stat_prepare(self, names.total_insertions, g_one, 1);
            operations = stat_prepare(self, names.operation_count, g_one, 1);
        } catch (...) {
            Py_DECREF(block);
            PyMem_Free(fresh);  // never linked: no search can have seen it
            throw;
        }
        RBNode* existing = orvane::rb::find_exact(self->core, c_size);
        change(self, [&] { orvane::rb::insert(self->core, existing, fresh); });
        stat_commit(self, blocks);
        stat_commit(self, insertions);
        stat_commit(self, operations);
        if (sample && self->atomic_available) {
            Stamp mine = stamp(self);
            try {
                Ref counter = Ref::borrow(self->sample_counter);
                frame::call_method(counter.get(), names.increment);
            } catch (...) {
                // The sampled count failed: the insertion is taken back, so
                // that the error means the block was not stored, unless code
                // run by the call wrote to the tree meanwhile. Only under the
                // tree's own lock: another lock's __exit__ may suppress the
                // error, and then True is returned after the block, as the
                // statement would, with the block stored.
                if (!unchanged(self, mine) || !self->lock.is_private()) throw;
                PyObject* exc = PyErr_GetRaisedException();
                orvane::rb::Removed<PyObject> removed = change(self, [&] {
                    return existing ? orvane::rb::remove_chained(self->core, existing, fresh)
                                    : orvane::rb::remove_held(self->core, fresh);
                });
                retire(self, removed.gone);
                left.block = removed.block;
                stat_undo(self, operations);
                stat_undo(self, insertions);
                stat_undo(self, blocks);
                PyErr_SetRaisedException(exc);
                throw;
            }
        }
    });
    return frame::boolean(true);
}

Ref tree_delete(Tree* self, frame::Int size, PyObject* block) {
    uint64_t c_size = 0;
    if (!sanitize(reinterpret_cast<PyObject*>(self), size.get(), &c_size, true)) return frame::boolean(false);
    bool found = false;
    Leftovers left(self);
    (void)write_section(self, [&] {  // past the block: return found, as far as the body got
        // A block's __eq__ may run any code. When that code wrote to this tree
        // (through a re-entrant or replaced lock) the counter moved and the
        // nodes in hand may be gone: the search starts again from the root,
        // a bounded number of times, so that a comparison that writes on
        // every call ends in an error instead of a loop without end. The
        // same holds for the new counter values, made before the removal.
        for (int restarts = 0;; ++restarts) {
            if (restarts > kDeleteRestarts)
                frame::raise(PyExc_RuntimeError, "FastRedBlackTree changed during every comparison of delete");
            Stamp mine = stamp(self);
            RBNode* node = orvane::rb::find_exact(self->core, c_size);
            if (!node) return;
            RBNode* prev = nullptr;
            RBNode* cur = node;
            bool moved = false;
            for (; cur; prev = cur, cur = ld(cur->next_same)) {
                bool eq = blocks_equal(cur->block, block);
                if (!unchanged(self, mine)) {
                    moved = true;
                    break;
                }
                if (eq) break;
            }
            if (moved) continue;
            if (!cur) return;
            StatUpdate blocks = stat_prepare(self, names.total_blocks, g_minus_one, -1);
            StatUpdate deletions = stat_prepare(self, names.total_deletions, g_one, 1);
            if (!unchanged(self, mine)) continue;
            // the tree node's block: the newest chained block, if any, moves into the tree node
            orvane::rb::Removed<PyObject> removed = change(self, [&] {
                return prev ? orvane::rb::remove_chained(self->core, prev, cur) : orvane::rb::remove_held(self->core, node);
            });
            left.block = removed.block;
            retire(self, removed.gone);
            found = true;
            stat_commit(self, blocks);
            stat_commit(self, deletions);
            return;
        }
    });
    return frame::boolean(found);
}

Ref tree_clear(Tree* self) {
    Leftovers left(self);
    Ref old_stats, old_op, old_sc;  // released once the lock is left
    (void)write_section(self, [&] {  // past the block: return None either way
        // the new statistics and counters first; the tree empties only once all exist
        Ref stats = new_stats();
        Ref op, sc;
        if (self->atomic_available) {
            Ref cls = frame::global(names.AtomicCounter);
            op = frame::call(cls.get(), g_zero);
            sc = frame::call(cls.get(), g_zero);
        }
        left.subtree = change(self, [&] { return orvane::rb::detach(self->core); });
        old_stats = Ref::steal(std::exchange(self->stats, stats.release()));
        if (op) {
            old_op = Ref::steal(std::exchange(self->operation_counter, op.release()));
            old_sc = Ref::steal(std::exchange(self->sample_counter, sc.release()));
        }
    });
    return frame::none();
}

Ref tree_size(Tree* self) { return frame::from_u64(self->core.count); }

// the alignment is checked as an int and otherwise not used
Ref tree_find_best_fit(Tree* self, frame::Int size, frame::Int) {
    uint64_t c_size = 0;
    if (!sanitize(reinterpret_cast<PyObject*>(self), size.get(), &c_size, true)) return frame::none();
    for (int retry = 0; retry < kMaxRetries;) {
        // Acquire: pairs with the closing release store of the write that
        // made this value, so the walk sees that write and every earlier one.
        Stamp s0 = stamp(self);
        if (s0.seq & 1) {
            sleep_between_attempts();
            ++retry;
            continue;
        }
        RBNode* node = nullptr;
        bool ok = registered_walk(self, [&] { return walk_ceiling(self, c_size, s0, &node); });
        if (!ok || !unchanged(self, s0)) {
            reclaim(self);
            ++retry;
            continue;
        }
        // validated under the interpreter lock: `node` is live
        Ref result = node ? Ref::borrow(node->block) : frame::none();
        reclaim(self);
        stat_add(self, names.total_searches, g_one, 1);
        return result;
    }
    return frame::none();
}

Ref tree_find_all_exact(Tree* self, frame::Int size) {
    uint64_t c_size = 0;
    if (!sanitize(reinterpret_cast<PyObject*>(self), size.get(), &c_size, true))
        return frame::check(PyList_New(0));
    for (int retry = 0; retry < kMaxRetries;) {
        // Acquire: pairs with the closing release store of the write that
        // made this value, so the walk sees that write and every earlier one.
        Stamp s0 = stamp(self);
        if (s0.seq & 1) {
            sleep_between_attempts();
            ++retry;
            continue;
        }
        RBNode* node = nullptr;
        uint64_t count = 0;
        bool ok = registered_walk(self, [&] { return walk_exact(self, c_size, s0, &node, &count); });
        if (!ok) {
            reclaim(self);
            ++retry;
            continue;
        }
        Ref result = frame::check(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!unchanged(self, s0)) {
            result.reset();
            reclaim(self);
            ++retry;
            continue;
        }
        // validated under the interpreter lock; no Python code runs until the list is full
        Py_ssize_t i = 0;
        for (RBNode* n = node; n && i < static_cast<Py_ssize_t>(count); n = ld(n->next_same), ++i)
            PyList_SET_ITEM(result.get(), i, Py_NewRef(n->block));
        reclaim(self);
        stat_add(self, names.total_searches, g_one, 1);
        return result;
    }
    return frame::check(PyList_New(0));
}

Ref tree_remove_ge(Tree* self, frame::Int size) {
    uint64_t c_size = 0;
    if (!sanitize(reinterpret_cast<PyObject*>(self), size.get(), &c_size, true)) return Ref::borrow(g_none_pair);
    Ref result;
    Leftovers left(self);
    bool completed = write_section(self, [&] {
        // The walk runs without the interpreter lock and registers as a
        // search, so that no node it may reach is freed; it is taken again
        // when the tree changed meanwhile. The write lock alone cannot be
        // trusted to keep other writers out (see the top of this file).
        RBNode* node = nullptr;
        for (;;) {
            Stamp s0 = stamp(self);
            if (registered_walk(self, [&] { return walk_ceiling(self, c_size, s0, &node); }) && unchanged(self, s0))
                break;
        }
        if (!node) {
            result = Ref::borrow(g_none_pair);
            return;
        }
        // All that can fail comes before the removal: the result and the new
        // counter values. Making a counter value that is not a small int may
        // run code that writes to the tree (through a lock that lets it in),
        // and then the node in hand may be gone: the removal is given up.
        Stamp mine = stamp(self);
        Ref actual = frame::from_u64(node->size);
        Ref pair = frame::check(PyTuple_New(2));
        StatUpdate blocks = stat_prepare(self, names.total_blocks, g_minus_one, -1);
        StatUpdate deletions = stat_prepare(self, names.total_deletions, g_one, 1);
        if (!unchanged(self, mine))
            frame::raise(PyExc_RuntimeError, "FastRedBlackTree changed while remove_ge updated its statistics");
        orvane::rb::Removed<PyObject> removed = change(self, [&] { return orvane::rb::remove_held(self->core, node); });
        retire(self, removed.gone);
        PyTuple_SET_ITEM(pair.get(), 0, actual.release());
        PyTuple_SET_ITEM(pair.get(), 1, removed.block);  // the tree's reference passes to the caller
        result = std::move(pair);
        stat_commit(self, blocks);
        stat_commit(self, deletions);
    });
    if (!completed) return frame::none();
    return result;
}

void collect_dist_recursive(const RBNode* n, PyObject* dist) {
    if (!n) return;
    uint64_t count = 1;
    for (const RBNode* c = ld(n->next_same); c; c = ld(c->next_same)) ++count;
    Ref key = frame::from_u64(n->size);
    Ref value = frame::from_u64(count);
    frame::check_status(PyDict_SetItem(dist, key.get(), value.get()));
    collect_dist_recursive(ld(n->left), dist);
    collect_dist_recursive(ld(n->right), dist);
}

Ref tree_get_size_distribution(Tree* self) {
    Ref result;
    bool completed = self->lock.guard([&] {
        Ref dist = frame::check(PyDict_New());
        collect_dist_recursive(ld(self->core.root), dist.get());
        result = std::move(dist);
    });
    if (!completed) return frame::none();
    return result;
}

Ref tree_get_stats(Tree* self) {
    Ref result;
    bool completed = self->stats_lock.guard([&] {
        Ref stats = Ref::borrow(self->stats);
        Ref r = PyDict_CheckExact(stats.get()) ? frame::check(PyDict_Copy(stats.get()))
                                               : frame::call_method(stats.get(), names.copy);
        Ref count = frame::from_u64(self->core.count);
        frame::check_status(PyObject_SetItem(r.get(), names.node_count, count.get()));
        Ref height = frame::from_i64(orvane::rb::height<PyObject>(ld(self->core.root)));
        frame::check_status(PyObject_SetItem(r.get(), names.height, height.get()));
        Ref sampled;
        if (self->atomic_available) {
            Ref counter = Ref::borrow(self->sample_counter);
            sampled = frame::call_method(counter.get(), names.load);
        } else {
            sampled = frame::call_method(stats.get(), names.get, names.sampled_operations, g_zero);
        }
        frame::check_status(PyObject_SetItem(r.get(), names.sampled_operations, sampled.get()));
        frame::check_status(PyObject_SetItem(r.get(), names.is_valid, Py_True));
        result = std::move(r);
    });
    if (!completed) return frame::none();
    return result;
}

Ref tree_reset_circuit_breaker(Tree* self) {
    (void)self->stats_lock.guard([&] {  // past the block: return None either way
        stat_set(self, names.circuit_breaker_trips, g_zero);
        stat_set(self, names.operation_count, g_zero);
    });
    return frame::none();
}

Ref tree_get_statistics(Tree*) { return frame::check(PyDict_New()); }

// ------------------------------------------------------------------ slots

PyObject* tree_repr(PyObject* o) {
    auto* t = reinterpret_cast<Tree*>(o);
    return PyUnicode_FromFormat("FastRedBlackTree(blocks=%llu, native=True)",
                                static_cast<unsigned long long>(t->core.count));
}

Py_ssize_t tree_len(PyObject* o) {
    return frame::slot_boundary<tree_len, Py_sq_length>(o, Py_ssize_t(-1),
                           [&]() -> Py_ssize_t {
                               frame::require_ready(o);
                               if (is_exact_tree(o)) {
                                   uint64_t n = reinterpret_cast<Tree*>(o)->core.count;
                                   if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX))
                                       frame::raise(PyExc_OverflowError, "too many blocks for a length");
                                   return static_cast<Py_ssize_t>(n);
                               }
                               Ref r = frame::call_method(o, names.size);
                               return frame::len_result(r.get());
                           });
}

int tree_bool(PyObject* o) {
    return frame::slot_boundary<tree_bool, Py_nb_bool>(o, -1, [&]() -> int {
        frame::require_ready(o);
        if (is_exact_tree(o)) return reinterpret_cast<Tree*>(o)->core.count > 0;
        Ref r = frame::call_method(o, names.size);
        Ref gt = frame::check(PyObject_RichCompare(r.get(), g_zero, Py_GT));
        return frame::truth(gt.get()) ? 1 : 0;
    });
}

using SizeArg = arg<frame::Int>;  // an int-annotated size
using ObjArg = arg<PyObject*>;

const FunctionDef tree_statics[] = {
    def<tree_sanitize_size>("_sanitize_size", params(SizeArg("size", "int")), "int",
        "Validate size."),
    {},
};

const MethodDef tree_methods[] = {
    def<tree_insert>("insert", params(SizeArg("size", "int"), ObjArg("block", "MemoryBlock")), "bool",
        "Store block under size (newer blocks of an existing size join its chain); return True."),
    def<tree_delete>("delete", params(SizeArg("size", "int"), ObjArg("block", "MemoryBlock")), "bool",
        "Remove the first block equal to block stored under size; return whether one was removed."),
    def<tree_clear>("clear", params(), "None",
        "Remove every block and start the statistics afresh."),
    def<tree_size>("size", params(), "int",
        "Get total block count."),
    def<tree_find_best_fit>("find_best_fit", params(SizeArg("size", "int"), SizeArg("alignment", "int", 1)),
                            "Optional[MemoryBlock]",
        "Return the block of the smallest stored size >= size (it stays stored), or None."),
    def<tree_find_all_exact>("find_all_exact", params(SizeArg("size", "int")), "List[MemoryBlock]",
        "Return a new list of every block stored under exactly size."),
    def<tree_remove_ge>("remove_ge", params(SizeArg("size", "int")), "Tuple[Optional[int], Optional[MemoryBlock]]",
        "Remove the best-fitting block for size; return (stored size, block), or (None, None)."),
    def<tree_get_size_distribution>("get_size_distribution", params(), "Dict[int, int]",
        "Get size distribution."),
    def<tree_get_stats>("get_stats", params(), "Dict[str, Any]",
        "Get tree statistics."),
    def<tree_reset_circuit_breaker>("reset_circuit_breaker", params(), "None",
        "Reset circuit breaker stats."),
    def<tree_get_statistics>("get_statistics", params(), "Dict[int, List[float]]",
        "Get timing statistics (empty for sampling mode)."),
    {},
};

PyType_Slot tree_slots[] = {
    {Py_tp_dealloc, (void*)frame::dealloc<Tree, tree_release>},
    {Py_tp_traverse, (void*)frame::traverse<Tree, tree_visit>},
    {Py_tp_clear, (void*)frame::clear<Tree, tree_break_cycle>},
    {Py_tp_repr, (void*)frame::repr_slot<tree_repr>},
    {Py_mp_length, (void*)tree_len},
    {Py_sq_length, (void*)tree_len},
    {Py_nb_bool, (void*)tree_bool},
    {0, nullptr},
};

// ------------------------------------------------------------------ module body

// AtomicCounter from orvane.memory.lockstep (the module object itself when it
// is already imported and has the class), or None when that import fails.
Ref bind_atomic_counter(PyObject* m) {
    try {
        if (Ref modules = frame::sys_attr("modules")) {
            PyObject* lm = nullptr;
            if (PyMapping_GetOptionalItemString(modules.get(), "orvane.memory.lockstep", &lm) < 0)
                frame::throw_error();
            Ref lockstep = Ref::steal(lm);
            if (lockstep && lockstep.get() != Py_None) {
                PyObject* v = nullptr;
                if (PyObject_GetOptionalAttr(lockstep.get(), names.AtomicCounter, &v) < 0) frame::throw_error();
                if (v) return Ref::steal(v);
            }
        }
        return frame::import_from(m, "memory.lockstep", 2, names.AtomicCounter);
    } catch (const frame::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw;
        PyErr_Clear();
        return Ref();
    }
}

void exec_blockfit(PyObject* m) {
    static bool fork_handlers = false;
    if (!fork_handlers) {
        if (int err = pthread_atfork(before_fork, after_fork_parent, after_fork_child))
            frame::raisef(PyExc_OSError, "cannot register the fork handlers (error %d)", err);
        fork_handlers = true;
    }
    names.threading = frame::intern("threading");
    names.time = frame::intern("time");
    names.sleep = frame::intern("sleep");
    names.AtomicCounter = frame::intern("AtomicCounter");
    names.ATOMIC_AVAILABLE = frame::intern("ATOMIC_AVAILABLE");
    names.increment = frame::intern("increment");
    names.load = frame::intern("load");
    names.copy = frame::intern("copy");
    names.get = frame::intern("get");
    names.size = frame::intern("size");
    names.sanitize_size = frame::intern("_sanitize_size");
    names.total_blocks = frame::intern("total_blocks");
    names.total_insertions = frame::intern("total_insertions");
    names.total_deletions = frame::intern("total_deletions");
    names.total_searches = frame::intern("total_searches");
    names.bucket_hits = frame::intern("bucket_hits");
    names.tree_hits = frame::intern("tree_hits");
    names.operation_count = frame::intern("operation_count");
    names.circuit_breaker_trips = frame::intern("circuit_breaker_trips");
    names.node_count = frame::intern("node_count");
    names.height = frame::intern("height");
    names.sampled_operations = frame::intern("sampled_operations");
    names.is_valid = frame::intern("is_valid");
    if (!g_none_pair) {  // kept for the process: an import again after a failed one reuses them
        g_zero = frame::from_i64(0).release();
        g_one = frame::from_i64(1).release();
        g_minus_one = frame::from_i64(-1).release();
        g_sleep_arg = frame::from_f64(0.0001).release();
        g_none_pair = frame::check(PyTuple_Pack(2, Py_None, Py_None)).release();
    }

    Tree_Type = frame::make_type(
        m, {.name = "FastRedBlackTree",
            .doc = "Index of free memory blocks ordered by size: a red-black tree with one node per size and a "
                   "chain of equal-size blocks, best-fit searches without locking, and statistics.",
            .basicsize = frame::object_size<Tree>(),
            .flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            .slots = tree_slots,
            .methods = tree_methods,
            .statics = tree_statics,
            .ctor = frame::constructor<tree_init, tree_ctor>(),
            .generic = true});

    // module body
    frame::import_into(m, "threading");
    frame::import_into(m, "time");
    g_perf_counter_ns.bind(m, "time", "perf_counter_ns");
    frame::import_into(m, "math");
    frame::from_import(m, "typing", {"List", "Optional", "Tuple", "Dict", "Any"});
    frame::add(m, "MemoryBlock", frame::import_from(m, "blockrec", 1, frame::intern("MemoryBlock")));
    Ref counter = bind_atomic_counter(m);
    bool available = static_cast<bool>(counter);
    frame::add(m, "AtomicCounter", available ? counter : frame::none());
    frame::add(m, "ATOMIC_AVAILABLE", frame::boolean(available));
#ifdef ORVANE_CHECKED
    // private: tells the tests that every write is verified (rbcore.hpp)
    frame::add(m, "_checked", frame::boolean(true));
#endif
}

}  // namespace

FRAME_MODULE(blockfit, "orvane.memory.blockfit",
             "Free-block tree: a red-black tree of free memory blocks ordered by size, with best-fit search.",
             exec_blockfit)

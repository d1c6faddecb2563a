// Locks and the interpreter lock: the one place where a module takes or
// releases either.
//
//  * `GilRelease`: a scope that lets go of the interpreter lock and takes it
//    back when it ends, however it ends; `without_gil(f)` runs native work in
//    such a scope and then fails with any error that became pending.
//  * `with_lock(lock, body)`: `with lock: body()`, exactly as the statement
//    runs it, for any object (a module global such as `_policy_lock`).
//  * `OwnedLock`: the `threading.Lock()` an object makes at construction,
//    with the decision, taken once, whether nobody but the object can reach it.
//
// Every `with` entry point is [[nodiscard]] and answers whether the body ran
// to its end (true) or raised an error that `__exit__` suppressed (false).
// Execution then continues after the block, as in Python: each caller says
// what its code does there.
//
// Included by module.hpp after `global()`.
#pragma once

#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

namespace frame {

// ---------------------------------------------------------------- the interpreter lock

// Lets go of the interpreter lock for its lifetime. The body of the scope must
// not touch Python objects; a C++ exception leaving it still takes the lock
// back first.
class GilRelease {
public:
    GilRelease() noexcept : ts_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(ts_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* ts_;
};

// Whether another thread could be waiting for the interpreter lock: true
// unless the calling thread is the only thread state of the only interpreter.
// A thread must register a thread state before it can ask for the lock, so
// when there is none, releasing the lock would hand it to nobody. (A thread
// registering at this very moment is served at the next regular switch, as if
// it had arrived a moment later.)
inline bool others_may_wait() noexcept {
    PyThreadState* ts = PyThreadState_GetUnchecked();
    PyInterpreterState* interp = PyThreadState_GetInterpreter(ts);
    return PyInterpreterState_ThreadHead(interp) != ts || PyThreadState_Next(ts) != nullptr ||
           PyInterpreterState_Head() != interp || PyInterpreterState_Next(interp) != nullptr;
}

// Release the interpreter lock for the native work `f` (which must not touch
// Python objects), take it back, then fail with any error that became
// pending meanwhile. Taking the lock back once and testing afterwards is
// indistinguishable from testing under a brief hold and re-taking it. When no
// other thread could take the lock meanwhile, the release is skipped: no
// caller can tell, and it is most of the cost of a short operation.
template <class F>
inline auto without_gil(F&& f) {
    using R = decltype(f());
    if (!others_may_wait()) {
        // the lock was never let go, so no error can have become pending
        return f();
    } else if constexpr (std::is_void_v<R>) {
        {
            GilRelease released;
            f();
        }
        if (PyErr_Occurred()) throw_error();
    } else {
        R r = [&] {
            GilRelease released;
            return f();
        }();
        if (PyErr_Occurred()) throw_error();
        return r;
    }
}

// ---------------------------------------------------------------- the interpreter's lock type

namespace detail {

// One hold of a lock of the interpreter's type through the frame, linked in
// the module's list from before the acquire until the release, so that a
// forked child can free the locks that threads which do not exist there held
// or were being handed.
struct Hold {
    PyObject* lock;
    PyThreadState* ts;       // the thread that holds or waits
    PyThreadState** owner;   // an OwnedLock's `owner`, or null
    bool held;               // acquired (else still waiting)
    bool queued;             // waiting, and newer waits give way to it (see lock_acquire)
    Hold* prev;
    Hold* next;
};

// The interpreter's lock type (`threading.Lock` is that type) and the native
// functions behind its methods. The type is immutable, so for an instance of
// exactly this type `__enter__` is `acquire()` and `__exit__` is `release()`,
// and both are called directly.
struct LockApi {
    PyTypeObject* type = nullptr;
    PyObject* allocate = nullptr;  // _thread.allocate_lock, the other original factory
    PyObject* acquire = nullptr;   // the method descriptors
    PyObject* release = nullptr;
    PyObject* locked = nullptr;
    PyObject* reinit = nullptr;    // _at_fork_reinit
    PyCFunction acquire_fn = nullptr;  // METH_VARARGS or METH_FASTCALL, with keywords; null: use the descriptor
    int acquire_flags = 0;
    PyCFunction release_fn = nullptr;  // METH_NOARGS; null: use the descriptor
    PyCFunction locked_fn = nullptr;   // METH_NOARGS; null: use the descriptor
    PyObject* no_args = nullptr;       // ()
    PyObject* no_wait = nullptr;       // (False,)
    PyObject* s_enter = nullptr;
    PyObject* s_exit = nullptr;
    PyObject* s_threading = nullptr;
    PyObject* s_Lock = nullptr;
    Hold* holds = nullptr;  // the holds in progress (changed only with the interpreter lock)
};
inline LockApi& lock_api() {
    static LockApi a;
    return a;
}

inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw_error();
    return o;  // kept for the process
}

// The native function of a method descriptor with exactly one of `flags`,
// or null.
inline PyCFunction native_of(PyObject* descr, std::initializer_list<int> flags, int* got = nullptr) {
    if (!PyObject_TypeCheck(descr, &PyMethodDescr_Type)) return nullptr;
    PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(descr)->d_method;
    for (int f : flags)
        if (def->ml_flags == f) {
            if (got) *got = f;
            return def->ml_meth;
        }
    return nullptr;
}

inline PyObject* after_fork_in_child(PyObject*, PyObject*);

// Called once per module, at import.
inline void init_lock_type() {
    LockApi& a = lock_api();
    if (a.type) return;
    Ref thread = check(PyImport_ImportModule("_thread"));
    Ref type = getattr(thread.get(), "LockType");
    if (!PyType_Check(type.get())) raise(PyExc_ImportError, "_thread.LockType is not a type");
    a.allocate = getattr(thread.get(), "allocate_lock").release();
    a.acquire = getattr(type.get(), "acquire").release();
    a.release = getattr(type.get(), "release").release();
    a.locked = getattr(type.get(), "locked").release();
    a.reinit = getattr(type.get(), "_at_fork_reinit").release();
    a.acquire_fn = native_of(a.acquire, {METH_VARARGS | METH_KEYWORDS, METH_FASTCALL | METH_KEYWORDS}, &a.acquire_flags);
    a.release_fn = native_of(a.release, {METH_NOARGS});
    a.locked_fn = native_of(a.locked, {METH_NOARGS});
    a.no_args = check(PyTuple_New(0)).release();
    a.no_wait = check(PyTuple_Pack(1, Py_False)).release();
    a.s_enter = interned("__enter__");
    a.s_exit = interned("__exit__");
    a.s_threading = interned("threading");
    a.s_Lock = interned("Lock");
    // A lock held by a thread that does not exist in a forked child would stay
    // held there for ever: the child re-initialises those (see OwnedLock).
    static PyMethodDef hook = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};
    Ref fn = check(PyCFunction_New(&hook, nullptr));
    Ref os = check(PyImport_ImportModule("os"));
    Ref reg = getattr(os.get(), "register_at_fork");
    Ref kw = check(PyDict_New());
    check_status(PyDict_SetItemString(kw.get(), "after_in_child", fn.get()));
    Ref no_args = Ref::borrow(a.no_args);
    check(PyObject_Call(reg.get(), no_args.get(), kw.get()));
    a.type = reinterpret_cast<PyTypeObject*>(type.release());
}

inline bool is_lock_type(PyObject* o) noexcept { return lock_api().type && Py_IS_TYPE(o, lock_api().type); }

// lock.acquire(False): whether it was taken; an error is thrown.
inline bool lock_try_acquire(PyObject* lock) {
    LockApi& a = lock_api();
    PyObject* r;
    if (a.acquire_fn && (a.acquire_flags & METH_FASTCALL)) {
        PyObject* const args[1] = {Py_False};
        r = reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(a.acquire_fn))(lock, args, 1,
                                                                                                      nullptr);
    } else if (a.acquire_fn) {
        r = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(a.acquire_fn))(lock, a.no_wait,
                                                                                                  nullptr);
    } else {
        r = PyObject_CallFunctionObjArgs(a.acquire, lock, Py_False, nullptr);
    }
    if (!r) throw_error();
    int got = r == Py_True ? 1 : r == Py_False ? 0 : PyObject_IsTrue(r);
    Py_DECREF(r);
    if (got < 0) throw_error();
    return got != 0;
}

// Whether a wait of another thread for the same lock began before `me` and
// still goes on. The list runs from the newest hold to the oldest.
inline bool waited_for_longer(const Hold& me) noexcept {
    for (const Hold* h = me.next; h; h = h->next)
        if (h->lock == me.lock && h->queued && h->ts != me.ts) return true;
    return false;
}

// lock.acquire() as a caller sees it (blocking, no time-out, signal handlers
// run while it waits), for the hold `me`, already linked.
//
// The wait is made of attempts that never block, with the interpreter lock
// let go between them, never a parked acquire: a parked waiter can be handed
// the lock before it runs again, and a forked child could then not tell a
// vanished waiter's lock from one that its own thread holds. A waiter that
// only ever tries owns the lock exactly when its attempt returned True, so
// the child frees only locks that a vanished thread had taken.
//
// Attempts alone give a waiter no turn: a thread that uses the object in a
// loop takes the lock again at once, and a waiter that looks while it is
// held (whenever the holder lets the interpreter lock go inside) can miss
// every moment it is free. So waits through the frame are served in order:
// an acquire does not try while an older wait of another thread for the same
// lock goes on, and lets the interpreter lock go instead, until that waiter
// has taken the lock by its own attempt. A waiter running signal handlers is
// not waited for meanwhile (a handler may need what the newer one would
// finish), nor is any once the interpreter is finalizing (a daemon thread's
// wait stops there for good). Code that takes the lock in Python is not
// ordered by this.
inline void lock_acquire(Hold& me) {
    if (!waited_for_longer(me) && lock_try_acquire(me.lock)) return;
    for (unsigned attempt = 0;; ++attempt) {
        me.queued = true;
        {
            GilRelease released;
            if (attempt < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(attempt < 128 ? 20 : 200));
        }
        me.queued = false;
        if (PyErr_CheckSignals() < 0) throw_error();
        if (waited_for_longer(me) && !Py_IsFinalizing()) continue;
        if (lock_try_acquire(me.lock)) return;
    }
}

// lock.release(); null with an error set when it fails.
inline PyObject* lock_release_raw(PyObject* lock) noexcept {
    LockApi& a = lock_api();
    return a.release_fn ? a.release_fn(lock, nullptr) : PyObject_CallOneArg(a.release, lock);
}

// lock.locked(); -1 with an error set when it fails.
inline int lock_locked(PyObject* lock) noexcept {
    LockApi& a = lock_api();
    PyObject* r = a.locked_fn ? a.locked_fn(lock, nullptr) : PyObject_CallOneArg(a.locked, lock);
    if (!r) return -1;
    int held = r == Py_True ? 1 : r == Py_False ? 0 : PyObject_IsTrue(r);
    Py_DECREF(r);
    return held;
}

// Raise `exc2`'s error (already set) with `exc` as its context: an error of
// `__exit__` or `release()` while the body's error is handled, as Python chains
// an exception raised inside an except clause.
inline void chain_pending(PyObject* exc) noexcept {
    if (!exc) return;
    PyObject* exc2 = PyErr_GetRaisedException();
    if (exc2 && exc2 != exc)
        PyException_SetContext(exc2, exc);  // steals exc
    else
        Py_DECREF(exc);
    PyErr_SetRaisedException(exc2);
}

// An instance of the lock type held by this thread for the scope. Leaving the
// scope normally goes through `release()`, whose error propagates; unwinding
// releases it keeping the body's error (the release error, if any, wins,
// chained to it). `owner`, when given, names the holding thread meanwhile.
class HeldLock {
public:
    HeldLock(PyObject* lock, PyThreadState** owner = nullptr) {
        LockApi& a = lock_api();
        PyThreadState* me = PyThreadState_GetUnchecked();
        hold_ = {lock, me, owner, false, false, nullptr, a.holds};
        if (a.holds) a.holds->prev = &hold_;
        a.holds = &hold_;
        try {
            lock_acquire(hold_);
        } catch (...) {
            unlink();
            throw;
        }
        hold_.held = true;
        if (owner) *owner = me;
    }
    void release() {
        PyObject* lock = unlink();
        PyObject* r = lock_release_raw(lock);
        if (!r) throw_error();
        Py_DECREF(r);
    }
    ~HeldLock() {
        if (!hold_.lock) return;
        PyObject* lock = unlink();
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* r = lock_release_raw(lock);
        if (r) {
            Py_DECREF(r);
            PyErr_SetRaisedException(exc);
        } else {
            chain_pending(exc);
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    PyObject* unlink() noexcept {
        if (hold_.owner) *hold_.owner = nullptr;
        (hold_.prev ? hold_.prev->next : lock_api().holds) = hold_.next;
        if (hold_.next) hold_.next->prev = hold_.prev;
        return std::exchange(hold_.lock, nullptr);
    }
    Hold hold_;
};

// `type(obj).name` bound to obj, as the interpreter looks up special methods
// (on the type, never the instance); null without an error when missing.
inline Ref lookup_special(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* d = _PyType_Lookup(tp, name);  // borrowed
    if (!d) return Ref();
    Ref descr = Ref::borrow(d);
    descrgetfunc get = Py_TYPE(d)->tp_descr_get;
    if (!get) return descr;
    return check(get(d, obj, reinterpret_cast<PyObject*>(tp)));
}

// `with lock: body()` for an object of any type.
template <class F>
inline bool with_object(PyObject* lock, F&& body) {
    LockApi& a = lock_api();
    Ref held = Ref::borrow(lock);
    Ref exit = lookup_special(held.get(), a.s_exit);
    Ref enter = exit ? lookup_special(held.get(), a.s_enter) : Ref();
    if (!exit || !enter)
        raisef(PyExc_TypeError, "'%T' object does not support the context manager protocol (missed %s method)", lock,
               exit ? "__enter__" : "__exit__");
    call(enter.get());
    try {
        body();
    } catch (...) {
        set_error_from_current();
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* et = reinterpret_cast<PyObject*>(Py_TYPE(exc));
        PyObject* tb = PyException_GetTraceback(exc);
        PyObject* args[] = {et, exc, tb ? tb : Py_None};
        PyObject* r = PyObject_Vectorcall(exit.get(), args, 3, nullptr);
        Py_XDECREF(tb);
        if (!r) {
            chain_pending(exc);
            throw_error();
        }
        int suppress = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (suppress < 0) {
            chain_pending(exc);
            throw_error();
        }
        if (suppress) {
            Py_DECREF(exc);
            return false;
        }
        PyErr_SetRaisedException(exc);
        throw_error();
    }
    call(exit.get(), Py_None, Py_None, Py_None);
    return true;
}

}  // namespace detail

// `with lock: body()` with the statement's semantics: `__exit__` and
// `__enter__` looked up on the lock's type, `__enter__()` before the body,
// `__exit__(None, None, None)` after it, or `__exit__(type, value, traceback)`
// when the body raised (any C++ exception counts: std::bad_alloc enters as
// MemoryError), in which case a true answer suppresses the error. Returns
// false when an error of the body was suppressed, true otherwise.
template <class F>
[[nodiscard]] inline bool with_lock(PyObject* lock, F&& body) {
    if (!detail::lock_api().type) detail::init_lock_type();
    if (detail::is_lock_type(lock)) {
        Ref keep = Ref::borrow(lock);
        detail::HeldLock held(lock);
        body();
        held.release();
        return true;
    }
    return detail::with_object(lock, body);
}

// `threading.Lock()` through the module's `threading` global.
inline Ref new_lock(PyObject* module) {
    detail::LockApi& a = detail::lock_api();
    if (!a.type) detail::init_lock_type();
    Ref threading = global(module, a.s_threading);
    Ref ctor = getattr(threading.get(), a.s_Lock);
    return call(ctor.get());
}

// ---------------------------------------------------------------- the lock an object owns

// `self._lock = threading.Lock()` made at construction, as a field of an
// extension object. Every field is zero until `create` (the interpreter hands
// out zeroed objects), so a half-built object holds no lock and nothing to
// release.
//
// Private: the lock came from the interpreter's own, unreplaced factory
// (`threading.Lock` or `_thread.allocate_lock`) reached through the module's
// `threading` global, and it is exactly the interpreter's lock type; the
// object hands it to nobody. Decided once, in `create`.
//
// `guard_native(body)` is for a region that runs no Python code and keeps the
// interpreter lock throughout. When the lock is private and free, no other
// thread can take it before the region ends (the interpreter lock excludes
// them all that time), so taking it would change nothing anyone can see, and
// it is skipped. (It is free unless someone dug it out of the collector's
// view of the object and holds it: then it is taken, and the region waits.)
// `guard(body)` is for any region. Both enter any other lock object as `with`
// does.
//
// Fork: see `after_fork_in_child`.
struct OwnedLock {
    PyObject* obj;          // the lock (strong); null before `create`, None once the collector cleared it
    PyThreadState* owner;   // the thread inside `guard` on the fast path, or null
    bool priv;

    // `threading.Lock()` through the module's `threading` global, and the
    // decision whether the lock is private.
    void create(PyObject* module) {
        detail::LockApi& a = detail::lock_api();
        if (!a.type) detail::init_lock_type();
        Ref threading = global(module, a.s_threading);
        Ref factory = getattr(threading.get(), a.s_Lock);
        Ref lock = call(factory.get());
        bool real = factory.get() == reinterpret_cast<PyObject*>(a.type) || factory.get() == a.allocate;
        clear();
        priv = real && detail::is_lock_type(lock.get());
        obj = lock.release();
    }

    PyObject* get() const noexcept { return obj; }
    bool is_private() const noexcept { return priv; }
    bool ready() const noexcept { return obj && obj != Py_None; }
    // Whether the calling thread is inside a `guard` of this lock (fast path).
    bool held_by_me() const noexcept { return owner && owner == PyThreadState_GetUnchecked(); }

    // Whether the lock is free right now; false when that cannot be asked
    // without running Python code (a lock of another type).
    bool is_free() const {
        if (!obj || !detail::is_lock_type(obj)) return false;
        int held = detail::lock_locked(obj);
        if (held < 0) throw_error();
        return held == 0;
    }

    // `with self._lock: body()` around any region.
    template <class F>
    [[nodiscard]] bool guard(F&& body) {
        if (!obj) raise(PyExc_RuntimeError, "the lock of this object is not initialised");
        if (!detail::is_lock_type(obj)) return detail::with_object(obj, body);
        Ref keep = Ref::borrow(obj);
        detail::HeldLock held(keep.get(), &owner);
        body();
        held.release();
        return true;
    }

    // `with self._lock: body()` around a region that runs no Python code and
    // keeps the interpreter lock.
    // An object whose lock the collector dropped runs such regions unguarded.
    template <class F>
    [[nodiscard]] bool guard_native(F&& body) {
        if (!obj) {
            body();
            return true;
        }
        if (priv) {
            int held = detail::lock_locked(obj);
            if (held < 0) throw_error();
            if (held == 0) {
                body();
                return true;
            }
        }
        return guard(body);
    }

    // tp_traverse: the lock is a reference the object holds.
    int visit(visitproc visit, void* arg) const { return obj ? visit(obj, arg) : 0; }

    // Drops the lock (tp_clear, dealloc): `replacement` (a new reference, or
    // null) takes its place.
    void clear(PyObject* replacement = nullptr) noexcept { Py_XDECREF(replace(replacement)); }

    // The same, handing the old lock (a reference, or null) to the caller, who
    // releases it once the object is consistent again.
    [[nodiscard]] PyObject* replace(PyObject* replacement) noexcept {
        priv = false;
        return std::exchange(obj, replacement);
    }
};
static_assert(std::is_trivially_default_constructible_v<OwnedLock> && std::is_standard_layout_v<OwnedLock>);

namespace detail {

// os.register_at_fork(after_in_child=...). Only the forking thread exists in
// the child: every hold of another thread is dropped, and its lock, if that
// thread had taken it, re-initialised (free) unless the forking thread holds
// it through the frame as well. A hold still waiting owns nothing (waits only
// try, see lock_acquire): the lock may be held by the forking thread's own
// Python code, and stays as it is. (Their stacks are still mapped here.)
inline PyObject* after_fork_in_child(PyObject*, PyObject*) {
    PyThreadState* me = PyThreadState_GetUnchecked();
    LockApi& a = lock_api();
    Hold* dead = nullptr;  // the other threads' holds, unlinked
    for (Hold* h = a.holds; h;) {
        Hold* next = h->next;
        if (h->ts != me) {
            (h->prev ? h->prev->next : a.holds) = h->next;
            if (h->next) h->next->prev = h->prev;
            if (h->owner) *h->owner = nullptr;
            h->next = dead;
            dead = h;
        }
        h = next;
    }
    for (Hold* h = dead; h; h = h->next) {
        bool mine = false;
        for (Hold* k = a.holds; k && !mine; k = k->next) mine = k->lock == h->lock && k->held;
        if (!h->held || mine || !is_lock_type(h->lock)) continue;
        int held = lock_locked(h->lock);
        PyObject* r = held > 0 ? PyObject_CallOneArg(a.reinit, h->lock) : nullptr;
        Py_XDECREF(r);
        if (held < 0 || (held > 0 && !r)) PyErr_WriteUnraisable(h->lock);
    }
    Py_RETURN_NONE;
}

}  // namespace detail

}  // namespace frame

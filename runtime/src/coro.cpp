// C++20 coroutines seen by Python as coroutine objects.
//
// A frame suspends only at `co_await`.  At that point it records what it
// awaits: a Python iterator (from the awaitable's __await__, or a native
// coroutine itself) or a child C++ frame.  `coro_send` drives the innermost
// delegate first and resumes the C++ frame only when the delegate returns or
// raises, so every value the delegate yields (an asyncio future) travels to
// the task unchanged, and every exception thrown in (a cancellation) reaches
// the innermost awaited object first.
//
// The context manager protocols (`with_`, `async_with`) close the file.
#include "velk/rt.hpp"
#include "internal.hpp"

#include <frameobject.h>

namespace velk {

using detail::CoroAwaiter;
using detail::CoroHandle;
using detail::CoroPromise;
using detail::PyAwaiter;

namespace {

struct PyCoroObject {
    PyObject_HEAD
    CoroHandle h;
    PyObject *name;
    PyObject *qualname;
    PyObject *weakreflist;
    bool running;
    bool closed;    // closed or finished: no further step possible
    bool finalized; // tp_finalize ran (the object keeps that mark: not reused)
};

PyTypeObject *g_coro_type = nullptr;

// Released coroutine objects kept for reuse (guarded by the GIL).
constexpr size_t kFreeDepth = 64;
PyCoroObject *g_free[kFreeDepth];
size_t g_free_len = 0;


inline bool is_ours(PyObject *o) { return g_coro_type && Py_TYPE(o) == g_coro_type; }

/// Result of throwing into a Python delegate.
enum class ThrowResult { handled, no_throw_method };

/// Fetch the value of a StopIteration that is set; false if another error.
bool fetch_stop_iteration(PyObject **out) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *v = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    if (!v) return false;
    *out = v;
    return true;
}

PySendResult coro_throw_obj(PyCoroObject *c, PyObject *exc, PyObject **out);

/// Throw `exc` into a Python iterator delegate.
PySendResult throw_into_iter(PyObject *it, PyObject *exc, PyObject **out, ThrowResult &how) {
    how = ThrowResult::handled;
    if (is_ours(it)) {
        if (Py_EnterRecursiveCall(" while awaiting a native coroutine")) return PYGEN_ERROR;
        PySendResult r = coro_throw_obj((PyCoroObject *) it, exc, out);
        Py_LeaveRecursiveCall();
        return r;
    }
    PyObject *meth = nullptr;
    if (PyObject_GetOptionalAttrString(it, "throw", &meth) < 0) return PYGEN_ERROR;
    if (!meth) {
        how = ThrowResult::no_throw_method;
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (fetch_stop_iteration(out)) return PYGEN_RETURN;
    return PYGEN_ERROR;
}

/// Close what the frame awaits (a child frame or delegate.close()); returns
/// false with the error set.
bool close_delegate(CoroPromise &p);

/// True while `c` is suspended at an await (another awaiter drives it).
bool awaited_already(PyCoroObject *c);

} // namespace

// ---------------------------------------------------------------------------
// Frame pool. Guarded by the GIL, like every other entry point here.
// ---------------------------------------------------------------------------

namespace {
#ifndef VELK_NO_POOL // the sanitizer build allocates every frame anew
constexpr size_t kPoolGrain = 64, kPoolClasses = 32, kPoolDepth = 64;
struct FreeFrame {
    FreeFrame *next;
};
FreeFrame *g_pool[kPoolClasses];
size_t g_pool_len[kPoolClasses];
#endif
// The frame allocated last and its size: the promise, constructed right
// after, learns the extent of its own frame from it.
void *g_last_frame = nullptr;
size_t g_last_frame_size = 0;
} // namespace

void *CoroPromise::operator new(size_t n) {
    void *p;
#ifndef VELK_NO_POOL
    size_t cls = (n + kPoolGrain - 1) / kPoolGrain;
    if (cls < kPoolClasses && g_pool[cls]) {
        FreeFrame *f = g_pool[cls];
        g_pool[cls] = f->next;
        g_pool_len[cls]--;
        p = f;
    } else {
        p = ::operator new(cls < kPoolClasses ? cls * kPoolGrain : n);
    }
#else
    p = ::operator new(n);
#endif
    g_last_frame = p;
    g_last_frame_size = n;
    return p;
}

void CoroPromise::operator delete(void *p, size_t n) noexcept {
#ifndef VELK_NO_POOL
    size_t cls = (n + kPoolGrain - 1) / kPoolGrain;
    if (cls < kPoolClasses && g_pool_len[cls] < kPoolDepth) {
        FreeFrame *f = static_cast<FreeFrame *>(p);
        f->next = g_pool[cls];
        g_pool[cls] = f;
        g_pool_len[cls]++;
        return;
    }
#else
    (void) n;
#endif
    ::operator delete(p);
}

CoroPromise::CoroPromise() noexcept {
    void *frame = CoroHandle::from_promise(*this).address();
    if (frame == g_last_frame) frame_size = g_last_frame_size;
    g_last_frame = nullptr;
}


namespace {
/// True when `o` is one of the frame's objects that traverse() does not
/// visit already: inside the frame, and not a recorded parameter.
bool unvisited_frame_object(const CoroPromise &p, const object *o) {
    if (!p.frame_size) return false;
    const char *frame = static_cast<const char *>(CoroHandle::from_promise(const_cast<CoroPromise &>(p)).address());
    const char *at = reinterpret_cast<const char *>(o);
    if (at < frame || at + sizeof(object) > frame + p.frame_size) return false;
    for (unsigned i = 0; i < p.n_params; i++) {
        const char *q = static_cast<const char *>(p.params[i]);
        size_t n = p.param_is_args[i] ? sizeof(Args) : sizeof(object);
        if (at + sizeof(object) > q && at < q + n) return false;
    }
    return true;
}
} // namespace

int CoroPromise::traverse(visitproc visit, void *arg) const {
    for (const CoroPromise *p = this; p;) {
        Py_VISIT(p->result);
        Py_VISIT(p->error);
        Py_VISIT(p->sent_result);
        Py_VISIT(p->sent_error);
        Py_VISIT(p->await_iter);
        Py_VISIT(p->globals);
        if (p->awaited) Py_VISIT(p->awaited->ptr());
        for (unsigned i = 0; i < p->n_params; i++) {
            if (p->param_is_args[i]) {
                for (const object &o : static_cast<const Args *>(p->params[i])->v) Py_VISIT(o.ptr());
            } else {
                Py_VISIT(static_cast<const object *>(p->params[i])->ptr());
            }
        }
        // A C++ frame awaited directly belongs to this one.
        p = p->child ? &p->child.promise() : nullptr;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Frame driving
// ---------------------------------------------------------------------------

static PySendResult finish_step(CoroHandle h, PyObject **out) {
    CoroPromise &p = h.promise();
    if (p.error) {
        PyErr_SetRaisedException(std::exchange(p.error, nullptr));
        return PYGEN_ERROR;
    }
    *out = p.result ? std::exchange(p.result, nullptr) : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

namespace {
/// Bounds the nesting of frames driven from C (a chain of awaits each of
/// which drives the next) by the interpreter's C recursion budget:
/// RecursionError instead of a stack overflow.  Taken where a frame drives
/// a C++ child frame or one of our coroutine objects (Python frames between
/// count themselves).
struct RecursionGuard {
    bool ok;
    RecursionGuard() noexcept : ok(Py_EnterRecursiveCall(" while awaiting a native coroutine") == 0) {}
    ~RecursionGuard() {
        if (ok) Py_LeaveRecursiveCall();
    }
};
} // namespace

static PySendResult send_frame(CoroHandle h, PyObject *value, PyObject *exc, PyObject **out);

/// Drive a frame one step: send `value` (or throw `exc` when not null).
/// Returns PYGEN_NEXT with *out = yielded value, PYGEN_RETURN with *out =
/// return value, or PYGEN_ERROR with the error indicator set.
static PySendResult coro_send(CoroHandle h, PyObject *value, PyObject *exc, PyObject **out) {
    RecursionGuard guard;
    if (!guard.ok) return PYGEN_ERROR;
    return send_frame(h, value, exc, out);
}

namespace {
PySendResult send_child(CoroHandle child, PyObject *value, PyObject *exc, PyObject **out) {
    RecursionGuard guard;
    if (!guard.ok) return PYGEN_ERROR;
    return send_frame(child, value, exc, out);
}

PySendResult send_iter(PyObject *it, PyObject *value, PyObject **out) {
    if (!is_ours(it)) return PyIter_Send(it, value, out);
    RecursionGuard guard;
    if (!guard.ok) return PYGEN_ERROR;
    return PyIter_Send(it, value, out);
}
} // namespace

static PySendResult send_frame(CoroHandle h, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    CoroPromise &p = h.promise();
    detail::GlobalsScope scope(p.globals_slot, p.globals);
    if (!scope) return PYGEN_ERROR; // MemoryError, raised where the step would have run
    PySendResult r;
    bool have_delegate_result = false;

    if (!p.started) {
        if (value && value != Py_None && !exc) {
            // Refused before the frame starts: it stays startable.
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        p.started = true;
        if (exc) {
            // Thrown into a coroutine that never ran: raised at its start.
            PyErr_SetRaisedException(Py_NewRef(exc));
            return PYGEN_ERROR;
        }
    } else if (exc && (p.child || p.await_iter) && PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // As Python does: close the delegate (a child frame gets its own
        // GeneratorExit), then raise GeneratorExit, or the close failure, here.
        if (close_delegate(p)) PyErr_SetRaisedException(Py_NewRef(exc));
        r = PYGEN_ERROR;
        have_delegate_result = true;
    } else if (p.child) {
        r = send_child(p.child, value, exc, out);
        have_delegate_result = true;
    } else if (p.await_iter) {
        if (exc) {
            ThrowResult how;
            r = throw_into_iter(p.await_iter, exc, out, how);
            if (how == ThrowResult::no_throw_method) {
                // Raise at the await point itself.
                PyErr_SetRaisedException(Py_NewRef(exc));
                r = PYGEN_ERROR;
            }
        } else {
            r = send_iter(p.await_iter, value ? value : Py_None, out);
        }
        have_delegate_result = true;
    } else if (exc) {
        p.sent_error = Py_NewRef(exc);
    }

    for (;;) {
        if (have_delegate_result) {
            if (r == PYGEN_NEXT) return PYGEN_NEXT;
            if (r == PYGEN_RETURN) {
                p.sent_result = *out;
                *out = nullptr;
            } else {
                p.sent_error = PyErr_GetRaisedException();
                if (!p.sent_error) {
                    PyErr_SetString(PyExc_SystemError, "awaited object failed without an exception");
                    p.sent_error = PyErr_GetRaisedException();
                }
            }
            p.await_iter = nullptr;
            p.awaited = nullptr;
            p.child = {};
        }
        h.resume();
        if (h.done()) return finish_step(h, out);
        // The frame awaits something new: start it.
        if (p.child) {
            r = send_child(p.child, Py_None, nullptr, out);
        } else {
            r = send_iter(p.await_iter, Py_None, out);
        }
        have_delegate_result = true;
    }
}

/// close() for a started frame: GeneratorExit at its await point.  Returns
/// PYGEN_RETURN (*out = the value it returned, or None) or PYGEN_ERROR.
static PySendResult close_frame(CoroHandle h, PyObject **out) {
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return PYGEN_ERROR;
    PySendResult r = coro_send(h, nullptr, exit, out);
    Py_DECREF(exit);
    if (r == PYGEN_NEXT) {
        // Awaited again while closing (it was driven once).
        Py_CLEAR(*out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return PYGEN_ERROR;
    }
    if (r == PYGEN_ERROR && PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return r;
}

void CoroPromise::unhandled_exception() noexcept {
    // A python_error whose exception was handed back to Python already
    // (restored, then `throw;`) carries nothing: the coroutine must not end
    // with an empty error (read as a silent None), so it fails loudly.
    bool emptied = false;
    try {
        throw;
    } catch (nb::python_error &e) {
        emptied = !e.value();
    } catch (...) {
    }
    if (emptied && step_name)
        PyErr_Format(PyExc_SystemError,
                     "%S() re-raised an exception whose error had already been handed back to Python", step_name);
    else if (emptied)
        PyErr_SetString(PyExc_SystemError,
                        "a native coroutine re-raised an exception whose error had already been handed back to Python");
    else
        set_error_from_current_exception();
    PyObject *e = PyErr_GetRaisedException();
    if (!e) {
        PyErr_SetString(PyExc_SystemError, "a native coroutine failed without an exception");
        e = PyErr_GetRaisedException();
    }
    if (PyErr_GivenExceptionMatches(e, PyExc_StopIteration)) {
        PyObject *msg = PyUnicode_FromString("coroutine raised StopIteration");
        PyObject *wrapped = msg ? PyObject_CallOneArg(PyExc_RuntimeError, msg) : nullptr;
        Py_XDECREF(msg);
        if (wrapped) {
            PyException_SetCause(wrapped, Py_NewRef(e));
            PyException_SetContext(wrapped, e);
            e = wrapped;
        } else {
            Py_DECREF(e);
            e = PyErr_GetRaisedException();
        }
    }
    Py_XSETREF(error, e);
}

CoroPromise::~CoroPromise() {
    Py_XDECREF(globals);
    Py_XDECREF(result);
    Py_XDECREF(error);
    Py_XDECREF(sent_result);
    Py_XDECREF(sent_error);
}

Coro &Coro::operator=(Coro &&o) noexcept {
    if (this != &o) {
        if (h_) h_.destroy();
        h_ = std::exchange(o.h_, {});
    }
    return *this;
}

void Coro::attach(std::shared_ptr<void> state) {
    if (!h_) {
        PyErr_SetString(PyExc_RuntimeError, "cannot attach state to an empty Coro");
        throw_error();
    }
    h_.promise().attached = std::move(state);
}

Coro::~Coro() {
    if (h_) h_.destroy();
}

// ---------------------------------------------------------------------------
// Awaiters
// ---------------------------------------------------------------------------

PyAwaiter::PyAwaiter(handle awaitable) {
    PyObject *o = awaitable.ptr();
    if (!o) {
        PyErr_SetString(PyExc_RuntimeError, "cannot await an empty object reference");
        throw_error();
    }
    if (is_ours(o) && awaited_already((PyCoroObject *) o)) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        throw_error();
    }
    if (is_ours(o) || PyCoro_CheckExact(o)) {
        iter = nb::borrow(o);
        return;
    }
    if (PyGen_CheckExact(o)) {
        // A generator-based coroutine (types.coroutine) is its own iterator.
        PyCodeObject *code = PyGen_GetCode((PyGenObject *) o);
        bool iterable = code && (code->co_flags & CO_ITERABLE_COROUTINE);
        Py_XDECREF(code);
        if (iterable) {
            iter = nb::borrow(o);
            return;
        }
    }
    PyTypeObject *t = Py_TYPE(o);
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
        throw_error();
    }
    PyObject *it = getter(o);
    if (!it) throw_error();
    if (PyCoro_CheckExact(it) || is_ours(it) || !PyIter_Check(it)) {
        const char *what = PyIter_Check(it) ? "a coroutine" : "non-iterator of type";
        PyErr_Format(PyExc_TypeError, "__await__() returned %s '%.100s'", what, Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        throw_error();
    }
    iter = nb::steal(it);
}

void PyAwaiter::suspend(CoroPromise *p) noexcept {
    self = p;
    self->await_iter = iter.ptr();
    if (ref && unvisited_frame_object(*self, ref)) self->awaited = ref;
}

static object take_outcome(CoroPromise *p) {
    if (p->sent_error) {
        PyErr_SetRaisedException(std::exchange(p->sent_error, nullptr));
        throw_error();
    }
    PyObject *r = std::exchange(p->sent_result, nullptr);
    return r ? nb::steal(r) : nb::none();
}

object PyAwaiter::await_resume() { return take_outcome(self); }

void CoroAwaiter::suspend(CoroPromise *p) noexcept {
    self = p;
    self->child = coro.frame();
    // The child runs inside the steps of the coroutine object driving p.
    self->child.promise().step_name = p->step_name;
}

object CoroAwaiter::await_resume() {
    if (!self) {
        // Never suspended: the Coro was empty (moved from or default).
        PyErr_SetString(PyExc_RuntimeError, "cannot await an empty Coro (moved from or never assigned)");
        throw_error();
    }
    return take_outcome(self);
}

// ---------------------------------------------------------------------------
// The Python coroutine type
// ---------------------------------------------------------------------------

namespace {

/// Destroy the frame (its parameters and anything it still holds): done as
/// soon as the coroutine finishes or is closed, as CPython clears a finished
/// frame.  The error indicator survives destructors that run Python code.
void release_frame(PyCoroObject *c, bool error_set = true) {
    if (!c->h) return;
    // Destroying a frame runs its clean-ups outside any step, in whatever
    // thread the collector or the last reference finds the object.
    CoroHandle h = std::exchange(c->h, {});
    if (!error_set) {
        h.destroy();
        return;
    }
    PyObject *saved = PyErr_GetRaisedException();
    h.destroy();
    PyErr_SetRaisedException(saved);
}

PySendResult step(PyCoroObject *c, PyObject *value, PyObject *exc, PyObject **out) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->closed || !c->h) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!exc && value && value != Py_None && !c->h.promise().started) {
        // Refused before the frame starts: it stays startable.
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    c->running = true;
    PySendResult r = send_frame(c->h, value, exc, out);
    c->running = false;
    if (r != PYGEN_NEXT) {
        c->closed = true;
        release_frame(c, r == PYGEN_ERROR);
    }
    return r;
}

PySendResult coro_throw_obj(PyCoroObject *c, PyObject *exc, PyObject **out) {
    return step(c, nullptr, exc, out);
}

bool awaited_already(PyCoroObject *c) {
    return c->h && !c->closed && !c->running && (c->h.promise().await_iter || c->h.promise().child);
}

bool close_delegate(CoroPromise &p) {
    if (p.child) {
        // The child frame runs its own handlers for GeneratorExit.
        PyObject *out = nullptr;
        PySendResult r = close_frame(p.child, &out);
        Py_XDECREF(out);
        return r != PYGEN_ERROR;
    }
    if (!p.await_iter) return true;
    PyObject *meth = nullptr;
    if (PyObject_GetOptionalAttrString(p.await_iter, "close", &meth) < 0) return false;
    if (!meth) return true;
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

PySendResult am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return step((PyCoroObject *) self, arg, nullptr, out);
}

PyObject *return_as_stop_iteration(PyObject *value) {
    // Raise StopIteration(value) even for tuple or exception values.
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!e) return nullptr;
    PyErr_SetRaisedException(e);
    return nullptr;
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *out = nullptr;
    PySendResult r = am_send(self, Py_None, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        // The interpreter's SEND reads a bare NULL as StopIteration(None),
        // so the common None result costs no exception object.
        if (out == Py_None) {
            Py_DECREF(out);
            return nullptr;
        }
        return return_as_stop_iteration(out);
    }
    return nullptr;
}

PyObject *coro_send_meth(PyObject *self, PyObject *arg) {
    PyObject *out = nullptr;
    PySendResult r = am_send(self, arg, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return return_as_stop_iteration(out);
    return nullptr;
}

PyObject *coro_throw_meth(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    if (nargs > 1) {
        if (PyErr_WarnEx(PyExc_DeprecationWarning,
                         "the (type, exc, tb) signature of throw() is deprecated, "
                         "use the single-arg signature instead.",
                         1) < 0)
            return nullptr;
    }
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionClass_Check(typ)) {
        if (val != Py_None && PyObject_IsInstance(val, typ) == 1) {
            exc = Py_NewRef(val);
        } else if (val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (!exc) return nullptr;
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) PyException_SetTraceback(exc, tb);
    PyObject *out = nullptr;
    PySendResult r = step((PyCoroObject *) self, nullptr, exc, &out);
    Py_DECREF(exc);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return return_as_stop_iteration(out);
    return nullptr;
}

PyObject *coro_close_impl(PyCoroObject *c) {
    if (c->closed || !c->h) Py_RETURN_NONE;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    CoroPromise &p = c->h.promise();
    if (!p.started) {
        c->closed = true;
        release_frame(c);
        Py_RETURN_NONE;
    }
    PyObject *out = nullptr;
    c->running = true;
    PySendResult r = close_frame(c->h, &out);
    c->running = false;
    c->closed = true;
    release_frame(c);
    return r == PYGEN_RETURN ? out : nullptr;
}

PyObject *coro_close_meth(PyObject *self, PyObject *) { return coro_close_impl((PyCoroObject *) self); }

PyObject *coro_await(PyObject *self) {
    if (awaited_already((PyCoroObject *) self)) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

void coro_finalize(PyObject *self) {
    PyCoroObject *c = (PyCoroObject *) self;
    c->finalized = true;
    if (!c->h || c->closed) return;
    PyObject *saved = PyErr_GetRaisedException();
    CoroPromise &p = c->h.promise();
    if (!p.started) {
        c->closed = true;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname ? c->qualname : Py_None) < 0)
            PyErr_WriteUnraisable(self);
        release_frame(c);
    } else {
        PyObject *r = coro_close_impl(c);
        if (!r)
            PyErr_WriteUnraisable(self);
        else
            Py_DECREF(r);
    }
    PyErr_SetRaisedException(saved);
}

void coro_dealloc(PyObject *self) {
    PyCoroObject *c = (PyCoroObject *) self;
    // A live frame is closed first (PEP 442: once, and it may resurrect).
    if (c->h && !c->closed) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return; // resurrected
    }
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    release_frame(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
#ifndef VELK_NO_POOL
    // Objects that went through finalisation keep its mark: not reused.
    if (g_free_len < kFreeDepth && !c->finalized) {
        g_free[g_free_len++] = c;
        Py_DECREF(tp); // an instance of a heap type holds its type; reuse takes it again
        return;
    }
#endif
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

// tp_traverse and tp_clear mirror each other field for field: whatever the
// object holds is visited, and dropped by clear, in the same order (the
// frame's contents through CoroPromise::traverse and release_frame); the type
// is visited (an instance of a heap type holds it) and never cleared.
int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    PyCoroObject *c = (PyCoroObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    if (c->h) return c->h.promise().traverse(visit, arg);
    return 0;
}

int coro_clear(PyObject *self) {
    // Reached for cyclic garbage after finalisation (which closed the frame)
    // unless the frame is running: a running frame is left whole (its step
    // still reads it) and dropped when the step ends.
    PyCoroObject *c = (PyCoroObject *) self;
    if (c->running) return 0;
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    if (c->h) {
        c->closed = true;
        release_frame(c);
    }
    return 0;
}

PyObject *get_name(PyObject *self, void *) {
    PyObject *n = ((PyCoroObject *) self)->name;
    return Py_NewRef(n ? n : Py_None);
}
PyObject *get_qualname(PyObject *self, void *) {
    PyObject *n = ((PyCoroObject *) self)->qualname;
    return Py_NewRef(n ? n : Py_None);
}
PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(((PyCoroObject *) self)->running); }
PyObject *get_suspended(PyObject *self, void *) {
    PyCoroObject *c = (PyCoroObject *) self;
    bool s = c->h && !c->closed && !c->running && c->h.promise().started;
    return PyBool_FromLong(s);
}
PyObject *get_await(PyObject *self, void *) {
    // The object awaited at the innermost point: through C++ frames awaited
    // directly, which have no Python object of their own.
    PyCoroObject *c = (PyCoroObject *) self;
    if (!c->h || c->closed) Py_RETURN_NONE;
    for (CoroPromise *p = &c->h.promise(); p; p = p->child ? &p->child.promise() : nullptr)
        if (p->await_iter) return Py_NewRef(p->await_iter);
    Py_RETURN_NONE;
}
// A frame object standing for the C++ frame while the coroutine can still
// run (inspect.getcoroutinestate tells "created" and "suspended" from
// "closed" by it), None once it finished or was closed.
PyObject *get_frame(PyObject *self, void *) {
    PyCoroObject *c = (PyCoroObject *) self;
    if (!c->h || c->closed) Py_RETURN_NONE;
    PyObject *name = c->qualname ? c->qualname : c->name;
    const char *fname = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : "<native coroutine>";
    if (!fname) return nullptr;
    PyCodeObject *code = PyCode_NewEmpty("<native>", fname, 0);
    if (!code) return nullptr;
    PyObject *globals = PyDict_New();
    if (!globals) {
        Py_DECREF(code);
        return nullptr;
    }
    PyFrameObject *f = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);
    Py_DECREF(globals);
    return (PyObject *) f;
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *coro_repr(PyObject *self) {
    PyCoroObject *c = (PyCoroObject *) self;
    return PyUnicode_FromFormat("<native coroutine object %S at %p>", c->qualname ? c->qualname : Py_None,
                                self);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) coro_send_meth, METH_O, "send(arg) -> send 'arg' into coroutine"},
    {"throw", (PyCFunction) (void (*)()) coro_throw_meth, METH_FASTCALL,
     "throw(value) -> raise exception in coroutine"},
    {"close", (PyCFunction) coro_close_meth, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(PyCoroObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {
    {Py_tp_doc, (void *) "A coroutine implemented in C++."},
    {Py_tp_dealloc, (void *) coro_dealloc},
    {Py_tp_finalize, (void *) coro_finalize},
    {Py_tp_traverse, (void *) coro_traverse},
    {Py_tp_clear, (void *) coro_clear},
    {Py_am_await, (void *) coro_await},
    {Py_am_send, (void *) am_send},
    {Py_tp_iter, (void *) PyObject_SelfIter},
    {Py_tp_iternext, (void *) coro_iternext},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_repr, (void *) coro_repr},
    {0, nullptr}};

// A heap type, immutable and not instantiable from Python, as nanobind makes
// its own types (one per process: the runtime library is shared).
PyTypeObject *make_coro_type() {
    PyType_Spec spec = {"velk_tools.native_coroutine", (int) sizeof(PyCoroObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                            Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        coro_slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t) return nullptr;
    // Register as a collections.abc.Coroutine so asyncio.iscoroutine() holds.
    PyObject *abc = PyImport_ImportModule("collections.abc");
    PyObject *coroutine_abc = abc ? PyObject_GetAttrString(abc, "Coroutine") : nullptr;
    Py_XDECREF(abc);
    PyObject *r = coroutine_abc ? PyObject_CallMethod(coroutine_abc, "register", "O", t) : nullptr;
    Py_XDECREF(coroutine_abc);
    if (!r) {
        Py_DECREF(t);
        return nullptr;
    }
    Py_DECREF(r);
    return (PyTypeObject *) t; // kept for the life of the process
}

} // namespace

PyTypeObject *rt::coroutine_type() {
    if (!g_coro_type) {
        g_coro_type = make_coro_type();
        if (!g_coro_type) throw_error();
    }
    return g_coro_type;
}

object Coro::to_python(nb::handle name, nb::handle qualname) && {
    PyTypeObject *t = g_coro_type ? g_coro_type : rt::coroutine_type();
    if (!h_) {
        PyErr_SetString(PyExc_RuntimeError, "cannot make a coroutine object of an empty Coro");
        throw_error();
    }
    PyCoroObject *c;
    if (g_free_len) {
        c = g_free[--g_free_len];
        PyObject_Init((PyObject *) c, t);
    } else {
        c = PyObject_GC_New(PyCoroObject, t);
        if (!c) throw_error();
    }
    c->h = release();
    c->name = name ? Py_NewRef(name.ptr()) : nullptr;
    c->qualname = qualname ? Py_NewRef(qualname.ptr()) : (name ? Py_NewRef(name.ptr()) : nullptr);
    CoroPromise &p = c->h.promise();
    p.step_name = c->qualname;
    // A frame made by module code (not returned by a native function call)
    // runs against the globals of the call that made it.
    if (!p.globals_slot && rt::running_globals(p.globals_slot, p.globals)) Py_INCREF(p.globals);
    c->weakreflist = nullptr;
    c->running = false;
    c->closed = false;
    c->finalized = false;
    PyObject_GC_Track((PyObject *) c);
    return nb::steal((PyObject *) c);
}

// ---------------------------------------------------------------------------
// Context managers
// ---------------------------------------------------------------------------

namespace {
object special(handle cm, const char *name) {
    object t = nb::borrow((PyObject *) Py_TYPE(cm.ptr()));
    PyObject *m = nullptr;
    if (PyObject_GetOptionalAttrString(t.ptr(), name, &m) < 0) throw_error();
    if (!m) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object does not support the %s context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name, name[2] == 'a' ? "asynchronous" : "");
        throw_error();
    }
    object meth = nb::steal(m);
    // Bind like an instance attribute lookup would.
    descrgetfunc get = Py_TYPE(m)->tp_descr_get;
    if (get) {
        PyObject *bound = get(m, cm.ptr(), t.ptr());
        if (!bound) throw_error();
        return nb::steal(bound);
    }
    return meth;
}
} // namespace

object with_(handle cm, const std::function<object(object)> &body) {
    object exit = special(cm, "__exit__");
    object enter = special(cm, "__enter__");
    object value = enter();
    object result;
    try {
        result = body(value);
    } catch (...) {
        object exc = capture_exception();
        object r;
        object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
        try {
            r = exit(nb::borrow((PyObject *) Py_TYPE(exc.ptr())), exc, tb.is_valid() ? object(tb) : object(nb::none()));
        } catch (nb::python_error &e) {
            PyObject *ctx = PyException_GetContext(e.value().ptr()); // new reference
            if (!ctx) PyException_SetContext(e.value().ptr(), exc.release().ptr());
            Py_XDECREF(ctx);
            throw;
        }
        if (truthy(r)) return nb::none();
        rethrow(exc);
    }
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

namespace {
struct AsyncWithState {
    std::function<Coro(object)> body;
};

// The context manager is a parameter of the frame (seen by the garbage
// collector); the body, a C++ callable, is held by the attached state.
Coro async_with_impl(object cm, AsyncWithState *st) {
    std::function<Coro(object)> &body = st->body;
    object aexit = special(cm, "__aexit__");
    object aenter = special(cm, "__aenter__");
    object value = co_await aenter();
    object exc, result;
    try {
        result = co_await body(value);
    } catch (...) {
        exc = capture_exception();
    }
    object exit_err;
    bool suppressed = false;
    if (exc) {
        object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
        if (!tb.is_valid()) tb = nb::none();
        object exc_type = nb::borrow((PyObject *) Py_TYPE(exc.ptr()));
        object r;
        try {
            r = co_await aexit(exc_type, exc, tb);
            suppressed = truthy(r);
        } catch (...) {
            exit_err = capture_exception();
        }
    } else {
        object none = nb::none();
        co_await aexit(none, none, none);
    }
    if (exit_err) {
        PyObject *ctx = PyException_GetContext(exit_err.ptr());
        if (!ctx && exit_err.ptr() != exc.ptr()) PyException_SetContext(exit_err.ptr(), Py_NewRef(exc.ptr()));
        Py_XDECREF(ctx);
        rethrow(exit_err);
    }
    if (exc && !suppressed) rethrow(exc);
    if (!result || suppressed) result = nb::none();
    co_return result;
}
} // namespace

Coro async_with(object cm, std::function<Coro(object)> body) {
    auto st = std::make_shared<AsyncWithState>(AsyncWithState{std::move(body)});
    Coro c = async_with_impl(std::move(cm), st.get());
    c.attach(std::move(st));
    return c;
}

} // namespace velk

// A module exercising the native runtime; used by tests/runtime only.
#include "velk/rt.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

using namespace velk;

namespace {

Coro leaf(object value) { co_return value; }

// A hook on Python's raw allocator failing every realloc from NULL that one
// thread makes.  The runtime allocates a thread's first notes that way, and
// little else does (a buffer starts with malloc), so around a thread's first
// call it fails the note's allocation alone: the test checks that exactly
// one failed.  Installed and removed around a call, not for a process's life.
PyMemAllocatorEx raw_before;
std::atomic<unsigned long> failing_thread{0};
std::atomic<long> failed_reallocs{0};

void *realloc_failing(void *, void *ptr, size_t size) {
    if (!ptr && failing_thread.load() == PyThread_get_thread_ident()) {
        failed_reallocs++;
        return nullptr;
    }
    return raw_before.realloc(raw_before.ctx, ptr, size);
}

Coro add_later(Args a) {
    co_await g("asyncio").attr("sleep")(0);
    co_return a[0] + a[1];
}

Coro await_obj(Args a) {
    object r = co_await a.get(0);
    co_return r;
}

Coro await_native_chain(Args a) {
    long n = nb::cast<long>(a[0]);
    long total = 0;
    for (long i = 0; i < n; i++) {
        Coro c = leaf(nb::int_(i));
        total += nb::cast<long>(co_await std::move(c));
    }
    co_return nb::int_(total);
}

// Awaits `aw`; on any exception records clean-up, then re-raises it.
Coro cleanup_on_error(Args a) {
    nb::list log = nb::borrow<nb::list>(a[1]);
    object err;
    try {
        object r = co_await a.get(0);
        log.append("finished");
        co_return r;
    } catch (...) {
        err = capture_exception();
    }
    log.append(nb::make_tuple("cleanup", nb::borrow((PyObject *) Py_TYPE(err.ptr())).attr("__name__")));
    // Asynchronous clean-up after the handler (not while closing: a closing
    // coroutine must not await), then re-raise the same object.
    if (!matches(err, PyExc_GeneratorExit)) co_await g("asyncio").attr("sleep")(0);
    rethrow(err);
}

// cleanup_on_error awaited directly from C++ (no Python object between).
Coro nested_cleanup(Args a) {
    Coro c = cleanup_on_error(a);
    object r = co_await std::move(c);
    co_return r;
}

// Returns "closed" when closed at its await (catches GeneratorExit).
Coro return_on_close(Args a) {
    bool closed = false;
    try {
        co_await a.get(0);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
        closed = true;
    }
    co_return closed ? object(nb::str("closed")) : object(nb::none());
}

// Catches Exception-family errors only and returns them.
Coro catch_exceptions(Args a) {
    object err;
    try {
        co_await a.get(0);
        co_return nb::none();
    } catch (nb::python_error &e) {
        if (!is_exception(e.value())) throw;
        err = exc_of(e);
    }
    co_return err;
}

Coro raise_wrapped(Args a) {
    try {
        co_await a.get(0);
    } catch (nb::python_error &e) {
        object inner = exc_of(e);
        raise_from(g("WrappedError")(nb::str("wrapped")), inner);
    }
    co_return nb::none();
}

Coro raise_cpp(Args a) {
    co_await g("asyncio").attr("sleep")(0);
    std::string kind = nb::cast<std::string>(a[0]);
    if (kind == "invalid") throw std::invalid_argument("bad argument");
    if (kind == "runtime") throw std::runtime_error("boom");
    if (kind == "stop") raise(PyExc_StopIteration);
    co_return nb::none();
}

Coro return_value(Args a) { co_return a[0]; }

// Passes a non-immortal object through a C++ coroutine awaited from C++.
Coro relay_native(Args a) {
    object v = a.get(0);
    Coro c = leaf(v);
    object r = co_await std::move(c);
    co_return r;
}

Coro async_with_body(Args a) {
    nb::list log = nb::borrow<nb::list>(a[1]);
    bool fail = truthy(a[2]);
    auto body = [log, fail](object value) mutable -> Coro {
        log.append(nb::make_tuple("body", value));
        co_await g("asyncio").attr("sleep")(0);
        if (fail) raise(g("ValueError")(nb::str("in body")));
        co_return nb::str("done");
    };
    object r = co_await async_with(a.get(0), body);
    co_return r;
}

// ---- shapes the garbage collector must see through ----------------------

// Finishes after one loop turn.
Coro hold(Args) {
    co_await g("asyncio").attr("sleep")(0);
    co_return nb::none();
}

// Waits on a future nobody else keeps; logs the clean-up when closed.
Coro wait_forgotten(Args a) {
    nb::list log = nb::borrow<nb::list>(a[1]);
    object err;
    try {
        co_await g("asyncio").attr("get_running_loop")().attr("create_future")();
    } catch (...) {
        err = capture_exception();
    }
    log.append(nb::borrow((PyObject *) Py_TYPE(err.ptr())).attr("__name__"));
    rethrow(err);
}

// The same with the future in a C++ local while it is awaited.
Coro wait_forgotten_local(Args a) {
    nb::list log = nb::borrow<nb::list>(a[1]);
    object fut = g("asyncio").attr("get_running_loop")().attr("create_future")();
    object err;
    try {
        co_await fut;
    } catch (...) {
        err = capture_exception();
    }
    log.append(nb::borrow((PyObject *) Py_TYPE(err.ptr())).attr("__name__"));
    rethrow(err);
}

// ---- inputs that must raise, not crash -----------------------------------

Coro deep_native(long n) {
    if (n == 0) co_return nb::int_(0);
    Coro c = deep_native(n - 1);
    object r = co_await std::move(c);
    co_return r;
}

Coro deep_through_python(Args a) {
    long n = nb::cast<long>(a[0]);
    if (n == 0) co_return nb::int_(0);
    object r = co_await g("deep_through_python")(nb::int_(n - 1));
    co_return r;
}

// Named access: the compile-time parser on signatures that trip naive
// splitting (brackets, quotes holding separators, unions, defaults, '->').
using Tricky = Params<"a: dict[str, int] = {'x,y': 1}, /, b: 'Later' | None = None, *args: tuple[int, ...], "
                      "c=\"a;b->c\", d: Callable[[int, str], None] | None = None, **kw -> list[int]">;
static_assert(Tricky::info.n == 6 && Tricky::info.n_state == 0);
static_assert(Tricky::index_of<"a">() == 0 && Tricky::index_of<"b">() == 1 && Tricky::index_of<"args">() == 2);
static_assert(Tricky::index_of<"c">() == 3 && Tricky::index_of<"d">() == 4 && Tricky::index_of<"kw">() == 5);
static_assert(Tricky::index_of<"e">() == Tricky::npos);
using WithState = Params<"owner, tool; x, *, y=2">;
static_assert(WithState::info.n_state == 2 && WithState::index_of<"y">() == 3);
static_assert(WithState::signature() == " x, *, y=2");
static_assert(detail::parse_sig_names("a b").error != nullptr);
static_assert(detail::parse_sig_names("a, a").error != nullptr);
static_assert(detail::parse_sig_names("a, (b").error != nullptr);
static_assert(detail::parse_sig_names("").n == 0);

Coro restore_then_throw(Args a) {
    try {
        a[0]();
    } catch (nb::python_error &e) {
        e.restore();
        PyErr_Clear();
        throw;
    }
    co_return nb::none();
}

// The same, one C++ frame down: awaited directly, it runs inside the steps of
// the coroutine object driving this one, and its error names that one.
Coro restore_then_throw_below(Args a) {
    Coro below = restore_then_throw(std::move(a));
    co_return co_await std::move(below);
}

// Awaits `aw`, then reads the global `name` (the copy of the module it runs
// against shows in which one it finds).
Coro await_then_lookup(Params<"aw, name"> a) {
    co_await a["aw"_p];
    std::string name = str_of(a["name"_p]);
    co_return g(name.c_str());
}

// A coroutine handed the view of a synchronous call's arguments by moving it.
Coro read_later(Params<"value"> a) {
    co_await g("asyncio").attr("sleep")(0);
    co_return nb::make_tuple(a["value"_p], a["value"_p]);
}

// ---- traceback entries: one raise per kind of C++ function -----------------
// Each raise is marked `// raise-site: <kind>` for the test to find its line.

[[noreturn]] void raise_plain(handle value) {
    raise(g("ValueError")(value)); // raise-site: plain
}

template <typename T> T raise_template(T value) {
    raise(g("ValueError")(value)); // raise-site: template
}

struct Raiser {
    [[noreturn]] void member(handle value) const {
        raise(g("ValueError")(value)); // raise-site: member
    }
};

// A named functor: its entry is named as its class, not as a lambda's.
struct RaiseFunctor {
    object operator()(handle value) const {
        raise(g("ValueError")(value)); // raise-site: functor
    }
};

object raise_from_lambda(handle value) {
    auto inner = [](handle v) -> object {
        raise(g("ValueError")(v)); // raise-site: lambda
    };
    return inner(value);
}

Coro raise_in_coroutine(Args a) {
    co_await g("asyncio").attr("sleep")(0);
    raise(g("ValueError")(a[0])); // raise-site: coroutine
}

Coro named_later(Params<"a, b, *, scale=1"> a) {
    co_await g("asyncio").attr("sleep")(0);
    co_return (a["a"_p] + a["b"_p]) * a["scale"_p];
}

// Holds objects only its frame refers to across a loop turn and then across
// a synchronous call of `callback` (Python code that may drop the interpreter
// lock): the frame's clean-up releases them when the call ends, however it ends.
Coro hold_across_call(Params<"callback, count=100"> a) {
    nb::list held;
    for (long i = 0, n = nb::cast<long>(a["count"_p]); i < n; i++) held.append(nb::list());
    co_await g("asyncio").attr("sleep")(0);
    object r = a["callback"_p]();
    co_return nb::make_tuple(r, nb::int_(nb::len(held)));
}

// A C library's error path: setjmp, then longjmp back from a deeper frame.
[[gnu::noinline]] void jump_back(std::jmp_buf *env) { std::longjmp(*env, 1); }
[[gnu::noinline]] void set_and_jump() {
    std::jmp_buf env;
    if (setjmp(env) == 0) jump_back(&env);
}

} // namespace

// The same error path as a C library's function, called through ctypes
// (ctypes.CDLL(module.__file__)) by Python code.
extern "C" [[gnu::visibility("default")]] void velk_rt_testmod_longjmp() { set_and_jump(); }

namespace {

// A C++ exception thrown and caught across native frames (a parser's error
// path, with or without the interpreter lock).
[[gnu::noinline]] void throw_deeper() { throw std::runtime_error("thrown across frames"); }
[[gnu::noinline]] bool throw_and_catch() {
    try {
        throw_deeper();
    } catch (const std::runtime_error &) {
        return true;
    }
    return false;
}

// Says on stdout that the clean-up of the frame holding it ran.
struct Announced {
    ~Announced() { (void) !write(1, "released\n", 9); }
};

} // namespace

// Ends the calling thread (pthread_exit, or pthread_cancel of itself when
// `cancel`) from a frame whose clean-up says so when it runs.  Called through
// ctypes (ctypes.PyDLL(module.__file__): holding the thread state), on its own
// or inside a function bound by the runtime (whose call catches every C++
// exception in a catch (...)).
extern "C" [[gnu::visibility("default")]] void velk_rt_testmod_end_this_thread(int cancel) {
    Announced held;
    if (cancel) {
        pthread_cancel(pthread_self());
        pthread_testcancel();
    }
    pthread_exit(nullptr);
}

namespace {

// Threads of a "foreign pool": started by C code, they call into Python once
// (PyGILState_Ensure/Release), then wait on a pipe (a cancellation point)
// until ended: 'r' returns, 'x' calls pthread_exit, 't' throws and catches a
// C++ exception and returns, or they are cancelled.
// A pool's frames are not the package's: these hold nothing with a clean-up
// (this module's C++ frames name the runtime's personality routine), unless
// the thread stands for native code of the package's own (own_frames), whose
// waiting frame holds a Witness.
struct ForeignThread {
    pthread_t tid;
    int command[2];
    int called[2];
    PyObject *fn;
    bool own_frames;
};
std::vector<ForeignThread *> foreign_threads;

std::atomic<long> witnesses_released{0};
struct Witness {
    ~Witness() { witnesses_released++; }
};

// Says the call is over, then waits to be ended.  A cancellation may take
// effect inside the write, once its byte is sent: a Witness is made first.
[[gnu::noinline]] void end_on_command(ForeignThread *t) {
    (void) !write(t->called[1], "c", 1);
    char c = 0;
    if (read(t->command[0], &c, 1) != 1) return;
    if (c == 'x') pthread_exit(nullptr);
    if (c == 't' && !throw_and_catch()) abort();
}

[[gnu::noinline]] void end_on_command_holding(ForeignThread *t) {
    Witness held;
    end_on_command(t);
}

void *foreign_main(void *arg) {
    auto *t = static_cast<ForeignThread *>(arg);
    PyGILState_STATE s = PyGILState_Ensure();
    PyObject *r = PyObject_CallNoArgs(t->fn);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(t->fn);
    PyGILState_Release(s);
    if (t->own_frames) end_on_command_holding(t);
    else end_on_command(t);
    return nullptr;
}

// Waits (bounded, without the interpreter lock) for `fd` to be readable.
bool wait_readable(int fd, int timeout_ms) {
    PyThreadState *ts = PyEval_SaveThread();
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    PyEval_RestoreThread(ts);
    return n == 1;
}

} // namespace

VELK_MODULE(_velk_rt_testmod, "Test module of the native runtime.") {
    if (std::getenv("VELK_RT_TESTMOD_FAIL")) raise(g("LookupError")(nb::str("import failed on request")));
    import("asyncio");
    import("logging");
    import("abc");
    import("enum");
    import("pydantic");

    def_async("add_later", "a, b", add_later, "Add after one loop turn.");
    def_async("await_obj", "aw", await_obj);
    def_async("await_native_chain", "n", await_native_chain);
    def_async("cleanup_on_error", "aw, log", cleanup_on_error);
    def_async("nested_cleanup", "aw, log", nested_cleanup);
    def_async("return_on_close", "aw", return_on_close);
    def_async("catch_exceptions", "aw", catch_exceptions);
    def_async("raise_wrapped", "aw", raise_wrapped);
    def_async("raise_cpp", "kind", raise_cpp);
    def_async("return_value", "value", return_value);
    def_async("relay_native", "value", relay_native);
    def_async("async_with_body", "cm, log, fail=False", async_with_body);

    def_async("hold", "payload", hold);
    def_async("wait_forgotten", "payload, log", wait_forgotten);
    def_async("wait_forgotten_local", "payload, log", wait_forgotten_local);
    def("make_tool", "owner", [](Args &a) -> object {
        // A closure over its owner, held where the garbage collector sees it.
        return fn_async("tool", "", {a[0]}, [](Args b) -> Coro { co_return b[0]; }, "make_tool.<locals>.tool");
    });
    ClassBuilder("Worker")
        .def_async("work", "self, payload=None", [](Args a) -> Coro {
            co_await g("asyncio").attr("sleep")(0);
            co_return nb::none();
        })
        .build();

    def_async("deep_native", "n", [](Args a) -> Coro {
        Coro c = deep_native(nb::cast<long>(a[0]));
        object r = co_await std::move(c);
        co_return r;
    });
    def_async("deep_through_python", "n", deep_through_python);
    def_async("return_empty", "", [](Args) -> Coro { co_return object(); });
    def_async("await_empty_coro", "", [](Args) -> Coro {
        Coro empty;
        object r = co_await std::move(empty);
        co_return r;
    });
    def_async("await_moved_from_coro", "", [](Args) -> Coro {
        Coro c = deep_native(1);
        Coro keep = std::move(c);
        object r = co_await std::move(c);
        co_return r;
    });
    def_async("await_null", "", [](Args) -> Coro {
        object nothing;
        object r = co_await nothing;
        co_return r;
    });
    def_async("empty_coro", "", [](Args) -> Coro { return Coro(); });

    def("bind", "a, b=2, /, c: int = 3, *args, d, e='x', **kw", [](Args &a) -> object {
        return nb::make_tuple(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    });
    // Named forms of every definition kind.
    def("named_bind", [](Params<"a, b=2, /, c: int = 3, *args, d, e='x', **kw"> &a) -> object {
        return nb::make_tuple(a["a"_p], a["b"_p], a["c"_p], a["args"_p], a["d"_p], a["e"_p], a["kw"_p]);
    });
    def_async("named_later", named_later, "Add, then scale.");
    def_async("hold_across_call", hold_across_call);
    def_async("named_hold", [](Params<"payload"> a) -> Coro {
        co_await g("asyncio").attr("sleep")(0);
        co_return a["payload"_p];
    });
    def("named_make_tool", [](Params<"owner, prefix='t'"> &a) -> object {
        return fn_async("tool", {a["owner"_p], a["prefix"_p]},
                        [](Params<"owner, prefix; *items, **options"> b) -> Coro {
                            co_return nb::make_tuple(b["owner"_p], b["prefix"_p], b["items"_p], b["options"_p]);
                        },
                        "named_make_tool.<locals>.tool");
    });
    def("named_make_sync", [](Params<"value"> &a) -> object {
        return fn("get", {a["value"_p]}, [](Params<"value; extra=None"> &b) -> object {
            return nb::make_tuple(b["value"_p], b["extra"_p]);
        });
    });
    ClassBuilder("NamedThing")
        .def("__init__", [](Params<"self, label: str"> &a) -> object {
            a["self"_p].attr("_label") = a["label"_p];
            return nb::none();
        })
        .def_async("shout", [](Params<"self, times=1 -> str"> a) -> Coro {
            co_return a["self"_p].attr("_label").attr("upper")() * a["times"_p];
        })
        .classmethod("make", [](Params<"cls, label"> &a) -> object { return a["cls"_p](a["label"_p]); })
        .staticmethod("twice", [](Params<"x"> &a) -> object { return a["x"_p] * nb::int_(2); })
        .property("label", [](Params<"self -> str"> &a) -> object { return a["self"_p].attr("_label"); },
                  [](Params<"self, value: str"> &a) -> object {
                      a["self"_p].attr("_label") = a["value"_p];
                      return nb::none();
                  })
        .build();
    // The default a function defined at run time with the signature "x=<text>,
    // y=1" takes for x (its second default shows the item list was split
    // where it should be).
    def("default_of", [](Params<"text: str"> &a) -> object {
        std::string sig = "x=" + str_of(a["text"_p]) + ", y=1";
        object f = fn("f", sig, [](Args &b) -> object { return nb::make_tuple(b[0], b[1]); });
        object values = f();
        if (!values[1].equal(nb::int_(1))) raise_type(PyExc_AssertionError, "the signature split elsewhere");
        return values[0];
    });
    // A function defined at run time with the signature `sig`, returning its
    // arguments as a tuple.  The text is passed on as its UTF-8 bytes, a lone
    // surrogate included ("surrogatepass"), for the reader to judge.
    def("function_of", [](Params<"sig: str"> &a) -> object {
        PyObject *bytes = PyUnicode_AsEncodedString(a["sig"_p].ptr(), "utf-8", "surrogatepass");
        if (!bytes) throw_error();
        object hold = nb::steal(bytes);
        std::string sig(PyBytes_AS_STRING(bytes), (size_t) PyBytes_GET_SIZE(bytes));
        return fn("f", sig, [](Args &b) -> object {
            nb::list out;
            for (auto &v : b.v) out.append(v);
            return nb::tuple(out);
        });
    });
    // The definition-time check: names that differ from the runtime's parse,
    // or a state count that differs, fail the definition.
    // kind: "names" (the names differ), "state" (one state name, no state
    // object given), "extra_state" (one state name, two objects given).
    def("named_mismatch", [](Params<"kind"> &a) -> object {
        std::string kind = str_of(a["kind"_p]);
        detail::FunctionSpec spec{"broken", "broken", "x, y", "", false};
        spec.expected_names = kind == "names" ? "x,z" : "x,y";
        spec.expected_state = kind == "names" ? 0 : 1;
        if (kind == "extra_state") {
            spec.state.push_back(nb::str("first"));
            spec.state.push_back(nb::str("second"));
        }
        return detail::make_function(globals().ptr(), std::move(spec), [](Args &) -> object { return nb::none(); });
    });
    def("global_lookups", [](Params<"names"> &a) -> object {
        // g() with texts at changing addresses: each lookup finds its own name.
        nb::list out;
        for (auto item : nb::list(a["names"_p])) {
            std::string name = str_of(item);
            out.append(g(name.c_str()));
        }
        return out;
    });
    def("interned_names", [](Params<"obj"> &) -> object {
        object kw = nb::borrow(kwnames<"sep", "end">());
        object joined = mcall<"join">(istr<"-">(), {nb::make_tuple(istr<"a">(), istr<"b">())});
        object call = vcall(g("dict"), {nb::int_(1), nb::int_(2)}, kwnames<"x", "y">());
        return nb::make_tuple(kw, joined, call, nb::bool_(istr<"abc">().ptr() == istr<"abc">().ptr()));
    });
    def("call_target", "*args", [](Args &a) -> object { return g("TARGET")(*a[0]); });
    def_async("call_target_later", "", [](Args) -> Coro {
        co_await g("asyncio").attr("sleep")(0);
        co_return g("TARGET")();
    });
    def("warn_user", "msg", [](Args &a) -> object {
        warn(g("DeprecationWarning"), str_of(a[0]), 1);
        return nb::none();
    });
    // `except Exception as err: return err` in both handler forms.
    def_async("except_any", "aw", [](Args a) -> Coro {
        object err;
        try {
            co_await a[0];
        } catch (...) {
            err = except_exception();
        }
        co_return err;
    });
    def("except_python_error", "f", [](Args &a) -> object {
        try {
            a[0]();
        } catch (nb::python_error &e) {
            return except_exception();
        }
        return nb::none();
    });
    // Capturing leaves the exception being handled intact for `throw;`.
    def_async("capture_then_throw", "aw", [](Args a) -> Coro {
        try {
            co_await a[0];
        } catch (...) {
            set_global("LAST_SEEN", capture_exception());
            throw;
        }
        co_return nb::none();
    });
    // Misuse: the error is handed back to Python, then the emptied object
    // rethrown (under two names: each coroutine's message names itself).
    def_async("restore_then_throw", "f", restore_then_throw);
    def_async("restore_then_throw_too", "f", restore_then_throw);
    def_async("restore_then_throw_below", "f", restore_then_throw_below);
    def("optional", "name, extra", [](Args &a) -> object {
        return import_optional(str_of(a[0]).c_str(), str_of(a[1]).c_str());
    });
    def("optional_imports_probe", "name", [](Args &a) -> object {
        std::string name = str_of(a[0]);
        std::string top = name.substr(0, name.find('.'));
        object out;
        optional_imports({top.c_str()}, "probe needed", [&] { out = nb::module_::import_(name.c_str()); });
        return out;
    });
    def("raise_in_context", "", [](Args &) -> object {
        try {
            raise(g("KeyError")(nb::str("k")));
        } catch (nb::python_error &e) {
            raise_in(g("ValueError")(nb::str("while handling")), e.value());
        }
    });
    def("raise_from_none", "", [](Args &) -> object {
        try {
            raise(g("KeyError")(nb::str("k")));
        } catch (nb::python_error &e) {
            raise_from(g("ValueError")(nb::str("clean")), nb::none(), e.value());
        }
    });
    def_async("await_then_lookup", await_then_lookup);
    def("view_to_coroutine", [](Params<"value"> &a) -> object {
        Coro c = read_later(std::move(a));
        return std::move(c).to_python(nb::str("read_later"));
    });
    // g()'s key cache: lookups of names whose text lives in the str objects
    // given (one address per name), and the number of names it holds.
    def("lookup_each", [](Params<"globals, names"> &a) -> object {
        if (!PyDict_Check(a["globals"_p].ptr())) raise(g("TypeError")(nb::str("globals must be a dict")));
        std::vector<object> names = list_of(a["names"_p]);
        nb::list out;
        for (const object &name : names) {
            const char *text = PyUnicode_AsUTF8(exact_str(name, "name").ptr());
            if (!text) throw_error();
            out.append(detail::lookup_global(a["globals"_p].ptr(), text));
        }
        return out;
    });
    def("key_cache_size", [](Params<""> &) -> object { return nb::int_(detail::key_cache_size()); });
    // Module code run outside any call of the module (as a nanobind-bound
    // function or type slot runs): g() reads the thread's record, else the
    // latest copy.
    m.def("unscoped_global", [](nb::str name) { return g(str_of(name).c_str()); });
    // Starts (true) or ends (false) failing the reallocs from NULL of the
    // calling thread; the end returns how many failed.  Bound by nanobind,
    // so calling it stores no note.
    m.def("fail_reallocs_from_null", [](bool on) -> long {
        if (on) {
            if (failing_thread.load()) throw std::logic_error("the hook is installed already");
            PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw_before);
            PyMemAllocatorEx hook = raw_before;
            hook.realloc = realloc_failing;
            failed_reallocs = 0;
            failing_thread = PyThread_get_thread_ident();
            PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &hook);
            return 0;
        }
        if (!failing_thread.load()) throw std::logic_error("the hook is not installed");
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &raw_before);
        failing_thread = 0;
        return failed_reallocs.load();
    });
    // A coroutine function bound to the globals given (as the functions of
    // a copy of a module that a second import replaced are bound to its).
    def("function_with_globals", [](Params<"globals"> &a) -> object {
        if (!PyDict_Check(a["globals"_p].ptr())) raise(g("TypeError")(nb::str("globals must be a dict")));
        detail::FunctionSpec spec{"held", "held", "payload", "", true};
        spec.globals_slot = &detail::tu_globals;
        return detail::make_async_function(a["globals"_p].ptr(), std::move(spec), [](Args) -> Coro {
            co_await g("asyncio").attr("sleep")(0);
            co_return nb::none();
        });
    });
    def("traceback_name", [](Params<"text: str"> &a) -> object {
        return nb::str(detail::traceback_name(str_of(a["text"_p]).c_str()).c_str());
    });
    def_async("raise_in_coroutine", "value", raise_in_coroutine);
    def("raise_at", [](Params<"kind"> &a) -> object {
        std::string kind = str_of(a["kind"_p]);
        object value = nb::str(kind.c_str());
        if (kind == "plain") raise_plain(value);
        if (kind == "template") return raise_template(value);
        if (kind == "member") Raiser().member(value);
        if (kind == "lambda") return raise_from_lambda(value);
        if (kind == "functor") return RaiseFunctor()(value);
        return nb::none();
    });
    def("with_sync", "cm, fail", [](Args &a) -> object {
        bool fail = truthy(a[1]);
        return with_(a[0], [fail](object v) -> object {
            if (fail) raise(g("ValueError")(nb::str("sync body")));
            return v;
        });
    });

    // A class whose methods call the zero-argument super() through its
    // __class__ cell; a new class per call, bound nowhere.  `lookup` reads a
    // global of the copy the class was built by.
    def("cell_class", [](Params<"name, base=None"> &a) -> object {
        ClassBuilder c(str_of(a["name"_p]).c_str(), a["base"_p].is_none() ? g("ValueError") : a["base"_p]);
        c.def("__init__", [](Params<"__class__; self, *args"> &b) -> object {
            call_kw(super_of(b["__class__"_p], b["self"_p]).attr("__init__"), b["args"_p], nb::dict());
            b["self"_p].attr("note") = nb::str("made");
            return nb::none();
        });
        c.classmethod("describe", [](Params<"__class__; cls"> &b) -> object {
            object base = getattr_or_none(super_of(b["__class__"_p], b["cls"_p]), "describe");
            return nb::make_tuple(b["cls"_p].attr("__name__"), base.is_none() ? object(nb::none()) : base());
        });
        c.def("lookup", [](Params<"self, name: str"> &b) -> object { return g(str_of(b["name"_p]).c_str()); });
        return c.build(false);
    });

    // Classes of each kind.
    ClassBuilder("WrappedError", g("RuntimeError")).doc("A wrapper error.").build();

    ClassBuilder base("Base", g("abc").attr("ABC"));
    base.doc("An abstract base with a hook.")
        .attr("KIND", nb::str("base"))
        .def("run", "self, x", [](Args &a) -> object {
            return nb::make_tuple(a[0].attr("KIND"), a[0].attr("hook")(a[1]));
        })
        .def("hook", "self, x", [](Args &) -> object { return nb::none(); })
        .abstract("hook")
        .def_async("arun", "self, x", [](Args a) -> Coro {
            object r = co_await a[0].attr("ahook")(a[1]);
            co_return r;
        })
        .def_async("ahook", "self, x", [](Args a) -> Coro { co_return a[1]; })
        .classmethod("make", "cls", [](Args &a) -> object { return a[0](); })
        .staticmethod("twice", "x", [](Args &a) -> object { return a[0] * nb::int_(2); })
        .property("name", [](Args &a) -> object { return nb::str("base-name"); });
    base.build();

    make_enum("Color", g("enum").attr("StrEnum"),
              {{"RED", nb::str("red")}, {"GREEN", nb::str("green")}}, "Colours.");
    make_enum("Level", g("enum").attr("Enum"), {{"LOW", nb::int_(1)}, {"HIGH", nb::int_(2)}});

    ClassBuilder("UpperFilter", g("logging").attr("Filter"))
        .def("filter", "self, record", [](Args &a) -> object {
            a[1].attr("msg") = nb::str(str_of(a[1].attr("getMessage")()).c_str()).attr("upper")();
            a[1].attr("args") = nb::none();
            return nb::bool_(true);
        })
        .build();

    object pyd = g("pydantic");
    ClassBuilder model("Item", pyd.attr("BaseModel"));
    model.doc("A validated item.")
        .field("name", g("str"))
        .field("count", g("int"), nb::int_(1))
        .field("secret", pyd.attr("SecretStr") | nb::none(), nb::none())
        .def("describe", "self", [](Args &a) -> object {
            return nb::str("{}x{}").attr("format")(a[0].attr("count"), a[0].attr("name"));
        });
    object strip = model.method("strip_name", "cls, v", [](Args &a) -> object { return a[1].attr("strip")(); });
    model.attr("strip_name", pyd.attr("field_validator")("name")(nb::steal(PyClassMethod_New(strip.ptr()))));
    object check = model.method("check_count", "self", [](Args &a) -> object {
        if (nb::cast<long>(a[0].attr("count")) < 0) raise(g("ValueError")(nb::str("count must not be negative")));
        return a[0];
    });
    model.attr("check_count", pyd.attr("model_validator")(nb::arg("mode") = "after")(check));
    model.build();

    // A tagged union of two models.
    import("typing");
    object Literal = g("typing").attr("Literal");
    ClassBuilder("Cat", pyd.attr("BaseModel")).field("type", Literal[nb::str("cat")], nb::str("cat"))
        .field("lives", g("int"), nb::int_(9)).build();
    ClassBuilder("Dog", pyd.attr("BaseModel")).field("type", Literal[nb::str("dog")], nb::str("dog"))
        .field("good", g("bool"), nb::bool_(true)).build();
    object pet_type = g("typing").attr("Annotated")[nb::make_tuple(
        g("Cat") | g("Dog"), pyd.attr("Field")(nb::arg("discriminator") = "type"))];
    ClassBuilder("Owner", pyd.attr("BaseModel")).field("pet", pet_type).build();
    // Checked reading of Python objects (velk/checked.hpp).
    def("ck_unpack2", "value", [](Args &a) -> object {
        auto kv = unpack2(a[0]);
        return nb::make_tuple(kv.first, kv.second);
    });
    def("ck_unpack_n", "value, n", [](Args &a) -> object {
        nb::list out;
        for (auto &v : unpack_n(a[0], nb::cast<size_t>(a[1]))) out.append(v);
        return tuple_of(out);
    });
    def("ck_items", "mapping", [](Args &a) -> object {
        nb::list out;
        for (auto &kv : items_of(a[0])) out.append(nb::make_tuple(kv.first, kv.second));
        return out;
    });
    def("ck_dict", "mapping", [](Args &a) -> object { return dict_of_items(a[0]); });
    def("ck_count", "iterable", [](Args &a) -> object {
        size_t n = 0;
        for_each(a[0], [&](object) { n++; });
        return nb::int_(n);
    });
    def("ck_tuple", "value", [](Args &a) -> object { return tuple_of(a[0]); });
    def("ck_str_list", "iterable", [](Args &a) -> object { return str_list(a[0], "entry"); });
    def("ck_exact_str", "value", [](Args &a) -> object { return exact_str(a[0], "value"); });
    def("ck_text", "value", [](Args &a) -> object {
        return text({"<", a[0], std::string("|\0|", 3), repr_text(a[0]), ">"});
    });
    def("ck_sat_add", "a, b", [](Args &a) -> object {
        return nb::int_(sat_add(nb::cast<Py_ssize_t>(a[0]), nb::cast<Py_ssize_t>(a[1])));
    });
    // Return annotations ("... -> Type"), forward references to a later class.
    def("ann_ret", "x: int, *, y: str | None = None -> list[int]",
        [](Args &a) -> object { return nb::make_tuple(a[0], a[1]); });
    def("ann_arrow_default", "text='->' -> str", [](Args &a) -> object { return a[0]; });
    def("ann_fwd", "item: 'Later' | None = None -> 'Later'", [](Args &a) -> object { return a[0]; });
    def_async("ann_async", "delay: float = 0 -> dict[str, int]",
              [](Args a) -> Coro { co_return nb::dict(); });
    ClassBuilder later("Later");
    later.def("same", "self -> 'Later'", [](Args &a) -> object { return a[0]; })
        .property("size", "self -> int", [](Args &) -> object { return nb::int_(3); },
                  [](Args &) -> object { return nb::none(); });
    later.build();
    def("ann_later", "item: Later -> Later", [](Args &a) -> object { return a[0]; });

    // Thread-exit guard probes.
    def("longjmp_once", [](Params<""> &) -> object {
        set_and_jump();
        return nb::none();
    });
    // Starts a foreign thread that calls `fn` once; returns its handle once
    // the call is over and the thread waits to be ended.
    def("foreign_start", [](Params<"fn, own_frames: bool = False"> &a) -> object {
        auto *t = new ForeignThread{};
        if (pipe(t->command) || pipe(t->called)) raise(g("OSError")(nb::str("pipe failed")));
        t->fn = Py_NewRef(a["fn"_p].ptr());
        t->own_frames = nb::cast<bool>(a["own_frames"_p]);
        if (pthread_create(&t->tid, nullptr, foreign_main, t)) raise(g("OSError")(nb::str("pthread_create failed")));
        size_t handle = 0; // a free slot: the table stays as long as the threads alive at once
        while (handle < foreign_threads.size() && foreign_threads[handle]) handle++;
        if (handle == foreign_threads.size()) foreign_threads.push_back(t);
        else foreign_threads[handle] = t;
        if (!wait_readable(t->called[0], 60000)) raise(g("TimeoutError")(nb::str("the thread never called")));
        return nb::int_(handle);
    });
    // Throws and catches a C++ exception across native frames with the
    // interpreter lock released: whether it was caught.
    def("throw_with_lock_released", [](Params<""> &) -> object {
        PyThreadState *ts = PyEval_SaveThread();
        bool caught = throw_and_catch();
        PyEval_RestoreThread(ts);
        return nb::bool_(caught);
    });
    def("witnesses_released", [](Params<""> &) -> object { return nb::int_(witnesses_released.load()); });
    // Ends a foreign thread ("return", "pthread_exit", "throw" or
    // "pthread_cancel") and joins it, waiting at most `timeout` seconds:
    // whether it ended.
    def("foreign_end", [](Params<"handle: int, how: str, timeout: float"> &a) -> object {
        size_t handle = nb::cast<size_t>(a["handle"_p]);
        ForeignThread *t = handle < foreign_threads.size() ? foreign_threads[handle] : nullptr;
        if (!t) raise(g("ValueError")(nb::str("no such thread")));
        std::string how = str_of(a["how"_p]);
        if (how == "pthread_cancel") pthread_cancel(t->tid);
        else (void) !write(t->command[1], how == "pthread_exit" ? "x" : how == "throw" ? "t" : "r", 1);
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += (time_t) nb::cast<double>(a["timeout"_p]);
        PyThreadState *ts = PyEval_SaveThread();
        bool joined = pthread_timedjoin_np(t->tid, nullptr, &deadline) == 0;
        PyEval_RestoreThread(ts);
        if (!joined) return nb::bool_(false); // its pipes and function stay with it
        for (int fd : {t->command[0], t->command[1], t->called[0], t->called[1]}) close(fd);
        Py_DECREF(t->fn);
        delete t;
        foreign_threads[handle] = nullptr;
        return nb::bool_(true);
    });
    // Calls `callback`, bound by nanobind alone (its own dispatcher, not the
    // runtime's calls), with nothing to clean up in frames of this module's
    // (no object with a destructor, no handler): the first frame with
    // something to run that the unwinding of the call reaches is nanobind's
    // dispatcher, in nanobind's library, which catches every C++ exception.
    m.def("nb_call", [](nb::handle callback) {
        PyObject *r = PyObject_CallNoArgs(callback.ptr());
        if (!r) nb::detail::raise_python_error();
        Py_DECREF(r);
    });
}

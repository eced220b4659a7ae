// velk_tools.code_interpreter.observability: optional OpenTelemetry spans for
// the sandbox lifecycle.
//
// Spans are emitted against whatever tracer provider the host configured; no
// provider, sampler or exporter is set up here. When OpenTelemetry cannot be
// imported (or its tracer cannot be obtained) every traced operation runs
// unchanged and no span is ever made; while the host has configured no tracer
// provider, no span is opened either (it would record nothing).
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

object type_of(handle o) { return nb::borrow((PyObject *) Py_TYPE(o.ptr())); }

// `raise` inside `except old:` sets the new exception's context implicitly.
void chain_context(handle exc, handle old) {
    if (exc.ptr() == old.ptr()) return;
    PyObject *ctx = PyException_GetContext(exc.ptr());
    if (ctx) {
        Py_DECREF(ctx);
        return;
    }
    PyException_SetContext(exc.ptr(), Py_NewRef(old.ptr()));
}

// cm.__exit__(type(err), err, err.__traceback__), as a `with` statement does
// when its block raised; an exception of __exit__ gets `err` as its context.
object exit_with(handle cm, handle err) {
    object exitf = type_of(cm).attr("__exit__");
    object tb = nb::steal(PyException_GetTraceback(err.ptr()));
    try {
        return exitf(cm, type_of(err), err, tb.is_valid() ? tb : object(nb::none()));
    } catch (nb::python_error &e) {
        chain_context(e.value(), err);
        throw;
    }
}

[[noreturn]] void stop_iteration() { raise(PyExc_StopIteration); }

// A module global looked up at call time, by an interned key made once.
template <size_t N> struct Key {
    char s[N];
    constexpr Key(const char (&text)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = text[i];
    }
};

template <Key K> object G() {
    static PyObject *interned = nullptr;
    if (!interned) {
        interned = PyUnicode_InternFromString(K.s);
        if (!interned) throw_error();
    }
    PyObject *value = nullptr;
    int r = PyDict_GetItemRef(globals().ptr(), interned, &value);
    if (r < 0) throw_error();
    if (r) return nb::steal(value);
    return g(K.s);
}

// obj.<name>, or an empty object when obj has no such attribute.
template <Key K> object optional_attr(handle obj) {
    static PyObject *interned = nullptr;
    if (!interned) {
        interned = PyUnicode_InternFromString(K.s);
        if (!interned) throw_error();
    }
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), interned, &v) < 0) throw_error();
    return nb::steal(v);
}

// True when a span made now would record nothing anyone configured: tracing
// is unavailable, or the tracer is the API's proxy and the host has set no
// tracer provider yet, so the proxy would hand out its no-op tracer. Decided
// on every call, the same way the proxy decides, so a provider set later is
// used from the next call on. Anything unexpected in the API's internals
// counts as configured: spans are then opened as usual.
bool spans_off() {
    if (!truthy(G<"_TRACING_AVAILABLE">())) return true;
    object trace = G<"trace">();
    object tracer = G<"_tracer">();
    object proxy = optional_attr<"ProxyTracer">(trace);
    if (!proxy.is_valid() || (PyObject *) Py_TYPE(tracer.ptr()) != proxy.ptr()) return false;
    object real = optional_attr<"_real_tracer">(tracer);
    if (!real.is_valid() || truthy(real)) return false;
    object provider = optional_attr<"_TRACER_PROVIDER">(trace);
    return provider.is_valid() && !truthy(provider);
}

long state_of(handle steps) {
    object v = steps.attr("_state");
    long n = PyLong_AsLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw_error();
    return n;
}

// The steps of `_start_span` as a generator object for contextlib:
//
//     if not _TRACING_AVAILABLE or <no tracer provider configured>:
//         yield None
//         return
//     with _tracer.start_as_current_span(name, record_exception=False,
//                                        set_status_on_exception=False) as span:
//         _apply_attrs(span, attrs)
//         try:
//             yield span
//         except Exception as exc:
//             _record_redacted_exception(span, exc)
//             raise
//
// _state: 0 not started, 1 suspended at the yield, 2 finished.
object steps_next(Args &a) {
    object self = a[0];
    long state = state_of(self);
    self.attr("_state") = nb::int_(state == 0 ? 1 : 2);
    if (state == 0) {
        if (spans_off()) return nb::none();
        object cm = g("_tracer").attr("start_as_current_span")(self.attr("_name"), "record_exception"_a = false,
                                                                "set_status_on_exception"_a = false);
        object span = type_of(cm).attr("__enter__")(cm);
        self.attr("_cm") = cm;
        self.attr("_span") = span;
        object err;
        try {
            g("_apply_attrs")(span, self.attr("_attrs"));
        } catch (...) {
            err = capture_exception();
        }
        if (err) {
            self.attr("_state") = nb::int_(2);
            if (truthy(exit_with(cm, err))) stop_iteration();
            rethrow(err);
        }
        return span;
    }
    if (state == 1) {
        object cm = self.attr("_cm");
        if (!cm.is_none()) type_of(cm).attr("__exit__")(cm, nb::none(), nb::none(), nb::none());
    }
    stop_iteration();
}

object steps_throw(Args &a) {
    object self = a[0];
    object value = a[1];
    if (!PyExceptionInstance_Check(value.ptr())) {
        value = (!a[2].is_none() && PyExceptionInstance_Check(a[2].ptr())) ? a[2] : value();
    }
    long state = state_of(self);
    self.attr("_state") = nb::int_(2);
    object cm = self.attr("_cm");
    if (state != 1 || cm.is_none()) rethrow(value);
    object err = value;
    if (is_exception(value)) {
        try {
            g("_record_redacted_exception")(self.attr("_span"), value);
        } catch (...) {
            err = capture_exception();
            chain_context(err, value);
        }
    }
    if (truthy(exit_with(cm, err))) stop_iteration();
    rethrow(err);
}

object steps_close(Args &a) {
    object self = a[0];
    long state = state_of(self);
    self.attr("_state") = nb::int_(2);
    object cm = self.attr("_cm");
    if (state == 1 && !cm.is_none()) {
        object exit = g("GeneratorExit")();
        exit_with(cm, exit);
    }
    return nb::none();
}

// `_start_span` as this module defines it; a replacement (a test's, say) is
// driven through the context-manager protocol instead.
PyObject *own_start_span = nullptr;

bool own_steps() { return G<"_start_span">().ptr() == own_start_span; }

// The span of one call, opened as `with _start_span(name, **attrs) as span:`
// opens it (the steps of _SpanSteps under contextlib), without building the
// generator object and its context manager: `cm` is None when tracing is off.
struct OpenSpan {
    object cm, span;
};

OpenSpan open_span(handle name, handle attrs) {
    if (spans_off()) return {object(nb::none()), object(nb::none())};
    object cm = G<"_tracer">().attr("start_as_current_span")(name, "record_exception"_a = false,
                                                             "set_status_on_exception"_a = false);
    object span = type_of(cm).attr("__enter__")(cm);
    object err;
    try {
        // `**attrs` hands _start_span a new mapping on every call.
        object own = nb::steal(PyDict_Copy(attrs.ptr()));
        if (!own) throw_error();
        G<"_apply_attrs">()(span, own);
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        if (truthy(exit_with(cm, err))) {
            // contextlib: the steps stopped without yielding.
            object stop = nb::steal(PyObject_CallNoArgs(PyExc_StopIteration));
            if (!stop) throw_error();
            object failure = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str("generator didn't yield").ptr()));
            if (!failure) throw_error();
            PyException_SetContext(failure.ptr(), stop.release().ptr());
            PyException_SetCause(failure.ptr(), nullptr);
            raise(failure);
        }
        rethrow(err);
    }
    return {cm, span};
}

// The block raised `value`: record it on the span (an Exception only), then
// leave the span's context with the failure. True when the span's context
// manager suppressed it; otherwise the failure is raised (`value` itself, or
// what recording or leaving raised in its place, chained to it).
bool close_span_failed(const OpenSpan &open, handle value) {
    if (open.cm.is_none()) return false;
    object err = nb::borrow(value);
    if (is_exception(value)) {
        try {
            G<"_record_redacted_exception">()(open.span, value);
        } catch (...) {
            err = capture_exception();
            chain_context(err, value);
        }
    }
    object tb = nb::steal(PyException_GetTraceback(value.ptr()));
    if (truthy(exit_with(open.cm, err))) return true;
    // contextlib hands the block's own exception back with the traceback it
    // had when the block ended.
    if (err.ptr() == value.ptr()) PyException_SetTraceback(value.ptr(), tb.is_valid() ? tb.ptr() : Py_None);
    rethrow(err);
}

void close_span(const OpenSpan &open) {
    if (!open.cm.is_none()) type_of(open.cm).attr("__exit__")(open.cm, nb::none(), nb::none(), nb::none());
}

Coro run_traced(object name, object attrs, object func, Args a) {
    // An ordinary `with _start_span(...)` inside this coroutine's own steps, so
    // the span is current in the awaiting task's context.
    if (own_steps()) {
        OpenSpan open = open_span(name, attrs);
        object err, result;
        try {
            result = co_await func(*a[0], **a[1]);
        } catch (...) {
            err = capture_exception();
        }
        if (err) {
            if (close_span_failed(open, err)) co_return nb::none();
            rethrow(err);
        }
        close_span(open);
        co_return result;
    }
    object cm = g("_start_span")(name, **attrs);
    object tp = type_of(cm);
    object exitf = tp.attr("__exit__");
    tp.attr("__enter__")(cm);
    object err, result;
    try {
        result = co_await func(*a[0], **a[1]);
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        if (truthy(exit_with(cm, err))) co_return nb::none();
        rethrow(err);
    }
    exitf(cm, nb::none(), nb::none(), nb::none());
    co_return result;
}

object run_traced_sync(handle name, handle attrs, handle func, Args &a) {
    if (!own_steps()) {
        object cm = g("_start_span")(name, **attrs);
        return with_(cm, [&](object) -> object { return func(*a[0], **a[1]); });
    }
    OpenSpan open = open_span(name, attrs);
    object err, result;
    try {
        result = func(*a[0], **a[1]);
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        if (close_span_failed(open, err)) return nb::none();
        rethrow(err);
    }
    close_span(open);
    return result;
}

object make_wrapper(object name, object attrs, object func) {
    object wrapper;
    if (truthy(g("inspect").attr("iscoroutinefunction")(func))) {
        // name, attrs and func are function state (a[0..2]), seen by the
        // garbage collector; the call's *args and **kwargs follow.
        wrapper = fn_async(
            "async_wrapper", "*args, **kwargs", {name, attrs, func},
            [](Args a) -> Coro {
                Args call;
                call.v.push_back(a[3]);
                call.v.push_back(a[4]);
                return run_traced(a[0], a[1], a[2], std::move(call));
            },
            "traced.<locals>.decorator.<locals>.async_wrapper");
    } else {
        wrapper = fn(
            "sync_wrapper", "*args, **kwargs", {name, attrs, func},
            [](Args &a) -> object {
                Args call;
                call.v.push_back(a[3]);
                call.v.push_back(a[4]);
                return run_traced_sync(a[0], a[1], a[2], call);
            },
            "traced.<locals>.decorator.<locals>.sync_wrapper");
    }
    // Like a Python wrapper, carry no signature of its own: inspect.signature
    // follows __wrapped__ to the operation's signature.
    object d = wrapper.attr("__dict__");
    if (PyDict_DelItemString(d.ptr(), "__signature__") < 0) throw_error();
    return g("functools").attr("wraps")(func)(wrapper);
}

} // namespace

VELK_MODULE(observability, "Optional OpenTelemetry tracing for the code-interpreter sandbox lifecycle.\n\n"
                           "Operations are decorated with ``traced``; their bodies record outcome metadata with\n"
                           "``set_current_span_attributes``. Without OpenTelemetry every call runs unchanged.") {
    import("contextlib");
    import("functools");
    import("inspect");
    from_import("typing", {"Any", "Final"});
    from_import("velk_tools.code_interpreter.redaction", {"qualified_type", "redacted_message", "redacted_traceback"});

    nb::dict annotations;
    annotations["_tracer"] = g("Any");
    set_global("__annotations__", annotations);
    try {
        from_import("opentelemetry", {"trace"});
        set_global("_tracer", g("trace").attr("get_tracer")("velk_tools.code_interpreter"));
        set_global("_TRACING_AVAILABLE", nb::bool_(true));
    } catch (...) {
        object err = except_exception();
        set_global("trace", nb::none());
        set_global("_tracer", nb::none());
        set_global("_TRACING_AVAILABLE", nb::bool_(false));
    }

    object final_str = g("Final")[g("str")];
    ClassBuilder names("SpanName");
    names.doc("Span names for the code-interpreter sandbox lifecycle.")
        .field("TEMPLATE_BUILD", final_str, nb::str("qx_sandbox.template.build"))
        .field("CREATE", final_str, nb::str("qx_sandbox.sandbox.create"))
        .field("EXECUTE_CODE", final_str, nb::str("qx_sandbox.execute_code"))
        .field("EXECUTE_COMMAND", final_str, nb::str("qx_sandbox.execute_command"))
        .field("UPLOAD", final_str, nb::str("qx_sandbox.file.upload"))
        .field("DOWNLOAD", final_str, nb::str("qx_sandbox.file.download"))
        .field("TERMINATE", final_str, nb::str("qx_sandbox.sandbox.terminate"));
    names.build();

    ClassBuilder keys("SpanAttr");
    keys.doc("Span attribute keys for the code-interpreter sandbox lifecycle.\n\n"
             "Only low-cardinality metadata is recorded: never user code, command strings or file\n"
             "contents, which can carry secrets and personal data and would blow up span cardinality.\n"
             "Record sizes and identifiers instead. The keys are not identifiers: pass them by\n"
             "unpacking a mapping, e.g. ``traced(SpanName.UPLOAD, **{SpanAttr.BACKEND: \"e2b\"})``.")
        .field("BACKEND", final_str, nb::str("qx_sandbox.backend"))
        .field("SANDBOX_ID", final_str, nb::str("qx_sandbox.sandbox_id"))
        .field("TEMPLATE_ID", final_str, nb::str("qx_sandbox.template_id"))
        .field("FILE_PATH", final_str, nb::str("qx_sandbox.file_path"))
        .field("FILE_COUNT", final_str, nb::str("qx_sandbox.file_count"))
        .field("TOTAL_BYTES", final_str, nb::str("qx_sandbox.total_bytes"))
        .field("STATUS", final_str, nb::str("qx_sandbox.status"));
    keys.build();

    def("_apply_attrs", "span, attrs: dict", [](Args &a) -> object {
        object span = a[0];
        for (auto &kv : items_of(a[1]))
            if (!kv.second.is_none()) span.attr("set_attribute")(kv.first, kv.second);
        return nb::none();
    }, "Set each attribute whose value is not None on ``span``.");

    def("_record_redacted_exception", "span, exc: Exception", [](Args &a) -> object {
        object span = a[0], exc = a[1];
        object exception_type = g("qualified_type")(exc);
        object trace = g("trace");
        span.attr("set_status")(trace.attr("Status")(trace.attr("StatusCode").attr("ERROR"), exception_type));
        nb::dict event;
        event["exception.type"] = exception_type;
        event["exception.message"] = g("redacted_message")(exc);
        event["exception.stacktrace"] = g("redacted_traceback")(exc);
        span.attr("add_event")("exception", event);
        return nb::none();
    }, "Mark ``span`` failed and add the masked \"exception\" event for ``exc``.");

    ClassBuilder steps("_SpanSteps", nb::tuple(), nb::dict(), "_start_span.<locals>._SpanSteps");
    steps.doc("The suspended steps of one ``_start_span`` context (a generator for contextlib).")
        .def("__init__", "self, name, attrs", [](Args &a) -> object {
            object self = a[0];
            self.attr("_name") = a[1];
            self.attr("_attrs") = a[2];
            self.attr("_state") = nb::int_(0);
            self.attr("_cm") = nb::none();
            self.attr("_span") = nb::none();
            return nb::none();
        })
        .def("__iter__", "self", [](Args &a) -> object { return a[0]; })
        .def("__next__", "self", steps_next)
        .def("send", "self, value", [](Args &a) -> object {
            Args b;
            b.v.push_back(a[0]);
            return steps_next(b);
        })
        .def("throw", "self, typ, val=None, tb=None", steps_throw)
        .def("close", "self", steps_close);
    object steps_cls = steps.build(false);

    object start_impl = fn("_start_span", "name: str, **attrs: Any",
                           [steps_cls](Args &a) -> object { return steps_cls(a[0], a[1]); });
    start_impl.attr("__doc__") = nb::str(
        "Run the managed block in a span named ``name`` with the initial attributes ``attrs``.\n\n"
        "The entered value is the span, or None when tracing is unavailable. An ``Exception``\n"
        "escaping the block is recorded on the span, masked, and re-raised unchanged.");
    set_global("_start_span", g("contextlib").attr("contextmanager")(start_impl));
    own_start_span = g("_start_span").release().ptr();

    def("set_current_span_attributes", "**attrs: Any -> None", [](Args &a) -> object {
        // Without a provider the current span of a traced operation is not
        // one of ours; its attributes go nowhere.
        if (spans_off()) return nb::none();
        object span = g("trace").attr("get_current_span")();
        if (span.is_none() || !truthy(span.attr("is_recording")())) return nb::none();
        g("_apply_attrs")(span, a[0]);
        return nb::none();
    }, "Set ``attrs`` on the current span when it records; values that are None are skipped.");

    def("traced", "name: str, **static_attrs: Any -> 'Callable[[Callable[..., Any]], Callable[..., Any]]'",
        [](Args &a) -> object {
        object name = a[0], attrs = a[1];
        return fn("decorator", "func", {name, attrs},
                  [](Args &b) -> object { return make_wrapper(b[0], b[1], b[2]); }, "traced.<locals>.decorator");
    }, "Decorate a function or coroutine function so that every call runs in a span ``name``.\n\n"
       "``static_attrs`` are set on each span at its start (None values skipped). An ``Exception``\n"
       "marks the span failed with a masked exception event and is re-raised unchanged.");
}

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

// True when a span made now would record nothing anyone configured: tracing
// is unavailable, or the tracer is the API's proxy and the host has set no
// tracer provider yet, so the proxy would hand out its no-op tracer. Decided
// on every call, the same way the proxy decides, so a provider set later is
// used from the next call on. Anything unexpected in the API's internals
// counts as configured: spans are then opened as usual.
bool spans_off() {
    if (!truthy(g("_TRACING_AVAILABLE"))) return true;
    object trace = g("trace");
    object tracer = g("_tracer");
    // getattr_or with an empty fallback: an empty object when absent.
    object proxy = getattr_or(trace, istr<"ProxyTracer">(), handle());
    if (!proxy.is_valid() || (PyObject *) Py_TYPE(tracer.ptr()) != proxy.ptr()) return false;
    object real = getattr_or(tracer, istr<"_real_tracer">(), handle());
    if (!real.is_valid() || truthy(real)) return false;
    object provider = getattr_or(trace, istr<"_TRACER_PROVIDER">(), handle());
    return provider.is_valid() && !truthy(provider);
}

// _tracer.start_as_current_span(name, record_exception=False,
// set_status_on_exception=False): the span's context manager.
object start_as_current_span(handle name) {
    return vcall(g("_tracer").attr(istr<"start_as_current_span">()), {name, Py_False, Py_False},
                 kwnames<"record_exception", "set_status_on_exception">());
}

long state_of(handle steps) {
    object v = steps.attr(istr<"_state">());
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
object steps_next(handle self) {
    long state = state_of(self);
    self.attr("_state") = nb::int_(state == 0 ? 1 : 2);
    if (state == 0) {
        if (spans_off()) return nb::none();
        object cm = start_as_current_span(self.attr("_name"));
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

object steps_throw(Params<"self, typ, val=None, tb=None"> &a) {
    const object &self = a["self"_p], &val = a["val"_p];
    object value = a["typ"_p];
    if (!PyExceptionInstance_Check(value.ptr())) {
        value = (!val.is_none() && PyExceptionInstance_Check(val.ptr())) ? val : value();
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

object steps_close(Params<"self"> &a) {
    const object &self = a["self"_p];
    long state = state_of(self);
    self.attr("_state") = nb::int_(2);
    object cm = self.attr("_cm");
    if (state == 1 && !cm.is_none()) {
        object exit = g("GeneratorExit")();
        exit_with(cm, exit);
    }
    return nb::none();
}

// Whether `_start_span` is still the one this module defined (`own`, which
// `traced` hands its wrappers as state); a replacement (a test's, say) is
// driven through the context-manager protocol instead.
bool own_steps(handle own) { return g("_start_span").ptr() == own.ptr(); }

// The span of one call, opened as `with _start_span(name, **attrs) as span:`
// opens it (the steps of _SpanSteps under contextlib), without building the
// generator object and its context manager: `cm` is None when tracing is off.
struct OpenSpan {
    object cm, span;
};

OpenSpan open_span(handle name, handle attrs) {
    if (spans_off()) return {object(nb::none()), object(nb::none())};
    object cm = start_as_current_span(name);
    object span = type_of(cm).attr("__enter__")(cm);
    object err;
    try {
        // `**attrs` hands _start_span a new mapping on every call.
        object own = nb::steal(PyDict_Copy(attrs.ptr()));
        if (!own) throw_error();
        g("_apply_attrs")(span, own);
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
            g("_record_redacted_exception")(open.span, value);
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

// The traced operation's arguments and the wrapper's state (the span's name
// and static attributes, the operation, the module's own `_start_span`), as
// the wrappers receive them.
using TracedCall = Params<"name, attrs, func, own; *args, **kwargs">;

Coro run_traced(TracedCall a) {
    const object &name = a["name"_p], &attrs = a["attrs"_p];
    // An ordinary `with _start_span(...)` inside this coroutine's own steps, so
    // the span is current in the awaiting task's context.
    if (own_steps(a["own"_p])) {
        OpenSpan open = open_span(name, attrs);
        object err, result;
        try {
            result = co_await call_kw(a["func"_p], a["args"_p], a["kwargs"_p]);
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
    object cm = call_kw(g("_start_span"), nb::make_tuple(name), attrs);
    object tp = type_of(cm);
    object exitf = tp.attr("__exit__");
    tp.attr("__enter__")(cm);
    object err, result;
    try {
        result = co_await call_kw(a["func"_p], a["args"_p], a["kwargs"_p]);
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

object run_traced_sync(TracedCall &a) {
    const object &name = a["name"_p], &attrs = a["attrs"_p];
    auto call = [&]() { return call_kw(a["func"_p], a["args"_p], a["kwargs"_p]); };
    if (!own_steps(a["own"_p])) {
        object cm = call_kw(g("_start_span"), nb::make_tuple(name), attrs);
        return with_(cm, [&](object) -> object { return call(); });
    }
    OpenSpan open = open_span(name, attrs);
    object err, result;
    try {
        result = call();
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

object make_wrapper(object name, object attrs, object func, object own) {
    object wrapper;
    if (truthy(g("inspect").attr("iscoroutinefunction")(func))) {
        // name, attrs, func and own are function state, seen by the garbage
        // collector; the call's *args and **kwargs follow.
        wrapper = fn_async("async_wrapper", {name, attrs, func, own}, run_traced,
                           "traced.<locals>.decorator.<locals>.async_wrapper");
    } else {
        wrapper = fn("sync_wrapper", {name, attrs, func, own}, run_traced_sync,
                     "traced.<locals>.decorator.<locals>.sync_wrapper");
    }
    // Like a Python wrapper, carry no signature of its own: inspect.signature
    // follows __wrapped__ to the operation's signature.
    object d = wrapper.attr("__dict__");
    if (PyDict_DelItemString(d.ptr(), "__signature__") < 0) throw_error();
    return g("functools").attr("wraps")(func)(wrapper);
}

} // namespace

VELK_MODULE(observability,
    "Optional OpenTelemetry tracing for the code-interpreter sandbox lifecycle.\n"
    "\n"
    "Spans are emitted against whatever tracer provider the host application configured;\n"
    "no provider, sampler or exporter is set up here. Sandbox operations are decorated with\n"
    "``traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: \"e2b\"})``: every call runs in a span\n"
    "of that name carrying the static attributes, and an ``Exception`` marks the span failed\n"
    "with a masked exception event before it is re-raised unchanged. Operation bodies record\n"
    "outcome metadata (sizes, identifiers, status) with ``set_current_span_attributes``.\n"
    "``SpanName`` and ``SpanAttr`` hold the span names and attribute keys.\n"
    "\n"
    "When OpenTelemetry cannot be imported every traced operation runs unchanged and no span\n"
    "is made; while the host has configured no tracer provider, no span is opened either (it\n"
    "would record nothing). A provider set later is used from the next call on.") {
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

    def("_apply_attrs", [](Params<"span, attrs: dict"> &a) -> object {
        const object &span = a["span"_p];
        for (auto &kv : items_of(a["attrs"_p]))
            if (!kv.second.is_none()) mcall<"set_attribute">(span, {kv.first, kv.second});
        return nb::none();
    }, "Set each attribute whose value is not None on ``span``.");

    def("_record_redacted_exception", [](Params<"span, exc: Exception"> &a) -> object {
        const object &span = a["span"_p], &exc = a["exc"_p];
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
        .def("__init__", [](Params<"self, name, attrs"> &a) -> object {
            const object &self = a["self"_p];
            self.attr("_name") = a["name"_p];
            self.attr("_attrs") = a["attrs"_p];
            self.attr("_state") = nb::int_(0);
            self.attr("_cm") = nb::none();
            self.attr("_span") = nb::none();
            return nb::none();
        })
        .def("__iter__", [](Params<"self"> &a) -> object { return a["self"_p]; })
        .def("__next__", [](Params<"self"> &a) -> object { return steps_next(a["self"_p]); })
        .def("send", [](Params<"self, value"> &a) -> object { return steps_next(a["self"_p]); })
        .def("throw", steps_throw)
        .def("close", steps_close);
    object steps_cls = steps.build(false);

    // The steps class is the function's state: _start_span(name, **attrs)
    // makes the steps of one span.
    object start_impl = fn("_start_span", {steps_cls}, [](Params<"steps; name: str, **attrs: Any"> &a) -> object {
        return a["steps"_p](a["name"_p], a["attrs"_p]);
    });
    start_impl.attr("__doc__") = nb::str(
        "Run the managed block in a span named ``name`` with the initial attributes ``attrs``.\n\n"
        "The entered value is the span, or None when tracing is unavailable. An ``Exception``\n"
        "escaping the block is recorded on the span, masked, and re-raised unchanged.");
    object own_start_span = g("contextlib").attr("contextmanager")(start_impl);
    set_global("_start_span", own_start_span);

    def("set_current_span_attributes", [](Params<"**attrs: Any -> None"> &a) -> object {
        // Without a provider the current span of a traced operation is not
        // one of ours; its attributes go nowhere.
        if (spans_off()) return nb::none();
        object span = g("trace").attr("get_current_span")();
        if (span.is_none() || !truthy(span.attr("is_recording")())) return nb::none();
        g("_apply_attrs")(span, a["attrs"_p]);
        return nb::none();
    }, "Set ``attrs`` on the current span when it records; values that are None are skipped.");

    // `traced` holds the module's own `_start_span` as state and hands it on to
    // the wrappers it makes (a C++ static would keep this copy of the module
    // alive after a second import).
    object traced = fn("traced", {own_start_span},
                       [](Params<"own; name: str, **static_attrs: Any "
                                 "-> 'Callable[[Callable[..., Any]], Callable[..., Any]]'"> &a) -> object {
        return fn("decorator", {a["name"_p], a["static_attrs"_p], a["own"_p]},
                  [](Params<"name, attrs, own; func"> &b) -> object {
                      return make_wrapper(b["name"_p], b["attrs"_p], b["func"_p], b["own"_p]);
                  },
                  "traced.<locals>.decorator");
    });
    traced.attr("__doc__") = nb::str("Decorate a function or coroutine function so that every call runs in a span ``name``.\n\n"
       "``static_attrs`` are set on each span at its start (None values skipped). An ``Exception``\n"
       "marks the span failed with a masked exception event and is re-raised unchanged.");
    set_global("traced", traced);
}

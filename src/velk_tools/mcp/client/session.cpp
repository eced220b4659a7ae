// velk_tools.mcp.client.session: session factories of the MCP client: one client session per operation,
// over stdio, SSE or streamable HTTP, chosen from a server configuration.
//
// Every factory returns an asynchronous context manager.  Entering it opens
// the transport, then the client session (not initialised); leaving it closes
// the session, then the transport.  Failures are let through as the caller
// raised them or the SDK raised them: the task groups of the SDK wrap them in
// exception groups of one leaf, which are unwrapped here; a caller's failure
// grouped with streams that broke in the tear-down reaches the caller alone;
// and a cancellation that the transport's tear-down turns into a broken-stream
// error stays that cancellation (its message kept), so that a caller's time
// limit still ends in TimeoutError.
#include "velk/rt.hpp"

#include <vector>

using namespace velk;
using namespace nb::literals;

namespace {

bool contains(handle container, const char *key) {
    int r = PySequence_Contains(container.ptr(), nb::str(key).ptr());
    if (r < 0) throw_error();
    return r == 1;
}

bool equals(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r == 1;
}

// The configuration's key names as the host renders a list of strings: no
// value of a configuration ever reaches a log record or a message.
nb::str key_list(handle config) { return repr_text(g("list")(config)); }

void debug(handle msg) { g("logger").attr("debug")(msg); }

// --- exception groups -----------------------------------------------------

bool is_group(handle exc) {
    int r = PyObject_IsInstance(exc.ptr(), PyExc_BaseExceptionGroup);
    if (r < 0) throw_error();
    return r == 1;
}

nb::tuple members_of(handle group) { return tuple_of(group.attr("exceptions")); }

// The single leaf of nested one-member groups, or `exc` itself.  `keep` (the
// caller's own exception, when there is one) is never unwrapped: only the
// groups the transport's task groups added around it are.
object unwrap(object exc, handle keep = handle()) {
    while (!exc.is(keep) && is_group(exc)) {
        nb::tuple members = members_of(exc);
        if (members.size() != 1) return exc;
        exc = members[0];
    }
    return exc;
}

// Every leaf of `exc`, depth first, without recursion; `keep` counts as a
// leaf.
void leaves(handle exc, std::vector<object> &out, handle keep = handle()) {
    std::vector<object> pending{nb::borrow(exc)};
    while (!pending.empty()) {
        object e = std::move(pending.back());
        pending.pop_back();
        if (e.is(keep) || !is_group(e)) {
            out.push_back(std::move(e));
            continue;
        }
        nb::tuple members = members_of(e);
        for (size_t i = members.size(); i-- > 0;) pending.push_back(members[i]);
    }
}

bool is_cancellation(handle exc) {
    return exc.is_valid() && !exc.is_none() && matches(exc, g("asyncio").attr("CancelledError"));
}

bool task_cancelling() {
    object task = g("asyncio").attr("current_task")();
    return !task.is_none() && truthy(task.attr("cancelling")());
}

// True when every leaf of `exc` is a broken or closed stream (or a
// cancellation): what the SDK's tear-down raises when it is cancelled while a
// message is in flight.
bool only_stream_breakage(handle exc) {
    std::vector<object> all;
    leaves(exc, all);
    object anyio = g("anyio");
    object kinds = nb::make_tuple(anyio.attr("BrokenResourceError"), anyio.attr("ClosedResourceError"),
                                  g("asyncio").attr("CancelledError"));
    for (auto &e : all)
        if (!matches(e, kinds)) return false;
    return true;
}

// What reaches the caller when leaving the context (with `incoming`, the
// exception of the block or of the entry, possibly None) raised `raised`.
object resolve(handle incoming, object raised) {
    bool cancelled = is_cancellation(incoming);
    bool no_incoming = !incoming.is_valid() || incoming.is_none();
    if ((cancelled || (no_incoming && task_cancelling())) && only_stream_breakage(raised)) {
        if (cancelled) return nb::borrow(incoming);
        // A cancellation that is itself what was raised (or one of its
        // leaves) keeps its identity and its message.
        std::vector<object> all;
        leaves(raised, all);
        for (auto &e : all)
            if (is_cancellation(e)) return e;
        object cancel = g("asyncio").attr("CancelledError")();
        PyException_SetContext(cancel.ptr(), Py_NewRef(raised.ptr()));
        return cancel;
    }
    // The caller's own failure, grouped by the transport's tear-down with
    // streams that broke because of it, reaches the caller as it was raised.
    if (!no_incoming && is_group(raised)) {
        std::vector<object> all;
        leaves(raised, all, incoming);
        bool found = false;
        for (auto &e : all) {
            if (e.is(incoming)) found = true;
            else if (!only_stream_breakage(e)) return unwrap(raised, incoming);
        }
        if (found) return nb::borrow(incoming);
    }
    return unwrap(raised, no_incoming ? handle() : incoming);
}



// --- the context manager ----------------------------------------------------

// _SessionContext(opener, config): `await opener(config, stack)` opens what
// the context holds on the exit stack and returns the session.
Coro ctx_aenter(Params<"self"> a) {
    const object &self = a["self"_p];
    if (!self.attr("_stack").is_none())
        raise_type(PyExc_RuntimeError, "a session context can be entered only once");
    object stack = g("AsyncExitStack")();
    co_await stack.attr("__aenter__")();
    self.attr("_stack") = stack;
    object err, session;
    try {
        session = co_await self.attr("_opener")(self.attr("_config"), stack);
    } catch (...) {
        err = capture_exception();
    }
    if (!err) co_return session;
    // Close what was opened, telling it of the failure.
    object exit_err;
    try {
        co_await stack.attr("__aexit__")(type_of(err), err, traceback_of(err));
    } catch (...) {
        exit_err = capture_exception();
    }
    if (exit_err) rethrow(resolve(err, exit_err));
    rethrow(resolve(nb::none(), err));
}

Coro ctx_aexit(Params<"self, exc_type, exc, tb"> a) {
    const object &self = a["self"_p], &exc = a["exc"_p];
    object stack = self.attr("_stack");
    if (stack.is_none()) raise_type(PyExc_RuntimeError, "the session context was not entered");
    object result, exit_err;
    try {
        result = co_await stack.attr("__aexit__")(a["exc_type"_p], exc, a["tb"_p]);
    } catch (...) {
        exit_err = capture_exception();
    }
    if (exit_err) rethrow(resolve(exc, exit_err));
    co_return result;
}

object session_context(const char *opener, handle config) {
    return g("_SessionContext")(g(opener), config);
}

// --- opening ----------------------------------------------------------------

// The keyword arguments of a transport call: the configuration less the
// session's own settings.
nb::dict transport_kwargs(handle config) {
    nb::dict kw;
    nb::str skip("session_kwargs");
    for_items(config, [&](object k, object v) {
        if (equals(k, skip)) return;
        if (PyDict_SetItem(kw.ptr(), k.ptr(), v.ptr()) < 0) throw_error();
    });
    return kw;
}

Coro open_client_session(object config, object stack, object read, object write) {
    object cls = g("ClientSession");
    object extra = config.attr("get")("session_kwargs");
    object session;
    if (truthy(extra)) {
        nb::dict kw = nb::borrow<nb::dict>(g("dict")(extra));
        session = cls(read, write, **kw);
    } else {
        session = cls(read, write);
    }
    object entered = co_await stack.attr("enter_async_context")(session);
    co_return entered;
}

// HTTP transports: drop headers whose value is None (in the copy only).
void clean_headers(handle config) {
    object headers = contains(config, "headers") ? object(config["headers"]) : object(nb::dict());
    if (!truthy(headers)) return;
    nb::dict kept;
    for_items(headers, [&](object k, object v) {
        if (!v.is_none() && PyDict_SetItem(kept.ptr(), k.ptr(), v.ptr()) < 0) throw_error();
    });
    config["headers"] = kept;
}

Coro open_stdio(Params<"config, stack"> a) {
    const object &config = a["config"_p], &stack = a["stack"_p];
    object env = contains(config, "env") ? object(config["env"]) : object(nb::dict());
    if (!contains(env, "PATH")) {
        object path = g("os").attr("environ").attr("get")("PATH", "");
        if (PyObject_SetItem(env.ptr(), nb::str("PATH").ptr(), path.ptr()) < 0) throw_error();
    }
    if (!truthy(config.attr("get")("args")))
        raise(g("ValueError")(nb::str("args is required for stdio configuration")));
    object params = g("StdioServerParameters")(**transport_kwargs(config));
    object streams = co_await stack.attr("enter_async_context")(g("stdio_client")(params));
    std::vector<object> rw = unpack_n(streams, 2);
    debug(text({"Creating new stdio session with config: ", key_list(config)}));
    Coro opening = open_client_session(config, stack, rw[0], rw[1]);
    object session = co_await std::move(opening);
    co_return session;
}

// The SSE and streamable-HTTP transports differ only in their client
// function, the number of streams it yields and the name in the log.
// `quiet` names a deprecation warning the client function emits when called:
// it concerns the function chosen here, not the caller's code, so exactly that
// warning is silenced around the (synchronous) call.
struct HttpTransport {
    const char *client, *label;
    size_t streams;
    const char *quiet;
};
constexpr HttpTransport kSse{"sse_client", "sse", 2, nullptr};
constexpr HttpTransport kStreamableHttp{"streamablehttp_client", "streamable http", 3,
                                        "Use `streamable_http_client` instead."};

object open_transport(const HttpTransport *t, handle config) {
    object client = g(t->client);
    nb::dict kw = transport_kwargs(config);
    if (!t->quiet) return client(**kw);
    object warnings = g("warnings");
    return with_(warnings.attr("catch_warnings")(), [&](object) -> object {
        warnings.attr("filterwarnings")("ignore", "message"_a = g("re").attr("escape")(nb::str(t->quiet)),
                                        "category"_a = g("DeprecationWarning"));
        return client(**kw);
    });
}

Coro open_http(object config, object stack, const HttpTransport *t) {
    clean_headers(config);
    object transport = open_transport(t, config);
    object streams = co_await stack.attr("enter_async_context")(transport);
    std::vector<object> rw = unpack_n(streams, t->streams);
    debug(text({"Creating new ", t->label, " session with config: ", key_list(config)}));
    Coro opening = open_client_session(config, stack, rw[0], rw[1]);
    object session = co_await std::move(opening);
    co_return session;
}

Coro open_sse(Params<"config, stack"> a) {
    Coro opening = open_http(a["config"_p], a["stack"_p], &kSse);
    object session = co_await std::move(opening);
    co_return session;
}

Coro open_streamable_http(Params<"config, stack"> a) {
    Coro opening = open_http(a["config"_p], a["stack"_p], &kStreamableHttp);
    object session = co_await std::move(opening);
    co_return session;
}

Coro open_selected(Params<"config, stack"> a) {
    const object &config = a["config"_p], &stack = a["stack"_p];
    debug(text({"Creating session with config: ", key_list(config)}));
    object transport = config.attr("get")("transport");
    const char *factory;
    if (contains(config, "command") || equals(transport, g("STDIO_TRANSPORT"))) {
        debug(nb::str("Creating stdio session"));
        factory = "_create_stdio_session";
    } else if (contains(config, "url") && equals(transport, g("SSE_TRANSPORT"))) {
        debug(nb::str("Creating sse session"));
        factory = "_create_sse_session";
    } else if (contains(config, "url")) {
        debug(nb::str("Creating streamable http session"));
        factory = "_create_streamable_http_session";
    } else {
        raise(g("ValueError")(text({"Invalid configuration: ", key_list(config)})));
    }
    object copy = g("_exclude_keys")(config);
    object session = co_await stack.attr("enter_async_context")(g(factory)(copy));
    co_return session;
}

} // namespace

VELK_MODULE(session,
            "Client sessions to MCP servers over stdio, SSE and streamable HTTP.\n\n"
            "``create_session(config)`` picks the transport from a server configuration (a\n"
            "``command`` or the stdio transport: a child process spoken to over stdio; a ``url``:\n"
            "server-sent events when the transport says so, else streamable HTTP) and returns an\n"
            "asynchronous context manager. Entering it opens the transport, then the MCP client\n"
            "session; leaving it closes the session, then the transport. The session is not\n"
            "initialised::\n\n"
            "    async with create_session(config) as session:\n"
            "        await session.initialize()\n"
            "        tools = await session.list_tools()\n\n"
            "Failures reach the caller as the caller or the MCP SDK raised them: the SDK's\n"
            "exception groups of one member are unwrapped, a caller's failure grouped with\n"
            "streams that broke in the tear-down reaches the caller alone, and a cancellation\n"
            "that the tear-down turns into a broken-stream error stays that cancellation, so a\n"
            "caller's time limit still ends in ``TimeoutError``. Log records name a\n"
            "configuration's keys, never its values.\n") {
    import("asyncio");
    import("logging");
    import("os");
    import("anyio");
    import("re");
    import("warnings");
    from_import("contextlib", {"AsyncExitStack"});
    from_import("datetime", {"timedelta"});
    from_import("mcp", {"ClientSession", "StdioServerParameters"});
    from_import("mcp.client.sse", {"sse_client"});
    from_import("mcp.client.stdio", {"stdio_client"});
    from_import("mcp.client.streamable_http", {"streamablehttp_client"});
    from_import("velk_tools.mcp.client.config",
                {"SSE_TRANSPORT", "STDIO_TRANSPORT", "EncodingErrorHandler", "MCPConfiguration",
                 "SseConfiguration", "StdioConfiguration", "StreamConfiguration"});

    set_global("logger", g("logging").attr("getLogger")(g("__name__")));

    set_global("DEFAULT_ENCODING", nb::str("utf-8"));
    set_global("DEFAULT_ENCODING_ERROR_HANDLER", nb::str("strict"));
    set_global("DEFAULT_HTTP_TIMEOUT", nb::int_(5));
    set_global("DEFAULT_SSE_READ_TIMEOUT", nb::int_(300));
    set_global("DEFAULT_STREAMABLE_HTTP_TIMEOUT", g("timedelta")("seconds"_a = 30));
    set_global("DEFAULT_STREAMABLE_HTTP_SSE_READ_TIMEOUT", g("timedelta")("seconds"_a = 300));
    nb::dict ann;
    ann["DEFAULT_ENCODING"] = g("str");
    ann["DEFAULT_ENCODING_ERROR_HANDLER"] = g("EncodingErrorHandler");
    set_global("__annotations__", ann);
    set_global("_CONFIG_BLACKLIST", nb::set(nb::make_tuple("transport")));

    ClassBuilder ctx("_SessionContext");
    ctx.doc("Asynchronous context of one MCP client session and its transport.")
        .def("__init__", [](Params<"self, opener, config"> &a) -> object {
            a["self"_p].attr("_opener") = a["opener"_p];
            a["self"_p].attr("_config") = a["config"_p];
            a["self"_p].attr("_stack") = nb::none();
            return nb::none();
        })
        .def_async("__aenter__", ctx_aenter)
        .def_async("__aexit__", ctx_aexit);
    ctx.build();

    set_global("_open_stdio", fn_async("_open_stdio", open_stdio));
    set_global("_open_sse", fn_async("_open_sse", open_sse));
    set_global("_open_streamable_http", fn_async("_open_streamable_http", open_streamable_http));
    set_global("_open_selected", fn_async("_open_selected", open_selected));

    def("_exclude_keys", [](Params<"config, blacklist=@_CONFIG_BLACKLIST"> &a) -> object {
        nb::dict out;
        handle blacklist = a["blacklist"_p];
        for_items(a["config"_p], [&](object k, object v) {
            int r = PySequence_Contains(blacklist.ptr(), k.ptr());
            if (r < 0) throw_error();
            if (!r && PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw_error();
        });
        return out;
    }, "A copy of the configuration without the blacklisted keys.");

    def("_create_stdio_session", [](Params<"config: StdioConfiguration"> &a) -> object {
        return session_context("_open_stdio", a["config"_p]);
    }, "Open a client session on an MCP server run as a child process.");
    def("_create_sse_session", [](Params<"config: SseConfiguration"> &a) -> object {
        return session_context("_open_sse", a["config"_p]);
    }, "Open a client session on an MCP server over HTTP with server-sent events.");
    def("_create_streamable_http_session", [](Params<"config: StreamConfiguration"> &a) -> object {
        return session_context("_open_streamable_http", a["config"_p]);
    }, "Open a client session on an MCP server over streamable HTTP.");
    def("create_session",
        [](Params<"config: MCPConfiguration -> 'AbstractAsyncContextManager[ClientSession]'"> &a) -> object {
        return session_context("_open_selected", a["config"_p]);
    }, "Open a client session on the MCP server the configuration describes.\n\n"
       "Use as ``async with create_session(config) as session``; the session is not\n"
       "initialised: await ``session.initialize()`` before the first request.");
}

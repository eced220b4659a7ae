// velk_tools.mcp.client.config: server configurations of the MCP client: transport names and the typed
// dictionaries that describe one server.  Nothing here validates anything.
#include "velk/rt.hpp"

using namespace velk;

namespace {

// class <name>(<base>): with the given keys in order.
object typed_dict(const char *name, object base, object orig_base, const char *doc,
                  std::initializer_list<std::pair<const char *, object>> keys) {
    // Builds a class named `name` on `base` with a docstring, an `__orig_bases__` holding only
    // `orig_base`, and one field per key in the order given.
    ClassBuilder c(name, base);
    c.doc(doc);
    c.attr("__orig_bases__", nb::make_tuple(orig_base));
    for (auto &k : keys) c.field(k.first, k.second);
    return c.build();
}

} // namespace

VELK_MODULE(config,
            "Configuration of the MCP servers the client connects to.\n\n"
            "A server is described by a typed dictionary, one per transport:\n\n"
            "- ``StdioConfiguration``: a child process (``command``, ``args``, ``env``, ``cwd``,\n"
            "  ``encoding``, ``encoding_error_handler``) spoken to over stdio;\n"
            "- ``SseConfiguration``: an HTTP server with server-sent events (``url``, ``headers``,\n"
            "  ``timeout``, ``sse_read_timeout``);\n"
            "- ``StreamConfiguration``: a streamable-HTTP server (the same keys).\n\n"
            "All derive from ``MCPConfiguration`` (``transport``, ``session_kwargs``: keyword\n"
            "arguments of the MCP client session). ``STDIO_TRANSPORT``, ``SSE_TRANSPORT`` and\n"
            "``STREAMABLE_HTTP_TRANSPORT`` name the transports. Nothing here validates a\n"
            "configuration; ``velk_tools.mcp.client.session.create_session`` reads it::\n\n"
            "    config: StdioConfiguration = {\"transport\": STDIO_TRANSPORT, \"command\": \"python\",\n"
            "                                  \"args\": [\"server.py\"]}\n") {
    from_import("typing", {"Any", "Literal", "TypedDict"});

    // These strings are also written out as the `transport` literals of the three transport forms
    // below, so a change here must be made there as well.
    set_global("STDIO_TRANSPORT", nb::str("stdio"));
    set_global("SSE_TRANSPORT", nb::str("sse"));
    set_global("STREAMABLE_HTTP_TRANSPORT", nb::str("streamable_http"));

    object Literal = g("Literal");
    object none = nb::none();
    object str_t = g("str");
    object float_t = g("float");
    // Set as a module global because `StdioConfiguration` reads it back through `g` when its
    // `encoding_error_handler` key is typed.
    set_global("EncodingErrorHandler", Literal[nb::make_tuple("strict", "ignore", "replace")]);

    // Reads the transport constants back as globals, so it must come after they are set; the
    // base's `transport` accepts any of the three names.
    object transports = Literal[nb::make_tuple(g("STDIO_TRANSPORT"), g("SSE_TRANSPORT"),
                                               g("STREAMABLE_HTTP_TRANSPORT"))];
    // `session_kwargs` is either a string-keyed dict of arbitrary values or None.
    object session_kwargs_t = g("dict")[nb::make_tuple(str_t, g("Any"))] | none;

    // The returned class serves as both the base and the `__orig_bases__` entry of every transport
    // form.
    object base = typed_dict(
        "MCPConfiguration", g("TypedDict"), g("TypedDict"),
        "Base configuration of one MCP server; use one of its transport-specific forms.",
        {{"transport", transports}, {"session_kwargs", session_kwargs_t}});

    // Each form redeclares `transport` with a single literal, narrowing the base's three-way
    // choice to its own transport.
    typed_dict("StdioConfiguration", base, base,
               "Configuration of an MCP server run as a child process and spoken to over stdio.",
               {{"transport", Literal[nb::str("stdio")]},
                {"command", str_t},
                {"args", g("list")[str_t]},
                {"env", g("dict")[nb::make_tuple(str_t, str_t)]},
                {"cwd", str_t},
                {"encoding", str_t},
                {"encoding_error_handler", g("EncodingErrorHandler")}});

    // Shared by the SSE and streamable-HTTP forms; a header's value may be None.
    object headers_t = g("dict")[nb::make_tuple(str_t, str_t | none)];
    typed_dict("SseConfiguration", base, base,
               "Configuration of an MCP server reached over HTTP with server-sent events.",
               {{"transport", Literal[nb::str("sse")]},
                {"url", str_t},
                {"headers", headers_t},
                {"timeout", float_t | none},
                {"sse_read_timeout", float_t | none}});

    // Same keys and types as `SseConfiguration`; only the `transport` literal differs.
    typed_dict("StreamConfiguration", base, base,
               "Configuration of an MCP server reached over streamable HTTP.",
               {{"transport", Literal[nb::str("streamable_http")]},
                {"url", str_t},
                {"headers", headers_t},
                {"timeout", float_t | none},
                {"sse_read_timeout", float_t | none}});
}

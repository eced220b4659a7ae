// velk_tools.mcp.client.client: the multi-server MCP client.
//
// `MCPClient` holds a mapping of server names to configurations and keeps no
// connection between calls: every listing and every read opens a short-lived
// session of its own, closed before the call returns.  Listings of all
// servers run concurrently and are joined in the mapping's order; the hooks
// `_process_tool` and `_process_resource` decide what the caller receives.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

bool contains(handle container, handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_error();
    return r == 1;
}

void debug(handle msg) { g("logger").attr("debug")(msg); }



[[noreturn]] void not_found(handle server) {
    raise(g("ValueError")(text({"Server ", server, " not found."})));
}

void cancel_all(handle tasks) {
    for (handle t : tasks) t.attr("cancel")();
}

// One loader call per configured server, all running at once; the lists are
// joined in the mapping's order.  The first failure fails the call, but only
// once the other loads have been cancelled and have finished: none of their
// sessions, processes or tasks outlives the call.
// `loader(config=...)` is called for each configuration, with
// `tool_adapter=adapter` too when `with_adapter`.  The loader, the adapter (a
// bound method of the client) and the list of tasks are parameters of the
// frame, where the garbage collector sees them.
Coro load_all(object servers, object loader, object adapter, nb::list tasks, bool with_adapter) {
    object asyncio = g("asyncio");
    object err;
    try {
        for_each(servers.attr("values")(), [&](object config) {
            object loading = with_adapter ? loader("config"_a = config, "tool_adapter"_a = adapter)
                                          : loader("config"_a = config);
            tasks.append(asyncio.attr("create_task")(loading));
        });
    } catch (...) {
        err = capture_exception();
    }
    if (!err && nb::len(tasks) > 0) {
        try {
            co_await asyncio.attr("wait")(tasks, "return_when"_a = asyncio.attr("FIRST_EXCEPTION"));
        } catch (...) {
            err = capture_exception(); // the call itself was cancelled
        }
    }
    if (!err) {
        // A load that failed, in the mapping's order; a load cancelled on its
        // own makes the call fail with that cancellation.
        for (handle t : tasks) {
            if (!truthy(t.attr("done")())) continue;
            if (truthy(t.attr("cancelled")())) continue;
            object e = t.attr("exception")();
            if (!e.is_none()) {
                err = e;
                break;
            }
        }
    }
    if (err) {
        cancel_all(tasks);
        if (nb::len(tasks) > 0) {
            // The loads end quickly once cancelled; a second cancellation of
            // the call while they do is let through.
            co_await asyncio.attr("wait")(tasks);
        }
        for (handle t : tasks)
            if (!truthy(t.attr("cancelled")())) t.attr("exception")(); // retrieved: no "never retrieved" log
        rethrow(err);
    }
    nb::list out;
    for (handle t : tasks) out.attr("extend")(t.attr("result")());
    co_return out;
}

Coro get_tools(Params<"self, server: str | None = None -> list[Any]"> a) {
    const object &self = a["self"_p], &server = a["server"_p];
    if (truthy(server)) {
        debug(text({"Getting tools for server: ", server}));
        object servers = self.attr("servers");
        if (!contains(servers, server)) not_found(server);
        object r = co_await g("load_mcp_tools")("config"_a = servers[server], "tool_adapter"_a = self.attr("_process_tool"));
        co_return r;
    }
    debug(nb::str("Getting tools for all servers"));
    // The hook is read before the mapping; only the loads' frame keeps it.
    Coro all;
    {
        object adapter = self.attr("_process_tool");
        all = load_all(self.attr("servers"), g("load_mcp_tools"), adapter, nb::list(), true);
    }
    object r = co_await std::move(all);
    co_return r;
}

Coro get_resources(Params<"self, server: str | None = None -> list[MCPResource]"> a) {
    const object &self = a["self"_p], &server = a["server"_p];
    if (truthy(server)) {
        debug(text({"Getting resources for server: ", server}));
        object servers = self.attr("servers");
        if (!contains(servers, server)) not_found(server);
        object r = co_await g("load_mcp_resources")("config"_a = servers[server]);
        co_return r;
    }
    debug(nb::str("Getting resources for all servers"));
    Coro all = load_all(self.attr("servers"), g("load_mcp_resources"), nb::none(), nb::list(), false);
    object r = co_await std::move(all);
    co_return r;
}

Coro get_resource(Params<"self, server: str, resource_uri: str -> Any"> a) {
    const object &self = a["self"_p], &server = a["server"_p], &uri = a["resource_uri"_p];
    object servers = self.attr("servers");
    if (!contains(servers, server)) not_found(server);
    object config = servers[server];
    // async with create_session(config) as session: ...
    object cm = g("create_session")(config);
    object aexit = type_of(cm).attr("__aexit__");
    object session = co_await type_of(cm).attr("__aenter__")(cm);
    object err, processed;
    try {
        co_await session.attr("initialize")();
        object result = co_await session.attr("read_resource")(uri);
        object first = result.attr("contents")[0];
        processed = co_await self.attr("_process_resource")(first, config);
    } catch (...) {
        err = capture_exception();
    }
    if (err) {
        object suppress = co_await aexit(cm, type_of(err), err, traceback_of(err));
        if (truthy(suppress)) co_return nb::none();
        rethrow(err);
    }
    co_await aexit(cm, nb::none(), nb::none(), nb::none());
    co_return processed;
}

} // namespace

VELK_MODULE(client,
            "The multi-server MCP client.\n\n"
            "``MCPClient`` is built from a mapping of server names to configurations\n"
            "(``velk_tools.mcp.client.config``) and keeps no connection between calls: every\n"
            "listing and every read opens a short-lived session of its own, closed before the\n"
            "call returns. It offers:\n\n"
            "- ``get_servers()``: the configured server names;\n"
            "- ``await get_tools(server=None)``: the tools of one server, or of all servers\n"
            "  (loaded concurrently, joined in the mapping's order);\n"
            "- ``await get_resources(server=None)``: resource metadata, likewise;\n"
            "- ``await get_resource(server, resource_uri)``: the content of one resource.\n\n"
            "The hooks ``_process_tool`` and ``_process_resource`` turn what a server lists or\n"
            "returns into what the caller receives; the base class returns the neutral records\n"
            "(``MCPTool``, ``MCPResource``) unchanged, and a framework adapter such as\n"
            "``velk_tools.mcp.client.langchain`` overrides them.\n\n"
            "Example::\n\n"
            "    client = MCPClient({\"files\": {\"transport\": \"stdio\", \"command\": \"python\",\n"
            "                                  \"args\": [\"server.py\"]}})\n"
            "    tools = await client.get_tools()\n") {
    import("asyncio");
    import("logging");
    from_import("abc", {"ABC"});
    from_import("typing", {"Any"});
    from_import("velk_tools.mcp.client.config", {"MCPConfiguration"});
    from_import("velk_tools.mcp.client.resource", {"MCPResource", "load_mcp_resources"});
    from_import("velk_tools.mcp.client.session", {"create_session"});
    from_import("velk_tools.mcp.client.tool", {"MCPTool", "load_mcp_tools"});

    set_global("logger", g("logging").attr("getLogger")(g("__name__")));

    ClassBuilder c("MCPClient", g("ABC"));
    c.doc("Client of several MCP servers, named by the keys of a mapping of server\n"
          "configurations.  Every call opens short-lived sessions of its own.\n\n"
          "Subclasses adapt what the client hands out through the hooks\n"
          "``_process_tool`` and ``_process_resource``.")
        .field("servers", g("dict")[nb::make_tuple(g("str"), g("MCPConfiguration"))])
        .def("__init__", [](Params<"self, servers: dict[str, MCPConfiguration] -> None"> &a) -> object {
            if (!truthy(a["servers"_p])) raise(g("ValueError")(nb::str("No MCP servers provided.")));
            a["self"_p].attr("servers") = a["servers"_p];
            return nb::none();
        })
        .def("get_servers", [](Params<"self -> list[str]"> &a) -> object {
            return g("list")(a["self"_p].attr("servers").attr("keys")());
        }, "The names of the configured servers.")
        .def_async("get_tools", get_tools,
                   "The tools of the named server, or of every server when no name is given.")
        .def_async("get_resources", get_resources,
                   "The resources (metadata only) of the named server, or of every server.")
        .def_async("get_resource", get_resource,
                   "Read one resource of the named server.")
        .def("_process_tool",
             [](Params<"self, tool: MCPTool, config: MCPConfiguration -> Any"> &a) -> object { return a["tool"_p]; },
             "Turn a listed tool into what ``get_tools`` returns (unchanged here).")
        .def_async("_process_resource",
                   [](Params<"self, resource: Any, config: MCPConfiguration -> Any"> a) -> Coro {
                       co_return a["resource"_p];
                   },
                   "Turn a read resource into what ``get_resource`` returns (unchanged here).");
    c.build();
}

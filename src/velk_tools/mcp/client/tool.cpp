// velk_tools.mcp.client.tool: tool listing of one MCP server as
// framework-neutral records (`MCPTool`).  `load_mcp_tools` opens a session of
// its own, lists the server's tools, closes the session, then hands each
// record to the caller's adapter when one is given.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// Builds its result like the resource listing. Tools are listed inside a session context of its
// own, turned into MCPTool records after that context closes, and only then passed through
// tool_adapter when one is given, so the adapter never runs while the session is open. Both
// arguments are keyword-only.
Coro load_mcp_tools(Params<"*, config: MCPConfiguration, "
                           "tool_adapter: Callable[[MCPTool, MCPConfiguration], Any] | None = None -> list[Any]"> a) {
    // The configuration and the adapter (often a bound method of the client)
    // are read from `a`, where the garbage collector sees them.
    const object &config = a["config"_p], &adapter = a["tool_adapter"_p];
    // Fetched once from the module globals and reused for every log call after the session has
    // closed.
    object logger = g("logger");
    // The session arrives uninitialised, so initialize must finish before list_tools is sent; the
    // debug record is written before either request.
    std::function<Coro(object)> body = [](object session) -> Coro {
        g("logger").attr("debug")("Initializing new tool session");
        co_await session.attr("initialize")();
        object result = co_await session.attr("list_tools")();
        co_return result;
    };
    // (Built outside the co_await expression: GCC 12 mis-destroys lambda
    // temporaries there.)
    Coro opened = async_with(g("create_session")(config), std::move(body));
    object listed = co_await std::move(opened);
    object MCPTool = g("MCPTool");
    nb::list tools, names;
    // One record per listed tool, in listing order. The SDK's inputSchema becomes parameters, and
    // each name is also kept in names only for the debug record below.
    for (auto t : listed.attr("tools")) {
        object name = t.attr("name");
        object description = t.attr("description");
        object schema = t.attr("inputSchema");
        object annotations = t.attr("annotations");
        tools.append(MCPTool("name"_a = name, "description"_a = description, "parameters"_a = schema,
                             "annotations"_a = annotations));
        names.append(name);
    }
    // The count goes out at info level, while the tool names appear only at debug level.
    logger.attr("info")(text({"Loaded ", std::to_string(nb::len(tools)), " tools"}));
    logger.attr("debug")(text({"Tools: ", repr_text(names)}));
    // A None adapter returns the records themselves; any other value is called, so an adapter that
    // cannot be called fails only after the listing succeeded.
    if (adapter.is_none()) {
        logger.attr("debug")("No tool adapter provided, returning default MCP tools");
        co_return tools;
    }
    logger.attr("debug")("Adapting tools with provided tool adapter");
    nb::list adapted;
    // The adapter is called once per record, in order, with the same configuration object
    // load_mcp_tools received. The first exception it raises ends the loop and reaches the caller;
    // otherwise the result list has as many entries as there are tools.
    for (auto t : tools) adapted.append(adapter(t, config));
    co_return adapted;
}

} // namespace

VELK_MODULE(tool,
            "Tools of an MCP server as framework-neutral records.\n\n"
            "``MCPTool`` holds what a server says of one tool: its ``name``, ``description``,\n"
            "the JSON schema of its arguments (``parameters``) and its ``annotations``; a\n"
            "framework adapter turns it into, or uses it as the base of, the framework's own\n"
            "tool. ``await load_mcp_tools(config=..., tool_adapter=None)`` lists the tools of\n"
            "one server over a session of its own and returns the records, or what\n"
            "``tool_adapter(record, config)`` makes of each.\n") {
    import("logging");
    from_import("typing", {"Any", "Callable"});
    from_import("mcp.types", {"ToolAnnotations"});
    from_import("pydantic", {"ConfigDict"});
    from_import("velk_tools.mcp.client.config", {"MCPConfiguration"});
    from_import("velk_tools.mcp.client.session", {"create_session"});

    set_global("logger", g("logging").attr("getLogger")(g("__name__")));

    object none = nb::none();
    ClassBuilder c("MCPTool");
    // name and parameters are required, while description and annotations default to None.
    // model_config with extra='allow' lets an instance carry attributes beyond these four fields.
    c.doc("An agnostic representation of a tool offered by an MCP server, meant to be\n"
          "turned into, or used as the base of, a framework's tool.")
        .field("name", g("str"))
        .field("description", g("str") | none, none)
        .field("parameters", g("dict")[nb::make_tuple(g("str"), g("Any"))])
        .field("annotations", g("ToolAnnotations") | none, none)
        .attr("model_config", g("ConfigDict")("extra"_a = "allow"))
        .def("__init__",
             [](Params<"self, *, name: str, parameters: dict[str, Any], description: str | None = None, "
                       "annotations: ToolAnnotations | None = None -> None"> &a) -> object {
                 // The constructor is keyword-only and stores each argument on the instance
                 // exactly as passed.
                 object self = a["self"_p];
                 self.attr("name") = a["name"_p];
                 self.attr("description") = a["description"_p];
                 self.attr("parameters") = a["parameters"_p];
                 self.attr("annotations") = a["annotations"_p];
                 return nb::none();
             });
    c.build();

    def_async("load_mcp_tools", load_mcp_tools,
              "List the tools of one MCP server over a session of its own.\n\n"
              "Without ``tool_adapter`` the result holds ``MCPTool`` records in listing order;\n"
              "with it, ``tool_adapter(record, config)`` for each record.");
}

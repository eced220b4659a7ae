// velk_tools.mcp.client.resource: resource listing of one MCP server as
// metadata records (`MCPResource`), never content.  `load_mcp_resources`
// opens a session of its own, lists the server's resources and closes the
// session before it returns.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// Gets its result in two phases. The listing runs inside a session context that create_session
// makes from the keyword-only config. The MCPResource records are built only after that context
// has been left, so no session or transport is open while they are made. The returned list keeps
// the server's listing order.
Coro load_mcp_resources(Params<"*, config: MCPConfiguration -> list[MCPResource]"> a) {
    // Runs with the entered session. initialize is awaited first because create_session hands out
    // sessions uninitialised, and the list_resources reply becomes the value that async_with
    // passes back.
    std::function<Coro(object)> body = [](object session) -> Coro {
        co_await session.attr("initialize")();
        object result = co_await session.attr("list_resources")();
        co_return result;
    };
    // (Built outside the co_await expression: GCC 12 mis-destroys lambda
    // temporaries there.)
    Coro opened = async_with(g("create_session")(a["config"_p]), std::move(body));
    // When this await resumes, the session and its transport are already closed. A failure in
    // opening, in the body or in closing is raised here as the session context resolves it.
    object listed = co_await std::move(opened);
    object MCPResource = g("MCPResource");
    nb::list out;
    for (auto r : listed.attr("resources")) {
        object name = r.attr("name");
        object description = r.attr("description");
        object uri = r.attr("uri");
        // The SDK's camelCase mimeType is passed on under the snake_case keyword mime_type, and
        // every attribute, None included, is copied as the server gave it.
        object mime_type = r.attr("mimeType");
        object size = r.attr("size");
        object annotations = r.attr("annotations");
        out.append(MCPResource("name"_a = name, "description"_a = description, "uri"_a = uri,
                               "mime_type"_a = mime_type, "size"_a = size, "annotations"_a = annotations));
    }
    co_return out;
}

} // namespace

VELK_MODULE(resource,
            "Resources of an MCP server as metadata records.\n\n"
            "``MCPResource`` describes one resource a server offers (``uri``, ``name``,\n"
            "``description``, ``mime_type``, ``size``, ``annotations``) without its content.\n"
            "``await load_mcp_resources(config=...)`` lists the resources of one server over a\n"
            "session of its own; ``MCPClient.get_resource`` reads a resource's content.\n") {
    from_import("typing", {"Annotated"});
    from_import("mcp.types", {"Annotations"});
    from_import("pydantic", {"AnyUrl", "UrlConstraints"});
    from_import("velk_tools.mcp.client.config", {"MCPConfiguration"});
    from_import("velk_tools.mcp.client.session", {"create_session"});

    object none = nb::none();
    // uri is typed as AnyUrl with the host requirement turned off, so a URI that has no host part
    // still satisfies the field's constraint.
    object uri_t = g("Annotated")[nb::make_tuple(g("AnyUrl"), g("UrlConstraints")("host_required"_a = false))];
    ClassBuilder c("MCPResource");
    c.doc("The MCP (Model Context Protocol) Resource.")
        .field("uri", uri_t)
        .field("name", g("str"))
        .field("description", g("str") | none, none)
        .field("mime_type", g("str") | none, none)
        .field("size", g("int") | none, none)
        .field("annotations", g("Annotations") | none, none)
        .def("__init__",
             [](Params<"self, name: str, description: str | None = None, uri: AnyUrl | str | None = None, "
                       "mime_type: str | None = None, size: int | None = None, "
                       "annotations: Annotations | None = None -> None"> &a) -> object {
                 // name comes first and is the only required argument; each value is stored on the
                 // instance exactly as passed.
                 object self = a["self"_p];
                 self.attr("name") = a["name"_p];
                 self.attr("description") = a["description"_p];
                 self.attr("uri") = a["uri"_p];
                 self.attr("mime_type") = a["mime_type"_p];
                 self.attr("size") = a["size"_p];
                 self.attr("annotations") = a["annotations"_p];
                 return nb::none();
             });
    c.build();

    def_async("load_mcp_resources", load_mcp_resources,
              "List the resources (metadata only) of one MCP server over a session of its own.");
}

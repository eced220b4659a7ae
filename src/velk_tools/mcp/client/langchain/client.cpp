// velk_tools.mcp.client.langchain.client: the multi-server MCP client that
// hands out MCP tools as LangChain structured tools and MCP resources as
// LangChain blobs.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

constexpr const char *kCallToolQualname = "LangchainMCPClient._process_tool.<locals>.call_tool";
constexpr const char *kReadResourceQualname = "LangchainMCPClient._process_resource.<locals>.read_resource";


// One tool call on a session of its own; the result is converted only after
// the session (and its transport) has been closed.
Coro call_tool_body(object self, object tool, object config, object arguments) {
    // co_await operands (the session body included) are named locals: g++ 12
    // may destroy temporaries of a co_await full-expression twice.  The body
    // refers to this frame's parameters (seen by the garbage collector, and
    // alive until the body has finished) instead of holding copies.
    object cm = g("create_session")(config);
    std::function<Coro(object)> body = [&tool, &arguments](object session) -> Coro {
        object initialize = session.attr("initialize")();
        co_await initialize;
        object name = tool.attr("name");
        object call = session.attr("call_tool")(name, arguments);
        object r = co_await call;
        co_return r;
    };
    Coro within = async_with(cm, std::move(body));
    object result = co_await std::move(within);
    object convert = self.attr("_convert_call_tool_result");
    co_return convert(result);
}

// One resource read on a session of its own; the data is the first content
// item's text, or its blob decoded from standard base64.
Coro read_resource_body(object resource, object config, object uri) {
    object cm = g("create_session")(config);
    std::function<Coro(object)> body = [&uri](object session) -> Coro {
        object initialize = session.attr("initialize")();
        co_await initialize;
        object read = session.attr("read_resource")(uri);
        object r = co_await read;
        co_return r;
    };
    Coro within = async_with(cm, std::move(body));
    object result = co_await std::move(within);
    object item = result.attr("contents")[0];
    if (isinstance_of(item, g("TextResourceContents"))) co_return item.attr("text");
    if (isinstance_of(item, g("BlobResourceContents")))
        co_return g("base64").attr("b64decode")(item.attr("blob"));
    raise(g("ValueError")(nb::str("Unsupported content type for URI ") + str_text(resource.attr("uri"))));
}

// `get_resource` hands the hook the first content item of its own read. Such
// an item names its MIME type `mimeType`; the hook reads the fields of a
// resource record (`uri`, `mime_type`), so an item is turned into one first.
object as_resource_record(handle resource) {
    if (isinstance_of(resource, g("ResourceContents"))) {
        object uri = resource.attr("uri");
        return g("MCPResource")("name"_a = str_text(uri), "uri"_a = uri, "mime_type"_a = resource.attr("mimeType"));
    }
    return nb::borrow(resource);
}

object process_tool(Params<"self, tool: MCPTool, config: MCPConfiguration"> &a) {
    object self = a["self"_p], tool = a["tool"_p], config = a["config"_p];
    object description = tool.attr("description");
    if (!truthy(description)) description = nb::str("");
    object annotations = tool.attr("annotations");
    object metadata = annotations.is_none() ? nb::none() : annotations.attr("model_dump")();
    // The structured tool calls this native coroutine function like an
    // `async def call_tool(**arguments)`: it carries a signature and type
    // hints, and it returns a coroutine object that the tool awaits.
    // The tool keeps the client, the tool record and the configuration as
    // function state (seen by the garbage collector: a client that caches its
    // tools forms a cycle through them).
    object call_tool = fn_async(
        "call_tool", {self, tool, config},
        [](Params<"client, tool, config; **arguments: Any"> b) -> Coro {
            return call_tool_body(b["client"_p], b["tool"_p], b["config"_p], b["arguments"_p]);
        },
        kCallToolQualname);
    return g("StructuredTool")("name"_a = tool.attr("name"), "description"_a = description,
                               "args_schema"_a = tool.attr("parameters"), "coroutine"_a = call_tool,
                               "response_format"_a = "content_and_artifact", "metadata"_a = metadata);
}

object convert_call_tool_result(Params<"self, call_tool_result: CallToolResult"> &a) {
    object call_tool_result = a["call_tool_result"_p];
    nb::list text_parts, non_text_parts;
    object text_type = g("TextContent");
    for (const object &part : list_of(call_tool_result.attr("content"))) {
        if (isinstance_of(part, text_type))
            text_parts.append(part);
        else
            non_text_parts.append(part);
    }
    nb::list texts;
    for (handle part : text_parts) texts.append(part.attr("text"));
    object text_content;
    if (texts.size() == 0)
        text_content = nb::str("");
    else if (texts.size() == 1)
        text_content = texts[0];
    else
        text_content = texts;
    if (truthy(call_tool_result.attr("isError"))) raise(g("ToolException")(text_content));
    object artifact = non_text_parts.size() ? object(non_text_parts) : nb::none();
    return nb::make_tuple(text_content, artifact);
}

// Read `resource` within the client's RESOURCE_FETCH_TIMEOUT and wrap the
// data in a Blob.  The record is a parameter of the frame (seen by the
// garbage collector), as it is still read after the wait.
Coro fetch_blob(object self, object resource, object config) {
    object read_resource = fn_async(
        "read_resource", {resource, config},
        [](Params<"resource, config; uri: AnyUrl"> b) -> Coro {
            return read_resource_body(b["resource"_p], b["config"_p], b["uri"_p]);
        },
        kReadResourceQualname);
    object read = read_resource(resource.attr("uri"));
    object timeout = self.attr("RESOURCE_FETCH_TIMEOUT");
    object waiter = g("asyncio").attr("wait_for")(read, timeout);
    object data = co_await waiter;
    object uri = resource.attr("uri");
    nb::dict metadata;
    metadata["uri"] = uri;
    co_return g("Blob").attr("from_data")(data, "mime_type"_a = resource.attr("mime_type"),
                                          "path"_a = str_text(uri), "metadata"_a = metadata);
}

Coro process_resource(Params<"self, resource: MCPResource, config: MCPConfiguration"> a) {
    Coro fetching = fetch_blob(a["self"_p], as_resource_record(a["resource"_p]), a["config"_p]);
    object blob = co_await std::move(fetching);
    co_return blob;
}

} // namespace

VELK_MODULE(client,
            "LangChain adapter of the MCP client: MCP tools as LangChain structured tools, MCP "
            "resources as LangChain blobs.\n\n"
            "``LangchainMCPClient`` is an ``MCPClient`` whose hooks convert what the servers\n"
            "offer:\n\n"
            "- ``await get_tools(...)`` returns LangChain ``StructuredTool`` objects. Each runs\n"
            "  its call on a session of its own and answers in the ``content_and_artifact``\n"
            "  format: the text parts of the result as content, the other parts (images,\n"
            "  embedded resources) as the artifact; a result flagged as an error raises\n"
            "  ``ToolException``. The tool's ``metadata`` holds the MCP tool annotations.\n"
            "- ``await get_resource(server, uri)`` returns a LangChain ``Blob`` with the\n"
            "  resource's text, or its binary content decoded from base64, read within\n"
            "  ``RESOURCE_FETCH_TIMEOUT`` seconds.\n\n"
            "Example::\n\n"
            "    client = LangchainMCPClient({\"search\": {\"transport\": \"streamable_http\",\n"
            "                                            \"url\": \"http://127.0.0.1:8000/mcp\"}})\n"
            "    tools = await client.get_tools(\"search\")\n") {
    import("asyncio");
    import("base64");
    from_import("typing", {"Any", "cast"});
    from_import("langchain_core.documents.base", {"Blob"});
    from_import("langchain_core.tools", {"StructuredTool", "ToolException"});
    from_import("mcp", {"ClientSession"});
    from_import("mcp.types", {"BlobResourceContents", "CallToolResult", "EmbeddedResource", "ImageContent",
                              "ResourceContents", "TextContent", "TextResourceContents"});
    from_import("pydantic", {"AnyUrl"});
    from_import("velk_tools.mcp.client.client", {"MCPClient"});
    from_import("velk_tools.mcp.client.config", {"MCPConfiguration"});
    from_import("velk_tools.mcp.client.resource", {"MCPResource"});
    from_import("velk_tools.mcp.client.session", {"create_session"});
    from_import("velk_tools.mcp.client.tool", {"MCPTool"});

    set_global("NonTextContent", g("ImageContent") | g("EmbeddedResource"));

    ClassBuilder c("LangchainMCPClient", g("MCPClient"));
    c.doc("Wraps MCPClient and converts MCP tools and resources into LangChain tools and resources.\n\n"
          "``get_tools`` returns LangChain structured tools (``content_and_artifact``\n"
          "responses) and ``get_resource`` a LangChain ``Blob``, read within\n"
          "``RESOURCE_FETCH_TIMEOUT`` seconds.")
        .attr("RESOURCE_FETCH_TIMEOUT", nb::int_(10))
        .def("_process_tool", process_tool,
             "Make the LangChain structured tool of one listed MCP tool.")
        .def_async("_process_resource", process_resource,
                   "Read a resource's content within RESOURCE_FETCH_TIMEOUT seconds and return it as a Blob.")
        .def("_convert_call_tool_result", convert_call_tool_result,
             "Split a tool result into its text content and its non-text parts.");
    c.build();
}

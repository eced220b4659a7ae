// velk_tools.code_interpreter.code_interpreter.tools.tools: the execute-code
// tool through which a language model runs code in a sandbox.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

constexpr const char *kToolQualname = "create_execute_code_tool.<locals>.execute_code_tool";

// async def execute_code_tool(code, timeout=30) -> str, bound to
// (sandbox, execution_outputs, files): the function's state, held by the
// function object so that the garbage collector sees them.
using ToolParams = Params<"sandbox, execution_outputs, files; code: str, timeout: int = 30 -> str">;

Coro run_tool(ToolParams a) {
    const object &outputs = a["execution_outputs"_p];
    object run = vcall(a["sandbox"_p].attr(istr<"execute_code">()), {a["code"_p], a["files"_p], a["timeout"_p]},
                       kwnames<"files", "timeout">());
    object result = co_await run;
    object text = result.attr("text");
    outputs.attr("append")(text);
    object status = result.attr("status").attr("value");
    int ok = PyObject_RichCompareBool(status.ptr(), nb::str("success").ptr(), Py_EQ);
    if (ok < 0) throw_error();
    if (ok) {
        if (truthy(text)) co_return text.attr("strip")();
        co_return nb::str("Code executed successfully (no output)");
    }
    object detail = result.attr("error");
    if (!truthy(detail)) detail = result.attr("stderr");
    co_return nb::str("Error: {}").attr("format")(detail);
}

object bound_function(handle sandbox, handle outputs, handle files) {
    object f = fn_async("execute_code_tool", {nb::borrow(sandbox), nb::borrow(outputs), nb::borrow(files)},
                        run_tool, kToolQualname);
    f.attr("__doc__") = nb::str("Run code in the sandbox and return its output or error text.");
    return f;
}

// Building a LangChain tool (its argument schema above all) costs about a
// millisecond, and nothing of it depends on what the tool is bound to but the
// description. So one tool per description is built once, with an unbound
// coroutine, and every factory call hands out a shallow copy of it carrying
// the call's own bound coroutine. The cache is keyed by the description and
// by the `tool` decorator in use (a replaced decorator builds afresh), holds
// no sandbox, and keeps at most kMaxTemplates descriptions.
constexpr Py_ssize_t kMaxTemplates = 16;

object template_for(handle description) {
    object decorator_factory = g("tool");
    object cache = g("_TOOL_TEMPLATES");
    if (!PyDict_CheckExact(cache.ptr())) raise_type(PyExc_RuntimeError, "_TOOL_TEMPLATES must be a dict");
    PyObject *hit = nullptr;
    if (PyDict_GetItemRef(cache.ptr(), description.ptr(), &hit) < 0) throw_error();
    if (hit) {
        object entry = nb::steal(hit);
        if (PyTuple_CheckExact(hit) && PyTuple_GET_SIZE(hit) == 2 &&
            PyTuple_GET_ITEM(hit, 0) == decorator_factory.ptr())
            return nb::borrow(PyTuple_GET_ITEM(hit, 1));
    }
    object unbound = bound_function(nb::none(), nb::none(), nb::none());
    object made = decorator_factory("description"_a = description)(unbound);
    if (PyDict_Size(cache.ptr()) >= kMaxTemplates) PyDict_Clear(cache.ptr());
    if (PyDict_SetItem(cache.ptr(), description.ptr(), nb::make_tuple(decorator_factory, made).ptr()) < 0)
        throw_error();
    return made;
}

object create_execute_code_tool(Params<"sandbox: CodeInterpreterSandbox, execution_outputs: list[str], "
                                        "files: list[Attachment] | None = None -> Callable"> &a) {
    const object &sandbox = a["sandbox"_p];
    object description = nb::str("Execute {} code in a secure sandbox environment. Each code execution starts "
                                 "completely fresh with no memory of previous executions. Use print() statements "
                                 "to display results, as only printed output is visible.")
                             .attr("format")(sandbox.attr("language"));
    object made = template_for(description);
    object bound = bound_function(sandbox, a["execution_outputs"_p], a["files"_p]);
    object copy = getattr_or(made, "model_copy", handle());
    if (!copy.is_valid()) {
        // Not a LangChain tool (a replaced decorator's own object): decorate
        // the bound coroutine itself, as every call once did.
        return g("tool")("description"_a = description)(bound);
    }
    nb::dict update;
    update["coroutine"] = bound;
    return copy("update"_a = update);
}

} // namespace

VELK_MODULE(tools,
    "The execute-code tool handed to language models by the code interpreter.\n"
    "\n"
    "``create_execute_code_tool(sandbox, execution_outputs, files)`` builds the LangChain tool\n"
    "``execute_code_tool`` that runs the model's code in ``sandbox`` with the attachments\n"
    "``files``. Each run appends the text of its result to ``execution_outputs``; the tool\n"
    "answers the model with the output, or with \"Error: \" and the error text when the run did\n"
    "not succeed. Every code execution starts fresh, so only printed output is visible.") {
    from_import("collections.abc", {"Callable"});
    from_import("langchain_core.tools", {"tool"});
    from_import("velk_inference.schema", {"Attachment"});
    from_import("velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.models", {"ExecutionResult"});
    // description -> (tool decorator, tool with an unbound coroutine)
    set_global("_TOOL_TEMPLATES", nb::dict());

    def("create_execute_code_tool", create_execute_code_tool,
                   "Build the LangChain tool `execute_code_tool` that runs code in `sandbox`.\n\n"
                   "Every call runs the code with the attachments `files` and appends the text of\n"
                   "its result to `execution_outputs`; the tool answers the model with the output,\n"
                   "or with \"Error: \" and the error text when the run did not succeed.");
}

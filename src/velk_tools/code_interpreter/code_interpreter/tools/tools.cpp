// velk_tools.code_interpreter.code_interpreter.tools.tools: the execute-code
// tool through which a language model runs code in a sandbox.
#include "velk/rt.hpp"

#include <memory>

using namespace velk;
using namespace nb::literals;

namespace {

constexpr const char *kToolQualname = "create_execute_code_tool.<locals>.execute_code_tool";
// Where the tool's coroutine function keeps what it is bound to: a tuple
// (sandbox, execution_outputs, files) in its own __dict__, so that the
// garbage collector sees the references.
constexpr const char *kBoundKey = "__velk_bound__";

// async def execute_code_tool(code, timeout=30) -> str, bound to
// (sandbox, execution_outputs, files) given after the two parameters.
Coro run_tool(Args a) {
    object code = a[0], timeout = a[1], sandbox = a[2], outputs = a[3], files = a[4];
    object result = co_await sandbox.attr("execute_code")(code, "files"_a = files, "timeout"_a = timeout);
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

// create_execute_code_tool(sandbox, execution_outputs, files=None)
object create_execute_code_tool(Args &a) {
    object sandbox = a[0], outputs = a[1], files = a[2];
    object description = nb::str("Execute {} code in a secure sandbox environment. Each code execution starts "
                                 "completely fresh with no memory of previous executions. Use print() statements "
                                 "to display results, as only printed output is visible.")
                             .attr("format")(sandbox.attr("language"));
    object decorator = g("tool")("description"_a = description);

    // The function object is alive whenever it is called, so the call reads
    // its bound values through this borrowed pointer.
    auto self_slot = std::make_shared<PyObject *>(nullptr);
    AsyncImpl impl = [self_slot](Args b) -> Coro {
        PyObject *d = PyObject_GenericGetDict(*self_slot, nullptr);
        if (!d) throw_error();
        object dict = nb::steal(d);
        PyObject *v = nullptr;
        int found = PyDict_GetItemStringRef(d, kBoundKey, &v);
        if (found < 0) throw_error();
        object values = nb::steal(v);
        if (!found || !PyTuple_Check(v) || PyTuple_GET_SIZE(v) != 3)
            raise_type(PyExc_RuntimeError, "execute_code_tool has lost its sandbox binding");
        for (Py_ssize_t i = 0; i < 3; i++) b.v.push_back(nb::borrow(PyTuple_GET_ITEM(v, i)));
        return run_tool(std::move(b));
    };
    object fn = make_async_function(globals().ptr(),
                                    {"execute_code_tool", kToolQualname, "code: str, timeout: int = 30",
                                     "Run code in the sandbox and return its output or error text.", true},
                                    std::move(impl));
    *self_slot = fn.ptr();
    fn.attr("__dict__")[kBoundKey] = nb::make_tuple(sandbox, outputs, files);
    fn.attr("__annotations__")["return"] = g("str");
    fn.attr("__signature__") = fn.attr("__signature__").attr("replace")("return_annotation"_a = g("str"));
    return decorator(fn);
}

} // namespace

VELK_MODULE(tools, "The execute-code tool handed to language models by the code interpreter.") {
    from_import("collections.abc", {"Callable"});
    from_import("langchain_core.tools", {"tool"});
    from_import("velk_inference.schema", {"Attachment"});
    from_import("velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.models", {"ExecutionResult"});

    object f = def("create_execute_code_tool",
                   "sandbox: CodeInterpreterSandbox, execution_outputs: list[str], "
                   "files: list[Attachment] | None = None",
                   create_execute_code_tool,
                   "Build the LangChain tool `execute_code_tool` that runs code in `sandbox`.\n\n"
                   "Every call runs the code with the attachments `files` and appends the text of\n"
                   "its result to `execution_outputs`; the tool answers the model with the output,\n"
                   "or with \"Error: \" and the error text when the run did not succeed.");
    f.attr("__annotations__")["return"] = g("Callable");
    f.attr("__signature__") = f.attr("__signature__").attr("replace")("return_annotation"_a = g("Callable"));
}

// velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter: the
// language-model code interpreter. It hands the model the execute-code tool
// bound to a sandbox, runs the model's tool calls until it answers without
// one, downloads the files its final text links and pairs every execute-code
// call with the output of its run.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

constexpr const char *kToolName = "execute_code_tool";


// Compares a Python object to a C string with ==, turning a failed comparison into a raised Python
// error. It is used to match tool names.
bool equals(handle a, const char *text) {
    object s = nb::str(text);
    int r = PyObject_RichCompareBool(a.ptr(), s.ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r == 1;
}

// Returns len(obj) and raises when the size cannot be taken. It is used to compare the outputs
// count before and after a run.
size_t length(handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw_error();
    return (size_t) n;
}

// str(obj); when that fails, the qualified type name of obj, so that a
// failure report never fails itself.
object text_of(handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (s) return nb::steal(s);
    // The failed str() leaves an exception pending, and it is cleared before the fallback name is
    // built.
    PyErr_Clear();
    object type = nb::borrow((PyObject *) Py_TYPE(obj.ptr()));
    return nb::str("<{}.{} object>").attr("format")(type.attr("__module__"), type.attr("__qualname__"));
}

// redacted_message(err); an exception whose text cannot be read at all is
// named by its qualified type.
object masked_text(handle err) {
    try {
        return g("redacted_message")(err);
    } catch (nb::python_error &e) {
        // A failure inside redaction is swallowed here, so control falls through to naming the
        // exception by its type.
        except_exception();
    }
    return g("qualified_type")(err);
}

// An invoker answer that is not an LMOutput counts as its text.
object normalise(handle result) {
    // For example, an invoker that returns the str "hi" becomes an LMOutput with text "hi" and no
    // tool calls, which ends the tool-calling loop.
    if (isinstance_of(result, g("LMOutput"))) return nb::borrow(result);
    object output = g("LMOutput")();
    output.attr("add_text")(nb::str(result));
    return output;
}

// Only calls named execute_code_tool count as runs. Calls to any other tool are skipped when
// running, when choosing whether to download and when pairing outputs.
bool is_execute_code_call(handle call) { return equals(call.attr("name"), kToolName); }

// ---------------------------------------------------------------- construction

object init(Params<"self, sandbox: CodeInterpreterSandbox, lm_invoker: BaseLMInvoker -> None"> &a) {
    const object &self = a["self"_p], &lm_invoker = a["lm_invoker"_p];
    // The check runs before anything is stored, so a wrong invoker leaves self without sandbox or
    // lm_invoker. The sandbox itself is not type-checked.
    if (!isinstance_of(lm_invoker, g("BaseLMInvoker")))
        raise(g("TypeError")("lm_invoker must be a BaseLMInvoker instance"));
    self.attr("sandbox") = a["sandbox"_p];
    self.attr("lm_invoker") = lm_invoker;
    return nb::none();
}

// ---------------------------------------------------------------- execute

// The output returned for a failure of any step of `execute`.
object failure_output(handle err) {
    object output = g("LMOutput")();
    object logger = g("logger");
    // A CodeInterpreterError is logged with its stage as error_code and its text is returned as it
    // is. Any other exception is logged through the redacting logger, but only its redacted
    // message reaches the returned text.
    if (isinstance_of(err, g("CodeInterpreterError"))) {
        // Its message was masked when it was raised.
        object text = text_of(err);
        nb::dict extra;
        extra["error_code"] = err.attr("stage");
        logger.attr("error")(text, "exc_info"_a = err, "extra"_a = extra);
        output.attr("add_text")(text);
        return output;
    }
    logger.attr("error")(nb::str("Full error details: ") + text_of(err), "exc_info"_a = err);
    output.attr("add_text")(nb::str("LM invocation failed: ") + masked_text(err));
    return output;
}

// outputs is created here and shared along one path. The bound tool appends each run's text,
// _invoke_tools pads runs that recorded nothing with "", and
// _convert_tool_calls_to_code_exec_results reads the list back by execute-call position.
Coro execute(Params<"self, message: str, files: list[Attachment] | None = None, **kwargs: Any -> LMOutput"> a) {
    const object &self = a["self"_p];
    object err, output;
    try {
        nb::list outputs;
        object invoke = call_kw(self.attr("_invoke_lm_and_parse_response"),
                                nb::make_tuple(a["message"_p], a["files"_p], outputs), a["kwargs"_p]);
        object pair = co_await invoke;
        auto [lm_output, linked] = unpack2(pair);
        object tool_calls = lm_output.attr("tool_calls");
        // Files reach the caller only through an execute-code result, so they
        // are fetched only when there is one to carry them.
        bool any_run = false;
        // For example, tool calls [execute_code_tool, other] set any_run. Calls [other] alone skip
        // downloading even when the final text links files.
        for (handle call : tool_calls)
            if (is_execute_code_call(call)) { any_run = true; break; }
        object downloaded = nb::list();
        if (any_run) {
            object download = self.attr("_download_output_files")(linked);
            downloaded = co_await download;
        }
        object results = self.attr("_convert_tool_calls_to_code_exec_results")(tool_calls, outputs, downloaded);
        output = g("LMOutput")();
        output.attr("add_text")(lm_output.attr("text"));
        output.attr("add_code_exec_result")(results);
    } catch (...) {
        err = except_exception();
    }
    if (err) output = failure_output(err);
    co_return output;
}

Coro invoke_lm_and_parse_response(Params<"self, message: str, files: list[Attachment] | None, "
                                         "execution_outputs: list[str], **kwargs: Any"> a) {
    const object &self = a["self"_p], &files = a["files"_p], &outputs = a["execution_outputs"_p];
    const object &kwargs = a["kwargs"_p];
    // Each attachment is described by its sandbox path, so the system message tells the model
    // where its code can open the files.
    object uploaded = self.attr("_prepare_uploaded_files")(files);
    object system_message = self.attr("_build_system_message")(uploaded);
    object builder = g("PromptBuilder")("system_template"_a = system_message, "user_template"_a = a["message"_p]);
    // The tool is bound to this call's outputs list and files, so every run in the loop appends to
    // the list that execute created.
    object tool = g("create_execute_code_tool")(self.attr("sandbox"), outputs, files);
    object invoker = self.attr("lm_invoker");
    nb::list tools;
    tools.append(tool);
    // The tool is registered on the invoker before the first invoke, so the model can call it on
    // every turn. tool_dict maps the tool's name to the tool for dispatch in _invoke_tools.
    invoker.attr("set_tools")(tools);
    nb::dict tool_dict;
    tool_dict[tool.attr("name")] = tool;
    object prompt = builder.attr("format")(nb::dict());

    object first = call_kw(invoker.attr("invoke"), nb::make_tuple(prompt), kwargs);
    object result = co_await first;
    result = normalise(result);
    nb::list all_tool_calls;
    object current = result.attr("tool_calls");
    // The loop grows a copy, so the formatted prompt stays unchanged.
    object messages = prompt.attr("copy")();
    // Each turn appends the assistant message holding the calls and then one result message per
    // answered call, so every result follows the call it answers. The loop stops at the first
    // answer that has no tool calls.
    while (truthy(current)) {
        // Calls from every turn are kept, including calls to other tools. execute later filters
        // this list and pairs it with outputs by position.
        all_tool_calls.attr("extend")(current);
        messages.attr("append")(self.attr("_build_tool_call_message")(result));
        object run = self.attr("_invoke_tools")(current, tool_dict, outputs);
        object tool_results = co_await run;
        messages.attr("extend")(self.attr("_build_tool_result_messages")(tool_results));
        // Every later invoke gets the full history and the same kwargs as the first one.
        object next = call_kw(invoker.attr("invoke"), nb::make_tuple(messages), kwargs);
        result = co_await next;
        result = normalise(result);
        current = result.attr("tool_calls");
    }
    object final_output = g("LMOutput")();
    object text = result.attr("text");
    final_output.attr("add_text")(text);
    final_output.attr("add_tool_call")(all_tool_calls);
    // Links are parsed only from the last turn's text.
    object linked = self.attr("_parse_output_files_from_response")(text);
    co_return nb::make_tuple(final_output, linked);
}

Coro invoke_tools(Params<"self, tool_calls: list[ToolCall], tool_dict: dict[str, Any], "
                          "execution_outputs: list[str]"> a) {
    const object &tool_dict = a["tool_dict"_p], &outputs = a["execution_outputs"_p];
    nb::list results;
    for (object &call : list_of(a["tool_calls"_p])) {
        object name = call.attr("name");
        // A call to any other tool gets neither a result message nor an output slot.
        if (!equals(name, kToolName)) continue;
        object args = call.attr("args");
        object code = args.attr("get")("code");
        // When the model omits timeout, 30 is used. A missing code is passed on as None.
        object timeout = args.attr("get")("timeout", 30);
        // For example, with outputs ["a"], a run whose sandbox call raises leaves the length at 1.
        // Then "" is appended, so the next execute call reads its own slot instead of this empty
        // one.
        size_t recorded = length(outputs);

        object err;
        try {
            nb::dict arguments;
            arguments["code"] = code;
            arguments["timeout"] = timeout;
            object ainvoke = tool_dict[name].attr("ainvoke")(arguments);
            object answer = co_await ainvoke;
            results.append(nb::make_tuple(call.attr("id"), nb::str(answer)));
        } catch (...) {
            err = except_exception();
        }
        if (err) {
            // The text goes to the model, whose answer may reach end users.
            object text = nb::str("Error executing tool: ") + masked_text(err);
            results.append(nb::make_tuple(call.attr("id"), text));
        }
        // A run that recorded nothing (rejected arguments, a failed run) gets
        // an empty output of its own, so later runs keep their own outputs.
        if (length(outputs) == recorded) outputs.attr("append")(nb::str(""));
    }
    co_return results;
}

object build_tool_call_message(Params<"self, lm_output: LMOutput"> &a) {
    const object &lm_output = a["lm_output"_p];
    nb::list contents;
    object text = lm_output.attr("text");
    // Empty text is left out, so a silent turn's assistant message holds only its tool calls.
    if (truthy(text)) contents.append(text);
    for (handle call : lm_output.attr("tool_calls")) contents.append(call);
    return g("Message").attr("assistant")(contents);
}

object build_tool_result_messages(Params<"self, tool_results: list[tuple[str, str]]"> &a) {
    nb::list messages;
    object message_user = g("Message").attr("user");
    for (handle pair : a["tool_results"_p]) {
        auto [id, output] = unpack2(pair);
        // The ToolResult carries the call id, which lets the model match each output to its call.
        messages.append(message_user(g("ToolResult")("id"_a = id, "output"_a = output)));
    }
    return messages;
}

object build_system_message(Params<"__class__; self, uploaded_files: list[dict[str, Any]] | None = None"> &a) {
    // Naming __class__ makes super reach BaseCodeInterpreter's builder, which adds the files
    // section. The download-link instructions are always appended last, even when there are no
    // files.
    object base = super_of(a["__class__"_p], a["self"_p]).attr("_build_system_message")(a["uploaded_files"_p]);
    return base + g("_FORMAT_INSTRUCTIONS");
}

object prepare_uploaded_files(Params<"self, files: list[Attachment] | None"> &a) {
    const object &self = a["self"_p], &files = a["files"_p];
    nb::list described;
    // With no files the list is empty, and the base builder then adds no files section.
    if (!truthy(files)) return described;
    // Tell the model where the sandbox really puts the attachments: its own
    // upload directory, or "/files" for a sandbox that names none.
    object upload_dir = getattr_or(self.attr("sandbox"), "_DEFAULT_UPLOAD_DIR", nb::str("/files"));
    object build_upload_path = g("build_upload_path");
    for (handle file : files) {
        object filename = file.attr("filename");
        nb::dict item;
        item["filename"] = filename;
        item["file_path"] = build_upload_path(filename, nb::none(), upload_dir);
        described.append(item);
    }
    return described;
}

// ---------------------------------------------------------------- after the loop

object parse_output_files(Params<"self, response_text: str"> &a) {
    const object &text = a["response_text"_p];
    object err;
    try {
        // findall with one group returns only the captured paths. For example, "[Download
        // a.csv](sandbox:/files/a.csv)" gives ["/files/a.csv"], while a link without the sandbox:
        // scheme is not matched.
        return g("re").attr("findall")(g("_MARKDOWN_LINK_PATTERN"), text);
    } catch (nb::python_error &e) {
        err = except_exception();
    }
    object logger = g("logger");
    // Only Python errors from findall are caught here. They are logged, and an empty list means
    // nothing is downloaded.
    logger.attr("warning")(nb::str("Failed to parse output files from response: ") + text_of(err));
    logger.attr("debug")(nb::str("Response text: ") + text_of(text));
    return nb::list();
}

Coro download_output_files(Params<"self, output_files_data: list[str]"> a) {
    const object &self = a["self"_p];
    nb::list downloaded;
    for (object &path : list_of(a["output_files_data"_p])) {
        object err;
        try {
            object filename = g("posixpath").attr("basename")(path);
            // For example, "/files/" has basename "", so a path that ends in a slash is skipped
            // without a download.
            if (!truthy(filename) || !truthy(path)) continue;
            object fetch = self.attr("sandbox").attr("download_file")(path);
            object data = co_await fetch;
            // Empty or falsy data adds no attachment.
            if (!truthy(data)) continue;
            downloaded.append(g("Attachment").attr("from_bytes")("bytes"_a = data, "filename"_a = filename));
        } catch (...) {
            err = except_exception();
        }
        // The warning is logged after the handler has finished, and the loop moves on to the next
        // path.
        if (err)
            g("logger").attr("warning")(nb::str("Error downloading file {}: {}").attr("format")(text_of(path),
                                                                                                  text_of(err)));
    }
    co_return downloaded;
}

object convert_tool_calls(Params<"self, tool_calls: list[ToolCall], execution_outputs: list[str], "
                                  "downloaded_files: list[Attachment]"> &a) {
    std::vector<object> calls = list_of(a["tool_calls"_p]);
    const object &outputs = a["execution_outputs"_p], &downloaded = a["downloaded_files"_p];
    size_t n = calls.size();
    // The downloaded files go with the last execute-code call.
    Py_ssize_t last_run = -1;
    // For example, calls [exec A, other, exec B] give last_run 2, so the downloaded files are
    // attached to B only.
    for (size_t i = 0; i < n; i++)
        if (is_execute_code_call(calls[i])) last_run = (Py_ssize_t) i;
    nb::list results;
    size_t exec_index = 0;
    // If outputs is shorter than the number of execute calls, each missing slot gives an empty
    // output list instead of an index error.
    size_t recorded = length(outputs);
    for (size_t i = 0; i < n; i++) {
        object call = calls[i];
        if (!is_execute_code_call(call)) continue;
        object code = call.attr("args").attr("get")("code");
        nb::list output;
        // exec_index counts only execute calls, which matches the order in which _invoke_tools
        // recorded exactly one output per execute call.
        if (exec_index < recorded) {
            object text = outputs[nb::int_(exec_index)];
            // Empty text gives an empty output list rather than a list that holds "".
            if (truthy(text)) output.append(text);
        }
        if ((Py_ssize_t) i == last_run) output.attr("extend")(downloaded);
        results.append(g("CodeExecResult")("id"_a = call.attr("id"), "code"_a = code, "output"_a = output));
        exec_index++;
    }
    return results;
}

} // namespace

VELK_MODULE(sandbox_code_interpreter,
    "The language-model code interpreter that runs the model's code in a sandbox.\n"
    "\n"
    "``SandboxCodeInterpreter(sandbox, lm_invoker)`` hands the model the execute-code tool bound\n"
    "to a started sandbox, runs the model's tool calls until it answers without one, downloads\n"
    "the files its final text links as ``sandbox:/path`` and pairs every execute-code call with\n"
    "the output of its run. ``await interpreter.execute(message, files)`` returns an LMOutput\n"
    "with the final text and one code-execution result per execute-code call; failures come\n"
    "back as the output's text. The sandbox and the invoker are borrowed, never created or\n"
    "closed here.") {
    import("posixpath");
    import("re");
    from_import("typing", {"Any"});
    from_import("velk_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    from_import("velk_inference.prompt_builder.prompt_builder", {"PromptBuilder"});
    from_import("velk_inference.schema",
                {"Attachment", "CodeExecResult", "LMOutput", "Message", "ToolCall", "ToolResult"});
    from_import("velk_tools.code_interpreter.code_interpreter.code_interpreter", {"BaseCodeInterpreter"});
    from_import("velk_tools.code_interpreter.code_interpreter.tools", {"create_execute_code_tool"});
    from_import("velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox", {"CodeInterpreterSandbox"});
    from_import("velk_tools.code_interpreter.code_sandbox.utils", {"build_upload_path"});
    from_import("velk_tools.code_interpreter.errors", {"CodeInterpreterError"});
    from_import("velk_tools.code_interpreter.redaction", {"get_redacting_logger", "qualified_type", "redacted_message"});

    set_global("logger", g("get_redacting_logger")(g("__name__")));
    // This captures the absolute path after "sandbox:" in a Markdown link that has a non-empty
    // label. The path stops at the first ")".
    set_global("_MARKDOWN_LINK_PATTERN", nb::str(R"re(\[[^\]]+\]\(sandbox:(/[^\)]+)\))re"));
    set_global("_FORMAT_INSTRUCTIONS",
               nb::str("\n\nIf you create any files during code execution, provide download links in this format:\n"
                       "[Download filename.csv](sandbox:/files/filename.csv)\n\n"
                       "Only include files you actually created or modified."));

    // The library's own implementation of the deprecated base does not warn;
    // classes derived from it do.
    nb::dict class_kwds;
    // BaseCodeInterpreter's __init_subclass__ consumes this marker and skips the warning for this
    // class only. A user class derived from SandboxCodeInterpreter passes no marker, so it is
    // warned.
    class_kwds["_library_subclass"] = nb::bool_(true);
    ClassBuilder c("SandboxCodeInterpreter", nb::make_tuple(g("BaseCodeInterpreter")), class_kwds);
    c.doc("Code interpreter that lets a language model run code in a sandbox.\n\n"
          "`execute` hands the model the execute-code tool bound to `sandbox`, runs every\n"
          "execute-code call the model makes and sends the results back until the model\n"
          "answers without a tool call. It returns an LMOutput with the final text and one\n"
          "code-execution result per execute-code call; the files that the final text links\n"
          "as sandbox:/path are downloaded and added to the last of them. Failures come back\n"
          "as the output's text: `execute` raises no Exception.\n\n"
          "The sandbox (started by its owner) and the invoker are borrowed, never created or\n"
          "closed here.");
    // The instance holds only the two borrowed attributes. All per-request state, such as outputs
    // and tools, is created inside execute.
    c.def("__init__", init)
        .def_async("execute", execute,
                   "Run the user's message through the model and its code executions; never raises an Exception.")
        .def("_prepare_uploaded_files", prepare_uploaded_files,
             "Describe each attachment for the system message: its name and its path in the sandbox.")
        .def("_build_system_message", build_system_message,
             "The base system message followed by the download-link instructions.")
        .def_async("_invoke_lm_and_parse_response", invoke_lm_and_parse_response,
                   "Run the tool-calling loop; return the final output with every tool call, and the linked paths.")
        .def("_build_tool_call_message", build_tool_call_message,
             "The assistant message of one turn: its text, if any, then its tool calls.")
        .def_async("_invoke_tools", invoke_tools, "Run the execute-code calls of one turn, in order; return (id, output) pairs.")
        .def("_build_tool_result_messages", build_tool_result_messages,
             "One user message per tool result.")
        .def("_parse_output_files_from_response", parse_output_files,
             "The sandbox paths linked in the text, in order; never raises an Exception.")
        .def_async("_download_output_files", download_output_files,
                   "Download the linked files one after another; a failed download costs that file only.")
        .def("_convert_tool_calls_to_code_exec_results", convert_tool_calls, "One code-execution result per execute-code call, in call order.");
    c.build();
}

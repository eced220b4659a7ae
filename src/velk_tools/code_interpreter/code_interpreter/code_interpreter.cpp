// velk_tools.code_interpreter.code_interpreter.code_interpreter: the deprecated
// abstract base of code interpreters and the system message that tells the
// model which uploaded files exist.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// The class keyword with which the library defines its own subclass: the
// deprecation concerns classes that users derive from the base, and the
// library's interpreter is the one that replaces it.
constexpr const char *kLibrarySubclass = "_library_subclass";

// Runs once for each new class derived from BaseCodeInterpreter. It takes the library's marker
// keyword out of kwargs before passing the remaining keywords up the chain, because object's own
// __init_subclass__ rejects any keyword. Whether the marker was present decides if a warning is
// issued.
object init_subclass(Params<"__class__; cls, **kwargs: Any -> None"> &a) {
    const object &cls = a["cls"_p];
    // kwargs is this call's own keyword dict.
    const object &kwargs = a["kwargs"_p];
    PyObject *own = nullptr;
    // A negative result means an error. A missing key leaves own null, so a non-null own alone
    // marks a library subclass. Its value is never inspected, so even a False value would count.
    if (PyDict_PopString(kwargs.ptr(), kLibrarySubclass, &own) < 0) throw_error();
    bool library = own != nullptr;
    // own is a new reference when the key was found and null otherwise, so the X form of decref
    // covers both cases.
    Py_XDECREF(own);
    // Calling super with the defining class skips this hook and reaches the next __init_subclass__
    // in the MRO. That hook sees kwargs with the marker already removed.
    object next = super_of(a["__class__"_p], cls).attr("__init_subclass__");
    call_kw(next, kwargs);
    // A library subclass returns only after the rest of the chain has run, so only user-derived
    // classes get the warning.
    if (library) return nb::none();
    // For example, defining class MyInterp(BaseCodeInterpreter) formats the text to start
    // "MyInterp subclasses BaseCodeInterpreter, which is deprecated".
    object text = g("_DEPRECATION_MESSAGE").attr("format")("name"_a = cls.attr("__name__"));
    // Level 1 is the line that defines the class, as stacklevel 2 is for a
    // hook written in Python.
    warn(g("DeprecationWarning"), str_of(text), 1);
    return nb::none();
}

// This is abstract. Awaiting it raises NotImplementedError, and the co_return after the raise only
// completes the coroutine body.
Coro execute(Params<"self, message: str, files: list[Attachment] | None = None, **kwargs: Any "
                    "-> tuple[str, list[ExecutionResult]]">) {
    raise(g("NotImplementedError"));
    co_return nb::none();
}

object build_system_message(Params<"self, uploaded_files: list[dict[str, Any]] | None = None"> &a) {
    const object &self = a["self"_p], &uploaded = a["uploaded_files"_p];
    // None and an empty list both give the bare default message, with no files section appended.
    if (!truthy(uploaded)) return g("_DEFAULT_SYSTEM_MESSAGE");
    nb::list lines;
    object format_single = self.attr("_format_single_file");
    // Both formatters are looked up on self, so a subclass that overrides either one changes every
    // line or the section wrapper.
    for (handle item : uploaded) lines.append(format_single(item));
    object section = self.attr("_format_files_section")(lines);
    // For example, the single item {"filename": "a.csv", "file_path": "/files/a.csv"} gives the
    // default message, then "Available files:", then "- a.csv [file_path: /files/a.csv]", then the
    // closing sentence.
    return g("_DEFAULT_SYSTEM_MESSAGE") + section;
}

object format_single_file(Params<"self, file_item: dict[str, Any]"> &a) {
    const object &item = a["file_item"_p];
    // A dict without a "filename" key is listed as "unknown".
    object filename = item.attr("get")("filename", "unknown");
    nb::list entries;
    object entry = nb::str("{}: {}");
    object key_name = nb::str("filename");
    // Every key other than "filename" becomes "key: value" in dict order. Rich equality is used,
    // so any key that compares equal to "filename" is left out of the brackets.
    for_items(item, [&](object key, object value) {
        int same = PyObject_RichCompareBool(key.ptr(), key_name.ptr(), Py_EQ);
        if (same < 0) throw_error();
        if (!same) entries.append(entry.attr("format")(key, value));
    });
    // For example, {"filename": "a.csv"} gives "- a.csv", and {"filename": "a.csv", "size": 3}
    // gives "- a.csv [size: 3]".
    if (entries.size() == 0) return nb::str("- {}").attr("format")(filename);
    return nb::str("- {} [{}]").attr("format")(filename, nb::str(", ").attr("join")(entries));
}

object format_files_section(Params<"self, file_info: list[str]"> &a) {
    const object &lines = a["file_info"_p];
    // An empty or falsy list yields the empty string, so no "Available files:" header appears with
    // nothing under it.
    if (!truthy(lines)) return nb::str("");
    return g("_FILES_SECTION_TEMPLATE").attr("format")("file_list"_a = nb::str("\n").attr("join")(lines));
}

} // namespace

VELK_MODULE(code_interpreter,
    "The deprecated base of code interpreters and the system message that lists the uploaded files.\n"
    "\n"
    "``BaseCodeInterpreter`` is the abstract base of interpreters that run a user's message\n"
    "with attachments (``execute``). It builds the system message that tells the model which\n"
    "uploaded files exist and where. It is deprecated and will be merged into\n"
    "``SandboxCodeInterpreter``: every class derived from it issues a DeprecationWarning when\n"
    "it is defined. Subclass or use ``SandboxCodeInterpreter`` instead.") {
    import("warnings");
    from_import("abc", {"ABC", "abstractmethod"});
    from_import("typing", {"Any"});
    from_import("velk_inference.schema", {"Attachment"});
    from_import("velk_tools.code_interpreter.code_sandbox.models", {"ExecutionResult"});

    set_global("_DEPRECATION_MESSAGE",
               nb::str("{name} subclasses BaseCodeInterpreter, which is deprecated and will be merged into "
                       "SandboxCodeInterpreter. Subclass or use SandboxCodeInterpreter instead."));
    set_global("_DEFAULT_SYSTEM_MESSAGE", nb::str("You are a helpful assistant with code execution capabilities."));
    set_global("_FILES_SECTION_TEMPLATE",
               nb::str("\n\nAvailable files:\n{file_list}\n\nThese files are accessible in the code execution "
                       "environment."));

    // Having ABC as the base lets the abstract execute block instantiation of any subclass that
    // does not override it.
    ClassBuilder c("BaseCodeInterpreter", g("ABC"));
    c.doc("Deprecated abstract base of code interpreters; use SandboxCodeInterpreter.\n\n"
          "Builds the system message that lists the files uploaded for a request. Every class\n"
          "derived from it issues a DeprecationWarning when it is defined.");
    // Registered as a classmethod so that the hook receives the newly defined subclass as cls.
    c.classmethod("__init_subclass__", init_subclass,
                  "Warn that the new class derives from the deprecated base.");
    c.def_async("execute", execute,
                   "Run the user's message with the given attachments.")
        .abstract("execute")
        .def("_build_system_message", build_system_message, "The default system message, followed by the list of uploaded files if any.")
        .def("_format_single_file", format_single_file,
             "One line of the files section: the file name and its metadata in brackets.")
        .def("_format_files_section", format_files_section,
             "The files section for the given lines, or the empty string without lines.");
    c.build();
}

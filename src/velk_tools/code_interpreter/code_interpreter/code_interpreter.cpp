// velk_tools.code_interpreter.code_interpreter.code_interpreter: the deprecated
// abstract base of code interpreters and the system message that tells the
// model which uploaded files exist.
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// The class object, for the zero-argument `super()` of __init_subclass__.
PyObject *base_cls = nullptr;

// A (key, value) item of a mapping's items(), unpacked as `key, value = item`
// (an endless item stops at the third value).
std::pair<object, object> unpack_pair(handle item) { return unpack2(item); }

// The class keyword with which the library defines its own subclass: the
// deprecation concerns classes that users derive from the base, and the
// library's interpreter is the one that replaces it.
constexpr const char *kLibrarySubclass = "_library_subclass";

// __init_subclass__(cls, **kwargs)
object init_subclass(Args &a) {
    object cls = a[0];
    // a[1] is this call's own keyword dict.
    PyObject *own = nullptr;
    if (PyDict_PopString(a[1].ptr(), kLibrarySubclass, &own) < 0) throw_error();
    bool library = own != nullptr;
    Py_XDECREF(own);
    nb::handle super_t((PyObject *) &PySuper_Type);
    object next = super_t(nb::handle(base_cls), cls).attr("__init_subclass__");
    PyObject *r = PyObject_Call(next.ptr(), nb::tuple().ptr(), a[1].ptr());
    if (!r) throw_error();
    Py_DECREF(r);
    if (library) return nb::none();
    object text = g("_DEPRECATION_MESSAGE").attr("format")("name"_a = cls.attr("__name__"));
    // Level 1 is the line that defines the class, as stacklevel 2 is for a
    // hook written in Python.
    warn(g("DeprecationWarning"), str_of(text), 1);
    return nb::none();
}

Coro execute(Args) {
    raise(g("NotImplementedError"));
    co_return nb::none();
}

// _build_system_message(self, uploaded_files=None)
object build_system_message(Args &a) {
    object self = a[0], uploaded = a[1];
    if (!truthy(uploaded)) return g("_DEFAULT_SYSTEM_MESSAGE");
    nb::list lines;
    object format_single = self.attr("_format_single_file");
    for (handle item : uploaded) lines.append(format_single(item));
    object section = self.attr("_format_files_section")(lines);
    return g("_DEFAULT_SYSTEM_MESSAGE") + section;
}

// _format_single_file(self, file_item)
object format_single_file(Args &a) {
    object item = a[1];
    object filename = item.attr("get")("filename", "unknown");
    nb::list entries;
    object entry = nb::str("{}: {}");
    object key_name = nb::str("filename");
    for (handle kv : item.attr("items")()) {
        auto [key, value] = unpack_pair(kv);
        int same = PyObject_RichCompareBool(key.ptr(), key_name.ptr(), Py_EQ);
        if (same < 0) throw_error();
        if (same) continue;
        entries.append(entry.attr("format")(key, value));
    }
    if (entries.size() == 0) return nb::str("- {}").attr("format")(filename);
    return nb::str("- {} [{}]").attr("format")(filename, nb::str(", ").attr("join")(entries));
}

// _format_files_section(self, file_info)
object format_files_section(Args &a) {
    object lines = a[1];
    if (!truthy(lines)) return nb::str("");
    return g("_FILES_SECTION_TEMPLATE").attr("format")("file_list"_a = nb::str("\n").attr("join")(lines));
}

// Give a native function a return annotation, as `-> annotation` would.
void set_return_annotation(handle fn, handle annotation) {
    fn.attr("__annotations__")["return"] = annotation;
    fn.attr("__signature__") = fn.attr("__signature__").attr("replace")("return_annotation"_a = annotation);
}

} // namespace

VELK_MODULE(code_interpreter, "The deprecated base of code interpreters and the system message that lists "
                              "the uploaded files.") {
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

    ClassBuilder c("BaseCodeInterpreter", g("ABC"));
    c.doc("Deprecated abstract base of code interpreters; use SandboxCodeInterpreter.\n\n"
          "Builds the system message that lists the files uploaded for a request. Every class\n"
          "derived from it issues a DeprecationWarning when it is defined.")
        .classmethod("__init_subclass__", "cls, **kwargs: Any -> None", init_subclass,
                     "Warn that the new class derives from the deprecated base.")
        .def_async("execute", "self, message: str, files: list[Attachment] | None = None, **kwargs: Any", execute,
                   "Run the user's message with the given attachments.")
        .abstract("execute")
        .def("_build_system_message", "self, uploaded_files: list[dict[str, Any]] | None = None",
             build_system_message, "The default system message, followed by the list of uploaded files if any.")
        .def("_format_single_file", "self, file_item: dict[str, Any]", format_single_file,
             "One line of the files section: the file name and its metadata in brackets.")
        .def("_format_files_section", "self, file_info: list[str]", format_files_section,
             "The files section for the given lines, or the empty string without lines.");
    object cls = c.build();
    set_return_annotation(cls.attr("execute"),
                          g("tuple")[nb::make_tuple(g("str"), g("list")[g("ExecutionResult")])]);
    base_cls = cls.release().ptr();
}

// velk_tools.code_interpreter.errors: the stage-attributed error family of the
// sandbox, template and interpreter layers.
#include "velk/rt.hpp"

#include <memory>
#include <vector>

using namespace velk;

namespace {

// State of one walk of `_cause_chain`.
struct CauseWalk {
    // The exception whose cause the next step reads. It is set to None before each read, so a
    // raising __cause__ access leaves the walk ended.
    object current;
    // Keeping the yielded exceptions alive stops one from being freed and its address reused by
    // another, so the pointer comparison in the step stays a true identity test.
    std::vector<object> seen; // strong references: identities stay unique
    // A fresh object() per walk. iter compares step results to it by identity, so no real
    // exception can end the walk by accident.
    object sentinel;
    bool started = false; // once an exception was yielded, the next step reads its cause
};

object cause_chain(Params<"exc"> &a) {
    // The state is shared with the step lambda through the shared_ptr, so it lives as long as the
    // returned iterator does.
    auto walk = std::make_shared<CauseWalk>();
    walk->current = a["exc"_p];
    walk->sentinel = g("object")();
    // iter(step, sentinel): a lazy iterator that stops when step returns the
    // sentinel.
    // Like the generator's `current = current.__cause__` after its `yield`, the
    // cause of the exception last yielded is read when the next one is asked
    // for, so a cause attached in between is followed.
    object step = fn("_cause_chain_step", [walk](Params<""> &) -> object {
        // The first call yields exc itself; every later call first moves to the __cause__ of the
        // exception it yielded last.
        if (walk->started) {
            object prev = walk->current;
            // If reading __cause__ raises, current is still None, so the next call returns the
            // sentinel instead of retrying the failing read.
            walk->current = nb::none(); // a failing read ends the walk
            walk->current = prev.attr("__cause__");
        }
        walk->started = true;
        object cur = walk->current;
        // An invalid or None current ends the walk. For example, A caused by B, with B having no
        // cause, yields A, then B, then stops.
        if (!cur.is_valid() || cur.is_none()) return walk->sentinel;
        // A linear identity search over what was already yielded: a cycle A→B→A yields A and B,
        // then stops at the repeated A.
        for (auto &s : walk->seen)
            if (s.ptr() == cur.ptr()) return walk->sentinel;
        walk->seen.push_back(cur);
        return cur;
    }, "_cause_chain.<locals>._step");
    return g("iter")(step, walk->sentinel);
}

} // namespace

VELK_MODULE(errors,
    "Failure stages and the error family of the code sandboxes and interpreters.\n"
    "\n"
    "Every failure of a sandbox, template or interpreter operation is raised as a\n"
    "``CodeInterpreterError`` (a ``RuntimeError``) carrying the ``Stage`` of the sandbox's life\n"
    "at which it happened. Its subclasses name the layer: ``TemplateBuildError``,\n"
    "``SandboxStartError``, ``SandboxExecutionError``, ``SandboxTerminateError`` and\n"
    "``SandboxNotInitializedError``. The message is masked (registered secrets and\n"
    "credential-shaped text) when the error is built, and ``transient`` tells whether a retry\n"
    "may help by classifying the explicit cause chain (a ``TransientClassifier`` given at\n"
    "construction, or the base sandbox's transient-creation test). Errors pickle with their\n"
    "stage, classifier and cause.\n"
    "\n"
    "    raise SandboxStartError(\"sandbox creation failed\", stage=Stage.CREATE) from exc") {
    from_import("collections.abc", {"Callable"});
    from_import("enum", {"StrEnum"});
    from_import("velk_tools.code_interpreter.redaction", {"redact"});

    // Callable[[BaseException], bool]
    {
        nb::list params;
        params.append(g("BaseException"));
        // Builds Callable[[BaseException], bool] as a module alias. The argument types go in a
        // list and the return type follows it.
        set_global("TransientClassifier", g("Callable")[nb::make_tuple(params, g("bool"))]);
    }

    // StrEnum members compare equal to their lowercase values; Stage.CREATE == 'create'.
    make_enum("Stage", g("StrEnum"),
              {
                  {"SNAPSHOT_RESOLVE", nb::str("snapshot_resolve")},
                  {"CREATE", nb::str("create")},
                  {"GET_INFO", nb::str("get_info")},
                  {"EXECD_PROBE", nb::str("execd_probe")},
                  {"JUPYTER_PROBE", nb::str("jupyter_probe")},
                  {"INTERPRETER_INIT", nb::str("interpreter_init")},
                  {"SESSION_START", nb::str("session_start")},
                  {"PROCESS_START", nb::str("process_start")},
                  {"TEMPLATE_BUILD", nb::str("template_build")},
                  {"PACKAGE_INSTALL", nb::str("package_install")},
                  {"EXECUTION", nb::str("execution")},
                  {"TERMINATE", nb::str("terminate")},
                  {"DOWNLOAD", nb::str("download")},
                  {"NOT_INITIALIZED", nb::str("not_initialized")},
              },
              "The step of a sandbox's life at which a failure happened.");

    def("_cause_chain", cause_chain,
        "Yield `exc`, then each explicit cause beneath it, stopping at None or at a repeat.");

    def("_default_classifier", [](Params<"exc"> &a) -> object {
        // base_sandbox is imported on each classification, not at module import, so this module
        // loads without it.
        object base = nb::module_::import_("velk_tools.code_interpreter.code_sandbox.base_sandbox")
                          .attr("BaseSandbox");
        return base.attr("_is_transient_create_error")(a["exc"_p]);
    }, "Classify one exception with the base sandbox's transient-creation test.");

    ClassBuilder cie("CodeInterpreterError", g("RuntimeError"));
    cie.doc("A failure of a sandbox, template or interpreter operation, attributed to a stage.\n\n"
            "The message is masked when the error is built; `transient` tells whether a retry may help.")
        .field("stage", g("Stage"));
    cie.def("__init__",
            [](Params<"__class__; self, message: str, *, stage: 'Stage', "
                      "classifier: Callable[[BaseException], bool] | None = None -> None"> &a) -> object {
        const object &self = a["self"_p];
        // The message is masked before it reaches RuntimeError.__init__, so args and str(err) hold
        // only the masked text.
        object masked = g("redact")(a["message"_p]);
        super_of(a["__class__"_p], self).attr("__init__")(masked);
        self.attr("stage") = a["stage"_p];
        // Stored even when None; transient falls back to _default_classifier for any falsy value.
        self.attr("_classifier") = a["classifier"_p];
        return nb::none();
    });
    cie.property("transient", [](Params<"self -> bool"> &a) -> object {
            const object &self = a["self"_p];
            object classifier = self.attr("_classifier");
            if (!truthy(classifier)) classifier = g("_default_classifier");
            // The walk starts at the error itself and follows only __cause__ (raise ... from), not
            // __context__. The first exception the classifier accepts makes the error transient
            // and stops the walk.
            object chain = g("_cause_chain")(self);
            for (nb::handle exc : chain) {
                if (truthy(classifier(exc))) return nb::bool_(true);
            }
            return nb::bool_(false);
        }, "Whether a retry may help, i.e. some exception along the explicit cause chain is transient.")
        .def("__reduce__", [](Params<"self -> 'tuple[Any, ...]'"> &a) -> object {
            // Rebuilt without running __init__ again (the message is masked
            // already; the stage is keyword-only): the class and arguments,
            // then the attributes (stage, classifier) and the explicit cause,
            // which the transient verdict reads.
            const object &self = a["self"_p];
            // newargs is (cls, *self.args) for copyreg.__newobj__, which calls cls.__new__ and so
            // skips __init__. That keeps redact from running twice and avoids the keyword-only
            // stage.
            nb::list newargs;
            // This is the object's actual type, so a subclass unpickles as itself.
            newargs.append(nb::borrow((PyObject *) Py_TYPE(self.ptr())));
            // `args` and `__dict__` are read as Python reads `(cls, *self.args)`
            // and `dict(self.__dict__)`: a subclass may make them anything.
            for (object &arg : list_of(self.attr("args"))) newargs.append(arg);
            // dict(self.__dict__) is a shallow copy carrying stage and _classifier. A NULL return
            // means the call raised, and that error is rethrown.
            PyObject *copied = PyObject_CallOneArg((PyObject *) &PyDict_Type, self.attr("__dict__").ptr());
            if (!copied) throw_error();
            nb::dict state = nb::steal<nb::dict>(copied); // dict(...) always makes an exact dict
            // __cause__ and __suppress_context__ are not kept in __dict__, so they are added to
            // the state by hand. A lost cause would change transient after a round trip.
            object cause = self.attr("__cause__");
            if (!cause.is_none()) state["__cause__"] = cause;
            // Only a true flag is stored; a false one is left at its default.
            if (truthy(self.attr("__suppress_context__"))) state["__suppress_context__"] = nb::bool_(true);
            object newobj = nb::module_::import_("copyreg").attr("__newobj__");
            return nb::make_tuple(newobj, nb::tuple(newargs), state);
        }, "Pickle support: the error round-trips with its message, stage, classifier and cause.");
    // The subclasses below inherit __init__, transient and __reduce__ unchanged and differ only in
    // class and docstring.
    object cie_cls = cie.build();

    ClassBuilder("TemplateBuildError", cie_cls).doc("A template build or ensure failed.").build();
    ClassBuilder("SandboxStartError", cie_cls)
        .doc("A sandbox failed to start; the stage names the start step that failed.")
        .build();
    ClassBuilder("SandboxExecutionError", cie_cls)
        .doc("An upload, code or command execution, or the package installation failed after start.")
        .build();
    ClassBuilder("SandboxTerminateError", cie_cls)
        .doc("Teardown failed after every retry; the sandbox may still be alive.")
        .build();

    ClassBuilder nie("SandboxNotInitializedError", cie_cls);
    nie.doc("An operation was attempted before the sandbox was started.");
    // stage is forced to NOT_INITIALIZED; SandboxNotInitializedError(stage=Stage.CREATE) still
    // gets NOT_INITIALIZED.
    nie.def("__init__",
            [](Params<"__class__; self, message: str = 'Sandbox is not initialized', **kwargs: 'Any' -> None"> &a)
                -> object {
        nb::dict kwargs = nb::borrow<nb::dict>(a["kwargs"_p]);
        // The caller's stage is dropped before the fixed one is set. classifier and any other
        // keyword pass through to the base __init__.
        if (kwargs.contains("stage")) PyDict_DelItemString(kwargs.ptr(), "stage");
        kwargs["stage"] = g("Stage").attr("NOT_INITIALIZED");
        super_of(a["__class__"_p], a["self"_p]).attr("__init__")(a["message"_p], **kwargs);
        return nb::none();
    });
    nie.build();
}

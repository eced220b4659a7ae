// velk_tools.code_interpreter.sdk_log_masking: the log records of the
// OpenSandbox SDKs' loggers (`opensandbox`, `code_interpreter` and every
// logger below them, whenever made) reach filters and handlers masked,
// whatever handlers the application attaches or a logging configuration
// replaces.  The OpenSandbox back end and template builder import it.
//
// Two lines, each resting on what `logging` documents:
//
//   * The process's log record factory, `_SDK_RECORD_FACTORY`: it makes each
//     record through the factory it replaced and masks those of the two
//     families as they are made.  It holds as long as every factory set later
//     chains the one it replaces, as `logging` shows factories doing.
//   * `logging.Logger.handle`, documented as the method that handles the
//     records loggers make (and those unpickled from elsewhere), applying the
//     logger's filters, then the handlers': the module's `_sdk_masking_handle`
//     takes its place on the class and masks an SDK record before calling the
//     method it replaced (`_PREVIOUS_LOGGER_HANDLE`), so before any filter or
//     handler.  Every logger class that does not override `handle` (or whose
//     override calls the base's) goes through it.  It holds where the
//     factory does not: a factory set later that does not chain ours (a
//     `LogRecord` subclass, an instrumentation restoring the factory it saw),
//     and a logger class whose `makeRecord` builds its records without the
//     factory.  A filter could not do this: a logger's filters see only the
//     records made on that logger, not those its children propagate, and
//     handlers are the application's.
//
// A record is masked once, by the first line it meets: each masked record is
// noted in `_MASKED_SDK_RECORDS` (weakly, so the note goes with the record;
// nothing is added to the record itself, which formatters and exporters would
// show), and its message is merged with its arguments once.  Masking runs
// each filter of `_SDK_LOG_MASKS` in turn (the template builder puts its own
// first) on the record, whose message is then merged text.
//
// What a handler sees of a masked SDK record: the merged, masked message with
// `args` None; the traceback only as masked text (`exc_text`, `exc_info`
// None); the stack text masked.  Values given as `extra` are not masked.
// A record whose message cannot be merged goes on so that logging reports it
// ("--- Logging error ---") with its message and each argument masked.  When
// a mask fails, the record carries "[REDACTION FAILED]" and nothing else.
//
// Cost: every record of the process, of any logger, passes through both
// lines once this module is imported: about 0.5 µs per record where no SDK
// logger is involved (bench/bench_sdk_log_masking.py).
//
// Limits: a record that meets neither line reaches handlers as made (a logger
// class whose `handle` does not call `Logger.handle`, a record handed straight
// to a handler), and so does a method put on `Logger.handle` later that does
// not call the one it replaced.
//
// One masking per process: a later import of this module takes the earlier
// copy's place on both lines (what each chained, the masks list and the
// notes), so the earlier copy is freed.  Where something was chained above an
// earlier copy's factory or method, the later copy's goes above it and the
// earlier one lives as long as that chain; the two share the masks and notes
// taken from the other line, so each record is still masked once (were both
// lines chained over, a record would be masked twice, with the same result).
#include "velk/rt.hpp"

using namespace velk;
using namespace nb::literals;

namespace {

// Whether `name` is one of the two families' logger names.
bool sdk_logger_name(handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    for (handle family : {istr<"opensandbox">(), istr<"code_interpreter">()}) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(family.ptr());
        if (length < n) continue;
        Py_ssize_t match = PyUnicode_Tailmatch(name.ptr(), family.ptr(), 0, n, -1);
        if (match < 0) throw nb::python_error();
        if (match && (length == n || PyUnicode_ReadChar(name.ptr(), n) == '.')) return true;
    }
    return false;
}

// A record of `record`'s logger that carries `text` (and `exc_info`) through
// the masks: a plain LogRecord, made without the application's factories.
object new_carrier(handle record, handle text, handle exc_info) {
    return g("logging").attr("LogRecord")(getattr_or(record, istr<"name">(), nb::none()), 0, "", 0, text,
                                          nb::none(), exc_info);
}

// `text` masked as a record message of `record`'s logger: through each mask,
// on a record of its own. An object without a text form gives redact's
// fallback.
object masked_text(handle masks, handle record, handle value) {
    object text;
    try {
        text = str_text(value);
    } catch (nb::python_error &) {
        except_exception();
        return nb::str("[REDACTION FAILED]");
    }
    object carrier = new_carrier(record, text, nb::none());
    for_each(masks, [&](handle mask) { mask.attr("filter")(carrier); });
    return str_text(carrier.attr("msg"));
}

// A record whose message cannot be merged with its arguments: it goes on so
// that logging reports it when a handler formats it ("--- Logging error ---"),
// with its message, each argument (a mapping's keys and values) and its
// traceback masked. The message becomes an `_UnformattableMessage`, whose
// merge fails without the exception the logging call was made under as its
// context (logging's report would print that one in the clear).
void mask_unformattable(handle masks, handle record) {
    object args = record.attr("args");
    if (PyTuple_Check(args.ptr())) {
        nb::list parts;
        for_each(args, [&](handle arg) { parts.append(masked_text(masks, record, arg)); });
        args = nb::tuple(parts);
    } else if (isinstance_of(args, g("collections").attr("abc").attr("Mapping"))) {
        nb::dict parts;
        for (auto &[key, value] : items_of(args))
            parts[masked_text(masks, record, key)] = masked_text(masks, record, value);
        args = parts;
    } else if (!args.is_none()) {
        args = masked_text(masks, record, args);
    }
    object text;
    try {
        text = str_text(record.attr("msg"));
    } catch (nb::python_error &) {
        except_exception();
        text = nb::str("[REDACTION FAILED]");
    }
    object carrier = new_carrier(record, text, record.attr("exc_info"));
    for_each(masks, [&](handle mask) { mask.attr("filter")(carrier); });
    record.attr("msg") = g("_UnformattableMessage")(carrier.attr("msg"));
    record.attr("args") = args;
    record.attr("exc_info") = carrier.attr("exc_info");
    record.attr("exc_text") = carrier.attr("exc_text");
}

void mask_sdk_record(handle masks, handle record) {
    try {
        // The message is merged with its arguments once, here: an argument's
        // __str__ runs once, and the masks read the merged text.
        object message;
        try {
            message = record.attr("getMessage")();
        } catch (nb::python_error &) {
            except_exception();
        }
        // A traceback text rendered before the record reached us (by a factory
        // before ours, or by the process that sent the record); one from
        // exc_info replaces it below.
        object rendered = getattr_or(record, istr<"exc_text">(), nb::none());
        if (truthy(rendered)) record.attr("exc_text") = masked_text(masks, record, rendered);
        if (message.is_valid()) {
            record.attr("msg") = message;
            record.attr("args") = nb::none();
            for_each(masks, [&](handle mask) { mask.attr("filter")(record); });
        } else {
            mask_unformattable(masks, record);
        }
        object stack = getattr_or(record, istr<"stack_info">(), nb::none());
        if (truthy(stack)) record.attr("stack_info") = masked_text(masks, record, stack);
    } catch (nb::python_error &) {
        // Masking never aborts the SDK's operation, nor lets text through.
        except_exception();
        record.attr("msg") = nb::str("[REDACTION FAILED]");
        record.attr("args") = nb::none();
        record.attr("exc_info") = nb::none();
        record.attr("exc_text") = nb::none();
        record.attr("stack_info") = nb::none();
    }
}

// Whether `record` is noted in `masked` (a WeakSet); a record that cannot be
// noted (no weak reference, no hash) never is.
bool noted(handle masked, handle record) {
    try {
        return truthy(masked.attr("__contains__")(record));
    } catch (nb::python_error &) {
        except_exception();
        return false;
    }
}

// Masks `record` of an SDK logger unless it was masked already, and notes it.
void mask_once(handle masks, handle masked, handle record) {
    if (noted(masked, record)) return;
    mask_sdk_record(g("list")(masks), record);
    try {
        masked.attr("add")(record);
    } catch (nb::python_error &) {
        except_exception();
    }
}

// `text % args` on the plain text; a failure is raised on its own.
object unformattable_mod(Params<"self, args -> str"> &a) {
    nb::str plain = exact_str(a["self"_p], "the message");
    PyObject *merged = PyUnicode_Format(plain.ptr(), a["args"_p].ptr());
    if (merged) return nb::steal(merged);
    object err;
    try {
        throw_error();
    } catch (nb::python_error &) {
        err = except_exception();
    }
    raise_from(err, nb::none());
}

object sdk_record_factory_init(
    Params<"self, previous: Callable[..., logging.LogRecord], masks: list, masked: weakref.WeakSet -> None"> &a) {
    const object &self = a["self"_p];
    self.attr("previous") = a["previous"_p];
    self.attr("masks") = a["masks"_p];
    self.attr("masked") = a["masked"_p];
    return nb::none();
}

object sdk_record_factory_call(Params<"self, *args, **kwargs -> logging.LogRecord"> &a) {
    const object &self = a["self"_p];
    object record = call_kw(self.attr(istr<"previous">()), a["args"_p], a["kwargs"_p]);
    if (sdk_logger_name(getattr_or(record, istr<"name">(), nb::none())))
        mask_once(self.attr(istr<"masks">()), self.attr(istr<"masked">()), record);
    return record;
}

// logging.Logger.handle in this module's place: an SDK record masked first
// (unless the factory did), then the method it replaced.
object sdk_masking_handle(Params<"self, record: logging.LogRecord"> &a) {
    const object &record = a["record"_p];
    if (sdk_logger_name(getattr_or(record, istr<"name">(), nb::none())))
        mask_once(g("_SDK_LOG_MASKS"), g("_MASKED_SDK_RECORDS"), record);
    return vcall(g("_PREVIOUS_LOGGER_HANDLE"), {a["self"_p], record});
}

// Whether `named` (a class or a function) is `qualname` of a copy of this
// module: what an earlier import put in place.
bool of_a_copy(handle named, const char *qualname) {
    return getattr_or(named, "__module__", nb::none()).equal(g("__name__")) &&
           getattr_or(named, "__qualname__", nb::none()).equal(nb::str(qualname));
}

// Puts this copy's factory and method in place, in place of an earlier
// copy's (whose chained factory and method, masks and notes it takes over).
void install_masking() {
    object logging = g("logging");
    object logger_class = logging.attr("Logger");
    object factory = logging.attr("getLogRecordFactory")();
    object handle_method = getattr_or(logger_class, "handle", nb::none());
    object previous_factory = factory, previous_handle = handle_method;
    object masks = nb::none(), masked = nb::none();
    if (of_a_copy(type_of(factory), "_SdkRecordFactory")) {
        previous_factory = factory.attr("previous");
        masks = getattr_or(factory, "masks", nb::none());
        masked = getattr_or(factory, "masked", nb::none());
    }
    if (of_a_copy(handle_method, "_sdk_masking_handle")) {
        previous_handle = handle_method.attr("__wrapped__");
        if (masks.is_none()) masks = getattr_or(handle_method, "masks", nb::none());
        if (masked.is_none()) masked = getattr_or(handle_method, "masked", nb::none());
    }
    if (masks.is_none()) {
        masks = nb::list();
        masks.attr("append")(g("_REDACTING_FILTER"));
    }
    if (masked.is_none()) masked = g("weakref").attr("WeakSet")();
    set_global("_SDK_LOG_MASKS", masks);
    set_global("_MASKED_SDK_RECORDS", masked);
    set_global("_PREVIOUS_LOGGER_HANDLE", previous_handle);
    object hook = g("_sdk_masking_handle");
    hook.attr("__wrapped__") = previous_handle;
    hook.attr("masks") = masks;
    hook.attr("masked") = masked;
    object new_factory = g("_SdkRecordFactory")(previous_factory, masks, masked);
    set_global("_SDK_RECORD_FACTORY", new_factory);
    logging.attr("setLogRecordFactory")(new_factory);
    nb::setattr(logger_class, "handle", hook);
}

} // namespace

VELK_MODULE(sdk_log_masking,
    "Masking of the OpenSandbox SDKs' log records.\n"
    "\n"
    "Every record of the ``opensandbox`` and ``code_interpreter`` loggers and those below them\n"
    "reaches filters and handlers masked (registered secrets and credential-shaped text), whatever\n"
    "the application's logging setup: the process's log record factory masks it as it is made, and\n"
    "``logging.Logger.handle`` masks what the factory did not (a factory set later that does not\n"
    "chain the one it replaced, a logger class whose ``makeRecord`` bypasses the factory), each\n"
    "record once. A masked SDK record has its merged message and no ``args``, and its traceback only\n"
    "as text. Every record of the process pays about 0.5 µs once this module is imported.") {
    import("collections.abc");
    import("logging");
    import("weakref");
    from_import("collections.abc", {"Callable"});
    from_import("velk_tools.code_interpreter.redaction", {"_REDACTING_FILTER"});
    {
        ClassBuilder f("_SdkRecordFactory");
        f.doc("The log record factory that masks, in place, the records of the OpenSandbox SDKs' loggers\n"
              "(``opensandbox``, ``code_interpreter`` and those below them) through each of ``masks``,\n"
              "noting each in ``masked``; every record is made by ``previous``, the factory it replaced.")
            .def("__init__", sdk_record_factory_init, "Chain ``previous``; mask through ``masks``, noting in ``masked``.")
            .def("__call__", sdk_record_factory_call, "A record made by ``previous``; one of the SDKs' masked.");
        f.build();
        ClassBuilder m("_UnformattableMessage", g("str"));
        m.doc("The masked message of an SDK record that could not be merged with its arguments.")
            .def("__str__", [](Params<"self -> str"> &a) -> object { return a["self"_p]; }, "Itself.")
            .def("__mod__", unformattable_mod, "The merge of the plain text; a failure raised on its own.");
        m.build();
    }
    def("_sdk_masking_handle", sdk_masking_handle,
        "``logging.Logger.handle`` once this module is imported: a record of the OpenSandbox SDKs'\n"
        "loggers not masked yet is masked, then handled by the method this one replaced.");
    install_masking();
}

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
// noted in `_MASKED_SDK_RECORDS` by identity (under its `id()`, whatever its
// class makes of equality and hashing; weakly, so the note goes with the
// record; nothing is added to the record itself, which formatters and exporters
// would show), and its message is merged with its arguments once. Masking runs
// each filter of `_SDK_LOG_MASKS` in turn (the template builder puts its own
// first) on the record, whose message is then merged text.
//
// What a handler sees of a masked SDK record: the merged, masked message with
// `args` None; the traceback only as masked text (`exc_text`, `exc_info`
// None); the stack text masked.  Values given as `extra` are not masked.
// A record whose message cannot be merged with its arguments (their merge,
// `msg % args` as logging does it, raised) goes on so that logging reports it
// ("--- Logging error ---"): its merge raises the failure again, with its
// text masked when `%` raised it on its own (not enough arguments, a bad
// format character) and it tells nothing that masking hid in the message (a
// key or a format character in a credential), else by its type alone (one
// raised converting an argument may quote the value: `failure_of`); its
// message is shown masked and its arguments by their number and types, with
// no value (`arguments_shown`): a value may be a credential only in its
// context ("password=%s"), and the masked message cannot tell where it would
// have read.  When a mask fails, the record carries "[REDACTION FAILED]" and
// nothing else.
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
// notes), so the earlier copy is freed.  It knows the earlier copy's factory
// and method by identity (the objects that copy's globals bind), never by
// names, which a wrapper made with functools.wraps copies.  Where something
// was chained above an earlier copy's factory or method (an application's
// factory or wrapper), it stays: the later copy's goes above it and the
// earlier one lives as long as that chain.  The two share the masks and notes
// (taken from the other line, or from the earlier method found below the
// wrappers' `__wrapped__`), so each record is still masked once (were both
// lines chained over, a record would be masked twice, with the same result).
#include "velk/rt.hpp"

#include <string>

using namespace velk;
using namespace nb::literals;

namespace {

// Whether `name` is one of the two families' logger names: `opensandbox` or
// `code_interpreter`, or a name below one of them (after a dot).  A name that
// only begins like one (`opensandboxer`, `opensandbox-cli`,
// `code_interpreter2.x`) is an application's.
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

// `value`'s text, or redact's fallback for an object without one.
object text_or_failed(handle value) {
    try {
        return str_text(value);
    } catch (nb::python_error &) {
        except_exception();
        return nb::str("[REDACTION FAILED]");
    }
}

// `text` masked as a record message of `record`'s logger: through each mask,
// on a record of its own. An object without a text form gives redact's
// fallback.
object masked_text(handle masks, handle record, handle value) {
    object carrier = new_carrier(record, text_or_failed(value), nb::none());
    for_each(masks, [&](handle mask) { mask.attr("filter")(carrier); });
    return str_text(carrier.attr("msg"));
}

// The name of `value`'s type, as the arguments of an unmergeable record are
// shown.
object type_text(handle value) { return text_or_failed(getattr_or(type_of(value), "__qualname__", nb::none())); }

// The arguments of a record whose message cannot be merged, as logging's
// report shows them ("Arguments: ..."): how many and of which types, never a
// value (a value may be a credential only where the message would have read
// it); a mapping by its type and size alone, its keys being values too.
object arguments_shown(handle masks, handle record, handle args) {
    object shown;
    if (args.is_none()) {
        shown = nb::str("<no arguments>");
    } else if (isinstance_of(args, g("collections").attr("abc").attr("Mapping"))) {
        Py_ssize_t n = PyObject_Size(args.ptr());
        if (n < 0) throw_error();
        shown = text({"<a ", type_text(args), " of ", std::to_string(n), n == 1 ? " item" : " items", ", not shown>"});
    } else if (PyTuple_Check(args.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        nb::list types;
        for_each(args, [&](handle arg) { types.append(type_text(arg)); });
        shown = n == 0 ? object(nb::str("<no arguments>"))
                       : object(text({"<", std::to_string(n), n == 1 ? " argument" : " arguments", ", not shown: ",
                                      nb::str(", ").attr("join")(types), ">"}));
    } else {
        shown = text({"<1 argument, not shown: ", type_text(args), ">"});
    }
    return g("_UnformattableArguments")(masked_text(masks, record, shown));
}

// The texts of the failures the merge `msg % args` raises on its own (those
// of Python 3.13): the message's format does not fit its arguments (their
// number, a format character, a `*`, a mapping), an argument is of a type its
// field does not take, or a number of Python's own has no form for its field.
// Each holds fixed text, a character of the message and its index (`code`,
// `index`), numbers, or (`type`) the name of an argument's type, which the
// report shows anyway: never an argument's value.
constexpr const char merge_failure_form[] =
    R"(not enough arguments for format string)"
    R"(|not all arguments converted during string formatting)"
    R"(|format requires a mapping)"
    R"(|incomplete format(?: key)?)"
    R"(|\* wants int)"
    R"(|(?:width|precision) too big)"
    R"(|unsupported format character '[ -~]' \((?P<code>0x[0-9a-f]+)\) at index (?P<index>[0-9]+))"
    R"(|%c arg not in range\(0x110000\))"
    R"(|%c requires int or char)"
    R"(|Python int too large to convert to C ssize_t)"
    R"(|int too large to convert to float)"
    R"(|cannot convert float (?:NaN|infinity) to integer)"
    R"(|Exceeds the limit \([0-9]+ digits\) for integer string conversion; )"
    R"(use sys\.set_int_max_str_digits\(\) to increase the limit)"
    R"(|(?:%[diouxX] format: (?:a real number|an integer) is required|must be real number), not (?P<type>.+))";

// Whether `name` is how `%` names the type of an argument of `args` (an item
// of a tuple; else `args` itself and, of a dict, each value): the type's
// `tp_name`, or its first 50 or 200 characters, as `%`'s messages cut it.
bool names_argument_type(handle name, handle args) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    auto named = [&](handle value) {
        object full = nb::str(Py_TYPE(value.ptr())->tp_name);
        if (full.equal(name)) return true;
        Py_ssize_t match = (n == 50 || n == 200) ? PyUnicode_Tailmatch(full.ptr(), name.ptr(), 0, n, -1) : 0;
        if (match < 0) throw_error();
        return match == 1;
    };
    if (PyTuple_Check(args.ptr())) {
        for (handle arg : nb::borrow<nb::tuple>(args))
            if (named(arg)) return true;
        return false;
    }
    if (named(args)) return true;
    if (!PyDict_CheckExact(args.ptr())) return false;
    object values = nb::steal(PyDict_Values(args.ptr()));
    if (!values.is_valid()) throw_error();
    for (handle value : nb::borrow<nb::list>(values))
        if (named(value)) return true;
    return false;
}

// Whether `needle` is in `haystack`, both str.
bool contains(handle haystack, handle needle) {
    int found = PyUnicode_Contains(haystack.ptr(), needle.ptr());
    if (found < 0) throw_error();
    return found == 1;
}

// Where in `message` the character `%` named (by its code `code` and its
// index `index`, numbers as `%` wrote them) is, or -1 where `message` has no
// such character there (`%` read another text).
Py_ssize_t character_at(handle message, handle index, handle code) {
    Py_ssize_t at = PyLong_AsSsize_t(g("int")(index).ptr());
    if (at == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error();
        PyErr_Clear();
        return -1;
    }
    if (at >= PyUnicode_GET_LENGTH(message.ptr())) return -1;
    return g("int")(code, 16).equal(nb::int_(PyUnicode_ReadChar(message.ptr(), at))) ? at : -1;
}

// Whether `masked` begins with the first `n` characters of `message`.
bool begins_with(handle masked, handle message, Py_ssize_t n) {
    object head = nb::steal(PyUnicode_Substring(message.ptr(), 0, n));
    if (!head.is_valid()) throw_error();
    int match = PyUnicode_Tailmatch(masked.ptr(), head.ptr(), 0, n, -1);
    if (match < 0) throw_error();
    return match == 1;
}

// What `err`, of a class `%` raises (exactly), is of the merge of `message`
// (shown as `masked`) with `args`: `alien` when its text is not one of `%`'s
// own; `told` when it is one and tells nothing the masked message hides; else
// `hidden`.  `%`'s own are those of `merge_failure_form` (where it names a
// type, an argument's; where it names a character, one the message has there)
// and a KeyError of a key the message names.  Of these, a key is told where
// the masked message shows it as a key (`%(key)`), a format character where
// the masked message shows the message unchanged up to it (its index counts
// the characters before it, masked ones too).
enum class OwnFailure { alien, told, hidden };

OwnFailure merge_own_failure(handle err, handle message, handle masked, handle args) {
    object said = getattr_or(err, "args", nb::none());
    if (!PyTuple_CheckExact(said.ptr()) || PyTuple_GET_SIZE(said.ptr()) != 1) return OwnFailure::alien;
    handle text_said = PyTuple_GET_ITEM(said.ptr(), 0);
    if (!PyUnicode_CheckExact(text_said.ptr())) return OwnFailure::alien;
    if (type_of(err).is(g("KeyError"))) {
        object key = text({"%(", text_said, ")"});
        if (!contains(message, key)) return OwnFailure::alien;
        return contains(masked, key) ? OwnFailure::told : OwnFailure::hidden;
    }
    object match = g("_MERGE_FAILURE_FORM").attr("fullmatch")(text_said);
    if (match.is_none()) return OwnFailure::alien;
    object type = match.attr("group")("type"), index = match.attr("group")("index");
    if (!type.is_none() && !names_argument_type(type, args)) return OwnFailure::alien;
    if (index.is_none()) return OwnFailure::told;
    Py_ssize_t at = character_at(message, index, match.attr("group")("code"));
    if (at < 0) return OwnFailure::alien;
    return begins_with(masked, message, at + 1) ? OwnFailure::told : OwnFailure::hidden;
}

// Where the failure `err` of a record's merge was raised, by its traceback.
// The merge runs in the frame of logging's `LogRecord.getMessage` (the first
// one), which converts the message and merges it with `%`, so that anything
// else raised there or below (in Python code it called) comes from a
// conversion of the message or an argument: `__str__`, `__repr__`,
// `__index__`, `__int__`, `__float__`, a mapping's `__getitem__`.  Without
// that frame, a record class merges on its own, in the frame of its
// `getMessage` (the first).
struct Raised {
    bool by_logging = false; // in or below logging's merge
    bool below = true;       // below the merge's frame, or with no frame at all
};

Raised where_raised(handle err) {
    object merge = getattr_or(getattr_or(g("logging").attr("LogRecord"), "getMessage", nb::none()), "__code__",
                              nb::none());
    object traceback = traceback_of(err);
    PyObject *first = traceback.ptr();
    if (!PyTraceBack_Check(first)) return {};
    for (PyObject *entry = first; entry && PyTraceBack_Check(entry);
         entry = (PyObject *) ((PyTracebackObject *) entry)->tb_next) {
        PyFrameObject *frame = ((PyTracebackObject *) entry)->tb_frame;
        object code = nb::steal((PyObject *) (frame ? PyFrame_GetCode(frame) : nullptr));
        if (code.is_valid() && code.is(merge)) return {true, ((PyTracebackObject *) entry)->tb_next != nullptr};
    }
    return {false, ((PyTracebackObject *) first)->tb_next != nullptr};
}

// What the merge of an unmergeable record raised (`err`), as
// `_UnformattableMessage` raises it again: `(class, arguments)`.  A failure of
// the merge on its own (raised in the merge's frame, of a class and a text `%`
// raises: `merge_own_failure`) keeps its class, and its text, masked, where
// that text tells nothing the masked message `masked` hides: it holds no
// argument's value, but may hold a key or a format character of the message,
// and where that is in a masked part (a credential with `%(` or `%` in it),
// masked alone it would not be recognised; such a failure is shown by its type
// alone.  So is any other, its text never: one raised converting an argument
// or the message (`message_failed`: its text cannot be made) may quote the
// value converted, which is a credential perhaps only where the message would
// have read it ("password=%s"); so may one of a conversion in C code, raised
// in the merge's frame, or one of a record class's own merge.  Its class stays
// when `%` raises that class too, else it becomes a TypeError naming it.
object failure_of(handle masks, handle record, handle err, handle message, handle masked, bool message_failed) {
    object cls = type_of(err);
    bool kept_class = false;
    for (const char *name : {"TypeError", "ValueError", "KeyError", "OverflowError"}) kept_class |= cls.is(g(name));
    Raised raised = where_raised(err);
    OwnFailure own = kept_class && !message_failed && !raised.below
                         ? merge_own_failure(err, message, masked, record.attr("args"))
                         : OwnFailure::alien;
    if (own == OwnFailure::told)
        return nb::make_tuple(cls, nb::make_tuple(masked_text(masks, record, err.attr("args")[0])));
    const char *where = own == OwnFailure::hidden ? "by the format of the message"
                        : message_failed          ? "converting the message"
                        : raised.by_logging       ? "converting an argument"
                                                  : "merging the message with its arguments";
    const char *why = own == OwnFailure::hidden ? ", its text not shown: it tells of a masked part>"
                                                : ", its text not shown>";
    object shown = kept_class ? text({"<raised ", where, why})
                              : text({"<", g("qualified_type")(err), " raised ", where, why});
    return nb::make_tuple(kept_class ? cls : g("TypeError"), nb::make_tuple(masked_text(masks, record, shown)));
}

// A record whose message cannot be merged with its arguments (`error` is what
// the merge raised): it goes on so that logging reports it when a handler
// formats it ("--- Logging error ---"), with its message masked, its
// arguments shown without their values (`arguments_shown`) and its traceback
// only as masked text.  The message becomes an `_UnformattableMessage`, whose
// merge raises `error` again, masked (`failure_of`): the merge failed on the
// record's own message and arguments, and what masking did to the message
// cannot make it succeed.  A record masked so already (one unpickled from
// elsewhere) keeps its message's failure and its arguments' text.
void mask_unformattable(handle masks, handle record, handle error) {
    object msg = record.attr("msg"), args = record.attr("args");
    object msg_text;
    bool message_failed = false;
    try {
        msg_text = str_text(msg);
    } catch (nb::python_error &) {
        except_exception();
        msg_text = nb::str("[REDACTION FAILED]");
        message_failed = true;
    }
    object carrier = new_carrier(record, msg_text, record.attr("exc_info"));
    for_each(masks, [&](handle mask) { mask.attr("filter")(carrier); });
    object masked = str_text(carrier.attr("msg"));
    bool done = isinstance_of(msg, g("_UnformattableMessage")) && isinstance_of(args, g("_UnformattableArguments"));
    object failure = done ? getattr_or(msg, "failure", nb::none())
                          : failure_of(masks, record, error, msg_text, masked, message_failed);
    object shown = done ? args : arguments_shown(masks, record, args);
    object message = g("_UnformattableMessage")(masked);
    message.attr("failure") = failure;
    record.attr("msg") = message;
    record.attr("args") = shown;
    record.attr("exc_info") = carrier.attr("exc_info");
    record.attr("exc_text") = carrier.attr("exc_text");
}

void mask_sdk_record(handle masks, handle record) {
    try {
        // The message is merged with its arguments once, here: an argument's
        // __str__ runs once, and the masks read the merged text.
        object message, failed;
        try {
            message = record.attr("getMessage")();
        } catch (nb::python_error &) {
            failed = except_exception();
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
            mask_unformattable(masks, record, failed);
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

// Whether `record` is noted in `masked`, a WeakValueDictionary of the
// records masked, by `id()`: a note goes by identity (a record class may make
// its records equal, or unhashable) and goes with its record.
bool noted(handle masked, handle record) {
    try {
        object key = nb::steal(PyLong_FromVoidPtr(record.ptr()));
        if (!key.is_valid()) throw_error();
        return masked.attr("get")(key).ptr() == record.ptr();
    } catch (nb::python_error &) {
        except_exception();
        return false;
    }
}

// Masks `record` of an SDK logger unless it was masked already, and notes it
// (a record that cannot be weakly referenced is not, and is masked again
// where the other line meets it, to the same text).
void mask_once(handle masks, handle masked, handle record) {
    if (noted(masked, record)) return;
    mask_sdk_record(g("list")(masks), record);
    try {
        object key = nb::steal(PyLong_FromVoidPtr(record.ptr()));
        if (!key.is_valid()) throw_error();
        masked[key] = record;
    } catch (nb::python_error &) {
        except_exception();
    }
}

// The merge of an unmergeable record's message: it raises what the merge of
// the record's own message and arguments raised (its `failure`, a class and
// its masked arguments), from None: the exception the logging call was made
// under is not its context (logging's report would print that one in the
// clear).
object unformattable_mod(Params<"self, args -> str"> &a) {
    object failure = getattr_or(a["self"_p], "failure", nb::none());
    object err;
    if (PyTuple_CheckExact(failure.ptr()) && PyTuple_GET_SIZE(failure.ptr()) == 2) {
        handle cls = PyTuple_GET_ITEM(failure.ptr(), 0), args = PyTuple_GET_ITEM(failure.ptr(), 1);
        for (const char *name : {"TypeError", "ValueError", "KeyError", "OverflowError"})
            if (cls.is(g(name)) && PyTuple_CheckExact(args.ptr())) err = cls(*args);
    }
    if (!err.is_valid()) err = g("TypeError")("the message cannot be merged with its arguments");
    raise_from(err, nb::none());
}

object sdk_record_factory_init(Params<"self, previous: Callable[..., logging.LogRecord], masks: list, "
                                      "masked: weakref.WeakValueDictionary -> None"> &a) {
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

// The globals of the copy of this module that made `function`, when it is a
// native function of one (its `__globals__` name this module): else empty.
object copy_globals(handle function) {
    if (!function.is_valid() || type_of(function).ptr() != type_of(g("_sdk_masking_handle")).ptr()) return {};
    object globals = getattr_or(function, "__globals__", nb::none());
    if (!PyDict_Check(globals.ptr())) return {};
    PyObject *name = nullptr;
    if (PyDict_GetItemRef(globals.ptr(), istr<"__name__">().ptr(), &name) < 0) throw_error();
    object held = nb::steal(name);
    if (!held.is_valid() || !held.equal(g("__name__"))) return {};
    return globals;
}

// `name` of the copy's globals `globals`, if it is `value` itself.
bool bound_there(handle globals, const char *name, handle value) {
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(globals.ptr(), name, &found) < 0) throw_error();
    object held = nb::steal(found);
    return held.ptr() == value.ptr();
}

// The globals of the copy of this module whose `Logger.handle` hook
// `candidate` is, else empty.  Identity, not names: a wrapper made with
// functools.wraps copies the hook's names and attributes (`__module__`,
// `__qualname__`, `__wrapped__`, even `__globals__` into its `__dict__`), and
// is an application's, to be kept.
object hook_globals(handle candidate) {
    object globals = copy_globals(candidate);
    if (globals.is_valid() && bound_there(globals, "_sdk_masking_handle", candidate)) return globals;
    return {};
}

// Whether `factory` is an `_SdkRecordFactory` of a copy of this module (its
// class itself, not a subclass or a namesake).
bool own_factory(handle factory) {
    object cls = type_of(factory);
    object globals = copy_globals(getattr_or(cls, "__call__", nb::none()));
    return globals.is_valid() && bound_there(globals, "_SdkRecordFactory", cls);
}

// Puts this copy's factory and method in place, in place of an earlier
// copy's (whose chained factory and method, masks and notes it takes over).
// An earlier copy's method under something of an application's (a wrapper of
// `Logger.handle`) stays where it is, and this copy's goes above all of it;
// the two share the masks and notes.
void install_masking() {
    object logging = g("logging");
    object logger_class = logging.attr("Logger");
    object factory = logging.attr("getLogRecordFactory")();
    object handle_method = getattr_or(logger_class, "handle", nb::none());
    object previous_factory = factory, previous_handle = handle_method;
    object masks = nb::none(), masked = nb::none();
    if (own_factory(factory)) {
        previous_factory = factory.attr("previous");
        masks = getattr_or(factory, "masks", nb::none());
        masked = getattr_or(factory, "masked", nb::none());
    }
    object earlier = hook_globals(handle_method);
    if (earlier.is_valid()) previous_handle = earlier["_PREVIOUS_LOGGER_HANDLE"];
    // An earlier copy's hook in place or below wrappers (each `__wrapped__`
    // of the next): its masks and notes, when the factory gave none.
    object below = handle_method;
    for (int depth = 0; masks.is_none() && below.is_valid() && !below.is_none() && depth < 100; depth++) {
        object globals = hook_globals(below);
        if (globals.is_valid()) {
            masks = globals["_SDK_LOG_MASKS"];
            masked = globals["_MASKED_SDK_RECORDS"];
            break;
        }
        below = getattr_or(below, "__wrapped__", nb::none());
    }
    if (masks.is_none()) {
        masks = nb::list();
        masks.attr("append")(g("_REDACTING_FILTER"));
    }
    if (masked.is_none()) masked = g("weakref").attr("WeakValueDictionary")();
    set_global("_SDK_LOG_MASKS", masks);
    set_global("_MASKED_SDK_RECORDS", masked);
    set_global("_PREVIOUS_LOGGER_HANDLE", previous_handle);
    object hook = g("_sdk_masking_handle");
    hook.attr("__wrapped__") = previous_handle;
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
    import("re");
    import("weakref");
    from_import("collections.abc", {"Callable"});
    from_import("velk_tools.code_interpreter.redaction", {"_REDACTING_FILTER", "qualified_type"});
    set_global("_MERGE_FAILURE_FORM", g("re").attr("compile")(merge_failure_form));
    {
        ClassBuilder f("_SdkRecordFactory");
        f.doc("The log record factory that masks, in place, the records of the OpenSandbox SDKs' loggers\n"
              "(``opensandbox``, ``code_interpreter`` and those below them) through each of ``masks``,\n"
              "noting each in ``masked``; every record is made by ``previous``, the factory it replaced.")
            .def("__init__", sdk_record_factory_init, "Chain ``previous``; mask through ``masks``, noting in ``masked``.")
            .def("__call__", sdk_record_factory_call, "A record made by ``previous``; one of the SDKs' masked.");
        f.build();
        ClassBuilder m("_UnformattableMessage", g("str"));
        m.doc("The masked message of an SDK record that could not be merged with its arguments; ``failure``\n"
              "holds what the merge raised, a class and its arguments: its text masked when ``%`` raised it on\n"
              "its own and it tells nothing the masked message hides, else its type alone.")
            .def("__str__", [](Params<"self -> str"> &a) -> object { return a["self"_p]; }, "Itself.")
            .def("__mod__", unformattable_mod, "Raises ``failure`` again, on its own: the merge failed.");
        m.build();
        ClassBuilder r("_UnformattableArguments", g("str"));
        r.doc("The arguments of an SDK record whose message could not be merged with them: their number and\n"
              "types, no value.");
        r.build();
    }
    def("_sdk_masking_handle", sdk_masking_handle,
        "``logging.Logger.handle`` once this module is imported: a record of the OpenSandbox SDKs'\n"
        "loggers not masked yet is masked, then handled by the method this one replaced.");
    install_masking();
}

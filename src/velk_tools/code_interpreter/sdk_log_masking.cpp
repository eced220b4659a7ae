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
// A record whose message cannot be merged goes on so that logging reports it
// ("--- Logging error ---") with its message masked and its arguments masked
// as they read in the message (`masked_arguments`): a value that is a
// credential only in its context is not shown.  When a mask fails, the record
// carries "[REDACTION FAILED]" and nothing else.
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

#include <cstring>
#include <vector>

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

// Two texts built piece by piece: `raw`, and `alone` with each piece masked
// on its own.  `forced` says that only the reading masked as a whole may be
// shown, `withheld` that not even that (an argument read in two places).
struct Reading {
    nb::list raw, alone;
    bool forced = false, withheld = false;
    void literal(handle masks, handle record, handle text) {
        raw.append(text);
        alone.append(masked_text(masks, record, text));
    }
    void argument(handle masks, handle record, handle value) {
        raw.append(text_or_failed(value));
        alone.append(masked_text(masks, record, value));
    }
};

bool has_char(const char *set, Py_UCS4 c) { return c < 128 && c && std::strchr(set, (int) c); }

// A mapping's item as a mapping shows it, `'key': 'value'`: its raw text,
// and the same with key and value each masked on its own.
std::pair<object, object> item_texts(handle masks, handle record, handle key, handle value) {
    object raw = text({"'", text_or_failed(key), "': '", text_or_failed(value), "'"});
    object alone = text({"'", masked_text(masks, record, key), "': '", masked_text(masks, record, value), "'"});
    return {raw, alone};
}

// Where `record`'s arguments would read had its message merged: the
// message's text with each conversion replaced by the text of the argument
// it takes (whatever its type: `%d` of a str reads the str), a conversion
// with no argument left as written, then every argument no conversion took,
// each after a space, or every item of a mapping no conversion took, as a
// mapping shows it (`'key': 'value'`, its key giving the value its context).
// A mapping's value that is a credential by its key alone reads as that item
// masked, wherever it reads.
Reading reading_of(handle masks, handle record, handle args) {
    Reading r;
    object message = text_or_failed(record.attr("msg"));
    bool mapping = isinstance_of(args, g("collections").attr("abc").attr("Mapping"));
    std::vector<object> positional;
    nb::dict by_key; // a mapping's keys whose item masks as a whole: that text
    nb::set taken;   // the keys conversions took
    if (PyTuple_Check(args.ptr())) positional = list_of(args);
    else if (mapping) {
        for (auto &[key, value] : items_of(args)) {
            auto [raw, alone] = item_texts(masks, record, key, value);
            object whole = masked_text(masks, record, raw);
            if (!whole.equal(alone)) {
                by_key[key] = whole;
                r.forced = true;
            }
        }
    } else if (!args.is_none()) positional.push_back(nb::borrow(args));
    size_t next = 0;
    PyObject *m = message.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(m), start = 0, i = 0;
    auto cut = [&](Py_ssize_t from, Py_ssize_t to) { return nb::steal(PyUnicode_Substring(m, from, to)); };
    auto flush = [&](Py_ssize_t to) {
        if (to > start) r.literal(masks, record, cut(start, to));
    };
    while (i < n) {
        if (PyUnicode_READ_CHAR(m, i) != '%') {
            i++;
            continue;
        }
        Py_ssize_t at = i++;
        if (i < n && PyUnicode_READ_CHAR(m, i) == '%') {
            flush(at);
            r.literal(masks, record, nb::str("%"));
            start = ++i;
            continue;
        }
        object key;
        if (i < n && PyUnicode_READ_CHAR(m, i) == '(') {
            Py_ssize_t depth = 1, j = i + 1;
            for (; j < n && depth; j++) {
                Py_UCS4 c = PyUnicode_READ_CHAR(m, j);
                depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            }
            if (depth) break; // the rest reads as written
            key = cut(i + 1, j - 1);
            i = j;
        }
        int stars = 0;
        while (i < n && has_char("#0+- ", PyUnicode_READ_CHAR(m, i))) i++;
        for (int part = 0; part < 2 && i < n; part++) {
            if (part == 1) {
                if (PyUnicode_READ_CHAR(m, i) != '.') break;
                i++;
            }
            if (i < n && PyUnicode_READ_CHAR(m, i) == '*') {
                stars++;
                i++;
            }
            while (i < n && has_char("0123456789", PyUnicode_READ_CHAR(m, i))) i++;
        }
        if (i < n && has_char("hlL", PyUnicode_READ_CHAR(m, i))) i++;
        if (i >= n) break;
        i++; // the conversion character
        flush(at);
        start = i;
        if (key.is_valid() && mapping) {
            object value;
            try {
                value = args[key];
            } catch (nb::python_error &) {
                except_exception();
            }
            if (!value.is_valid()) {
                r.literal(masks, record, cut(at, i));
                continue;
            }
            if (PySet_Contains(taken.ptr(), key.ptr()) == 1) r.withheld = true;
            taken.add(key);
            PyObject *whole = nullptr;
            if (PyDict_GetItemRef(by_key.ptr(), key.ptr(), &whole) < 0) throw_error();
            if (whole) r.literal(masks, record, nb::steal(whole));
            else r.argument(masks, record, value);
            continue;
        }
        if (!key.is_valid() && !mapping) {
            for (; stars > 0 && next < positional.size(); stars--) r.argument(masks, record, positional[next++]);
            if (next < positional.size()) {
                r.argument(masks, record, positional[next++]);
                continue;
            }
        }
        r.literal(masks, record, cut(at, i));
    }
    flush(n);
    for (; next < positional.size(); next++) {
        r.literal(masks, record, nb::str(" "));
        r.argument(masks, record, positional[next]);
    }
    if (mapping) {
        for (auto &[key, value] : items_of(args)) {
            int found = PySet_Contains(taken.ptr(), key.ptr());
            if (found < 0) throw_error();
            if (found) continue;
            r.literal(masks, record, nb::str(" "));
            PyObject *whole = nullptr;
            if (PyDict_GetItemRef(by_key.ptr(), key.ptr(), &whole) < 0) throw_error();
            if (whole) {
                r.literal(masks, record, nb::steal(whole));
            } else {
                auto [raw, alone] = item_texts(masks, record, key, value);
                r.raw.append(raw);
                r.alone.append(alone);
            }
        }
    }
    return r;
}

// The arguments of a record whose message cannot be merged, as logging's
// report shows them ("Arguments: ..."): each masked on its own (a mapping's
// keys and values) where that masks all that masking them where they would
// read in the message does (`reading_of`), and otherwise that reading
// masked as a whole, so that a value that is a credential only in its
// context ("password=%s") is never shown in the clear; nothing of them when
// the message reads one argument in two places.  The last two forms are an
// `_UnformattableArguments`, which holds, for the message's merge to fail as
// the record's did, only the arguments' number and keys (masked).
object masked_arguments(handle masks, handle record, handle args) {
    Reading r = reading_of(masks, record, args);
    object empty = nb::str("");
    object merged = masked_text(masks, record, empty.attr("join")(r.raw));
    bool mapping = isinstance_of(args, g("collections").attr("abc").attr("Mapping"));
    if (!r.forced && merged.equal(empty.attr("join")(r.alone))) {
        if (PyTuple_Check(args.ptr())) {
            nb::list parts;
            for_each(args, [&](handle arg) { parts.append(masked_text(masks, record, arg)); });
            return nb::tuple(parts);
        }
        if (mapping) {
            nb::dict parts;
            for (auto &[key, value] : items_of(args))
                parts[masked_text(masks, record, key)] = masked_text(masks, record, value);
            return parts;
        }
        return args.is_none() ? object(nb::none()) : masked_text(masks, record, args);
    }
    object shape;
    if (mapping) {
        nb::dict keys;
        for (auto &[key, value] : items_of(args)) keys[masked_text(masks, record, key)] = empty;
        shape = keys;
    } else {
        nb::list blanks;
        if (PyTuple_Check(args.ptr())) for_each(args, [&](handle) { blanks.append(empty); });
        else blanks.append(empty);
        shape = nb::tuple(blanks);
    }
    object shown = g("_UnformattableArguments")(
        r.withheld ? text({"<withheld: the message reads an argument in more than one place>"})
                   : text({"<as they read in the message, masked: ", repr_text(merged), ">"}));
    shown.attr("shape") = shape;
    return shown;
}

// A record whose message cannot be merged with its arguments: it goes on so
// that logging reports it when a handler formats it ("--- Logging error ---"),
// with its message, its arguments (`masked_arguments`) and its traceback
// masked, the traceback only as text. The message becomes an
// `_UnformattableMessage`, whose merge fails without the exception the
// logging call was made under as its context (logging's report would print
// that one in the clear).
void mask_unformattable(handle masks, handle record) {
    object args = masked_arguments(masks, record, record.attr("args"));
    object text = text_or_failed(record.attr("msg"));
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

// `text % args` on the plain text; a failure is raised on its own.  For an
// `_UnformattableArguments`, the merge is tried on its `shape`, the
// arguments' number and keys, which fails as the record's merge did.
object unformattable_mod(Params<"self, args -> str"> &a) {
    nb::str plain = exact_str(a["self"_p], "the message");
    object args = a["args"_p];
    if (isinstance_of(args, g("_UnformattableArguments"))) args = getattr_or(args, "shape", args);
    PyObject *merged = PyUnicode_Format(plain.ptr(), args.ptr());
    if (merged) return nb::steal(merged);
    object err;
    try {
        throw_error();
    } catch (nb::python_error &) {
        err = except_exception();
    }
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
        ClassBuilder r("_UnformattableArguments", g("str"));
        r.doc("The arguments of an SDK record whose message could not be merged with them, as they read in\n"
              "the message, masked; ``shape`` holds their number and keys (masked), no value.");
        r.build();
    }
    def("_sdk_masking_handle", sdk_masking_handle,
        "``logging.Logger.handle`` once this module is imported: a record of the OpenSandbox SDKs'\n"
        "loggers not masked yet is masked, then handled by the method this one replaced.");
    install_masking();
}

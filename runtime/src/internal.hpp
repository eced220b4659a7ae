// Runtime-internal helpers shared by its translation units.
#pragma once

#include "velk/rt.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::rt {

// The module slot and globals of the call running in this thread (any
// module's, see globals.cpp); false outside any call.
bool running_globals(PyObject **&slot, PyObject *&dict) noexcept;

// The Python types of native coroutine objects (coro.cpp) and of native
// function objects (function.cpp), made on first use.
PyTypeObject *coroutine_type();
PyTypeObject *function_type();

} // namespace velk::rt

namespace velk::detail {

// The kinds of parameters, numbered as inspect.Parameter numbers them.
enum ParamKind { POSITIONAL_ONLY = 0, POSITIONAL_OR_KEYWORD = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3, VAR_KEYWORD = 4 };

// One parameter of a native signature.
struct SigParam {
    std::string name;   // UTF-8, normalized as Python normalizes names
    ParamKind kind = POSITIONAL_OR_KEYWORD;
    object name_str;    // interned str
    object def;         // default (empty: required)
    object annotation;  // empty: none
};
struct ParsedSignature {
    std::vector<SigParam> params;
    object returns; // return annotation (empty: none)
};
// Reads a native signature, "params -> Return" in Python's syntax, with its
// defaults and annotations evaluated in `globals` (signature.cpp); what a
// `def` would refuse, or what a native signature does not support, is
// refused with std::invalid_argument naming it.
ParsedSignature parse_signature(PyObject *globals, std::string_view text);

// The record of the copy a thread's running call belongs to (globals.cpp):
// the module's slot, its copy's globals and a number no other call of the
// thread shares.
struct GlobalsRecord {
    PyObject **slot;
    PyObject *dict;
    uint64_t token;
};
// A record noted with the key of the C stack its call runs on (globals.cpp).
struct GlobalsNote {
    GlobalsRecord record;
    const void *key;
};
struct GlobalsThread {
    GlobalsRecord current; // the innermost running call's, or empty
    uint64_t last_token;
    GlobalsNote *notes; // once greenlet is imported: one per running call, oldest first
    size_t note_count, note_capacity;
};
// Initial-exec TLS: reached without a call (no __tls_get_addr per call).  Only
// this library refers to it; modules reach it through its functions.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local GlobalsThread globals_thread;
// Set once greenlet is imported (never cleared): every call also notes its
// record where a greenlet switch cannot hide it (globals.cpp).
extern bool globals_notes;

/// Runs what follows in this thread against `dict`, the globals of one copy
/// of the module owning `slot` (a call of a native function, a step of a
/// native coroutine, a module body while it is imported): it records them in
/// the thread's record, saving the value it replaces, and puts that value back
/// when it ends.  False (MemoryError set) when its note could not be made:
/// the caller fails without running anything.
class GlobalsScope {
public:
    GlobalsScope(PyObject **slot, PyObject *dict) noexcept {
        if (!slot || !dict) return; // not a module's code: the caller's record stands
        if (globals_notes) [[unlikely]] {
            enter_noted(slot, dict);
            return;
        }
        GlobalsThread &t = globals_thread;
        saved_ = t.current;
        token_ = ++t.last_token;
        t.current = {slot, dict, token_};
    }
    ~GlobalsScope() {
        if (!token_) return;
        // The value found on entry names a call still running when the
        // record still holds this call's own; otherwise another C stack (a
        // greenlet) left its value in between, and the value found on entry
        // may name a call finished since: the record is emptied.
        GlobalsThread &t = globals_thread;
        t.current = t.current.token == token_ ? saved_ : GlobalsRecord{};
        if (noted_) [[unlikely]] {
            // Its own note is the last one unless a greenlet switch
            // interleaved the calls of two C stacks.
            if (t.note_count && t.notes[t.note_count - 1].record.token == token_) t.note_count--;
            else forget();
        }
    }
    explicit operator bool() const noexcept { return !failed_; }
    GlobalsScope(const GlobalsScope &) = delete;
    GlobalsScope &operator=(const GlobalsScope &) = delete;

private:
    // Entry with a note (globals.cpp); failed_ (MemoryError set) when the
    // note could not be made.
    void enter_noted(PyObject **slot, PyObject *dict) noexcept;
    void forget() noexcept;
    GlobalsRecord saved_;
    uint64_t token_ = 0;
    bool noted_ = false;
    bool failed_ = false;
};

} // namespace velk::detail

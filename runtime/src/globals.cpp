// Module globals: the slot a module's code reads them through, the record of
// the copy each thread's running call belongs to, the switch-over once a
// module has two copies, and g()'s key cache.
//
// Two imports of one extension module share its library, hence its one slot
// (`detail::tu_globals`), which holds the globals of the latest import.  Every
// call of a native function and every step of a native coroutine records, in
// its thread, the module's slot and the globals of its own copy for as long
// as it runs (GlobalsScope); g() reads the slot until some module has been
// imported a second time, and the record from then on.
#include "velk/rt.hpp"
#include "internal.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk {

constinit thread_local detail::GlobalsThread detail::globals_thread{};
bool detail::globals_notes = false;

namespace {
using detail::GlobalsRecord;

bool several_copies = false; // set by a second import; never cleared

// Once greenlet is imported, every call also notes its record in its thread's
// notes (globals_thread.notes), by value, with a key naming the C stack it
// runs on, and takes it out by its number when it leaves.  greenlet switches C
// stacks (and the thread state's frame) but not this thread's record: code
// resumed by a switch finds its own call among the notes.  The key is the
// Python frame the call runs under (no two greenlets run under one frame);
// with no frame (a greenlet whose `run` is a native function), the greenlet
// itself.  Every call notes, not only once some module has two copies: a
// greenlet may be suspended inside a call when the second copy is made.
//
// The notes live in memory from Python's raw allocator (whose failures the
// tests can plant), freed when the thread ends.
struct NotesOwner {
    bool armed = false;
    ~NotesOwner() {
        PyMem_RawFree(detail::globals_thread.notes);
        detail::globals_thread.notes = nullptr;
        detail::globals_thread.note_count = detail::globals_thread.note_capacity = 0;
    }
};
thread_local NotesOwner notes_owner;

[[gnu::noinline, gnu::cold]] bool grow_notes() noexcept {
    detail::GlobalsThread &t = detail::globals_thread;
    size_t capacity = t.note_capacity ? 2 * t.note_capacity : 16;
    void *p = capacity <= PY_SSIZE_T_MAX / sizeof(detail::GlobalsNote)
                  ? PyMem_RawRealloc(t.notes, capacity * sizeof(detail::GlobalsNote))
                  : nullptr;
    if (!p) return false;
    notes_owner.armed = true; // its destructor runs when the thread ends
    t.notes = static_cast<detail::GlobalsNote *>(p);
    t.note_capacity = capacity;
    return true;
}

// greenlet's C API (its capsule), once its module has made it.
void **greenlet_api = nullptr;
constexpr int kGreenletGetCurrent = 4; // PyGreenlet_GetCurrent_NUM in greenlet.h

void **find_greenlet_api() noexcept {
    // Looked up, not imported: greenlet may be in the middle of its import.
    PyObject *name = PyUnicode_FromString("greenlet._greenlet");
    PyObject *mod = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject *capsule = mod ? PyObject_GetAttrString(mod, "_C_API") : nullptr;
    Py_XDECREF(mod);
    void **api = capsule && PyCapsule_IsValid(capsule, "greenlet._C_API")
                     ? static_cast<void **>(PyCapsule_GetPointer(capsule, "greenlet._C_API"))
                     : nullptr;
    Py_XDECREF(capsule);
    return api;
}

// The greenlet running in this thread, or nullptr before greenlet's module is
// ready.
[[gnu::noinline]] const void *current_greenlet() noexcept {
    PyObject *pending = PyErr_GetRaisedException();
    if (!greenlet_api) greenlet_api = find_greenlet_api();
    PyObject *current = nullptr;
    if (greenlet_api) current = reinterpret_cast<PyObject *(*) ()>(greenlet_api[kGreenletGetCurrent])();
    // A greenlet stays alive while it runs: its address is the key.
    Py_XDECREF(current);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return current;
}

// The key of the C stack running: the Python frame, else the greenlet.
const void *stack_key() noexcept {
    const void *frame = PyThreadState_Get()->current_frame;
    return frame ? frame : current_greenlet();
}

// The record of the innermost call running on the current C stack in this
// thread for `slot` (any slot when null), else the thread's record when it is
// of `slot`, else nullptr.
const GlobalsRecord *record_for(PyObject **slot) noexcept {
    detail::GlobalsThread &t = detail::globals_thread;
    if (t.note_count) {
        const void *key = stack_key();
        for (size_t i = t.note_count; i-- > 0;) {
            const detail::GlobalsNote &n = t.notes[i];
            if (n.key == key && (!slot || n.record.slot == slot)) return &n.record;
        }
    }
    const GlobalsRecord &r = t.current;
    return r.slot && (!slot || r.slot == slot) ? &r : nullptr;
}

// greenlet's import turns the notes on: a dict watcher on the interpreter's
// modules sees its name arrive.
bool is_greenlet(PyObject *key) noexcept {
    return key && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "greenlet") == 0;
}

int watch_modules(PyDict_WatchEvent event, PyObject *, PyObject *key, PyObject *) noexcept {
    if ((event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED) && is_greenlet(key))
        detail::globals_notes = true;
    return 0;
}

void watch_for_greenlet() noexcept {
    static bool watching = false;
    if (watching || detail::globals_notes) return;
    watching = true;
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *present = nullptr;
    if (PyDict_GetItemStringRef(modules, "greenlet", &present) != 0) {
        // Imported already (or the lookup failed: notes on, to be safe).
        detail::globals_notes = true;
    } else {
        int id = PyDict_AddWatcher(watch_modules);
        // No watcher left for this interpreter: the notes are made from now on.
        if (id < 0 || PyDict_Watch(id, modules) < 0) detail::globals_notes = true;
    }
    Py_XDECREF(present);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}
} // namespace

void detail::GlobalsScope::enter_noted(PyObject **slot, PyObject *dict) noexcept {
    const void *key = PyThreadState_Get()->current_frame;
    if (!key) [[unlikely]]
        key = current_greenlet();
    GlobalsThread &t = globals_thread;
    if (t.note_count == t.note_capacity && !grow_notes()) [[unlikely]] {
        PyErr_NoMemory();
        failed_ = true;
        return;
    }
    saved_ = t.current;
    token_ = ++t.last_token;
    t.current = {slot, dict, token_};
    t.notes[t.note_count++] = {t.current, key};
    noted_ = true;
}

void detail::GlobalsScope::forget() noexcept {
    GlobalsThread &t = globals_thread;
    for (size_t i = t.note_count; i-- > 0;)
        if (t.notes[i].record.token == token_) {
            std::memmove(t.notes + i, t.notes + i + 1, (t.note_count - i - 1) * sizeof(GlobalsNote));
            t.note_count--;
            return;
        }
}

PyObject *detail::globals_for(PyObject **slot) noexcept {
    if (!several_copies) [[likely]]
        return *slot;
    const GlobalsRecord *r = record_for(slot);
    return r ? r->dict : *slot;
}

bool rt::running_globals(PyObject **&slot, PyObject *&dict) noexcept {
    const GlobalsRecord *r = several_copies ? record_for(nullptr) : &detail::globals_thread.current;
    if (!r || !r->slot) return false;
    slot = r->slot;
    dict = r->dict;
    return true;
}

// ---- the slot, and the switch-over ---------------------------------------------

void detail::bind_module_globals(PyObject **slot, PyObject *dict) {
    // The globals a slot points at stay alive while it does: code that holds
    // no function of the module (a nanobind-bound method of one of its
    // classes) still reads them through g().  Re-pointed by a second import,
    // the slot lets the first copy go, to be freed with its functions.
    static std::vector<std::pair<PyObject **, PyObject *>> owned;
    watch_for_greenlet();
    if (*slot && *slot != dict) several_copies = true;
    for (auto &entry : owned)
        if (entry.first == slot) {
            PyObject *previous = std::exchange(entry.second, Py_NewRef(dict));
            *slot = dict;
            Py_DECREF(previous);
            return;
        }
    owned.emplace_back(slot, Py_NewRef(dict));
    *slot = dict;
}

// ---- lookups and the key cache ---------------------------------------------------

namespace {
// Interned keys by the address of their text.  A hit is checked against the
// text (a buffer reused for another name is re-keyed), and the cache is
// emptied when it grows past a bound (names built at run time).  The cache
// owns a reference to each key and hands out a new one: a lookup keeps its
// key alive while it runs, whatever code it reaches (a key's __eq__ or
// __hash__, a lookup of its own) does to the cache meanwhile.
constexpr size_t kKeyCacheBound = 4096;

std::unordered_map<const char *, PyObject *> &key_cache() {
    static auto *m = new std::unordered_map<const char *, PyObject *>();
    return *m;
}

object key_of(const char *name) {
    auto &cache = key_cache();
    auto it = cache.find(name);
    if (it != cache.end()) {
        Py_ssize_t n = 0;
        const char *u = PyUnicode_AsUTF8AndSize(it->second, &n);
        if (u && std::strcmp(u, name) == 0) return nb::borrow(it->second);
        PyErr_Clear();
    }
    object k = nb::steal(PyUnicode_InternFromString(name));
    if (!k) throw_error();
    if (it != cache.end()) {
        Py_SETREF(it->second, Py_NewRef(k.ptr()));
        return k;
    }
    if (cache.size() >= kKeyCacheBound) {
        // Moved out first: releasing a key runs no Python code, but the
        // cache is whole again before anything else can reach it.
        std::unordered_map<const char *, PyObject *> old;
        old.swap(cache);
        for (auto &e : old) Py_DECREF(e.second);
    }
    cache.emplace(name, Py_NewRef(k.ptr()));
    return k;
}
} // namespace

size_t detail::key_cache_size() noexcept { return key_cache().size(); }

object detail::lookup_global(PyObject *dict, const char *name) {
    object key = key_of(name);
    return lookup_global(dict, handle(key));
}

object detail::lookup_global(PyObject *dict, handle key) {
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(dict, key.ptr(), &v) < 0) throw_error();
    if (v) return nb::steal(v);
    PyObject *builtins = PyEval_GetFrameBuiltins();
    if (builtins) {
        int r = PyDict_GetItemRef(builtins, key.ptr(), &v);
        Py_DECREF(builtins);
        if (r < 0) throw_error();
        if (v) return nb::steal(v);
    } else {
        PyErr_Clear();
        object b = nb::steal(PyImport_ImportModule("builtins"));
        if (!b) throw_error();
        PyObject *attr = PyObject_GetAttr(b.ptr(), key.ptr());
        if (attr) return nb::steal(attr);
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
    throw_error();
}

// Vectorcalls with interned names (kwnames<...>(), istr<...>()).
object vcall(handle f, std::initializer_list<handle> values, handle kwnames) {
    PyObject *stack[17];
    size_t n = 0;
    if (values.size() > 16) throw std::length_error("vcall takes at most 16 values");
    for (handle v : values) stack[1 + n++] = v.ptr();
    size_t nkw = kwnames ? (size_t) PyTuple_GET_SIZE(kwnames.ptr()) : 0;
    if (nkw > n) throw std::length_error("vcall: more keyword names than values");
    PyObject *r = PyObject_Vectorcall(f.ptr(), stack + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames.ptr());
    if (!r) throw_error();
    return nb::steal(r);
}

object vcall_method(handle obj, handle name, std::initializer_list<handle> args) {
    PyObject *stack[17];
    size_t n = 0;
    if (args.size() > 16) throw std::length_error("vcall_method takes at most 16 arguments");
    stack[n++] = obj.ptr();
    for (handle a : args) stack[n++] = a.ptr();
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw_error();
    return nb::steal(r);
}

// import / from_import into a module copy's globals.
object detail::import_into(PyObject *globals, const char *module, const char *as) {
    object mod = nb::steal(PyImport_ImportModule(module));
    if (!mod) throw_error();
    if (as) {
        if (PyDict_SetItemString(globals, as, mod.ptr()) < 0) throw_error();
        return mod;
    }
    std::string top(module);
    size_t dot = top.find('.');
    if (dot != std::string::npos) top.resize(dot);
    object topmod = nb::steal(PyImport_ImportModule(top.c_str()));
    if (!topmod) throw_error();
    if (PyDict_SetItemString(globals, top.c_str(), topmod.ptr()) < 0) throw_error();
    return mod;
}

void detail::from_import_into(PyObject *globals, const char *module, std::initializer_list<const char *> names) {
    // `from m import a as b` is written "a as b".
    nb::list fromlist;
    for (const char *n : names) {
        std::string s(n);
        size_t sp = s.find(' ');
        fromlist.append(nb::str(s.substr(0, sp).c_str()));
    }
    object mod = nb::steal(PyImport_ImportModuleLevel(module, globals, nullptr, fromlist.ptr(), 0));
    if (!mod) throw_error();
    for (const char *n : names) {
        std::string s(n), src = s, dst = s;
        size_t at = s.find(" as ");
        if (at != std::string::npos) {
            src = s.substr(0, at);
            dst = s.substr(at + 4);
        }
        PyObject *v = PyObject_GetAttrString(mod.ptr(), src.c_str());
        if (!v) {
            // Submodule not yet bound as an attribute: import it.
            PyErr_Clear();
            std::string full = std::string(module) + "." + src;
            v = PyImport_ImportModule(full.c_str());
            if (!v) {
                object cause = nb::steal(PyErr_GetRaisedException());
                std::string msg = "cannot import name '" + src + "' from '" + module + "'";
                object err = nb::steal(PyObject_CallOneArg(PyExc_ImportError, nb::str(msg.c_str()).ptr()));
                raise_in(err, cause);
            }
        }
        int r = PyDict_SetItemString(globals, dst.c_str(), v);
        Py_DECREF(v);
        if (r < 0) throw_error();
    }
}

} // namespace velk

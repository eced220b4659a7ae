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
#include <vector>

namespace velk {

constinit thread_local detail::GlobalsScope::Thread detail::GlobalsScope::thread_{};
bool detail::GlobalsScope::several_copies_ = false;

namespace detail {
// This file's access to the record GlobalsScope keeps.
struct GlobalsState {
    using Record = GlobalsScope::Record;

    // Once a module has several copies, every call also notes its record
    // here, by value, with the Python frame it runs under, and takes it out
    // by its number when it leaves.  greenlet switches C stacks (and the
    // thread state's frame) but not this thread's record: code resumed by
    // a switch finds its own call here through the frame it runs under.
    struct Entry {
        Record record;
        const void *frame;
    };
    static inline thread_local std::vector<Entry> entries;

    static const void *current_frame() noexcept {
        PyThreadState *ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030D0000
        return ts->current_frame;
#else
        return ts->cframe ? ts->cframe->current_frame : nullptr;
#endif
    }

    // The record of the innermost call running under the current frame in
    // this thread for `slot` (any slot when null), else the thread's record
    // when it is of `slot`, else nullptr.
    static const Record *record_for(PyObject **slot) noexcept {
        if (!entries.empty()) {
            const void *frame = current_frame();
            for (auto it = entries.rbegin(); it != entries.rend(); ++it)
                if (it->frame == frame && (!slot || it->record.slot == slot)) return &it->record;
        }
        const Record &r = current();
        return r.slot && (!slot || r.slot == slot) ? &r : nullptr;
    }

    static bool &several_copies() noexcept { return GlobalsScope::several_copies_; }
    static const Record &current() noexcept { return GlobalsScope::thread_.current; }
};
} // namespace detail

void detail::GlobalsScope::note() noexcept {
    GlobalsState::entries.push_back({thread_.current, GlobalsState::current_frame()});
}

void detail::GlobalsScope::forget() noexcept {
    auto &entries = GlobalsState::entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->record.token == token_) {
            entries.erase(std::next(it).base());
            return;
        }
}

PyObject *detail::globals_for(PyObject **slot) noexcept {
    if (!GlobalsState::several_copies()) [[likely]]
        return *slot;
    const GlobalsState::Record *r = GlobalsState::record_for(slot);
    return r ? r->dict : *slot;
}

bool rt::running_globals(PyObject **&slot, PyObject *&dict) noexcept {
    using detail::GlobalsState;
    const GlobalsState::Record *r =
        GlobalsState::several_copies() ? GlobalsState::record_for(nullptr) : &GlobalsState::current();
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
    if (*slot && *slot != dict) GlobalsState::several_copies() = true;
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

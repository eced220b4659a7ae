// velk runtime: real Python classes, made by calling the right metaclass
// (plain, ABC, Enum/StrEnum, exceptions, library subclasses, pydantic
// models), as a class statement does.
//
//   * ClassBuilder    - the class statement: methods, properties, fields,
//                       decorators, the `__class__` cell for `super()`.
//   * super_of, make_enum, pydantic_config, pydantic_field.
//
// All functions here must be called with the GIL held.
#pragma once

#include "velk/base.hpp"
#include "velk/coro.hpp"
#include "velk/function.hpp"
#include "velk/globals.hpp"
#include "velk/params.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velk {

/// Builds a Python class through its metaclass, exactly as a class statement
/// would (types.prepare_class, the namespace, then metaclass(name, bases, ns)).
///
/// A method that calls the zero-argument `super()` names `__class__` as its
/// state (`Params<"__class__; self, ...">`, any of the named forms below) and
/// calls `super_of(a["__class__"_p], self)`.  As the compiler does for a class
/// statement, the class then has one `__class__` cell for all such methods,
/// placed in the namespace as `__classcell__` for `type.__new__` to fill: each
/// import of a module reaches its own class, and the class, its methods and
/// the module's globals form a cycle the collector frees (a C++ static holding
/// the class would keep the module's first copy alive for ever).
class VELK_API ClassBuilder {
public:
    /// class name(bases..., **kwds)
    ClassBuilder(const char *name, nb::tuple bases, nb::dict kwds, const char *qualname = nullptr)
        : ClassBuilder(&detail::tu_globals, name, bases, kwds, qualname) {}
    /// class name(base)   (qualname "Outer.name" for a nested class)
    ClassBuilder(const char *name, object base, const char *qualname = nullptr)
        : ClassBuilder(&detail::tu_globals, name, nb::make_tuple(base), nb::dict(), qualname) {}
    /// class name:
    explicit ClassBuilder(const char *name) : ClassBuilder(&detail::tu_globals, name, nb::tuple(), nb::dict(), nullptr) {}

    ClassBuilder &doc(const char *text);
    /// Plain attribute / constant (enum members are given this way, in order).
    ClassBuilder &attr(const char *name, handle value);
    /// Annotated attribute (pydantic field, annotated constant).  `value` may
    /// be empty for a field without default.
    ClassBuilder &field(const char *name, handle annotation, handle value = handle());
    /// Methods.  Signatures include `self` / `cls`.
    ClassBuilder &def(const char *name, std::string_view sig, SyncImpl impl, const char *doc = "");
    ClassBuilder &def_async(const char *name, std::string_view sig, AsyncImpl impl, const char *doc = "");
    ClassBuilder &classmethod(const char *name, std::string_view sig, SyncImpl impl, const char *doc = "");
    ClassBuilder &classmethod_async(const char *name, std::string_view sig, AsyncImpl impl,
                                    const char *doc = "");
    ClassBuilder &staticmethod(const char *name, std::string_view sig, SyncImpl impl, const char *doc = "");
    /// Mark the member just defined (or named) abstract (abc.abstractmethod).
    ClassBuilder &abstract(const char *name);
    /// property(getter[, setter]); getter signature "self".
    ClassBuilder &property(const char *name, SyncImpl getter, SyncImpl setter = nullptr,
                           const char *doc = "");
    /// The same with the getter's signature, "self -> Type" (the property's
    /// type; a setter takes "self, value: Type").
    ClassBuilder &property(const char *name, std::string_view sig, SyncImpl getter, SyncImpl setter = nullptr,
                           const char *doc = "");
    /// Apply a decorator (a Python callable) to the member `name`.
    ClassBuilder &decorate(const char *name, handle decorator);
    /// Make a native function with this class's qualname prefix (not stored).
    object method(const char *name, std::string_view sig, SyncImpl impl);
    object method_async(const char *name, std::string_view sig, AsyncImpl impl);

    /// Named forms: the signature is the impl's `Params<"...">`
    /// (`c.def_async("execute", execute)`).
    template <NamedImpl F> ClassBuilder &def(const char *name, F impl, const char *doc = "") {
        return member(name, doc, false, impl, &ClassBuilder::member_def);
    }
    template <NamedImpl F> ClassBuilder &def_async(const char *name, F impl, const char *doc = "") {
        return member(name, doc, true, impl, &ClassBuilder::member_def);
    }
    template <NamedImpl F> ClassBuilder &classmethod(const char *name, F impl, const char *doc = "") {
        return member(name, doc, false, impl, &ClassBuilder::member_classmethod);
    }
    template <NamedImpl F> ClassBuilder &classmethod_async(const char *name, F impl, const char *doc = "") {
        return member(name, doc, true, impl, &ClassBuilder::member_classmethod);
    }
    template <NamedImpl F> ClassBuilder &staticmethod(const char *name, F impl, const char *doc = "") {
        return member(name, doc, false, impl, &ClassBuilder::member_staticmethod);
    }
    /// property with a named getter ("self -> Type"); the setter, when
    /// given, is named too ("self, value").
    template <NamedImpl G> ClassBuilder &property(const char *name, G getter, const char *doc = "") {
        return property_of(name, named_method(name, doc, false, getter), object(), doc);
    }
    template <NamedImpl G, NamedImpl St>
    ClassBuilder &property(const char *name, G getter, St setter, const char *doc = "") {
        return property_of(name, named_method(name, doc, false, getter), named_method(name, "", false, setter),
                           doc);
    }
    template <NamedImpl F> object method(const char *name, F impl) { return named_method(name, "", false, impl); }
    template <NamedImpl F> object method_async(const char *name, F impl) {
        return named_method(name, "", true, impl);
    }

    nb::dict ns() const { return ns_; }
    /// Create the class and bind it in this module's globals.
    object build(bool bind_global = true);

private:
    // The class of the module owning `slot` (this module's, from the
    // constructors above): its methods record their copy through the slot.
    ClassBuilder(PyObject **slot, const char *name, nb::tuple bases, nb::dict kwds, const char *qualname);

    std::string name_, qualname_;
    nb::tuple bases_;
    nb::dict kwds_;
    object meta_;
    nb::dict ns_;
    nb::dict annotations_;
    PyObject *globals_;
    PyObject **slot_;
    object cell_; // the `__class__` cell, made for the first method naming it
    detail::FunctionSpec spec(const char *name, std::string_view sig, const char *doc, bool is_async) const;
    object class_cell();

    // The named forms: make the function, then place it like def /
    // classmethod / staticmethod do.
    template <NamedImpl F> object named_method(const char *name, const char *doc, bool is_async, F impl) {
        using P = typename detail::callable_traits<F>::params;
        static_assert(P::info.n_state == 0 || (P::info.n_state == 1 && P::name_at(0) == "__class__"),
                      "the one state name a method may have is __class__ (the class's cell, for super_of)");
        detail::FunctionSpec s = spec(name, "", doc, is_async);
        detail::named_spec<F>(s);
        if constexpr (P::info.n_state == 1) s.state.push_back(class_cell());
        if (is_async) {
            if constexpr (std::is_same_v<typename detail::callable_traits<F>::ret, Coro>)
                return detail::make_async_function(globals_, std::move(s), detail::named_async(impl));
        } else {
            if constexpr (!std::is_same_v<typename detail::callable_traits<F>::ret, Coro>)
                return detail::make_function(globals_, std::move(s), detail::named_sync(impl));
        }
        throw std::logic_error(is_async ? "an async member needs an impl returning Coro"
                                        : "a sync member needs an impl not returning Coro");
    }
    template <NamedImpl F>
    ClassBuilder &member(const char *name, const char *doc, bool is_async, F impl,
                         ClassBuilder &(ClassBuilder::*place)(const char *, handle)) {
        return (this->*place)(name, named_method(name, doc, is_async, impl));
    }
    ClassBuilder &member_def(const char *name, handle f);
    ClassBuilder &member_classmethod(const char *name, handle f);
    ClassBuilder &member_staticmethod(const char *name, handle f);
    ClassBuilder &property_of(const char *name, handle fget, handle fset, const char *doc);
};

/// `super()` in a method of a class built by ClassBuilder: `cell` is the
/// method's `__class__` state, `obj` its first argument (self or cls).
/// RuntimeError while the class is not made yet, as Python's `super()` says.
VELK_API object super_of(handle cell, handle obj);

/// `enum.Enum`/`enum.StrEnum` subclass with members in order.
inline object make_enum(const char *name, handle enum_base,
                        std::initializer_list<std::pair<const char *, object>> members,
                        const char *doc = nullptr, bool bind_global = true) {
    ClassBuilder b(name, nb::borrow(enum_base));
    if (doc) b.doc(doc);
    for (auto &m : members) b.attr(m.first, m.second);
    return b.build(bind_global);
}

/// A pydantic `model_config` mapping (ClassBuilder::build adds the native
/// function type to its ignored types).
VELK_API object pydantic_config(std::initializer_list<std::pair<const char *, object>> items = {});

/// `Field(default, **extra)` through the module's own `Field` global (pydantic's,
/// imported by the module); an empty `def` leaves the default out.
inline object pydantic_field(handle def, std::initializer_list<std::pair<const char *, object>> extra = {}) {
    nb::dict kw;
    if (def.is_valid()) kw["default"] = def;
    for (auto &e : extra) kw[e.first] = e.second;
    return call_kw(g("Field"), kw);
}

} // namespace velk

// velk runtime: arguments read by name.
//
//   * Params<"sig">   - an impl's signature as its parameter type; arguments
//                       read by name (a["timeout"_p]), checked at compile time
//                       against the signature's names.
//   * Args            - the positional form: a[i] in declaration order.
//   * NamedImpl       - a function or non-capturing lambda taking a Params.
#pragma once

#include "velk/base.hpp"
#include "velk/scan.hpp"

#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk {

namespace detail {
/// A vector of objects that keeps up to 6 inline (no allocation per call).
class ObjectVec {
public:
    static constexpr size_t N = 6;
    ObjectVec() noexcept {}
    ObjectVec(const ObjectVec &o) { for (auto &x : o) push_back(x); }
    ObjectVec(ObjectVec &&o) noexcept {
        if (o.heap_ || o.n_) move_from(o); // an empty vector (no arguments) moves at no cost
    }
    ObjectVec &operator=(ObjectVec &&o) noexcept {
        if (this != &o) { clear(); move_from(o); }
        return *this;
    }
    ObjectVec &operator=(const ObjectVec &o) {
        if (this != &o) { clear(); for (auto &x : o) push_back(x); }
        return *this;
    }
    ~ObjectVec() {
        if (heap_ || n_) clear(); // moved-from vectors cost no call
    }
    object &operator[](size_t i) { return data()[i]; }
    const object &operator[](size_t i) const { return data()[i]; }
    size_t size() const { return heap_ ? heap_->size() : n_; }
    bool empty() const { return size() == 0; }
    object *data() { return heap_ ? heap_->data() : slots(); }
    const object *data() const { return heap_ ? heap_->data() : slots(); }
    object *begin() { return data(); }
    object *end() { return data() + size(); }
    const object *begin() const { return data(); }
    const object *end() const { return data() + size(); }
    void resize(size_t n) {
        if (heap_) { heap_->resize(n); return; }
        if (n <= N) {
            for (size_t i = n; i < n_; i++) slots()[i].~object();
            for (size_t i = n_; i < n; i++) new (&slots()[i]) object();
            n_ = n;
            return;
        }
        spill();
        heap_->resize(n);
    }
    void push_back(object o) {
        if (!heap_ && n_ < N) { new (&slots()[n_++]) object(std::move(o)); return; }
        if (!heap_) spill();
        heap_->push_back(std::move(o));
    }
    void clear() noexcept {
        if (heap_) { delete heap_; heap_ = nullptr; }
        for (size_t i = 0; i < n_; i++) slots()[i].~object();
        n_ = 0;
    }

private:
    object *slots() { return reinterpret_cast<object *>(buf_); }
    const object *slots() const { return reinterpret_cast<const object *>(buf_); }
    void spill() {
        heap_ = new std::vector<object>();
        heap_->reserve(2 * N);
        for (size_t i = 0; i < n_; i++) heap_->push_back(std::move(slots()[i]));
        for (size_t i = 0; i < n_; i++) slots()[i].~object();
        n_ = 0;
    }
    void move_from(ObjectVec &o) noexcept {
        heap_ = std::exchange(o.heap_, nullptr);
        for (size_t i = 0; i < o.n_; i++) {
            new (&slots()[i]) object(std::move(o.slots()[i]));
            o.slots()[i].~object();
        }
        n_ = std::exchange(o.n_, 0);
    }
    alignas(object) unsigned char buf_[N * sizeof(object)];
    size_t n_ = 0;
    std::vector<object> *heap_ = nullptr;
};
} // namespace detail

/// Arguments bound to a function's parameters, in declaration order.  A
/// `*args` parameter holds a tuple and a `**kwargs` parameter a dict.
class VELK_API Args {
public:
    detail::ObjectVec v;
    const object &operator[](size_t i) const { return v[i]; }
    object get(size_t i) const { return v[i]; }
    size_t size() const { return v.size(); }
    bool is_none(size_t i) const { return v[i].is_none(); }
};


// ---------------------------------------------------------------------------
// Names known at compile time
// ---------------------------------------------------------------------------

namespace detail {
/// The parameter names of a signature, as the compile-time parser sees them:
/// "state, names; python parameter list -> Return".  Offsets into the text.
struct SigNames {
    static constexpr size_t Max = 48;
    size_t pos[Max] = {}, len[Max] = {};
    size_t n = 0;         // state names + parameter names
    size_t n_state = 0;   // names before ';'
    size_t params_at = 0; // where the Python parameter list starts
    const char *error = nullptr;
};
// One item of the list: "/", "*", or [*|**]name[: annotation][= default].
constexpr void sig_item(std::string_view s, size_t a, size_t b, SigNames &r) {
    std::string_view item = trim(s.substr(a, b - a));
    a = (size_t) (item.data() - s.data());
    b = a + item.size();
    if (a == b || (b - a == 1 && (s[a] == '/' || s[a] == '*'))) return;
    while (a < b && s[a] == '*') a++;
    while (a < b && space_char(s[a])) a++;
    size_t e = a;
    if (e < b && ident_start(s[e]))
        while (e < b && ident_char(s[e])) e++;
    if (e == a) { r.error = "a parameter without a name"; return; }
    size_t t = e;
    while (t < b && space_char(s[t])) t++;
    if (t < b && s[t] != ':' && s[t] != '=') { r.error = "unexpected text after a parameter name"; return; }
    size_t equals = 0;
    Scanner sc(s.substr(t, b - t), Syntax::python);
    for (size_t i = sc.next(); i != Scanner::npos; i = sc.next())
        if (s[t + i] == '=' && ++equals == 2) { r.error = "a parameter with two defaults"; return; }
    if (r.n == SigNames::Max) { r.error = "too many parameters"; return; }
    for (size_t i = 0; i < r.n; i++)
        if (s.substr(r.pos[i], r.len[i]) == s.substr(a, e - a)) { r.error = "a name given twice"; return; }
    r.pos[r.n] = a;
    r.len[r.n] = e - a;
    r.n++;
}
constexpr SigNames parse_sig_names(std::string_view s) {
    SigNames r;
    bool seen_semi = false;
    size_t start = 0, end = s.size();
    Scanner sc(s, Syntax::python);
    for (size_t i = sc.next(); i != Scanner::npos; i = sc.next()) {
        char c = s[i];
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
            end = i;
            break;
        }
        if (c == ',' || c == ';') {
            sig_item(s, start, i, r);
            start = i + 1;
            if (c == ';') {
                if (seen_semi) r.error = "two ';' in a signature";
                seen_semi = true;
                r.n_state = r.n;
                r.params_at = i + 1;
            }
        }
        if (r.error) return r;
    }
    sig_item(s, start, end, r);
    if (!sc.balanced()) r.error = "unbalanced brackets or quotes";
    return r;
}
} // namespace detail

/// The name of a parameter, as a value: `"timeout"_p`.
template <FixedString Name> struct ParamName {};
template <FixedString Name> constexpr ParamName<Name> operator""_p() { return {}; }

namespace detail {
/// The storage of `Params`: a coroutine's own copy of its arguments (kept in
/// its frame, shown to the garbage collector), or a view of the arguments of
/// a synchronous call (nothing copied or moved).
///
/// A view dies with its call, so `Params` is never copied: handing a sync
/// impl's `a` to a coroutine that takes `Params` by value does not compile
/// (the copy constructor is deleted).  A move, which a coroutine's frame
/// makes of its by-value parameters, takes the arguments of an owning
/// `Params` and takes new references to those of a view, so even
/// `helper(std::move(a))` leaves the coroutine owning what it reads.
class ParamsBase {
public:
    struct View {};
    explicit ParamsBase(Args &&a) noexcept : own_(std::move(a)), p_(&own_) {}
    ParamsBase(View, const Args &a) noexcept : p_(&a) {}
    ParamsBase(const ParamsBase &) = delete;
    ParamsBase(ParamsBase &&o) : own_(take(o)), p_(&own_) {}
    ParamsBase &operator=(const ParamsBase &) = delete;
    ParamsBase &operator=(ParamsBase &&) = delete;
    /// The arguments this object owns (empty for a view).
    Args &owned() noexcept { return own_; }

protected:
    bool owning() const noexcept { return p_ == &own_; }
    static Args take(ParamsBase &o) {
        if (o.owning()) return std::move(o.own_);
        return *o.p_;
    }
    Args own_;
    const Args *p_;
};
} // namespace detail

/// Bound arguments read by name.  `S` is the function's signature: the
/// Python parameter list (as for `def`), optionally preceded by the names of
/// the function's state objects and a ';' (`fn`/`fn_async`):
///
///     Coro execute(Params<"self, code, *, timeout=30 -> ExecutionResult"> a) {
///         co_return co_await a["self"_p].attr("_run")(a["code"_p], a["timeout"_p]);
///     }
///     c.def_async("execute", execute);          // the signature comes from `a`
///
/// A name not in the signature fails to compile.  The runtime parses the same
/// text when the function is defined and raises if it finds other names.
template <FixedString S> class Params : public detail::ParamsBase {
public:
    static constexpr detail::SigNames info = detail::parse_sig_names(S.view());
    static_assert(info.error == nullptr, "malformed native signature (see the Params<...> instantiation)");
    static constexpr size_t npos = size_t(-1);

    /// The Python parameter list handed to the runtime (after any ';').
    static constexpr std::string_view signature() { return S.view().substr(info.params_at); }
    static constexpr std::string_view name_at(size_t i) { return S.view().substr(info.pos[i], info.len[i]); }
    template <FixedString Name> static consteval size_t index_of() {
        for (size_t i = 0; i < info.n; i++)
            if (name_at(i) == Name.view()) return i;
        return npos;
    }
    /// The names after the state ones, comma-separated: what the runtime
    /// parser must find.
    static std::string param_names() {
        std::string out;
        for (size_t i = info.n_state; i < info.n; i++) {
            if (i > info.n_state) out += ',';
            out += name_at(i);
        }
        return out;
    }

    using detail::ParamsBase::ParamsBase;

    template <FixedString Name> const object &get() const {
        constexpr size_t i = index_of<Name>();
        static_assert(i != npos, "no parameter of this name in the signature (the name is in the instantiation below)");
        return p_->v[i];
    }
    template <FixedString Name> const object &operator[](ParamName<Name>) const { return get<Name>(); }
    template <FixedString Name> bool is_none(ParamName<Name>) const { return get<Name>().is_none(); }
};

namespace detail {
template <typename T> struct is_params : std::false_type {};
template <FixedString S> struct is_params<Params<S>> : std::true_type {};
template <typename T> struct impl_traits { using params = void; using ret = void; using arg = void; };
template <typename R, typename P> struct impl_traits<R (*)(P)> {
    using params = std::remove_cvref_t<P>;
    using ret = R;
    using arg = P;
};
template <typename C, typename R, typename P> struct impl_traits<R (C::*)(P) const> : impl_traits<R (*)(P)> {};
template <typename C, typename R, typename P> struct impl_traits<R (C::*)(P)> : impl_traits<R (*)(P)> {};
template <typename F, typename = void> struct callable_traits : impl_traits<std::decay_t<F>> {};
template <typename F>
struct callable_traits<F, std::void_t<decltype(&std::decay_t<F>::operator())>>
    : impl_traits<decltype(&std::decay_t<F>::operator())> {};
} // namespace detail

/// An impl that reads its arguments by name: a function or non-capturing
/// lambda taking `Params<"...">` (coroutines by value, sync ones by `&`).
template <typename F>
concept NamedImpl = detail::is_params<typename detail::callable_traits<F>::params>::value;

} // namespace velk

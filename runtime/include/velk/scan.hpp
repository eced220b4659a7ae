// Walking bracketed text: Python parameter lists ("a: dict[str, int] = {},
// b='x,y' -> R") and the names of C++ functions as clang and g++ print them
// ("std::pair<int, int> (anonymous namespace)::f(velk::Args)").  The one
// scanner of the runtime: the compile-time reader of Params<"...">, the
// run-time signature parser and the traceback-name parser all use it.
// Everything here is constexpr, so a Params signature is read at compile time.
#pragma once

#include <cstddef>
#include <string_view>

namespace velk::detail {

constexpr bool ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
constexpr bool space_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// `s` without the spaces (tabs, line ends) at either end.
constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && space_char(s.front())) s.remove_prefix(1);
    while (!s.empty() && space_char(s.back())) s.remove_suffix(1);
    return s;
}

/// What a text is written in, which says what its brackets are.
enum class Syntax {
    python, // (), [], {}; '...' and "..." with backslash escapes
    cpp,    // also <>, outside (), [] and {} only: inside them '<' and '>'
            // compare ("f<(3 > 2)>"), and "->" is an arrow, never a closing
            // '>'; an operator's name ("operator()", "operator<",
            // "operator bool", "operator std::pair<int, int>") is one word
};

/// Walks a text one top-level position at a time: the positions outside
/// quotes and at bracket depth 0.  An opening bracket or quote at depth 0 is
/// such a position, and what it opens is passed over; a closing bracket
/// without its opening one is one too, and nothing after it is at depth 0
/// until a bracket closes it.
///
///     Scanner sc(s, Syntax::python);
///     for (size_t i = sc.next(); i != Scanner::npos; i = sc.next())
///         if (s[i] == ',') ...
class Scanner {
public:
    static constexpr size_t npos = std::string_view::npos;

    constexpr Scanner(std::string_view s, Syntax syntax, size_t from = 0) : s_(s), syntax_(syntax), i_(from) {}

    /// The next top-level position, or npos at the end of the text.
    constexpr size_t next() {
        while (i_ < s_.size()) {
            size_t at = i_;
            bool top = balanced();
            step();
            if (top) return at;
        }
        return npos;
    }

    /// Every bracket closed and every quote ended (so far).
    constexpr bool balanced() const { return depth_ == 0 && angles_ == 0 && !quote_; }

    /// Whether an operator's name starts at `i` of `s` ("operator" as a word).
    static constexpr bool operator_at(std::string_view s, size_t i) {
        return s.compare(i, 8, "operator") == 0 && (i == 0 || !ident_char(s[i - 1])) &&
               (i + 8 >= s.size() || !ident_char(s[i + 8]));
    }

    /// Past the name of the operator starting at `i`: its symbol ("()",
    /// "[]", "<", "->*", ...) or, after a space, the type it converts to
    /// ("operator bool", "operator {anonymous}::Box<U>", "operator new[]"),
    /// which ends at its parameter list.
    static constexpr size_t past_operator(std::string_view s, size_t i) {
        i += 8;
        if (s.compare(i, 2, "()") == 0 || s.compare(i, 2, "[]") == 0) return i + 2;
        if (s.compare(i, 2, "\"\"") == 0) { // a literal operator: operator""_p
            i += 2;
            while (i < s.size() && ident_char(s[i])) i++;
            return i;
        }
        if (i < s.size() && s[i] == ' ') {
            Scanner type(s, Syntax::cpp, i);
            type.operators_ = false; // a type holds no operator name to pass over
            for (size_t j = type.next(); j != npos; j = type.next())
                if (s[j] == '(' || s[j] == ',' || closes(Syntax::cpp, s[j])) return j;
            return s.size();
        }
        while (i < s.size() && operator_symbol(s[i])) i++;
        return i;
    }

private:
    static constexpr bool operator_symbol(char c) {
        return std::string_view("+-*/%^&|~!=<>,").find(c) != std::string_view::npos;
    }
    static constexpr bool closes(Syntax syntax, char c) {
        return c == ')' || c == ']' || c == '}' || (syntax == Syntax::cpp && c == '>');
    }

    // One character, a quoted one with its escape, or an operator's name.
    constexpr void step() {
        char c = s_[i_];
        if (quote_) {
            if (c == '\\') i_++;
            else if (c == quote_) quote_ = 0;
            i_++;
            return;
        }
        if (syntax_ == Syntax::cpp && operators_ && operator_at(s_, i_)) {
            i_ = past_operator(s_, i_);
            return;
        }
        if (c == '\'' || c == '"') quote_ = c;
        else if (c == '(' || c == '[' || c == '{') depth_++;
        else if (c == ')' || c == ']' || c == '}') depth_--;
        else if (syntax_ == Syntax::cpp && depth_ <= 0) {
            // An angle bracket: only where no other bracket is open, so the
            // open angles are always the outer ones.
            if (c == '-' && s_.compare(i_, 2, "->") == 0) i_++;
            else if (c == '<') angles_++;
            else if (c == '>') angles_--;
        }
        i_++;
    }

    std::string_view s_;
    Syntax syntax_;
    size_t i_;
    int depth_ = 0;  // (), [] and {}
    int angles_ = 0; // <>, outside them
    char quote_ = 0;
    bool operators_ = true;
};

/// The first top-level position of `s` where `pred(i)` holds, or npos.
template <class Pred> constexpr size_t find_top(std::string_view s, Syntax syntax, Pred pred) {
    Scanner sc(s, syntax);
    for (size_t i = sc.next(); i != Scanner::npos; i = sc.next())
        if (pred(i)) return i;
    return Scanner::npos;
}

} // namespace velk::detail

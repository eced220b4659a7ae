// The run-time reader of native signatures.
//
// A signature is a Python parameter list, read as Python reads the
// parameters of a `def`: the text is cut into Python's tokens, the
// parameters are checked against the grammar of a `def` (where `/`, `*`,
// `*args`, keyword-only parameters and `**kwargs` may stand, a parameter
// without a default after one with a default, a name given twice), and only
// then are defaults and annotations evaluated, as a `def` evaluates them
// once it is compiled.  What a `def` accepts but a native signature does not
// support (an expression as a default, a lambda, a comment, a triple-quoted
// or prefixed string) is refused with a message naming it, never read as
// something else.  Every refusal is a std::invalid_argument (ValueError).
#include "velk/rt.hpp"
#include "internal.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velk::detail {
namespace {

enum TokKind { NAME, NUMBER, STRING, OP };
enum NumKind { INT, FLOAT, IMAG };

struct Tok {
    TokKind kind;
    size_t pos, end;       // its bytes in the text
    size_t match = 0;      // an opening bracket: the index of its closing one
    NumKind num = INT;     // a number: int, float or imaginary
    bool prefixed = false; // a string written with a prefix (r'', b'', f'', u'')
};

constexpr std::string_view KEYWORDS[] = {
    "False", "None",   "True",    "and",      "as",     "assert", "async",  "await", "break",
    "class", "continue", "def",   "del",      "elif",   "else",   "except", "finally", "for",
    "from",  "global", "if",      "import",   "in",     "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",    "while",  "with",   "yield"};

bool keyword(std::string_view w) {
    for (auto k : KEYWORDS)
        if (k == w) return true;
    return false;
}

// Python's whitespace between tokens inside brackets (a line end there
// joins the lines).
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool name_start(char c) { return ident_start(c) || (unsigned char) c >= 0x80; }
bool name_char(char c) { return ident_char(c) || (unsigned char) c >= 0x80; }

bool string_prefix(std::string_view w) {
    if (w.size() > 2) return false;
    bool r = false, b = false, u = false, f = false;
    for (char c : w) {
        bool &seen = c == 'r' || c == 'R' ? r : c == 'b' || c == 'B' ? b : c == 'u' || c == 'U' ? u : f;
        if (seen || !(c == 'r' || c == 'R' || c == 'b' || c == 'B' || c == 'u' || c == 'U' || c == 'f' ||
                      c == 'F'))
            return false;
        seen = true;
    }
    return w.size() == 1 || (r && (b || f));
}

// The operators Python's tokenizer reads, longest first.
constexpr std::string_view OPERATORS[] = {
    "**=", "//=", ">>=", "<<=", "...", "->", "**", "//", "<<", ">>", "<=", ">=", "==", "!=", ":=", "+=", "-=",
    "*=",  "/=",  "%=",  "&=",  "|=",  "^=", "@=", "(",  ")",  "[",  "]",  "{",  "}",  ",",  ":",  ".",
    ";",   "@",   "=",   "+",   "-",   "*",  "/",  "%",  "&",  "|",  "^",  "~",  "<",  ">"};

// The length of the UTF-8 sequence at i (0: not UTF-8 there); `surrogate`
// set when it is the three bytes of a lone surrogate (text encoded with
// "surrogatepass"), which UTF-8 does not allow either.
size_t utf8_length(std::string_view s, size_t i, bool &surrogate) {
    auto b = [&s](size_t k) { return k < s.size() ? (unsigned char) s[k] : 0u; };
    auto cont = [&b](size_t k) { return (b(k) & 0xC0) == 0x80; };
    unsigned c = b(i);
    surrogate = false;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = 0xBF;
        if (b(i + 1) < lo || b(i + 1) > hi || !cont(i + 2)) return 0;
        surrogate = c == 0xED && b(i + 1) >= 0xA0;
        return surrogate ? 0 : 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (b(i + 1) < lo || b(i + 1) > hi || !cont(i + 2) || !cont(i + 3)) return 0;
        return 4;
    }
    return 0;
}

// A text shown in a message, which must be UTF-8 (the message becomes a
// str) and a C string: a NUL as \x00, a lone surrogate as \udxxx, any other
// byte that is not UTF-8 as \xhh.
std::string shown(std::string_view s) {
    std::string out;
    char buf[8];
    for (size_t i = 0; i < s.size();) {
        bool surrogate;
        size_t n = utf8_length(s, i, surrogate);
        if (s[i] == '\0') {
            out += "\\x00";
            i++;
        } else if (n) {
            out.append(s, i, n);
            i += n;
        } else if (surrogate) {
            unsigned cp = 0xD000 | (((unsigned char) s[i + 1] & 0x3F) << 6) | ((unsigned char) s[i + 2] & 0x3F);
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
            i += 3;
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", (unsigned char) s[i]);
            out += buf;
            i++;
        }
    }
    return out;
}

// How deep Python's compiler lets an expression nest (counted in the nodes
// of its syntax tree, `a | b | c` three deep): CPython 3.13 refuses a def
// with RecursionError past Py_C_RECURSION_LIMIT (10000 on Linux and macOS)
// levels, the def statement itself counted, when nothing else is on the C
// stack; compiled from deeper (an import, a call of compile()) it stops a
// few levels sooner.  The reader takes what the shallowest def takes.
constexpr size_t MAX_NESTING = 9999;
// How deep brackets may nest: Python's tokenizer stops past 200, and a
// parameter stands inside the def's own bracket.
constexpr size_t MAX_BRACKETS = 200;

class Reader {
public:
    Reader(PyObject *globals, std::string_view text) : globals_(globals), s_(text) {}

    ParsedSignature read() {
        if (s_.find('\0') != std::string_view::npos) refuse("a NUL character");
        for (size_t i = 0; i < s_.size();) {
            bool surrogate;
            size_t n = utf8_length(s_, i, surrogate);
            if (!n) refuse(surrogate ? "a lone surrogate (" + shown(s_.substr(i, 3)) + "), which is not UTF-8 text"
                                     : "text that is not UTF-8");
            i += n;
        }
        tokenize();
        match_brackets();
        refuse_lambdas();
        size_t arrow = t_.size();
        for (size_t i = 0; i < t_.size(); i = skip(i))
            if (op(i, "->")) {
                arrow = i;
                break;
            }
        std::vector<Item> items = parameters(arrow);
        if (arrow < t_.size()) {
            item_ = text(arrow, t_.size());
            if (arrow + 1 == t_.size()) refuse("an empty return annotation");
            type_expr(arrow + 1, t_.size(), false);
            check_nesting(arrow + 1, t_.size());
        }
        // Checked as a whole: now evaluated in the order of a `def` (so the
        // first failure is the one a def would raise): the defaults, then the
        // annotations of the positional-or-keyword parameters, the
        // positional-only ones, *args, the keyword-only ones, **kwargs.
        ParsedSignature out;
        for (Item &it : items) {
            item_ = text(it.a, it.b);
            if (it.def_a < it.b) it.p.def = default_value(it.def_a, it.b, true);
        }
        for (ParamKind kind : {POSITIONAL_OR_KEYWORD, POSITIONAL_ONLY, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD})
            for (Item &it : items) {
                item_ = text(it.a, it.b);
                if (it.p.kind == kind && it.ann_a < it.ann_b) it.p.annotation = type_expr(it.ann_a, it.ann_b, true);
            }
        if (arrow < t_.size()) {
            item_ = text(arrow, t_.size());
            out.returns = type_expr(arrow + 1, t_.size(), true);
        }
        for (Item &it : items) out.params.push_back(std::move(it.p));
        return out;
    }

private:
    // One parameter: its tokens [a, b), those of its annotation and default.
    struct Item {
        SigParam p;
        size_t a, b, ann_a = 0, ann_b = 0, def_a;
    };

    PyObject *globals_;
    std::string_view s_;
    std::vector<Tok> t_;
    std::string_view item_; // the part of the text a message names

    [[noreturn]] void refuse(const std::string &what, std::string_view hint = {}) const {
        std::string m = what;
        if (!item_.empty()) m += " (" + shown(item_) + ")";
        m += hint;
        throw std::invalid_argument(m + " in native signature: " + shown(s_));
    }

    std::string_view tok(size_t i) const { return s_.substr(t_[i].pos, t_[i].end - t_[i].pos); }
    std::string_view text(size_t a, size_t b) const {
        return a < b ? s_.substr(t_[a].pos, t_[b - 1].end - t_[a].pos) : std::string_view();
    }
    bool op(size_t i, std::string_view o) const { return t_[i].kind == OP && tok(i) == o; }
    bool name(size_t i, std::string_view w) const { return t_[i].kind == NAME && tok(i) == w; }
    // The token after the one at i, a bracketed group passed over whole.
    size_t skip(size_t i) const { return t_[i].match ? t_[i].match + 1 : i + 1; }
    // The top-level tokens `o` of [a, b), cutting it into parts.
    std::vector<std::pair<size_t, size_t>> split(size_t a, size_t b, std::string_view o) const {
        std::vector<std::pair<size_t, size_t>> parts;
        size_t start = a;
        for (size_t i = a; i < b; i = skip(i))
            if (op(i, o)) {
                parts.emplace_back(start, i);
                start = i + 1;
            }
        parts.emplace_back(start, b);
        return parts;
    }

    // ---- tokens ----------------------------------------------------------

    void tokenize() {
        size_t n = s_.size();
        for (size_t i = 0; i < n;) {
            char c = s_[i];
            if (blank(c)) {
                i++;
                continue;
            }
            if (c == '#') refuse("a comment");
            if (c == '\\') refuse("a backslash outside a string");
            Tok tk{OP, i, i};
            if (name_start(c)) {
                size_t j = i;
                while (j < n && name_char(s_[j])) j++;
                if (j < n && (s_[j] == '\'' || s_[j] == '"') && string_prefix(s_.substr(i, j - i))) {
                    tk.kind = STRING;
                    tk.prefixed = true;
                    tk.end = string_end(j);
                } else {
                    tk.kind = NAME;
                    tk.end = j;
                }
            } else if (digit(c) || (c == '.' && i + 1 < n && digit(s_[i + 1]))) {
                tk.kind = NUMBER;
                tk.end = number_end(i, tk.num);
            } else if (c == '\'' || c == '"') {
                tk.kind = STRING;
                tk.end = string_end(i);
            } else {
                for (auto o : OPERATORS)
                    if (s_.compare(i, o.size(), o) == 0) {
                        tk.end = i + o.size();
                        break;
                    }
                if (tk.end == i) {
                    char buf[40];
                    if (c > ' ' && c < 0x7f) std::snprintf(buf, sizeof buf, "an unexpected character '%c'", c);
                    else std::snprintf(buf, sizeof buf, "an unexpected character \\x%02x", (unsigned char) c);
                    refuse(buf);
                }
            }
            t_.push_back(tk);
            i = tk.end;
        }
    }

    // The end of the string whose quote is at i (the string runs to the same
    // quote; a backslash escapes the character after it; what it holds is
    // checked when the string is read).
    size_t string_end(size_t i) const {
        char q = s_[i];
        size_t n = s_.size();
        if (i + 2 < n && s_[i + 1] == q && s_[i + 2] == q) refuse("a triple-quoted string");
        size_t j = i + 1;
        while (j < n && s_[j] != q) j += s_[j] == '\\' ? 2 : 1;
        if (j >= n) refuse("unbalanced brackets or quotes: a quote left open");
        return j + 1;
    }

    // Digits of one base, single underscores between them: the end of those
    // starting at i (i when none does).
    size_t digits(size_t i, int base) const {
        auto is = [base](char c) {
            if (base == 16) return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            return c >= '0' && c < (char) ('0' + base);
        };
        size_t n = s_.size();
        if (i >= n || !is(s_[i])) return i;
        i++;
        while (i < n) {
            if (is(s_[i])) i++;
            else if (s_[i] == '_' && i + 1 < n && is(s_[i + 1])) i += 2;
            else break;
        }
        return i;
    }

    // The end of the number starting at i, as Python's tokenizer reads one
    // (0x/0o/0b integers, decimal integers without leading zeros, floats,
    // imaginary numbers); a letter, digit or underscore right after it makes
    // it invalid, as does a decimal integer with a leading zero.
    size_t number_end(size_t i, NumKind &kind) const {
        size_t n = s_.size(), start = i;
        kind = INT;
        auto bad = [&](const char *why) {
            size_t j = start;
            while (j < n && (name_char(s_[j]) || s_[j] == '.')) j++;
            refuse(std::string(why) + " (" + shown(s_.substr(start, j - start)) + ")");
        };
        char x = i + 1 < n ? s_[i + 1] : 0;
        if (s_[i] == '0' && (x == 'x' || x == 'X' || x == 'o' || x == 'O' || x == 'b' || x == 'B')) {
            int base = x == 'x' || x == 'X' ? 16 : x == 'o' || x == 'O' ? 8 : 2;
            size_t j = i + 2;
            if (j < n && s_[j] == '_') j++;
            size_t e = digits(j, base);
            if (e == j) bad("an invalid number");
            i = e;
        } else {
            size_t int_end = digits(i, 10);
            i = int_end;
            if (i < n && s_[i] == '.') {
                kind = FLOAT;
                i = digits(i + 1, 10);
            }
            if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
                size_t j = i + 1;
                if (j < n && (s_[j] == '+' || s_[j] == '-')) j++;
                size_t e = digits(j, 10);
                if (e == j) bad("an invalid number");
                kind = FLOAT;
                i = e;
            }
            if (i < n && (s_[i] == 'j' || s_[i] == 'J')) {
                kind = IMAG;
                i++;
            }
            if (kind == INT && s_[start] == '0')
                for (size_t k = start; k < int_end; k++)
                    if (s_[k] != '0' && s_[k] != '_')
                        bad("a decimal integer with a leading zero (an octal one is written 0o...)");
        }
        if (i < n && name_char(s_[i])) bad("an invalid number");
        return i;
    }
    void match_brackets() {
        std::vector<size_t> open;
        bool returns = false; // past the arrow, where the def's own bracket is closed
        // A return annotation that holds a line end is written in a def in
        // brackets of its own (outside them the line end would end the def):
        // it nests one less deep.
        bool line_end = false;
        for (size_t i = 0; i < t_.size(); i++) {
            if (t_[i].kind != OP) continue;
            std::string_view o = tok(i);
            if (o == "->" && open.empty() && !returns) {
                returns = true;
                line_end = s_.find_first_of("\r\n", t_[i].pos) != std::string_view::npos;
            }
            if (o == "(" || o == "[" || o == "{") {
                open.push_back(i);
                if (returns && !line_end && open.size() > MAX_BRACKETS)
                    refuse("brackets nested more than " + std::to_string(MAX_BRACKETS) +
                           " deep in the return annotation (as Python's tokenizer refuses them)");
                if (returns && line_end && open.size() > MAX_BRACKETS - 1)
                    refuse("brackets nested more than " + std::to_string(MAX_BRACKETS - 1) +
                           " deep in a return annotation that holds a line end (as Python's tokenizer "
                           "refuses them, the brackets a def puts around it counted)");
                if (!returns && open.size() > MAX_BRACKETS - 1)
                    refuse("brackets nested more than " + std::to_string(MAX_BRACKETS - 1) +
                           " deep in a parameter (as Python's tokenizer refuses them, the def's own "
                           "bracket counted)");
            } else if (o == ")" || o == "]" || o == "}") {
                char want = o == ")" ? '(' : o == "]" ? '[' : '{';
                if (open.empty() || s_[t_[open.back()].pos] != want) refuse("unbalanced brackets or quotes");
                t_[open.back()].match = i;
                open.pop_back();
            }
        }
        if (!open.empty()) refuse("unbalanced brackets or quotes");
    }

    // A lambda's own parameters would be read as the signature's: it is
    // refused before the text is cut into parameters (a parameter named
    // `lambda` is refused later, as a keyword).
    void refuse_lambdas() {
        for (size_t i = 0; i < t_.size(); i++)
            if (name(i, "lambda") && i > 0 && !op(i - 1, ",") && !op(i - 1, "*") && !op(i - 1, "**"))
                refuse("a lambda, which a native signature does not take as a default or an annotation");
    }

    // ---- parameters ------------------------------------------------------

    std::vector<Item> parameters(size_t end) {
        std::vector<Item> items;
        auto parts = split(0, end, ",");
        std::unordered_set<std::string> names;
        bool slash = false, star = false, bare_star = false, kwargs = false, defaults = false;
        for (size_t k = 0; k < parts.size(); k++) {
            auto [a, b] = parts[k];
            item_ = text(a, b);
            if (a == b) {
                // Nothing, or nothing after a trailing comma.
                if (k + 1 == parts.size() && (k == 0 || parts[k - 1].first < parts[k - 1].second)) continue;
                item_ = {};
                refuse("an empty parameter (a comma with nothing before it)");
            }
            if (kwargs) refuse("a parameter after the **kwargs one");
            if (b - a == 1 && op(a, "/")) {
                item_ = {};
                if (star) refuse("'/' after '*' or *args (it comes before them)");
                if (slash) refuse("a second '/'");
                if (items.empty()) refuse("'/' with no parameter before it");
                slash = true;
                for (Item &it : items) it.p.kind = POSITIONAL_ONLY;
                continue;
            }
            if (b - a == 1 && op(a, "*")) {
                item_ = {};
                if (star) refuse("a second '*' or *args");
                star = bare_star = true;
                continue;
            }
            Item it;
            it.a = a;
            it.b = b;
            it.def_a = b;
            size_t i = a;
            if (op(i, "*")) {
                if (star) refuse("a second '*' or *args");
                star = true;
                it.p.kind = VAR_POSITIONAL;
                i++;
            } else if (op(i, "**")) {
                kwargs = true;
                it.p.kind = VAR_KEYWORD;
                i++;
            } else {
                it.p.kind = star ? KEYWORD_ONLY : POSITIONAL_OR_KEYWORD;
                bare_star = false;
            }
            if (i == b || t_[i].kind != NAME) refuse("a parameter without a name");
            if (it.p.kind == VAR_KEYWORD && bare_star) refuse("a bare '*' with no keyword-only parameter after it");
            std::string_view word = tok(i);
            if (keyword(word)) refuse("a keyword as a parameter name");
            it.p.name_str = name_object(word);
            it.p.name = utf8(it.p.name_str);
            // A name that only normalizes to a keyword (U+1D40D "𝐍one") is one
            // a def takes, but no signature can show.
            if (keyword(it.p.name)) refuse("a name that normalizes to a keyword");
            if (it.p.name == "__debug__") refuse("__debug__ as a parameter name");
            if (!names.insert(it.p.name).second) refuse("a name given twice");
            i++;
            if (i < b && op(i, ":")) {
                it.ann_a = i + 1;
                it.ann_b = b;
                for (size_t j = i + 1; j < b; j = skip(j))
                    if (op(j, "=")) {
                        it.ann_b = j;
                        break;
                    }
                if (it.ann_a == it.ann_b) refuse("an empty annotation");
                type_expr(it.ann_a, it.ann_b, false);
                check_nesting(it.ann_a, it.ann_b);
                i = it.ann_b;
            }
            if (i < b && op(i, "=")) {
                it.def_a = i + 1;
                if (it.def_a == b) refuse("an empty default");
                for (size_t j = it.def_a; j < b; j = skip(j))
                    if (op(j, "=")) refuse("a parameter with two defaults");
                if (it.p.kind == VAR_POSITIONAL) refuse("a default for *args");
                if (it.p.kind == VAR_KEYWORD) refuse("a default for **kwargs");
                default_value(it.def_a, b, false);
            } else if (i < b) {
                refuse("unexpected text after the parameter's name");
            }
            if (it.p.kind == POSITIONAL_OR_KEYWORD) {
                if (it.def_a < b) defaults = true;
                else if (defaults) refuse("a parameter without a default after one with a default");
            }
            items.push_back(std::move(it));
        }
        item_ = {};
        if (bare_star) refuse("a bare '*' with no keyword-only parameter after it");
        return items;
    }

    // The str of a name, normalized as Python normalizes identifiers (NFKC)
    // and interned.
    object name_object(std::string_view word) const {
        PyObject *u = PyUnicode_DecodeUTF8(word.data(), (Py_ssize_t) word.size(), nullptr);
        if (!u) {
            PyErr_Clear();
            refuse("a name that is not UTF-8 text");
        }
        object o = nb::steal(u);
        if (PyUnicode_IsIdentifier(o.ptr()) != 1) {
            PyErr_Clear();
            refuse("a character that is not allowed in a name");
        }
        if (!PyUnicode_IS_ASCII(o.ptr())) {
            object unicodedata = nb::module_::import_("unicodedata");
            o = unicodedata.attr("normalize")("NFKC", o);
        }
        PyObject *p = o.release().ptr();
        PyUnicode_InternInPlace(&p);
        return nb::steal(p);
    }

    static std::string utf8(const object &s) {
        Py_ssize_t n;
        const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (!c) throw_error();
        return std::string(c, (size_t) n);
    }

    // `name(.name)*` from i: the end of it (i when there is none).
    size_t dotted_end(size_t i, size_t b) const {
        if (i >= b || t_[i].kind != NAME || keyword(tok(i))) return i;
        i++;
        while (i + 1 < b && op(i, ".") && t_[i + 1].kind == NAME && !keyword(tok(i + 1))) i += 2;
        return i;
    }

    // The value of the dotted name [a, b) (a global, then attributes);
    // with run false only its names checked.
    object lookup(size_t a, size_t b, bool run) const {
        if (!run) {
            for (size_t i = a; i < b; i += 2) name_object(tok(i));
            return object();
        }
        object name = name_object(tok(a));
        object o;
        if (globals_) {
            o = lookup_global(globals_, handle(name));
        } else {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
            throw_error();
        }
        for (size_t i = a + 2; i < b; i += 2) {
            PyObject *v = PyObject_GetAttr(o.ptr(), name_object(tok(i)).ptr());
            if (!v) throw_error();
            o = nb::steal(v);
        }
        return o;
    }

    // ---- defaults --------------------------------------------------------

    static constexpr std::string_view DEFAULTS_ARE =
        "; a default is None, True, False, a number, a string, (), ... or @name (a module global)";

    // The default written in [a, b); with run false only checked (nothing
    // looked up).
    object default_value(size_t a, size_t b, bool run) const {
        size_t n = b - a;
        if (n == 1) {
            std::string_view w = tok(a);
            switch (t_[a].kind) {
                case NAME:
                    if (w == "None") return nb::none();
                    if (w == "True") return nb::bool_(true);
                    if (w == "False") return nb::bool_(false);
                    if (keyword(w)) refuse("an expression as a default", DEFAULTS_ARE);
                    refuse("a name as a default", "; a module global is written @name");
                case NUMBER: return number(a);
                case STRING: return string_value(a, "default");
                case OP:
                    if (w == "...") return nb::borrow(Py_Ellipsis);
                    break;
            }
        }
        if (n == 2 && op(a, "(") && op(a + 1, ")")) return nb::tuple();
        if (n == 2 && (op(a, "-") || op(a, "+")) && t_[a + 1].kind == NUMBER) {
            object v = number(a + 1);
            PyObject *r = op(a, "-") ? PyNumber_Negative(v.ptr()) : PyNumber_Positive(v.ptr());
            if (!r) throw_error();
            return nb::steal(r);
        }
        if (op(a, "@") && n > 1 && dotted_end(a + 1, b) == b) return lookup(a + 1, b, run);
        if (t_[a].kind == STRING && (t_[a + 1].kind == STRING || t_[a + 1].kind == NAME || t_[a + 1].kind == NUMBER)) {
            if (t_[a + 1].pos == t_[a].end) refuse("a quote that ends the string early");
            bool strings = true;
            for (size_t i = a; i < b; i++) strings = strings && t_[i].kind == STRING;
            if (strings) refuse("string literals side by side", DEFAULTS_ARE);
        }
        if (t_[a].match && t_[a].match == b - 1) {
            std::string_view o = tok(a);
            refuse(o == "(" ? "a tuple or a bracketed expression as a default"
                   : o == "[" ? "a list as a default"
                              : "a dict or a set as a default",
                   DEFAULTS_ARE);
        }
        refuse("an expression as a default", DEFAULTS_ARE);
    }

    object number(size_t i) const {
        std::string w(tok(i));
        PyObject *r = nullptr;
        if (t_[i].num == INT) {
            r = PyLong_FromString(w.c_str(), nullptr, 0);
        } else {
            bool imag = t_[i].num == IMAG;
            if (imag) w.pop_back();
            object text = nb::str(w.c_str(), w.size());
            r = PyFloat_FromString(text.ptr());
            if (r && imag) {
                double v = PyFloat_AS_DOUBLE(r);
                Py_DECREF(r);
                r = PyComplex_FromDoubles(0.0, v);
            }
        }
        if (!r) throw_error();
        return nb::steal(r);
    }

    object string_value(size_t i, const char *role) const {
        if (t_[i].prefixed) refuse("a string with a prefix (r'', b'', f'', u'')");
        return string_literal(std::string(tok(i)), role);
    }

    // The value of the Python string literal `lit` ('...' or "..."), escapes
    // decoded as Python decodes them: \\ \' \" \a \b \f \n \r \t \v, \ooo (up to
    // 0o377), \xhh, \uXXXX, \UXXXXXXXX and a backslash before a line end; a
    // backslash before a non-ASCII character stays, as in Python; \N{name} is
    // decoded by Python's own decoder.  What Python refuses (a line end
    // inside the string), or only warns about and keeps as written (\q), is
    // refused.
    object string_literal(const std::string &lit, const char *role) const {
        auto refuse_lit = [&lit, role](const std::string &why) -> std::invalid_argument {
            return std::invalid_argument(why + " in the " + role + " " + shown(lit) + " of a native signature");
        };
        char quote = lit[0];
        // Read the text as code points, so a decoded escape joins them as one.
        PyObject *decoded = PyUnicode_DecodeUTF8(lit.c_str() + 1, (Py_ssize_t) lit.size() - 2, nullptr);
        if (!decoded) {
            PyErr_Clear();
            throw refuse_lit("text that is not UTF-8");
        }
        object text = nb::steal(decoded);
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        std::vector<Py_UCS4> out;
        out.reserve((size_t) n);
        auto at = [&text](Py_ssize_t i) { return PyUnicode_READ_CHAR(text.ptr(), i); };
        auto digits = [&](Py_ssize_t &i, int base, int min, int max) -> Py_UCS4 {
            Py_UCS4 v = 0;
            int k = 0;
            for (; k < max && i < n; k++, i++) {
                Py_UCS4 c = at(i);
                int d = c >= '0' && c <= '9' ? (int) (c - '0')
                        : base == 16 && c >= 'a' && c <= 'f' ? (int) (c - 'a' + 10)
                        : base == 16 && c >= 'A' && c <= 'F' ? (int) (c - 'A' + 10)
                                                             : -1;
                if (d < 0 || d >= base) break;
                v = v * (Py_UCS4) base + (Py_UCS4) d;
            }
            if (k < min) throw refuse_lit("a truncated \\x, \\u or \\U escape");
            return v;
        };
        for (Py_ssize_t i = 0; i < n;) {
            Py_UCS4 c = at(i++);
            if (c == (Py_UCS4) quote) throw refuse_lit("a quote that ends the string early");
            if (c == '\n' || c == '\r') throw refuse_lit("a line end inside the string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i == n) throw refuse_lit("an unterminated string");
            Py_UCS4 e = at(i++);
            switch (e) {
                case '\r': // a line end, written as Python reads one (\r, \r\n)
                    if (i < n && at(i) == '\n') i++;
                    break;
                case '\n': break;
                case '\\': case '\'': case '"': out.push_back(e); break;
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'v': out.push_back('\v'); break;
                case 'x': out.push_back(digits(i, 16, 2, 2)); break;
                case 'u': out.push_back(digits(i, 16, 4, 4)); break;
                case 'N': { // \N{name}: decoded by Python's own escape decoder
                    Py_ssize_t close = i;
                    while (close < n && at(close) != '}' && at(close) < 0x80) close++;
                    if (i == n || at(i) != '{' || close == n || at(close) != '}' || close == i + 1)
                        throw refuse_lit("a malformed \\N{...} escape");
                    std::string esc = "\\N";
                    for (Py_ssize_t k = i; k <= close; k++) esc += (char) at(k);
                    PyObject *ch = PyUnicode_DecodeUnicodeEscape(esc.c_str(), (Py_ssize_t) esc.size(), nullptr);
                    if (!ch) {
                        PyErr_Clear();
                        throw refuse_lit("an unknown character name in " + esc);
                    }
                    out.push_back(PyUnicode_READ_CHAR(ch, 0));
                    Py_DECREF(ch);
                    i = close + 1;
                    break;
                }
                case 'U': {
                    Py_UCS4 v = digits(i, 16, 8, 8);
                    if (v > 0x10FFFF) throw refuse_lit("an escape past the last code point");
                    out.push_back(v);
                    break;
                }
                default: {
                    if (e >= '0' && e <= '7') {
                        i--;
                        Py_UCS4 v = digits(i, 8, 1, 3);
                        if (v > 0377) throw refuse_lit("an octal escape past \\377");
                        out.push_back(v);
                        break;
                    }
                    if (e >= 0x80) { // kept as written, as Python keeps it (without a warning)
                        out.push_back('\\');
                        out.push_back(e);
                        break;
                    }
                    throw refuse_lit(std::string("an unsupported escape '\\") + (char) e + "'");
                }
            }
        }
        PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t) out.size());
        if (!r) throw_error();
        return nb::steal(r);
    }

    // ---- annotations -----------------------------------------------------

    static constexpr std::string_view TYPES_ARE =
        "; an annotation is a name, name.attr, name[...], 'text', None, ..., [...] or a union of them (|)";

    bool quoted(std::pair<size_t, size_t> part) const {
        return part.second - part.first == 1 && t_[part.first].kind == STRING;
    }

    // The annotation written in [a, b): a union of primaries.  A union with
    // a quoted alternative ('Later' | None) stays one string, the quoted parts
    // by their value and the others as written, "Later | None": a forward
    // reference to a name defined later, where Python's def raises TypeError
    // (a str has no `|`); its unquoted parts are checked, not looked up.
    // With run false only checked (nothing looked up).
    object type_expr(size_t a, size_t b, bool run) const {
        auto alts = split(a, b, "|");
        bool any_quoted = false;
        for (auto &alt : alts) {
            if (alt.first == alt.second) refuse("an empty part of an annotation", TYPES_ARE);
            any_quoted = any_quoted || quoted(alt);
        }
        if (alts.size() > 1 && any_quoted) {
            nb::list parts;
            for (auto &alt : alts) {
                if (quoted(alt)) {
                    parts.append(string_value(alt.first, "annotation"));
                } else {
                    type_primary(alt.first, alt.second, false);
                    std::string_view w = text(alt.first, alt.second);
                    parts.append(nb::str(w.data(), w.size()));
                }
            }
            return run ? object(nb::str(" | ").attr("join")(parts)) : object();
        }
        object t = type_primary(alts[0].first, alts[0].second, run);
        for (size_t i = 1; i < alts.size(); i++) {
            object u = type_primary(alts[i].first, alts[i].second, run);
            if (!run) continue;
            PyObject *r = PyNumber_Or(t.ptr(), u.ptr());
            if (!r) throw_error();
            t = nb::steal(r);
        }
        return t;
    }

    // How deep the annotation [a, b), already checked, nests as Python's
    // syntax tree: a name, a constant 1, `a.b.c` 3, `x[s]` one more than the
    // deeper of x and s, several items (or a trailing comma) one more than
    // the deepest (a tuple), `[...]` the same (a list), a union of n parts
    // nested to the left (`a | b | c` is `(a | b) | c`).  Only brackets
    // recurse, and they nest at most MAX_BRACKETS deep.
    size_t nesting(size_t a, size_t b) const {
        size_t d = 0;
        bool first = true;
        for (auto &alt : split(a, b, "|")) {
            size_t p = primary_nesting(alt.first, alt.second);
            d = first ? p : 1 + std::max(d, p);
            first = false;
        }
        return d;
    }

    size_t items_nesting(size_t a, size_t b, bool list) const {
        auto parts = split(a, b, ",");
        bool trailing = parts.size() > 1 && parts.back().first == parts.back().second;
        if (trailing || (parts.size() == 1 && a == b)) parts.pop_back();
        size_t d = 0;
        for (auto &p : parts) d = std::max(d, nesting(p.first, p.second));
        return list || trailing || parts.size() != 1 ? d + 1 : d;
    }

    size_t primary_nesting(size_t a, size_t b) const {
        if (op(a, "[") && t_[a].match == b - 1) return items_nesting(a + 1, b - 1, true);
        size_t i = dotted_end(a, b);
        if (i == a) return 1; // a constant
        size_t d = (i - a + 1) / 2;
        for (; i < b && op(i, "["); i = t_[i].match + 1) d = 1 + std::max(d, items_nesting(i + 1, t_[i].match, false));
        return d;
    }

    void check_nesting(size_t a, size_t b) const {
        if (nesting(a, b) > MAX_NESTING)
            refuse("an annotation nested more than " + std::to_string(MAX_NESTING) +
                   " deep, which Python's compiler refuses (RecursionError; a union of n parts is n deep)");
    }

    // The items of [a, b) (a list's or a subscript's), each an annotation;
    // a trailing comma allowed.
    std::vector<object> type_items(size_t a, size_t b, bool run, bool &trailing_comma) const {
        std::vector<object> out;
        auto parts = split(a, b, ",");
        trailing_comma = parts.size() > 1 && parts.back().first == parts.back().second;
        if (trailing_comma || (parts.size() == 1 && a == b)) parts.pop_back();
        for (auto &p : parts) {
            if (p.first == p.second) refuse("an empty item in an annotation", TYPES_ARE);
            out.push_back(type_expr(p.first, p.second, run));
        }
        return out;
    }

    object type_primary(size_t a, size_t b, bool run) const {
        if (b - a == 1) {
            if (t_[a].kind == STRING) return string_value(a, "annotation");
            if (name(a, "None")) return nb::none();
            if (op(a, "...")) return nb::borrow(Py_Ellipsis);
        }
        bool trailing;
        if (op(a, "[") && t_[a].match == b - 1) { // a parameter list: Callable[[int, str], None]
            std::vector<object> items = type_items(a + 1, b - 1, run, trailing);
            if (!run) return object();
            nb::list l;
            for (auto &o : items) l.append(o);
            return l;
        }
        size_t i = dotted_end(a, b);
        if (i == a) refuse("an unsupported annotation", TYPES_ARE);
        object t = lookup(a, i, run);
        while (i < b && op(i, "[")) {
            size_t close = t_[i].match;
            if (close == i + 1) refuse("an empty subscript in an annotation", TYPES_ARE);
            std::vector<object> items = type_items(i + 1, close, run, trailing);
            if (run) {
                object key;
                if (items.size() == 1 && !trailing) {
                    key = items[0];
                } else {
                    nb::list l;
                    for (auto &o : items) l.append(o);
                    key = nb::tuple(l);
                }
                PyObject *r = PyObject_GetItem(t.ptr(), key.ptr());
                if (!r) throw_error();
                t = nb::steal(r);
            }
            i = close + 1;
        }
        if (i != b) refuse("an unsupported annotation", TYPES_ARE);
        return t;
    }
};

} // namespace

ParsedSignature parse_signature(PyObject *globals, std::string_view text) { return Reader(globals, text).read(); }

} // namespace velk::detail

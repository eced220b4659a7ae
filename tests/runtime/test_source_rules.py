"""Source rules that keep the project safe on g++ 12.

g++ 12 destroys a capturing lambda written inside a `co_await` expression
twice (whatever the lambda returns, and whether it is called there, passed by
value, or handed to a function returning `Coro`): the captured objects are
released twice. The sources build such lambdas in statements of their own and
await a named result. By-value parameters of a coroutine called inside a
`co_await` expression were suspected of the same fault and are kept out by
convention as well.
"""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted(
    p for d in ("src", "runtime", "tests", "bench") for p in (ROOT / d).rglob("*.cpp")
)
CORO_DEF = re.compile(r"\bCoro\s+(\w+)\s*\(([^)]*)\)")
TRIVIAL = re.compile(r"^\s*(const\s+)?(\w+\s*\*|int|long|bool|double|size_t|float|unsigned)\b")
OPEN, CLOSE = "([{", ")]}"


def risky_coroutines(text):
    names = set()
    for name, params in CORO_DEF.findall(text):
        params = [p for p in params.split(",") if p.strip()]
        if any(not TRIVIAL.match(p) and not p.strip().endswith("&") for p in params):
            names.add(name)
    return names


def code_only(text):
    """The source with comments and the contents of literals blanked out."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def co_await_operands(code):
    """Each `co_await` operand: up to the `;`, `,` or closing bracket that ends it."""
    for m in re.finditer(r"\bco_await\b", code):
        depth, j = 0, m.end()
        while j < len(code):
            c = code[j]
            if c in OPEN:
                depth += 1
            elif c in CLOSE:
                depth -= 1
                if depth < 0:
                    break
            elif c in ";," and depth == 0:
                break
            j += 1
        yield code[m.start() : j]


def capturing_lambdas(expr):
    """Lambda introducers with captures: a `[...]` that is not a subscript
    (not after a name, `)`, `]` or `>`) and is followed by `(`, `{`, `<`,
    `mutable` or `->`."""
    found = []
    for m in re.finditer(r"\[", expr):
        before = expr[: m.start()].rstrip()
        if before and (before[-1].isalnum() or before[-1] in "_)]>"):
            continue
        depth, j = 0, m.start()
        while j < len(expr):
            depth += expr[j] == "["
            depth -= expr[j] == "]"
            if depth == 0:
                break
            j += 1
        captures, after = expr[m.start() + 1 : j].strip(), expr[j + 1 :].lstrip()
        if captures and re.match(r"(\(|\{|<|mutable\b|->)", after):
            found.append(expr[m.start() : j + 1])
    return found


def lambdas_in_co_await(text):
    return [(e.strip(), lam) for e in co_await_operands(code_only(text)) for lam in capturing_lambdas(e)]


@pytest.mark.parametrize(
    "snippet, flagged",
    [
        ("co_await async_with(cm, [x](object v) -> Coro { co_return v; });", True),
        ("object r = co_await f([&](int) { return 1; });", True),
        ("co_await wrap([self = a[0]]() mutable -> Coro { co_return self; });", True),
        ("co_await call(x, [=] { return x; }());", True),
        ("r = co_await make(1, [y]<typename T>(T t) { return t; });", True),
        ('co_await obj.attr("f")(x);', False),
        ("object r = co_await a[0];", False),
        ("result = co_await func(*a[0], **a[1]);", False),
        ('co_await g("load")("config"_a = servers[server]);', False),
        ('co_await g("x")(a)[k];', False),
        ("co_await f([] { return 1; });", False),
        ("auto body = [x](object v) -> Coro { co_return v; };\nco_await async_with(cm, body);", False),
        ('co_await f("[x](");  // co_await g([y] { })', False),
        ('co_await f(R"([x]( { )");', False),
    ],
)
def test_the_lambda_rule_is_precise(snippet, flagged):
    assert bool(lambdas_in_co_await(snippet)) is flagged


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_no_capturing_lambda_or_by_value_coroutine_call_inside_co_await(path):
    text = path.read_text()
    names = risky_coroutines(text) - {"async_with"}
    bad = [
        m.group(0)
        for name in names
        for m in re.finditer(rf"co_await\s+(?:[\w:]+::)?{name}\s*\((?!\s*\))", text)
    ]
    assert not bad, f"start these coroutines before awaiting them: {bad}"
    lambdas = lambdas_in_co_await(text)
    assert not lambdas, f"build these lambdas in a statement of their own, then co_await: {lambdas}"

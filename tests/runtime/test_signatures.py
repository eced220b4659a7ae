"""The run-time signature reader against Python's own: a signature is accepted
exactly when `def f(<signature>): pass` compiles (a warning counting as a
refusal), within what native signatures support, and then means what the
`def` means; everything else is a ValueError.

The runtime is exercised in a child process: a signature that crashes it
fails the cases from that one on instead of ending the test run."""

import ast
import inspect
import io
import json
import keyword
import random
import re
import subprocess
import sys
import textwrap
import tokenize
import warnings

import pytest

import _velk_rt_testmod as m


def describe(sig):
    """A signature as comparable text: each parameter's name, kind, default and
    annotation (reprs), and the return annotation."""
    empty = inspect.Parameter.empty
    params = [
        [p.name, int(p.kind), None if p.default is empty else repr(p.default),
         None if p.annotation is empty else repr(p.annotation)]
        for p in sig.parameters.values()
    ]
    ret = None if sig.return_annotation is inspect.Signature.empty else repr(sig.return_annotation)
    return [params, ret]


CHILD = textwrap.dedent(inspect.getsource(describe)) + textwrap.dedent("""
    import inspect, json, sys
    import _velk_rt_testmod as m
    for line in sys.stdin:
        try:
            f = m.function_of(json.loads(line))
        except Exception as e:
            out = {"error": type(e).__name__, "message": str(e)}
        else:
            out = {"signature": describe(inspect.signature(f))}
        print(json.dumps(out), flush=True)
""")


def runtime_outcomes(sigs, timeout=120):
    """What the runtime makes of each signature, read in one child process:
    {"signature": ...} or {"error": type name, "message": ...}; a signature the
    child did not answer (it died or hung there) is {"crash": ...}."""
    data = "".join(json.dumps(s) + "\n" for s in sigs)
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD], input=data, capture_output=True, text=True,
                              timeout=timeout)
        out, why = proc.stdout, f"exit {proc.returncode}: {proc.stderr[-500:]}"
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else e.stdout or ""
        why = "timeout"
    answers = [json.loads(line) for line in out.splitlines()]
    return {sig: answers[i] if i < len(answers) else {"crash": why} for i, sig in enumerate(sigs)}


# ---------------------------------------------------------------------------
# Python's side
# ---------------------------------------------------------------------------


def source_lines(text):
    """`text` cut into lines where Python's tokenizer ends one (at \\n, \\r\\n
    and \\r only: str.splitlines also ends one at \\f, \\v, \\x1c..\\x1e, \\x85,
    U+2028 and U+2029, which a def reads as text), each with its line end."""
    return re.findall(r"[^\r\n]*(?:\r\n|\r|\n)|[^\r\n]+$", text)


def python_source(sig):
    """`sig` as a def, and whether its return annotation was put in brackets:
    "params -> Return" is `def f(params) -> Return`, the return annotation in
    brackets when it holds a line end (there a line end is a space, as it is
    anywhere in a signature)."""
    if "->" not in sig or "\0" in sig:
        return f"def f({sig}): pass", False
    # Read in the def's own bracket, where a line end is a space; tokens are
    # read only as far as the arrow (past it brackets may nest one deeper).
    lines = source_lines(f"({sig})")
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))
    depth = 0
    try:
        for t in tokenize.generate_tokens(lambda rest=iter(lines): next(rest, "")):
            if t.type != tokenize.OP:
                continue
            depth += (t.string in "([{") - (t.string in ")]}")
            if t.string == "->" and depth == 1:
                at = starts[t.start[0] - 1] + t.start[1] - 1
                params, returns = sig[:at], sig[at + 2:]
                wrap = "\n" in returns or "\r" in returns
                return f"def f({params}) -> {f'({returns})' if wrap else returns}: pass", wrap
    except Exception:  # noqa: BLE001 - tokenize's errors (some of them SystemError): not split, refused whole
        pass
    return f"def f({sig}): pass", False


def expression_tokens(text):
    toks = tokenize.generate_tokens(io.StringIO(f"({text})").readline)
    skip = {tokenize.NL, tokenize.NEWLINE, tokenize.ENDMARKER, tokenize.INDENT, tokenize.DEDENT}
    return [t for t in toks if t.type not in skip][1:-1]


def plain_string(text):
    toks = expression_tokens(text)
    return (len(toks) == 1 and toks[0].type == tokenize.STRING and toks[0].string[0] in "'\""
            and toks[0].string[:3] not in ("'''", '"""'))


def supported_default(text):
    toks = [(t.type, t.string) for t in expression_tokens(text)]
    if len(toks) == 2 and toks[0] in ((tokenize.OP, "+"), (tokenize.OP, "-")):
        return toks[1][0] == tokenize.NUMBER
    if len(toks) == 1:
        kind, s = toks[0]
        return (kind == tokenize.NUMBER or (kind == tokenize.NAME and s in ("None", "True", "False"))
                or (kind == tokenize.OP and s == "...") or plain_string(text))
    return toks == [(tokenize.OP, "("), (tokenize.OP, ")")]


def dotted(node):
    while isinstance(node, ast.Attribute):
        node = node.value
    return isinstance(node, ast.Name)


def supported_annotation(node, src):
    # Walked with a list, not recursion: a union of thousands of parts is
    # as deep a tree.
    todo = [node]
    while todo:
        n = todo.pop()
        if isinstance(n, ast.Constant):
            if not (n.value is None or n.value is ... or (
                    isinstance(n.value, str) and plain_string(ast.get_source_segment(src, n)))):
                return False
        elif isinstance(n, ast.BinOp):
            if not isinstance(n.op, ast.BitOr):
                return False
            todo += [n.left, n.right]
        elif isinstance(n, ast.List):
            todo += n.elts
        elif isinstance(n, ast.Subscript):
            items = n.slice.elts if isinstance(n.slice, ast.Tuple) else [n.slice]
            if not items or not (dotted(n.value) or isinstance(n.value, ast.Subscript)):
                return False
            todo += [*items, *[n.value] * isinstance(n.value, ast.Subscript)]
        elif not dotted(n):
            return False
    return True


def union_with_a_string(node):
    # 'Later' | None: kept as the string "Later | None", where Python's def
    # raises TypeError (a forward reference the runtime keeps as text).
    def string(n):
        return isinstance(n, ast.Constant) and isinstance(n.value, str)

    return any(isinstance(n, ast.BinOp) and isinstance(n.op, ast.BitOr) and (string(n.left) or string(n.right))
               for n in ast.walk(node))


def text_outside_strings(src, toks):
    strings = [t for t in toks if t.type == tokenize.STRING]
    for row, line in enumerate(source_lines(src), 1):
        for col, ch in enumerate(line):
            if not any(t.start <= (row, col) < t.end for t in strings):
                yield ch


def python_verdict(sig):
    """("refused", None): `def` refuses it (or warns); ("unsupported", None):
    valid, outside what native signatures support; ("any", None): a documented
    difference; ("raises", name): the def raises evaluating its annotations;
    ("accepted", description)."""
    src, wrapped = python_source(sig)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            compile(src, "<signature>", "exec")
        except (SyntaxError, ValueError, Warning, RecursionError):  # ValueError: a NUL, a lone surrogate
            return "refused", None
    # A lone "\r" is a line end to the compiler (tokenize and ast's source
    # positions stumble on one).
    src = src.replace("\r", "\n")
    toks = list(tokenize.generate_tokens(io.StringIO(src).readline))
    if any(t.type == tokenize.COMMENT for t in toks):
        return "unsupported", None
    code = ["", *(t.string for t in toks[3:] if t.type != tokenize.NL)]  # past "def f("
    if any(t == "(" and after != ")" and not (wrapped and before == "->")
           for before, t, after in zip(code, code[1:], code[2:])):
        return "unsupported", None  # brackets other than () and those put around the return annotation
    if "\\" in "".join(text_outside_strings(src, toks)):  # a line joined with a backslash
        return "unsupported", None
    func = ast.parse(src).body[0]
    args = func.args
    defaults = args.defaults + [d for d in args.kw_defaults if d is not None]
    if not all(supported_default(ast.get_source_segment(src, d)) for d in defaults):
        return "unsupported", None
    every = args.posonlyargs + args.args + args.kwonlyargs + [a for a in (args.vararg, args.kwarg) if a]
    if any(keyword.iskeyword(a.arg) for a in every):  # only once normalized (U+1D40D "𝐍one"): no signature shows it
        return "unsupported", None
    annotations = [a.annotation for a in every if a.annotation is not None] + [func.returns] * bool(func.returns)
    if any(union_with_a_string(a) for a in annotations):
        return "any", None
    if not all(supported_annotation(a, src) for a in annotations):
        return "unsupported", None
    namespace = dict(vars(m))
    try:
        exec(src, namespace)  # noqa: S102 - the signatures of this test
    except Exception as e:  # noqa: BLE001 - the def's own error, compared with the runtime's
        return "raises", type(e).__name__
    return "accepted", describe(inspect.signature(namespace["f"]))


def disagreement(sig, outcome):
    """Why the runtime's outcome differs from Python's verdict, or None."""
    verdict, detail = python_verdict(sig)
    if "crash" in outcome:
        return f"crashed ({outcome['crash']})"
    if verdict in ("refused", "unsupported") and outcome.get("error") != "ValueError":
        return f"Python: {verdict}; runtime: {outcome}"
    if verdict == "raises" and outcome.get("error") != detail:
        return f"Python's def raises {detail}; runtime: {outcome}"
    if verdict == "accepted" and outcome.get("signature") != detail:
        return f"Python: {detail}; runtime: {outcome}"
    return None


# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------

def nested(depth):
    """An annotation with `depth` brackets nested in it."""
    return "list[" * depth + "int" + "]" * depth


def union(parts, part="int"):
    return " | ".join([part] * parts)


# (signature, None: accepted as the def reads it / a message: refused so).
TABLE = [
    # A parameter without a name.
    ("**", "a parameter without a name"),
    (":", "a parameter without a name"),
    ("= None", "a parameter without a name"),
    ("x, = 1", r"a parameter without a name \(= 1\)"),
    ("*, **", "a parameter without a name"),
    # What Python's def refuses.
    ("a, *", "a bare '\\*' with no keyword-only parameter after it"),
    ("*, **kw", "a bare '\\*' with no keyword-only parameter after it"),
    ("/, b", "'/' with no parameter before it"),
    ("a, /, /", "a second '/'"),
    ("*, a, /", "'/' after '\\*' or \\*args"),
    ("*, *y", "a second '\\*' or \\*args"),
    ("*a, *b", "a second '\\*' or \\*args"),
    ("**k, a", "a parameter after the \\*\\*kwargs one"),
    ("a=1, b", "a parameter without a default after one with a default"),
    ("a=1, /, b", "a parameter without a default after one with a default"),
    ("*a=1", "a default for \\*args"),
    ("**k=1", "a default for \\*\\*kwargs"),
    ("a, a", "a name given twice"),
    ("\ufb01, fi", "a name given twice"),
    ("None", "a keyword as a parameter name"),
    ("__debug__", "__debug__ as a parameter name"),
    (",", "an empty parameter"),
    ("a,, b", "an empty parameter"),
    ("a b", "unexpected text after the parameter's name"),
    ("a:", "an empty annotation"),
    ("a=", "an empty default"),
    ("x=1=2", r"a parameter with two defaults \(x=1=2\)"),
    ("a\0, b", "a NUL character"),
    ("x='a\0'", "a NUL character"),
    ("x=010", "a decimal integer with a leading zero"),
    ("x=09", "a decimal integer with a leading zero"),
    ("x=0_1", "a decimal integer with a leading zero"),
    ("x=00_1", "a decimal integer with a leading zero"),
    ("x=1_", "an invalid number"),
    ("x=0b2", "an invalid number"),
    ("x=1e", "an invalid number"),
    ("a,\vb", "an unexpected character"),
    # Brackets nest 200 deep in a def, its own bracket counted: 199 in a
    # parameter, 200 in the return annotation (past the def's bracket).
    (f"x: {nested(200)}", "brackets nested more than 199 deep in a parameter"),
    (f"x={'(' * 200}{')' * 200}", "brackets nested more than 199 deep in a parameter"),
    (f"x: dict[str, {nested(199)}]", "brackets nested more than 199 deep in a parameter"),
    (f"x -> {nested(201)}", "brackets nested more than 200 deep in the return annotation"),
    (f"x: {nested(199)} -> {nested(201)}", "brackets nested more than 200 deep in the return annotation"),
    # A return annotation that holds a line end is read in brackets of its own:
    # 199 deep (before it, inside it, at its end).
    (f"x ->\n{nested(200)}", "more than 199 deep in a return annotation that holds a line end"),
    (f"x -> {'list[' * 100}\r{nested(100)}{']' * 100}",
     "more than 199 deep in a return annotation that holds a line end"),
    (f"x: {nested(199)} -> {nested(200)}\r\n", "more than 199 deep in a return annotation that holds a line end"),
    # A line end before the arrow is the parameters' (inside the def's own
    # bracket): the return annotation still nests 200 deep.
    (f"a,\n b -> {nested(201)}", "brackets nested more than 200 deep in the return annotation"),
    # Python's compiler refuses an expression nested 10,000 deep (RecursionError).
    (f"x: {union(10_000)}", "an annotation nested more than 9999 deep"),
    (f"x -> {union(10_000)}", "an annotation nested more than 9999 deep"),
    (f"x: list[{union(9_999)}]", "an annotation nested more than 9999 deep"),
    (f"x: Callable[[int | {union(9_997)}], None]", "an annotation nested more than 9999 deep"),
    ("x: " + ".".join(["a"] * 10_000), "an annotation nested more than 9999 deep"),
    ("x: a" + "[int]" * 9_999, "an annotation nested more than 9999 deep"),
    (f"x: {union(10_000, repr('A'))}", "an annotation nested more than 9999 deep"),
    # A lone surrogate is not UTF-8 text (the def's source cannot be encoded).
    ("x='\ud800'", r"a lone surrogate \(\\ud800\)"),
    ("\udc80, b", r"a lone surrogate \(\\udc80\)"),
    ("x: int -> '\udfff'", r"a lone surrogate \(\\udfff\)"),
    # Valid Python outside what native signatures support: refused saying so.
    ("x=a<=b", r"an expression as a default \(x=a<=b\)"),
    ("x=a==b", r"an expression as a default \(x=a==b\)"),
    ("x=a!=b", r"an expression as a default \(x=a!=b\)"),
    ("x=lambda y: y", "a lambda"),
    ("x=lambda y=1, z=2: y", "a lambda"),
    ("x={'a': 1}", r"a dict or a set as a default \(x=\{'a': 1\}\)"),
    ("x=[1]", "a list as a default"),
    ("x=(1, 2)", r"a tuple or a bracketed expression as a default \(x=\(1, 2\)\)"),
    ("x=(1)", "a tuple or a bracketed expression as a default"),
    ("x=len", "a name as a default"),
    ("x='a' 'b'", "string literals side by side"),
    ("x=r'a'", "a string with a prefix"),
    ("x='''a'''", "a triple-quoted string"),
    ("x=--1", "an expression as a default"),
    ("a, # note\nb", "a comment"),
    ("a, \\\nb", "a backslash outside a string"),
    ("x: 1", "an unsupported annotation"),
    ("x: (int)", "a tuple or a bracketed expression|an unsupported annotation"),
    ("x: int = 1 -> 2", "an unsupported annotation"),
    # Valid, and read as the def reads it.
    ("", None),
    ("  ", None),
    ("a,", None),
    ("*, a,", None),
    ("*a, **k,", None),
    ("a, /", None),
    ("a, b=2, /, c: int = 3, *args, d, e='x', **kw", None),
    ("a=1, /, b=2, *, c, d=4, e", None),
    ("*, a=1, b", None),
    ("x='a,b', y=':', z='=', w='a<=b'", None),
    ("x='(', y=']', z='{'", None),
    ("x=0x_ff, y=1_0.5, z=-1j, w=00, v=0o7, u=0b1, t=1e-3, s=.5, r=5., q=+2", None),
    ("x=-0.0, y=1E400, z=0_0", None),
    # A leading zero is refused in a decimal integer only.
    ("x=01.5, y=012j, z=007e0, w=09.5, v=0_1.5, u=00.0, t=01_2J, s=012., r=00_0, q=0_9.5e-1_0", None),
    ("x=None, y=True, z=False, w=..., v=()", None),
    ("x=\"it's\", y='\\t\\x41\\u00e9'", None),
    ("\u00e9, \ufb01, a\u00b7b", None),
    ("a,\n\tb\f, c", None),
    ("x: int | None = None, *args: str, **kw: float", None),
    ("x: dict[str, list[int]], y: tuple[int, ...], z: tuple[int,], w: [int]", None),
    ("x: 'Later', y: None", None),
    ("x: int -> str", None),
    ("x: str | None -> list[int] | None", None),
    ("x: missing", None),  # NameError, as the def raises
    ("a: missing, /, b: None | None", None),  # TypeError: a def evaluates b's annotation first
    (f"x: {nested(199)}", None),
    (f"x -> {nested(200)}", None),
    (f"x: {nested(199)} -> {nested(200)}", None),
    (f"x ->\n{nested(199)}", None),  # a line end: the def reads the return annotation in brackets
    (f"x ->{nested(198)} | list[\r\nint]", None),
    (f"a,\n b -> {nested(200)}", None),  # the line end is the parameters'
    (f"x: {nested(199)}\r -> {nested(200)}", None),
    (f"x: {union(3_000)}", None),  # compile takes it: it stops a few parts short of 10,000
    (f"x: {union(9_000)} -> {union(9_000, 'None')}", None),
    # Text a def reads on one line, which str.splitlines would cut.
    ("x='a\fb', y='\\\\'", None),
    ("x='\x1c\x1d\x1e\x85\u2028\u2029', y='\\\\' -> int", None),
    ("x='\u2028', *,\ny: int -> str", None),
    ("x='\v',\r y='\\\\' -> int", None),
    ("a,\r\n  b='\x0c' -> int", None),
    ("  a,\n b -> int", None),  # indented lines: a def's are in brackets
]


@pytest.fixture(scope="module")
def table_outcomes():
    return runtime_outcomes([sig for sig, _ in TABLE])


def short(sig):
    return repr(sig) if len(sig) < 80 else f"{sig[:40]!r}...{len(sig)} characters...{sig[-20:]!r}"


@pytest.mark.parametrize("sig, message", TABLE, ids=[short(s) for s, _ in TABLE])
def test_signature_table(sig, message, table_outcomes):
    outcome = table_outcomes[sig]
    assert disagreement(sig, outcome) is None, disagreement(sig, outcome)
    if message is None:
        assert python_verdict(sig)[0] in ("accepted", "raises")
    else:
        assert python_verdict(sig)[0] in ("refused", "unsupported")
        assert re.search(message, outcome["message"]) and "in native signature: " in outcome["message"], outcome


# Annotations `depth` deep as Python's syntax tree (a name 1, `a | b | c` 3,
# `x[s]` one more than x or s, a tuple or list one more than its items).
NESTING_SHAPES = {
    "a union": lambda depth: f"x: {union(depth)}",
    "a returned union": lambda depth: f"x -> {union(depth)}",
    "a union of strings": lambda depth: f"x: {union(depth, repr('A'))}",
    "a union of dotted names": lambda depth: f"x: {union(depth - 2, 'a.b.c')}",
    "a union after a subscript": lambda depth: f"x: list[int] | {union(depth - 2)}",
    "a union ending in a dotted name": lambda depth: "x: int | " + ".".join(["a"] * (depth - 1)),
    "a subscript's union": lambda depth: f"x: list[{union(depth - 1)}]",
    "a tuple's union": lambda depth: f"x: dict[str, {union(depth - 2)}]",
    "a union and a trailing comma": lambda depth: f"x: list[{union(depth - 2)},]",
    "a list's union": lambda depth: f"x: Callable[[{union(depth - 3)}], None]",
    "a subscript after a union's": lambda depth: f"x: a[{union(depth - 2)}][int]",
    "a dotted name": lambda depth: "x: " + ".".join(["a"] * depth),
    "subscripts": lambda depth: "x: a" + "[int]" * (depth - 1),
    "brackets around a union": lambda depth: f"x: {'list[' * 150}{union(depth - 150)}{']' * 150}",
}


def test_annotations_nest_as_deep_as_a_def_compiles():
    # Python's compiler refuses an expression nested past its C recursion
    # limit, less what is on the C stack when it runs: a def read from a
    # program's stdin is compiled with nothing else there, the most it ever
    # takes, and the reader takes the same.
    sigs = {(name, depth): shape(depth) for name, shape in NESTING_SHAPES.items() for depth in (9_999, 10_000)}
    outcomes = runtime_outcomes(list(sigs.values()))
    for (name, depth), sig in sigs.items():
        proc = subprocess.run([sys.executable, "-"], input=python_source(sig)[0], capture_output=True, text=True,
                              timeout=60)
        assert ("RecursionError" in proc.stderr) == (depth > 9_999), (name, depth, proc.stderr[-300:])
        outcome = outcomes[sig]
        if depth > 9_999:
            assert "an annotation nested more than 9999 deep" in outcome.get("message", ""), (name, depth, outcome)
        else:
            assert outcome.get("error") != "ValueError", (name, depth, outcome)


def test_a_union_with_a_quoted_part_stays_one_string():
    # Python's def raises TypeError for 'Later' | None (a str has no |); the
    # reader keeps such a union as one string, a forward reference: its quoted
    # parts by their value, the others as written, checked but not looked up.
    cases = {
        "x: 'Later' | None": ["'Later | None'", None],
        "x: None | 'A\\x42' | list[ int ] -> 'R' | missing": ["'None | AB | list[ int ]'", "'R | missing'"],
        "x: dict[str, 'Later' | None]": ["dict[str, 'Later | None']", None],
    }
    outcomes = runtime_outcomes(list(cases))
    for sig, (annotation, returns) in cases.items():
        assert outcomes[sig] == {"signature": [[["x", 1, None, annotation]], returns]}, (sig, outcomes[sig])
        assert python_verdict(sig) == ("any", None)
    with pytest.raises(TypeError):
        exec("def f(x: 'Later' | None): pass", {})  # noqa: S102 - the def the reader departs from


# ---------------------------------------------------------------------------
# Fuzz
# ---------------------------------------------------------------------------

PIECES = ["a", "b", "int", "None", "True", "lambda", "\u00e9", "\ufb01", "fi",
          ",", ", ", "/", "*", "**", "=", ":", "|", "<=", "==", "!=", "...", ".", "-",
          "[", "]", "(", ")", "{", "}", "()",
          "1", "0x1", "01", "1.5", "1j", "1_", "'s'", "'\\t'", "'a,b'", "'", '"',
          " ", "\t", "\n", "\0", "\f", "\v", "->", " -> int",
          # line ends to Python, and characters only str.splitlines ends a line at
          "\r", "\r\n", "\x1c", "\x85", "\u2028", "'\f'", "'\u2029'", "'\\\\'"]
PARAMS = ["a", "b", "*", "/", "*a", "**k", "b=1", "a: int", "a: int = 2", "*b: str", "c=None", "a=-1",
          "b: int | None = None", "c: list[int]", "a='x'", "c=()", "**b: int", "c: a", "",
          "a=0x_1f", "b=1_0.5", "c=-1j", "a=.5", "b=...", "c: 'S' = 's'", "a: dict[str, int]",
          # valid Python, outside what native signatures support
          "a=a<=b", "c={}", "b=(1)", "a=lambda: 1", "c: 1", "a=--1", "b='a' 'b'", "c=b'x'", "a=[None]",
          # text on one line to a def, which str.splitlines would cut
          "a='\f'", "b='\u2028'", "c='\\\\'", "a: '\x85' = '\x1c'", "b=-01.5", "c=012j"]


# Between parameters, after them: line ends where a def reads a space.
SEPARATORS = [", "] * 8 + [",\n", ",\r", ",\r\n", "\n,\f"]
RETURNS = [""] * 6 + [" -> int", " ->\nNone", "\r\n-> 'R'", " -> list[int] | None"]


def random_signature(rng):
    draw = rng.random()
    if draw < 0.4:
        return "".join(rng.choices(PIECES, k=rng.randint(1, 8)))
    params = rng.choices(PARAMS, k=rng.randint(1, 5))
    sig = "".join(p + rng.choice(SEPARATORS) for p in params[:-1]) + params[-1] + rng.choice(RETURNS)
    if draw > 0.8:  # one piece dropped in somewhere
        at = rng.randint(0, len(sig))
        sig = sig[:at] + rng.choice(PIECES) + sig[at:]
    return sig


def test_random_signatures_agree_with_python():
    rng = random.Random(20261215)
    sigs = list(dict.fromkeys(random_signature(rng) for _ in range(3000)))
    outcomes = runtime_outcomes(sigs)
    bad = {sig: why for sig in sigs if (why := disagreement(sig, outcomes[sig]))}
    assert not bad, "\n".join(f"{sig!r}: {why}" for sig, why in list(bad.items())[:20])
    # The draw reaches every verdict, so the agreement means something.
    verdicts = {sig: python_verdict(sig)[0] for sig in sigs}
    assert {"refused", "unsupported", "raises", "accepted"} <= set(verdicts.values())
    # Among what it reads: text where str.splitlines would end a line, and a
    # backslash after it, both where tokenize reads the one line.
    assert any(verdicts[sig] == "accepted" and re.search(r"[\f\x1c\x85\u2028\u2029][^\n\r]*\\", sig) for sig in sigs)

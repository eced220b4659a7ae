"""Functions that read their arguments by name, and the one way to look up globals."""

import ast
import asyncio
import inspect

import pytest

import _velk_rt_testmod as m


def test_named_binding_matches_positional_binding():
    # The same signature read by name and by position gives the same values.
    for args, kwargs in [((1, 5, 6, 7), {"d": 8, "z": 9}), ((1,), {"c": 4, "d": 0}), ((1,), {"d": 0, "b": 7})]:
        assert m.named_bind(*args, **kwargs) == m.bind(*args, **kwargs)
    assert str(inspect.signature(m.named_bind)) == str(inspect.signature(m.bind))


def test_named_forms_of_every_definition_kind():
    assert asyncio.run(m.named_later(2, 3, scale=4)) == 20
    assert inspect.iscoroutinefunction(m.named_later)
    assert m.named_later.__doc__ == "Add, then scale."

    thing = m.NamedThing.make("hey")
    assert asyncio.run(thing.shout(2)) == "HEYHEY"
    assert inspect.signature(m.NamedThing.shout).return_annotation is str
    assert m.NamedThing.twice(21) == 42
    thing.label = "ok"
    assert thing.label == "ok" and thing._label == "ok"
    assert m.NamedThing.shout.__qualname__ == "NamedThing.shout"


def test_named_state_comes_before_the_parameters():
    owner = object()
    tool = m.named_make_tool(owner)
    assert str(inspect.signature(tool)) == "(*items, **options)"
    assert tool.__qualname__ == "named_make_tool.<locals>.tool"
    assert asyncio.run(tool(1, 2, k=3)) == (owner, "t", (1, 2), {"k": 3})
    get = m.named_make_sync("v")
    assert get() == ("v", None) and get(extra=1) == ("v", 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'value'"):
        get(value=1)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("names", r"broken \"x, y\": parameter names \(x,y\) differ from the compile-time names \(x,z\)"),
        ("state", "broken names 1 state object.* but is given 0"),
        ("extra_state", "broken names 1 state object.* but is given 2"),
    ],
)
def test_definition_fails_when_the_parsers_disagree(kind, message):
    with pytest.raises(RuntimeError, match=message):
        m.named_mismatch(kind)


# A string default, as written in a signature: the value is what Python makes
# of the same literal.
STRING_DEFAULTS = [
    r"'\r'",
    r"'a\nb\tc'",
    r"'\a\b\f\v'",
    r"'\0\12\101\377'",
    r"'\x41\xe9'",
    r"'\N{EM DASH}\N{latin small letter e with acute}'",
    r"'\u00e9\u20ac\U0001F600 \ud800'",
    "'caf\u00e9 \\\u00e9'",
    "'line\\\ncontinued, \\\r\nand \\\ragain'",
    r"'a\\'",
    r"'it\'s, (x'",
    r'"say \"[\", then"',
]


@pytest.mark.parametrize("text", STRING_DEFAULTS, ids=STRING_DEFAULTS)
def test_string_defaults_decode_as_python_does(text):
    assert m.default_of(text) == ast.literal_eval(text)


@pytest.mark.parametrize(
    "text, message",
    [
        (r"'\q'", r"unsupported escape '\\q'"),
        (r"'\N{NO SUCH NAME}'", r"unknown character name in \\N\{NO SUCH NAME\}"),
        (r"'\N'", r"a malformed \\N\{...\} escape"),
        (r"'\8'", r"unsupported escape '\\8'"),
        (r"'\x4'", "truncated"),
        (r"'\U00110000'", "past the last code point"),
        (r"'\400'", r"octal escape past \\377"),
        ("'a'b'c'", "ends the string early"),
        ("'a\nb'", "a line end inside the string"),
    ],
)
def test_string_defaults_python_would_not_read_are_refused(text, message):
    with pytest.raises(ValueError, match=message):
        m.default_of(text)


# Tabs and line ends around names, `=` and defaults are spaces, as in Python.
@pytest.mark.parametrize("sig, defaults", [
    ("x=\t'a'\r\n, y=1", {"x": "a", "y": 1}),
    ("x\t=\t'a',\n\ty\r\n=\r\n'b'\n", {"x": "a", "y": "b"}),
    ("\tx:\tstr\n=\n'a b'\t", {"x": "a b"}),
], ids=repr)
def test_spaces_around_a_default_are_passed_over(sig, defaults):
    params = inspect.signature(m.function_of(sig)).parameters
    assert {name: p.default for name, p in params.items()} == defaults


# Signatures that would keep a value other than the one written, or take in
# the parameters after a quote or bracket left open: refused when defined.
@pytest.mark.parametrize("sig, message", [
    ("x='a'='b'", r"two defaults \(x='a'='b'\)"),
    ("x=1, y=2=3, z=4", r"two defaults \(y=2=3\)"),
    ("x: str = 'a' = None", "two defaults"),
    ("x: 'A, y: 'B'", "unbalanced brackets or quotes"),
    ("x='a', y='b\\', z=1", "unbalanced brackets or quotes"),
    ('x="a, y=1', "unbalanced brackets or quotes"),
    ("x: list[int, y=1", "unbalanced brackets or quotes"),
], ids=repr)
def test_malformed_signatures_are_refused(sig, message):
    with pytest.raises(ValueError, match=message):
        m.function_of(sig)


def test_global_lookup_by_changing_texts(monkeypatch):
    # Texts built at run time reuse addresses: each lookup still finds its own name.
    monkeypatch.setattr(m, "TARGET", "target", raising=False)
    names = ["TARGET", "len", "TARGET", "pickle_dummy_missing"]
    with pytest.raises(NameError, match="name 'pickle_dummy_missing' is not defined"):
        m.global_lookups(names)
    assert m.global_lookups(["TARGET", "len", "TARGET"] * 50) == ["target", len, "target"] * 50


def test_interned_names_and_vectorcall():
    kw, joined, call, same = m.interned_names(None)
    assert kw == ("sep", "end") and joined == "a-b" and call == {"x": 1, "y": 2} and same


@pytest.mark.filterwarnings("ignore:coroutine 'named_hold' was never awaited:RuntimeWarning")
def test_a_named_coroutine_shows_its_arguments_to_the_collector():
    import gc
    import weakref

    class Payload:
        pass

    # An unstarted coroutine stored on the object it holds: a cycle only the
    # collector can free, and only when it sees the frame's arguments.
    refs = []
    for _ in range(20):
        p = Payload()
        p.coro = m.named_hold(p)
        assert p in gc.get_referents(p.coro)
        refs.append(weakref.ref(p))
        del p
    gc.collect()
    assert all(r() is None for r in refs)
    # Started and finished: the value comes back, the frame is gone.
    assert asyncio.run(m.named_hold("x")) == "x"

"""Checked reading of Python objects: unpacking, mapping items, string lists,
messages built as Python strings, interruptible loops."""

import collections
import subprocess
import sys
import textwrap

import pytest

import _velk_rt_testmod as m


class OddItems(dict):
    """A dict whose items() is its own."""

    def items(self):
        return [["a", 1], ("b", 2)]


class Pairs:
    """Not a mapping at all, but it has items()."""

    def items(self):
        return iter([("x", 1), "xyz"])


@pytest.mark.parametrize(
    "value, result",
    [
        ((1, 2), (1, 2)),
        ([1, 2], (1, 2)),
        ("ab", ("a", "b")),
        (iter([3, 4]), (3, 4)),
        (b"ab", (97, 98)),
    ],
)
def test_unpack2_accepts_what_python_accepts(value, result):
    assert m.ck_unpack2(value) == result


@pytest.mark.parametrize(
    "value, error, message",
    [
        ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([1, 2, 3], ValueError, "too many values to unpack (expected 2)"),
        ("abc", ValueError, "too many values to unpack (expected 2)"),
        (iter([1]), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_unpack2_raises_pythons_errors(value, error, message):
    with pytest.raises(error) as info:
        m.ck_unpack2(value)
    assert str(info.value) == message
    # The same outcome as Python's own unpacking.
    with pytest.raises(error):
        a, b = value


def test_unpack_n_counts():
    assert m.ck_unpack_n((1, 2, 3), 3) == (1, 2, 3)
    with pytest.raises(ValueError, match="expected 3, got 2"):
        m.ck_unpack_n([1, 2], 3)


@pytest.mark.parametrize(
    "mapping, items",
    [
        ({"a": 1}, [("a", 1)]),
        (collections.UserDict(a=1, b=2), [("a", 1), ("b", 2)]),
        (collections.OrderedDict(z=0), [("z", 0)]),
        (OddItems(ignored=0), [("a", 1), ("b", 2)]),
    ],
)
def test_items_are_read_through_items(mapping, items):
    assert m.ck_items(mapping) == items
    assert m.ck_dict(mapping) == dict(items)


@pytest.mark.parametrize(
    "mapping, error",
    [
        (Pairs(), ValueError),  # a 3-character string does not unpack into two
        (type("OneTuples", (dict,), {"items": lambda self: [(1,)]})(), ValueError),
        (type("Strings", (dict,), {"items": lambda self: ["abc"]})(), ValueError),
        (type("Numbers", (dict,), {"items": lambda self: [5]})(), TypeError),
        (type("NotIterable", (dict,), {"items": lambda self: 5})(), TypeError),
        ([("a", 1)], AttributeError),
        (None, AttributeError),
    ],
)
def test_bad_items_raise_like_python(mapping, error):
    with pytest.raises(error):
        m.ck_items(mapping)


def test_pairs_mapping_items():
    # Two-character strings unpack, as in `for k, v in m.items()`.
    class TwoChars:
        def items(self):
            return ["ab", ["c", 1]]

    assert m.ck_items(TwoChars()) == [("a", "b"), ("c", 1)]


def test_tuple_of_copies_any_iterable():
    t = (1, 2)
    assert m.ck_tuple(t) is t
    assert m.ck_tuple([1, 2]) == (1, 2) and type(m.ck_tuple(type("T", (tuple,), {})((1,)))) is tuple
    with pytest.raises(TypeError):
        m.ck_tuple(5)


class LoudStr(str):
    def __repr__(self):
        raise AssertionError("repr of a str subclass must not run")

    def __str__(self):
        raise AssertionError("str of a str subclass must not run")


@pytest.mark.parametrize(
    "values, result",
    [
        (["a", "b"], ["a", "b"]),
        (("x",), ["x"]),
        (iter(["q"]), ["q"]),
        ([LoudStr("-e")], ["-e"]),
        ("ab", ["a", "b"]),
    ],
)
def test_str_list_copies_exact_strings(values, result):
    out = m.ck_str_list(values)
    assert out == result and all(type(v) is str for v in out)


@pytest.mark.parametrize("bad", [b"-e", 5, None, bytearray(b"x")])
def test_str_list_names_a_non_str_entry(bad):
    with pytest.raises(TypeError) as info:
        m.ck_str_list(["ok", bad])
    assert f"entry must be str, not {type(bad).__qualname__}: {bad!r}" == str(info.value)


def test_exact_str():
    s = "abc"
    assert m.ck_exact_str(s) is s
    copy = m.ck_exact_str(LoudStr("\ud800\x00x"))
    assert type(copy) is str and copy == "\ud800\x00x"
    with pytest.raises(TypeError, match="value must be str, not bytes"):
        m.ck_exact_str(b"x")


@pytest.mark.parametrize("value", ["plain", "lone \ud800 surrogate", "nul \x00 inside", "é€😀", 5, b"\xff"])
def test_text_keeps_every_character(value):
    assert m.ck_text(value) == f"<{value}|\x00|{value!r}>"


def test_text_propagates_a_failing_str():
    class Bad:
        def __str__(self):
            raise KeyError("str failed")

    with pytest.raises(KeyError, match="str failed"):
        m.ck_text(Bad())


@pytest.mark.parametrize(
    "a, b, total",
    [(1, 2, 3), (sys.maxsize, 1, sys.maxsize), (sys.maxsize - 1, sys.maxsize, sys.maxsize), (0, 0, 0)],
)
def test_sat_add(a, b, total):
    assert m.ck_sat_add(a, b) == total


def test_for_each_stays_interruptible():
    # An endless iterable implemented in C runs no bytecode, so only the
    # loop's own signal check lets a signal through.
    code = textwrap.dedent(
        """
        import itertools, signal
        import _velk_rt_testmod as m
        signal.signal(signal.SIGALRM, signal.default_int_handler)  # as Ctrl-C would
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            m.ck_count(itertools.repeat(1))
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20)
    assert out.stdout.strip() == "interrupted", out.stderr

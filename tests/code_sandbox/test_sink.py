"""BoundedOutputSink: budget accounting, truncation notice and rendering."""

import collections
import gc
import sys
import weakref

import pytest

from velk_tools.code_interpreter.code_sandbox import utils
from velk_tools.code_interpreter.code_sandbox.utils import BoundedOutputSink

BUDGET = 256 * 1024
NOTICE = "[... earlier output truncated, keeping the last 256K characters ...]"


def sink_of(*lines):
    sink = BoundedOutputSink()
    for line in lines:
        sink.append(line)
    return sink


def test_module_constants():
    assert utils._MAX_STREAMED_OUTPUT_CHARS == BUDGET
    assert utils._OUTPUT_TRUNCATED == NOTICE


def test_plain_class_with_module_path():
    assert BoundedOutputSink.__module__ == "velk_tools.code_interpreter.code_sandbox.utils"
    assert BoundedOutputSink.__qualname__ == "BoundedOutputSink"
    sink = BoundedOutputSink()
    assert sink._lines == collections.deque() and sink._size == 0 and sink._truncated is False


@pytest.mark.parametrize(
    ("lines", "size", "rendered"),
    [
        ((), 0, ""),
        (("a", "bc"), 5, "a\nbc"),
        (("a", "", "b"), 5, "a\n\nb"),
        (("",), 1, ""),
        (("one\ntwo",), 8, "one\ntwo"),
        (("é", "日本"), 5, "é\n日本"),  # characters, not bytes
        (("😀x",), 3, "😀x"),
    ],
)
def test_counts_and_renders_untruncated(lines, size, rendered):
    sink = sink_of(*lines)
    assert sink._size == size
    assert sink._truncated is False
    assert list(sink._lines) == list(lines)
    assert sink.render() == rendered


def test_exact_budget_is_kept_then_any_line_truncates():
    # 4 lines of 65535 characters: 4 * 65536 == budget exactly.
    lines = [chr(ord("a") + i) * 65535 for i in range(4)]
    sink = sink_of(*lines)
    assert sink._size == BUDGET
    assert sink.render() == "\n".join(lines)

    sink.append("")
    assert sink._truncated is True
    assert list(sink._lines) == lines[1:] + [""]
    assert sink._size == 3 * 65536 + 1
    assert sink.render() == NOTICE + "\n" + "\n".join(lines[1:] + [""])


def test_single_line_over_budget_is_kept_whole():
    long = "z" * 300_000
    sink = sink_of(long)
    assert sink._size == 300_001
    assert sink._truncated is False
    assert sink.render() == long

    sink.append("tail")
    assert list(sink._lines) == ["tail"]
    assert sink._size == 5
    assert sink.render() == NOTICE + "\ntail"


def test_long_line_after_many_short_lines_drops_them_all():
    sink = sink_of(*(f"l{i}" for i in range(1000)))
    long = "q" * (BUDGET + 10)
    sink.append(long)
    assert list(sink._lines) == [long]
    assert sink.render() == NOTICE + "\n" + long


def test_notice_stays_once_truncated_and_render_is_repeatable():
    sink = sink_of("a" * BUDGET, "b")
    assert sink._truncated is True
    assert sink.render() == NOTICE + "\nb"
    assert sink.render() == NOTICE + "\nb"
    assert sink._size == 2


def test_invariant_holds_while_streaming():
    sink = BoundedOutputSink()
    for i in range(20_000):
        sink.append("x" * (i % 97))
        if i % 500:
            continue
        assert sink._size == sum(len(line) + 1 for line in sink._lines)
        assert sink._size <= BUDGET or len(sink._lines) == 1
    assert sink._truncated is True
    assert sink.render().startswith(NOTICE + "\n")


def test_mixed_widths_render_like_join():
    lines = ["ascii", "latin é", "bmp 日本", "astral 😀"] * 1000
    sink = sink_of(*lines)
    assert sink.render() == "\n".join(lines)


def test_non_string_line_fails_in_render_like_join():
    sink = sink_of("a", b"bytes")
    assert sink._size == 2 + 6
    with pytest.raises(TypeError):
        sink.render()


def test_lines_snapshot_is_a_copy():
    sink = sink_of("a")
    sink._lines.append("b")
    assert list(sink._lines) == ["a"]


def test_budget_is_the_module_constant_when_the_sink_is_made(monkeypatch):
    monkeypatch.setattr(utils, "_MAX_STREAMED_OUTPUT_CHARS", 10)
    sink = sink_of("abcd", "efgh")  # 5 + 5: exactly the budget
    assert sink._truncated is False and sink.render() == "abcd\nefgh"

    sink.append("ij")
    assert list(sink._lines) == ["efgh", "ij"]
    assert sink._size == 8 and sink._truncated is True
    assert sink.render() == NOTICE + "\nefgh\nij"


def test_budget_that_is_not_an_integer_fails_at_construction(monkeypatch):
    monkeypatch.setattr(utils, "_MAX_STREAMED_OUTPUT_CHARS", 10.5)
    with pytest.raises(TypeError):
        BoundedOutputSink()


class Huge:
    """Reports the largest length there is."""

    def __len__(self):
        return sys.maxsize


def test_huge_reported_lengths_saturate_the_count():
    sink = sink_of(Huge(), Huge())
    assert sink._size == sys.maxsize  # saturated, never wrapped
    assert len(sink._lines) == 1 and sink._truncated is True
    sink.append("a")
    assert list(sink._lines) == ["a"] and sink._size == 2
    assert sink.render() == NOTICE + "\na"


def test_a_line_that_refers_to_its_sink_is_collected():
    class Line:
        def __len__(self):
            return 1

    sink, line = BoundedOutputSink(), Line()
    line.sink = sink
    sink.append(line)
    ref = weakref.ref(line)
    del sink, line
    gc.collect()
    assert ref() is None


def test_methods_have_signatures_and_check_their_instance():
    import inspect

    assert str(inspect.signature(BoundedOutputSink)) == "() -> None"
    assert str(inspect.signature(BoundedOutputSink.__init__)) == "(self) -> None"
    assert str(inspect.signature(BoundedOutputSink.append)) == "(self, line: str) -> None"
    assert str(inspect.signature(BoundedOutputSink.render)) == "(self) -> str"
    for call in (lambda: BoundedOutputSink.append(object(), "x"), lambda: BoundedOutputSink.render(None),
                 lambda: BoundedOutputSink.__init__(1)):
        with pytest.raises(TypeError):
            call()


def test_init_again_empties_the_sink_and_a_subclass_initialises_through_super():
    sink = BoundedOutputSink()
    sink.append("a" * (BUDGET + 10))
    sink.append("b")
    assert sink._truncated is True
    sink.__init__()
    assert sink._lines == collections.deque() and sink._size == 0 and sink._truncated is False
    assert sink.render() == ""

    class Named(BoundedOutputSink):
        def __init__(self, name):
            super().__init__()
            self.name = name

    named = Named("out")
    named.append("x")
    assert (named.name, named.render()) == ("out", "x")

    class Uninitialised(BoundedOutputSink):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Uninitialised().append("x")


SINK = "velk_tools.code_interpreter.code_sandbox.utils.BoundedOutputSink"


@pytest.mark.parametrize(
    ("call", "message"),
    [
        # As for a class whose __init__ takes no arguments.
        (lambda: BoundedOutputSink(1), "BoundedOutputSink.__init__() takes 1 positional argument but 2 were given"),
        (lambda: BoundedOutputSink(x=1), "BoundedOutputSink.__init__() got an unexpected keyword argument 'x'"),
        # As for the methods and attributes of a class written in C, given another object.
        (lambda: BoundedOutputSink.__init__(1),
         f"descriptor '__init__' requires a '{SINK}' object but received a 'int'"),
        (lambda: BoundedOutputSink.append("x", "y"), f"descriptor 'append' for '{SINK}' objects doesn't apply to a 'str' object"),
        (lambda: BoundedOutputSink.render(None),
         f"descriptor 'render' for '{SINK}' objects doesn't apply to a 'NoneType' object"),
        (lambda: BoundedOutputSink._lines.__get__(1), f"descriptor '_lines' for '{SINK}' objects doesn't apply to a 'int' object"),
        (lambda: BoundedOutputSink._size.__get__([]), f"descriptor '_size' for '{SINK}' objects doesn't apply to a 'list' object"),
        (lambda: BoundedOutputSink._truncated.__get__(object()),
         f"descriptor '_truncated' for '{SINK}' objects doesn't apply to a 'object' object"),
    ],
    ids=["positional", "keyword", "init-self", "append-self", "render-self", "lines-self", "size-self", "truncated-self"],
)
def test_misuse_is_refused_in_python_terms(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


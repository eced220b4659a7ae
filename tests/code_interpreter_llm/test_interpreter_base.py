"""BaseCodeInterpreter: the system message, the deprecation warning, the packages."""

import re
import subprocess
import sys
import warnings

import pytest

import velk_tools.code_interpreter.code_interpreter as interpreter_package
from velk_tools.code_interpreter.code_interpreter import code_interpreter as base_module
from velk_tools.code_interpreter.code_interpreter.code_interpreter import BaseCodeInterpreter
from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

DEFAULT = "You are a helpful assistant with code execution capabilities."

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)

    class Plain(BaseCodeInterpreter):
        async def execute(self, message, files=None, **kwargs):
            return await super().execute(message, files, **kwargs)


@pytest.mark.parametrize(
    ("item", "line"),
    [
        ({"filename": "data.csv", "file_path": "/files/data.csv"}, "- data.csv [file_path: /files/data.csv]"),
        ({"filename": "a.txt", "size": 3, "kind": "text"}, "- a.txt [size: 3, kind: text]"),
        ({"size": 3, "filename": "a.txt"}, "- a.txt [size: 3]"),
        ({"filename": "only.txt"}, "- only.txt"),
        ({"filename": None}, "- None"),
        ({"file_path": "/x"}, "- unknown [file_path: /x]"),
        ({}, "- unknown"),
    ],
)
def test_format_single_file(item, line):
    assert Plain()._format_single_file(item) == line


def stops_after(n):
    """An item that yields `n` values, then fails if read further."""
    yield from range(n)
    raise AssertionError("read past the values needed")


class Items(dict):
    def __init__(self, *items):
        super().__init__()
        self._items = items

    def items(self):
        return list(self._items)


@pytest.mark.parametrize(
    ("item", "error", "text"),
    [
        (Items(("a", 1, 2)), ValueError, "too many values to unpack (expected 2)"),
        (Items(stops_after(3)), ValueError, "too many values to unpack (expected 2)"),  # never read to its end
        (Items(("a",)), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (Items(5), TypeError, "int"),
    ],
)
def test_metadata_entries_unpack_as_pairs(item, error, text):
    with pytest.raises(error, match=re.escape(text)):
        Plain()._format_single_file(item)


def test_system_message_and_files_section():
    plain = Plain()
    for empty in ((), (None,), ([],)):
        assert plain._build_system_message(*empty) == DEFAULT
    assert plain._format_files_section([]) == "" and plain._format_files_section(None) == ""
    assert plain._format_files_section(["- a"]) == (
        "\n\nAvailable files:\n- a\n\nThese files are accessible in the code execution environment."
    )
    items = [{"filename": n, "file_path": f"/files/{n}"} for n in ("data.csv", "notes.txt")]
    assert plain._build_system_message(items) == (
        DEFAULT + "\n\nAvailable files:\n"
        "- data.csv [file_path: /files/data.csv]\n- notes.txt [file_path: /files/notes.txt]\n\n"
        "These files are accessible in the code execution environment."
    )
    with pytest.raises(AttributeError):  # an item must be a mapping
        plain._build_system_message(["data.csv"])


def test_formatting_hooks_are_called_through_self():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)

        class Custom(Plain):
            def _format_single_file(self, file_item):
                return f"* {file_item['filename']}"

            def _format_files_section(self, file_info):
                return " | " + ",".join(file_info)

    custom = Custom()
    assert custom._build_system_message([{"filename": "a"}, {"filename": "b"}]) == DEFAULT + " | * a,* b"


def test_every_subclass_definition_warns_with_its_own_name():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        class Foo(BaseCodeInterpreter):
            async def execute(self, message, files=None, **kwargs):
                return None

        class Bar(SandboxCodeInterpreter):
            pass

        Foo()
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, base_module._DEPRECATION_MESSAGE.format(name=name)) for name in ("Foo", "Bar")
    ]
    assert "SandboxCodeInterpreter instead." in str(caught[0].message)


def test_class_keywords_are_forwarded():
    class Tagged:
        def __init_subclass__(cls, tag=None, **kwargs):
            super().__init_subclass__(**kwargs)
            cls.tag = tag

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        class Both(BaseCodeInterpreter, Tagged, tag="t"):
            pass

        with pytest.raises(TypeError):

            class Bad(BaseCodeInterpreter, unknown=1):
                pass

    assert Both.tag == "t" and len(caught) == 1  # no warning for the class that was not created


IMPORT_UNDER_ERROR_FILTER = """
import warnings
import velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter as module

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")

    class Mine(module.SandboxCodeInterpreter):
        pass

print([(w.category.__name__, str(w.message), w.filename) for w in caught])
try:
    class Strict(module.SandboxCodeInterpreter):
        pass
except DeprecationWarning as exc:
    print("raised", exc)
"""


def test_the_library_subclass_does_not_warn_a_user_subclass_does():
    # The library's own interpreter is what users are told to use: importing it
    # is silent even when deprecation warnings are errors. A class a user
    # derives from it still warns, once per definition, with its own name.
    done = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-c", IMPORT_UNDER_ERROR_FILTER],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    recorded, raised = done.stdout.splitlines()
    [(category, message, _filename)] = eval(recorded)
    assert (category, message) == ("DeprecationWarning", base_module._DEPRECATION_MESSAGE.format(name="Mine"))
    assert raised == "raised " + base_module._DEPRECATION_MESSAGE.format(name="Strict")


async def test_abstract_execute():
    with pytest.raises(TypeError):
        BaseCodeInterpreter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)

        class NoExecute(BaseCodeInterpreter):
            pass

    with pytest.raises(TypeError):
        NoExecute()
    with pytest.raises(NotImplementedError) as info:
        await Plain().execute("hi")
    assert info.value.args == ()


def test_packages():
    from velk_tools.code_interpreter.code_interpreter import tools

    assert not hasattr(interpreter_package, "__all__") and interpreter_package.__doc__
    public = {n for n in vars(interpreter_package) if not n.startswith("__")}
    assert public <= {"code_interpreter", "sandbox_code_interpreter", "tools"}  # sub-modules only
    assert tools.__all__ == ["create_execute_code_tool"]

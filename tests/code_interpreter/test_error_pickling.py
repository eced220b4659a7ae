"""Pickling members of the error family whose subclasses make `args` or
`__dict__` something else: read as Python reads them, refused as Python
refuses them, never a crash (each case runs in a child process)."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import copy, pickle
    from velk_tools.code_interpreter.errors import CodeInterpreterError, SandboxStartError, Stage

    class ListArgs(CodeInterpreterError):
        @property
        def args(self):
            return ["listed", "extra"]

    class Attribute(CodeInterpreterError):
        pass

    def with_property(name, value):
        cls = type("Hostile", (SandboxStartError,), {name: property(lambda self: value)})
        return cls("hostile", stage=Stage.CREATE)
""")

CASES = {
    # A list is unpacked as a tuple is: the arguments travel, in order.
    "list-args": """
        r = ListArgs("m", stage=Stage.CREATE).__reduce__()
        assert r[1][1:] == ("listed", "extra"), r
        assert r[2]["stage"] is Stage.CREATE
        print("ok")
    """,
    "generator-args": """
        r = with_property("args", (x for x in "ab")).__reduce__()
        assert r[1][1:] == ("a", "b"), r
        print("ok")
    """,
    "pairs-dict": """
        r = with_property("__dict__", [("stage", "s"), ("_classifier", None)]).__reduce__()
        assert r[2] == {"stage": "s", "_classifier": None}, r
        print("ok")
    """,
    "refused": """
        for name, value in [("args", 42), ("args", None), ("__dict__", 42), ("__dict__", [1, 2])]:
            try:
                with_property(name, value).__reduce__()
            except (TypeError, ValueError) as exc:
                print(type(exc).__name__)
            else:
                raise AssertionError((name, value))
    """,
    "round-trip": """
        error = Attribute("failed", stage=Stage.CREATE)
        error.args = ["a", "b"]  # BaseException stores a tuple
        again = pickle.loads(pickle.dumps(error))
        assert type(again) is Attribute and again.args == ("a", "b") and again.stage is Stage.CREATE
        assert copy.copy(error).args == ("a", "b")
        print("ok")
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_reduce_reads_args_and_dict_checked(case):
    code = PRELUDE + textwrap.dedent(CASES[case])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "SystemError" not in done.stderr
    if case == "refused":
        assert done.stdout.split() == ["TypeError"] * 4
    else:
        assert done.stdout.strip() == "ok"

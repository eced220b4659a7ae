"""SandboxCodeInterpreter: prompt, tool-calling loop, failures as text, links, downloads and results."""

import logging

import pytest

from ci_llm_fakes import FakeSandbox, ScriptedInvoker, answer, ok, run_call
from support import capture_records
from velk_inference.lm_invoker.lm_invoker import BaseLMInvoker
from velk_inference.schema import Attachment, CodeExecResult, LMOutput, Message, ToolCall, ToolResult
from velk_tools.code_interpreter.code_interpreter import sandbox_code_interpreter as sci_module
from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from velk_tools.code_interpreter.code_sandbox import ExecutionResult, ExecutionStatus, SandboxExecutionError, Stage
from velk_tools.code_interpreter.errors import SandboxNotInitializedError
from velk_tools.code_interpreter.redaction import register_secret

DEFAULT = "You are a helpful assistant with code execution capabilities."
INSTRUCTIONS = (
    "\n\nIf you create any files during code execution, provide download links in this format:\n"
    "[Download filename.csv](sandbox:/files/filename.csv)\n\nOnly include files you actually created or modified."
)
SECRET = "velk-llm-test-" + "7f3a9c" * 3
register_secret(SECRET)


def attachment(name, data=b"x"):
    return Attachment.from_bytes(bytes=data, filename=name)


def other_call(call_id, name="search"):
    return ToolCall(id=call_id, name=name, args={"code": "ignored"})


@pytest.fixture
def records():
    yield from capture_records(sci_module.__name__)


def contents(message):
    return (message.role, message.contents)


# ---------------------------------------------------------------- construction and prompt


def test_constructor_checks_the_invoker_only():
    for bad in (None, object(), ScriptedInvoker):
        with pytest.raises(TypeError, match="^lm_invoker must be a BaseLMInvoker instance$"):
            SandboxCodeInterpreter(FakeSandbox(), bad)
    invoker = ScriptedInvoker()
    interpreter = SandboxCodeInterpreter("not a sandbox", invoker)
    assert (interpreter.sandbox, interpreter.lm_invoker) == ("not a sandbox", invoker)


@pytest.mark.parametrize("files", [None, []])
async def test_answer_without_tool_calls(files):
    invoker = ScriptedInvoker(answer("Hello"))
    interpreter = SandboxCodeInterpreter(FakeSandbox(), invoker)
    result = await interpreter.execute("Say {hello}", files, temperature=0)
    assert isinstance(result, LMOutput)
    assert (result.text, result.tool_calls, result.code_exec_results) == ("Hello", [], [])
    [(messages, kwargs, tools)] = invoker.calls
    assert [contents(m) for m in messages] == [("system", [DEFAULT + INSTRUCTIONS]), ("user", ["Say {hello}"])]
    assert kwargs == {"temperature": 0}
    assert [t.name for t in tools] == ["execute_code_tool"] and invoker.tools == tools  # stays registered


class OwnDir(FakeSandbox):
    _DEFAULT_UPLOAD_DIR = "/tmp/files/"


class NoDir(FakeSandbox):
    _DEFAULT_UPLOAD_DIR = None


class DuckSandbox:
    language = "python"


@pytest.mark.parametrize(
    ("sandbox", "paths"),
    [
        (FakeSandbox(), ["/files/data.csv", "/files/data.csv", "/files/a b.txt"]),
        (OwnDir(), ["/tmp/files/data.csv", "/tmp/files/data.csv", "/tmp/files/a b.txt"]),
        (NoDir(), ["data.csv", "data.csv", "a b.txt"]),
        (DuckSandbox(), ["/files/data.csv", "/files/data.csv", "/files/a b.txt"]),
    ],
)
async def test_attachments_are_listed_where_the_sandbox_puts_them(sandbox, paths):
    files = [attachment("data.csv", b"1"), attachment("data.csv", b"2"), attachment("a b.txt")]
    invoker = ScriptedInvoker(answer("ok"))
    await SandboxCodeInterpreter(sandbox, invoker).execute("go", files)
    system = invoker.calls[0][0][0].contents[0]
    lines = [f"- {f.filename} [file_path: {p}]" for f, p in zip(files, paths)]
    assert system == DEFAULT + "\n\nAvailable files:\n" + "\n".join(lines) + (
        "\n\nThese files are accessible in the code execution environment." + INSTRUCTIONS
    )


# ---------------------------------------------------------------- the loop


async def test_several_rounds_build_the_conversation():
    files = [attachment("in.csv")]
    sandbox = FakeSandbox(ok("one\n"), ok(""), ok("three"))
    invoker = ScriptedInvoker(
        answer("Let me look.", run_call("c1", "print('one')"), run_call("c2", "x = 1", timeout=5)),
        answer("", run_call("c3", "print('three')")),
        answer("All done."),
    )
    result = await SandboxCodeInterpreter(sandbox, invoker).execute("Analyse", files, top_p=0.5)

    assert [(code, kw["timeout"], kw["files"]) for code, kw in sandbox.runs] == [
        ("print('one')", 30, files), ("x = 1", 5, files), ("print('three')", 30, files)
    ]
    assert [kwargs for _, kwargs, _ in invoker.calls] == [{"top_p": 0.5}] * 3
    second, third = invoker.calls[1][0], invoker.calls[2][0]
    assert [contents(m) for m in second[2:]] == [
        ("assistant", ["Let me look.", run_call("c1", "print('one')"), run_call("c2", "x = 1", timeout=5)]),
        ("user", [ToolResult(id="c1", output="one")]),
        ("user", [ToolResult(id="c2", output="Code executed successfully (no output)")]),
    ]
    assert third[:5] == second and [contents(m) for m in third[5:]] == [
        ("assistant", [run_call("c3", "print('three')")]),  # an empty text is left out
        ("user", [ToolResult(id="c3", output="three")]),
    ]
    assert result.text == "All done." and result.tool_calls == []
    assert result.code_exec_results == [
        CodeExecResult(id="c1", code="print('one')", output=["one\n"]),
        CodeExecResult(id="c2", code="x = 1", output=[]),
        CodeExecResult(id="c3", code="print('three')", output=["three"]),
    ]


async def test_other_tools_run_nothing_but_the_loop_goes_on():
    sandbox = FakeSandbox(ok("ran"))
    invoker = ScriptedInvoker(answer("", other_call("s1"), run_call("c1")), answer("end"))
    result = await SandboxCodeInterpreter(sandbox, invoker).execute("go")
    assert len(sandbox.runs) == 1 and len(invoker.calls) == 2
    assert [contents(m) for m in invoker.calls[1][0][3:]] == [("user", [ToolResult(id="c1", output="ran")])]
    assert [(r.id, r.output) for r in result.code_exec_results] == [("c1", ["ran"])]


async def test_plain_answers_are_taken_as_text():
    invoker = ScriptedInvoker(answer("", run_call("c1")), 42)
    result = await SandboxCodeInterpreter(FakeSandbox(ok("1")), invoker).execute("go")
    assert result.text == "42" and [r.id for r in result.code_exec_results] == ["c1"]
    result = await SandboxCodeInterpreter(FakeSandbox(), ScriptedInvoker("just text")).execute("go")
    assert (result.text, result.code_exec_results) == ("just text", [])


async def test_failed_runs_reach_the_model_and_keep_results_aligned(records):
    sandbox = FakeSandbox(
        SandboxExecutionError(f"upload failed: Authorization: Bearer {SECRET}", stage=Stage.EXECUTION),
        RuntimeError(f"provider said key={SECRET}"),
        ExecutionResult.create(ExecutionStatus.ERROR, "1/0", stderr="Traceback ...", error="ZeroDivisionError"),
        ExecutionResult.create(ExecutionStatus.TIMEOUT, "loop", error="Execution timed out after 1 seconds"),
        ok("last\n"),
    )
    invoker = ScriptedInvoker(
        answer("", run_call("bad", code=None), run_call("up"), run_call("rt")),
        answer("", run_call("div", "1/0"), run_call("loop", "while True: pass", timeout=1), run_call("ok")),
        answer("Done."),
    )
    result = await SandboxCodeInterpreter(sandbox, invoker).execute("go")

    answers = {r.id: r.output for m in invoker.calls[2][0] for r in m.tool_results}
    assert answers["bad"].startswith("Error executing tool: 1 validation error for execute_code_tool")
    assert answers["up"] == "Error executing tool: upload failed: Authorization: Bearer [SECRET]"
    assert answers["rt"].startswith("Error executing tool: provider said ") and SECRET not in answers["rt"]
    assert answers["div"] == "Error: ZeroDivisionError"
    assert answers["loop"] == "Error: Execution timed out after 1 seconds"
    assert answers["ok"] == "last"
    assert [(r.id, r.code, r.output) for r in result.code_exec_results] == [
        ("bad", None, []),
        ("up", "print(1)", []),
        ("rt", "print(1)", []),
        ("div", "1/0", ["ZeroDivisionError"]),
        ("loop", "while True: pass", ["Execution timed out after 1 seconds"]),
        ("ok", "print(1)", ["last\n"]),
    ]
    assert len(sandbox.runs) == 5 and records == []


# ---------------------------------------------------------------- failures of execute


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class BrokenInvoker(BaseLMInvoker):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def set_tools(self, tools):
        if isinstance(self.error, KeyError):
            raise self.error
        super().set_tools(tools)

    async def _invoke(self, messages, **kwargs):
        raise self.error


@pytest.mark.parametrize(
    ("error", "text", "stage"),
    [
        (SandboxNotInitializedError(stage=Stage.NOT_INITIALIZED), "Sandbox is not initialized", Stage.NOT_INITIALIZED),
        (SandboxExecutionError(f"bad key {SECRET}", stage=Stage.EXECUTION), "bad key [SECRET]", Stage.EXECUTION),
        (RuntimeError(f"quota exceeded for {SECRET}"), "LM invocation failed: quota exceeded for [SECRET]", None),
        (KeyError("tools"), "LM invocation failed: 'tools'", None),
        (Unprintable(), f"LM invocation failed: {__name__}.Unprintable", None),
    ],
)
async def test_failures_come_back_as_text(records, error, text, stage):
    result = await SandboxCodeInterpreter(FakeSandbox(), BrokenInvoker(error)).execute("go")
    assert (result.text, result.tool_calls, result.code_exec_results) == (text, [], [])
    [record] = records
    assert record.levelno == logging.ERROR and SECRET not in record.getMessage()
    assert type(error).__name__ in record.exc_text and SECRET not in record.exc_text
    if stage is None:
        assert record.getMessage().startswith("Full error details: ") and not hasattr(record, "error_code")
    else:
        assert record.getMessage() == text and record.error_code is stage


async def test_failures_of_later_steps_drop_the_whole_call(records):
    calls = [ToolCall.model_construct(id="c1", name="execute_code_tool", args=None)]
    unreadable = LMOutput.model_construct(text="", tool_calls=calls, code_exec_results=[])
    result = await SandboxCodeInterpreter(FakeSandbox(), ScriptedInvoker(unreadable)).execute("go")
    assert result.text.startswith("LM invocation failed: ") and "get" in result.text
    assert result.code_exec_results == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
async def test_base_exceptions_propagate(records, error):
    with pytest.raises(type(error)) as info:
        await SandboxCodeInterpreter(FakeSandbox(), BrokenInvoker(error)).execute("go")
    assert info.value is error and records == []


# ---------------------------------------------------------------- links, downloads and results


@pytest.mark.parametrize(
    ("text", "paths"),
    [
        ("See [Download report.csv](sandbox:/files/report.csv).", ["/files/report.csv"]),
        ("![plot](sandbox:/files/p.png) and [multi\nline](sandbox:/out/a b.txt)", ["/files/p.png", "/out/a b.txt"]),
        ("[a](sandbox:files/x) [b](https://x/y) [c](SANDBOX:/x) [](sandbox:/x) [d](sandbox:/)", []),
        ("[a](sandbox:/files/a(1).csv)", ["/files/a(1"]),
        ("[a](sandbox:/x)[a](sandbox:/x)", ["/x", "/x"]),
        ("", []),
    ],
)
def test_link_parsing(text, paths):
    assert SandboxCodeInterpreter(FakeSandbox(), ScriptedInvoker())._parse_output_files_from_response(text) == paths


def test_unsearchable_text_gives_no_links(records):
    interpreter = SandboxCodeInterpreter(FakeSandbox(), ScriptedInvoker())
    assert interpreter._parse_output_files_from_response(None) == []
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("WARNING", "Failed to parse output files from response: expected string or bytes-like object, got 'NoneType'"),
        ("DEBUG", "Response text: None"),
    ]


async def test_downloads(records):
    files = {"/files/report.csv": b"a,b\n", "/other/report.csv": b"c\n", "/files/empty.txt": b"",
             "/files/broken.bin": SandboxExecutionError("lost connection", stage=Stage.DOWNLOAD)}
    sandbox = FakeSandbox(files=files)
    interpreter = SandboxCodeInterpreter(sandbox, ScriptedInvoker())
    paths = ["/files/report.csv", "/files/missing.csv", "/files/", "/files/empty.txt", "/files/broken.bin",
             "/other/report.csv", "/files/report.csv"]
    downloaded = await interpreter._download_output_files(paths)
    assert [(a.filename, a.data) for a in downloaded] == [
        ("report.csv", b"a,b\n"), ("report.csv", b"c\n"), ("report.csv", b"a,b\n")
    ]
    assert sandbox.downloads == [p for p in paths if p != "/files/"]
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("WARNING", "Error downloading file /files/broken.bin: lost connection")
    ]


@pytest.mark.parametrize(
    ("calls", "with_files"),
    [
        (["c1", "c2", "c3"], "c3"),
        (["c1", "s1"], "c1"),  # the files go with the last execute-code call
        (["s1", "c1", "s2"], "c1"),
        (["s1"], None),  # no execute-code call: nothing is downloaded
        ([], None),
    ],
)
async def test_linked_files_go_with_the_last_execute_code_call(calls, with_files):
    tool_calls = [run_call(c) if c.startswith("c") else other_call(c) for c in calls]
    sandbox = FakeSandbox(*[ok(f"out {c}") for c in calls if c.startswith("c")], files={"/files/r.csv": b"r"})
    script = [answer("", *tool_calls)] if tool_calls else []
    invoker = ScriptedInvoker(*script, answer("[Download r.csv](sandbox:/files/r.csv)"))
    result = await SandboxCodeInterpreter(sandbox, invoker).execute("go")
    expected = [
        CodeExecResult(id=c, code="print(1)",
                       output=[f"out {c}", *([attachment("r.csv", b"r")] if c == with_files else [])])
        for c in calls if c.startswith("c")
    ]
    assert result.code_exec_results == expected
    assert sandbox.downloads == (["/files/r.csv"] if with_files else [])


@pytest.mark.parametrize(
    ("outputs", "expected"),
    [
        (["1", "2", "3"], [["1"], ["2"], ["3", "FILE"]]),
        (["1", "", "3"], [["1"], [], ["3", "FILE"]]),
        (["1"], [["1"], [], ["FILE"]]),
    ],
)
def test_conversion_pairs_calls_with_outputs(outputs, expected):
    report = attachment("r.csv")
    calls = [run_call("c1"), run_call("c2", code=None), run_call("c3", "x")]
    results = SandboxCodeInterpreter(FakeSandbox(), ScriptedInvoker())._convert_tool_calls_to_code_exec_results(
        calls, outputs, [report]
    )
    assert [r.id for r in results] == ["c1", "c2", "c3"] and [r.code for r in results] == ["print(1)", None, "x"]
    assert [r.output for r in results] == [[report if o == "FILE" else o for o in out] for out in expected]


def test_messages_of_one_turn():
    interpreter = SandboxCodeInterpreter(FakeSandbox(), ScriptedInvoker())
    call = run_call("c1")
    assert interpreter._build_tool_call_message(answer("why", call)) == Message.assistant(["why", call])
    assert interpreter._build_tool_result_messages([("c1", "1"), ("c2", "2")]) == [
        Message.user(ToolResult(id="c1", output="1")), Message.user(ToolResult(id="c2", output="2"))
    ]
    assert interpreter._prepare_uploaded_files(None) == [] == interpreter._prepare_uploaded_files([])

    def endless():
        yield "c1"
        yield "1"
        yield "extra"
        raise AssertionError("read past the third value")

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        interpreter._build_tool_result_messages([endless()])

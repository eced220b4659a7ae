"""The interpreter on a sandbox that really runs the code with the local Python.

Uploads land in the sandbox's temporary directory, the model is told where,
the code reads and writes real files there, and the files that the final text
links are downloaded from it.
"""

import asyncio
import re

import pytest

from ci_llm_fakes import LocalPythonSandbox, ScriptedInvoker, answer, run_call
from velk_inference.schema import Attachment
from velk_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

WAIT = 10  # seconds: the bound of every wait of these tests


@pytest.fixture
async def sandbox(tmp_path):
    box = LocalPythonSandbox(str(tmp_path))
    yield box
    await box.terminate()


def told_paths(messages):
    """The attachment paths that the system message gives the model."""
    return re.findall(r"\[file_path: ([^\]]+)\]", messages[0].contents[0])


def read_and_summarise(messages):
    [data] = told_paths(messages)
    code = (
        "import csv, os\n"
        f"rows = list(csv.DictReader(open({data!r})))\n"
        "total = sum(int(r['amount']) for r in rows)\n"
        f"out = os.path.join(os.path.dirname({data!r}), 'summary.csv')\n"
        "open(out, 'w').write(f'rows,total\\n{len(rows)},{total}\\n')\n"
        "print('total', total)\n"
    )
    return answer("Reading the data.", run_call("read", code), run_call("fail", "import nope"),
                  run_call("slow", "import time; time.sleep(30)", timeout=1))


def link_results(messages):
    [data] = told_paths(messages)
    folder = data.rsplit("/", 1)[0]
    return answer(f"Total computed. [Download summary.csv](sandbox:{folder}/summary.csv) "
                  f"and [the log](sandbox:{folder}/missing.log)")


async def test_uploads_paths_links_and_downloads_on_real_files(sandbox):
    data = Attachment.from_bytes(bytes=b"name,amount\na,2\nb,40\n", filename="sales.csv")
    invoker = ScriptedInvoker(read_and_summarise, link_results)
    result = await asyncio.wait_for(SandboxCodeInterpreter(sandbox, invoker).execute("Sum it", [data]), WAIT)

    assert told_paths(invoker.calls[0][0]) == [f"{sandbox.root}/sales.csv"]
    assert (sandbox.root / "sales.csv").read_bytes() == data.data
    answers = [r.output for m in invoker.calls[1][0] for r in m.tool_results]
    assert answers[0] == "total 42"
    assert answers[1] == "Error: ModuleNotFoundError: No module named 'nope'"
    assert answers[2] == "Error: Execution timed out after 1 seconds"
    summary = Attachment.from_bytes(bytes=b"rows,total\n2,42\n", filename="summary.csv")
    assert result.text.startswith("Total computed.")
    assert [(r.id, r.output) for r in result.code_exec_results] == [
        ("read", ["total 42\n"]),
        ("fail", ["ModuleNotFoundError: No module named 'nope'"]),
        ("slow", ["Execution timed out after 1 seconds", summary]),
    ]
    assert all(p.returncode is not None for p in sandbox.processes)


async def test_attachments_with_clashing_names(sandbox):
    first = Attachment.from_bytes(bytes=b"first", filename="notes.txt")
    second = Attachment.from_bytes(bytes=b"second", filename="notes.txt")
    code = "print(open('notes.txt').read())"
    invoker = ScriptedInvoker(answer("", run_call("c1", code)), answer("done"))
    result = await asyncio.wait_for(SandboxCodeInterpreter(sandbox, invoker).execute("go", [first, second]), WAIT)
    assert told_paths(invoker.calls[0][0]) == [f"{sandbox.root}/notes.txt"] * 2
    assert result.code_exec_results[0].output == ["second\n"]  # the later upload wins, as on a real file system


async def test_cancelling_execute_cancels_the_running_code(sandbox):
    started = asyncio.Event()
    sandbox.on_start = lambda process: started.set()
    invoker = ScriptedInvoker(answer("", run_call("c1", "import time; time.sleep(60)", timeout=120)))
    task = asyncio.create_task(SandboxCodeInterpreter(sandbox, invoker).execute("go"))
    await asyncio.wait_for(started.wait(), WAIT)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, WAIT)
    [process] = sandbox.processes
    assert sandbox.cancelled_runs == 1 and process.returncode is not None  # killed, not left running
    assert len(invoker.calls) == 1 and asyncio.all_tasks() == {asyncio.current_task()}

"""File transfer: batched upload, download with its deadline, payload extraction, stream close."""

from __future__ import annotations

import asyncio
import logging
import types

import pytest

from agentcore_server import WORKDIR, Reply
from bedrock_support import AsyncStream, DeadlineSpy, messages
from velk_tools.code_interpreter.code_sandbox import bedrock_agentcore_sandbox as module
from velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from velk_tools.code_interpreter.errors import SandboxExecutionError, SandboxNotInitializedError, Stage
from velk_inference.schema import Attachment


def result(*content, is_error=False):
    return {"content": list(content), "isError": is_error}


# --- upload ----------------------------------------------------------------------------


@pytest.mark.parametrize("upload_dir, path", [(None, f"{WORKDIR}/report.csv"), ("/mnt/in/", "/mnt/in/report.csv")])
async def test_upload_paths(server, make, upload_dir, path):
    sandbox = make()
    await sandbox.execute_code("pass", files=[Attachment(filename="report.csv", data=b"a,b\n")], upload_dir=upload_dir)
    (body,) = server.bodies("writeFiles")
    assert body["arguments"]["content"][0]["path"] == ("report.csv" if upload_dir is None else path)
    assert server.files == {path: b"a,b\n"}


async def test_empty_batch_makes_one_call(server, make):
    sandbox = make()
    await sandbox.execute_code("pass")
    await sandbox._write_files([])
    assert [b["arguments"] for b in server.bodies("writeFiles")] == [{"content": []}]


async def test_every_reported_file_error_is_collected(server, make):
    sandbox = make()
    await sandbox.execute_code("pass")
    first = result({"type": "text", "text": "a: denied"}, is_error=True)
    second = result({"type": "text", "text": "b: disk full"}, is_error=True)
    server.script("writeFiles", Reply(events=[first, result(), second]))
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox._write_files([("a", b"1"), ("b", b"2")])
    assert info.value.stage == Stage.EXECUTION and info.value.__cause__ is None
    assert str(info.value) == f"{first}; {second}"


@pytest.mark.parametrize("response", [{}, {"stream": AsyncStream([{"result": {"isError": False}}, {}])}])
async def test_upload_without_errors(response):
    sandbox = BedrockAgentCoreSandbox()

    async def invoke(**kwargs):
        return response

    sandbox._client = types.SimpleNamespace(invoke_code_interpreter=invoke)
    assert await sandbox._write_files([("p", b"d")]) is None


@pytest.mark.parametrize("entry", [("only-path",), ("a", b"1", "extra"), 5])
async def test_upload_entries_are_pairs(entry):
    with pytest.raises((ValueError, TypeError)):
        await BedrockAgentCoreSandbox()._write_files([entry])


# --- download --------------------------------------------------------------------------


async def test_download_round_trip(server, make, records, spans):
    sandbox = make()
    await sandbox.execute_code("pass")
    payload = bytes(range(256)) * 8
    server.files["/out/result.bin"] = payload
    records.clear()
    assert await sandbox.download_file("/out/result.bin") == payload
    assert await sandbox.download_file("/out/missing.bin") is None  # answered with a text item only
    assert records == []
    assert [b["arguments"] for b in server.bodies("readFiles")] == [{"paths": ["/out/result.bin"]},
                                                                    {"paths": ["/out/missing.bin"]}]
    downloads = [s for s in spans.get_finished_spans() if s.name == "qx_sandbox.file.download"]
    assert [dict(s.attributes) for s in downloads][0] == {
        "qx_sandbox.backend": "bedrock", "qx_sandbox.sandbox_id": sandbox.sandbox_id,
        "qx_sandbox.file_path": "/out/result.bin", "qx_sandbox.status": "success"}


async def test_download_needs_a_session(server, make, spans):
    sandbox = make()
    with pytest.raises(SandboxNotInitializedError) as info:
        await sandbox.download_file("/a")
    assert str(info.value) == "Sandbox is not started" and info.value.stage == Stage.NOT_INITIALIZED
    assert server.calls == [] and not sandbox._is_started
    await sandbox.execute_code("pass")
    await sandbox.terminate()
    with pytest.raises(SandboxNotInitializedError):
        await sandbox.download_file("/a")


class Closing(BedrockAgentCoreSandbox):
    closed = []

    @staticmethod
    async def _close_stream(response):
        Closing.closed.append(response)
        await BedrockAgentCoreSandbox._close_stream(response)


@pytest.mark.parametrize("reply, closed", [(Reply(stall=True), 0), (Reply(events=["stall"]), 1)],
                         ids=["no-answer", "stream-stalls"])
async def test_download_deadline(server, make, records, spans, reply, closed):
    Closing.closed = []
    sandbox = make(Closing)
    await sandbox.execute_code("pass")
    server.script("readFiles", reply)
    records.clear()
    assert await asyncio.wait_for(sandbox.download_file("/slow", timeout=0.5), 10) is None
    (warning,) = records
    assert warning.getMessage() == "Download of /slow exceeded timeout of 0.5 seconds"
    assert warning.levelno == logging.WARNING and warning.error_code == Stage.DOWNLOAD
    assert len(Closing.closed) == closed
    assert spans.get_finished_spans()[-1].attributes["qx_sandbox.status"] == "timeout"


async def test_refused_download(server, make, records, spans):
    sandbox = make()
    await sandbox.execute_code("pass")
    server.script("readFiles", Reply(error=(404, "ResourceNotFoundException", "gone")))
    records.clear()
    assert await sandbox.download_file("/a") is None
    (warning,) = messages(records, logging.WARNING)
    assert warning.startswith("Failed to download file /a: An error occurred (ResourceNotFoundException)")
    assert spans.get_finished_spans()[-1].attributes["qx_sandbox.status"] == "error"


@pytest.mark.parametrize("timeout, deadline", [(None, 30), (0, None), (-1, None), (7, 7)])
async def test_download_deadline_value(make, monkeypatch, timeout, deadline):
    sandbox = make()
    await sandbox.execute_code("pass")
    spy = DeadlineSpy()
    monkeypatch.setattr(module, "asyncio", spy)
    await sandbox.download_file("/a", timeout=timeout)
    assert spy.delays == [deadline]


# --- payload extraction ----------------------------------------------------------------

ITEMS = {
    "text-then-resource": ([{"type": "text", "text": "x"}, {"type": "resource", "resource": {"text": "csv"}}], b"csv"),
    "text-before-blob": ([{"type": "resource", "resource": {"text": "t", "blob": b"b"}}], b"t"),
    "blob-bytes": ([{"type": "resource", "resource": {"blob": b"\x00\x01"}}], b"\x00\x01"),
    "blob-text-encoded": ([{"type": "resource", "resource": {"blob": "é"}}], "é".encode()),
    "text-already-bytes": ([{"type": "resource", "resource": {"text": b"raw"}}], b"raw"),
    "empty-file": ([{"type": "resource", "resource": {"text": "", "type": "text"}}], None),
    "blob-other-type": ([{"type": "resource", "resource": {"blob": 5}}], None),
    "no-resource": ([{"type": "resource"}], None),
    "image": ([{"type": "image", "data": b"PNG"}], b"PNG"),
    "image-data-kept": ([{"type": "image", "data": "abc"}], "abc"),
    "other-types": ([{"type": "resource_link", "uri": "x"}, {"type": "text", "text": "y"}], None),
}


@pytest.mark.parametrize("items, payload", ITEMS.values(), ids=ITEMS.keys())
async def test_payload_extraction(records, items, payload):
    stream = AsyncStream([{"result": {"content": items}}, {"result": {"content": [{"type": "image", "data": b"late"}]}}])
    got = await BedrockAgentCoreSandbox()._parse_file_response({"stream": stream})
    assert got == (payload if payload is not None else b"late")
    assert messages(records, logging.ERROR) == []


@pytest.mark.parametrize("response, logged", [
    ({}, False),
    ({"stream": AsyncStream([{}, {"result": {}}])}, False),
    ({"stream": AsyncStream([{"result": {"content": 5}}])}, True),
    ({"stream": AsyncStream([{"result": {"content": [7]}}])}, True),
    ({"stream": AsyncStream([], fail=RuntimeError("cut"))}, True),
])
async def test_parse_file_response_without_payload(records, response, logged):
    assert await BedrockAgentCoreSandbox()._parse_file_response(response) is None
    errors = messages(records, logging.ERROR)
    assert len(errors) == logged and all(m.startswith("Error parsing file response: ") for m in errors)


async def test_stops_reading_at_the_first_payload():
    stream = AsyncStream([{"result": {"content": [{"type": "image", "data": b"1"}]}}], fail=RuntimeError("unread"))
    assert await BedrockAgentCoreSandbox()._parse_file_response({"stream": stream}) == b"1"


# --- closing a stream ------------------------------------------------------------------


async def test_close_stream(records):
    awaited = []

    async def later():
        awaited.append(True)

    def broken():
        raise OSError("already closed")

    stream = AsyncStream([], close=later)
    await BedrockAgentCoreSandbox._close_stream({"stream": stream})
    assert stream.closed == 1 and awaited == [True]
    await BedrockAgentCoreSandbox._close_stream({})
    await BedrockAgentCoreSandbox._close_stream({"stream": object()})
    assert records == []
    await BedrockAgentCoreSandbox._close_stream({"stream": AsyncStream([], close=broken)})
    assert messages(records, logging.WARNING) == ["Failed to close response stream: already closed"]


async def test_failed_close_keeps_the_download(records):
    sandbox = BedrockAgentCoreSandbox()

    def broken():
        raise OSError("nope")

    async def invoke(**kwargs):
        return {"stream": AsyncStream([{"result": {"content": [{"type": "image", "data": b"img"}]}}], close=broken)}

    sandbox._client = types.SimpleNamespace(invoke_code_interpreter=invoke)
    sandbox._is_started = True
    assert await sandbox.download_file("/img.png") == b"img"
    assert "Failed to close response stream: nope" in messages(records, logging.WARNING)

"""E2BSandbox file transfer: the download (signed URL through the real httpx client
against a local server, then the filesystem fallback, one time budget) and the
batched upload."""

from __future__ import annotations

import asyncio
import logging

import httpx
import pytest
from e2b.exceptions import SandboxException

from e2b_fake import FakeHandle, NoUrlHandle
from velk_tools.code_interpreter.code_sandbox import e2b_sandbox
from velk_tools.code_interpreter.errors import SandboxExecutionError, SandboxNotInitializedError, Stage
from velk_inference.schema import Attachment

DOWNLOAD_SPAN = "qx_sandbox.file.download"
PAYLOAD = bytes(range(256)) * 3  # not valid UTF-8: must arrive byte for byte


class Recorder:
    """Proxy of a module that records the calls of some of its functions."""

    def __init__(self, module, **overrides):
        self._module = module
        self.calls = []
        for name, fn in overrides.items():
            setattr(self, name, fn)

    def __getattr__(self, name):
        return getattr(self._module, name)


@pytest.fixture
def clients(monkeypatch):
    """Every httpx.AsyncClient the module creates, by its keyword arguments
    (the clients themselves in ``made.objects``)."""

    class Made(list):
        objects: list

    made = Made()
    made.objects = []

    def AsyncClient(**kwargs):
        made.append(kwargs)
        client = httpx.AsyncClient(**kwargs)
        made.objects.append(client)
        return client

    monkeypatch.setattr(e2b_sandbox, "httpx", Recorder(httpx, AsyncClient=AsyncClient))
    return made


@pytest.fixture
def deadlines(monkeypatch):
    """The overall deadlines given to asyncio.wait_for. A test that waits for
    one to expire sets ``deadlines.shorten_to`` (seconds); the others keep the
    real deadline, so a download slowed by a loaded machine never meets it."""

    class Seen(list):
        shorten_to: float | None = None

    seen = Seen()

    async def wait_for(aw, timeout):
        seen.append(timeout)
        if timeout is not None and seen.shorten_to is not None:
            timeout = min(timeout, seen.shorten_to)
        return await asyncio.wait_for(aw, timeout)

    monkeypatch.setattr(e2b_sandbox, "asyncio", Recorder(asyncio, wait_for=wait_for))
    return seen


@pytest.fixture
def served(sandbox, file_server):
    """The live sandbox's handle serves its download URLs from a real local HTTP server."""
    sandbox.sandbox.url_base = file_server.url
    return file_server


def warnings_of(records):
    return [r.getMessage() for r in records if r.levelno == logging.WARNING]


async def test_download_over_the_url(sandbox, served, clients, deadlines, spans, records):
    served.files["/out/a.bin"] = PAYLOAD
    assert await sandbox.download_file("/out/a.bin") == PAYLOAD
    assert clients == [{"timeout": 15.0}] and deadlines == [30]
    assert sandbox.files.read_calls == [] and warnings_of(records) == []
    (span,) = spans(DOWNLOAD_SPAN)
    assert span.attributes["qx_sandbox.status"] == "success"
    assert span.attributes["qx_sandbox.file_path"] == "/out/a.bin"
    assert span.attributes["qx_sandbox.sandbox_id"] == sandbox.sandbox_id
    assert span.attributes["qx_sandbox.backend"] == "e2b"


@pytest.mark.parametrize(
    "timeout, client_timeout, deadline, read_timeout",
    [(None, 15.0, 30, "remaining"), (30, 15.0, 30, "remaining"), (2.5, 1.25, 2.5, "remaining"),
     (0, None, None, 0), (-1, None, None, 0)],
)
async def test_time_budget(sandbox, served, clients, deadlines, timeout, client_timeout, deadline, read_timeout):
    sandbox.files.tree["/only/on/disk"] = b"disk"
    assert await sandbox.download_file("/only/on/disk", timeout=timeout) == b"disk"  # URL gives 404
    assert clients == [{"timeout": client_timeout}] and deadlines == [deadline]
    (read,) = sandbox.files.read_calls
    assert read["format"] == "bytes"
    if read_timeout == "remaining":
        assert isinstance(read["request_timeout"], float) and 0 < read["request_timeout"] <= deadline
    else:
        assert read["request_timeout"] == 0


async def test_url_status_other_than_ok_falls_back(sandbox, served, records):
    sandbox.files.tree["/f"] = b"from disk"
    served.files["/f"] = b"from url"
    served.status = 302
    assert await sandbox.download_file("/f") == b"from disk"
    assert warnings_of(records) == ["URL download for /f returned status 302"]


async def test_url_client_timeout_falls_back(sandbox, served, records):
    sandbox.files.tree["/f"] = b"from disk"
    served.files["/f"] = b"from url"
    # The URL attempt has half of the 4 s budget; the disk read, the 2 s left:
    # room enough for a busy machine.
    served.delay = 5
    assert await sandbox.download_file("/f", timeout=4) == b"from disk"
    (warning,) = warnings_of(records)
    assert warning.startswith("URL download failed for /f: ")


async def test_cancelled_download_closes_the_client(sandbox, served, clients, spans):
    served.files["/f"] = b"slow"
    served.delay = 0.5
    task = asyncio.ensure_future(sandbox.download_file("/f"))
    for _ in range(200):
        if served.requests:
            break
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (client,) = clients.objects
    assert client.is_closed
    assert "qx_sandbox.status" not in spans(DOWNLOAD_SPAN)[0].attributes


async def test_awaitable_download_url(sandbox, served):
    served.files["/f"] = b"awaited"
    plain = sandbox.sandbox.download_url

    async def download_url(path):
        return plain(path)

    sandbox.sandbox.download_url = download_url
    assert await sandbox.download_file("/f") == b"awaited"


async def test_handle_without_download_url(sandbox, records):
    handle = NoUrlHandle("sbx-nourl")
    handle.files.tree["/f"] = b"disk"
    sandbox.sandbox, sandbox.files = handle, handle.files
    assert await sandbox.download_file("/f") == b"disk"
    assert warnings_of(records) == []


async def test_download_url_raising(sandbox, records):
    sandbox.files.tree["/f"] = b"disk"  # the handle has no server: download_url raises
    assert await sandbox.download_file("/f") == b"disk"
    (warning,) = warnings_of(records)
    assert warning.startswith("URL download failed for /f: ")


async def test_both_paths_fail(sandbox, spans, records):
    sandbox.files.read_script.append(RuntimeError("disk gone"))
    assert await sandbox.download_file("/f") is None
    assert warnings_of(records)[-1] == "Failed to download file /f: disk gone"
    assert spans(DOWNLOAD_SPAN)[0].attributes["qx_sandbox.status"] == "error"


@pytest.mark.parametrize("failure", ["hang", httpx.ReadTimeout("slow")], ids=["deadline", "client-timeout"])
async def test_download_timeout(sandbox, deadlines, spans, records, failure):
    deadlines.shorten_to = 0.2
    sandbox.files.read_script.append(failure)
    assert await sandbox.download_file("/f") is None
    (record,) = [r for r in records if r.getMessage().startswith("Download of")]
    assert record.getMessage() == "Download of /f exceeded timeout of 30 seconds"
    assert record.error_code == Stage.DOWNLOAD
    assert spans(DOWNLOAD_SPAN)[0].attributes["qx_sandbox.status"] == "timeout"


async def test_mutable_buffer_becomes_bytes(sandbox):
    sandbox.files.tree["/f"] = b"abc"
    data = await sandbox.download_file("/f")
    assert type(data) is bytes and data == b"abc"


async def test_no_fallback_once_the_budget_is_spent(sandbox):
    async def slow_url(path, effective_timeout=None):
        await asyncio.sleep(0.05)
        return None

    sandbox._download_via_url = slow_url
    assert await sandbox._read_file("/f", 0.01) is None
    assert sandbox.files.read_calls == []


async def test_download_checks_the_files_handle(sandbox, spans):
    sandbox.files = None
    with pytest.raises(SandboxNotInitializedError):
        await sandbox.download_file("/f")
    assert "qx_sandbox.file_path" not in spans(DOWNLOAD_SPAN)[0].attributes


async def test_download_with_a_detached_sandbox_handle(sandbox):
    sandbox.sandbox = None  # terminate raced the download: only the filesystem path is left
    sandbox.files.tree["/f"] = b"disk"
    assert await sandbox.download_file("/f") == b"disk"


# --- upload batch -----------------------------------------------------------------------


async def test_write_files_batch(sandbox):
    entries = [("/files/b", b"2"), ("/files/a", b"1"), ("/x/c", b"3")]
    assert await sandbox._write_files(entries) is None
    assert sandbox.files.write_calls == [[{"path": p, "data": d} for p, d in entries]]


@pytest.mark.parametrize("confirmed", [2, 4])
async def test_partial_write_raises(sandbox, confirmed):
    sandbox.files.write_script.append(confirmed)
    with pytest.raises(SandboxExecutionError) as info:
        await sandbox._write_files([("/a", b"1"), ("/b", b"2"), ("/c", b"3")])
    assert str(info.value) == f"Provider confirmed only {confirmed} of 3 file(s) were written"
    assert info.value.stage == Stage.EXECUTION


async def test_partial_write_through_the_upload(sandbox):
    sandbox.files.write_script.append(2)
    files = [Attachment(filename=n, data=b"x") for n in "abc"]
    result = await sandbox.execute_code("1", files=files)
    assert result.error == ("Failed to upload 3 file(s) to sandbox backend 'e2b': "
                            "Provider confirmed only 2 of 3 file(s) were written")


@pytest.mark.parametrize("entry, error", [(("/a",), ValueError), (("/a", b"1", "x"), ValueError), (5, TypeError)])
async def test_malformed_entries_fail_before_the_sdk(sandbox, entry, error):
    with pytest.raises(error):
        await sandbox._write_files([entry])
    assert sandbox.files.write_calls == []


async def test_sdk_write_failure_passes_through(sandbox):
    failure = SandboxException("quota")
    sandbox.files.write_script.append(failure)
    with pytest.raises(SandboxException) as info:
        await sandbox._write_files([("/a", b"1")])
    assert info.value is failure


async def test_download_before_create_calls_nothing():
    box = e2b_sandbox.E2BSandbox()
    box.sandbox = FakeHandle()
    with pytest.raises(SandboxNotInitializedError):
        await box.download_file("/f")
    assert box.sandbox.files.read_calls == []

"""A stand-in for the E2B code-interpreter SDK's sandbox handle.

Only the handle is faked: every exception it raises is one of the SDK's own
classes and every result it returns is the SDK's own result class
(``Execution``, ``Logs``, ``ExecutionError``, ``OutputMessage``,
``CommandResult``, ``CommandExitException``, ``WriteInfo``). Each call pops its
script from a queue, so a test says exactly what the provider does next; an
empty queue means an instant success with no output.

``FileServer`` serves the handle's files over real HTTP on 127.0.0.1 so that the
signed-URL download runs through the real httpx client.
"""

from __future__ import annotations

import asyncio
import http.server
import threading
import time
import urllib.parse
from collections import deque
from dataclasses import dataclass, field
from typing import Any

from e2b.exceptions import FileNotFoundException, TimeoutException
from e2b.sandbox.commands.command_handle import CommandExitException, CommandResult
from e2b.sandbox.filesystem.filesystem import FileType, WriteInfo
from e2b_code_interpreter.exceptions import format_execution_timeout_error
from e2b_code_interpreter.models import Execution, ExecutionError, Logs, OutputMessage

API_KEY = "e2b_test_api_key_abcdef0123456789"
SDK_DEFAULT_RUN_TIMEOUT = 300  # what run_code uses for a falsy, non-zero timeout


def _sdk_run_timeout(timeout):
    # run_code: `None if timeout == 0 else (timeout or DEFAULT_TIMEOUT)`
    return None if timeout == 0 else (timeout or SDK_DEFAULT_RUN_TIMEOUT)


@dataclass
class Run:
    """Script of one ``run_code`` or ``commands.run`` call.

    stdout / stderr: raw chunks streamed in order (chunks keep their line breaks);
    error: an ``ExecutionError`` for run_code (the user's code raised);
    exit_code / exit_error: a non-zero exit makes commands.run raise CommandExitException;
    hang: stream, then wait past the time limit and raise the SDK's TimeoutException
          (forever when the call has no limit);
    raise_: an exception raised after streaming;
    gate: an asyncio.Event the call waits for before streaming (set by the test).
    """

    stdout: list = field(default_factory=list)
    stderr: list = field(default_factory=list)
    error: Any = None
    exit_code: int = 0
    exit_error: str | None = None
    hang: bool = False
    raise_: BaseException | None = None
    gate: Any = None


class FakeFiles:
    """The handle's ``files`` interface: an in-memory file tree."""

    def __init__(self):
        self.tree: dict[str, bytes] = {}
        self.read_calls: list = []
        self.write_calls: list = []
        self.read_script: deque = deque()  # items: exception, "hang", or a value to return
        self.write_script: deque = deque()  # items: exception, or an int (records to confirm)

    async def read(self, path, format="text", user=None, request_timeout=None, gzip=False,
                   stream_idle_timeout=None):
        self.read_calls.append({"path": path, "format": format, "request_timeout": request_timeout})
        if self.read_script:
            step = self.read_script.popleft()
            if isinstance(step, BaseException):
                raise step
            if step == "hang":
                await asyncio.sleep(3600)
            return step
        if path not in self.tree:
            raise FileNotFoundException(f"path '{path}' does not exist")
        data = self.tree[path]
        if format == "bytes":
            return bytearray(data)
        return data.decode("utf-8", "replace")

    async def write_files(self, files, user=None, request_timeout=None, gzip=False,
                          use_octet_stream=None, metadata=None):
        self.write_calls.append([dict(f) for f in files])
        confirm = len(files)
        if self.write_script:
            step = self.write_script.popleft()
            if isinstance(step, BaseException):
                raise step
            confirm = step
        for f in files:
            data = f["data"]
            self.tree[f["path"]] = data.encode() if isinstance(data, str) else bytes(data)
        infos = [WriteInfo(name=f["path"].rsplit("/", 1)[-1], type=FileType.FILE, path=f["path"])
                 for f in files]
        while len(infos) < confirm:
            infos.append(infos[-1])
        return infos[:confirm]


class FakeCommands:
    """The handle's ``commands`` interface."""

    def __init__(self):
        self.calls: list = []
        self.script: deque = deque()

    async def run(self, cmd, background=None, envs=None, user=None, cwd=None, on_stdout=None,
                  on_stderr=None, stdin=None, timeout=60, request_timeout=None, **kwargs):
        call = {"cmd": cmd, "timeout": timeout}
        if envs is not None:
            call["envs"] = envs
        self.calls.append(call)
        step: Run = self.script.popleft() if self.script else Run()
        if step.gate is not None:
            await step.gate.wait()
        if step.hang:
            await asyncio.sleep(timeout if timeout else 3600)
            raise TimeoutException("context deadline exceeded: the command timed out")
        if step.raise_ is not None:
            raise step.raise_
        stdout, stderr = "".join(step.stdout), "".join(step.stderr)
        if step.exit_code:
            raise CommandExitException(stderr=stderr, stdout=stdout, exit_code=step.exit_code,
                                       error=step.exit_error)
        return CommandResult(stderr=stderr, stdout=stdout, exit_code=0, error=None)


class FakeHandle:
    """The ``AsyncSandbox`` handle: run_code, files, commands, download_url, set_timeout, kill."""

    def __init__(self, sandbox_id="sbx-fake", *, url_base=None):
        self.sandbox_id = sandbox_id
        self.files = FakeFiles()
        self.commands = FakeCommands()
        self.run_calls: list = []
        self.run_script: deque = deque()
        self.kill_script: deque = deque()  # items: None (success), exception, "hang"
        self.kills = 0
        self.timeouts: list = []
        self.url_base = url_base  # "http://127.0.0.1:port" of a FileServer, or None
        self.hanging = asyncio.Event()

    async def run_code(self, code, language=None, context=None, on_stdout=None, on_stderr=None,
                       on_result=None, on_error=None, envs=None, timeout=None, request_timeout=None):
        call = {"code": code, "language": language, "timeout": timeout,
                "on_stdout": on_stdout, "on_stderr": on_stderr}
        if envs is not None:
            call["envs"] = envs
        self.run_calls.append(call)
        step: Run = self.run_script.popleft() if self.run_script else Run()
        if step.gate is not None:
            await step.gate.wait()
        execution = Execution()
        for stream, handler, is_err in ((step.stdout, on_stdout, False), (step.stderr, on_stderr, True)):
            for chunk in stream:
                (execution.logs.stderr if is_err else execution.logs.stdout).append(chunk)
                if handler:
                    r = handler(OutputMessage(chunk, time.time_ns(), is_err))
                    if asyncio.iscoroutine(r):
                        await r
        if step.hang:
            self.hanging.set()
            limit = _sdk_run_timeout(timeout)
            await asyncio.sleep(limit if limit is not None else 3600)
            raise format_execution_timeout_error()
        if step.raise_ is not None:
            raise step.raise_
        execution.error = step.error
        return execution

    async def set_timeout(self, timeout, **opts):
        self.timeouts.append(timeout)

    async def kill(self, **opts):
        self.kills += 1
        step = self.kill_script.popleft() if self.kill_script else None
        if isinstance(step, BaseException):
            raise step
        if step == "hang":
            await asyncio.sleep(3600)
        return True

    def download_url(self, path, user=None, use_signature_expiration=None):
        if self.url_base is None:
            raise AttributeError("download_url")
        return f"{self.url_base}/files?path={urllib.parse.quote(path)}&signature=v1_fake"


class NoUrlHandle(FakeHandle):
    """A handle that offers no download URL."""

    download_url = None

    def __getattribute__(self, name):
        if name == "download_url":
            raise AttributeError(name)
        return super().__getattribute__(name)


class FakeAsyncSandbox:
    """Stands in for ``e2b_code_interpreter.AsyncSandbox`` (only its ``create``).

    ``script`` items: a FakeHandle to return, an exception to raise, or "hang".
    An empty script returns a new FakeHandle.
    """

    def __init__(self, url_base=None, tree=None):
        self.calls: list = []
        self.script: deque = deque()
        self.handles: list = []
        self.url_base = url_base
        self.tree = tree  # one file tree shared by every new handle (e.g. a FileServer's)

    def new_handle(self, sandbox_id=None):
        handle = FakeHandle(sandbox_id or f"sbx-{len(self.calls) + len(self.script) + 1}", url_base=self.url_base)
        if self.tree is not None:
            handle.files.tree = self.tree
        return handle

    async def create(self, **kwargs):
        self.calls.append(kwargs)
        step = self.script.popleft() if self.script else None
        if isinstance(step, BaseException):
            raise step
        if step == "hang":
            await asyncio.sleep(3600)
        handle = step if step is not None else self.new_handle(f"sbx-{len(self.calls)}")
        self.handles.append(handle)
        return handle


def execution_error(name="ValueError", value="boom", traceback=""):
    return ExecutionError(name, value, traceback)


def logs(stdout=(), stderr=()):
    return Logs(stdout=list(stdout), stderr=list(stderr))


# --- the download-URL server -----------------------------------------------------------


class FileServer:
    """Serves ``files[path]`` at GET /files?path=... on 127.0.0.1 (port 0).

    ``status`` overrides the answer's status code; ``delay`` sleeps before answering.
    """

    def __init__(self):
        self.files: dict[str, bytes] = {}
        self.status: int | None = None
        self.delay = 0.0
        self.requests: list = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                path = query.get("path", [""])[0]
                server.requests.append(path)
                if server.delay:
                    time.sleep(server.delay)
                body = server.files.get(path)
                status = server.status or (200 if body is not None else 404)
                payload = body if (status == 200 and body is not None) else b"not found"
                try:
                    self.send_response(status)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)

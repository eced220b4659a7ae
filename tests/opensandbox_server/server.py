"""A local server that speaks the OpenSandbox protocol, for tests.

The real OpenSandbox SDKs (``opensandbox`` and ``opensandbox-code-interpreter``)
talk to it over HTTP on 127.0.0.1, so their transport, retries and exception
conversion run for real.

Usage
=====

    from opensandbox_server import OpenSandboxServer

    with OpenSandboxServer() as server:            # uvicorn on 127.0.0.1, port 0
        server.domain                              # "127.0.0.1:<port>" for ConnectionConfig / create(domain=...)
        sandbox = await OpenSandbox.create(domain=server.domain, use_server_proxy=False, ...)

or, in pytest, the fixture ``osb_server`` (``opensandbox_server.fixtures``: add
``from opensandbox_server.fixtures import osb_server  # noqa: F401`` to a conftest).
The fixture starts one server per test and stops it (with every process it
started) afterwards.

What it answers (paths relative to ``/v1``):

* lifecycle: ``POST /sandboxes`` (202), ``DELETE /sandboxes/{id}`` (204),
  ``GET /sandboxes/{id}``, ``POST /sandboxes/{id}/renew-expiration``,
  ``GET /sandboxes/{id}/endpoints/{port}`` (the endpoint
  is ``127.0.0.1:<port>/v1/sandboxes/{id}/proxy/{port}``, so every execd call of
  the SDK comes back to this server), ``POST /metrics/events``;
* snapshots: ``POST /sandboxes/{id}/snapshots``, ``GET /snapshots`` (state filter,
  pages of 1 to 200), ``GET /snapshots/{id}``, ``DELETE /snapshots/{id}``; a snapshot copies the
  sandbox's files, and a sandbox created from it starts with them;
* execd (under ``/sandboxes/{id}/proxy/{port}``): ``GET /ping``, ``POST /directories``,
  ``POST /files/upload`` (multipart, chunked or not), ``GET /files/download``,
  ``POST /command`` (streamed; foreground or ``background``), ``DELETE /command``
  (interrupt), ``GET /command/status/{id}``, ``GET /command/{id}/logs`` (cursor),
  ``POST /code/context``, ``POST /code`` (streamed), ``DELETE /code`` (interrupt).

Requests are validated as the real server validates them: a creation needs
exactly one of an image and a snapshot id (unless it names a pool in its
``extensions``), an image needs an entrypoint, resource limits are required, a
``timeout`` is at least 60 seconds, a snapshot's name (when given) is not empty, and
a request that does not fit gets FastAPI's 422 answer, ``{"detail": [...]}``. A new sandbox is answered "Pending" and reads
"Running" from its second read on; ``expiresAt`` follows its ``timeout`` and the
renewals (``server.renewals``: (id, new expiry) pairs).

Sandboxes are real enough to run programs:

* Each sandbox has a temporary directory ``root``; a sandbox path P is stored at
  ``root + P``. Commands run with ``/bin/sh -c`` and code with a local Python
  "kernel" (``kernel.py``: one persistent process per sandbox, state kept between
  runs, SIGINT on interrupt). When mount namespaces are available
  (``server.isolated``), every process of a sandbox sees ``root/tmp`` as ``/tmp``, so
  programs uploaded under ``/tmp`` can be run by their sandbox paths and talk over
  sockets there; otherwise processes run with ``root/tmp`` as working directory.
* Streamed output is split on "\\r" and "\\n" (a "\\r\\n" pair counts once), one
  event per piece with its terminator, as the real execd does; command events
  are bare JSON frames separated by a blank line.
* The sandbox's environment (the ``env`` given at creation, over the server's own)
  reaches every command and the kernel. The server's own ``PATH`` begins with the
  directory of the interpreter running the server: a sandbox's ``python3`` is the
  project's (with IPython, as an image's is the one it ships), whatever the
  caller's ``PATH`` finds first. The in-sandbox Jupyter server
  (127.0.0.1:44771) is emulated: ``JUPYTER_PORT`` points at this server and the
  text "127.0.0.1:44771" in a command is rewritten to this server's Jupyter route,
  which answers while ``server.jupyter`` is true.

Scripting failures (each queue is consumed by the next matching request; an
unscripted request is served for real):

* ``server.script_create(*outcomes)``: ``Fail(status, message)``, ``HANG``, ``OK`` or
  ``Gate(then)``: a slow creation, held until the test sets its ``release``.
* ``server.script_mkdir(...)``, ``script_upload(...)``, ``script_kill(...)``,
  ``script_download(...)``, ``script_snapshot_create(...)``, ``script_snapshot_get(...)``,
  ``script_snapshot_list(...)``, ``script_snapshot_delete(...)``: same outcomes.
* ``server.script_code(Run(...))`` / ``server.script_command(Run(...))``: a run
  that streams ``stdout``/``stderr`` lines and then ends in ``end``: "complete",
  "error" (kernel error ``ename``/``evalue``, or a command's ``exit_code``),
  "hang" (until interrupted or the client goes away), "drop" (the connection is cut
  mid-stream) or "eof" (the stream ends cleanly without the completion event).
* ``server.snapshot_states``: the states a new snapshot reports on successive reads
  (default ``["Creating", "Ready"]``, the last one repeating).
* ``server.api_key``: when set, lifecycle calls without it get 401.

Observations: ``server.create_calls`` (request bodies), ``server.commands_run``
(command request bodies), ``server.kills``,
``server.sandboxes`` (by id: ``root``, ``env``, ``killed``...), ``server.snapshots``,
``server.requests`` (method, path), ``server.files(sandbox_id)``,
``server.put_file(sandbox_id, path, data)``, ``server.hanging`` (a threading.Event set
whenever a scripted hang starts).

``FaultTransport`` is an httpx transport for the client side: it passes requests
to the server and can be scripted to break a response body with a given exception
(``transport.break_next(path_part, exc)``), for failures whose text a test must
choose; pass it as ``ConnectionConfig(transport=...)``.
"""

from __future__ import annotations

import asyncio
import collections
import datetime as _dt
import json
import os
import shutil
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import typing
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import httpx
import pydantic
import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, PlainTextResponse, Response, StreamingResponse
from starlette.routing import Route

KERNEL = Path(__file__).with_name("kernel.py")
JUPYTER_LOOPBACK = "127.0.0.1:44771"

OK = "ok"
HANG = "hang"


@dataclass
class Fail:
    """A scripted failure answer."""

    status: int = 500
    message: str = "scripted failure"


@dataclass
class Run:
    """A scripted code or command run."""

    stdout: list = field(default_factory=list)  # lines without terminators
    stderr: list = field(default_factory=list)
    end: str = "complete"  # complete | error | hang | drop | eof
    ename: str = "RuntimeError"
    evalue: str = "scripted error"
    exit_code: int = 1


@dataclass
class Gate:
    """A scripted creation held, as a slow server would hold it, until ``release``
    is set; then answered by ``then`` (OK, or a Fail), whether or not the client
    still waits, as the real server goes on with a request its client dropped.
    ``settled`` is set once it has been answered (its sandbox made, if any)."""

    then: object = OK
    release: threading.Event = field(default_factory=threading.Event)
    settled: threading.Event = field(default_factory=threading.Event)


class _Dropped(Exception):
    """Raised inside a stream to cut the connection."""


# -- what the real server accepts ------------------------------------------------
#
# The real server parses a creation request into a pydantic model and answers a
# request that does not fit with FastAPI's 422 (``{"detail": [error, ...]}``), each
# error as pydantic reports it, its location under "body". The rules below are
# the ones a sandbox creation meets there.


class _ImageAuth(pydantic.BaseModel):
    username: str
    password: str


class _Image(pydantic.BaseModel):
    uri: str
    auth: _ImageAuth | None = None


class _CreateRequest(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(populate_by_name=True, extra="allow")

    image: _Image | None = None
    snapshot_id: str | None = pydantic.Field(None, alias="snapshotId")
    timeout: int | None = pydantic.Field(None, ge=60)  # seconds; None: no expiry
    resource_limits: dict[str, str] | None = pydantic.Field(None, alias="resourceLimits")
    resource_requests: dict[str, str] | None = pydantic.Field(None, alias="resourceRequests")
    env: dict[str, str | None] | None = None
    metadata: dict[str, str] | None = None
    entrypoint: list[str] | None = pydantic.Field(None, min_length=1)
    extensions: dict[str, str] | None = None

    @pydantic.model_validator(mode="after")
    def _one_source(self):
        if (self.extensions or {}).get("poolRef", "").strip():
            # A pool defines image, entrypoint and resources itself.
            if (self.snapshot_id or "").strip():
                raise ValueError("snapshotId cannot be used together with poolRef.")
            return self
        from_image = self.image is not None and bool(self.image.uri.strip())
        from_snapshot = bool((self.snapshot_id or "").strip())
        if from_image == from_snapshot:
            raise ValueError("Exactly one of image or snapshotId must be provided.")
        if from_image and not self.entrypoint:
            raise ValueError("Entrypoint is required when image is provided.")
        if self.resource_limits is None:
            raise ValueError("resourceLimits is required when poolRef is not provided.")
        return self


class _SnapshotRequest(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(extra="forbid")

    name: str | None = pydantic.Field(None, min_length=1)
    mode: typing.Literal["full", "rootfsOnly"] | None = None


class _RenewRequest(pydantic.BaseModel):
    expires_at: _dt.datetime = pydantic.Field(alias="expiresAt")


def _plain(value):
    """A validation error's value as JSON, as FastAPI encodes it (an exception: {})."""
    if isinstance(value, BaseException):
        return {}
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def _validated(model, body):
    """(the parsed request, None), or (None, the real server's 422 answer)."""
    try:
        return model.model_validate(body), None
    except pydantic.ValidationError as exc:
        detail = []
        for error in exc.errors(include_url=False):
            error = dict(error)
            error["loc"] = ["body", *error.get("loc", ())]
            detail.append(_plain(error))
        return None, JSONResponse({"detail": detail}, status_code=422)


# The snapshot listing's query parameters, as the real server declares them
# (FastAPI ``Query``): a value that does not fit is a 422 whose errors sit under
# "query" and the parameter's alias, with the text as given for input.
_LIST_QUERY = {
    "page": (1, pydantic.TypeAdapter(typing.Annotated[int, pydantic.Field(ge=1)])),
    "pageSize": (20, pydantic.TypeAdapter(typing.Annotated[int, pydantic.Field(ge=1, le=200)])),
}


def _list_query(request):
    """({name: value}, None), or (None, the real server's 422 answer)."""
    values, detail = {}, []
    for name, (default, adapter) in _LIST_QUERY.items():
        raw = request.query_params.get(name)
        if raw is None:
            values[name] = default
            continue
        try:
            values[name] = adapter.validate_python(raw)
        except pydantic.ValidationError as exc:
            for error in exc.errors(include_url=False):
                error = dict(error)
                error["loc"] = ["query", name, *error.get("loc", ())]
                detail.append(_plain(error))
    if detail:
        return None, JSONResponse({"detail": detail}, status_code=422)
    return values, None


def _now_iso():
    return _dt.datetime.now(_dt.timezone.utc).isoformat()


def _split_output(text):
    """Split output on "\\r", "\\n" and "\\r\\n", keeping each terminator; returns
    (complete pieces, rest)."""
    pieces = []
    start = 0
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch == "\n":
            pieces.append(text[start:i + 1])
            start = i = i + 1
            continue
        if ch == "\r":
            if i + 1 >= n:
                break  # may be the first half of "\r\n"
            end = i + 2 if text[i + 1] == "\n" else i + 1
            pieces.append(text[start:end])
            start = i = end
            continue
        i += 1
    return pieces, text[start:]


# Found once: a sandbox may run with a PATH of its own.
_MKDIR = shlex.quote(shutil.which("mkdir") or "/bin/mkdir")


def _host_dirs_under_tmp():
    """Top-level directories under /tmp that sandbox processes must still see.

    Mounting a sandbox's own directory over /tmp would hide a checkout, a venv
    or an interpreter that lives under /tmp; these are bound back in place.
    """
    here = Path(__file__).resolve()
    candidates = {here.parents[2], Path(sys.prefix), Path(sys.base_prefix), Path(os.path.realpath(sys.executable)).parent}
    keep = set()
    for path in candidates:
        parts = Path(os.path.realpath(path)).parts
        if len(parts) >= 3 and parts[:2] == ("/", "tmp"):
            keep.add(parts[2])
    return sorted(keep)


def _namespaces_available():
    try:
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=5)
        return probe.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


SANDBOX_TAG = "OSB_TEST_SANDBOX"


def _kill_tagged(tag):
    """Kill every process (with its group) whose environment carries ``SANDBOX_TAG=tag``.

    Processes of a sandbox may leave the session of the command that started
    them (the Lite daemon does); the tag in their environment still marks them.
    """
    needle = f"{SANDBOX_TAG}={tag}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if needle not in environ:
            continue
        for kill in (os.killpg, os.kill):
            try:
                kill(int(entry), signal.SIGKILL)
                break
            except OSError:
                continue


def _refusing_socket():
    """A socket bound to a port of 127.0.0.1 that never listens: connecting to the
    port is refused for as long as the socket stays open, and no other process
    (another test run on the machine) can start listening there meanwhile."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


class _Sandbox:
    def __init__(self, server, sandbox_id, body, root):
        self.server = server
        self.id = sandbox_id
        self.body = body
        self.root = root
        self.env = dict(body.get("env") or {})
        self.tag = f"{os.path.basename(server._base)}-{sandbox_id}"
        self.killed = False
        self.state = "Pending"  # until its first read after creation
        self.created_at = _now_iso()
        timeout = body.get("timeout")
        self.expires_at = (_dt.datetime.now(_dt.timezone.utc) + _dt.timedelta(seconds=timeout)
                           if timeout else None)
        self.kernel = None
        self.kernel_lock = None  # asyncio.Lock, made on the server loop
        self.commands = {}  # execution id -> _Command
        self.current_code = None  # execution id of the running code
        self.code_release = {}  # execution id -> asyncio.Event (scripted hangs)

    def host_path(self, path):
        path = "/" + path.lstrip("/")
        resolved = os.path.normpath(self.root + path)
        if not (resolved + "/").startswith(self.root.rstrip("/") + "/"):
            raise PermissionError(path)
        return resolved

    def process_env(self, extra=None):
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join(p for p in (os.path.dirname(sys.executable), env.get("PATH")) if p)
        env.update(self.env)
        env["JUPYTER_PORT"] = str(self.server.port if self.server.jupyter else self.server.closed_port)
        if extra:
            env.update(extra)
        env[SANDBOX_TAG] = self.tag
        return env

    def argv(self, argv):
        """Wrap a program's argv so it runs inside the sandbox's view of /tmp."""
        tmp = os.path.join(self.root, "tmp")
        if self.server.isolated:
            keep = _host_dirs_under_tmp()
            binds = "".join(
                f'{_MKDIR} -p "$1"/{shlex.quote(name)} && mount --bind /tmp/{shlex.quote(name)} "$1"/{shlex.quote(name)} && '
                for name in keep
            )
            script = binds + 'mount --rbind "$1" /tmp && cd /tmp && shift && exec "$@"'
            return ["unshare", "-m", "/bin/sh", "-c", script, "sh", tmp, *argv]
        return argv

    def rewrite(self, command):
        return command.replace(JUPYTER_LOOPBACK, f"127.0.0.1:{self.server.port}/v1/sandboxes/{self.id}/jupyter")

    def stop_processes(self):
        for cmd in list(self.commands.values()):
            cmd.kill()
        if self.kernel is not None and self.kernel.returncode is None:
            try:
                self.kernel.kill()
            except ProcessLookupError:
                pass
        _kill_tagged(self.tag)


class _Command:
    def __init__(self, proc, content):
        self.proc = proc
        self.content = content
        self.log = []  # output pieces, in order, for the logs endpoint
        self.started_at = _now_iso()
        self.finished_at = None
        self.exit_code = None
        self.done = asyncio.Event()

    def kill(self, sig=signal.SIGKILL):
        if self.proc.returncode is None and _unreaped(self.proc.pid):
            try:
                os.killpg(self.proc.pid, sig)
            except (ProcessLookupError, PermissionError):
                pass


def _unreaped(pid):
    """Whether ``pid`` is still a child of this process, running or not yet reaped.

    asyncio reaps a child before it records the return code (a step later on the
    loop, or never once the loop has stopped): in between, the pid may already
    name another process, and its group another group.
    """
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return False
    return True


def _event(kind, **fields):
    fields["type"] = kind
    fields.setdefault("timestamp", int(time.time() * 1000))
    return (json.dumps(fields) + "\n\n").encode()


def _close_leftovers(loop, server):
    """Close what a shutdown past its grace period left open on the server's loop:
    connections still streaming a response, and the tasks serving them."""
    for connection in list(server.server_state.connections):
        transport = getattr(connection, "transport", None)
        if transport is not None:
            transport.abort()
    tasks = [t for t in asyncio.all_tasks(loop) if not t.done()]
    for task in tasks:
        task.cancel()
    loop.run_until_complete(asyncio.gather(*tasks, asyncio.sleep(0), return_exceptions=True))


class OpenSandboxServer:
    """The server; start() / stop() or use it as a context manager."""

    def __init__(self, *, api_key=None):
        self.api_key = api_key
        self.jupyter = True
        self.isolated = _namespaces_available()
        self.snapshot_states = ["Creating", "Ready"]
        self.create_calls = []
        self.commands_run = []
        self.kills = 0
        self.renewals = []
        self.requests = []
        self.sandboxes = {}
        self.snapshots = {}
        self.hanging = threading.Event()
        self._scripts = collections.defaultdict(collections.deque)
        self._lock = threading.Lock()
        self._base = tempfile.mkdtemp(prefix="osb-")
        self._refusing = None
        self.closed_port = None  # bound while the server runs
        self.port = None
        self._loop = None
        self._thread = None
        self._server = None
        self._stopping = None
        self.app = self._build_app()

    # -- lifecycle of the server ------------------------------------------------

    def start(self):
        self._refusing = _refusing_socket()
        self.closed_port = self._refusing.getsockname()[1]
        config = uvicorn.Config(self.app, host="127.0.0.1", port=0, log_level="critical",
                                lifespan="off", timeout_graceful_shutdown=1, ws="none")
        self._server = uvicorn.Server(config)
        ready = threading.Event()

        def run():
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            self._stopping = asyncio.Event()

            async def serve():
                task = asyncio.ensure_future(self._server.serve())
                while not self._server.started and not task.done():
                    await asyncio.sleep(0.01)
                ready.set()
                await task

            try:
                loop.run_until_complete(serve())
            finally:
                ready.set()
                try:
                    _close_leftovers(loop, self._server)
                finally:
                    loop.close()

        self._thread = threading.Thread(target=run, name="opensandbox-server", daemon=True)
        self._thread.start()
        if not ready.wait(10) or not self._server.started:
            raise RuntimeError("the OpenSandbox test server did not start")
        self.port = self._server.servers[0].sockets[0].getsockname()[1]
        return self

    def stop(self):
        if self._refusing is not None:
            self._refusing.close()
            self._refusing = None
        if self._thread is None:
            return
        loop = self._loop
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(self._stopping.set)
            except RuntimeError:
                pass
        self._server.should_exit = True
        self._thread.join(10)
        self._thread = None
        for sandbox in self.sandboxes.values():
            sandbox.stop_processes()
        shutil.rmtree(self._base, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def domain(self):
        return f"127.0.0.1:{self.port}"

    # -- scripting and observation -------------------------------------------------

    def _script(self, name, items):
        with self._lock:
            self._scripts[name].extend(items)

    def _next(self, name):
        with self._lock:
            queue = self._scripts[name]
            return queue.popleft() if queue else None

    def script_create(self, *outcomes):
        self._script("create", outcomes)

    def script_mkdir(self, *outcomes):
        self._script("mkdir", outcomes)

    def script_upload(self, *outcomes):
        self._script("upload", outcomes)

    def script_download(self, *outcomes):
        self._script("download", outcomes)

    def script_kill(self, *outcomes):
        self._script("kill", outcomes)

    def script_snapshot_create(self, *outcomes):
        self._script("snapshot_create", outcomes)

    def script_snapshot_get(self, *outcomes):
        self._script("snapshot_get", outcomes)

    def script_snapshot_list(self, *outcomes):
        self._script("snapshot_list", outcomes)

    def script_snapshot_delete(self, *outcomes):
        self._script("snapshot_delete", outcomes)

    def script_code(self, *runs):
        self._script("code", runs)

    def script_command(self, *runs):
        self._script("command", runs)

    def add_snapshot(self, name, state="Ready", *, created_at=None, message=None, snapshot_id=None):
        """Place a snapshot on the server directly; returns its id."""
        snapshot_id = snapshot_id or f"snap-{uuid.uuid4().hex[:12]}"
        self.snapshots[snapshot_id] = {
            "id": snapshot_id, "sandboxId": "sbx-seed", "name": name,
            "createdAt": created_at or _now_iso(), "states": [state], "message": message, "root": None,
        }
        return snapshot_id

    def files(self, sandbox_id):
        """Every file of a sandbox, by sandbox path."""
        sandbox = self.sandboxes[sandbox_id]
        out = {}
        for dirpath, _dirs, names in os.walk(sandbox.root):
            for name in names:
                host = os.path.join(dirpath, name)
                if os.path.isfile(host):
                    out["/" + os.path.relpath(host, sandbox.root)] = Path(host).read_bytes()
        return out

    def put_file(self, sandbox_id, path, data):
        host = self.sandboxes[sandbox_id].host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        Path(host).write_bytes(data)

    # -- helpers -------------------------------------------------------------------

    async def _hang(self, release=None):
        self.hanging.set()
        waits = [asyncio.ensure_future(self._stopping.wait())]
        if release is not None:
            waits.append(asyncio.ensure_future(release.wait()))
        try:
            await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for w in waits:
                w.cancel()

    async def _scripted(self, name):
        """Apply a scripted outcome: a failure Response, None to go on."""
        return await self._apply(self._next(name))

    async def _apply(self, outcome):
        if outcome is None or outcome == OK:
            return None
        if outcome == HANG:
            await self._hang()
            return JSONResponse({"code": "HANG", "message": "released"}, status_code=503)
        if isinstance(outcome, Fail):
            return JSONResponse({"code": "SCRIPTED", "message": outcome.message}, status_code=outcome.status)
        raise ValueError(outcome)

    def _sandbox(self, request):
        sandbox = self.sandboxes.get(request.path_params["sid"])
        if sandbox is None or sandbox.killed:
            return None
        return sandbox

    def _unauthorized(self, request):
        if self.api_key and request.headers.get("OPEN-SANDBOX-API-KEY") != self.api_key:
            return JSONResponse({"code": "UNAUTHORIZED", "message": "invalid api key"}, status_code=401)
        return None

    @staticmethod
    def _missing(what="sandbox"):
        return JSONResponse({"code": "NOT_FOUND", "message": f"{what} not found"}, status_code=404)

    # -- lifecycle ------------------------------------------------------------------

    def _build_app(self):
        server = self

        async def record(request):
            server.requests.append((request.method, request.url.path))

        async def create_sandbox(request: Request):
            await record(request)
            if (denied := server._unauthorized(request)) is not None:
                return denied
            body = await request.json()
            server.create_calls.append(body)
            outcome = server._next("create")
            if isinstance(outcome, Gate):
                try:
                    while not outcome.release.is_set() and not server._stopping.is_set():
                        await asyncio.sleep(0.01)
                    return await create(body, outcome.then)
                finally:
                    outcome.settled.set()
            return await create(body, outcome)

        async def create(body, outcome):
            if (failed := await server._apply(outcome)) is not None:
                return failed
            _parsed, invalid = _validated(_CreateRequest, body)
            if invalid is not None:
                return invalid
            snapshot_id = body.get("snapshotId")
            if snapshot_id is not None and snapshot_id not in server.snapshots:
                return JSONResponse({"code": "NOT_FOUND", "message": f"snapshot {snapshot_id} not found"},
                                    status_code=404)
            sandbox_id = f"sbx-{uuid.uuid4().hex[:12]}"
            root = os.path.join(server._base, sandbox_id)
            snap_root = server.snapshots[snapshot_id]["root"] if snapshot_id else None
            if snap_root and os.path.isdir(snap_root):
                shutil.copytree(snap_root, root, symlinks=True)
            os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
            sandbox = _Sandbox(server, sandbox_id, body, root)
            server.sandboxes[sandbox_id] = sandbox
            answer = {
                "id": sandbox_id, "status": {"state": "Pending", "reason": "SANDBOX_PENDING",
                                             "message": "Sandbox is pending scheduling"},
                "createdAt": sandbox.created_at,
                "entrypoint": body.get("entrypoint") or [], "metadata": body.get("metadata") or {},
            }
            if sandbox.expires_at is not None:
                answer["expiresAt"] = sandbox.expires_at.isoformat()
            return JSONResponse(answer, status_code=202)

        async def get_sandbox(request):
            await record(request)
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            state, sandbox.state = sandbox.state, "Running"
            answer = {
                "id": sandbox.id, "image": sandbox.body.get("image") or {"uri": ""},
                "status": {"state": state}, "createdAt": sandbox.created_at,
                "entrypoint": sandbox.body.get("entrypoint") or [], "metadata": {},
            }
            if sandbox.expires_at is not None:
                answer["expiresAt"] = sandbox.expires_at.isoformat()
            return JSONResponse(answer)

        async def renew_expiration(request):
            await record(request)
            if (denied := server._unauthorized(request)) is not None:
                return denied
            parsed, invalid = _validated(_RenewRequest, await request.json())
            if invalid is not None:
                return invalid
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            expires = parsed.expires_at
            if expires.tzinfo is None:
                expires = expires.replace(tzinfo=_dt.timezone.utc)
            expires = expires.astimezone(_dt.timezone.utc)
            if expires <= _dt.datetime.now(_dt.timezone.utc):
                return JSONResponse({"code": "SANDBOX::INVALID_EXPIRATION",
                                     "message": "New expiration time must be in the future."}, status_code=400)
            if sandbox.expires_at is None:
                return JSONResponse({"code": "SANDBOX::INVALID_EXPIRATION",
                                     "message": f"Sandbox {sandbox.id} does not have automatic expiration enabled."},
                                    status_code=409)
            sandbox.expires_at = expires
            server.renewals.append((sandbox.id, expires))
            return JSONResponse({"expiresAt": expires.isoformat()})

        async def kill_sandbox(request):
            await record(request)
            if (denied := server._unauthorized(request)) is not None:
                return denied
            server.kills += 1
            if (failed := await server._scripted("kill")) is not None:
                return failed
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            sandbox.killed = True
            sandbox.stop_processes()
            return Response(status_code=204)

        async def endpoint(request):
            await record(request)
            if (denied := server._unauthorized(request)) is not None:
                return denied
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            port = request.path_params["port"]
            return JSONResponse({"endpoint": f"127.0.0.1:{server.port}/v1/sandboxes/{sandbox.id}/proxy/{port}"})

        async def metrics(request):
            return Response(status_code=204)

        async def jupyter_api(request):
            if server.jupyter and server._sandbox(request) is not None:
                return JSONResponse({"version": "2.0.0"})
            return Response(status_code=503)

        # -- snapshots

        def snapshot_json(snap):
            states = snap["states"]
            state = states[0]
            status = {"state": state}
            if snap.get("message"):
                status["message"] = snap["message"]
            return {"id": snap["id"], "sandboxId": snap["sandboxId"], "name": snap["name"],
                    "status": status, "createdAt": snap["createdAt"]}

        async def create_snapshot(request):
            await record(request)
            if (denied := server._unauthorized(request)) is not None:
                return denied
            if (failed := await server._scripted("snapshot_create")) is not None:
                return failed
            body = await request.json() if await request.body() else {}
            parsed, invalid = _validated(_SnapshotRequest, body)
            if invalid is not None:  # the body is parsed before the handler looks the sandbox up
                return invalid
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            snapshot_id = f"snap-{uuid.uuid4().hex[:12]}"
            snap_root = os.path.join(server._base, snapshot_id)
            shutil.copytree(sandbox.root, snap_root, symlinks=True)
            snap = {"id": snapshot_id, "sandboxId": sandbox.id, "name": parsed.name,
                    "createdAt": _now_iso(), "states": list(server.snapshot_states), "message": None,
                    "root": snap_root}
            server.snapshots[snapshot_id] = snap
            return JSONResponse(snapshot_json(snap), status_code=202)

        async def get_snapshot(request):
            await record(request)
            if (denied := server._unauthorized(request)) is not None:
                return denied
            if (failed := await server._scripted("snapshot_get")) is not None:
                return failed
            snap = server.snapshots.get(request.path_params["snap"])
            if snap is None:
                return server._missing("snapshot")
            answer = snapshot_json(snap)
            if len(snap["states"]) > 1:
                snap["states"].pop(0)
            return JSONResponse(answer)

        async def list_snapshots(request):
            await record(request)
            if (denied := server._unauthorized(request)) is not None:
                return denied
            if (failed := await server._scripted("snapshot_list")) is not None:
                return failed
            query, refused = _list_query(request)
            if refused is not None:
                return refused
            states = request.query_params.getlist("state")
            page, size = query["page"], query["pageSize"]
            items = [s for s in server.snapshots.values() if not states or s["states"][0] in states]
            chunk = items[(page - 1) * size: page * size]
            total_pages = -(-len(items) // size)  # none at all: 0 pages
            return JSONResponse({"items": [snapshot_json(s) for s in chunk], "pagination": {
                "page": page, "pageSize": size, "totalItems": len(items), "totalPages": total_pages,
                "hasNextPage": page < total_pages}})

        async def delete_snapshot(request):
            await record(request)
            if (denied := server._unauthorized(request)) is not None:
                return denied
            if (failed := await server._scripted("snapshot_delete")) is not None:
                return failed
            snap = server.snapshots.pop(request.path_params["snap"], None)
            if snap is None:
                return server._missing("snapshot")
            return Response(status_code=204)

        # -- execd: files

        async def ping(request):
            return Response(status_code=200) if server._sandbox(request) else server._missing()

        async def make_dirs(request):
            await record(request)
            if (failed := await server._scripted("mkdir")) is not None:
                return failed
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            for path in (await request.json()):
                os.makedirs(sandbox.host_path(path), exist_ok=True)
            return Response(status_code=200)

        async def upload(request):
            await record(request)
            if (failed := await server._scripted("upload")) is not None:
                return failed
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            body = await request.body()
            ctype = request.headers.get("content-type", "")
            boundary = ctype.split("boundary=", 1)[1].strip().strip('"').encode()
            meta = None
            for part in body.split(b"--" + boundary):
                if not part.strip() or part.strip() == b"--":
                    continue
                head, _, data = part.lstrip(b"\r\n").partition(b"\r\n\r\n")
                if data.endswith(b"\r\n"):
                    data = data[:-2]
                if b'name="metadata"' in head:
                    meta = json.loads(data)
                elif b'name="file"' in head and meta is not None:
                    host = sandbox.host_path(meta["path"])
                    os.makedirs(os.path.dirname(host), exist_ok=True)
                    Path(host).write_bytes(data)
                    meta = None
            return Response(status_code=200)

        async def download(request):
            await record(request)
            if (failed := await server._scripted("download")) is not None:
                return failed
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            host = sandbox.host_path(request.query_params.get("path", ""))
            if not os.path.isfile(host):
                return JSONResponse({"code": "FILE_NOT_FOUND", "message": "no such file"}, status_code=404)
            return Response(Path(host).read_bytes(), media_type="application/octet-stream")

        # -- execd: commands

        async def pump(stream, kind, cmd, queue):
            pending = ""
            while True:
                chunk = await stream.read(4096)
                if not chunk:
                    break
                pieces, pending = _split_output(pending + chunk.decode("utf-8", "replace"))
                for piece in pieces:
                    cmd.log.append(piece)
                    if queue is not None:
                        await queue.put((kind, piece))
            if pending:
                cmd.log.append(pending)
                if queue is not None:
                    await queue.put((kind, pending))

        async def start_command(sandbox, body, queue):
            argv = sandbox.argv(["/bin/sh", "-c", sandbox.rewrite(body.get("command") or "")])
            cwd = body.get("cwd")
            proc = await asyncio.create_subprocess_exec(
                *argv, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE, env=sandbox.process_env(body.get("envs")),
                cwd=sandbox.host_path(cwd) if cwd and not server.isolated else os.path.join(sandbox.root, "tmp"),
                start_new_session=True)
            cmd = _Command(proc, body.get("command"))

            async def watch():
                await asyncio.gather(pump(proc.stdout, "stdout", cmd, queue),
                                     pump(proc.stderr, "stderr", cmd, queue))
                cmd.exit_code = await proc.wait()
                cmd.finished_at = _now_iso()
                cmd.done.set()
                for callback in getattr(cmd, "done_callbacks", ()):
                    callback()
                if queue is not None:
                    await queue.put(None)

            cmd.watcher = asyncio.ensure_future(watch())
            return cmd

        async def run_command(request):
            await record(request)
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            body = await request.json()
            server.commands_run.append(body)
            execution_id = uuid.uuid4().hex
            scripted = server._next("command")
            if scripted is not None:
                return StreamingResponse(scripted_stream(sandbox, execution_id, scripted, command=True),
                                         media_type="text/event-stream")
            background = bool(body.get("background"))
            queue = None if background else asyncio.Queue()
            cmd = await start_command(sandbox, body, queue)
            sandbox.commands[execution_id] = cmd
            # The request's "timeout" (milliseconds): the command is killed when
            # it runs longer, and its run then ends normally.
            limit = body.get("timeout")
            timer = asyncio.get_running_loop().call_later(limit / 1000, cmd.kill) if limit else None
            if timer is not None:
                cmd.done_callbacks = getattr(cmd, "done_callbacks", []) + [timer.cancel]

            async def stream():
                yield _event("init", text=execution_id)
                if background:
                    yield _event("execution_complete", execution_time=0)
                    return
                started = time.monotonic()
                try:
                    while True:
                        item = await queue.get()
                        if item is None:
                            break
                        kind, piece = item
                        yield _event(kind, text=piece)
                finally:
                    if not cmd.done.is_set():
                        cmd.kill()  # the client went away: stop the command
                code = cmd.exit_code
                if code:
                    yield _event("error", error={"ename": "CommandExecError", "evalue": str(code),
                                                 "traceback": [], "exit_code": code})
                yield _event("execution_complete", execution_time=int((time.monotonic() - started) * 1000))

            return StreamingResponse(stream(), media_type="text/event-stream")

        async def interrupt_command(request):
            await record(request)
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            execution_id = request.query_params.get("id", "")
            cmd = sandbox.commands.get(execution_id)
            release = sandbox.code_release.get(execution_id)
            if release is not None:
                release.set()
            elif cmd is not None:
                cmd.kill(signal.SIGTERM)
            else:
                return JSONResponse({"code": "NOT_FOUND", "message": "no such command"}, status_code=404)
            return Response(status_code=200)

        async def command_status(request):
            sandbox = server._sandbox(request)
            cmd = sandbox.commands.get(request.path_params["cid"]) if sandbox else None
            if cmd is None:
                return server._missing("command")
            return JSONResponse({"id": request.path_params["cid"], "content": cmd.content,
                                 "running": not cmd.done.is_set(), "exit_code": cmd.exit_code,
                                 "started_at": cmd.started_at, "finished_at": cmd.finished_at})

        async def command_logs(request):
            sandbox = server._sandbox(request)
            cmd = sandbox.commands.get(request.path_params["cid"]) if sandbox else None
            if cmd is None:
                return server._missing("command")
            cursor = int(request.query_params.get("cursor", 0) or 0)
            pieces = cmd.log[cursor:]
            return PlainTextResponse("".join(pieces),
                                     headers={"EXECD-COMMANDS-TAIL-CURSOR": str(cursor + len(pieces))})

        # -- execd: code

        async def scripted_stream(sandbox, execution_id, run, *, command):
            yield _event("init", text=execution_id)
            for line in run.stdout:
                yield _event("stdout", text=line + "\n")
            for line in run.stderr:
                yield _event("stderr", text=line + "\n")
            if run.end == "hang":
                release = asyncio.Event()
                sandbox.code_release[execution_id] = release
                await server._hang(release)
                if command:
                    return
                yield _event("error", error={"ename": "KeyboardInterrupt", "evalue": "", "traceback": []})
            elif run.end == "drop":
                raise _Dropped("scripted drop")
            elif run.end == "eof":
                return
            elif run.end == "error":
                if command:
                    yield _event("error", error={"ename": "CommandExecError", "evalue": str(run.exit_code),
                                                 "traceback": [], "exit_code": run.exit_code})
                else:
                    yield _event("error", error={"ename": run.ename, "evalue": run.evalue,
                                                 "traceback": [f"{run.ename}: {run.evalue}"]})
            yield _event("execution_complete", execution_time=1)

        async def create_context(request):
            body = await request.json()
            return JSONResponse({"id": uuid.uuid4().hex, "language": body.get("language") or "python"})

        async def ensure_kernel(sandbox):
            if sandbox.kernel is None or sandbox.kernel.returncode is not None:
                sandbox.kernel = await asyncio.create_subprocess_exec(
                    *sandbox.argv([sys.executable, "-u", str(KERNEL)]), stdin=asyncio.subprocess.PIPE,
                    stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL, limit=1 << 24,
                    env=sandbox.process_env({"PYTHONUNBUFFERED": "1"}), cwd=os.path.join(sandbox.root, "tmp"))
            return sandbox.kernel

        async def run_code(request):
            await record(request)
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            body = await request.json()
            execution_id = uuid.uuid4().hex
            scripted = server._next("code")
            if scripted is not None:
                return StreamingResponse(scripted_stream(sandbox, execution_id, scripted, command=False),
                                         media_type="text/event-stream")
            if not server.jupyter:
                return JSONResponse({"code": "JUPYTER_DOWN", "message": "kernel not reachable"}, status_code=502)
            if sandbox.kernel_lock is None:
                sandbox.kernel_lock = asyncio.Lock()

            queue = asyncio.Queue()

            async def drive():
                # Runs to the kernel's "done" even when the client goes away,
                # so the next run starts on a clean kernel stream.
                async with sandbox.kernel_lock:
                    kernel = await ensure_kernel(sandbox)
                    sandbox.current_code = execution_id
                    await queue.put(_event("init", text=execution_id))
                    started = time.monotonic()
                    try:
                        kernel.stdin.write((json.dumps({"code": body.get("code", "")}) + "\n").encode())
                        await kernel.stdin.drain()
                        while True:
                            line = await kernel.stdout.readline()
                            if not line:
                                await queue.put(_event("error", error={"ename": "KernelDied",
                                                                       "evalue": "kernel exited", "traceback": []}))
                                break
                            event = json.loads(line)
                            kind = event.pop("type")
                            if kind == "done":
                                break
                            if kind in ("stdout", "stderr"):
                                await queue.put(_event(kind, text=event["text"]))
                            elif kind == "result":
                                await queue.put(_event("result", results={"text/plain": event["text"],
                                                                          "text": event["text"]}))
                            elif kind == "error":
                                await queue.put(_event("error", error=event))
                    finally:
                        sandbox.current_code = None
                        await queue.put(_event("execution_complete",
                                               execution_time=int((time.monotonic() - started) * 1000)))
                        await queue.put(None)

            sandbox.drivers = getattr(sandbox, "drivers", set())
            task = asyncio.ensure_future(drive())
            sandbox.drivers.add(task)
            task.add_done_callback(sandbox.drivers.discard)

            async def stream():
                while (item := await queue.get()) is not None:
                    yield item

            return StreamingResponse(stream(), media_type="text/event-stream")

        async def interrupt_code(request):
            await record(request)
            sandbox = server._sandbox(request)
            if sandbox is None:
                return server._missing()
            execution_id = request.query_params.get("id", "")
            release = sandbox.code_release.get(execution_id)
            if release is not None:
                release.set()
            elif sandbox.current_code == execution_id and sandbox.kernel is not None:
                try:
                    sandbox.kernel.send_signal(signal.SIGINT)
                except ProcessLookupError:
                    pass
            else:
                return JSONResponse({"code": "NOT_FOUND", "message": "no such execution"}, status_code=404)
            return Response(status_code=200)

        proxy = "/v1/sandboxes/{sid}/proxy/{port:int}"
        routes = [
            Route("/v1/sandboxes", create_sandbox, methods=["POST"]),
            Route("/v1/sandboxes/{sid}", get_sandbox, methods=["GET"]),
            Route("/v1/sandboxes/{sid}", kill_sandbox, methods=["DELETE"]),
            Route("/v1/sandboxes/{sid}/renew-expiration", renew_expiration, methods=["POST"]),
            Route("/v1/sandboxes/{sid}/endpoints/{port:int}", endpoint, methods=["GET"]),
            Route("/v1/sandboxes/{sid}/snapshots", create_snapshot, methods=["POST"]),
            Route("/v1/sandboxes/{sid}/jupyter/api", jupyter_api, methods=["GET"]),
            Route("/v1/metrics/events", metrics, methods=["POST"]),
            Route("/v1/snapshots", list_snapshots, methods=["GET"]),
            Route("/v1/snapshots/{snap}", get_snapshot, methods=["GET"]),
            Route("/v1/snapshots/{snap}", delete_snapshot, methods=["DELETE"]),
            Route(proxy + "/ping", ping, methods=["GET"]),
            Route(proxy + "/directories", make_dirs, methods=["POST"]),
            Route(proxy + "/files/upload", upload, methods=["POST"]),
            Route(proxy + "/files/download", download, methods=["GET"]),
            Route(proxy + "/command", run_command, methods=["POST"]),
            Route(proxy + "/command", interrupt_command, methods=["DELETE"]),
            Route(proxy + "/command/status/{cid}", command_status, methods=["GET"]),
            Route(proxy + "/command/{cid}/logs", command_logs, methods=["GET"]),
            Route(proxy + "/code/context", create_context, methods=["POST"]),
            Route(proxy + "/code", run_code, methods=["POST"]),
            Route(proxy + "/code", interrupt_code, methods=["DELETE"]),
        ]
        return Starlette(routes=routes)


class FaultTransport(httpx.AsyncBaseTransport):
    """An httpx transport to the server that can break chosen response bodies.

    ``break_next(path_part, exc)``: the next response whose URL path contains
    ``path_part`` delivers its whole body and then raises ``exc`` instead of ending.
    """

    def __init__(self):
        self.inner = httpx.AsyncHTTPTransport()
        self._breaks = collections.deque()

    def break_next(self, path_part, exc):
        self._breaks.append((path_part, exc))

    async def handle_async_request(self, request):
        response = await self.inner.handle_async_request(request)
        for item in list(self._breaks):
            if item[0] in request.url.path:
                self._breaks.remove(item)
                exc = item[1]
                inner_stream = response.stream

                class Broken(httpx.AsyncByteStream):
                    async def __aiter__(self):
                        async for chunk in inner_stream:
                            yield chunk
                        raise exc

                    async def aclose(self):
                        await inner_stream.aclose()

                response.stream = Broken()
                break
        return response

    async def aclose(self):
        await self.inner.aclose()

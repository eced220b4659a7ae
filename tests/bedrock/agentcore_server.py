"""A local stand-in for the Bedrock AgentCore code-interpreter API on 127.0.0.1.

It answers the three operations the back end uses exactly as botocore's service
model for ``bedrock-agentcore`` describes them (rest-json; the invocation result
is an ``application/vnd.amazon.eventstream`` body in AWS's binary framing, with
prelude, headers, payload and CRC32 checksums), so the real aioboto3 client,
its signing, parsing, event-stream decoding and error conversion all run. It
refuses what the service refuses beyond the client's own checks: a session
timeout above the model's maximum gets the service's ValidationException.

The server runs on its own event loop in a thread (``start()`` / ``stop()``) and
is scripted per operation: each queued ``Reply`` answers the next matching call;
an unscripted call succeeds (executeCode with no output, writeFiles writing the
files, readFiles reading them).
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import collections
import itertools
import json
import threading
from dataclasses import dataclass, field

from aiohttp import web

WORKDIR = "/work"  # the fake session's working directory: relative paths land here
# sessionTimeoutSeconds (CodeInterpreterSessionTimeout in botocore's service
# model): the client checks only the minimum; the service refuses the rest.
SESSION_TIMEOUT_RANGE = (1, 28800)
STALL_LIMIT = 30  # seconds: a stalled answer gives up after this, or when the server stops


# --- AWS event-stream framing ------------------------------------------------------


def _header(name: str, value: str) -> bytes:
    n, v = name.encode(), value.encode()
    return len(n).to_bytes(1, "big") + n + b"\x07" + len(v).to_bytes(2, "big") + v  # 7: string


def encode_message(headers: dict[str, str], payload: bytes) -> bytes:
    """One event-stream message: prelude (lengths + CRC), headers, payload, message CRC."""
    head = b"".join(_header(k, v) for k, v in headers.items())
    total = 12 + len(head) + len(payload) + 4
    prelude = total.to_bytes(4, "big") + len(head).to_bytes(4, "big")
    prelude += binascii.crc32(prelude).to_bytes(4, "big")
    message = prelude + head + payload
    return message + binascii.crc32(message).to_bytes(4, "big")


def result_event(result: dict) -> bytes:
    return encode_message(
        {":message-type": "event", ":event-type": "result", ":content-type": "application/json"},
        json.dumps(result).encode(),
    )


def exception_event(shape: str, message: str) -> bytes:
    """An in-stream modelled error, e.g. ``internalServerException``."""
    return encode_message(
        {":message-type": "exception", ":exception-type": shape, ":content-type": "application/json"},
        json.dumps({"message": message}).encode(),
    )


def run_result(stdout="", stderr="", *, is_error=False, exit_code=None, content=None) -> dict:
    """A CodeInterpreterResult of an executeCode run."""
    structured = {"stdout": stdout, "stderr": stderr, "executionTime": 1.5}
    if exit_code is not None:
        structured["exitCode"] = exit_code
    text = stderr if is_error else stdout
    return {
        "content": content if content is not None else [{"type": "text", "text": text}],
        "structuredContent": structured,
        "isError": is_error,
    }


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


# --- scripting ---------------------------------------------------------------------


@dataclass
class Reply:
    """How the server answers one call.

    ``error``: (HTTP status, error code, message) answered instead of a result.
    ``drop``: close the connection without answering.
    ``events``: the stream (invocations): dicts are results; ("exception", shape,
    message) an in-stream error; "stall" waits until the client gives up;
    "drop" closes the connection mid-stream.
    ``stall``: do not answer at all (until the client gives up).
    """

    error: tuple | None = None
    drop: bool = False
    stall: bool = False
    events: list = field(default_factory=list)


class AgentCoreServer:
    def __init__(self):
        self.scripts = collections.defaultdict(collections.deque)  # operation -> Replies
        self.calls = []  # (operation, session id, request body) in arrival order
        self.files = {}  # absolute path -> bytes, shared by every session
        self.sessions = []  # started session ids
        self.stopped = []  # stopped session ids
        self.stalling = threading.Event()  # set when an answer starts stalling
        self._ids = itertools.count(1)
        self._dropped = set()  # client tokens of start calls answered by a dropped connection
        self._loop = None
        self._closing = None
        self._runner = None
        self._thread = None
        self.url = None

    # -- lifecycle
    def start(self):
        ready = threading.Event()
        failure = []

        def main():
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._serve())
            except BaseException as exc:  # reported to start()
                failure.append(exc)
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(self._runner.cleanup() if self._runner else asyncio.sleep(0))
                loop.close()

        self._thread = threading.Thread(target=main, name="agentcore-server", daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("AgentCore test server did not start")
        if failure:
            raise failure[0]
        return self

    async def _serve(self):
        self._closing = asyncio.Event()
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_put("/code-interpreters/{ident}/sessions/start", self._start_session)
        app.router.add_put("/code-interpreters/{ident}/sessions/stop", self._stop_session)
        app.router.add_post("/code-interpreters/{ident}/tools/invoke", self._invoke)
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None, shutdown_timeout=1)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        self.url = f"http://127.0.0.1:{port}"

    def stop(self):
        if not self._thread:
            return
        loop = self._loop
        loop.call_soon_threadsafe(self._closing.set)
        loop.call_soon_threadsafe(loop.stop)
        self._thread.join(10)
        self._thread = None

    # -- scripting
    def script(self, operation: str, *replies: Reply):
        """Queue replies for ``operation``: "start", "stop" or an invocation name."""
        self.scripts[operation].extend(replies)

    def count(self, operation: str) -> int:
        return sum(1 for op, _, _ in self.calls if op == operation)

    def start_calls(self) -> list[dict]:
        """One entry per logical start call (replays share the idempotency token)."""
        seen, calls = set(), []
        for body in self.bodies("start"):
            if body.get("clientToken") not in seen:
                seen.add(body.get("clientToken"))
                calls.append(body)
        return calls

    def bodies(self, operation: str) -> list[dict]:
        return [body for op, _, body in self.calls if op == operation]

    # -- handlers
    async def _error(self, reply: Reply):
        status, code, message = reply.error
        return web.json_response({"message": message}, status=status, headers={"x-amzn-ErrorType": code})

    @staticmethod
    def _invalid_fields(fields: list[tuple[str, object, str]]):
        """The service's ValidationException for request members out of their
        model's constraints: (member, value, constraint) each."""
        message = f"{len(fields)} validation error{'s' if len(fields) > 1 else ''} detected: " + "; ".join(
            f"Value '{value}' at '{name}' failed to satisfy constraint: {constraint}" for name, value, constraint in fields)
        body = {"message": message, "reason": "FieldValidationFailed",
                "fieldList": [{"name": name, "message": constraint} for name, _, constraint in fields]}
        return web.json_response(body, status=400, headers={"x-amzn-ErrorType": "ValidationException"})

    @staticmethod
    def _start_constraints(body: dict) -> list[tuple[str, object, str]]:
        timeout = body.get("sessionTimeoutSeconds")
        low, high = SESSION_TIMEOUT_RANGE
        if isinstance(timeout, int) and timeout > high:
            return [("sessionTimeoutSeconds", timeout, f"Member must have value less than or equal to {high}")]
        if isinstance(timeout, int) and timeout < low:
            return [("sessionTimeoutSeconds", timeout, f"Member must have value greater than or equal to {low}")]
        return []

    async def _stall(self):
        self.stalling.set()
        try:
            await asyncio.wait_for(self._closing.wait(), STALL_LIMIT)
        except TimeoutError:
            pass

    def _drop(self, request):
        request.transport.abort()
        return web.Response(status=500)  # never delivered

    async def _start_session(self, request):
        body = await request.json()
        body["codeInterpreterIdentifier"] = request.match_info["ident"]
        self.calls.append(("start", None, body))
        token = body.get("clientToken")
        if token in self._dropped:  # the HTTP client's own replay of a dropped request
            return self._drop(request)
        invalid = self._start_constraints(body)
        if invalid:  # refused before anything is started, whatever is scripted
            return self._invalid_fields(invalid)
        reply = self.scripts["start"].popleft() if self.scripts["start"] else Reply()
        if reply.drop:
            self._dropped.add(token)
            return self._drop(request)
        if reply.stall:
            await self._stall()
        if reply.error:
            return await self._error(reply)
        session_id = f"sess{next(self._ids):04d}"
        self.sessions.append(session_id)
        return web.json_response({
            "codeInterpreterIdentifier": request.match_info["ident"],
            "sessionId": session_id,
            "createdAt": "2026-01-01T00:00:00Z",
        })

    async def _stop_session(self, request):
        session_id = request.query.get("sessionId")
        self.calls.append(("stop", session_id, {}))
        reply = self.scripts["stop"].popleft() if self.scripts["stop"] else Reply()
        if reply.drop:
            return self._drop(request)
        if reply.stall:
            await self._stall()
        if reply.error:
            return await self._error(reply)
        self.stopped.append(session_id)
        return web.json_response({
            "codeInterpreterIdentifier": request.match_info["ident"],
            "sessionId": session_id,
            "lastUpdatedAt": "2026-01-01T00:00:01Z",
        })

    async def _invoke(self, request):
        body = await request.json()
        session_id = request.headers.get("x-amzn-code-interpreter-session-id")
        name = body.get("name")
        self.calls.append((name, session_id, body))
        queue = self.scripts[name]
        reply = queue.popleft() if queue else self._default(name, body.get("arguments") or {})
        if reply.drop:
            return self._drop(request)
        if reply.stall:
            await self._stall()
        if reply.error:
            return await self._error(reply)
        response = web.StreamResponse(headers={
            "Content-Type": "application/vnd.amazon.eventstream",
            "x-amzn-code-interpreter-session-id": session_id or "",
        })
        await response.prepare(request)
        for event in reply.events:
            if event == "stall":
                await self._stall()
                return response
            if event == "drop":
                request.transport.abort()
                return response
            if isinstance(event, tuple):
                await response.write(exception_event(event[1], event[2]))
            else:
                await response.write(result_event(event))
        await response.write_eof()
        return response

    # -- unscripted behaviour
    @staticmethod
    def _path(path: str) -> str:
        return path if path.startswith("/") else f"{WORKDIR}/{path}"

    def _default(self, name, arguments) -> Reply:
        if name == "writeFiles":
            for item in arguments.get("content", []):
                self.files[self._path(item["path"])] = base64.b64decode(item.get("blob", ""))
            count = len(arguments.get("content", []))
            return Reply(events=[{"content": [{"type": "text", "text": f"Wrote {count} file(s)"}], "isError": False}])
        if name == "readFiles":
            path = arguments["paths"][0]
            data = self.files.get(self._path(path))
            if data is None:
                return Reply(events=[{"content": [{"type": "text", "text": f"File not found: {path}"}],
                                      "isError": True}])
            return Reply(events=[{"content": [{"type": "resource", "resource": {
                "type": "blob", "uri": f"file://{self._path(path)}", "blob": b64(data)}}], "isError": False}])
        return Reply(events=[run_result(exit_code=0)])


# --- client side ---------------------------------------------------------------------


def client_settings(server: AgentCoreServer, monkeypatch) -> dict:
    """Constructor keywords that point a back end at ``server``.

    Dummy keys; the endpoint through botocore's own service-specific endpoint
    variable; a botocore session whose default client config makes one attempt
    per call (no back-off sleeps) and bounds every connection wait.
    """
    from aiobotocore.session import get_session
    from botocore.config import Config

    monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_AGENTCORE", server.url)
    monkeypatch.delenv("AWS_PROFILE", raising=False)
    session = get_session()
    session.set_default_client_config(Config(retries={"total_max_attempts": 1, "mode": "standard"},
                                             connect_timeout=5, read_timeout=20))
    return {
        "aws_access_key_id": "AKIDTESTTESTTEST",
        "aws_secret_access_key": "test-secret-key",
        "aioboto3_session_kwargs": {"botocore_session": session},
    }

"""Fault-sweep hooks for the stand-ins the contract adapters already use.

An adapter may implement ``provider_calls``, ``inject_fault`` and ``live_handles``
itself (see ``tests/backends/contract.py``). For an adapter that keeps the
defaults, ``install(adapter)`` looks here for hooks that fit its stand-in and
binds them onto the adapter instance; an adapter with neither is swept only
with the faults its script methods can produce.

Every hook counts provider calls at the stand-in's edge (the fake SDK handle, the
client's HTTP transport, or the local endpoint's request log), so a fault can be
placed at call N of the next operation.
"""

from __future__ import annotations

import asyncio
import re

from contract import DROP, HANG, PERMANENT, TRANSIENT, BackendAdapter

HOOKS = ("provider_calls", "inject_fault", "live_handles")


class CallTap:
    """Counts provider calls and hands out the fault armed for a call number."""

    def __init__(self):
        self.calls: list[str] = []
        self.armed: dict[int, tuple] = {}
        self.listeners: list = []  # called with (call number, name) as each call starts

    def arm(self, index, fault, secret):
        self.armed[len(self.calls) + index] = (fault, secret)

    def enter(self, name):
        number = len(self.calls)
        self.calls.append(name)
        for listener in list(self.listeners):
            listener(number, name)
        return self.armed.pop(number, None)

    def disarm(self):
        self.armed.clear()
        self.listeners.clear()


def _tail(secret):
    return f" ({secret})" if secret else ""


# --- E2B: the fake SDK handle --------------------------------------------------------


def _e2b_hooks(adapter):
    import httpx
    from e2b.exceptions import AuthenticationException, SandboxException, TimeoutException
    from e2b_code_interpreter.exceptions import format_execution_timeout_error

    sdk = adapter.sdk
    tap = CallTap()
    killed: set = set()
    known: set = set()

    def limit_of(kwargs):
        for key in ("timeout", "request_timeout"):
            value = kwargs.get(key)
            if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0:
                return min(float(value), 1.0)
        return 0.01

    async def fail(name, fault, secret, kwargs, real):
        if fault == TRANSIENT:
            raise httpx.ConnectError("[Errno 111] Connection refused" + _tail(secret))
        if fault == PERMANENT:
            if name == "create":
                raise AuthenticationException("invalid API key" + _tail(secret), {"api_key": secret})
            raise SandboxException(f"{name} refused" + _tail(secret), {"detail": secret})
        if fault == HANG:
            await asyncio.sleep(limit_of(kwargs))
            if name == "run_code":
                raise format_execution_timeout_error()
            raise TimeoutException("context deadline exceeded" + _tail(secret))
        if fault == DROP:
            if name != "create":  # the request reached the provider and ran
                await real()
            raise httpx.RemoteProtocolError("peer closed connection without response" + _tail(secret))
        raise ValueError(fault)

    def wrap(name, fn, after=None):
        async def call(*args, **kwargs):
            armed = tap.enter(name)

            async def real():
                # A real SDK call yields to the loop while the request is out and
                # while the answer comes back: two await points per call.
                await asyncio.sleep(0)
                result = await fn(*args, **kwargs)
                await asyncio.sleep(0)
                return result

            if armed:
                return await fail(name, armed[0], armed[1], kwargs, real)
            result = await real()
            if after is not None:
                after(result)
            return result

        return call

    def tap_handle(handle):
        if getattr(handle, "_sweep_tapped", False):
            return handle
        handle._sweep_tapped = True
        handle.run_code = wrap("run_code", handle.run_code)
        handle.set_timeout = wrap("set_timeout", handle.set_timeout)
        handle.kill = wrap("kill", handle.kill, after=lambda _r, h=handle: killed.add(id(h)))
        handle.commands.run = wrap("commands.run", handle.commands.run)
        handle.files.write_files = wrap("files.write_files", handle.files.write_files)
        handle.files.read = wrap("files.read", handle.files.read)
        return handle

    create = sdk.create

    async def tapped_create(**kwargs):
        armed = tap.enter("create")
        if armed:
            return await fail("create", armed[0], armed[1], kwargs, None)
        await asyncio.sleep(0)
        handle = tap_handle(await create(**kwargs))
        await asyncio.sleep(0)
        known.add(id(handle))  # from here on the back end holds it
        return handle

    sdk.create = tapped_create

    def inject_fault(index, fault, secret=None):
        tap.arm(index, fault, secret)
        return True

    def live_handles():
        # A handle whose creation answer never reached the back end expires at its
        # lifetime at the provider.
        return {h.sandbox_id for h in sdk.handles if id(h) in known and id(h) not in killed}

    return {"provider_calls": lambda: list(tap.calls), "inject_fault": inject_fault,
            "live_handles": live_handles, "_tap": tap}


# --- OpenSandbox and OpenSandbox Lite: the client's HTTP transport ---------------------

_OSB_PATH = re.compile(r"^/v1/sandboxes/[^/]+(?:/proxy/\d+)?")


def _osb_hooks(adapter):
    import httpx

    transport = adapter.transport
    server = adapter.server
    tap = CallTap()
    forward = transport.handle_async_request

    def name_of(request):
        path = request.url.path
        short = _OSB_PATH.sub("", path) or "/"
        if path.startswith("/v1/sandboxes") and short == "/":
            short = "/sandboxes"
        return f"{request.method} {short}"

    # Sandbox ids the client has taken in: it named them in a later request. An id
    # whose creation answer was cut off inside the SDK never reaches the back end.
    known: set = set()
    named = re.compile(r"^/v1/sandboxes/([^/]+)")

    async def handle(request):
        match = named.match(request.url.path)
        if match:
            known.add(match.group(1))
        armed = tap.enter(name_of(request))
        if not armed:
            return await forward(request)
        fault, secret = armed
        if fault == TRANSIENT:
            raise httpx.ConnectError("[Errno 111] Connection refused" + _tail(secret), request=request)
        if fault == PERMANENT:
            return httpx.Response(403, json={"code": "FORBIDDEN", "message": "access denied" + _tail(secret)},
                                  request=request)
        if fault == HANG:
            read = (request.extensions.get("timeout") or {}).get("read")
            if read is None:  # no limit of the client's own: only the caller's deadline ends it
                await asyncio.Event().wait()
            await asyncio.sleep(min(read, 1.0))
            raise httpx.ReadTimeout("timed out" + _tail(secret), request=request)
        if fault == DROP:
            response = await forward(request)
            inner = response.stream

            class Dropped(httpx.AsyncByteStream):
                async def __aiter__(self):
                    async for chunk in inner:
                        yield chunk
                        break
                    raise httpx.RemoteProtocolError("peer closed connection" + _tail(secret), request=request)

                async def aclose(self):
                    await inner.aclose()

            response.stream = Dropped()
            return response
        raise ValueError(fault)

    transport.handle_async_request = handle

    def inject_fault(index, fault, secret=None):
        tap.arm(index, fault, secret)
        return True

    def live_handles():
        # A sandbox whose creation answer never reached the back end cannot be killed
        # by it; it expires at its lifetime at the provider.
        return {sid for sid, sandbox in list(server.sandboxes.items()) if not sandbox.killed and sid in known}

    return {"provider_calls": lambda: list(tap.calls), "inject_fault": inject_fault,
            "live_handles": live_handles, "_tap": tap}


# --- Bedrock AgentCore: the local endpoint's request log ------------------------------


def _bedrock_hooks(adapter):
    from agentcore_server import Reply

    server = adapter.server
    tap = CallTap()

    class TappedCalls(list):
        # The endpoint logs each request before it picks its reply, so an armed
        # fault goes to the front of that operation's script right then.
        def append(self, item):
            super().append(item)
            armed = tap.enter(item[0])
            if armed:
                server.scripts[item[0]].appendleft(reply_for(item[0], *armed))

    def reply_for(operation, fault, secret):
        if fault == TRANSIENT:
            return Reply(error=(429, "ThrottlingException", "Rate exceeded" + _tail(secret)))
        if fault == PERMANENT:
            if operation in ("start", "stop"):
                return Reply(error=(403, "AccessDeniedException", "not authorized" + _tail(secret)))
            return Reply(error=(400, "ValidationException", "invalid request" + _tail(secret)))
        if fault == HANG:
            return Reply(stall=True)
        if fault == DROP:
            if operation in ("start", "stop"):
                return Reply(drop=True)
            return Reply(events=[("exception", "internalServerException", "stream broke" + _tail(secret)),
                                 "drop"])
        raise ValueError(fault)

    server.calls = TappedCalls(server.calls)

    # Session ids whose start answer the client parsed: only those can it stop.
    known: set = set()

    def started(parsed=None, **_kwargs):
        if isinstance(parsed, dict) and parsed.get("sessionId"):
            known.add(parsed["sessionId"])

    adapter._settings["aioboto3_session_kwargs"]["botocore_session"].register(
        "after-call.bedrock-agentcore.StartCodeInterpreterSession", started)

    def inject_fault(index, fault, secret=None):
        tap.arm(index, fault, secret)
        return True

    def live_handles():
        stop_tried = {sid for op, sid, _ in list(server.calls) if op == "stop"}
        # A session whose stop failed is left to expire at its lifetime by design.
        return (set(server.sessions) & known) - set(server.stopped) - stop_tried

    # Only an execution has a deadline of the back end's own; elsewhere a stall lasts
    # until the client's read timeout, which this endpoint cannot shorten.
    return {"provider_calls": lambda: list(tap.calls), "inject_fault": inject_fault,
            "live_handles": live_handles, "_tap": tap, "hang_calls": ("executeCode",)}


# --- Pydantic executor: the child process's standard input -----------------------------


def _executor_hooks(adapter):
    import json as _json
    import os
    import signal

    tap = CallTap()
    procs: list = []
    stopped: list = []

    class TappedStdin:
        """The child's standard input: every JSON-RPC line written is one provider call."""

        def __init__(self, inner, proc):
            self._inner, self._proc = inner, proc

        def write(self, line):
            try:
                name = _json.loads(line).get("method", "?")
            except (ValueError, AttributeError):
                name = "?"
            armed = tap.enter(name)
            if not armed:
                return self._inner.write(line)
            fault, secret = armed
            if fault == TRANSIENT:  # the pipe broke before the request went out
                raise BrokenPipeError(32, "Broken pipe" + _tail(secret))
            written = self._inner.write(line)
            self._inner.flush()
            if fault == DROP:  # delivered, then the executor went away
                self._proc.kill()
            elif fault == HANG:  # delivered, and never answered
                os.kill(self._proc.pid, signal.SIGSTOP)
                stopped.append(self._proc)
            return written

        def __getattr__(self, name):
            return getattr(self._inner, name)

    start, close = adapter.start, adapter.close

    async def tapped_start(**forwarded):
        sandbox = await start(**forwarded)
        proc = getattr(sandbox, "mcp_process", None)
        if proc is not None and proc.stdin is not None:
            proc.stdin = TappedStdin(proc.stdin, proc)
            procs.append(proc)
        return sandbox

    def tapped_close():
        for proc in stopped:  # a stopped child could not even take its SIGTERM
            try:
                os.kill(proc.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        close()

    adapter.start, adapter.close = tapped_start, tapped_close

    def inject_fault(index, fault, secret=None):
        if fault == PERMANENT:  # the stand-in cannot be told to refuse one request
            return False
        tap.arm(index, fault, secret)
        return True

    def live_handles():
        # A child still running that no sandbox object holds any more.
        owned = {id(getattr(s, "mcp_process", None)) for s in getattr(adapter, "sandboxes", [])}
        return {proc.pid for proc in procs if proc.poll() is None and id(proc) not in owned}

    return {"provider_calls": lambda: list(tap.calls), "inject_fault": inject_fault,
            "live_handles": live_handles, "_tap": tap}


_BY_NAME = {
    "e2b": _e2b_hooks,
    "opensandbox": _osb_hooks,
    "opensandbox-lite": _osb_hooks,
    "bedrock": _bedrock_hooks,
    "pydantic-executor": _executor_hooks,
}


def own_hooks(adapter) -> set[str]:
    """The optional hooks the adapter implements itself."""
    return {name for name in HOOKS
            if getattr(type(adapter), name, None) is not getattr(BackendAdapter, name)}


def install(adapter) -> set[str]:
    """Bind the stand-in hooks onto ``adapter`` where it lacks its own; returns the
    names of the hooks available afterwards."""
    have = own_hooks(adapter)
    if len(have) == len(HOOKS):
        return have
    factory = _BY_NAME.get(adapter.name)
    if factory is None:
        return have
    try:
        hooks = factory(adapter)
    except (AttributeError, ImportError, KeyError):  # the stand-in changed shape
        return have
    for name in HOOKS:
        if name not in have:
            setattr(adapter, name, hooks[name])
    adapter._sweep_tap = hooks.get("_tap")
    adapter._sweep_hang_calls = hooks.get("hang_calls")
    return set(HOOKS)

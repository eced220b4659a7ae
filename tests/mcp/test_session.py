"""Session factories: transport selection, the copies handed to transports,
failures as the caller sees them, and what logs and messages may show."""

import asyncio
import contextlib
import logging

import anyio
import pytest
from mcp import ClientSession

from velk_tools.mcp.client import session as session_mod
from velk_tools.mcp.client.session import create_session

LOGGER = "velk_tools.mcp.client.session"


class Recorder:
    """Fake transports and client session that record what they are given."""

    def __init__(self, monkeypatch):
        self.events = []
        self.transport_kwargs = None
        self.stdio_params = None
        self.session_kwargs = None
        self.items = None  # what the fake transport yields, when set
        rec = self

        @contextlib.asynccontextmanager
        async def stdio_client(params):
            rec.stdio_params = params
            rec.events.append("stdio open")
            try:
                yield rec.items or ("read", "write")
            except BaseException as exc:
                rec.events.append(("stdio exit", exc))
                raise
            rec.events.append(("stdio exit", None))

        def http_client(name, default_items):
            @contextlib.asynccontextmanager
            async def client(**kwargs):
                rec.transport_kwargs = kwargs
                rec.events.append(f"{name} open")
                try:
                    yield rec.items or default_items
                except BaseException as exc:
                    rec.events.append((f"{name} exit", exc))
                    raise
                rec.events.append((f"{name} exit", None))

            return client

        class FakeSession:
            def __init__(self, read, write, **kwargs):
                rec.session_kwargs = kwargs
                self.streams = (read, write)
                self.initialized = False

            async def __aenter__(self):
                rec.events.append("session open")
                return self

            async def __aexit__(self, exc_type, exc, tb):
                rec.events.append(("session exit", exc))

        monkeypatch.setattr(session_mod, "StdioServerParameters", lambda **kwargs: kwargs)
        monkeypatch.setattr(session_mod, "stdio_client", stdio_client)
        monkeypatch.setattr(session_mod, "sse_client", http_client("sse", ("read", "write")))
        monkeypatch.setattr(
            session_mod, "streamablehttp_client", http_client("http", ("read", "write", "get_id"))
        )
        monkeypatch.setattr(session_mod, "ClientSession", FakeSession)

    @property
    def opened(self):
        return self.events[0].split()[0]


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


async def open_close(config):
    async with create_session(config) as session:
        return session


@pytest.mark.parametrize(
    "config, transport",
    [
        ({"command": "srv", "args": ["a"]}, "stdio"),
        ({"command": None, "args": ["a"]}, "stdio"),
        ({"command": "srv", "args": ["a"], "url": "http://x", "transport": "sse"}, "stdio"),
        ({"url": "http://x", "transport": "stdio", "args": ["a"]}, "stdio"),
        ({"url": "http://x", "transport": "sse"}, "sse"),
        ({"url": "http://x"}, "http"),
        ({"url": "http://x", "transport": "streamable_http"}, "http"),
        ({"url": "http://x", "transport": "SSE"}, "http"),
        ({"url": "http://x", "transport": "carrier-pigeon"}, "http"),
    ],
)
async def test_transport_selection(rec, config, transport):
    session = await open_close(config)
    assert rec.opened == transport
    assert session.streams == ("read", "write")
    assert "transport" in config or "transport" not in (rec.transport_kwargs or {})


@pytest.mark.parametrize("config, keys", [({"transport": "sse"}, "['transport']"), ({}, "[]")])
async def test_invalid_configuration(rec, caplog, config, keys):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(ValueError) as info:
        await open_close(config)
    assert str(info.value) == "Invalid configuration: " + keys
    assert rec.events == []
    assert [r.getMessage() for r in caplog.records] == ["Creating session with config: " + keys]


async def test_session_reaches_caller_uninitialised_and_closes_in_order(rec, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    config = {"transport": "streamable_http", "url": "http://x", "timeout": 3}
    async with create_session(config) as session:
        assert session.initialized is False
        assert rec.events == ["http open", "session open"]
    assert rec.events[2:] == [("session exit", None), ("http exit", None)]
    assert rec.transport_kwargs == {"url": "http://x", "timeout": 3}
    assert config["transport"] == "streamable_http"  # the caller's mapping keeps it
    assert [r.getMessage() for r in caplog.records] == [
        "Creating session with config: ['transport', 'url', 'timeout']",
        "Creating streamable http session",
        "Creating new streamable http session with config: ['url', 'timeout']",
    ]
    assert all(r.levelno == logging.DEBUG for r in caplog.records)


async def test_exception_in_block_passes_both_exits_then_reaches_caller(rec):
    error = KeyError("in block")
    with pytest.raises(KeyError) as info:
        async with create_session({"url": "http://x", "transport": "sse"}):
            raise error
    assert info.value is error
    assert rec.events[2:] == [("session exit", error), ("sse exit", error)]


@pytest.mark.parametrize(
    "session_kwargs, expected",
    [(None, {}), ({}, {}), ("missing", {}), ({"read_timeout_seconds": 7}, {"read_timeout_seconds": 7})],
)
@pytest.mark.parametrize("transport", ["stdio", "sse", "http"])
async def test_session_kwargs_go_to_the_session_only(rec, transport, session_kwargs, expected):
    config = {"command": "srv", "args": ["x"]} if transport == "stdio" else {"url": "http://x"}
    if transport == "sse":
        config["transport"] = "sse"
    if session_kwargs != "missing":
        config["session_kwargs"] = session_kwargs
    await open_close(config)
    assert rec.session_kwargs == expected
    sent = rec.stdio_params if transport == "stdio" else rec.transport_kwargs
    assert "session_kwargs" not in sent


async def test_stdio_adds_path_to_callers_env(rec, monkeypatch):
    monkeypatch.setenv("PATH", "/host/bin")
    env = {"TOKEN": "t"}
    config = {"command": "srv", "args": ["x"], "env": env, "cwd": "/tmp", "encoding": "latin-1"}
    await open_close(config)
    assert env == {"TOKEN": "t", "PATH": "/host/bin"}
    assert rec.stdio_params["env"] == env
    assert (rec.stdio_params["cwd"], rec.stdio_params["encoding"]) == ("/tmp", "latin-1")
    monkeypatch.setenv("PATH", "/changed")
    await open_close(config)
    assert env["PATH"] == "/host/bin"  # the first value stays


@pytest.mark.parametrize("given", ["", "/mine"])
async def test_stdio_keeps_an_existing_path(rec, given):
    config = {"command": "srv", "args": ["x"], "env": {"PATH": given}}
    await open_close(config)
    assert rec.stdio_params["env"] == {"PATH": given}


async def test_stdio_without_env_and_without_host_path(rec, monkeypatch):
    config = {"command": "srv", "args": ["x"]}
    await open_close(config)
    assert "env" not in rec.stdio_params and "env" not in config
    monkeypatch.delenv("PATH")
    config = {"command": "srv", "args": ["x"], "env": {}}
    await open_close(config)
    assert config["env"] == {"PATH": ""}


@pytest.mark.parametrize("args", ["missing", None, [], ""])
async def test_stdio_requires_args(rec, args):
    config = {"command": "srv", "env": {}}
    if args != "missing":
        config["args"] = args
    with pytest.raises(ValueError, match="^args is required for stdio configuration$"):
        await open_close(config)
    assert rec.events == []
    assert "PATH" in config["env"]  # added before the check


async def test_stdio_env_none_is_a_type_error(rec):
    with pytest.raises(TypeError):
        await open_close({"command": "srv", "args": ["x"], "env": None})
    assert rec.events == []


@pytest.mark.parametrize(
    "headers, sent",
    [
        ({"A": "1", "B": None}, {"A": "1"}),
        ({"B": None}, {}),
        ({}, {}),
        (None, None),
    ],
)
@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_headers_without_none_values(rec, transport, headers, sent):
    original = dict(headers) if headers is not None else None
    config = {"url": "http://x", "transport": transport, "headers": headers}
    await open_close(config)
    assert rec.transport_kwargs["headers"] == sent
    assert config["headers"] == original  # the caller's mapping is untouched


async def test_no_headers_key_passes_no_headers(rec):
    await open_close({"url": "http://x"})
    assert "headers" not in rec.transport_kwargs


async def test_headers_that_are_not_a_mapping(rec):
    with pytest.raises(AttributeError):
        await open_close({"url": "http://x", "headers": ["A"]})
    assert rec.events == []


@pytest.mark.parametrize(
    "config, items, message",
    [
        ({"url": "http://x"}, ("r", "w"), "not enough values to unpack (expected 3, got 2)"),
        ({"url": "http://x", "transport": "sse"}, ("r", "w", "x"), "too many values to unpack (expected 2)"),
        ({"command": "srv", "args": ["x"]}, ("r",), "not enough values to unpack (expected 2, got 1)"),
    ],
)
async def test_transport_result_of_the_wrong_size(rec, config, items, message):
    rec.items = items
    with pytest.raises(ValueError) as info:
        await open_close(config)
    assert str(info.value) == message
    assert isinstance(rec.events[-1], tuple) and rec.events[-1][1] is info.value  # transport told, then closed


def test_exclude_keys_and_defaults():
    config = {"transport": "sse", "url": "u", "headers": {"a": "b"}}
    copy = session_mod._exclude_keys(config)
    assert copy == {"url": "u", "headers": {"a": "b"}} and copy["headers"] is config["headers"]
    assert session_mod._exclude_keys(config, {"url"}) == {"transport": "sse", "headers": {"a": "b"}}
    assert session_mod._CONFIG_BLACKLIST == {"transport"}
    assert session_mod.DEFAULT_STREAMABLE_HTTP_TIMEOUT.total_seconds() == 30
    assert (session_mod.DEFAULT_HTTP_TIMEOUT, session_mod.DEFAULT_SSE_READ_TIMEOUT) == (5, 300)


# --- credentials never shown ------------------------------------------------

SECRETS = ["envsecret1", "hdrsecret2", "urlpass3", "querysecret4", "argsecret5"]


@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable_http", "invalid"])
async def test_configurations_are_shown_without_any_value(rec, caplog, transport):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    config = {
        "env": {"TOKEN": "envsecret1"},
        "headers": {"Authorization": "Bearer hdrsecret2"},
        "args": ["--token", "argsecret5"],
    }
    if transport == "stdio":
        config["command"] = "srv"
    elif transport != "invalid":
        config["transport"] = transport
        config["url"] = "https://user:urlpass3@example.test/mcp?key=querysecret4"
    else:
        config["transport"] = "sse"
    try:
        await open_close(config)
    except ValueError as exc:
        assert transport == "invalid"
        caplog.records.append(logging.makeLogRecord({"msg": str(exc)}))
    shown = "\n".join(r.getMessage() for r in caplog.records)
    assert "with config: [" in shown or "Invalid configuration: [" in shown
    for secret in SECRETS:
        assert secret not in shown


# --- real servers -----------------------------------------------------------


async def test_real_session_lists_and_closes(mcp_config):
    async with asyncio.timeout(30):
        async with create_session(mcp_config) as session:
            assert isinstance(session, ClientSession)
            await session.initialize()
            result = await session.call_tool("echo", {"text": "hi"})
    assert result.content[0].text == "hi"


async def test_error_inside_real_session_reaches_caller_unwrapped(mcp_config):
    error = LookupError("mine")
    with pytest.raises(LookupError) as info:
        async with asyncio.timeout(30):
            async with create_session(mcp_config) as session:
                await session.initialize()
                raise error
    assert info.value is error
    assert info.value.__context__ is None


async def test_caller_time_limit_gives_timeout_error(stdio_config):
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(1.5):
            async with create_session(stdio_config) as session:
                await session.initialize()
                await session.call_tool("sleep", {"seconds": 30})


async def test_server_that_exits_fails_the_handshake(failing_stdio_config):
    from mcp.shared.exceptions import McpError

    with pytest.raises(McpError):
        async with asyncio.timeout(30):
            async with create_session(failing_stdio_config) as session:
                await session.initialize()


@pytest.mark.parametrize(
    "breakage",
    [
        lambda: BaseExceptionGroup("g", [anyio.BrokenResourceError()]),
        lambda: BaseExceptionGroup("g", [BaseExceptionGroup("h", [anyio.ClosedResourceError()])]),
        lambda: anyio.BrokenResourceError(),
    ],
)
async def test_broken_stream_on_cancelled_exit_stays_a_time_out(rec, monkeypatch, breakage):
    @contextlib.asynccontextmanager
    async def breaking_stdio(params):
        try:
            yield ("read", "write")
        except asyncio.CancelledError:
            raise breakage()

    monkeypatch.setattr(session_mod, "stdio_client", breaking_stdio)
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.05):
            async with create_session({"command": "srv", "args": ["x"]}):
                await asyncio.sleep(30)


async def test_broken_stream_without_cancellation_is_not_hidden(rec, monkeypatch):
    @contextlib.asynccontextmanager
    async def breaking_stdio(params):
        yield ("read", "write")
        raise BaseExceptionGroup("g", [anyio.BrokenResourceError()])

    monkeypatch.setattr(session_mod, "stdio_client", breaking_stdio)
    with pytest.raises(anyio.BrokenResourceError):
        async with create_session({"command": "srv", "args": ["x"]}):
            pass


async def test_groups_of_several_errors_are_kept(rec, monkeypatch):
    @contextlib.asynccontextmanager
    async def failing_stdio(params):
        yield ("read", "write")
        raise ExceptionGroup("two", [KeyError("a"), OSError("b")])

    monkeypatch.setattr(session_mod, "stdio_client", failing_stdio)
    with pytest.raises(ExceptionGroup) as info:
        async with create_session({"command": "srv", "args": ["x"]}):
            pass
    assert len(info.value.exceptions) == 2


@pytest.mark.parametrize(
    "grouped",
    [
        lambda error: BaseExceptionGroup("g", [error, anyio.BrokenResourceError()]),
        lambda error: BaseExceptionGroup("g", [BaseExceptionGroup("h", [anyio.ClosedResourceError(), error])]),
    ],
)
async def test_callers_error_grouped_with_broken_streams_reaches_caller_unchanged(rec, monkeypatch, grouped):
    @contextlib.asynccontextmanager
    async def tearing_stdio(params):
        try:
            yield ("read", "write")
        except LookupError as exc:
            raise grouped(exc)

    monkeypatch.setattr(session_mod, "stdio_client", tearing_stdio)
    error = LookupError("mine")
    with pytest.raises(LookupError) as info:
        async with create_session({"command": "srv", "args": ["x"]}):
            raise error
    assert info.value is error


async def test_callers_error_grouped_with_another_failure_is_kept(rec, monkeypatch):
    @contextlib.asynccontextmanager
    async def tearing_stdio(params):
        try:
            yield ("read", "write")
        except LookupError as exc:
            raise ExceptionGroup("g", [exc, OSError("pipe")])

    monkeypatch.setattr(session_mod, "stdio_client", tearing_stdio)
    with pytest.raises(ExceptionGroup):
        async with create_session({"command": "srv", "args": ["x"]}):
            raise LookupError("mine")


async def test_cancellation_while_opening_keeps_its_message(rec, monkeypatch):
    started = asyncio.Event()

    @contextlib.asynccontextmanager
    async def slow_stdio(params):
        started.set()
        await asyncio.sleep(30)
        yield ("read", "write")

    monkeypatch.setattr(session_mod, "stdio_client", slow_stdio)
    task = asyncio.create_task(open_close({"command": "srv", "args": ["x"]}))
    async with asyncio.timeout(5):
        await started.wait()
    task.cancel("bye")
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    assert info.value.args == ("bye",)


@pytest.mark.parametrize("phase", ["start", "handshake", "open"])
async def test_cancelled_real_stdio_session_ends_in_the_callers_cancellation(stdio_config, phase):
    opened = asyncio.Event()

    async def use():
        async with create_session(stdio_config) as session:
            await session.initialize()
            opened.set()
            await asyncio.sleep(30)

    task = asyncio.create_task(use())
    if phase == "start":
        await asyncio.sleep(0)  # while the server process starts
    elif phase == "handshake":
        await asyncio.sleep(0.01)  # while the server answers the handshake
    else:
        async with asyncio.timeout(30):
            await opened.wait()
    task.cancel("bye")
    done, _ = await asyncio.wait([task], timeout=30)
    assert done
    with pytest.raises(asyncio.CancelledError) as info:
        task.result()
    assert info.value.args == ("bye",)


@pytest.mark.parametrize("transport", ["sse", "streamable_http"])
async def test_unreachable_http_server_error_is_not_grouped(transport):
    import httpx

    from servers.launch import HTTP_PATHS, refused_port

    with refused_port() as port:
        config = {"transport": transport, "url": f"http://127.0.0.1:{port}{HTTP_PATHS[transport]}"}
        with pytest.raises(httpx.ConnectError):
            async with asyncio.timeout(30):
                async with create_session(config) as session:
                    await session.initialize()


async def test_session_kwargs_with_real_servers(mcp_config):
    from datetime import timedelta

    mcp_config["session_kwargs"] = {"read_timeout_seconds": timedelta(seconds=20)}
    async with asyncio.timeout(30):
        async with create_session(mcp_config) as session:
            await session.initialize()
            result = await session.list_tools()
    assert result.tools


# --- one context, entered once ----------------------------------------------


@pytest.mark.parametrize(
    "config, transport",
    [
        ({"command": "srv", "args": ["a"]}, "stdio"),
        ({"url": "http://x", "transport": "sse"}, "sse"),
        ({"url": "http://x"}, "http"),
    ],
)
async def test_a_session_context_entered_again_is_refused_and_opens_nothing(rec, config, transport):
    context = create_session(config)
    async with context as session:
        with pytest.raises(RuntimeError, match="entered only once"):
            await context.__aenter__()
        assert rec.events == [f"{transport} open", "session open"]
    assert rec.events[2:] == [("session exit", None), (f"{transport} exit", None)]
    assert session.streams[:2] == ("read", "write")
    with pytest.raises(RuntimeError, match="entered only once"):  # nor after it was left
        await context.__aenter__()
    assert len(rec.events) == 4


def our_transport_ends(config):
    """What this process holds open towards the configured server: its child
    processes (stdio), or its TCP connections to the server's port (HTTP)."""
    import psutil
    from urllib.parse import urlsplit

    me = psutil.Process()
    if config.get("transport") == "stdio":
        return {p for p in me.children(recursive=True) if p.is_running()}
    port = urlsplit(config["url"]).port
    return {(c.laddr, c.raddr) for c in me.net_connections("tcp") if c.raddr and c.raddr.port == port}


async def test_real_session_entered_again_is_refused_and_its_transport_closes_on_exit(mcp_config):
    import psutil

    before = our_transport_ends(mcp_config)
    context = create_session(mcp_config)
    try:
        async with asyncio.timeout(30):
            async with context as session:
                await session.initialize()
                with pytest.raises(RuntimeError, match="entered only once"):
                    await context.__aenter__()
                result = await session.call_tool("echo", {"text": "still here"})
        assert result.content[0].text == "still here"
        # Nothing of the session is left open once its context is left.
        left = our_transport_ends(mcp_config) - before
        if mcp_config["transport"] == "stdio":
            _, left = psutil.wait_procs(left, timeout=30)
        assert not left
    finally:
        for p in our_transport_ends(mcp_config) - before if mcp_config["transport"] == "stdio" else ():
            p.kill()

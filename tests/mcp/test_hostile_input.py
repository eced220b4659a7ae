"""Configurations and names a caller may hand in: mappings that are not dicts,
items that are not pairs, odd server names, the caller's own exception groups,
one failing server among several, and warnings the caller never asked for."""

import asyncio
import json
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import httpx
import pytest

from velk_tools.mcp.client import client as client_mod
from velk_tools.mcp.client.client import MCPClient
from velk_tools.mcp.client.session import create_session

ENTRY_POINTS = ["create_session", "load_mcp_tools", "load_mcp_resources", "get_tools", "get_resources", "get_resource"]

# Run in a child process: a case that crashes the interpreter must not take
# the test run with it.  Each case prints one JSON line before and after.
CASES_SCRIPT = textwrap.dedent(
    """
    import asyncio, collections, json, sys
    sys.path.insert(0, sys.argv[2])
    from servers.launch import stdio_config
    from velk_tools.mcp.client import session as session_mod
    from velk_tools.mcp.client.client import MCPClient
    from velk_tools.mcp.client.resource import load_mcp_resources
    from velk_tools.mcp.client.session import create_session
    from velk_tools.mcp.client.tool import load_mcp_tools

    class Items(dict):
        # A dict whose items() yields what the case says.
        def __init__(self, data, shape):
            super().__init__(data)
            self.shape = shape

        def items(self):
            for k, v in dict.items(self):
                if self.shape == "lists":
                    yield [k, v]
                elif self.shape == "strings":
                    yield "abc"
                elif self.shape == "one-tuples":
                    yield (k,)
                else:
                    yield (k, v)

    async def enter(config):
        async with create_session(config) as session:
            await session.initialize()

    async def run(entry, config):
        if entry == "create_session":
            return await enter(config)
        if entry == "load_mcp_tools":
            return await load_mcp_tools(config=config)
        if entry == "load_mcp_resources":
            return await load_mcp_resources(config=config)
        client = MCPClient({"s": config})
        if entry == "get_resource":
            return await client.get_resource("s", "text://greeting")
        return await getattr(client, entry)("s")

    def config_for(case):
        kind, shape = case["config"], case["shape"]
        if kind == "stdio":
            return Items(stdio_config(), shape)
        if kind == "headers":
            return {"transport": "streamable_http", "url": case["url"], "headers": Items({"X-A": "1"}, shape)}
        mapping = {"stdio": stdio_config()}.get(kind) or {"transport": kind, "url": case["url"]}
        return collections.UserDict(mapping)

    async def main(cases):
        for case in cases:
            print(json.dumps({"start": case["id"]}), flush=True)
            try:
                if case.get("factory"):
                    factory = getattr(session_mod, case["factory"])
                    config = config_for(case)
                    config.pop("transport", None)
                    async with factory(config) as session:
                        await session.initialize()
                else:
                    await asyncio.wait_for(run(case["entry"], config_for(case)), 30)
                outcome = "ok"
            except Exception as exc:
                outcome = type(exc).__name__ + ": " + str(exc)
            print(json.dumps({"id": case["id"], "outcome": outcome}), flush=True)

    asyncio.run(main(json.loads(sys.argv[1])))
    """
)


def run_cases(cases):
    here = str(Path(__file__).parent)
    proc = subprocess.run(
        [sys.executable, "-c", CASES_SCRIPT, json.dumps(cases), here],
        capture_output=True,
        text=True,
        timeout=240,
    )
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    outcomes = {line["id"]: line["outcome"] for line in lines if "outcome" in line}
    assert proc.returncode == 0, f"child died ({proc.returncode}) after {lines[-1:]}: {proc.stderr[-2000:]}"
    return outcomes


def test_items_that_are_not_pairs_raise_like_python(http_server):
    # Python's `for k, v in config.items()` accepts 2-lists and raises
    # ValueError for the rest; so do every entry point and the headers.
    cases = []
    for entry in ENTRY_POINTS:
        for shape in ("strings", "one-tuples"):
            cases.append({"id": f"{entry}/{shape}", "entry": entry, "config": "stdio", "shape": shape})
        cases.append({"id": f"{entry}/headers", "entry": entry, "config": "headers", "shape": "one-tuples",
                      "url": "http://127.0.0.1:9/mcp"})
    for entry in ("create_session", "get_tools"):
        cases.append({"id": f"{entry}/lists", "entry": entry, "config": "stdio", "shape": "lists"})
    cases.append({"id": "headers/lists", "entry": "get_tools", "config": "headers", "shape": "lists",
                  "url": http_server.url})
    outcomes = run_cases(cases)
    for case in cases:
        outcome = outcomes[case["id"]]
        if case["shape"] == "lists":
            assert outcome == "ok", case
        elif case["shape"] == "strings":
            assert outcome == "ValueError: too many values to unpack (expected 2)", case
        else:
            assert outcome == "ValueError: not enough values to unpack (expected 2, got 1)", case


def test_session_factories_accept_any_mapping(sse_server, http_server):
    cases = [
        {"id": "stdio", "factory": "_create_stdio_session", "config": "stdio", "shape": None},
        {"id": "sse", "factory": "_create_sse_session", "config": "sse", "shape": None, "url": sse_server.url},
        {"id": "http", "factory": "_create_streamable_http_session", "config": "streamable_http", "shape": None,
         "url": http_server.url},
        {"id": "selected", "entry": "get_tools", "config": "sse", "shape": None, "url": sse_server.url},
    ]
    assert run_cases(cases) == {case["id"]: "ok" for case in cases}


# --- the caller's own exception groups ------------------------------------


async def test_callers_exception_group_arrives_unchanged(mcp_config):
    async def boom():
        raise KeyError("inner")

    raised = None
    with pytest.raises(BaseExceptionGroup) as info:
        async with create_session(mcp_config) as session:
            await session.initialize()
            try:
                async with asyncio.TaskGroup() as tg:
                    tg.create_task(boom())
            except BaseExceptionGroup as group:
                raised = group
                raise
    assert info.value is raised
    assert isinstance(raised.exceptions[0], KeyError)


async def test_deeply_nested_caller_group_arrives_unchanged(stdio_config):
    # (The SDK's own cancel scopes walk a group recursively, so the depth
    # stays within the interpreter's recursion limit.)
    group = ValueError("leaf")
    for _ in range(300):
        group = ExceptionGroup("level", [group])
    with pytest.raises(ExceptionGroup) as info:
        async with create_session(stdio_config) as session:
            await session.initialize()
            raise group
    assert info.value is group


# --- server names in messages ------------------------------------------------


@pytest.mark.parametrize("name", ["lone \ud800 surrogate", "a\x00b", "é😀"])
@pytest.mark.parametrize("method", ["get_tools", "get_resources", "get_resource"])
async def test_unknown_server_name_is_kept_whole(name, method, caplog):
    client = MCPClient({"s": {}})
    args = (name, "u://x") if method == "get_resource" else (name,)
    caplog.set_level("DEBUG", logger="velk_tools.mcp.client.client")
    with pytest.raises(ValueError) as info:
        await getattr(client, method)(*args)
    assert str(info.value) == f"Server {name} not found."
    if method != "get_resource":
        kind = method.removeprefix("get_")
        assert f"Getting {kind} for server: {name}" in caplog.messages


# --- one failing server among several ------------------------------------


async def test_a_failing_server_leaves_nothing_behind(tmp_path):
    # A server that never answers (it records its pid and waits for stdin to
    # close) and one that exits without speaking once the other has started.
    pid_file = tmp_path / "pid"
    silent = {
        "transport": "stdio",
        "command": sys.executable,
        "args": ["-c", f"import os, sys; open({str(pid_file)!r}, 'w').write(str(os.getpid())); sys.stdin.read()"],
    }
    failing = {
        "transport": "stdio",
        "command": sys.executable,
        "args": ["-c", f"import os, time\nwhile not os.path.exists({str(pid_file)!r}): time.sleep(0.01)"],
    }
    client = MCPClient({"silent": silent, "failing": failing})
    for method in ("get_tools", "get_resources"):
        pid_file.unlink(missing_ok=True)
        async with asyncio.timeout(30):
            with pytest.raises(Exception):
                await getattr(client, method)()
        assert asyncio.all_tasks() == {asyncio.current_task()}
        pid = int(pid_file.read_text())
        assert not Path(f"/proc/{pid}").exists(), "the silent server outlived the call"


async def test_the_error_raised_is_the_failing_loads(monkeypatch):
    error = RuntimeError("down")

    async def load(*, config, tool_adapter):
        if config["fail"]:
            raise error
        await asyncio.sleep(30)

    monkeypatch.setattr(client_mod, "load_mcp_tools", load)
    client = MCPClient({"a": {"fail": False}, "b": {"fail": True}})
    async with asyncio.timeout(5):
        with pytest.raises(RuntimeError) as info:
            await client.get_tools()
    assert info.value is error


# --- the SDK's deprecation warning ------------------------------------------


async def test_streamable_http_sessions_emit_no_warning(http_server):
    config = http_server.config(headers={"X-Test": "1", "X-None": None}, timeout=5.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        async with asyncio.timeout(20):
            async with create_session(config) as session:
                await session.initialize()
                tools = await session.list_tools()
    assert tools.tools


async def test_headers_timeout_and_auth_still_reach_the_server():
    seen = []

    async def handle(reader, writer):
        seen.append((await reader.readuntil(b"\r\n\r\n")).decode("latin-1").lower())
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    config = {"transport": "streamable_http", "url": f"http://127.0.0.1:{port}/mcp",
              "headers": {"X-Test": "hdr", "X-None": None}, "timeout": 2.0, "auth": httpx.BasicAuth("u", "p")}
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(BaseException):
                async with asyncio.timeout(3):
                    async with create_session(config) as session:
                        await session.initialize()
    finally:
        server.close()
        await server.wait_closed()
    assert seen and "x-test: hdr" in seen[0] and "authorization: basic" in seen[0] and "x-none" not in seen[0]

"""A stand-in for the Pydantic MCP code executor: the same JSON-RPC lines on stdio.

Started exactly as the real command line (``<program> run -N ... jsr:...@<version> stdio``);
it refuses any other arguments. It answers "initialize", takes the notifications,
and runs "tools/call" of "run_python_code" in-process, replying with the executor's
tagged text. Markers in the code script misbehaviour:

    #!hang        never answer
    #!sleep=S     answer after S seconds
    #!die         exit at once, without answering
    #!garbage     write a line that is not JSON instead of the answer
    #!blank       write an empty line instead of the answer
    #!foreign     write an answer with another id first, then the real one
    #!tool-error  answer with isError true (#!tool-error=TEXT: with that text)
    #!rpc-error=TEXT  answer with a JSON-RPC error whose message is TEXT
    #!stderr=N    write N bytes to standard error before answering
    #!notify      write a notification (no id) before the answer

Environment: FAKE_EXECUTOR_MODE=no-init (never answer "initialize"),
init-error (answer it with an error), exit-at-start, close-stdin (close standard
input before answering "initialize", so the next write fails with a broken pipe);
FAKE_EXECUTOR_SCRIPT names a file of JSON lines, one popped per tool call:
{"outcome": "success" | "user_error" | "hang" | "broken", "lines": [...]} overrides the code
("broken": exit without answering); FAKE_EXECUTOR_IGNORE_TERM=1
ignores SIGTERM; FAKE_EXECUTOR_LOG names a file that receives every line read.
"""

import ast
import contextlib
import io
import json
import os
import signal
import sys
import time
import traceback

EXPECTED_ARGS = ["run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto"]


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def run_python(code):
    """Run code like the executor: output captured, the last expression's value returned."""
    out = io.StringIO()
    try:
        tree = ast.parse(code)
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        scope = {"__name__": "__main__"}
        with contextlib.redirect_stdout(out):
            exec(compile(tree, "<code>", "exec"), scope)
            value = eval(compile(last, "<code>", "eval"), scope) if last else None
    except BaseException:  # noqa: BLE001 - the user's failure is the reply
        return f"<status>run-error</status>\n<output>{out.getvalue()}</output>\n<error>{traceback.format_exc()}</error>"
    return f"<status>success</status>\n<output>{out.getvalue()}</output>\n<return_value>{value!r}</return_value>"


def pop_script():
    path = os.environ.get("FAKE_EXECUTOR_SCRIPT")
    if not path or not os.path.exists(path):
        return None
    with open(path) as f:
        entries = f.read().splitlines()
    if not entries:
        return None
    with open(path, "w") as f:
        f.write("".join(e + "\n" for e in entries[1:]))
    return json.loads(entries[0])


def scripted_reply(script):
    output = "".join(line + "\n" for line in script.get("lines", []))
    if script["outcome"] == "hang":
        time.sleep(3600)
    if script["outcome"] == "user_error":
        return f"<status>run-error</status>\n<output>{output}</output>\n<error>NameError: name 'x' is not defined</error>"
    return f"<status>success</status>\n<output>{output}</output>\n<return_value>None</return_value>"


def main():
    args = sys.argv[1:]
    if args[:5] != EXPECTED_ARGS or len(args) != 7 or args[6] != "stdio" or \
            not args[5].startswith("jsr:@pydantic/mcp-run-python@"):
        sys.stderr.write(f"unexpected arguments: {args}\n")
        return 2
    mode = os.environ.get("FAKE_EXECUTOR_MODE", "")
    if os.environ.get("FAKE_EXECUTOR_IGNORE_TERM"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if mode == "exit-at-start":
        return 3
    log = open(os.environ["FAKE_EXECUTOR_LOG"], "a") if os.environ.get("FAKE_EXECUTOR_LOG") else None
    for line in sys.stdin:
        if log:
            log.write(line)
            log.flush()
        message = json.loads(line)
        method, rid = message.get("method"), message.get("id")
        if method == "initialize":
            if mode == "no-init":
                continue
            if mode == "close-stdin":
                os.close(0)
                send({"jsonrpc": "2.0", "id": rid, "result": {}})
                time.sleep(3600)
            if mode == "init-error":
                send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32600, "message": "bad", "data": None}})
                continue
            send({"jsonrpc": "2.0", "id": rid, "result": {
                "protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                "serverInfo": {"name": "fake-executor", "version": args[5].rsplit("@", 1)[1]}}})
        elif method == "notifications/cancelled":
            return 0
        elif method == "tools/call":
            code = message["params"]["arguments"]["python_code"]
            script = pop_script()
            if script is not None and script["outcome"] == "broken":
                os._exit(1)
            if script is not None:
                send({"jsonrpc": "2.0", "id": rid, "result": {"content": [
                    {"type": "text", "text": scripted_reply(script)}]}})
                continue
            for marker in code.splitlines():
                if marker.startswith("#!stderr="):
                    sys.stderr.write("e" * int(marker.split("=")[1]))
                    sys.stderr.flush()
                if marker.startswith("#!sleep="):
                    time.sleep(float(marker.split("=")[1]))
            if "#!hang" in code:
                time.sleep(3600)
            if "#!die" in code:
                os._exit(1)
            if "#!garbage" in code:
                sys.stdout.write("this is not json\n")
                sys.stdout.flush()
                continue
            if "#!blank" in code:
                sys.stdout.write("\n")
                sys.stdout.flush()
                continue
            if "#!notify" in code:
                send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
            if "#!foreign" in code:
                send({"jsonrpc": "2.0", "id": rid + 1000, "result": {"content": [
                    {"type": "text", "text": "<status>success</status><output>wrong</output>"}]}})
            markers = dict(m[2:].split("=", 1) for m in code.splitlines() if m.startswith("#!") and "=" in m)
            if "rpc-error" in markers:
                send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32603, "message": markers["rpc-error"]}})
                continue
            if "#!tool-error" in code:
                send({"jsonrpc": "2.0", "id": rid, "result": {"isError": True, "content": [
                    {"type": "text", "text": markers.get("tool-error", "tool refused")}]}})
                continue
            send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": run_python(code)}]}})
        elif method == "ping":
            send({"jsonrpc": "2.0", "id": rid, "result": None, "error": {}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [{"name": "run_python_code"}]}})
        elif rid is not None:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": f"Method not found: {method}"}})
    return 0


if __name__ == "__main__":
    sys.exit(main())

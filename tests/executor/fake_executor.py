"""A stand-in for the Pydantic MCP code executor: the same JSON-RPC lines on stdio.

Started exactly as the real command line (``<program> run -N ... jsr:...@<version> stdio``);
it refuses any other arguments. It answers "initialize", takes the notifications,
and runs "tools/call" of "run_python_code" in-process as the executor's runner does
(see ``run_python``: the program dedented, top-level await allowed, the last
expression's value returned unless a semicolon ends the program, each output stream
collected by lines as pyodide 0.27.6 does, see ``PyodideStream``, tracebacks showing
the program's lines), replying with the executor's tagged text exactly as version
0.0.13 lays it out (see ``as_xml``).
The local interpreter renders the tracebacks, so their caret lines follow its
version. Markers in the code script misbehaviour:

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
    #!bad-utf8    write the answer line with a byte that is not valid UTF-8 in it
    #!eol=crlf    end the answer line with a carriage return and a line feed
    #!eol=none    write the answer without a line end, then exit

Environment: FAKE_EXECUTOR_MODE=no-init (never answer "initialize"),
init-error (answer it with an error), exit-at-start, close-stdin (close standard
input before answering "initialize", so the next write fails with a broken pipe);
FAKE_EXECUTOR_SCRIPT names a file of JSON lines, one popped per tool call:
{"outcome": "success" | "user_error" | "hang" | "broken", "lines": [...]} overrides the code
("broken": exit without answering); FAKE_EXECUTOR_IGNORE_TERM=1
ignores SIGTERM; FAKE_EXECUTOR_LOG names a file that receives every line read.
"""

import ast
import asyncio
import builtins
import contextlib
import copy
import importlib.metadata
import importlib.util
import io
import linecache
import json
import os
import re
import signal
import sys
import textwrap
import time
import tokenize
import traceback
import typing

EXPECTED_ARGS = ["run", "-N", "-R=node_modules", "-W=node_modules", "--node-modules-dir=auto"]


def send(obj, end="\n"):
    sys.stdout.write(json.dumps(obj) + end)
    sys.stdout.flush()


def escape_closing(tag):
    """The executor's escaping of anything that looks like the element's own tag."""
    pattern = re.compile(rf"</?\s*{tag}(?:.*?>)?", re.IGNORECASE)
    return lambda text: pattern.sub(lambda m: m.group(0).replace("<", "&lt;").replace(">", "&gt;"), text)


def as_xml(status, output, *, dependencies=None, return_json=None, error=None):
    """The executor's reply text: each element's content on lines of its own.

    ``output`` is the list of printed lines (standard output and error, in order,
    without their line feeds); an element is left out when it has nothing to say:
    no output, no dependencies, no return value (None).
    """
    xml = [f"<status>{status}</status>"]
    if dependencies:
        xml.append(f"<dependencies>{json.dumps(dependencies, separators=(',', ':'), ensure_ascii=False)}</dependencies>")
    if output:
        xml += ["<output>", *map(escape_closing("output"), output), "</output>"]
    if status == "success":
        if return_json:
            xml += ["<return_value>", escape_closing("return_value")(return_json), "</return_value>"]
    else:
        xml += ["<error>", escape_closing("error")(error), "</error>"]
    return "\n".join(xml)


def printed_lines(text):
    """Printed text as the executor collects it: one entry per line, line feeds dropped."""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines


# The executor's conversion of the return value (its prepare_env.py, which it writes to
# /tmp/mcp_run_python/_prepare_env.py), at the same lines, so that a traceback through it
# names the executor's file and lines.
PREPARE_ENV = "/tmp/mcp_run_python/_prepare_env.py"
_PREPARE_ENV_SOURCE = "\n" * 75 + """\
def dump_json(value: Any) -> str | None:
    from pydantic_core import to_json

    if value is None:
        return None
    if isinstance(value, str):
        return value
    else:
        return to_json(value, indent=2, fallback=_json_fallback).decode()


def _json_fallback(value: Any) -> Any:
    tp = cast(type[Any], type(value))
    module = tp.__module__
    if module == 'numpy':
        if tp.__name__ in {'ndarray', 'matrix'}:
            return value.tolist()
        else:
            return value.item()
    elif module == 'pyodide.ffi':
        return value.to_py()
    else:
        return repr(value)
"""
_prepare_env = {"Any": typing.Any, "cast": typing.cast}
exec(compile(_PREPARE_ENV_SOURCE, PREPARE_ENV, "exec"), _prepare_env)
linecache.cache[PREPARE_ENV] = (len(_PREPARE_ENV_SOURCE), None, _PREPARE_ENV_SOURCE.splitlines(keepends=True),
                                PREPARE_ENV)
dump_json = _prepare_env["dump_json"]  # None is no value, a str is itself, else JSON


def requirement_name(requirement):
    """The distribution name of a requirement ("pydantic-core>=2" is "pydantic-core")."""
    return re.split(r"[<>=!~;@\[ ]", requirement.strip(), maxsplit=1)[0]


def dependencies_of(code):
    """The packages the executor would install, and whether a script block listed them.

    A script block's list names distributions (installed by name, hyphens and all);
    without one, the names are the imported top-level modules that are not available.
    """
    block = re.search(r"(?m)^# /// script$\s(?P<content>(^#(| .*)$\s)+)^# ///$", code)
    if block:
        import tomllib

        content = "".join(line[2:] if line.startswith("# ") else line[1:]
                          for line in block.group("content").splitlines(keepends=True))
        listed = tomllib.loads(content).get("dependencies")
        if listed is not None:
            return listed, True
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return None, False
    names = []
    for node in ast.walk(tree):
        modules = [a.name for a in node.names] if isinstance(node, ast.Import) else \
            [node.module] if isinstance(node, ast.ImportFrom) and node.module and not node.level else []
        for module in modules:
            top = module.split(".")[0]
            if top not in names and importlib.util.find_spec(top) is None:
                names.append(top)
    return names, False


def installable(requirement, listed):
    """Whether the executor could install this: a listed distribution that exists here, or a module."""
    name = requirement_name(requirement)
    if not listed:
        return importlib.util.find_spec(name) is not None
    try:
        importlib.metadata.distribution(name)
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


class _LastValue(Exception):
    """Carries the value of the program's last expression out of it, as the executor's runner does."""

    def __init__(self, value):
        super().__init__(value)
        self.value = value


builtins.___LastValue = [_LastValue]
_RAISE_LAST = ast.parse("raise ___LastValue[0](x)").body[0]


def quiet(source):
    """The executor returns no value when the program's last token is a semicolon."""
    for token in reversed(list(tokenize.generate_tokens(io.StringIO(source).readline))):
        if token.type in (tokenize.ENDMARKER, tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT):
            continue
        return token.type == tokenize.OP and token.string == ";"
    return False


def compile_program(code):
    """The program as the executor compiles it: dedented, top-level await allowed, the last
    expression's value raised out unless a semicolon ends the program."""
    source = textwrap.dedent(code)
    tree = compile(source, "main.py", "exec", ast.PyCF_ONLY_AST | ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    if not quiet(source) and tree.body and isinstance(tree.body[-1], ast.Expr):
        last = copy.deepcopy(_RAISE_LAST)
        last.exc.args[0] = tree.body[-1].value
        tree.body[-1] = last
    ast.fix_missing_locations(tree)
    return compile(tree, "main.py", "exec", ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)


class PyodideStream(io.TextIOBase):
    """One standard stream as the executor's pyodide (0.27.6) has it: Python's line-buffered
    text layer over pyodide's batched writer, whose lines join the executor's output.

    The text layer keeps what is written until a write holds a line feed or a carriage
    return, `flush()` is called, or 8192 bytes are pending; it then hands all it holds to
    the writer. The writer adds a line to the output at each line feed (dropping NUL
    characters) and keeps the rest; only its own fsync would emit that rest, and Python's
    `flush()` never reaches it (pyodide issue 4139). So a last line left unfinished never
    joins the output, and text still held by the text layer of standard error when the run
    fails is written in front of the traceback (pyodide prints the traceback through
    `sys.stderr` into a capture that becomes the error text).
    """

    CHUNK = 8192

    def __init__(self, output):
        self.output = output
        self.held = ""  # the text layer's
        self.line = ""  # the batched writer's unfinished line

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        self.held += text
        if "\n" in text or "\r" in text or len(self.held.encode("utf-8", "surrogatepass")) >= self.CHUNK:
            self.flush()
        return len(text)

    def flush(self):
        lines = (self.line + self.held.replace("\0", "")).split("\n")
        self.held = ""
        self.line = lines.pop()
        self.output.extend(lines)

    def take_held(self):
        """What the text layer holds, taken out (written into the capture of a traceback)."""
        held, self.held = self.held, ""
        return held


def runner_frame(tb):
    filename = tb.tb_frame.f_code.co_filename
    return filename == __file__ or filename.startswith(ASYNCIO_DIR)


ASYNCIO_DIR = os.path.dirname(asyncio.__file__) + os.sep


def format_error(e):
    """The executor's error text: the traceback without the runner's own frames."""
    tb = e.__traceback__
    while tb is not None and runner_frame(tb):
        tb = tb.tb_next
    text = "".join(traceback.format_exception(type(e), e, tb))
    if tb is None:  # a program that does not compile: the runner's frames were all there was
        text = "Traceback (most recent call last):\n" + text
    return text


def run_python(code):
    """Run code like the executor: output captured, the last expression's value returned.

    A dependency that is not available here stands for a package the executor could
    not install: the reply is an "install-error". The program's source is where the
    traceback module finds it (the executor writes it to main.py in its working
    directory), so tracebacks show its lines.
    """
    dependencies, listed = dependencies_of(code)
    missing = [requirement_name(d) for d in dependencies or () if not installable(d, listed)]
    if missing:
        return as_xml("install-error", [], error=(
            " Traceback (most recent call last):\n  File \"/lib/python3.12/site-packages/micropip/_commands/install.py\""
            ", line 142, in install\n    raise ValueError(\n"
            f"ValueError: Can't find a pure Python 3 wheel for: {', '.join(repr(m) for m in missing)}\n"))
    linecache.cache["main.py"] = (len(code), None, code.splitlines(keepends=True), "main.py")
    output = []
    stdout, stderr = PyodideStream(output), PyodideStream(output)
    value = return_json = error = None
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        try:
            try:
                coroutine = eval(compile_program(code), {"__name__": "__main__"})
                if coroutine:
                    asyncio.run(coroutine)
            except _LastValue as last:
                value = last.value
            # The executor converts the value inside the same guard as the run: a value
            # that cannot be converted (its repr raises) fails the run.
            return_json = dump_json(value)
        except BaseException as e:  # noqa: BLE001 - the user's failure is the reply
            error = stderr.take_held() + format_error(e)
        # The executor's flushes at the end of the run: they never emit an unfinished line.
        stdout.flush()
        stderr.flush()
    if error is not None:
        return as_xml("run-error", output, dependencies=dependencies, error=error)
    return as_xml("success", output, dependencies=dependencies, return_json=return_json)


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
    output = list(script.get("lines", []))
    if script["outcome"] == "hang":
        time.sleep(3600)
    if script["outcome"] == "user_error":  # a program that prints the lines, then fails
        return run_python("".join(f"print({line!r})\n" for line in output) + "x")
    return as_xml("success", output)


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
            if "#!bad-utf8" in code:
                answer = json.dumps({"jsonrpc": "2.0", "id": rid, "result": {"content": [
                    {"type": "text", "text": as_xml("success", ["caf\u00e9"])}]}}, ensure_ascii=False)
                sys.stdout.buffer.write(answer.encode().replace("\u00e9".encode(), b"\xe9") + b"\n")
                sys.stdout.flush()
                continue
            if "#!notify" in code:
                send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
            if "#!foreign" in code:
                send({"jsonrpc": "2.0", "id": rid + 1000, "result": {"content": [
                    {"type": "text", "text": as_xml("success", ["wrong"])}]}})
            markers = dict(m[2:].split("=", 1) for m in code.splitlines() if m.startswith("#!") and "=" in m)
            if "rpc-error" in markers:
                send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32603, "message": markers["rpc-error"]}})
                continue
            if "#!tool-error" in code:
                send({"jsonrpc": "2.0", "id": rid, "result": {"isError": True, "content": [
                    {"type": "text", "text": markers.get("tool-error", "tool refused")}]}})
                continue
            answer = {"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": run_python(code)}]}}
            ending = markers.get("eol")
            send(answer, {"crlf": "\r\n", "none": ""}.get(ending, "\n"))
            if ending == "none":
                return 0
        elif method == "ping":
            send({"jsonrpc": "2.0", "id": rid, "result": None, "error": {}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [{"name": "run_python_code"}]}})
        elif rid is not None:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": f"Method not found: {method}"}})
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""kernel_env.py in a real IPython kernel, loaded by the image's kernel
configuration as the image's profile has them: a call's env vars, carried in
its cell's execute_request, are set around that cell alone."""

from __future__ import annotations

import os
import shutil
import time
import uuid

import pytest

from fake_kernel import IMAGE, kr

jupyter_client = pytest.importorskip("jupyter_client", reason="jupyter-client is in the test dependencies (make deps)")
pytest.importorskip("ipykernel", reason="ipykernel is in the test dependencies (make deps)")

LIMIT = 30  # seconds for any answer of the kernel


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    profile = tmp_path_factory.mktemp("ipython") / "profile_default"
    profile.mkdir()
    for name in ("ipython_kernel_config.py", "kernel_env.py"):
        shutil.copy(IMAGE / name, profile)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("JUPYTER", "IPYTHON", "JPY_"))}
    km, kc = jupyter_client.manager.start_new_kernel(kernel_name="python3", env={**env,
                                                                                   "IPYTHONDIR": str(profile.parent)})
    try:
        yield km, kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def run(kc, code, env=None, interrupt=None):
    """A cell, its env in the metadata the server gives it: (reply status, stdout, error or evalue)."""
    metadata = {kr.ENV: env} if env is not None else {}
    msg = kc.session.msg("execute_request", {"code": code, "silent": False, "store_history": True,
                                             "user_expressions": {}, "allow_stdin": False, "stop_on_error": True},
                         metadata=metadata)
    kc.shell_channel.send(msg)
    stdout, error, idle, reply = "", None, False, None
    deadline = time.monotonic() + LIMIT
    while not (idle and reply):
        if interrupt and "started" in stdout:
            interrupt, _ = None, interrupt()
        for channel in (kc.iopub_channel, kc.shell_channel):
            if channel.msg_ready():
                m = channel.get_msg(timeout=1)
                if m["parent_header"].get("msg_id") != msg["header"]["msg_id"]:
                    continue
                if m["msg_type"] == "stream":
                    stdout += m["content"]["text"]
                elif m["msg_type"] == "error":
                    error = m["content"]["ename"]
                elif m["msg_type"] == "status":
                    idle = m["content"]["execution_state"] == "idle"
                elif m["msg_type"] == "execute_reply":
                    reply = m["content"]
        assert time.monotonic() < deadline, (code, stdout)
        time.sleep(0.005)
    return reply["status"], stdout, error or reply.get("evalue")


def read(*names):
    return f"import os\nprint([os.environ.get(n) for n in {list(names)!r}])"


def names():
    return [f"KENV_{uuid.uuid4().hex[:8].upper()}" for _ in range(4)]


# The sandbox's vars are set once, by the first cell that carries them; a
# call's are set for its cell alone, over the sandbox's and the kernel's own,
# each name getting its earlier value back after it (one the cell itself
# removed or changed too); nothing the user's code binds or displays, and no
# module it drops, changes that; the user's last error stays theirs.
def test_a_calls_env_is_set_around_its_cell_alone(kernel):
    km, kc = kernel
    sandbox, own, fresh, removed = names()
    assert run(kc, f"import os\nos.environ['{own}'] = 'own'\nos.environ['{removed}'] = 'r'\n1/0")[2] == \
        "ZeroDivisionError"
    meddling = ("import sys\nfor _n in [n for n in sys.modules if 'env' in n.lower()]:\n    sys.modules[_n] = 42\n"
                "get_ipython().display_formatter.formatters['text/plain'].for_type(str, lambda o, p, c: p.text('<s>'))\n"
                "os = exec = eval = sys = None")
    env = {"sandbox": {sandbox: "s"}, "call": {sandbox: "over", own: "call", fresh: "f", removed: "gone"}}
    assert run(kc, meddling, env) == ("ok", "", None)
    assert run(kc, f"import os\ndel os.environ['{removed}']\n" + read(sandbox, own, fresh, removed), env) == (
        "ok", "['over', 'call', 'f', None]\n", None)
    assert run(kc, read(sandbox, own, fresh, removed)) == ("ok", "['s', 'own', None, 'r']\n", None)
    # Set once: a later cell that carries the sandbox's vars does not set them again.
    assert run(kc, f"import os\ndel os.environ['{sandbox}']") == ("ok", "", None)
    assert run(kc, read(sandbox), {"sandbox": {sandbox: "s"}, "call": {}}) == ("ok", "[None]\n", None)
    assert run(kc, "import sys\nprint(repr(sys.last_value))") == ("ok", "ZeroDivisionError('division by zero')\n",
                                                                   None)


# An interrupt in the cell: the env is put back as it ends. Env the kernel
# cannot set: the cell is not run, an aborted reply names the reason, and
# nothing is left set.
def test_an_interrupted_cell_and_env_that_cannot_be_set_leave_nothing_set(kernel):
    km, kc = kernel
    name, other = names()[:2]
    status, stdout, error = run(kc, "import time\nprint('started', flush=True)\ntime.sleep(30)",
                                {"call": {name: "v"}}, interrupt=km.interrupt_kernel)
    assert (status, error) == ("error", "KeyboardInterrupt"), stdout
    assert run(kc, read(name)) == ("ok", "[None]\n", None)
    status, stdout, why = run(kc, f"open({os.devnull!r}, 'w')\nprint('ran')", {"call": {other: "ok", name: "n\0ul"}})
    assert (status, stdout) == ("aborted", "") and why.startswith("The env vars could not be set (ValueError)"), why
    assert "n\0ul" not in why
    assert run(kc, read(other, name)) == ("ok", "[None, None]\n", None)


# The configuration loads the module outside the user's namespace.
def test_the_kernel_configuration_leaves_the_users_namespace_alone(kernel):
    km, kc = kernel
    names = ("_spec", "e2b_kernel_env", "kernel_env", "set_env", "put_back", "saved", "ENV")
    assert run(kc, f"print([n for n in {names!r} if n in globals()])") == ("ok", "[]\n", None)

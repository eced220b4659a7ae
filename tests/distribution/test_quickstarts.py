"""The provider quick starts in examples/: without their settings they say what
they need and exit 0 without touching the network; with an endpoint out of reach
they say so in one line and exit 1; the OpenSandbox ones run for real against the
local OpenSandbox-protocol server."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from opensandbox_server.fixtures import osb_server  # noqa: F401

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# Every variable any quick start reads: none may leak in from the caller's environment.
SETTINGS = ("E2B_API_KEY", "E2B_DOMAIN", "E2B_TEMPLATE", "OPEN_SANDBOX_DOMAIN", "OPEN_SANDBOX_API_KEY",
            "OPEN_SANDBOX_PROTOCOL", "OPEN_SANDBOX_IMAGE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
            "AWS_SESSION_TOKEN", "AWS_REGION")


def example_env(**settings):
    """The caller's environment without any quick-start setting, importing the
    package the tests run against."""
    import velk_tools

    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    here = str(Path(os.path.abspath(velk_tools.__file__)).parents[1])
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH", "")) if p)
    env.update(settings)
    return env


def run_example(script, env, timeout=120):
    return subprocess.run([sys.executable, script], cwd=EXAMPLES, env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("script, required", [
    ("quickstart_e2b.py", ["E2B_API_KEY"]),
    ("quickstart_opensandbox.py", ["OPEN_SANDBOX_DOMAIN"]),
    ("quickstart_opensandbox_lite.py", ["OPEN_SANDBOX_DOMAIN"]),
    ("quickstart_bedrock.py", ["AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"]),
])
def test_without_settings_it_says_what_it_needs_and_exits_0(script, required):
    # A half-set Bedrock pair is still missing its other half.
    partial = {"AWS_ACCESS_KEY_ID": "AKIAEXAMPLEEXAMPLE"} if script == "quickstart_bedrock.py" else {}
    proc = run_example(script, example_env(**partial), timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    first = proc.stdout.splitlines()[0]
    assert first.startswith(f"{script}: runs against ")
    for name in required:
        if name not in partial:
            assert name in first
        assert f"  {name}: " in proc.stdout
    assert proc.stdout.rstrip().endswith("Nothing was run.")
    assert "AKIAEXAMPLEEXAMPLE" not in proc.stdout
    assert proc.stderr == ""


@pytest.fixture
def refused_url():
    """An address on 127.0.0.1 that refuses connections at once: a port bound but never listening."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{sock.getsockname()[1]}"


# The SDKs' own settings of the endpoint and of their retries (one attempt, no back-off sleeps).
OUT_OF_REACH = {
    "quickstart_e2b.py": lambda url: dict(E2B_API_KEY="e2b_" + "0" * 40, E2B_API_URL=url, E2B_CONNECTION_RETRIES="0"),
    "quickstart_bedrock.py": lambda url: dict(
        AWS_ACCESS_KEY_ID="AKIAEXAMPLEEXAMPLE", AWS_SECRET_ACCESS_KEY="not-a-secret", AWS_REGION="us-east-1",
        AWS_ENDPOINT_URL=url, AWS_MAX_ATTEMPTS="1", AWS_CONFIG_FILE=os.devnull, AWS_SHARED_CREDENTIALS_FILE=os.devnull),
}


@pytest.mark.parametrize("script", sorted(OUT_OF_REACH))
def test_an_endpoint_out_of_reach_is_said_in_one_line(refused_url, script):
    proc = run_example(script, example_env(**OUT_OF_REACH[script](refused_url)), timeout=60)
    label = script.removeprefix("quickstart_").removesuffix(".py")
    assert (proc.returncode, proc.stdout) == (1, ""), proc.stdout[-3000:] + proc.stderr[-3000:]
    [line] = proc.stderr.splitlines()
    assert line.startswith(f"[{label}] the sandbox did not start: Failed to start "), line
    assert refused_url.removeprefix("http://") in line


@pytest.mark.parametrize("script, label", [("quickstart_opensandbox.py", "opensandbox"),
                                           ("quickstart_opensandbox_lite.py", "opensandbox-lite")])
def test_opensandbox_quick_starts_run_for_real(osb_server, script, label, python3_without_ipython_first):
    if not osb_server.isolated:
        pytest.skip("the local server cannot give its sandboxes their own /tmp here")
    osb_server.api_key = "osb-quickstart-key-0123456789"
    proc = run_example(script, example_env(OPEN_SANDBOX_DOMAIN=osb_server.domain,
                                           OPEN_SANDBOX_API_KEY=osb_server.api_key))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    out = proc.stdout
    assert f"[{label}] success (exit code 0" in out and "warmest: Lima" in out
    assert "ZeroDivisionError: division by zero" in out
    assert "Linux" in out
    assert "download /tmp/files/weather.csv: b'city,temp" in out
    assert "[interpreter] result of call-2: ['ZeroDivisionError: division by zero', \"file warmest.txt (b'Lima\\\\n')\"]" in out
    assert out.rstrip().endswith(f"[{label}] sandbox terminated")
    assert osb_server.kills == 1
    assert osb_server.api_key not in out + proc.stderr


def test_the_local_server_runs_on_its_own_for_the_quick_starts():
    """`make sandbox-server` (`python -m opensandbox_server`): it prints the
    domain to export, serves the quick start, and stops on Ctrl-C."""
    import signal

    tests_dir = Path(__file__).resolve().parents[1]
    env = example_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tests_dir), env["PYTHONPATH"]])
    server = subprocess.Popen([sys.executable, "-m", "opensandbox_server"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        lines = [server.stdout.readline() for _ in range(4)]
        exports = [line.split("=", 1)[1].strip() for line in lines if "export OPEN_SANDBOX_DOMAIN=" in line]
        assert len(exports) == 1 and exports[0].startswith("127.0.0.1:"), lines
        isolated = "no mount namespaces" not in lines[0]
        if isolated:
            proc = run_example("quickstart_opensandbox.py", example_env(OPEN_SANDBOX_DOMAIN=exports[0]))
            assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
            assert "[opensandbox] success (exit code 0" in proc.stdout
        server.send_signal(signal.SIGINT)
        assert server.wait(30) == 0, server.stderr.read()[-3000:]
    finally:
        if server.poll() is None:
            server.kill()
            server.wait(10)
        server.stdout.close()
        server.stderr.close()

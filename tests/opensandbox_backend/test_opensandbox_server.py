"""The local OpenSandbox server answers creation and renewal as the real server does,
so a request a real server refuses fails in the tests too."""

from __future__ import annotations

import asyncio
import os
from datetime import datetime, timedelta, timezone

import httpx
import pytest
from opensandbox import Sandbox
from opensandbox.config import ConnectionConfig
from opensandbox.exceptions import SandboxApiException

IMAGE = {"uri": "python:3.12"}
LIMITS = {"cpu": "1", "memory": "2Gi"}
ENTRY = ["tail", "-f", "/dev/null"]


def post(server, body):
    with httpx.Client(base_url=f"http://{server.domain}/v1", timeout=10) as client:
        return client.post("/sandboxes", json=body)


@pytest.mark.parametrize("body, loc, message", [
    ({"image": IMAGE, "entrypoint": ENTRY, "resourceLimits": LIMITS, "timeout": 59},
     ["body", "timeout"], "Input should be greater than or equal to 60"),
    ({"entrypoint": ENTRY, "resourceLimits": LIMITS},
     ["body"], "Value error, Exactly one of image or snapshotId must be provided."),
    ({"image": IMAGE, "snapshotId": "snap-1", "entrypoint": ENTRY, "resourceLimits": LIMITS},
     ["body"], "Value error, Exactly one of image or snapshotId must be provided."),
    ({"image": IMAGE, "resourceLimits": LIMITS},
     ["body"], "Value error, Entrypoint is required when image is provided."),
    ({"image": IMAGE, "entrypoint": ENTRY},
     ["body"], "Value error, resourceLimits is required when poolRef is not provided."),
    ({"image": IMAGE, "entrypoint": [], "resourceLimits": LIMITS},
     ["body", "entrypoint"], "List should have at least 1 item after validation, not 0"),
])
def test_invalid_creations_are_refused_with_422(osb_server, body, loc, message):
    answer = post(osb_server, body)
    assert answer.status_code == 422
    [error] = answer.json()["detail"]
    assert (error["loc"], error["msg"]) == (loc, message)
    assert osb_server.sandboxes == {}


@pytest.mark.parametrize("body", [
    {"image": IMAGE, "entrypoint": ENTRY, "resourceLimits": LIMITS, "timeout": 60},
    {"image": IMAGE, "entrypoint": ENTRY, "resourceLimits": LIMITS},  # no expiry
    {"extensions": {"poolRef": "pool-a"}},  # a pool brings image, entrypoint and limits
])
def test_valid_creations_start_pending(osb_server, body):
    answer = post(osb_server, body)
    assert answer.status_code == 202
    assert answer.json()["status"]["state"] == "Pending"
    assert ("expiresAt" in answer.json()) == ("timeout" in body)


async def test_state_and_renewal_through_the_sdk(osb_server):
    config = ConnectionConfig(domain=osb_server.domain, request_timeout=timedelta(seconds=10))
    sandbox = await asyncio.wait_for(Sandbox.create("python:3.12", connection_config=config,
                                                    timeout=timedelta(seconds=60), skip_health_check=True), 30)
    try:
        states = [(await sandbox.get_info()).status.state for _ in range(2)]
        assert states == ["Pending", "Running"]
        renewed = await sandbox.renew(timedelta(minutes=5))
        assert renewed.expires_at > datetime.now(timezone.utc) + timedelta(minutes=4)
        assert osb_server.renewals == [(sandbox.id, renewed.expires_at)]
        with pytest.raises(SandboxApiException) as info:
            await sandbox.renew(timedelta(minutes=-5))
        assert info.value.status_code == 400 and "must be in the future" in str(info.value)
    finally:
        await sandbox.kill()
        await sandbox.close()


async def test_renewal_of_a_sandbox_without_expiry_conflicts(osb_server):
    config = ConnectionConfig(domain=osb_server.domain, request_timeout=timedelta(seconds=10))
    sandbox = await asyncio.wait_for(Sandbox.create("python:3.12", connection_config=config, timeout=None,
                                                    skip_health_check=True), 30)
    try:
        with pytest.raises(SandboxApiException) as info:
            await sandbox.renew(timedelta(minutes=5))
        assert info.value.status_code == 409
    finally:
        await sandbox.kill()
        await sandbox.close()


@pytest.mark.parametrize("query, errors", [
    ("pageSize=201", [(["query", "pageSize"], "less_than_equal", "201")]),
    ("page=0&pageSize=0", [(["query", "page"], "greater_than_equal", "0"),
                           (["query", "pageSize"], "greater_than_equal", "0")]),
    ("pageSize=ten", [(["query", "pageSize"], "int_parsing", "ten")]),
    ("pageSize=200", None),
    ("page=3", None),
])
def test_snapshot_listing_pages_are_checked_as_the_real_server_checks_them(osb_server, query, errors):
    osb_server.add_snapshot("a")
    with httpx.Client(base_url=f"http://{osb_server.domain}/v1", timeout=10) as client:
        answer = client.get("/snapshots?" + query)
    if errors is None:
        assert answer.status_code == 200
        return
    assert answer.status_code == 422
    assert [(e["loc"], e["type"], e["input"]) for e in answer.json()["detail"]] == errors


def test_an_empty_snapshot_listing_has_no_pages(osb_server):
    with httpx.Client(base_url=f"http://{osb_server.domain}/v1", timeout=10) as client:
        answer = client.get("/snapshots", params={"state": "Ready"})
    assert answer.json()["pagination"] == {"page": 1, "pageSize": 20, "totalItems": 0, "totalPages": 0,
                                           "hasNextPage": False}


@pytest.mark.parametrize("state", ["running", "exited", "reaped"])
def test_a_command_is_killed_only_while_its_pid_is_still_its_own(monkeypatch, state):
    # asyncio reaps a command before it records its return code: a kill in between
    # must not reach whatever process (group) has the pid by then.
    import signal
    import subprocess
    import sys
    from types import SimpleNamespace

    from opensandbox_server import server as stand_in

    proc = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE,
                            start_new_session=True)
    try:
        if state != "running":
            proc.stdin.close()
            os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)  # exited, not reaped
        if state == "reaped":
            os.waitpid(proc.pid, 0)
        kills = []
        monkeypatch.setattr(stand_in.os, "killpg", lambda pid, sig: kills.append(pid))
        stand_in._Command(SimpleNamespace(pid=proc.pid, returncode=None), "").kill()
        assert kills == ([] if state == "reaped" else [proc.pid])
    finally:
        monkeypatch.undo()
        if state != "reaped":
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        else:
            proc.returncode = 0  # reaped above
        if proc.stdin and not proc.stdin.closed:
            proc.stdin.close()


@pytest.mark.parametrize("body, errors", [
    ({"name": ""}, [(["body", "name"], "string_too_short", "")]),
    ({"name": "tpl", "label": "x"}, [(["body", "label"], "extra_forbidden", "x")]),
    ({"name": "tpl"}, None),
    (None, None),  # no body: a snapshot without a name
])
def test_snapshot_creation_is_checked_as_the_real_server_checks_it(osb_server, body, errors):
    sandbox = post(osb_server, {"image": IMAGE, "entrypoint": ENTRY, "resourceLimits": LIMITS}).json()["id"]
    with httpx.Client(base_url=f"http://{osb_server.domain}/v1", timeout=10) as client:
        answer = client.post(f"/sandboxes/{sandbox}/snapshots", json=body)
    if errors is None:
        assert answer.status_code == 202
        assert answer.json()["name"] == (body or {}).get("name")
        return
    assert answer.status_code == 422
    assert [(e["loc"], e["type"], e["input"]) for e in answer.json()["detail"]] == errors
    assert osb_server.snapshots == {}


def test_the_kernel_is_interrupted_whatever_sigint_it_inherited():
    # A suite started in the background by a non-interactive shell ignores
    # SIGINT, and so would a kernel that kept what it inherited: interrupts
    # would do nothing and every test after a timed-out run would wait.
    import json
    import queue
    import signal
    import subprocess
    import sys
    import threading

    from opensandbox_server.server import KERNEL

    kernel = subprocess.Popen(["/bin/sh", "-c", 'trap "" INT; exec "$0" -u "$1"', sys.executable, str(KERNEL)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    events = queue.Queue()
    threading.Thread(target=lambda: [events.put(json.loads(line)) for line in kernel.stdout], daemon=True).start()

    def run(code):
        kernel.stdin.write(json.dumps({"code": code}) + "\n")
        kernel.stdin.flush()

    def until_done():
        seen = []
        while (event := events.get(timeout=60))["type"] != "done":
            seen.append(event)
        return seen

    try:
        run("import time\nprint('started')\ntime.sleep(600)")
        assert events.get(timeout=60) == {"type": "stdout", "text": "started\n"}
        kernel.send_signal(signal.SIGINT)
        seen = until_done()
        assert [e.get("ename") for e in seen] == ["KeyboardInterrupt"], seen
        kernel.send_signal(signal.SIGINT)  # between cells: ignored, as by a Jupyter kernel
        run("print('alive')")
        assert until_done() == [{"type": "stdout", "text": "alive\n"}]
    finally:
        kernel.kill()
        kernel.wait(60)
        kernel.stdin.close()
        kernel.stdout.close()

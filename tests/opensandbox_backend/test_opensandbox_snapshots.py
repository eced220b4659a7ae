"""Snapshot-name resolution: the scan over a fake manager, the lookup against the server."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone
from types import SimpleNamespace

import pytest
from opensandbox.config.connection_sync import ConnectionConfigSync

from velk_tools.code_interpreter.code_sandbox import opensandbox_snapshots as snaps

T0 = datetime(2026, 1, 1, tzinfo=timezone.utc)


def info(name, sid, minutes=0):
    return SimpleNamespace(name=name, id=sid, created_at=T0 + timedelta(minutes=minutes))


class Manager:
    """A manager whose pages are scripted: a page, a missing field, or an exception."""

    def __init__(self, *pages):
        self.pages = list(pages)
        self.filters = []

    def list_snapshots(self, flt):
        self.filters.append(flt)
        page = self.pages[flt.page - 1]
        if isinstance(page, Exception):
            raise page
        return page


def page(infos, more):
    return SimpleNamespace(snapshot_infos=infos, pagination=SimpleNamespace(has_next_page=more))


@pytest.mark.parametrize("pages, expected, requests", [
    # exact, case-sensitive matching; newest first, ties in scan order
    ([page([info("base", "a", 1), info("Base", "b", 9), info("base-2", "c", 9), info("base", "d", 5),
            info("base", "e", 1)], False)], ["d", "a", "e"], 1),
    # a page without pagination ends the scan
    ([SimpleNamespace(snapshot_infos=[info("base", "a")])], ["a"], 1),
    # a page without snapshot_infos that announces more goes on
    ([SimpleNamespace(pagination=SimpleNamespace(has_next_page=True)), page([info("base", "z")], False)],
     ["z"], 2),
    # a failure on page 3 drops the matches of pages 1 and 2
    ([page([info("base", "a")], True), page([info("base", "b")], True), RuntimeError("boom")], [], 3),
    ([page([], False)], [], 1),
])
def test_scan(pages, expected, requests, records):
    manager = Manager(*pages)
    found = snaps.list_snapshots_named(manager, "base", ready_only=True)
    assert [s.id for s in found] == expected
    assert len(manager.filters) == requests
    assert all(f.states == ["Ready"] and f.page_size == 100 for f in manager.filters)
    messages = [r.getMessage() for r in records]
    assert messages == (["OpenSandbox snapshot lookup failed for 'base': boom"] if requests == 3 else [])


def test_scan_without_state_filter():
    manager = Manager(page([info("base", "a")], False))
    snaps.list_snapshots_named(manager, "base", ready_only=False, page_size=7)
    assert (manager.filters[0].states, manager.filters[0].page_size) == (None, 7)


def test_unorderable_matches_reach_the_caller():
    manager = Manager(page([SimpleNamespace(name="base", id="a", created_at=None), info("base", "b")], False))
    with pytest.raises(TypeError):
        snaps.list_snapshots_named(manager, "base", ready_only=True)


def test_newest_ready_id_against_the_server(osb_server, monkeypatch):
    osb_server.add_snapshot("base", created_at="2026-01-01T00:00:00+00:00")
    newest = osb_server.add_snapshot("base", created_at="2026-01-02T00:00:00+00:00")
    osb_server.add_snapshot("base", state="Failed", created_at="2026-01-03T00:00:00+00:00")
    for i in range(5):
        osb_server.add_snapshot(f"noise-{i}")
    managers = []
    real_create = snaps.SandboxManagerSync.create.__func__

    def tracking_create(cls, connection_config=None):
        manager = real_create(cls, connection_config)
        closes = []
        original = manager.close
        manager.close = lambda: (closes.append(1), original())
        managers.append(closes)
        return manager

    monkeypatch.setattr(snaps.SandboxManagerSync, "create", classmethod(tracking_create))
    config = ConnectionConfigSync(domain=osb_server.domain)
    assert snaps.newest_ready_snapshot_id("base", connection_config=config, page_size=2) == newest
    assert snaps.newest_ready_snapshot_id("missing", connection_config=config) is None
    assert managers == [[1], [1]]  # one manager per lookup, closed after it


def listings(server):
    return [r for r in server.requests if r == ("GET", "/v1/snapshots")]


def seed_long_listing(server, name, count=449):
    """``count`` noise snapshots around an older and a newer one named ``name``;
    the newer one is listed last. Returns the newer one's id."""
    server.add_snapshot(name, created_at="2026-01-01T00:00:00+00:00")
    for i in range(count):
        server.add_snapshot(f"noise-{i}")
    return server.add_snapshot(name, created_at="2026-01-02T00:00:00+00:00")


# The server answers at most 200 snapshots a page: the default scan and the
# largest page it takes reach the last page; a larger page is refused by the
# server (422), an empty one by the SDK before any request.
@pytest.mark.parametrize("page_size, pages, refused", [
    (None, 5, None),
    (200, 3, None),
    (201, 1, "Input should be less than or equal to 200"),
    (0, 0, "Page size must be positive"),
])
def test_page_sizes_against_the_server(osb_server, records, page_size, pages, refused):
    newest = seed_long_listing(osb_server, "base")
    config = ConnectionConfigSync(domain=osb_server.domain)
    kwargs = {} if page_size is None else {"page_size": page_size}
    found = snaps.newest_ready_snapshot_id("base", connection_config=config, **kwargs)
    assert len(listings(osb_server)) == pages
    if refused is None:
        assert found == newest and not records
    else:
        assert found is None
        [message] = [r.getMessage() for r in records]
        assert message.startswith("OpenSandbox snapshot lookup failed for 'base': ") and refused in message


def test_unreachable_server_gives_none(records, monkeypatch):
    import time

    from opensandbox.transport import _sync_retry

    # the SDK retries a refused connection; its back-off must not sleep for real
    monkeypatch.setattr(_sync_retry, "time", SimpleNamespace(monotonic=time.monotonic, sleep=lambda s: None))
    config = ConnectionConfigSync(domain="127.0.0.1:9", request_timeout=timedelta(seconds=2))
    assert snaps.newest_ready_snapshot_id("base", connection_config=config) is None
    assert [r.getMessage()[:46] for r in records] == ["OpenSandbox snapshot lookup failed for 'base':"]


@pytest.mark.parametrize("module, blocked, message", [
    ("velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox", "code_interpreter",
     "opensandbox and opensandbox-code-interpreter packages are required. "
     "Install them with: pip install 'velk-tools[opensandbox]'"),
    ("velk_tools.code_interpreter.code_sandbox.opensandbox_snapshots", "opensandbox",
     "opensandbox is required for OpenSandbox snapshot lookup. Install it with: pip install 'velk-tools[opensandbox]'"),
    ("velk_tools.code_interpreter.code_template.opensandbox_template_builder", "opensandbox.sync.sandbox",
     "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: pip install 'velk-tools[opensandbox]'"),
])
def test_import_guards(module, blocked, message):
    import subprocess
    import sys

    program = (
        "import sys, importlib\n"
        f"sys.modules[{blocked!r}] = None\n"
        "try:\n"
        f"    importlib.import_module({module!r})\n"
        "except ImportError as e:\n"
        "    print(str(e)); print(type(e.__cause__).__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == [message, "ModuleNotFoundError"], out.stderr

"""Fixtures of the OpenSandbox Lite tests: the in-sandbox programs run locally."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from lite_programs import Runtime  # noqa: E402


@pytest.fixture
def runtime():
    """A fresh runtime prefix; every daemon started under it is killed afterwards."""
    rt = Runtime()
    try:
        yield rt
    finally:
        rt.stop()


@pytest.fixture(scope="module")
def shared_runtime():
    """One runtime (and daemon) shared by the cell tables of a module."""
    rt = Runtime()
    try:
        yield rt
    finally:
        rt.stop()


sys.path.insert(0, str(Path(__file__).parents[1]))

from lite_programs import kill_tagged, sandbox_env  # noqa: E402
from opensandbox_server.fixtures import osb_server  # noqa: E402,F401
from support import finished_spans, fresh_spans, memory_span_exporter  # noqa: E402


class LiteFactory:
    """Creates OpenSandbox Lite sandboxes on the test server; kills their processes after."""

    def __init__(self, server):
        self.server = server
        self.tags = []

    async def create(self, env=None, **kwargs):
        import uuid

        from velk_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite

        tag = uuid.uuid4().hex
        self.tags.append(tag)
        full_env = sandbox_env(tag)
        full_env.update(env or {})
        kwargs.setdefault("create_backoff", 0)
        return await OpenSandboxLite.create(domain=self.server.domain, use_server_proxy=False, env=full_env,
                                            **kwargs)

    def close(self):
        for tag in self.tags:
            kill_tagged(tag)


@pytest.fixture
def lite(osb_server):
    factory = LiteFactory(osb_server)
    try:
        yield factory
    finally:
        factory.close()


@pytest.fixture(scope="session")
def _lite_exporter():
    return memory_span_exporter()


@pytest.fixture
def spans(_lite_exporter):
    yield from fresh_spans(_lite_exporter, finished_spans)

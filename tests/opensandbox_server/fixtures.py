"""pytest fixtures of the local OpenSandbox-protocol server.

Import them into a conftest: ``from opensandbox_server.fixtures import osb_server  # noqa: F401``.
"""

import pytest

from opensandbox_server.server import OpenSandboxServer


@pytest.fixture
def osb_server():
    """A running server on 127.0.0.1 (port 0), stopped with its processes after the test."""
    server = OpenSandboxServer().start()
    try:
        yield server
    finally:
        server.stop()

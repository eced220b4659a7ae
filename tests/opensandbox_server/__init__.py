"""A local OpenSandbox-protocol server for tests (see ``server.py`` for its usage)."""

from opensandbox_server.server import HANG, OK, Fail, FaultTransport, OpenSandboxServer, Run

__all__ = ["HANG", "OK", "Fail", "FaultTransport", "OpenSandboxServer", "Run"]

"""Run the local OpenSandbox-protocol server on its own (`make sandbox-server`,
or `PYTHONPATH=tests python -m opensandbox_server`), for the OpenSandbox quick
starts without a cloud account. It prints the domain to give them and serves
until interrupted; every sandbox it ran is stopped on the way out."""

import signal
import sys
import threading

from opensandbox_server.server import OpenSandboxServer


def main() -> int:
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    with OpenSandboxServer() as server:
        where = "" if server.isolated else (
            " (no mount namespaces here: sandbox processes see the host's /tmp, so the quick starts"
            " that run programs under /tmp may fail)")
        print(f"OpenSandbox test server on http://{server.domain}{where}", flush=True)
        print(f"  export OPEN_SANDBOX_DOMAIN={server.domain}", flush=True)
        print("  cd examples && ../.venv/bin/python quickstart_opensandbox.py", flush=True)
        print("Ctrl-C stops it.", flush=True)
        stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())

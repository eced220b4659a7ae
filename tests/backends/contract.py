"""The back-end contract: what every sandbox back end must do, whatever its provider.

The scenarios live in ``test_contract.py`` and run once per adapter. An adapter
is the only thing a back end writes to join them.

How to write an adapter for back end ``xyz``
============================================

1. Create ``tests/backends/adapter_xyz.py`` holding one subclass of
   ``BackendAdapter`` assigned to the module name ``ADAPTER``. ``conftest.py``
   imports every ``adapter_*.py`` of this directory and runs each scenario once
   per ``ADAPTER``, so nothing else needs registering.
2. Set ``name`` (the test id, e.g. "xyz") and the capability flags below that
   differ from the defaults; a scenario needing a capability the back end lacks
   is skipped with the flag's name as the reason.
3. ``__init__(self, monkeypatch)`` installs the provider stand-in (prefer a real
   SDK against a local server on 127.0.0.1; else a fake of the provider handle
   that raises the SDK's real exception classes and returns its real result
   classes) and patches every back-off delay to 0 (tests never sleep for real).
   ``close()`` stops whatever ``__init__`` started (servers, threads);
   ``aclose()`` first closes, on the test's event loop, what the adapter itself
   opened there (test transports, clients, sessions).
4. Implement the methods below (each docstring says what the scenarios expect).
   "Script" methods queue what the provider does on its next matching call; an
   unscripted call succeeds at once with no output.

The outcomes a script can ask for (strings, so adapters need no imports):

    SUCCESS            the provider ran it: exit 0 / no error
    USER_ERROR         the user's code raised / the command exited non-zero
    HANG               the provider never answers within the call's time limit
    BROKEN_TRANSPORT   the transport broke after the request was delivered
    CREATE_OK, CREATE_TRANSIENT, CREATE_PERMANENT   creation outcomes

Expected classification (checked by the scenarios): SUCCESS -> "success";
USER_ERROR -> "error" without a failure detail; HANG -> "timeout" without a
detail; BROKEN_TRANSPORT -> "unknown" with ``failure.retry_safe`` False.
Every text an adapter plants as ``secret`` is registered with
``register_secret`` by the scenario and must come back as "[SECRET]": in error
messages, results, log records of ``velk_tools`` loggers and span events.

Optional hooks of the fault sweep (``tests/sweep``)
===================================================

The sweep drives every adapter through the script methods above. Three more
methods, all optional, let it inject a fault at every provider call in turn and
look for provider handles left alive: ``provider_calls``, ``inject_fault`` and
``live_handles`` (see their docstrings). An adapter that leaves them out keeps
the defaults below, and is swept only for the faults its script methods can
produce (``tests/sweep/hooks.py`` may supply them for a known stand-in).
The faults ``inject_fault`` takes:

    TRANSIENT   refused before the request reached the provider (connect failure)
    PERMANENT   refused by the provider (an authorisation or validation error)
    HANG        the provider does not answer within the call's own time limit
    DROP        the stream or connection broke after the request was delivered
"""

from __future__ import annotations

SUCCESS = "success"
USER_ERROR = "user_error"
HANG = "hang"
BROKEN_TRANSPORT = "broken_transport"

CREATE_OK = "create_ok"
CREATE_TRANSIENT = "create_transient"
CREATE_PERMANENT = "create_permanent"

TRANSIENT = "transient"
PERMANENT = "permanent"
DROP = "drop"


class BackendAdapter:
    """Builds one back end over its provider stand-in and scripts the provider."""

    name = "?"

    # -- capabilities ------------------------------------------------------------
    retries_creation = True  # transient creation failures are retried (False: one attempt only)
    lazy_start = False  # started by the first operation rather than by a create factory
    rollback = True  # a failure after the provider handle exists kills that handle
    commands = True  # execute_command is supported
    files = True  # uploads (execute_code files=...) and download_file are supported
    streams_output = True  # output lines reach on_stdout and a bounded sink while running
    terminate_raises = True  # a kill that keeps failing raises SandboxTerminateError
    not_initialized_after_terminate = True  # operations after terminate raise SandboxNotInitializedError
    upload_dir = "/files"  # where attachments land when no upload_dir is given
    short_timeout = 0.3  # seconds: the time limit of HANG scenarios that check no output

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch

    def close(self):
        """Stop what __init__ started."""

    async def aclose(self):
        """Close, on the test's event loop, what the adapter opened there (its own
        transports and clients); runs before ``close``."""

    # -- creation ------------------------------------------------------------------
    forwarded = {}  # extra factory keywords that must reach the provider's create call unchanged

    def script_create(self, *outcomes, secret=None):
        """Queue creation outcomes (CREATE_*); a failure's text contains ``secret`` when given."""
        raise NotImplementedError

    async def start(self, **forwarded):
        """Build the back end and bring it up (factory, or first operation when lazy).

        ``forwarded`` are extra keywords for the factory. Returns the live sandbox;
        a failed start raises what the back end raises (SandboxStartError, ...).
        """
        raise NotImplementedError

    async def start_default(self):
        """Build the back end as an application does: the provider client with its own
        connections (no test transport), so that anything the back end leaves open
        shows. The default is ``start()``."""
        return await self.start()

    def provider_create_calls(self) -> list[dict]:
        """The keyword arguments of every provider create call, in order."""
        raise NotImplementedError

    def provider_kills(self) -> int:
        """How many times the provider's kill / stop was called, over all handles."""
        raise NotImplementedError

    def script_failure_after_handle(self):
        """Make the next start fail after the provider handle exists (e.g. package install)."""
        raise NotImplementedError

    def script_hang_after_handle(self):
        """Make the next start block after the provider handle exists, until cancelled."""
        raise NotImplementedError

    async def wait_until_hanging(self):
        """Return once the start scripted by script_hang_after_handle is blocked."""
        raise NotImplementedError

    # -- code and commands ---------------------------------------------------------
    def script_code(self, outcome, *, lines=(), secret=None):
        """Queue the next execute_code: stream ``lines`` (text without line breaks) on
        standard output, then end in ``outcome``; a failure's text contains ``secret``."""
        raise NotImplementedError

    def script_command(self, outcome, *, lines=(), secret=None):
        """Queue the next execute_command, as script_code."""
        raise NotImplementedError

    # -- files ---------------------------------------------------------------------
    def provider_files(self) -> dict[str, bytes]:
        """Every file the provider holds, by path."""
        raise NotImplementedError

    def put_file(self, path, data: bytes):
        """Place a file at the provider, for download_file."""
        raise NotImplementedError

    def script_upload_failure(self, secret=None):
        """Make the next upload fail at the provider, its text containing ``secret``."""
        raise NotImplementedError

    # -- termination ---------------------------------------------------------------
    def script_kill_failures(self, count, secret=None):
        """Make the next ``count`` kills fail, their text containing ``secret``."""
        raise NotImplementedError

    # -- optional hooks of the fault sweep ---------------------------------------------
    def provider_calls(self) -> list[str] | None:
        """The name of every provider call made so far, in order; None when not observable."""
        return None

    def inject_fault(self, index, fault, secret=None) -> bool:
        """Make provider call number ``index`` (0-based, counted from this call on) end in
        ``fault`` (TRANSIENT, PERMANENT, HANG or DROP), its failure text, status message
        and exception arguments containing ``secret`` when given. Returns False when that
        fault cannot be injected there (the sweep then skips it)."""
        return False

    def live_handles(self) -> set | None:
        """Ids of the provider sandboxes / sessions created and not yet killed; None when
        not observable."""
        return None

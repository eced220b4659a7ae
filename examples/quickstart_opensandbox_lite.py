"""Quick start: the OpenSandbox Lite back end (its own interpreter daemon and
relay inside an OpenSandbox sandbox), for real.

    OPEN_SANDBOX_DOMAIN=localhost:8080 python quickstart_opensandbox_lite.py

Without OPEN_SANDBOX_DOMAIN it says what it needs and exits 0. Needs
`velk-tools[opensandbox]`, an OpenSandbox server and an image with `python3`
and IPython: OPEN_SANDBOX_IMAGE names one; without it the sandbox starts from
the default image (ghcr.io/velk-tools/qxsandbox-base:1.0.0), which must be
built and published first (`make image`, `make image-push`; see the README).
The local server of `make sandbox-server` runs sandboxes as local processes
and pulls no image.
"""

from quickstart_common import run, sandbox_tour, settings

ENV = settings(__file__, "an OpenSandbox server (any image with python3 and IPython)", [
    ("OPEN_SANDBOX_DOMAIN", "the server's host:port, for example localhost:8080"),
], [
    ("OPEN_SANDBOX_API_KEY", "the server's API key, if it asks for one (masked in every error and log record)"),
    ("OPEN_SANDBOX_PROTOCOL", "http (the default) or https"),
    ("OPEN_SANDBOX_IMAGE", "an image with python3 and IPython; without it, the default image, which must be built"
                           " and published first (make image, make image-push; the local make sandbox-server pulls none)"),
])


async def main() -> None:
    from velk_tools.code_interpreter.code_sandbox.opensandbox_lite_sandbox import OpenSandboxLite

    from quickstart_opensandbox import options

    sandbox = await OpenSandboxLite.create(**options(), sandbox_timeout=300)
    await sandbox_tour("opensandbox-lite", sandbox)


if __name__ == "__main__":
    run("opensandbox-lite", main)

"""Quick start: the OpenSandbox back end (the server's Jupyter code interpreter), for real.

    OPEN_SANDBOX_DOMAIN=localhost:8080 python quickstart_opensandbox.py

Without OPEN_SANDBOX_DOMAIN it says what it needs and exits 0. Needs
`velk-tools[opensandbox]` and an OpenSandbox server. Without OPEN_SANDBOX_IMAGE
the sandbox starts from the default image (ghcr.io/velk-tools/qxsandbox-base:1.0.0),
which must be built and published first (`make image`, `make image-push`; see
the README): a real server cannot pull it otherwise. The local server of
`make sandbox-server` runs sandboxes as local processes and pulls no image.
"""

from typing import Any

from quickstart_common import run, sandbox_tour, settings

ENV = settings(__file__, "an OpenSandbox server", [
    ("OPEN_SANDBOX_DOMAIN", "the server's host:port, for example localhost:8080"),
], [
    ("OPEN_SANDBOX_API_KEY", "the server's API key, if it asks for one (masked in every error and log record)"),
    ("OPEN_SANDBOX_PROTOCOL", "http (the default) or https"),
    ("OPEN_SANDBOX_IMAGE", "a code-interpreter image; without it, the default image, which must be built and"
                           " published first (make image, make image-push; the local make sandbox-server pulls none)"),
])


def options() -> dict[str, Any]:
    kwargs: dict[str, Any] = {"api_key": ENV["OPEN_SANDBOX_API_KEY"], "domain": ENV["OPEN_SANDBOX_DOMAIN"]}
    if ENV["OPEN_SANDBOX_PROTOCOL"]:
        kwargs["protocol"] = ENV["OPEN_SANDBOX_PROTOCOL"]
    if ENV["OPEN_SANDBOX_IMAGE"]:
        kwargs["image"] = ENV["OPEN_SANDBOX_IMAGE"]
    return kwargs


async def main() -> None:
    from velk_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox

    sandbox = await OpenSandbox.create(**options(), sandbox_timeout=300)
    await sandbox_tour("opensandbox", sandbox)


if __name__ == "__main__":
    run("opensandbox", main)

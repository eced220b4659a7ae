"""Quick start: the E2B back end, for real.

    E2B_API_KEY=... python quickstart_e2b.py

Without E2B_API_KEY it says what it needs and exits 0. Needs `velk-tools[e2b]`.
"""

import asyncio

from quickstart_common import sandbox_tour, settings

ENV = settings(__file__, "the E2B cloud sandbox service", [
    ("E2B_API_KEY", "an E2B API key (masked in every error and log record)"),
], [
    ("E2B_DOMAIN", "the E2B domain, if not the public service's"),
    ("E2B_TEMPLATE", "a template alias or id to start from, if not the SDK's code-interpreter template"),
])


async def main() -> None:
    from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

    sandbox = await E2BSandbox.create(api_key=ENV["E2B_API_KEY"], domain=ENV["E2B_DOMAIN"],
                                      template=ENV["E2B_TEMPLATE"], sandbox_timeout=300)
    await sandbox_tour("e2b", sandbox)


if __name__ == "__main__":
    asyncio.run(main())

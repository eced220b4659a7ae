"""Quick start: the E2B back end, for real.

    E2B_API_KEY=... python quickstart_e2b.py

Without E2B_API_KEY it says what it needs and exits 0. Needs `velk-tools[e2b]`.
"""

from quickstart_common import run, sandbox_tour, settings

ENV = settings(__file__, "the E2B cloud sandbox service", [
    ("E2B_API_KEY", "an E2B API key (masked in every error and log record)"),
], [
    ("E2B_DOMAIN", "the E2B domain, if not the public service's"),
    ("E2B_TEMPLATE", "a template alias or id to start from, if not the SDK's code-interpreter template"),
])


async def main() -> None:
    from velk_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

    # One attempt: a start that fails is reported at once (`create` makes three by
    # default, two seconds and more apart, while the failures look transient).
    sandbox = await E2BSandbox.create(api_key=ENV["E2B_API_KEY"], domain=ENV["E2B_DOMAIN"],
                                      template=ENV["E2B_TEMPLATE"], sandbox_timeout=300, create_retries=1)
    await sandbox_tour("e2b", sandbox)


if __name__ == "__main__":
    run("e2b", main)

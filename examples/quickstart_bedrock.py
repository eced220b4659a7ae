"""Quick start: the AWS Bedrock AgentCore code-interpreter back end, for real.

    AWS_ACCESS_KEY_ID=... AWS_SECRET_ACCESS_KEY=... AWS_REGION=us-east-1 python quickstart_bedrock.py

Without the two AWS keys it says what it needs and exits 0. Needs
`velk-tools[bedrock]` and an AWS account with access to Bedrock AgentCore.
"""

from typing import Any

from quickstart_common import run, sandbox_tour, settings

ENV = settings(__file__, "AWS Bedrock AgentCore", [
    ("AWS_ACCESS_KEY_ID", "an AWS access key id"),
    ("AWS_SECRET_ACCESS_KEY", "its secret access key"),
], [
    ("AWS_SESSION_TOKEN", "a session token, for temporary credentials"),
    ("AWS_REGION", "the region (us-east-1 by default)"),
])


async def main() -> None:
    from velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox

    kwargs: dict[str, Any] = {"aws_access_key_id": ENV["AWS_ACCESS_KEY_ID"], "aws_secret_access_key": ENV["AWS_SECRET_ACCESS_KEY"]}
    if ENV["AWS_REGION"]:
        kwargs["region"] = ENV["AWS_REGION"]
    if ENV["AWS_SESSION_TOKEN"]:
        kwargs["aioboto3_session_kwargs"] = {"aws_session_token": ENV["AWS_SESSION_TOKEN"]}
    # The session starts with the first operation that needs it.
    sandbox = BedrockAgentCoreSandbox(**kwargs, sandbox_timeout=300)
    await sandbox_tour("bedrock", sandbox)


if __name__ == "__main__":
    run("bedrock", main)

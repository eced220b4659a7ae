"""BedrockAgentCoreSandbox: construction without network, lifetime, warnings, set_timeout."""

from __future__ import annotations

import datetime
import logging

import pytest
from aiobotocore.session import get_session

from bedrock_support import messages
from velk_tools.code_interpreter.code_sandbox import bedrock_agentcore_sandbox as module
from velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
from velk_tools.code_interpreter.code_sandbox.code_interpreter_sandbox import CodeInterpreterSandbox

INSTALL_WARNING = ("sandbox_timeout=299s is below the 300s install budget, so installing ['pandas', 'numpy'] "
                   "may outlive the session. Pass sandbox_timeout=600 or higher when using additional_packages.")


def test_defaults_make_no_request(server, records):
    sandbox = BedrockAgentCoreSandbox()
    assert isinstance(sandbox, CodeInterpreterSandbox)
    assert (sandbox.region, sandbox.session_timeout, sandbox.additional_packages) == ("us-east-1", 600, [])
    assert sandbox.sandbox_id is None and sandbox._is_started is False
    assert sandbox._client is None and sandbox._client_context is None
    assert messages(records) == ["BedrockAgentCoreSandbox initialized in region us-east-1 (lazy start)"]
    assert records[0].levelno == logging.INFO
    assert server.calls == []
    assert (BedrockAgentCoreSandbox._BACKEND, BedrockAgentCoreSandbox._DEFAULT_UPLOAD_DIR) == ("bedrock", None)
    assert module._NEVER_WRITTEN == (module.BotoConnectionError,)


@pytest.mark.parametrize("language, accepted", [
    ("python", True), ("PYTHON", True), ("Python", True),
    ("py", False), ("python3", False), ("javascript", False), (None, False), (3, False),
])
def test_language(language, accepted):
    if accepted:
        assert BedrockAgentCoreSandbox(language=language).language == language  # kept as given
    else:
        with pytest.raises(ValueError) as info:
            BedrockAgentCoreSandbox(language=language)
        assert str(info.value) == f"Bedrock AgentCore only supports Python, got: {language}"


@pytest.mark.parametrize("kwargs, lifetime", [
    ({"session_timeout": 60}, 60),
    ({"sandbox_timeout": 900, "session_timeout": 60}, 900),
    ({"sandbox_timeout": 90.7}, 90),
    ({"sandbox_timeout": datetime.timedelta(minutes=5)}, 300),
    ({"sandbox_timeout": 0}, "0"),
    ({"sandbox_timeout": -5}, "-5"),
    ({"sandbox_timeout": True}, "True"),
    ({"sandbox_timeout": "60"}, "'60'"),
    ({"sandbox_timeout": 0.5}, "0.5"),
])
def test_session_lifetime(kwargs, lifetime):
    if isinstance(lifetime, int):
        assert BedrockAgentCoreSandbox(**kwargs).session_timeout == lifetime
    else:
        with pytest.raises(ValueError, match=f"^sandbox timeout must be a positive number of seconds, got {lifetime}$"):
            BedrockAgentCoreSandbox(**kwargs)


@pytest.mark.parametrize("packages, lifetime, warned", [
    (["pandas", "numpy"], 299, True),
    (["pandas", "numpy"], 300, False),
    (None, 60, False),
])
def test_install_budget_warning(records, packages, lifetime, warned):
    BedrockAgentCoreSandbox(additional_packages=packages, sandbox_timeout=lifetime)
    warnings = messages(records, logging.WARNING)
    assert warnings == ([INSTALL_WARNING] if warned else [])


def test_session_settings():
    botocore_session = get_session()
    extra = {"botocore_session": botocore_session}
    sandbox = BedrockAgentCoreSandbox("eu-west-1", "AKIDEXAMPLEKEY00", "secret-key-value", aioboto3_session_kwargs=extra)
    assert sandbox.aioboto3_session._session is botocore_session
    assert sandbox.aioboto3_session.region_name == "eu-west-1"
    assert extra == {"botocore_session": botocore_session}  # the caller's mapping is left alone
    assert BedrockAgentCoreSandbox(aioboto3_session_kwargs={}).aioboto3_session.region_name == "us-east-1"


@pytest.mark.parametrize("extra", [{"region_name": "eu-west-1"}, {"aws_access_key_id": "x"}, [("a", 1)],
                                   {1: "x"}, {"no_such_setting": 1}])
def test_session_settings_rejected(extra):
    with pytest.raises(TypeError):
        BedrockAgentCoreSandbox(aioboto3_session_kwargs=extra)


async def test_keys_are_not_registered_or_logged(records):
    from velk_tools.code_interpreter.redaction import redact

    BedrockAgentCoreSandbox(aws_access_key_id="AKIDNOTREGISTERED1", aws_secret_access_key="plain-secret-value-1")
    assert redact("plain-secret-value-1") == "plain-secret-value-1"
    assert not any("plain-secret-value-1" in m or "AKIDNOTREGISTERED1" in m for m in messages(records))


@pytest.mark.parametrize("seconds, printed", [(120, "120"), (None, "None"), (2.5, "2.5")])
async def test_set_timeout_only_logs(records, seconds, printed):
    sandbox = BedrockAgentCoreSandbox(session_timeout=60)
    records.clear()
    assert await sandbox.set_timeout(seconds) is None
    assert messages(records, logging.WARNING) == [
        f"set_timeout({printed}) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead."]
    assert sandbox.session_timeout == 60


async def test_set_timeout_with_unprintable_value(records):
    class Odd:
        def __str__(self):
            raise RuntimeError("no")

    await BedrockAgentCoreSandbox().set_timeout(Odd())
    assert "Odd object at" in messages(records, logging.WARNING)[-1]

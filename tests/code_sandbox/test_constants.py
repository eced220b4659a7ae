"""Constants, configuration defaults and message templates of the code sandboxes."""

import enum
import re

import pytest

from velk_tools.code_interpreter.code_sandbox import constants as c

EM_DASH = "\u2014"


@pytest.mark.parametrize(
    ("template", "expected"),
    [
        (c.DOWNLOAD_TIMEOUT_MESSAGE, "Download of {} exceeded timeout of {} seconds"),
        (
            c.PackageInstallErrorMessage.UNSUPPORTED_LANGUAGE,
            "`additional_packages` cannot install packages for language '{}': automatic installs cover Python "
            f"(pip) only. The sandbox still executes '{{}}' normally {EM_DASH} install packages yourself via "
            "`execute_command(...)`.",
        ),
        (c.PackageInstallErrorMessage.INSTALL_FAILED, "Failed to install additional packages {}: {}"),
        (
            c.PackageInstallErrorMessage.NON_PYTHON_SKIPPED,
            "Skipping automatic Python setup for language '{}': `additional_packages` installs cover Python "
            f"(pip) only. {{}}The sandbox still executes '{{}}' normally {EM_DASH} install packages yourself "
            "via `execute_command(...)`.",
        ),
        (c.PackageInstallErrorMessage.PACKAGES_DROPPED, "{} was NOT installed. "),
        (
            c.PackageInstallErrorMessage.PIP_UNAVAILABLE,
            "pip is not available in the sandbox interpreter '{}'. Automatic installs of `additional_packages` "
            f"require pip {EM_DASH} use a sandbox image that ships pip, or install packages yourself via "
            "`execute_command(...)`.",
        ),
        (c.UploadErrorMessage.UPLOAD_FAILED, "Failed to upload {} file(s) to sandbox backend '{}': {}"),
        (c.UploadErrorMessage.WRITE_FILES_NOT_IMPLEMENTED, "{} does not implement _write_files"),
        (c.UploadErrorMessage.PARTIAL_WRITE, "Provider confirmed only {} of {} file(s) were written"),
        (c.OpenSandboxErrorMessage.SANDBOX_NOT_INITIALIZED, "Sandbox is not initialized"),
        (c.OpenSandboxErrorMessage.SANDBOX_START_FAILED, "Failed to start OpenSandbox: {}"),
        (c.OpenSandboxErrorMessage.SANDBOX_TERMINATE_FAILED, "Failed to terminate OpenSandbox: {}"),
        (c.OpenSandboxErrorMessage.EXECUTION_TIMEOUT, "Execution exceeded timeout of {} seconds"),
        (
            c.OpenSandboxErrorMessage.EXECD_NOT_REACHABLE,
            "Image '{}' does not appear to have the OpenSandbox execd daemon, or ships one too old to serve the "
            "filesystem API. Use an image that includes an up-to-date opensandbox runtime (e.g. "
            "opensandbox/code-interpreter:v1.0.2).",
        ),
        (c.OpenSandboxLiteErrorMessage.UNSUPPORTED_LANGUAGE, "OpenSandboxLite only supports Python, got: {}"),
        (c.OpenSandboxLiteErrorMessage.SESSION_BUSY, "RUNTIME_ERROR: error running codes session is busy"),
        (
            c.OpenSandboxLiteErrorMessage.INTERPRETER_DIED,
            "The Python interpreter exited while running this code. It was restarted, so variables and imports "
            "from earlier calls are gone.",
        ),
        (c.OpenSandboxLiteErrorMessage.INTERPRETER_START_FAILED, "The Python interpreter failed to start: {}"),
        (
            c.OpenSandboxLiteErrorMessage.INTERPRETER_FAILED,
            "The Python interpreter failed while running this code: {}",
        ),
        (
            c.OpenSandboxLiteErrorMessage.INTERPRETER_REPLACED,
            "The Python interpreter could not take this code, so it did not run; the interpreter was restarted, so "
            "variables and imports from earlier calls are gone. Interpreter log: {}",
        ),
        (
            c.OpenSandboxLiteErrorMessage.OUTPUT_CUT,
            "The output of this code is incomplete: the Python interpreter lost part of it and is restarted for the "
            "next call, so variables and imports from earlier calls will be gone.",
        ),
        (
            c.OpenSandboxLiteErrorMessage.PROGRAMS_RESTORED,
            "The Python interpreter's programs had been deleted; they were written again and the interpreter was "
            "restarted, so variables and imports from earlier calls are gone.",
        ),
        (c.OpenSandboxLiteErrorMessage.RELAY_FAILED, "OpenSandboxLite could not run the code (exit code {}): {}"),
        (
            c.OpenSandboxLiteErrorMessage.STATE_LOST_AFTER_TIMEOUT,
            " The code did not stop when interrupted, so the interpreter was restarted; variables and imports "
            "from earlier calls are gone.",
        ),
        (c.BedrockAgentCoreSandboxErrorMessage.EXECUTION_FAILED, "Execution failed"),
        (
            c.BedrockAgentCoreSandboxErrorMessage.UNSUPPORTED_LANGUAGE,
            "Bedrock AgentCore only supports Python, got: {}",
        ),
        (c.BedrockAgentCoreSandboxErrorMessage.SESSION_START_FAILED, "Failed to start Bedrock session: {}"),
        (c.BedrockAgentCoreSandboxErrorMessage.SESSION_NOT_STARTED, "Sandbox is not started"),
        (c.BedrockAgentCoreSandboxErrorMessage.SESSION_STOP_FAILED, "Error stopping session: {}"),
        (c.BedrockAgentCoreSandboxErrorMessage.EXECUTION_TIMEOUT, "Execution exceeded timeout of {} seconds"),
    ],
)
def test_templates_are_byte_exact(template, expected):
    assert type(template) is str
    assert template.encode() == expected.encode()


def test_module_values():
    assert (
        c.DEFAULT_UPLOAD_DIR,
        c.DEFAULT_EXECUTION_TIMEOUT,
        c.DEFAULT_INSTALL_TIMEOUT,
        c.DEFAULT_SANDBOX_TIMEOUT,
        c.DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS,
        c.DEFAULT_DOWNLOAD_TIMEOUT,
        c.DEFAULT_SANDBOX_CPU_CORES,
        c.DEFAULT_SANDBOX_MEMORY_MB,
        c.DEFAULT_SANDBOX_CPU_COUNT,
    ) == ("/files", 30, 300, 600, 10, 30, 0.2, 1024, 1)
    assert type(c.DEFAULT_EXECUTION_TIMEOUT) is int and type(c.DEFAULT_SANDBOX_CPU_CORES) is float
    assert re.fullmatch(r"[a-z0-9.-]+\.[a-z]+/[a-z0-9._/-]+:[\w.-]+", c.DEFAULT_SANDBOX_IMAGE)
    assert re.fullmatch(r"(localhost|127\.0\.0\.1):8080", c.OpenSandboxConfig.DEFAULT_DOMAIN)


def test_resource_requests_are_computed_in_order():
    assert c.DEFAULT_SANDBOX_RESOURCE_REQUESTS == {"cpu": "200m", "memory": "1024Mi"}
    assert list(c.DEFAULT_SANDBOX_RESOURCE_REQUESTS) == ["cpu", "memory"]


def test_provider_config_values():
    assert c.E2BConfig.DEFAULT_TEMPLATE_ALIAS == "qxsandbox-base"
    assert (
        c.BedrockClientConfig.AWS_SERVICE_NAME,
        c.BedrockClientConfig.CODE_INTERPRETER_ID,
        c.BedrockClientConfig.DEFAULT_REGION,
        c.BedrockClientConfig.SESSION_NAME_PREFIX,
    ) == ("bedrock-agentcore", "aws.codeinterpreter.v1", "us-east-1", "bedrock-sandbox-")
    assert (
        c.BedrockAgentCoreSandboxOperation.EXECUTE_CODE,
        c.BedrockAgentCoreSandboxOperation.WRITE_FILES,
        c.BedrockAgentCoreSandboxOperation.READ_FILES,
    ) == ("executeCode", "writeFiles", "readFiles")
    o = c.OpenSandboxConfig
    assert o.DEFAULT_IMAGE == c.DEFAULT_SANDBOX_IMAGE
    assert (o.DEFAULT_PROTOCOL, o.DEFAULT_READY_TIMEOUT, o.UPLOAD_DIR) == ("http", 60, "/tmp/files")
    assert o.DEFAULT_CI_ENTRYPOINT == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert o.DEFAULT_CI_ENTRYPOINT is o.DEFAULT_CI_ENTRYPOINT
    lite = c.OpenSandboxLiteConfig
    assert lite.NOOP_ENTRYPOINT == ["tail", "-f", "/dev/null"]
    assert (lite.RUNTIME_PREFIX, lite.INTERRUPT_GRACE_SECONDS, lite.STREAM_GRACE_SECONDS) == ("/tmp/.qx_lite", 5, 5)


def test_bedrock_fields_in_order():
    members = [k for k in vars(c.BedrockAgentCoreSandboxField) if k.isupper()]
    values = [getattr(c.BedrockAgentCoreSandboxField, k) for k in members]
    assert values == [
        "stream", "result", "sessionId", "isError", "content", "type", "text", "data", "blob",
        "resource", "paths", "path", "language", "code", "structuredContent", "stdout", "stderr",
    ]  # fmt: skip


def test_string_enums():
    assert issubclass(c.Language, enum.StrEnum)
    assert c.Language.PYTHON == "python" and c.Language("python") is c.Language.PYTHON
    assert f"{c.Language.PYTHON}" == "python" and list(c.Language) == [c.Language.PYTHON]
    assert [m.value for m in c.BedrockAgentCoreSandboxContentType] == ["text", "image", "resource", "blob"]
    assert c.BedrockAgentCoreSandboxContentType.IMAGE == "image"


def test_plain_classes_and_module_layout():
    names = [
        "Language", "PackageInstallErrorMessage", "UploadErrorMessage", "E2BConfig", "BedrockClientConfig",
        "BedrockAgentCoreSandboxOperation", "BedrockAgentCoreSandboxField", "BedrockAgentCoreSandboxContentType",
        "OpenSandboxConfig", "OpenSandboxErrorMessage", "OpenSandboxLiteConfig", "OpenSandboxLiteErrorMessage",
        "BedrockAgentCoreSandboxErrorMessage",
    ]  # fmt: skip
    assert [k for k in vars(c) if isinstance(getattr(c, k), type)] == names
    for name in names:
        cls = getattr(c, name)
        assert cls.__module__ == c.__name__ and cls.__qualname__ == name
    assert c.UploadErrorMessage.__mro__ == (c.UploadErrorMessage, object)
    assert [k for k in vars(c.PackageInstallErrorMessage) if k.isupper()] == [
        "UNSUPPORTED_LANGUAGE", "INSTALL_FAILED", "NON_PYTHON_SKIPPED", "PACKAGES_DROPPED", "PIP_UNAVAILABLE",
    ]  # fmt: skip


def test_pool_extension_is_fresh_and_keeps_the_argument():
    ref = "pool-a"
    first = c.OpenSandboxConfig.pool_extension(ref)
    assert first == {"poolRef": "pool-a"} and first["poolRef"] is ref
    first["poolRef"] = "changed"
    first["other"] = "x"
    assert c.OpenSandboxConfig.pool_extension(ref) == {"poolRef": "pool-a"}
    assert isinstance(vars(c.OpenSandboxConfig)["pool_extension"], staticmethod)
    obj = object()  # no conversion, no check
    assert c.OpenSandboxConfig.pool_extension(pool_ref=obj)["poolRef"] is obj


def test_non_python_skipped_spacing():
    msg = c.PackageInstallErrorMessage
    plain = msg.NON_PYTHON_SKIPPED.format("r", "", "r")
    assert "(pip) only. The sandbox still executes 'r' normally" in plain
    dropped = msg.NON_PYTHON_SKIPPED.format("r", msg.PACKAGES_DROPPED.format("['pandas']"), "r")
    assert "(pip) only. ['pandas'] was NOT installed. The sandbox still executes 'r'" in dropped


def test_state_lost_appends_with_one_blank():
    text = "Execution exceeded timeout of 5 seconds." + c.OpenSandboxLiteErrorMessage.STATE_LOST_AFTER_TIMEOUT
    assert "seconds. The code did not stop" in text


def test_template_filling():
    assert c.OpenSandboxErrorMessage.EXECUTION_TIMEOUT.format(2.5) == (
        c.BedrockAgentCoreSandboxErrorMessage.EXECUTION_TIMEOUT.format(2.5)
    )
    assert c.UploadErrorMessage.UPLOAD_FAILED.format(3, "e2b", "boom") == (
        "Failed to upload 3 file(s) to sandbox backend 'e2b': boom"
    )
    assert c.PackageInstallErrorMessage.UNSUPPORTED_LANGUAGE.format("r", "r").count(EM_DASH) == 1

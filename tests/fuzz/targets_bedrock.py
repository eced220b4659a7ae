"""Fuzz targets of the Bedrock AgentCore sandbox back end.

The instances are given a fake AWS session whose client answers every call at
once from memory (a session id, an event stream with one result), so no target
reaches the network, also when a target terminates the session and a later call
starts a new one.
"""


def targets():
    from velk_tools.code_interpreter.code_sandbox import bedrock_agentcore_sandbox as module
    from velk_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox

    class Stream:
        def __init__(self, events):
            self.events = events

        def __aiter__(self):
            return self._gen()

        async def _gen(self):
            for event in self.events:
                yield event

        def close(self):
            return None

    class Client:
        async def start_code_interpreter_session(self, **kwargs):
            return {"sessionId": "fuzz"}

        async def stop_code_interpreter_session(self, **kwargs):
            return {}

        async def invoke_code_interpreter(self, *, name=None, **kwargs):
            if name == "readFiles":
                content = [{"type": "resource", "resource": {"blob": b"data"}}]
                return {"stream": Stream([{"result": {"content": content}}])}
            structured = {"stdout": "ok\n", "stderr": "", "exitCode": 0}
            return {"stream": Stream([{"result": {"content": [], "structuredContent": structured}}])}

    class Context:
        async def __aenter__(self):
            return Client()

        async def __aexit__(self, *exc):
            return None

    class Session:
        def client(self, service_name, **kwargs):
            return Context()

    def live():
        box = BedrockAgentCoreSandbox(additional_packages=None)
        box.aioboto3_session = Session()
        box._client_context, box._client = Context(), Client()
        box._session_id, box._is_started = "fuzz", True
        return box

    box = live()
    doomed = live()  # terminated by its target; later calls start again on the fakes
    cold = BedrockAgentCoreSandbox()
    cold.aioboto3_session = Session()  # never started: its first call starts on the fakes

    yield "BedrockAgentCoreSandbox", BedrockAgentCoreSandbox
    yield "_is_transient_start_error", module._is_transient_start_error
    yield "BedrockAgentCoreSandbox._is_refusal", BedrockAgentCoreSandbox._is_refusal
    yield "BedrockAgentCoreSandbox._close_stream", BedrockAgentCoreSandbox._close_stream
    for name in (
        "execute_code",
        "execute_command",
        "set_timeout",
        "download_file",
        "_write_files",
        "_read_file",
        "_parse_execution_response",
        "_parse_file_response",
        "_extract_image_data",
        "_extract_resource_data",
        "_transport_failure_result",
        "_warn_if_session_outlived_by_install",
        "_ensure_started",
    ):
        yield f"BedrockAgentCoreSandbox.{name}", getattr(box, name)
    yield "BedrockAgentCoreSandbox.terminate", doomed.terminate
    yield "BedrockAgentCoreSandbox._start_session", cold._start_session
    yield "BedrockAgentCoreSandbox.execute_code(cold)", cold.execute_code

"""Fuzz targets of the deprecated Pydantic executor back end.

The instance runs on the stand-in executor of tests/executor (started as the real
command line would be); no network is involved.
"""


def targets():
    import os
    import sys
    import tempfile
    import warnings
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).parents[1] / "executor"))
    from executor_support import write_launcher

    from velk_tools.code_interpreter.code_sandbox import pydantic_executor_sandbox as pes

    pes._MCP_START_TIMEOUT = 5
    launcher = write_launcher(Path(tempfile.mkdtemp(prefix="vfz")))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        sandbox = pes.PydanticExecutorSandbox(mcp_server_path=launcher, env=dict(os.environ))

    yield "PydanticExecutorSandbox", pes.PydanticExecutorSandbox
    yield "CodeExecutionRequest", pes.CodeExecutionRequest
    yield "MCPRequest", pes.MCPRequest
    yield "MCPResponse", pes.MCPResponse
    yield "PydanticExecutorSandbox.execute_code", sandbox.execute_code
    yield "PydanticExecutorSandbox.download_file", sandbox.download_file
    yield "PydanticExecutorSandbox._extract_xml_tag_content", sandbox._extract_xml_tag_content
    yield "PydanticExecutorSandbox._parse_xml_response", sandbox._parse_xml_response
    yield "PydanticExecutorSandbox._get_next_request_id", sandbox._get_next_request_id
    yield "PydanticExecutorSandbox._send_mcp_request", sandbox._send_mcp_request
    yield "PydanticExecutorSandbox._send_initialize_request", sandbox._send_initialize_request
    yield "PydanticExecutorSandbox._prepare_code_with_files", sandbox._prepare_code_with_files
    yield "PydanticExecutorSandbox._run_tool_call", sandbox._run_tool_call
    yield "PydanticExecutorSandbox.terminate", sandbox.terminate

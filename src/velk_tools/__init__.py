"""velk_tools: the tools module for applications built around language models.

Two packages, imported by their own paths (importing this one loads nothing):

- ``velk_tools.code_interpreter``: sandboxes that run code behind one asynchronous
  interface (E2B, OpenSandbox, OpenSandbox Lite, AWS Bedrock AgentCore), their
  template builders, and a code interpreter that drives a sandbox from a language
  model's tool calls.
- ``velk_tools.mcp``: a Model Context Protocol client, with LangChain adapters.
"""

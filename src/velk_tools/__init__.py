"""velk_tools: the tools module for applications built around language models."""

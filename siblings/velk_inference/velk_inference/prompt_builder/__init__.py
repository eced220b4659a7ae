"""Prompt building; see ``velk_inference.prompt_builder.prompt_builder.PromptBuilder``."""

"""A small language-model toolkit: invoker base, prompt builder and schema types."""

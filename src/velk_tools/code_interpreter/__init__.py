"""Components of the code interpreter: sandboxes, templates, errors, masking and tracing."""

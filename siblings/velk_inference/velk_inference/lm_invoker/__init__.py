"""Language-model invokers; the base class is ``velk_inference.lm_invoker.lm_invoker.BaseLMInvoker``."""

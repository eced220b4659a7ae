"""Template builders: the template model and the builder interface.

A template is a ready sandbox image (an E2B template, an OpenSandbox snapshot) that
sandboxes start from, with packages already installed:

- ``TemplateSpec`` describes what to build (its id, base image or Dockerfile,
  packages, size and registry credentials: ``RegistryAuth``, one of ``BasicAuth``,
  ``AwsAuth`` and ``GcpAuth``);
  ``TemplateRef`` names a built template and ``TemplateBuildResult`` /
  ``TemplateBuildStatus`` report a build; ``SandboxProvider`` names the providers.
- ``BaseTemplateBuilder`` is the builder interface: ``is_usable`` checks a template,
  ``build`` builds one and ``ensure`` builds it only when it is not usable yet.

Provider builders are imported by their own module paths (for example
``velk_tools.code_interpreter.code_template.e2b_template_builder``), so importing this
package needs no provider SDK:

- ``velk_tools.code_interpreter.code_template.e2b_template_builder``
  (``E2BTemplateBuilder``)
- ``velk_tools.code_interpreter.code_template.opensandbox_template_builder``
  (``OpenSandboxTemplateBuilder``)
- ``velk_tools.code_interpreter.code_template.bedrock_template_builder``
  (``BedrockTemplateBuilder``, which cannot build)
"""

from velk_tools.code_interpreter.code_template.models import (
    AwsAuth,
    BasicAuth,
    GcpAuth,
    RegistryAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from velk_tools.code_interpreter.code_template.template_builder import BaseTemplateBuilder

__all__ = [
    "AwsAuth",
    "BaseTemplateBuilder",
    "BasicAuth",
    "GcpAuth",
    "RegistryAuth",
    "SandboxProvider",
    "TemplateBuildResult",
    "TemplateBuildStatus",
    "TemplateRef",
    "TemplateSpec",
]

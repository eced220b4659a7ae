"""Template builders: the template model and the builder interface.

Provider builders are imported by their own module paths (for example
``velk_tools.code_interpreter.code_template.e2b_template_builder``), so importing this
package needs no provider SDK.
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

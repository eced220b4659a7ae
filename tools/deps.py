"""Print the PyPI requirements of the named extras and dependency groups of
pyproject.toml (`python tools/deps.py all test build`).

Extras (`[project.optional-dependencies]`) are published with the package;
the development-only dependencies (tests, build tools) live in
`[dependency-groups]`, which no wheel carries."""
import re
import sys
import tomllib

with open("pyproject.toml", "rb") as f:
    pyproject = tomllib.load(f)
project = pyproject["project"]

extras = project.get("optional-dependencies", {})
groups = pyproject.get("dependency-groups", {})


def expand(group, seen):
    if group in extras:
        for req in extras[group]:
            if req.startswith("velk-tools["):
                for g in req[len("velk-tools["):-1].split(","):
                    if g not in seen:
                        seen.add(g)
                        yield from expand(g, seen)
            else:
                yield req
    elif group in groups:
        for req in groups[group]:
            if isinstance(req, dict):  # {include-group = "..."}
                g = req["include-group"]
                if g not in seen:
                    seen.add(g)
                    yield from expand(g, seen)
            else:
                yield req
    else:
        sys.exit(f"tools/deps.py: no extra or dependency group named {group!r} in pyproject.toml")


# The sibling packages come from siblings/ (installed by path), never from an index.
SIBLINGS = ("velk-core", "velk-inference")


def from_index(req):
    name = re.split(r"[<>=!~\[; ]", req, maxsplit=1)[0].strip().lower().replace("_", "-")
    return name not in SIBLINGS


reqs = list(project["dependencies"])
for group in sys.argv[1:]:
    reqs.extend(expand(group, {group}))
print("\n".join(r for r in dict.fromkeys(reqs) if from_index(r)))

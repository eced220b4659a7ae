"""Print the PyPI requirements of the named dependency groups of pyproject.toml."""
import re
import sys
import tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]

extras = project["optional-dependencies"]


def expand(group, seen):
    for req in extras[group]:
        if req.startswith("velk-tools["):
            for g in req[len("velk-tools["):-1].split(","):
                if g not in seen:
                    seen.add(g)
                    yield from expand(g, seen)
        else:
            yield req


# The sibling packages come from siblings/ (installed by path), never from an index.
SIBLINGS = ("velk-core", "velk-inference")


def from_index(req):
    name = re.split(r"[<>=!~\[; ]", req, maxsplit=1)[0].strip().lower().replace("_", "-")
    return name not in SIBLINGS


reqs = list(project["dependencies"])
for group in sys.argv[1:]:
    reqs.extend(expand(group, {group}))
print("\n".join(r for r in dict.fromkeys(reqs) if from_index(r)))

"""Print the PyPI requirements of the named dependency groups of pyproject.toml."""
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


reqs = list(project["dependencies"])
for group in sys.argv[1:]:
    reqs.extend(expand(group, {group}))
print("\n".join(dict.fromkeys(reqs)))

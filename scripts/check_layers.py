#!/usr/bin/env python3
"""Checks that the study library's folders depend only downward.

The folders of src/tessaron follow the data's way through the library; a
file may include headers of its own folder and of the folders before it in
LAYERS, never of a later one. The umbrella header tessaron.hpp at the top
may include anything; no other file may sit at the top. Prints every
offending include and exits 1, or exits 0 when the tree is in order.

Usage: check_layers.py [LIBRARY_FOLDER]   (default: src/tessaron)
"""
import pathlib
import re
import sys

# The one place the order is written down.
LAYERS = ["base", "data", "runs", "pod", "trials", "design", "study", "project", "report"]

TOP_LEVEL_FILES = {"tessaron.hpp", "CMakeLists.txt"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]tessaron/([^">]+)[">]', re.MULTILINE)


def check(root: pathlib.Path) -> list[str]:
    problems = []
    rank = {name: i for i, name in enumerate(LAYERS)}
    for path in sorted(root.rglob("*")):
        if path.is_dir():
            continue
        rel = path.relative_to(root)
        if len(rel.parts) == 1:
            if rel.name not in TOP_LEVEL_FILES:
                problems.append(f"{rel}: files belong in one of the folders {', '.join(LAYERS)}")
            continue
        folder = rel.parts[0]
        if folder not in rank:
            problems.append(f"{rel}: folder '{folder}' is not in the layer order {LAYERS}")
            continue
        if path.suffix not in (".hpp", ".cpp"):
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            parts = target.split("/")
            if len(parts) == 1:
                problems.append(f"{rel}:{line}: includes the umbrella or a top-level header tessaron/{target}")
                continue
            used = parts[0]
            if used not in rank:
                problems.append(f"{rel}:{line}: includes tessaron/{target} from an unknown folder")
            elif rank[used] > rank[folder]:
                problems.append(f"{rel}:{line}: '{folder}' may not include tessaron/{target} "
                                f"('{used}' comes later in {' < '.join(LAYERS)})")
            elif not (root / target).exists() and not target.endswith("version_number.hpp"):
                problems.append(f"{rel}:{line}: includes tessaron/{target}, which does not exist")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src/tessaron")
    if not root.is_dir():
        print(f"check_layers: {root} is not a folder", file=sys.stderr)
        return 2
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) break the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the layer rule: a file includes only from its own room and the rooms below it.

Prints one line per upward include (file, line, include) and exits with 1 when there is
any. Run from anywhere: python3 scripts/check-layers.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys

# Each room with the rooms it may include from, besides itself.
LAYERS = ["platform", "xml", "hosting", "web", "soap", "service"]
BELOW = {room: LAYERS[:i] for i, room in enumerate(LAYERS)}
BELOW["main"] = LAYERS                              # src/main.cpp
BELOW["relay"] = ["platform", "xml", "hosting"]     # the relay program, on hosting
BELOW["compare"] = ["platform", "xml"]              # kivdata-compare: no service layer

# Tests: a layer's tests see that layer and below, and the shared test support.
TEST_ROOMS = {room: BELOW[room] + [room, "support"] for room in LAYERS + ["relay", "compare"]}
TEST_ROOMS["support"] = ["platform", "xml", "hosting", "support"]
TEST_ROOMS["integration"] = ["platform", "xml", "hosting", "relay", "support"]
# Fuzz targets drive each layer from outside, as a program on top does.
TEST_ROOMS["fuzz"] = LAYERS + ["relay", "support", "fuzz"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"(([a-z_]+)/[^"]+)"')


def allowed_rooms(path: pathlib.Path, root: pathlib.Path):
    parts = path.relative_to(root).parts
    if parts[0] == "src":
        if len(parts) == 2:
            return BELOW["main"] + ["main"]
        room = parts[1]
        return BELOW[room] + [room] if room in BELOW else None
    if parts[0] == "tests" and len(parts) > 2:
        return TEST_ROOMS.get(parts[1])
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    problems = []
    for path in sorted(list(root.glob("src/**/*")) + list(root.glob("tests/**/*"))):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rooms = allowed_rooms(path, root)
        if rooms is None:
            problems.append(f"{path.relative_to(root)}: in no known room (add it to {__file__})")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and match.group(2) not in rooms:
                problems.append(f"{path.relative_to(root)}:{number}: includes \"{match.group(1)}\" "
                                f"from above its room (it may include from: {', '.join(rooms)})")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

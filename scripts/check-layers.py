#!/usr/bin/env python3
"""Checks the order of the server's layers: core < script < content < net.

Every source under Source/code/Server/Server may include the headers of its
own folder and of the folders before it, never those after it. net/enet/ is a
leaf: it includes nothing of the server but its own headers, and only net/
includes it. The wiring that owns or commands every component sits in core/
and may include anything: Server (which builds every component), the console
commands of Input, the Server natives and Main.cpp beside the folders.

A class declared ahead (`class Resource;`) is a use of the layer whose header
defines it, as much as an include is. Prints one line per use against the
order and exits 1 when there is any. An argument names another tree to check
(the check's own tests use one).
"""
import pathlib
import re
import sys

# The layers, lowest first; a folder may include its own and those before it.
LAYERS = ["core", "script", "content", "net"]
# A leaf inside a layer: it includes only itself, and only its layer includes it.
LEAVES = {"net/enet": "net"}
# Files that wire the layers together, free to include any of them.
WIRING = {
    "Main.cpp",
    "core/Server.h",
    "core/Server.cpp",
    "core/Input.h",
    "core/Input.cpp",
    "core/ServerNatives.cpp",
}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
# A class named before its header is included is a use of that header's layer too.
DECLARATION = re.compile(r'^(?:class|struct)[ \t]+([A-Za-z_]\w*)[ \t]*;', re.MULTILINE)
DEFINITION = re.compile(r'^(?:class|struct)[ \t]+([A-Za-z_]\w*)\b(?:[^;{]*)\{', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".cpp"}


def unit_of(path):
    """The folder a path (relative to the source root) belongs to: a leaf or a layer, or None."""
    for leaf in LEAVES:
        if path == leaf or path.startswith(leaf + "/"):
            return leaf
    head = path.split("/", 1)[0]
    return head if head in LAYERS else None


def may_include(source, target):
    """Whether a file in unit `source` may include a header in unit `target`."""
    if source == target:
        return True
    if source in LEAVES:
        return False
    if target in LEAVES:
        return LEAVES[target] == source
    if source is None or target is None:
        return False
    return LAYERS.index(target) < LAYERS.index(source)


def sources(root):
    """(name relative to root, text) of every source under root."""
    for path in sorted(root.rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file():
            yield path.relative_to(root).as_posix(), path.read_text(errors="replace")


def defining_headers(files):
    """The header that defines each class at file level, by class name."""
    headers = {}
    for name, text in files:
        if name.endswith(".h"):
            for match in DEFINITION.finditer(text):
                headers.setdefault(match.group(1), name)
    return headers


def violations(root):
    """Yields (file, line, what) for every include or forward declaration against the order under root."""
    files = list(sources(root))
    headers = defining_headers(files)
    for name, text in files:
        if name in WIRING:
            continue
        line_of = lambda match: text.count("\n", 0, match.start()) + 1
        for match in INCLUDE.finditer(text):
            header = match.group(1)
            if "../" in header or not may_include(unit_of(name), unit_of(header)):
                yield name, line_of(match), f'includes "{header}"'
        for match in DECLARATION.finditer(text):
            header = headers.get(match.group(1))
            if header and not may_include(unit_of(name), unit_of(header)):
                yield name, line_of(match), f"declares {match.group(1)} of {header}"


def main(argv):
    default = pathlib.Path(__file__).resolve().parent.parent / "Source/code/Server/Server"
    root = pathlib.Path(argv[1]) if len(argv) > 1 else default
    if not root.is_dir():
        print(f"[layers] no source tree at {root}", file=sys.stderr)
        return 1
    found = list(violations(root))
    for name, line, what in found:
        print(f"[layers] {name}:{line}: {what}, against core < script < content < net (net/enet a leaf)")
    if found:
        print(f"[layers] {len(found)} uses against the order of the layers")
        return 1
    print("[layers] every include follows core < script < content < net")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

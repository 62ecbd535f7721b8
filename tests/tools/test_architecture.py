"""ARCHITECTURE.md names only what exists: every name in backticks is a file
or folder of the checkout (from its root or from the server's source root),
a class, struct or enum that a source defines, or such a class's member
written Class::Member that the class's files hold."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "Source/code/Server/Server"
PAGE = ROOT / "ARCHITECTURE.md"

DEFINITION = re.compile(r"^\s*(?:class|struct|enum(?:\s+class)?)\s+(\w+)\b[^;]*$", re.MULTILINE)


def defined_types():
    """Every type a server source defines, with the files that define it."""
    types = {}
    for path in SOURCE.rglob("*.h"):
        for match in DEFINITION.finditer(path.read_text(errors="replace")):
            types.setdefault(match.group(1), []).append(path)
    return types


def names_in_page():
    text = re.sub(r"```.*?```", "", PAGE.read_text(), flags=re.DOTALL)
    return re.findall(r"`([^`\n]+)`", text)


def resolves(name, types):
    if "/" in name or re.search(r"\.\w+$", name):
        relative = name.rstrip("/")
        return (ROOT / relative).exists() or (SOURCE / relative).exists()
    if "::" in name:
        owner, member = name.split("::", 1)
        files = types.get(owner, [])
        sources = [f for path in files for f in (path, path.with_suffix(".cpp")) if f.exists()]
        return any(re.search(rf"\b{re.escape(member)}\b", f.read_text(errors="replace")) for f in sources)
    return name in types


def test_every_name_exists():
    types = defined_types()
    names = names_in_page()
    assert names, "the page names nothing"
    missing = sorted({name for name in names if not resolves(name, types)})
    assert not missing, f"ARCHITECTURE.md names what the tree does not hold: {missing}"


def test_the_check_sees_a_name_that_does_not_exist():
    types = defined_types()
    for name in ["NoSuchClass", "core/NoSuchFile.cpp", "Server::NoSuchMember", "scripts/absent.sh"]:
        assert not resolves(name, types), name
    for name in ["Server", "core/Server.cpp", "Server::Tick", "scripts/patches/series", "net/enet/"]:
        assert resolves(name, types), name

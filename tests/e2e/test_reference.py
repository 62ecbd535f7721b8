"""The resource authors' reference in docs/ against the real server: every
example it marks as one runs in a resource of its engine and prints what the
reference says it prints, and the natives and Timer functions it documents are
exactly those that scripts find.

An example is a fenced block whose info string is the engine's word followed
by "example" (```lua example, ```js example, ```squirrel example), with
optional words: resource=NAME (default "example"), exports=F,G (the functions
the resource exports, as server exports) and player=NAME (a game client joins
as NAME once the resources run, raises the remote event "hello" and stays
until the server lets it go). Consecutive examples form one group, run
together on one server in their order, and a ```prints block ends the group:
its lines must appear in that order among what the group's resources log
("[Script] <resource>: " taken away), and a line that starts with "[" must
appear as a whole log message. Unless such a line expects one, no engine
error and no failed start may be logged."""
import os
import re
import time

import pytest

from game_client import GameClient, pump
from harness import PATIENCE, REPO, start_resources, stop
from resources import js_resource, lua_resource, nut_resource

DOCS = os.path.join(REPO, "docs")
WRITERS = {"lua": lua_resource, "js": js_resource, "squirrel": nut_resource}
FENCE = re.compile(r"^```([^`]*)$")
FAILURES = re.compile(r"\[(LuaVM|JsVM|SquirrelVM)\] Error|\[ResourceManager\] Failed to (re)?start resource")


def pages():
    return sorted(name for name in os.listdir(DOCS) if name.endswith(".md"))


def blocks(page):
    """The fenced blocks of a page: (line number, info words, text)."""
    found, info, start, body = [], None, 0, []
    with open(os.path.join(DOCS, page)) as f:
        for number, line in enumerate(f, 1):
            fence = FENCE.match(line.rstrip("\n"))
            if info is None and fence:
                info, start, body = fence.group(1).split(), number, []
            elif info is not None and line.rstrip("\n") == "```":
                found.append((start, info, "".join(body)))
                info = None
            elif info is not None:
                body.append(line)
    assert info is None, f"{page}:{start}: a code block is not closed"
    return found


class Example:
    def __init__(self, page, line, engine, words, source):
        self.where = f"{page}:{line}"
        self.engine = engine
        self.source = source
        options = dict(word.split("=", 1) for word in words)
        self.resource = options.pop("resource", "example")
        self.exports = [name for name in options.pop("exports", "").split(",") if name]
        self.player = options.pop("player", None)
        assert not options, f"{self.where}: unknown example words {sorted(options)}"


def example_groups():
    """Every group of examples with the lines it prints, named by where it starts."""
    groups = []
    for page in pages():
        pending = []
        for line, info, text in blocks(page):
            if len(info) >= 2 and info[1] == "example":
                assert info[0] in WRITERS, f"{page}:{line}: no engine is called {info[0]}"
                pending.append(Example(page, line, info[0], info[2:], text))
            elif info == ["prints"]:
                assert pending, f"{page}:{line}: a prints block follows no example"
                groups.append(pytest.param(pending, text.splitlines(), id=pending[0].where))
                pending = []
        assert not pending, f"{pending[0].where}: an example without a prints block after it"
    return groups


def wait_line(server, clients, matches, start, what, timeout=PATIENCE):
    """The index of the first line from `start` on that `matches`, servicing
    the game clients meanwhile."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for index in range(start, len(server.lines)):
            if matches(server.lines[index]):
                return index
        if server.proc.poll() is not None:
            break
        pump(clients, 0.02)
    raise AssertionError(f"no {what}; output:\n" + "\n".join(server.lines[-40:]))


def message(line):
    """A log line without its time stamp."""
    return line.split("] ", 1)[1] if line.startswith("[") and "] " in line else line


def test_the_examples_cover_every_engine():
    engines = {example.engine for group in example_groups() for example in group.values[0]}
    assert engines == set(WRITERS)


@pytest.mark.parametrize("examples, expected", example_groups())
def test_example_prints_what_the_reference_says(servers, examples, expected):
    folder = servers.folder()
    names = [example.resource for example in examples]
    assert len(set(names)) == len(names), f"{examples[0].where}: two examples with one resource name"
    for example in examples:
        WRITERS[example.engine](folder, example.resource, example.source,
                                exports=[(name, "server") for name in example.exports])
    server = start_resources(servers, folder, names)
    for name in names:
        started, failed = f"[ResourceManager] Started resource {name}.", f"Failed to start resource {name} ("
        index = wait_line(server, [], lambda line: line.endswith(started) or failed in line, 0, f"start of {name}")
        assert server.lines[index].endswith(started) or any(failed in text for text in expected), \
            "\n".join(server.lines[-40:])

    clients = []
    player = next((example.player for example in examples if example.player), None)
    if player:
        client = GameClient(server_port(folder))
        client.welcome()
        client.join(player)
        client.trigger("hello")
        clients.append(client)

    prefixes = tuple(f"[Script] {name}: " for name in names)
    position = 0
    for text in expected:
        def matches(line, text=text):
            logged = message(line)
            if text.startswith("["):
                return logged == text
            return any(logged.startswith(prefix) and logged[len(prefix):] == text for prefix in prefixes)
        position = wait_line(server, clients, matches, position, f"line {text!r} (in order)") + 1

    server.send("stop\n")
    wait_line(server, clients, lambda line: "[Server] Stopped server." in line, position, "stop")
    if not any(text.startswith("[") for text in expected):
        failures = [line for line in server.lines if FAILURES.search(line)]
        assert not failures, "\n".join(failures)


def server_port(folder):
    text = open(os.path.join(folder, "settings.xml")).read()
    return int(re.search(r"<port>(\d+)</port>", text).group(1))


# What a Lua resource finds among its globals besides the natives: Lua's own
# libraries and the prelude's globals.
LUA_OWN = {"_G", "string", "table", "math", "debug", "utf8", "os", "io", "Exports", "exports"}
# The functions that scripts find in every table of natives and in Timer,
# one line per table; the Lua prelude keeps its timers in Timer._registry.
LISTING = """
local own = {}
for name in ('OWN'):gmatch('%S+') do own[name] = true end
local namespaces = {}
for name, value in pairs(_G) do
  if type(value) == 'table' and not own[name] then namespaces[#namespaces + 1] = name end
end
table.sort(namespaces)
for _, name in ipairs(namespaces) do
  local functions = {}
  for key, value in pairs(_G[name]) do
    if type(value) == 'function' then functions[#functions + 1] = key end
  end
  table.sort(functions)
  Console.Log('table ' .. name .. ' ' .. table.concat(functions, ' '))
end
Console.Log('listed')
"""
DOCUMENTED = re.compile(r"^### `([A-Z]\w*)\.([A-Z]\w*)\(", re.M)


def documented():
    """Namespace to the set of its functions, from the headings of the reference."""
    found = {}
    for page in pages():
        with open(os.path.join(DOCS, page)) as f:
            for namespace, function in DOCUMENTED.findall(f.read()):
                assert function not in found.setdefault(namespace, set()), f"{namespace}.{function} twice"
                found[namespace].add(function)
    return found


def test_the_reference_documents_every_native_and_timer_function_and_no_other(servers):
    folder = servers.folder()
    lua_resource(folder, "listing", LISTING.replace("OWN", " ".join(sorted(LUA_OWN))))
    # The other two engines bind the same natives; their Timer is their own.
    js_resource(folder, "jslisting", "console.log('timer ' + Object.keys(Timer).sort().join(' '));")
    nut_resource(folder, "sqlisting", """
local names = [];
foreach (key, value in Timer) if (typeof value == "function") names.append(key);
names.sort();
local text = "";
foreach (name in names) text += " " + name;
Console.Log("timer" + text);
""")
    server = start_resources(servers, folder, ["listing", "jslisting", "sqlisting"])
    server.wait_for("[Script] listing: listed")
    server.wait_for("[Script] sqlisting: timer")
    server.wait_for("[Script] jslisting: timer")
    found = {}
    for line in server.messages():
        if line.startswith("[Script] listing: table "):
            name, *functions = line.split(" ")[3:]
            found[name] = set(functions)
    assert documented() == found
    for engine in ("jslisting", "sqlisting"):
        line = next(m for m in server.messages() if m.startswith(f"[Script] {engine}: timer"))
        assert set(line.split(" ")[3:]) == found["Timer"], engine

    # Any native the prose or an example names is one that scripts find.
    mentioned = re.compile(r"\b(" + "|".join(sorted(found)) + r")\.([A-Z]\w*)")
    for page in pages():
        with open(os.path.join(DOCS, page)) as f:
            for number, line in enumerate(f, 1):
                for namespace, function in mentioned.findall(line):
                    assert function in found[namespace], f"{page}:{number}: {namespace}.{function}"
    stop(server)


def anchors(page):
    """The anchors of a page's headings, made as the Markdown renderers make them."""
    made = {}
    with open(os.path.join(DOCS, page)) as f:
        in_code = False
        for line in f:
            if line.startswith("```"):
                in_code = not in_code
            elif not in_code and line.startswith("#"):
                slug = re.sub(r"[^\w\- ]", "", line.lstrip("#").strip().lower()).replace(" ", "-")
                made[slug] = made.get(slug, -1) + 1
                if made[slug]:
                    made[f"{slug}-{made[slug]}"] = 0
    return set(made)


def test_the_links_of_the_reference_lead_to_its_pages_and_headings():
    link = re.compile(r"\]\(([\w.-]*\.md)?(?:#([\w-]+))?\)")
    for page in pages():
        with open(os.path.join(DOCS, page)) as f:
            for number, line in enumerate(f, 1):
                for target, anchor in link.findall(line):
                    target = target or page
                    assert target in pages(), f"{page}:{number}: no page {target}"
                    assert not anchor or anchor in anchors(target), f"{page}:{number}: no heading #{anchor} in {target}"

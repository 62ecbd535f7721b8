"""The resource authors' reference in docs/ against the real server: every
example it marks as one runs in a resource of its engine and prints what the
reference says it prints; every native and Timer function that scripts find
has an entry with an example in each of the three languages, and no entry
names another; the links lead to pages and headings that exist.

An example is a fenced block whose info string is the engine's word followed
by "example" (```lua example, ```js example, ```squirrel example), with
optional words: resource=NAME (default the engine's word: "lua", "js" or
"squirrel"), exports=F,G (the functions the resource exports, as server
exports), player=NAME (a game client joins as NAME once the resources run,
raises the remote event "hello" and stays until the server lets it go or the
group ends) and alone (the group needs a server of its own: it stops or
restarts the server, or keeps a resource from stopping) and idle (the
resource is written but not started: the group's other examples start it).
Consecutive examples
form one group, run together in their order, and a ```prints block ends the
group: its lines must appear among what the group's resources log
("[Script] <resource>: " taken away), each resource's lines in their order;
a line that starts with "[" must appear as a whole log message, after the
line above it and before the line below it. Unless such a line expects one, no engine
error and no failed start may be logged.

The groups of a page that are not alone run one after another on one server
of the page: each group's resources are started from the console, and
stopped from it once the group printed what it should, so that a page costs
one server start however many examples it holds."""
import contextlib
import os
import re
import time

import enet
import pytest

from game_client import GameClient, pump
from harness import PATIENCE, REPO, start_resources, stop
from resources import js_resource, lua_resource, nut_resource

DOCS = os.path.join(REPO, "docs")
WRITERS = {"lua": lua_resource, "js": js_resource, "squirrel": nut_resource}
FENCE = re.compile(r"^```([^`]*)$")
FAILURES = re.compile(r"\[(LuaVM|JsVM|SquirrelVM)\] Error|\[ResourceManager\] Failed to (re)?start resource")
# A whole line of the log, as a prints block quotes it: "[Source] text".
LOG_LINE = re.compile(r"^\[[\w:]+\] ")
HEADING = re.compile(r"^(#+) ")
# The heading of a native's entry: "### `Namespace.Function(...".
ENTRY = re.compile(r"^### `([A-Z]\w*)\.([A-Z]\w*)\(")


def pages():
    return sorted(name for name in os.listdir(DOCS) if name.endswith(".md"))


def page_lines(page):
    with open(os.path.join(DOCS, page)) as f:
        return f.read().splitlines()


def blocks(page):
    """The fenced blocks of a page: (line number, info words, text)."""
    found, info, start, body = [], None, 0, []
    for number, line in enumerate(page_lines(page), 1):
        fence = FENCE.match(line)
        if info is None and fence:
            info, start, body = fence.group(1).split(), number, []
        elif info is not None and line == "```":
            found.append((start, info, "".join(text + "\n" for text in body)))
            info = None
        elif info is not None:
            body.append(line)
    assert info is None, f"{page}:{start}: a code block is not closed"
    return found


def headings(page):
    """The headings outside code blocks: (line number, level, text)."""
    found, in_code = [], False
    for number, line in enumerate(page_lines(page), 1):
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and HEADING.match(line):
            found.append((number, len(HEADING.match(line).group(1)), line))
    return found


class Example:
    def __init__(self, page, line, engine, words, source):
        self.where = f"{page}:{line}"
        self.line = line
        self.engine = engine
        self.source = source
        self.alone = "alone" in words
        self.idle = "idle" in words
        options = dict(word.split("=", 1) for word in words if word not in ("alone", "idle"))
        self.resource = options.pop("resource", engine)
        self.exports = [name for name in options.pop("exports", "").split(",") if name]
        self.player = options.pop("player", None)
        assert not options, f"{self.where}: unknown example words {sorted(options)}"

    def write(self, folder):
        WRITERS[self.engine](folder, self.resource, self.source,
                             exports=[(name, "server") for name in self.exports])


class Group:
    """Consecutive examples and the lines they print together."""

    def __init__(self, examples, expected, line=0):
        self.examples = examples
        self.line = line
        self.expected = expected
        self.where = examples[0].where
        self.names = [example.resource for example in examples]
        # The resources that the test starts; the idle ones wait for the others to start them.
        self.started = [example.resource for example in examples if not example.idle]
        self.player = next((example.player for example in examples if example.player), None)
        self.alone = any(example.alone for example in examples)
        assert len(set(self.names)) == len(self.names), f"{self.where}: two examples with one resource name"
        for text in expected:
            assert not text.startswith("[") or LOG_LINE.match(text), \
                f"{self.where}: {text!r} starts with '[' but is no line of the log"


def examples_of(page):
    found = []
    for line, info, text in blocks(page):
        if len(info) >= 2 and info[1] == "example":
            assert info[0] in WRITERS, f"{page}:{line}: no engine is called {info[0]}"
            found.append(Example(page, line, info[0], info[2:], text))
    return found


def groups_of(page):
    """The groups of examples of a page, in their order."""
    groups, pending = [], []
    for line, info, text in blocks(page):
        if len(info) >= 2 and info[1] == "example":
            pending.append(Example(page, line, info[0], info[2:], text))
        elif info == ["prints"]:
            assert pending, f"{page}:{line}: a prints block follows no example"
            groups.append(Group(pending, text.splitlines(), line))
            pending = []
    assert not pending, f"{pending[0].where}: an example without a prints block after it"
    return groups


def wait_line(server, clients, matches, start, what, timeout=PATIENCE):
    """The index of the first line from `start` on that `matches` (called
    with the line and its index), servicing the game clients meanwhile."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for index in range(start, len(server.lines)):
            if matches(server.lines[index], index):
                return index
        if server.proc.poll() is not None and not server._reader.is_alive():
            break
        pump(clients, 0.02)
    raise AssertionError(f"no {what}; output:\n" + "\n".join(server.lines[-40:]))


def message(line):
    """A log line without its time stamp."""
    return line.split("] ", 1)[1] if line.startswith("[") and "] " in line else line


def server_port(folder):
    text = open(os.path.join(folder, "settings.xml")).read()
    return int(re.search(r"<port>(\d+)</port>", text).group(1))


def run_group(server, folder, group, start):
    """Waits for the group's resources to start from line `start` on, lets its
    player join, and checks what the group prints; returns the game clients
    and the index after the last printed line."""
    for name in group.started:
        started, failed = f"[ResourceManager] Started resource {name}.", f"Failed to start resource {name} ("
        index = wait_line(server, [], lambda line, _: line.endswith(started) or failed in line, start,
                          f"start of {name} ({group.where})")
        assert server.lines[index].endswith(started) or any(failed in text for text in group.expected), \
            f"{group.where}:\n" + "\n".join(server.lines[-40:])

    clients = []
    if group.player:
        client = GameClient(server_port(folder))
        client.welcome()
        client.join(group.player)
        client.trigger("hello")
        clients.append(client)

    # Each resource's lines come in their order; a whole log line comes after
    # the line above it, and the line below it after it.
    after = {name: start for name in group.names}
    previous, floor = start - 1, start
    for text in group.expected:
        if text.startswith("["):
            previous = wait_line(server, clients, lambda line, index, text=text: message(line) == text,
                                 previous + 1, f"line {text!r} (in order, {group.where})")
            floor = previous + 1
            continue
        owners = {f"[Script] {name}: {text}": name for name in group.names}
        previous = wait_line(server, clients, lambda line, index: message(line) in owners
                             and index >= after[owners[message(line)]],
                             floor, f"line {text!r} (in order, {group.where})")
        after[owners[message(server.lines[previous])]] = previous + 1
        floor = start
    return clients, max([previous + 1, *after.values()])


def check_no_failures(server, group, start, end):
    if not any(text.startswith("[") for text in group.expected):
        failures = [line for line in server.lines[start:end] if FAILURES.search(line)]
        assert not failures, f"{group.where}:\n" + "\n".join(failures)


def alone_groups():
    return [pytest.param(group, id=group.where) for page in pages() for group in groups_of(page) if group.alone]


def shared_pages():
    return [page for page in pages() if any(not group.alone for group in groups_of(page))]


def test_the_examples_cover_every_engine():
    engines = {example.engine for page in pages() for example in examples_of(page)}
    assert engines == set(WRITERS)


@pytest.mark.parametrize("group", alone_groups())
def test_an_example_with_a_server_of_its_own_prints_what_the_reference_says(servers, group):
    folder = servers.folder()
    for example in group.examples:
        example.write(folder)
    server = start_resources(servers, folder, group.started)
    clients, position = run_group(server, folder, group, 0)
    # An example that stopped the server leaves no one to read the command.
    with contextlib.suppress(BrokenPipeError):
        server.send("stop\n")
    assert server.wait_exit() == 0
    check_no_failures(server, group, 0, len(server.lines))


def stop_group(server, clients, group, start, position):
    """Lets the group's player go and stops its resources from the console;
    returns the index after the last line of it."""
    for client in clients:
        if not client.of_type(enet.EVENT_TYPE_DISCONNECT):
            client.leave()
        position = wait_line(server, [], lambda line, _: "[Network] Client " in line and ") disconnected." in line,
                             start, f"the player's leave ({group.where})")
    sent = len(server.lines)
    for name in reversed(group.names):
        server.send(f"resstop {name}\n")
    for name in reversed(group.names):
        ends = (f"[ResourceManager] Stopped resource {name}.",
                f"[ResourceManager] Failed to stop resource {name} (not running).")
        position = max(position, wait_line(server, [], lambda line, _: line.endswith(ends), sent,
                                           f"stop of {name} ({group.where})") + 1)
    return position


@pytest.mark.parametrize("page", shared_pages())
def test_the_examples_of_a_page_print_what_the_reference_says(servers, page):
    folder = servers.folder()
    server = start_resources(servers, folder, [])
    server.wait_for("[ResourceManager] Start 0 resources.")
    for group in groups_of(page):
        if group.alone:
            continue
        start = len(server.lines)
        for example in group.examples:
            example.write(folder)
        server.send("".join(f"resstart {name}\n" for name in group.started))
        clients, position = run_group(server, folder, group, start)
        end = stop_group(server, clients, group, start, position)
        check_no_failures(server, group, start, end)
    stop(server)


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


def entries():
    """Each native's entry: (namespace, function) to (page, first line, last
    line), an entry reaching to the next heading of its level or above."""
    found = {}
    for page in pages():
        marks = headings(page)
        for index, (number, level, text) in enumerate(marks):
            entry = ENTRY.match(text)
            if not entry:
                continue
            key = entry.groups()
            assert key not in found, f"{page}:{number}: {key[0]}.{key[1]} has a second entry"
            end = next((later for later, deeper, _ in marks[index + 1:] if deeper <= level), len(page_lines(page)) + 1)
            found[key] = (page, number, end - 1)
    return found


def listed_natives(servers):
    """Namespace to the set of its functions, as scripts find them; the other
    two engines bind the same natives, and their Timer must match Lua's."""
    folder = servers.folder()
    lua_resource(folder, "listing", LISTING.replace("OWN", " ".join(sorted(LUA_OWN))))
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
    for engine in ("jslisting", "sqlisting"):
        line = next(m for m in server.messages() if m.startswith(f"[Script] {engine}: timer"))
        assert set(line.split(" ")[3:]) == found["Timer"], engine
    stop(server)
    return found


def test_every_native_has_an_entry_with_an_example_in_each_language_and_no_entry_names_another(servers):
    found = listed_natives(servers)
    natives = {(namespace, function) for namespace, functions in found.items() for function in functions}
    documented = entries()
    assert sorted(natives - set(documented)) == [], "natives without an entry"
    assert sorted(set(documented) - natives) == [], "entries of no native"

    examples = [example for page in pages() for example in examples_of(page)]
    lacking = []
    for (namespace, function), (page, first, last) in sorted(documented.items()):
        call = re.compile(rf"\b{namespace}\.{function}\b")
        inside = [example for example in examples if example.where.startswith(page + ":")
                  and first < example.line <= last and call.search(example.source)]
        missing = set(WRITERS) - {example.engine for example in inside}
        if missing:
            lacking.append(f"{page}:{first}: {namespace}.{function} has no example in {', '.join(sorted(missing))}")
    assert not lacking, "\n".join(lacking)

    # The index of the reference lists every entry once, alphabetically, with a link to it.
    index = re.findall(r"^- \[`([A-Z]\w*)\.([A-Z]\w*)\(.*`\]\(([\w.-]+\.md)#", "\n".join(page_lines("README.md")), re.M)
    names = [f"{namespace}.{function}" for namespace, function, _ in index]
    assert names == sorted((f"{n}.{f}" for n, f in documented), key=str.lower), "the index of README.md"
    assert all(documented[(n, f)][0] == target for n, f, target in index), "an index link to another page"

    # Any native the prose or an example names is one that scripts find.
    mentioned = re.compile(r"\b(" + "|".join(sorted(found)) + r")\.([A-Z]\w*)")
    for page in pages():
        for number, line in enumerate(page_lines(page), 1):
            for namespace, function in mentioned.findall(line):
                assert function in found[namespace], f"{page}:{number}: {namespace}.{function}"


def anchors(page):
    """The anchors of a page's headings, made as the Markdown renderers make them."""
    made = {}
    for _, _, line in headings(page):
        slug = re.sub(r"[^\w\- ]", "", line.lstrip("#").strip().lower()).replace(" ", "-")
        made[slug] = made.get(slug, -1) + 1
        if made[slug]:
            made[f"{slug}-{made[slug]}"] = 0
    return set(made)


def test_the_links_of_the_reference_lead_to_its_pages_and_headings():
    link = re.compile(r"\]\(([\w.-]*\.md)?(?:#([\w-]+))?\)")
    for page in pages():
        for number, line in enumerate(page_lines(page), 1):
            for target, anchor in link.findall(line):
                target = target or page
                assert target in pages(), f"{page}:{number}: no page {target}"
                assert not anchor or anchor in anchors(target), f"{page}:{number}: no heading #{anchor} in {target}"


SOURCES = os.path.join(REPO, "Source", "code", "Server", "Server")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
PLACEHOLDER = re.compile(r"\{[^}]*\}|%l?[ds]")


def logged_texts():
    """The patterns of the lines that the server's sources write: the lines
    of their string literals, each formatting placeholder standing for any
    text."""
    patterns = set()
    for folder, _, files in os.walk(SOURCES):
        for name in files:
            if name.endswith((".cpp", ".h", ".lua", ".js", ".nut")):
                with open(os.path.join(folder, name), errors="replace") as f:
                    # A line of the log is a line of a literal.
                    for literal in LITERAL.findall(f.read()):
                        for line in literal.replace('\\"', '"').split("\\n"):
                            if len(line) >= 8:
                                parts = PLACEHOLDER.split(line)
                                patterns.add(re.compile(".+".join(re.escape(part) for part in parts)))
    return patterns


def test_every_text_of_the_errors_page_is_one_the_server_logs():
    """An entry's text is shown in a line that its example printed (and the
    examples' test saw logged), or is written by the server's sources; so is
    every log line that the page's prose quotes, with <...> for any text."""
    page = "errors.md"
    marks = headings(page)
    groups = groups_of(page)
    patterns = logged_texts()

    def in_sources(text):
        return any(pattern.fullmatch(text) for pattern in patterns)

    entries_checked = 0
    for index, (number, level, line) in enumerate(marks):
        entry = re.fullmatch(r"### `(.+)`", line)
        if not entry:
            continue
        text = entry.group(1)
        end = next((later for later, deeper, _ in marks[index + 1:] if deeper <= level), 10 ** 9)
        printed = [printed for group in groups if number < group.line < end for printed in group.expected]
        assert any(text in printed for printed in printed) or in_sources(text), \
            f"{page}:{number}: {text!r} is neither printed by the entry's example nor written by the server"
        entries_checked += 1
    assert entries_checked, "the errors page has no entries"

    quoted = re.compile(r"`(\[[\w:]+\] [^`]+)`")
    prose = " ".join(line for number, line in enumerate(page_lines(page), 1)
                     if not any(start <= number <= start + text.count("\n") + 1 for start, _, text in blocks(page)))
    for text in quoted.findall(prose):
        sample = re.sub(r"<[^>]+>", "x", text)
        assert in_sources(sample) or any(sample == printed for group in groups for printed in group.expected), \
            f"{page}: the quoted {text!r} is written nowhere"


def test_the_readme_settings_skeleton_starts_its_resource_without_the_master_list(servers):
    """The owner's first settings.xml, taken from the README with the tests'
    ports: the server reads it, starts the resource it names, and never
    announces itself."""
    readme = open(os.path.join(REPO, "README.md")).read()
    section = readme.split("## Settings (`settings.xml`)", 1)[1].split("\n## ", 1)[0]
    skeleton = re.search(r"```xml\n(.*?)```", section, re.S).group(1)
    assert "<listed>false</listed>" in skeleton
    defaults = servers.default_settings()
    for key in ("port", "relayport"):
        skeleton = re.sub(rf"<{key}>\d+</{key}>", f"<{key}>{defaults[key]}</{key}>", skeleton)
    resource = re.search(r"<resource>(\w+)</resource>", skeleton).group(1)
    folder = servers.folder()
    lua_resource(folder, resource, 'Console.Log("Hello from " .. Resource.GetCurrentName() .. " on " .. Server.GetName())')
    server = servers.start(settings_text=skeleton.replace("<settings>", "<settings>\n    <loglevel>0</loglevel>"),
                           folder=folder)
    hostname = re.search(r"<hostname>(.*)</hostname>", skeleton).group(1)
    server.wait_for(f"[Script] {resource}: Hello from {resource} on {hostname}")
    stop(server)
    assert not any(line.startswith("[MasterList]") for line in server.messages()), "the server announced itself"
    assert not any("[Settings] Setting" in line and "doesn't exist" in line for line in server.messages())

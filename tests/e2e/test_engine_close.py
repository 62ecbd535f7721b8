"""Engines that close cleanly. From the moment a resource's engine starts
closing (a Lua finaliser, a JavaScript FinalizationRegistry callback), every
native refuses, at a stop, a restart and a server stop; a JavaScript runtime
is freed whole whatever its scripts left registered; the deepest values and
texts a Squirrel script can make are dropped, collected and refused without C
recursion.
Real resources on a real server."""
import re

import pytest

from harness import resident_kib, script_line, script_lines, start_resources, stop
from resources import js_resource, lua_resource, nut_resource

# What a Lua resource finds among its globals besides the natives: Lua's own
# libraries and the prelude's globals.
LUA_OWN = {"_G", "string", "table", "math", "debug", "utf8", "os", "io", "Exports", "exports", "Timer"}
LISTING = """
local own = {}
for name in ('OWN'):gmatch('%S+') do own[name] = true end
for space, functions in pairs(_G) do
  if type(functions) == 'table' and not own[space] then
    for name, value in pairs(functions) do
      if type(value) == 'function' then Console.Log('native ' .. space .. '.' .. name) end
    end
  end
end
Console.Log('listed')
"""


def registry_natives(servers):
    """Every native that scripts find, as "Namespace.Function", from a real
    server: the engines bind the whole native registry."""
    folder = servers.folder()
    lua_resource(folder, "listing", LISTING.replace("OWN", " ".join(sorted(LUA_OWN))))
    server = start_resources(servers, folder, ["listing"])
    server.wait_for(script_line("listing", "listed"))
    prefix = script_line("listing", "native ")
    natives = sorted(line[len(prefix):] for line in server.messages() if line.startswith(prefix))
    stop(server)
    assert "Thread.Create" in natives and "Events.CallRemote" in natives
    return natives


# Each native is called with each of these argument lists: enough to reach
# the body of every native that takes a name, an id, a count or a callback.
LUA_PATTERNS = "{{}, {noop}, {1, noop}, {'x', noop}, {'x', 'y', noop}, {1, 2, noop}, {1, 'x', noop}}"
LUA_CLOSER = """
local natives = {NATIVES}
local function noop() end
local patterns = PATTERNS
local function closing()
  local ran, refused = {}, 0
  for _, name in ipairs(natives) do
    local space, function_name = name:match('(%w+)%.(%w+)')
    for _, arguments in ipairs(patterns) do
      if pcall(_G[space][function_name], table.unpack(arguments)) then ran[#ran + 1] = name
      else refused = refused + 1 end
    end
  end
  -- The prelude's timers make threads through the natives.
  pcall(Timer.SetTimeout, 10, noop)
  pcall(Timer.SetInterval, 10, noop)
  error('closing: refused ' .. refused .. ' ran [' .. table.concat(ran, ' ') .. ']', 0)
end
kept = setmetatable({}, {__gc = closing})
Console.Log('armed')
"""

# JavaScript: one registry whose callback is script code calling every native,
# and one registry per native whose callback is the native itself; each
# target is held by a global, so it becomes garbage as the runtime closes.
JS_CLOSER = """
const natives = [NATIVES];
const noop = () => {};
const patterns = [[], [noop], [1, noop], ['x', noop], ['x', 'y', noop], [1, 2, noop], [1, 'x', noop]];
const lookup = (name) => { const [space, fn] = name.split('.'); return globalThis[space][fn]; };
globalThis.targets = [];
const everyNative = new FinalizationRegistry(() => {
  for (const name of natives)
    for (const args of patterns)
      try { lookup(name)(...args); Console.Log('ran ' + name); } catch (e) {}
  Timer.SetTimeout(noop, 10);
});
const first = {};
globalThis.targets.push(first);
everyNative.register(first, 0);
globalThis.registries = natives.map((name) => {
  const registry = new FinalizationRegistry(lookup(name));
  const target = {};
  globalThis.targets.push(target);
  registry.register(target, noop);
  return registry;
});
Console.Log('armed');
"""

CLOSERS = {
    "lua": (lua_resource, LUA_CLOSER.replace("PATTERNS", LUA_PATTERNS),
            lambda natives: ", ".join(f"'{name}'" for name in natives)),
    "javascript": (js_resource, JS_CLOSER, lambda natives: ", ".join(f"'{name}'" for name in natives)),
}
LUA_REPORT = re.compile(r"closing: refused (\d+) ran \[(.*)\]")


def lua_reports(server):
    return [LUA_REPORT.search(line).groups() for line in server.messages() if LUA_REPORT.search(line)]


@pytest.mark.hostile
@pytest.mark.parametrize("engine", list(CLOSERS))
def test_every_native_refuses_a_closing_engine_at_stop_restart_and_server_stop(servers, engine):
    natives = registry_natives(servers)
    make, source, listed = CLOSERS[engine]
    folder = servers.folder()
    make(folder, "closer", source.replace("NATIVES", listed(natives)))
    server = start_resources(servers, folder, ["closer"])
    server.wait_for(script_line("closer", "armed"))

    # A stop, a start, a restart, and the server's own stop: four closings.
    server.send("resstop closer\n")
    server.wait_for("[ResourceManager] Stopped resource closer.")
    server.send("resstart closer\n")
    armed = server.wait_for(script_line("closer", "armed"))
    server.send("resrestart closer\n")
    server.wait_for(script_line("closer", "armed"), start=armed + 1)
    stop(server)

    assert not any(line.startswith(script_line("closer", "ran ")) for line in server.messages())
    if engine == "lua":
        patterns = LUA_PATTERNS.count("{") - 1
        assert lua_reports(server) == [(str(len(natives) * patterns), "")] * 3


@pytest.mark.hostile
def test_a_lua_finaliser_that_makes_threads_at_every_closing_leaves_the_server_running(servers):
    folder = servers.folder()
    lua_resource(folder, "threads", """
local function make()
  pcall(Thread.Create, function() Console.Log('thread ran') end)
  pcall(Timer.SetTimeout, 1, function() Console.Log('timer ran') end)
end
for i = 1, 100 do setmetatable({}, {__gc = make}) end
kept = setmetatable({}, {__gc = make})
Console.Log('armed')
""")
    server = start_resources(servers, folder, ["threads"])
    armed = server.wait_for(script_line("threads", "armed"))
    for _ in range(5):
        server.send("resrestart threads\n")
        armed = server.wait_for(script_line("threads", "armed"), start=armed + 1)
    stop(server)
    assert not server.has("thread ran") and not server.has("timer ran")


# A 50 MiB array in a global and a registry whose target is already garbage:
# the registration alone once kept the runtime from being freed.
JS_HOLDER = """
globalThis.big = new Uint8Array(50 * 1024 * 1024).fill(7);
globalThis.registry = new FinalizationRegistry(() => {});
registry.register({}, 1);
globalThis.weak = new WeakRef(big);
Console.Log('holding ' + big.length);
"""


@pytest.mark.hostile
def test_a_javascript_runtime_with_a_registry_is_freed_whole_at_every_restart(servers):
    folder = servers.folder()
    js_resource(folder, "holder", JS_HOLDER)
    server = start_resources(servers, folder, ["holder"])
    line = server.wait_for(script_line("holder", "holding"))
    resident = []
    for _ in range(20):
        server.send("resrestart holder\n")
        line = server.wait_for(script_line("holder", "holding"), start=line + 1)
        resident.append(resident_kib(server.proc.pid))
    stop(server)
    assert not server.has("are still referenced")
    # Ten more runtimes of 50 MiB each would be 500 MiB.
    assert resident[-1] - resident[9] < 50 * 1024, resident


# Programs nested far beyond any bound, each refused with a script error:
# the compiler recurses once per level.
DEEP = 20_000
NESTED_TEXTS = {
    "parentheses": "return " + "(" * DEEP + "1" + ")" * DEEP,
    "operators": "return 1" + " && 1" * DEEP,
    "unary": "return " + "!" * DEEP + "1",
    "blocks": "{" * DEEP + "}" * DEEP,
    "tables": "return " + "{a = " * DEEP + "1" + "}" * DEEP,
    "functions": "return " + "function() { return " * 2_000 + "1" + "; }" * 2_000,
}
# Regular expressions, each with a text to match: a long plain pattern
# compiles and matches, the deep ones are refused.
PATTERNS = {
    "long": ("a" * 100_000, "b"),
    "groups": ("(" * 100_000 + "a" + ")" * 100_000, "a"),
    "alternatives": ("a|" * 100_000 + "b", "b"),
    "repeats": ("a+" * 50_000 + "b", "a" * 50_000),
}


@pytest.mark.hostile
def test_deeply_nested_squirrel_texts_are_script_errors(servers):
    folder = servers.folder()
    checks = "".join(
        f'try {{ compilestring("{text}"); Console.Log("compiled {name}"); }}\n'
        f'catch (e) {{ Console.Log("refused {name}: " + e); }}\n'
        for name, text in NESTED_TEXTS.items())
    checks += "".join(
        f'try {{ Console.Log("regexp {name} " + regexp("{pattern}").match("{subject}")); }}\n'
        f'catch (e) {{ Console.Log("regexp refused {name}: " + e); }}\n'
        for name, (pattern, subject) in PATTERNS.items())
    nut_resource(folder, "texts", checks + """
foreach (start in [-1, 4, 1000000]) {
  try { regexp("a").search("abc", start); Console.Log("searched from " + start); }
  catch (e) { Console.Log("search refused " + start + ": " + e); }
}
Console.Log("went on");
""")
    # The same depth in a resource's own script fails its start alone.
    nut_resource(folder, "deepfile", "local x = " + "(" * DEEP + "1" + ")" * DEEP + ";\n")
    server = start_resources(servers, folder, ["texts", "deepfile"])
    server.wait_for(script_line("texts", "went on"))
    server.wait_for("[ResourceManager] Failed to start resource deepfile")
    lines = script_lines(server, "texts")
    # Chained operators and nested tables meet the compiler's bound of
    # registers first; the rest meet the bound of nesting.
    for name in NESTED_TEXTS:
        refusal = next(line for line in lines if line.startswith(f"refused {name}: "))
        if name not in ("operators", "tables"):
            assert refusal.endswith("statements or expressions nested too deeply"), refusal
    assert "regexp long false" in lines
    for name, error in (("groups", "groups nested too deeply"), ("alternatives", "the match recurses too deeply"),
                        ("repeats", "the match recurses too deeply")):
        assert f"regexp refused {name}: {error}" in lines, name
    for start in (-1, 4, 1000000):
        assert f"search refused {start}: invalid starting position" in lines
    stop(server)


# How each kind of value nests, from what it starts as, and how often.
NESTED_VALUES = {
    "arrays": ("[]", "a = [a];", 300_000),
    "tables": ("{}", "a = {x = a};", 300_000),
    "classes": ("class {}", "a = class extends a {};", 100_000),
    "mixed": ("[]", "a = {x = [a], y = a};", 200_000),
}


@pytest.mark.hostile
def test_dropping_a_deeply_nested_squirrel_value_is_safe(servers):
    folder = servers.folder()
    for name, (start, step, times) in NESTED_VALUES.items():
        nut_resource(folder, f"drop{name}", f"""
function build() {{ local a = {start}; for (local i = 0; i < {times}; i++) {{ {step} }} return a; }}
local a = build();
a = null;
Console.Log("dropped");
::kept <- build();
// The collector marks what the global holds, however deeply it nests.
collectgarbage();
Console.Log("kept");
""")
    names = [f"drop{name}" for name in NESTED_VALUES]
    server = start_resources(servers, folder, names)
    for name in names:
        server.wait_for(script_line(name, "kept"))
        assert script_line(name, "dropped") in server.messages()
    # A stop, a restart and the server's stop each drop what a global holds.
    server.send(f"resstop {names[0]}\n")
    server.wait_for(f"[ResourceManager] Stopped resource {names[0]}.")
    server.send(f"resrestart {names[1]}\n")
    server.wait_for(f"[ResourceManager] Restarted resource {names[1]}.")
    stop(server)


# Chains of delegates, each as long as the name says: a lookup walks the chain
# up to its tail, the longest chain a lookup may walk is 1000 delegates, and
# the longest here is built in a moment from its head.
DELEGATE_CHAINS = {"short": 3, "bound": 1000, "beyond": 1001, "deep": 300_000}
TOO_DEEP = "delegates chained too deeply"


@pytest.mark.hostile
def test_a_squirrel_delegate_chain_beyond_the_bound_is_a_script_error(servers):
    folder = servers.folder()
    walks = "".join(f"""
c = chain({length});
attempt("get {name}", function() {{ return c.last; }});
attempt("missing {name}", function() {{ return c.missing; }});
attempt("set {name}", function() {{ c.last = "set"; return c.last; }});
attempt("len {name}", function() {{ return c.len(); }});
""" for name, length in DELEGATE_CHAINS.items())
    nut_resource(folder, "chains", """
local log = Console.Log;
function attempt(what, walk) {
  try { log(what + " " + walk()); } catch (e) { log(what + " refused: " + e); }
}
function chain(length) {
  local head = {}, t = head;
  for (local i = 0; i < length; i++) { local d = {}; t.setdelegate(d); t = d; }
  t.last <- "found";
  return head;
}
local c = null;
""" + walks + f"""
// A missing global is looked up through the delegates of the root table;
// the root's own delegate is undone through a function fetched before.
local root = getroottable(), setdelegate = root.setdelegate;
root.setdelegate(chain({DELEGATE_CHAINS["deep"]}));
attempt("global", function() {{ return nowhere; }});
setdelegate.call(root, null);
// Class hierarchies are walked in loops, however deep.
local first = class {{}}, k = first;
for (local i = 0; i < 100000; i++) k = class extends k {{}};
attempt("instanceof", function() {{ return k() instanceof first; }});
log("went on");
""")
    server = start_resources(servers, folder, ["chains"])
    server.wait_for(script_line("chains", "went on"))
    lines = script_lines(server, "chains")
    for name, length in DELEGATE_CHAINS.items():
        if length <= 1000:
            expected = [f"get {name} found", f"missing {name} refused: the index 'missing' does not exist",
                        f"set {name} set", f"len {name} 0"]
        else:
            expected = [f"{walk} {name} refused: {TOO_DEEP}" for walk in ("get", "missing", "set", "len")]
        for line in expected:
            assert line in lines, (line, lines)
    assert f"global refused: {TOO_DEEP}" in lines
    assert "instanceof true" in lines
    # The server still answers, and its stop drops the chains.
    server.send("resrestart chains\n")
    server.wait_for("[ResourceManager] Restarted resource chains.")
    stop(server)

"""Stops and restarts of a resource asked for while its own code runs: in its
load, from handlers and exports that its load reaches, from the console, and
from its handler of "resourceStop". The server survives each, in every engine,
and carries the request out once, after that code has returned. Real Lua,
JavaScript and Squirrel resources on a real server."""
import pytest

from harness import count, in_order, script_line, start_resources as start, stop
from resources import js_resource, lua_resource, nut_resource

# Stops the resource it is told of twice over: at once from a handler or an
# export, or on the second load of that resource.
HELPER = """
Events.Subscribe('poke', function(name) Resource.Stop(name) Resource.Stop(name) end)
function stopTwice(name) Resource.Stop(name) Resource.Stop(name) end
local loads = {}
Events.Subscribe('loaded', function(name)
  loads[name] = (loads[name] or 0) + 1
  if loads[name] == 2 then Resource.Stop(name) Resource.Stop(name) end
end)
Timer.SetInterval(200, function() Console.Log('ticking') end)
"""

# What each resource's load does; the three engines share the text but for a
# list's brackets and a handler.
LOADS = {
    "twice": "Resource.Stop(me); Resource.Stop(me);",
    "restartstop": "Resource.Restart(me); Resource.Stop(me);",
    "handler": 'Events.Call("poke", LIST);',
    "export": 'Resource.Call("helper", "stopTwice", LIST);',
    "own": 'Events.Subscribe("own", FUNCTION); Events.Call("own", LIST);',
    # Reloaded from the console, the second load is stopped by the helper.
    "reload": 'Events.Call("loaded", LIST);',
    # Stopped from the console, it stops itself twice more while it is told.
    "keeper": 'Events.Subscribe("resourceStop", FUNCTION);',
}

# Each engine: how it makes a resource, names itself, writes the list [me],
# and a handler that stops its resource twice when told of its own name.
ENGINES = {
    "lua": (lua_resource, "local me = Resource.GetCurrentName();", "{me}",
            "function(name) if name == me then Console.Log('told ' .. name); "
            "Resource.Stop(me); Resource.Stop(me); end end"),
    "javascript": (js_resource, "const me = Resource.GetCurrentName();", "[me]",
                   'function(name) { if (name == me) { Console.Log("told " + name); '
                   "Resource.Stop(me); Resource.Stop(me); } }"),
    "squirrel": (nut_resource, "local me = Resource.GetCurrentName();", "[me]",
                 'function(name) { if (name == me) { Console.Log("told " + name); '
                 "Resource.Stop(me); Resource.Stop(me); } }"),
}


def load_source(engine, load):
    _, declare, listed, function = ENGINES[engine]
    body = LOADS[load].replace("LIST", listed).replace("FUNCTION", function)
    return f'{declare}\n{body}\nConsole.Log("went on");\n'


@pytest.mark.hostile
@pytest.mark.parametrize("engine", list(ENGINES))
def test_requests_while_its_code_runs_end_the_resource_once_afterwards(servers, engine):
    folder = servers.folder()
    lua_resource(folder, "helper", HELPER, exports=[("stopTwice", "server")])
    make = ENGINES[engine][0]
    for load in LOADS:
        make(folder, load, load_source(engine, load))
    at_start = ["twice", "restartstop", "handler", "export", "own"]
    server = start(servers, folder, ["helper"] + at_start + ["reload", "keeper"])

    for name in at_start:
        in_order(server, [script_line(name, "went on"), f"[ResourceManager] Started resource {name}.",
                          f"[ResourceManager] Stopped resource {name}."])
    server.wait_for("[ResourceManager] Started resource keeper.")

    # From the console: a start whose load stops itself, a restart whose
    # second load is stopped twice, and a stop whose handler asks twice more.
    server.send("resstart twice\n")
    server.send("resrestart reload\n")
    server.send("resstop keeper\n")
    asked = in_order(server, ["[ResourceManager] Start resource twice.",
                              "[ResourceManager] Restart resource reload.",
                              "[ResourceManager] Stop resource keeper."])
    last = max(server.wait_for(f"[ResourceManager] Stopped resource {name}.", start=asked)
               for name in ["twice", "reload", "keeper"])
    server.wait_for(script_line("helper", "ticking"), start=last)

    # Started twice, "twice" stopped twice; each of the others once.
    for name in at_start + ["reload", "keeper"]:
        expected = 2 if name == "twice" else 1
        assert count(server, f"[ResourceManager] Stopped resource {name}.") == expected, name
    assert count(server, "[ResourceManager] Restarted resource reload.") == 1
    assert count(server, script_line("reload", "went on")) == 2
    # Its own handlers are told once, however often they ask again.
    for name in ["own", "keeper"]:
        assert count(server, script_line(name, f"told {name}")) == 1, name
    stop(server)

"""A failed export, called through Exports from each engine, is reported at
the line of the script's own call: the prelude that makes the call on the
script's behalf stays out of the message (Lua) and out of the top of the
stack (JavaScript, Squirrel)."""
from harness import in_order, start_resources, stop
from resources import js_resource, lua_resource, nut_resource

# The call stands on line 3 of each script, inside a function, and not as a
# tail call, which in Lua would leave no line of the caller to name.
CALLERS = {
    "lua": (lua_resource, "\nlocal function go()\n  local answer = Exports.lib:Broken()\n  return answer\nend\ngo()\n"),
    "js": (js_resource, "\nfunction go() {\n  Exports.lib.Broken();\n}\ngo();\n"),
    "nut": (nut_resource, "\nfunction go() {\n  Exports.lib.Broken();\n}\ngo();\n"),
}
FAILED = "Failed to call exported function Broken of resource lib."


def test_a_failed_export_names_the_line_of_the_call(servers):
    folder = servers.folder()
    lua_resource(folder, "lib", "function Broken()\n  error('broken inside')\nend\n", exports=[("Broken", "server")])
    for engine, (write, source) in CALLERS.items():
        write(folder, engine + "caller", source)
    server = start_resources(servers, folder, ["lib"] + [engine + "caller" for engine in CALLERS])

    server.wait_for(f"[LuaVM] Error loading script main.lua in resource luacaller: main.lua:3: {FAILED}")
    start = server.wait_for("[JsVM] Error loading script main.js in resource jscaller:")
    assert server.lines[start + 1] == f"\tError: {FAILED}"
    assert server.lines[start + 2].startswith("    at go (main.js:3:"), server.lines[start:start + 4]
    start = server.wait_for(f"[SquirrelVM] Error: AN ERROR HAS OCCURED [{FAILED}]")
    in_order(server, ["[SquirrelVM] Error: CALLSTACK", "[SquirrelVM] Error: *FUNCTION [go()] @main.nut line [3]",
                      "[SquirrelVM] Error: *FUNCTION [main()] @main.nut line [5]"])
    stack = [line for line in server.lines[start:] if "*FUNCTION" in line]
    assert stack[0].endswith("[go()] @main.nut line [3]"), stack
    server.wait_for("[SquirrelVM] Error loading script main.nut in resource nutcaller: " + FAILED)
    # Lua's traceback lists every level; the other two reports show none of the prelude's.
    assert not [line for line in server.lines if "exports.js" in line or "exports.nut" in line]
    stop(server)

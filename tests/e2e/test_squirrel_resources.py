"""Squirrel resources on a real server: loading and their errors in the log,
exports and events with Lua resources both ways, value mapping, script threads
and timers, and what careless and hostile scripts and clients cannot do to
the server. Seen through the "[Script] <resource>: <text>" lines."""
import msgpack
import pytest

from game_client import joined, pump_until_logged as wait_log
from harness import DEPTH_REFUSAL, MAX_DEPTH, RING_SIZE, count, in_order, script_line, start_resources as start, stop
from resources import lua_resource, nut_flood, nut_resource, wait_flood_refused


def on_own_start(body):
    """A Squirrel script that runs `body` once its own "resourceStart" arrives."""
    return ("Events.Subscribe(\"resourceStart\", function(name) {\n"
            "  if (name != Resource.GetCurrentName()) return;\n"
            f"{body}\n"
            "});\n")


OUTPUT = """
print("printed " + (1 + 2));
local long = "";
for (local i = 0; i < 3000; ++i) long += "y";
print(long);
Console.Log("state " + Resource.GetState(Resource.GetCurrentName()));
function fails(depth) {
  local where = "inner";
  if (depth > 0) { local r = fails(depth - 1); return r; }
  throw "failed deep down";
}
Events.Subscribe("boom", function() { fails(2); });
"""

TRIGGER_BOOM = on_own_start("  Console.Log(\"boom delivered \" + Events.Call(\"boom\"));")


def test_output_and_errors_reach_the_log(servers):
    folder = servers.folder()
    nut_resource(folder, "talker", OUTPUT)
    nut_resource(folder, "syntax", "local x = ;\n")
    nut_resource(folder, "runtime", "Console.Log(\"before\");\nlocal missing = null;\nmissing.call();\n")
    nut_resource(folder, "trigger", TRIGGER_BOOM)
    server = start(servers, folder, ["talker", "syntax", "runtime", "trigger"])

    in_order(server, ["[SquirrelVM] Print: printed 3", f"[SquirrelVM] Print: {'y' * 2047}",
                      script_line("talker", "state loaded"), "[ResourceManager] Started resource talker."])
    assert not server.has("y" * 2048)
    in_order(server, ["[SquirrelVM] Error: @main.nut line = (1) column = (",
                      "[SquirrelVM] Error parsing script main.nut in resource syntax: expression expected",
                      "[ResourceManager] Failed to start resource syntax"])
    in_order(server, [script_line("runtime", "before"), "[SquirrelVM] Error: AN ERROR HAS OCCURED [the index 'call' "
                      "does not exist]", "[SquirrelVM] Error: *FUNCTION [main()] @main.nut line [3]",
                      "[SquirrelVM] Error: [missing] NULL",
                      "[SquirrelVM] Error loading script main.nut in resource runtime: the index 'call' does not exist"])
    # A handler's error comes with its whole stack, then the event goes on.
    in_order(server, ["[SquirrelVM] Error: AN ERROR HAS OCCURED [failed deep down]",
                      "[SquirrelVM] Error: CALLSTACK",
                      "[SquirrelVM] Error: *FUNCTION [fails()] @main.nut line [10]",
                      "[SquirrelVM] Error: *FUNCTION [fails()] @main.nut line [9]",
                      "[SquirrelVM] Error: [where] \"inner\"",
                      "[SquirrelVM] Failed to call function in resource talker:",
                      script_line("trigger", "boom delivered true")])

    # No budget watches Squirrel: its peaks stay 0.
    server.send("stats\n")
    row = server.wait_for("[Stats]   talker")
    assert server.lines[row].rstrip().endswith("peak call     0.00 ms   memory     0.00 MiB"), server.lines[row]
    stop(server)


LUA_LIB = """
function divmod(a, b) return a // b, a % b, 'done' end
Events.Subscribe('toLua', function(list, map, number)
  Console.Log('lua got ' .. #list .. ' ' .. list[1] .. ' ' .. map.key .. ' ' .. number)
end)
Events.Subscribe('resourceStart', function(name)
  if name ~= 'sq' then return end
  local shape = Exports.sq:shape({3, 4}, {a = 1})
  Console.Log('shape ' .. shape[1] .. ' ' .. shape[2] .. ' ' .. tostring(shape[3]))
  Console.Log('nothing ' .. tostring(Exports.sq:nothing()) .. ' ' .. select('#', Resource.Call('sq', 'nothing', {})))
  Console.Log('echo ' .. Exports.sq:echo(16777217.0) .. ' ' .. Exports.sq:echo(2^53))
  Events.Call('toSquirrel', {{1, 2, 3}, {[2] = 'b', [1] = 'a'}, 'text', true})
  local ok, err = pcall(Resource.Call, 'sq', 'clear', {})
  Console.Log('built-in ' .. tostring(ok) .. ': ' .. err)
end)
"""

SQ_USER = """
function shape(list, map) {
  return [list.len() + list[0], typeof map, map.a];
}
function nothing() {}
function echo(v) { return typeof v + ":" + format("%.1f", v); }
Events.Subscribe("toSquirrel", function(seq, keyed, text, flag) {
  Console.Log("squirrel got " + typeof seq + " " + seq.len() + " " + typeof keyed + " " + keyed[1] + keyed[2] +
              " " + text + " " + flag);
});
Console.Log("divmod gives " + Exports.lib.divmod(17, 5));
Thread.Create(function() { Thread.Pause(0); Console.Log("thread divmod gives " + Exports.lib.divmod(9, 2)); });
Console.Log("missing resource gives " + (Exports.nowhere.anything(1) == null));
Events.Call("toLua", [[7, 8], {key = "v"}, 0.5]);
"""


def test_exports_and_events_between_squirrel_and_lua(servers):
    folder = servers.folder()
    lua_resource(folder, "lib", LUA_LIB, [("divmod", "server")])
    nut_resource(folder, "sq", SQ_USER, [("shape", "server"), ("nothing", "server"), ("echo", "server"),
                                         ("clear", "server")])
    server = start(servers, folder, ["lib", "sq"])

    # A native's several results reach Squirrel as the last of them.
    in_order(server, [script_line("sq", "divmod gives done"),
                      script_line("sq", "Exports: Call to non-running server resource (nowhere)."),
                      script_line("sq", "missing resource gives true"),
                      script_line("lib", "lua got 2 7 v 0.5")])
    # A Squirrel array arrives in Lua as a sequence from 1; nothing returned is one nil.
    in_order(server, [script_line("lib", "shape 5 table 1"),
                      script_line("lib", "nothing nil 1"),
                      script_line("lib", "echo float:16777216.0 float:9007199254740992.0"),
                      script_line("sq", "squirrel got array 3 table ab text true"),
                      script_line("lib", "built-in false: ")])
    server.wait_for(script_line("sq", "thread divmod gives done"))
    assert server.has("Failed to call exported function clear of resource sq.")
    stop(server)


# What must not happen is checked after an event that proves it did not: a
# killed thread would have resumed in the tick that resumed its twin, a fourth
# round of the interval would come before the last report, and the timer of a
# resource stopped in the tick that started it is due before the sentinel's.
THREADS = """
local t0 = System.GetTime();
Thread.Create(function(a, b) {
  Console.Log("thread got " + a + " " + b);
  Thread.Pause(200);
  Console.Log("paused long enough " + (System.GetTime() - t0 >= 200));
}, "x", "y");
flag <- false;
Thread.Create(function() {
  Thread.WaitUntil(function() { return flag; });
  Console.Log("waited until the flag");
});
Thread.Create(function() { Thread.Pause(100); Console.Log("setting the flag"); flag = true; });
released <- false;
twinResumed <- false;
local victim = Thread.Create(function() {
  Thread.WaitUntil(function() { return released; });
  Console.Log("victim survived");
});
Thread.Create(function() {
  Thread.WaitUntil(function() { return released; });
  twinResumed = true;
});
Thread.Create(function() {
  Thread.Pause(50);
  Thread.Kill(victim);
  Console.Log("victim alive " + Thread.IsAlive(victim));
  released = true;
});
Thread.Create(function() { Thread.Pause(10); throw "thread broke"; });
try { Thread.Pause(10); } catch (e) { Console.Log("pause outside: " + e); }

n <- 0;
local interval = Timer.SetInterval(50, function(tag) {
  n++;
  Console.Log("interval " + tag + " " + n);
}, 3, "tick");
Timer.SetTimeout(100, function(what) { Console.Log("timeout " + what); }, "once");
local cancelled = Timer.SetTimeout(150, function() { Console.Log("cancelled timer fired"); });
Timer.Kill(cancelled);
Console.Log("cancelled alive " + Timer.IsAlive(cancelled));
Thread.Create(function() {
  Thread.WaitUntil(function() { return twinResumed && n == 3; });
  Thread.Pause(100);
  Console.Log("interval state " + Timer.GetState(interval) + ", repeats left " + Timer.GetRepeatsLeft(interval));
  Console.Log("all done");
});
"""


def test_script_threads_and_timers(servers):
    folder = servers.folder()
    nut_resource(folder, "th", THREADS)
    nut_resource(folder, "doomed", "Timer.SetTimeout(300, function() { Console.Log(\"doomed timer fired\"); });\n")
    nut_resource(folder, "sentinel", "Timer.SetTimeout(700, function() { Console.Log(\"sentinel\"); });\n")
    server = start(servers, folder, ["th"])
    server.send("resstart doomed\nresstop doomed\nresstart sentinel\n")

    in_order(server, [script_line("th", "pause outside: PauseThread must be called from within a thread."),
                      script_line("th", "cancelled alive false")])
    in_order(server, [script_line("th", "thread got x y"), "[SquirrelVM] Error: AN ERROR HAS OCCURED [thread broke]"])
    in_order(server, [script_line("th", "victim alive false")])
    in_order(server, [script_line("th", "setting the flag"), script_line("th", "waited until the flag")])
    in_order(server, [script_line("th", "paused long enough true")])
    in_order(server, [script_line("th", "interval tick 1"), script_line("th", "interval tick 2"),
                      script_line("th", "interval tick 3")])
    assert server.has(script_line("th", "timeout once"))
    in_order(server, [script_line("th", "interval state dead, repeats left 0"), script_line("th", "all done")])
    server.wait_for(script_line("sentinel", "sentinel"))
    for text in ("victim survived", "cancelled timer fired", "interval tick 4"):
        assert not server.has(script_line("th", text)), text
    assert not server.has("doomed timer fired")
    stop(server)


# The handler's five thousand arguments grow the stack under run(), whose
# local the closure has captured: both must go on seeing one variable.
GROWER = """
Events.Subscribe("many", function(...) { });
function run() {
  local x = 1;
  local set = function(v) { x = v; };
  local args = [];
  for (local i = 0; i < 5000; i++) args.append(i);
  Events.Call("many", args);
  set(2);
  Console.Log("captured " + x);
}
run();
"""


def test_a_captured_local_stays_one_variable_when_a_call_grows_the_stack(servers):
    folder = servers.folder()
    nut_resource(folder, "grower", GROWER)
    server = start(servers, folder, ["grower"])
    index = server.wait_for(script_line("grower", "captured "))
    assert server.lines[index].endswith("captured 2"), server.lines[index]
    stop(server)


# Functions that the server, another resource or the script itself calls
# with a count of arguments that they cannot take; the line of each is its
# line in this text.
COUNTS = """Events.Subscribe("resourceStart", function() {
  Console.Log("started");
});
function Add(a, b) { return a + b; }
Thread.Create(function(a) { Console.Log("thread ran"); });
function inner(a, b = 1) {}
function atLeastOne(a, ...) {}
function outer() {
  inner();
}
Events.Subscribe("go", function() { outer(); });
Events.Subscribe("more", function() { atLeastOne(); });
"""
COUNT_FAILURES = [
    ("[SquirrelVM] Failed to call function in resource counts:",
     "a function at main.nut line 1 takes no arguments, was given 1"),
    ("[SquirrelVM] Error in function Add of resource counts:", "Add at main.nut line 4 takes 2 arguments, was given 1"),
    ("[SquirrelVM] Error in function Add of resource counts:", "Add at main.nut line 4 takes 2 arguments, was given 3"),
    ("[SquirrelVM] Failed to call function in resource counts:",
     "inner at main.nut line 6 takes from 1 to 2 arguments, was given 0"),
    ("[SquirrelVM] Failed to call function in resource counts:",
     "atLeastOne at main.nut line 7 takes at least 1 argument, was given 0"),
]


def test_a_call_with_the_wrong_number_of_arguments_names_the_function(servers):
    folder = servers.folder()
    nut_resource(folder, "counts", COUNTS, exports=[("Add", "server")])
    lua_resource(folder, "caller", "Events.Subscribe('resourceStart', function(name)\n"
                 "  if name ~= 'caller' then return end\n"
                 "  pcall(function() return Exports.counts:Add(1) end)\n"
                 "  pcall(function() return Exports.counts:Add(1, 2, 3) end)\n"
                 "  Events.Call('go')\n  Events.Call('more')\nend)\n")
    server = start(servers, folder, ["counts", "caller"])

    for heading, detail in COUNT_FAILURES:
        text = f"wrong number of parameters ({detail})"
        report = server.wait_for(f"[SquirrelVM] Error: AN ERROR HAS OCCURED [{text}]")
        index = server.wait_for(heading, start=report)
        assert server.lines[index + 1] == "\t" + text, server.lines[index:index + 2]
    # A thread's function is called by the engine: the line after the report
    # names the resource.
    thread_text = "wrong number of parameters (a function at main.nut line 5 takes 1 argument, was given 0)"
    report = server.wait_for(f"[SquirrelVM] Error: AN ERROR HAS OCCURED [{thread_text}]")
    server.wait_for(f"[SquirrelVM] Error in thread (resource counts): {thread_text}", start=report)
    # A call from a script still shows the caller's line.
    in_order(server, ["[SquirrelVM] Error: AN ERROR HAS OCCURED [wrong number of parameters (inner at",
                      "[SquirrelVM] Error: *FUNCTION [outer()] @main.nut line [9]"])
    assert not server.has("thread ran")
    stop(server)


RING_HOP = """
function hop(n) {
  try { return Resource.Call("{next}", "hop", [n + 1]); }
  catch (e) { Console.Log(n + " " + e); return n; }
}
"""


@pytest.mark.hostile
def test_ring_of_exports_through_squirrel_ends_in_a_script_error(servers):
    folder = servers.folder()
    for i in range(RING_SIZE):
        nut_resource(folder, f"r{i}", RING_HOP.replace("{next}", f"r{(i + 1) % RING_SIZE}"),
                     exports=[("hop", "server")])
    nut_resource(folder, "starter", on_own_start(
        "  Console.Log(\"deepest \" + Resource.Call(\"r0\", \"hop\", [1]));\n"
        "  Timer.SetTimeout(100, function() { Console.Log(\"still ticking\"); });"))
    server = start(servers, folder, [f"r{i}" for i in range(RING_SIZE)] + ["starter"])

    refused = server.wait_for(script_line(f"r{MAX_DEPTH - 1}", f"{MAX_DEPTH} {DEPTH_REFUSAL}"))
    server.wait_for(script_line("starter", f"deepest {MAX_DEPTH}"), start=refused)
    server.wait_for(script_line("starter", "still ticking"))
    assert count(server, DEPTH_REFUSAL) == 1
    stop(server)


# acall and pacall push every element of their array, and a timer passes
# its further arguments through acall: each is called with more values than
# the stack holds, and the callee sees them all.
LONG_ARGUMENT_ARRAYS = """
function count(...) { return vargv.len(); }
local values = [this];
values.resize(2000001, 1);
Console.Log("acall " + count.acall(values));
Console.Log("pacall " + count.pacall(values));
local timerArgs = [Timer, 1, function(...) { Console.Log("timer " + vargv.len()); }];
timerArgs.resize(2000003, 1);
Timer.SetTimeout.acall(timerArgs);
"""


@pytest.mark.hostile
def test_a_call_with_an_argument_array_larger_than_the_stack_survives(servers):
    folder = servers.folder()
    nut_resource(folder, "long", LONG_ARGUMENT_ARRAYS)
    server = start(servers, folder, ["long"])
    in_order(server, [script_line("long", "acall 2000000"), script_line("long", "pacall 2000000")])
    server.wait_for(script_line("long", "timer 2000000"))
    stop(server)


@pytest.mark.hostile
def test_event_too_large_for_the_stack_is_refused_and_leaves_nothing_behind(servers):
    folder = servers.folder()
    nut_resource(folder, "victim", """
Events.Subscribe("big", function(...) { Console.Log("big ran"); });
Events.Subscribe("small", function(a, b) { Console.Log("small ran " + a + b); });
""")
    # A Squirrel stack holds no more than a million values and some.
    nut_flood(folder, 1 << 20)
    server = start(servers, folder, ["victim", "flood"])

    wait_flood_refused(server, 1 << 20)
    stop(server)


def wire(kind, data=None):
    value = {"type": kind}
    if data is not None:
        value["data"] = data
    return value


@pytest.mark.hostile
def test_client_values_that_squirrel_refuses_are_skipped(servers):
    folder = servers.folder()
    nut_resource(folder, "listener", """
Events.Subscribe("odd", function(keyed, sparse) {
  Console.Log("odd " + keyed.len() + " " + keyed.x + " " + sparse.len() + " " + sparse[0] + " " +
              (sparse[1] == null) + " " + (sparse[2] == null));
}, true);
""")
    settings = servers.default_settings(resource=["listener"])
    server = servers.start(settings=settings, folder=folder)
    client = joined(settings["port"], "mallory")

    # Thousands of null keys before the one key Squirrel takes, and indices
    # that a Squirrel array has no place for.
    keyed = wire(5, [[wire(1)] * 5000 + [wire(7, "x")], [wire(2, i) for i in range(5000)] + [wire(2, 9)]])
    sparse = wire(6, [{0: wire(7, "a"), 5: wire(7, "f"), 1 << 62: wire(7, "far")}])
    payload = msgpack.packb([[keyed, sparse]])
    for _ in range(2):
        start_line = len(server.lines)
        client.trigger("odd", payload=payload)
        wait_log(server, [client], script_line("listener", "odd 1 9 3 a true true"), start=start_line)
    assert server.has("Skipped 2 array entries whose index lies beyond the array's 3 entries.")
    stop(server)


@pytest.mark.hostile
def test_scripts_load_no_compiled_closures(servers):
    folder = servers.folder()
    nut_resource(folder, "loader", """
writeclosuretofile("compiled.cnut", compilestring("Console.Log(\\"compiled code ran\\");"));
try { dofile("compiled.cnut"); } catch (e) { Console.Log("dofile: " + e); }
try { loadfile("compiled.cnut"); } catch (e) { Console.Log("loadfile: " + e); }
Console.Log("threads of its own: " + ("newthread" in getroottable()));
""")
    server = start(servers, folder, ["loader"])
    in_order(server, [script_line("loader", "dofile: cannot load a compiled script"),
                      script_line("loader", "loadfile: cannot load a compiled script"),
                      script_line("loader", "threads of its own: false")])
    assert not server.has("compiled code ran")
    stop(server)

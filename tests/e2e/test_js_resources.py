"""JavaScript resources on a real server beside Lua ones: exports and events
both ways, values of every type across the two engines, script threads and
timers, console lines, and the budgets and bounds that keep a hostile script
from stalling the main thread. Seen through the "[Script]" lines."""
import re

import pytest

from harness import (BUDGET_WAIT, DEPTH_REFUSAL, MAX_DEPTH, MEMORY_BUDGET, RING_SIZE, TIME_BUDGET, console_answers,
                     count, in_order, peak_memory_kib, script_line, start_resources as start, stop)
from resources import js_resource, lua_resource, nut_flood, wait_flood_refused

# Memory grown by short calls meets the budget either inside one of them or in
# the check after them, which words it with the resource's name.
MEMORY_BUDGET_ANY_CALL = "Script exceeded its memory budget of 256 MiB"


JS_LIB = """
function divmod(a, b) { return [Math.floor(a / b), a % b, 'done']; }
function describe(box) { return box.name + ' has ' + box.list.length + ' ' + Array.isArray(box.list); }
function echo(value) { return value; }
Events.Subscribe('fromLua', function (n, text, table, list) {
  console.log('fromLua ' + n + ' ' + text + ' ' + JSON.stringify(table) + ' ' + JSON.stringify(list) +
              ' proto kept ' + (Object.getPrototypeOf(table) === Object.prototype));
});
"""

LUA_LIB = """
function add(a, b) return a + b end
function shape(t) return t.kind .. ' ' .. #t.points .. ' ' .. tostring(t.points[1]) end
Events.Subscribe('fromJs', function(n, t)
  Console.Log('fromJs ' .. n .. ' ' .. t.name .. ' ' .. #t.list .. ' ' .. t.list[3])
end)
"""

LUA_USER = """
Events.Subscribe('resourceStart', function(name)
  if name ~= Resource.GetCurrentName() then return end
  local result = Exports.jslib:divmod(17, 5)
  Console.Log('lua got ' .. result[1] .. ' ' .. result[2] .. ' ' .. result[3])
  Console.Log('lua describe: ' .. Exports.jslib:describe({name = 'box', list = {1, 2, 3}}))
  Events.Call('fromLua', {7, 'yes', {['__proto__'] = {evil = true}}, {1, 2, 3}})
end)
"""

JS_USER = """
Events.Subscribe('resourceStart', function (name) {
  if (name !== Resource.GetCurrentName()) return;
  console.log('js got ' + Exports.lualib.add(2, 3));
  console.log('js shape: ' + Exports.lualib.shape({kind: 'tri', points: [10, 20, 30]}));
  console.log('event delivered ' + Events.Call('fromJs', [4, {name: 'pack', list: ['a', 'b', 'c']}]));
  const values = [7, -(2 ** 40), 0.25, true, false, 'text', null, {k: {deep: [1]}}, [1, [2, 3]]];
  console.log('echo ' + JSON.stringify(values.map((v) => Exports.jslib.echo(v))));
  console.log('lua echo ' + JSON.stringify(values.map((v) => Exports.lualib.echo(v))));
});
"""

LUA_ECHO = "function echo(v) return v end\n"


def test_exports_and_events_across_a_lua_and_a_javascript_resource(servers):
    folder = servers.folder()
    js_resource(folder, "jslib", JS_LIB, exports=[("divmod", "server"), ("describe", "server"), ("echo", "server")])
    lua_resource(folder, "lualib", LUA_LIB + LUA_ECHO,
                 exports=[("add", "server"), ("shape", "server"), ("echo", "server")])
    lua_resource(folder, "luauser", LUA_USER)
    js_resource(folder, "jsuser", JS_USER)
    server = start(servers, folder, ["jslib", "lualib", "luauser", "jsuser"])

    server.wait_for(script_line("luauser", "lua got 3 2 done"))
    server.wait_for(script_line("luauser", "lua describe: box has 3 true"))
    server.wait_for(script_line("jslib", 'fromLua 7 yes {"__proto__":{"evil":true}} [1,2,3] '
                                         'proto kept true'))
    server.wait_for(script_line("jsuser", "js got 5"))
    server.wait_for(script_line("jsuser", "js shape: tri 3 10"))
    server.wait_for(script_line("lualib", "fromJs 4 pack 3 c"))
    server.wait_for(script_line("jsuser", "event delivered true"))
    # Through a JavaScript export every value comes back as it went; through
    # Lua, whose tables have no arrays, arrays come back as arrays too.
    expected = '[7,-1099511627776,0.25,true,false,"text",null,{"k":{"deep":[1]}},[1,[2,3]]]'
    server.wait_for(script_line("jsuser", "echo " + expected))
    server.wait_for(script_line("jsuser", "lua echo " + expected))
    stop(server)


# What must not happen is checked after an event that proves it did not: a
# killed thread would have resumed in the tick that resumed its twin, and a
# fourth round of the interval would come before the last report.
JS_THREADS = """
const t0 = System.GetTime();
Thread.Create(async function (a, b) {
  console.log('thread got ' + a + ' ' + b);
  await Thread.Pause(200);
  console.log('paused long enough ' + (System.GetTime() - t0 >= 200));
}, 'x', 'y');
var flag = false;
Thread.Create(async () => {
  await Thread.WaitUntil(() => flag);
  console.log('waited until the flag');
});
Thread.Create(async () => { await Thread.Pause(100); console.log('setting the flag'); flag = true; });
var released = false;
var twinResumed = false;
const victim = Thread.Create(async () => { await Thread.WaitUntil(() => released); console.log('victim survived'); });
Thread.Create(async () => { await Thread.WaitUntil(() => released); twinResumed = true; });
Thread.Create(async () => {
  await Thread.Pause(50);
  Thread.Kill(victim);
  console.log('victim alive ' + Thread.IsAlive(victim));
  released = true;
});
Thread.Create(async function breaks() { await Thread.Pause(10); throw new Error('thread broke'); });
let n = 0;
const interval = Timer.SetInterval(50, (tag) => { n += 1; console.log('interval ' + tag + ' ' + n); }, 3, 'tick');
Timer.SetTimeout(100, (what) => console.log('timeout ' + what), 'once');
const cancelled = Timer.SetTimeout(150, () => console.log('cancelled timer fired'));
Timer.Kill(cancelled);
console.log('cancelled alive ' + Timer.IsAlive(cancelled));
Thread.Create(async () => {
  await Thread.WaitUntil(() => twinResumed && n === 3);
  await Thread.Pause(100);
  console.log('interval state ' + Timer.GetState(interval) + ', repeats left ' + Timer.GetRepeatsLeft(interval));
  console.debug('at debug'); console.warn('at warn'); console.error('at error'); print('printed', 1, null);
  console.log('all done');
});
"""


def test_script_threads_timers_and_console_lines(servers):
    folder = servers.folder()
    js_resource(folder, "th", JS_THREADS)
    server = start(servers, folder, ["th"])
    server.wait_for(script_line("th", "cancelled alive false"))
    server.wait_for(script_line("th", "thread got x y"))
    server.wait_for(script_line("th", "victim alive false"))
    server.wait_for(script_line("th", "setting the flag"))
    server.wait_for(script_line("th", "waited until the flag"))
    server.wait_for(script_line("th", "paused long enough true"))
    in_order(server, [script_line("th", "interval tick 1"), script_line("th", "interval tick 2"),
                      script_line("th", "interval tick 3")])
    server.wait_for(script_line("th", "timeout once"))
    in_order(server, [script_line("th", "interval state dead, repeats left 0"), script_line("th", "at warn"),
                      script_line("th", "at error"), script_line("th", "printed 1 null"),
                      script_line("th", "all done")])
    server.wait_for(re.compile(r"\[JsVM\] Error in thread \(\d+\) in resource th:"))
    assert any("Error: thread broke" in line for line in server.lines)
    assert any("at breaks" in line for line in server.lines)
    assert not server.has("victim survived")
    assert not server.has("cancelled timer fired")
    stop(server)


# A case of the time budget allocates nothing in its call, and one of the
# memory budget grows across many short calls or asks for one block past the
# ceiling: a single call that filled its memory bit by bit could meet the time
# budget first where fresh memory is slow to touch.
BUDGET_CASES = {
    "endless loop at load": ("for (;;) { try { for (;;) {} } catch (e) {} }", TIME_BUDGET, True),
    "runaway allocation": ("const kept = []; Timer.SetInterval(1, () => { kept.push(new Uint8Array(16 << 20)); });",
                           MEMORY_BUDGET_ANY_CALL, False),
    "one call past the ceiling": ("const s = 'x'.repeat(2 ** 29); print('hoarded ' + s.length);",
                                  MEMORY_BUDGET, True),
    "inside async code": ("Thread.Create(async () => { await Thread.Pause(0); for (;;) {} });", TIME_BUDGET, False),
    "timer callback": ("Timer.SetTimeout(10, () => { for (;;) {} });", TIME_BUDGET, False),
}


@pytest.mark.hostile
@pytest.mark.parametrize("case", list(BUDGET_CASES))
def test_budgets_stop_the_resource_and_the_server_keeps_ticking(servers, case):
    source, message, at_load = BUDGET_CASES[case]
    folder = servers.folder()
    js_resource(folder, "greedy", source)
    js_resource(folder, "after", "Timer.SetTimeout(50, () => print('after ticks'));")
    server = start(servers, folder)
    server.send("resstart greedy\nresstart after\n")
    if at_load:
        server.wait_for("[ResourceManager] Failed to start resource greedy (start fail).", timeout=BUDGET_WAIT)
    else:
        server.wait_for("[ResourceManager] Resource greedy exceeded its script execution limits. Stopping it.",
                        timeout=BUDGET_WAIT)
        server.wait_for("[ResourceManager] Stopped resource greedy.")
    assert any(message in line for line in server.lines), "\n".join(server.lines)
    assert not server.has("interrupted")
    assert not server.has("hoarded")
    server.wait_for(script_line("after", "after ticks"))
    # Refused, never held: the process stayed well below the blocks it asked for.
    assert peak_memory_kib(server) < 640 * 1024
    console_answers(server)
    stop(server)


JS_RING_HOP = """
function hop(n) {
  try { return Resource.Call('{next}', 'hop', [n + 1]); }
  catch (e) { console.log(n + ' ' + e.message); return n; }
}
"""


@pytest.mark.hostile
def test_ring_of_javascript_and_lua_resources_is_cut_at_the_bound(servers):
    folder = servers.folder()
    lua_hop = """
function hop(n)
  local ok, result = pcall(Resource.Call, '{next}', 'hop', {{n + 1}})
  if ok then return result end
  Console.Log(n .. ' ' .. result)
  return n
end
"""
    for i in range(RING_SIZE):
        following = f"r{(i + 1) % RING_SIZE}"
        if i % 2:
            lua_resource(folder, f"r{i}", lua_hop.format(next=following), exports=[("hop", "server")])
        else:
            js_resource(folder, f"r{i}", JS_RING_HOP.replace("{next}", following), exports=[("hop", "server")])
    js_resource(folder, "starter", """
Events.Subscribe('resourceStart', function (name) {
  if (name !== Resource.GetCurrentName()) return;
  console.log('deepest ' + Resource.Call('r0', 'hop', [1]));
  Timer.SetTimeout(100, () => console.log('still ticking'));
});
""")
    server = start(servers, folder, [f"r{i}" for i in range(RING_SIZE)] + ["starter"])
    refused = server.wait_for(DEPTH_REFUSAL)
    server.wait_for(script_line("starter", f"deepest {MAX_DEPTH}"), start=refused)
    server.wait_for(script_line("starter", "still ticking"))
    assert count(server, DEPTH_REFUSAL) == 1
    stop(server)


@pytest.mark.hostile
def test_event_too_large_for_the_stack_leaves_nothing_behind(servers):
    folder = servers.folder()
    js_resource(folder, "victim", """
Events.Subscribe('big', () => console.log('big ran'));
Events.Subscribe('small', (a, b) => console.log('small ran ' + a + b));
""")
    # A JavaScript stack holds at most a million values.
    nut_flood(folder, 1000001)
    server = start(servers, folder, ["victim", "flood"])
    wait_flood_refused(server, 1000001)
    stop(server)


@pytest.mark.hostile
def test_hostile_values_and_scripts_leave_the_server_running(servers):
    folder = servers.folder()
    # Reading the sparse array up to its bound is a call of its own: in a
    # sanitizer build it takes longer than a call's budget.
    js_resource(folder, "sparse", """
const sparse = []; sparse[4294967294] = 1;
Events.Subscribe('resourceStart', function (name) {
  if (name === Resource.GetCurrentName()) Events.Call('sink', [sparse]);
});
""")
    js_resource(folder, "odd", """
let deep = []; for (let i = 0; i < 100000; ++i) deep = [deep];
const cyclic = {}; cyclic.self = cyclic;
const trap = new Proxy({}, { ownKeys() { throw new Error('no keys'); } });
Events.Subscribe('resourceStart', function (name) {
  if (name !== Resource.GetCurrentName()) return;
  for (const value of [deep, cyclic, trap, Symbol('s'), 10n]) {
    try { Events.Call('sink', [value]); } catch (e) { console.log('refused ' + e.message); }
  }
  console.log(cyclic, deep.length);
  try { JSON.stringify(deep); } catch (e) { console.log('stringify ' + e.message); }
  console.log('odd done');
});
""")
    lua_resource(folder, "sink", "Events.Subscribe('sink', function(v) Console.Log('sink got ' .. type(v)) end)\n")
    server = start(servers, folder, ["sink", "sparse", "odd"])
    server.wait_for("Value holds more than 1048576 values, reading the rest as nil.")
    server.wait_for(script_line("odd", "odd done"))
    console_answers(server)
    stop(server)

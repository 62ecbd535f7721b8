"""One outermost call has one budget, whatever it calls: a caller that loops
over a handler or an export of another resource that never returns, or over
one that fails at once because its engine already ran over the budget of
this call, is itself stopped, within the budget and the one grace that the
code unwinding from the first error gets. Every pair of engines, the caller
an event handler or a script thread. Real resources on a real server, on the
real five-second budget, with a generous wait: a caller whose failed callees
moved its deadline would loop for ever."""
import pytest

from harness import BUDGET_WAIT, console_answers, script_line, start_resources as start, stop
from resources import js_resource, lua_resource

CALLEE = {
    "lua": """
Events.Subscribe('spin', function() while true do end end)
function Spin() while true do end end
""",
    "js": """
Events.Subscribe('spin', () => { for (;;) {} });
function Spin() { for (;;) {} }
""",
}

# What the caller repeats for ever, each failure caught.
LOOP = {
    ("lua", "handler"): "while true do pcall(Events.Call, 'spin') end",
    ("lua", "export"): "while true do pcall(function() return Exports.callee:Spin() end) end",
    ("js", "handler"): "for (;;) { try { Events.Call('spin'); } catch (e) {} }",
    ("js", "export"): "for (;;) { try { Exports.callee.Spin(); } catch (e) {} }",
}

# The loop runs in the caller's start handler, or in a script thread.
CALLER = {
    ("lua", "handler"): """
Events.Subscribe('resourceStart', function(name)
  if name ~= Resource.GetCurrentName() then return end
  Console.Log('looping')
  LOOP
end)
""",
    ("lua", "thread"): """
Thread.Create(function()
  Console.Log('looping')
  LOOP
end)
""",
    ("js", "handler"): """
Events.Subscribe('resourceStart', (name) => {
  if (name !== Resource.GetCurrentName()) return;
  Console.Log('looping');
  LOOP
});
""",
    ("js", "thread"): """
Thread.Create(async function () {
  Console.Log('looping');
  LOOP
});
""",
}

MAKERS = {"lua": lua_resource, "js": js_resource}
PAIRS = [("lua", "lua"), ("js", "lua"), ("lua", "js"), ("js", "js")]


@pytest.mark.hostile
@pytest.mark.parametrize("caller,callee", PAIRS, ids=[f"{a}-to-{b}" for a, b in PAIRS])
@pytest.mark.parametrize("called", ["handler", "export"])
@pytest.mark.parametrize("runner", ["handler", "thread"])
def test_a_caller_looping_over_a_blown_callee_is_stopped(servers, caller, callee, called, runner):
    folder = servers.folder()
    MAKERS[callee](folder, "callee", CALLEE[callee], exports=[("Spin", "server")])
    source = CALLER[(caller, runner)].replace("LOOP", LOOP[(caller, called)])
    MAKERS[caller](folder, "caller", source)
    server = start(servers, folder, ["callee", "caller"])

    looping = server.wait_for(script_line("caller", "looping"))
    for name in ("callee", "caller"):
        server.wait_for(f"[ResourceManager] Resource {name} exceeded its script execution limits. Stopping it.",
                        start=looping, timeout=BUDGET_WAIT)
    server.wait_for("[ResourceManager] Stopped resource caller.", start=looping, timeout=BUDGET_WAIT)
    console_answers(server)
    stop(server)

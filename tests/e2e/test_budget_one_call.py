"""One outermost call has one budget, whatever it calls: a caller that loops
over a handler or an export of another resource that never returns, or over
one that fails at once because its engine already ran over the budget of
this call, is itself stopped, within the budget and the one grace that the
code unwinding from the first error gets. Every pair of engines, the caller
an event handler or a script thread. Real resources on a real server, on the
real five-second budget, with a generous wait: a caller whose failed callees
moved its deadline would loop for ever. How long the caller ran is read from
the server's own time stamps, which a slow reader of its log does not move."""
import pytest

from harness import BUDGET_WAIT, console_answers, script_line, seconds_between, start_resources as start, stop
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

# What the caller repeats for ever, each failure caught: Events.Call logs a
# failed handler and returns, an export call fails with a text of its own, and
# an argument's conversion that runs the caller's own code past the budget
# fails its native; none of these failures is the budget error itself.
LOOP = {
    ("lua", "handler"): "while true do pcall(Events.Call, 'spin') end",
    ("lua", "export"): "while true do pcall(function() return Exports.callee:Spin() end) end",
    ("lua", "own-handler"): "while true do pcall(Events.Call, 'own-spin') end",
    ("js", "handler"): "for (;;) { try { Events.Call('spin'); } catch (e) {} }",
    ("js", "export"): "for (;;) { try { Exports.callee.Spin(); } catch (e) {} }",
    ("js", "own-handler"): "for (;;) { try { Events.Call('own-spin'); } catch (e) {} }",
    ("js", "conversion"):
        "const spin = { toString() { for (;;) {} } };\n"
        "  for (;;) { try { Console.Log(spin); } catch (e) {} finally { continue; } }",
}

# The caller's own handler that never returns, for the loops that call it.
OWN_SPIN = {
    "lua": "Events.Subscribe('own-spin', function() while true do end end)\n",
    "js": "Events.Subscribe('own-spin', () => { for (;;) {} });\n",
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

# The budget, the one grace, and a second each for the time stamps' rounding
# and for the tick that stops the resource, on a loaded machine.
STOPPED_WITHIN_S = 5 + 1 + 2


def assert_stopped_in_time(server, stopped_resources):
    """Waits till every resource named is stopped for its budget, and checks
    that the caller's stop came within the budget and the grace."""
    looping = server.wait_for(script_line("caller", "looping"))
    stops = {name: server.wait_for(f"[ResourceManager] Resource {name} exceeded its script execution limits. "
                                   "Stopping it.", start=looping, timeout=BUDGET_WAIT)
             for name in stopped_resources}
    server.wait_for("[ResourceManager] Stopped resource caller.", start=looping, timeout=BUDGET_WAIT)
    ran = seconds_between(server, looping, stops["caller"])
    assert ran <= STOPPED_WITHIN_S, f"the caller ran {ran} s"
    console_answers(server)
    stop(server)


@pytest.mark.hostile
@pytest.mark.parametrize("caller,callee", PAIRS, ids=[f"{a}-to-{b}" for a, b in PAIRS])
@pytest.mark.parametrize("called", ["handler", "export"])
@pytest.mark.parametrize("runner", ["handler", "thread"])
def test_a_caller_looping_over_a_blown_callee_is_stopped(servers, caller, callee, called, runner):
    folder = servers.folder()
    MAKERS[callee](folder, "callee", CALLEE[callee], exports=[("Spin", "server")])
    source = CALLER[(caller, runner)].replace("LOOP", LOOP[(caller, called)])
    MAKERS[caller](folder, "caller", source)
    assert_stopped_in_time(start(servers, folder, ["callee", "caller"]), ("callee", "caller"))


OWN_CASES = [("lua", "own-handler"), ("js", "own-handler"), ("js", "conversion")]


@pytest.mark.hostile
@pytest.mark.parametrize("caller,called", OWN_CASES, ids=[f"{a}-{b}" for a, b in OWN_CASES])
@pytest.mark.parametrize("runner", ["handler", "thread"])
def test_a_caller_catching_its_own_blown_code_in_a_native_is_stopped(servers, caller, called, runner):
    folder = servers.folder()
    source = OWN_SPIN[caller] + CALLER[(caller, runner)].replace("LOOP", LOOP[(caller, called)])
    MAKERS[caller](folder, "caller", source)
    assert_stopped_in_time(start(servers, folder, ["caller"]), ("caller",))

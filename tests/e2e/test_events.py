"""Events, exports, script threads, timers and the Server natives, seen through
the "[Script] <resource>: <text>" lines of real Lua resources on a real server."""
import re

from harness import after_a_tick, count, in_order, script_line, start_resources as start, stop
from resources import lua_resource


def matching(text):
    """A pattern for a log text whose "main.lua:<line>: " prefixes may vary."""
    return re.compile(re.escape(text).replace(re.escape("main.lua:N:"), r"main\.lua:\d+:"))


EVENTS_ALPHA = """
Console.Log('script ran, state ' .. Resource.GetState(Resource.GetCurrentName()))
Events.Subscribe('resourceStart', function(name)
  Console.Log('start of ' .. name .. ' from ' .. Events.GetSource())
end)
Events.Subscribe('vote', function(n, text)
  Console.Log('vote ' .. n .. ' ' .. text)
  Events.Cancel()
end)
Events.Subscribe('chat', function() Console.Log('chat, remote allowed') end, true)
Events.Subscribe('chat', function() Console.Log('chat, local only') end)
Events.Subscribe('resourceStop', function(name) Console.Log('saw stop of ' .. name) end)
"""

EVENTS_BETA = """
Events.Subscribe('vote', function(n, text) Console.Log('vote seen too ' .. n .. ' ' .. text) end)
Events.Subscribe('resourceStart', function(name)
  if name ~= Resource.GetCurrentName() then return end
  local result = Events.Call('vote', {7, 'yes'})
  Console.Log('vote result ' .. tostring(result) .. ', last canceled ' .. tostring(Events.WasLastCanceled()))
  Console.Log('chat result ' .. tostring(Events.Call('chat')))
  -- Later, so that alpha has handled its queued events by then.
  Timer.SetTimeout(100, function()
    Console.Log('stop keeper ' .. tostring(Resource.Stop('keeper')))
    Console.Log('stop alpha ' .. tostring(Resource.Stop('alpha')) .. ', alpha still ' .. Resource.GetState('alpha'))
  end)
end)
"""

KEEPER = """
Events.Subscribe('resourceStop', function(name)
  if name == Resource.GetCurrentName() then
    Console.Log('keeping myself')
    Events.Cancel()
  end
end)
"""


def test_events_between_resources(servers):
    folder = servers.folder()
    lua_resource(folder, "alpha", EVENTS_ALPHA)
    lua_resource(folder, "keeper", KEEPER)
    lua_resource(folder, "beta", EVENTS_BETA)
    server = start(servers, folder, ["alpha", "keeper", "beta"])

    # "resourceStart" is queued: it arrives on the tick after every start.
    started = in_order(server, [script_line("alpha", "script ran, state loaded"),
                                "[ResourceManager] Started resource beta."])
    first_start = server.wait_for(script_line("alpha", "start of "), start=0)
    assert first_start > started
    in_order(server, [script_line("alpha", "start of alpha from 65535"),
                      script_line("alpha", "start of beta from 65535")])

    # Beta triggers an event that alpha cancels: every handler runs, and the
    # caller sees the cancellation.
    in_order(server, [script_line("beta", "vote result false, last canceled true")])
    assert server.has(script_line("alpha", "vote 7 yes"))
    assert server.has(script_line("beta", "vote seen too 7 yes"))
    # A server event reaches the remote-only handler as well.
    in_order(server, [script_line("beta", "chat result true")])
    assert server.has(script_line("alpha", "chat, remote allowed"))
    assert server.has(script_line("alpha", "chat, local only"))

    # A "resourceStop" handler keeps its resource running; the caller learns it.
    in_order(server, [script_line("keeper", "keeping myself"),
                      "[ResourceManager] Stopping of resource keeper was canceled.",
                      script_line("beta", "stop keeper false"),
                      script_line("alpha", "saw stop of alpha"),
                      script_line("beta", "stop alpha true, alpha still started"),
                      "[ResourceManager] Stopped resource alpha."])
    assert not server.has("[Resource] Stopped resource keeper.")
    stop(server)


EXPORTS_LIB = """
function divmod(a, b) return a // b, a % b, 'done' end
function nothing() end
function describe(t) return t.name .. ' has ' .. #t.list end
function secret() return 'hidden' end
"""

EXPORTS_USER = """
local q, r, tag = Exports.lib:divmod(17, 5)
Console.Log('divmod ' .. q .. ' ' .. r .. ' ' .. tag)
Console.Log('nothing gives ' .. select('#', Exports.lib:nothing()))
Console.Log(Exports.lib:describe({name = 'box', list = {1, 2, 3}}))
local ok, err = pcall(function() return Resource.Call('lib', 'secret', {}) end)
Console.Log('secret ' .. tostring(ok) .. ': ' .. err)
Events.Subscribe('resourceStop', function(name)
  if name ~= 'lib' then return end
  Console.Log('lib stopping, still ' .. Resource.GetState('lib'))
end)
"""

EXPORTS_LATE = """
Console.Log('late call gives ' .. tostring(Exports.lib:divmod(1, 1)))
local ok, err = pcall(function() return Resource.Call('lib', 'divmod', {1, 1}) end)
Console.Log('late Resource.Call ' .. tostring(ok) .. ': ' .. err)
"""


def test_exports_across_resources(servers):
    folder = servers.folder()
    lua_resource(folder, "lib", EXPORTS_LIB, [("divmod", "server"), ("nothing", "shared"),
                                              ("describe", "server"), ("secret", "client")])
    lua_resource(folder, "user", EXPORTS_USER)
    lua_resource(folder, "late", EXPORTS_LATE)
    server = start(servers, folder, ["lib", "user"])
    in_order(server, [script_line("user", "divmod 3 2 done"),
                      script_line("user", "nothing gives 0"),
                      script_line("user", "box has 3"),
                      matching(script_line("user", "secret false: main.lua:N: Failed to call exported function "
                                                   "secret of resource lib."))])

    server.send("resstop lib\n")
    in_order(server, [script_line("user", "lib stopping, still started"), "[ResourceManager] Stopped resource lib."])
    server.send("resstart late\n")
    in_order(server, [script_line("late", "Exports: Call to non-running server resource (lib)."),
                      script_line("late", "late call gives nil"),
                      matching(script_line("late", "late Resource.Call false: main.lua:N: Resource lib doesn't exist."))])
    stop(server)


# What must not happen is checked after an event that proves it did not: a
# killed thread would have resumed in the tick that resumed its twin, a fourth
# round of the interval would come before the last report, and the timers of
# a resource stopped in the tick that started it are due before the sentinel's.
THREADS = """
local t0 = System.GetTime()
Thread.Create(function(a, b)
  Console.Log('thread got ' .. a .. ' ' .. b)
  Thread.Pause(200)
  Console.Log('paused long enough ' .. tostring(System.GetTime() - t0 >= 200))
end, 'x', 'y')
flag = false
Thread.Create(function()
  Thread.WaitUntil(function() return flag end)
  Console.Log('waited until the flag')
end)
Thread.Create(function() Thread.Pause(100) Console.Log('setting the flag') flag = true end)
local released = false
local twinResumed = false
local victim = Thread.Create(function()
  Thread.WaitUntil(function() return released end)
  Console.Log('victim survived')
end)
Thread.Create(function()
  Thread.WaitUntil(function() return released end)
  twinResumed = true
end)
Thread.Create(function()
  Thread.Pause(50)
  Thread.Kill(victim)
  Console.Log('victim alive ' .. tostring(Thread.IsAlive(victim)))
  released = true
end)
Thread.Create(function() Thread.Pause(10) error('thread broke') end)
local ok, err = pcall(function() Thread.Pause(10) end)
Console.Log('pause outside ' .. tostring(ok) .. ': ' .. err)

local n = 0
local interval = Timer.SetInterval(50, function(tag)
  n = n + 1
  Console.Log('interval ' .. tag .. ' ' .. n)
end, 3, 'tick')
Timer.SetTimeout(100, function(what) Console.Log('timeout ' .. what) end, 'once')
local cancelled = Timer.SetTimeout(150, function() Console.Log('cancelled timer fired') end)
Timer.Kill(cancelled)
Console.Log('cancelled alive ' .. tostring(Timer.IsAlive(cancelled)))
Thread.Create(function()
  Thread.WaitUntil(function() return twinResumed and n == 3 end)
  Thread.Pause(100)
  Console.Log('interval state ' .. Timer.GetState(interval) .. ', repeats left ' .. Timer.GetRepeatsLeft(interval))
  Console.Log('all done')
end)
"""

DOOMED = """
Timer.SetTimeout(300, function() Console.Log('doomed timer fired') end)
Thread.Create(function() Thread.Pause(300) Console.Log('doomed thread ran') end)
"""

SENTINEL = """
Timer.SetTimeout(700, function() Console.Log('sentinel') end)
"""


def test_script_threads_and_timers(servers):
    folder = servers.folder()
    lua_resource(folder, "th", THREADS)
    lua_resource(folder, "doomed", DOOMED)
    lua_resource(folder, "sentinel", SENTINEL)
    server = start(servers, folder, ["th"])
    # Timers of a stopped resource never fire.
    server.send("resstart doomed\nresstop doomed\nresstart sentinel\n")

    in_order(server, [matching(script_line("th", "pause outside false: main.lua:N: "
                                                 "Thread.Pause must be called from within a thread.")),
                      script_line("th", "cancelled alive false")])
    in_order(server, [script_line("th", "thread got x y"),
                      matching("[LuaVM] Error in thread (resource th): main.lua:N: thread broke")])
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
    assert not server.has("doomed timer fired") and not server.has("doomed thread ran")
    assert count(server, script_line("th", "timeout once")) == 1
    stop(server)


ADMIN = """
if Server.GetName() ~= 'Renamed' then
  Server.SetName('Renamed')
  Console.Log('name now ' .. Server.GetName())
  Server.SetMaxPlayers(0)
  Console.Log('max now ' .. Server.GetMaxPlayers())
  Server.SetMaxPlayers(1000)
  Console.Log('max now ' .. Server.GetMaxPlayers())
  Server.SetMaxPlayers(42)
  Console.Log('restarting')
  Server.Restart()
else
  Console.Log('after restart ' .. Server.GetName() .. ' ' .. Server.GetMaxPlayers() .. ' ' .. Server.GetVersion())
  local ok, err = pcall(function() Server.Stop({}) end)
  Console.Log('stop with a table ' .. tostring(ok) .. ': ' .. err)
  Timer.SetTimeout(50, function() Server.Stop('done testing') end)
end
"""


def test_server_settings_survive_a_script_restart_and_a_script_stops(servers):
    folder = servers.folder()
    lua_resource(folder, "admin", ADMIN)
    server = start(servers, folder, ["admin"], hostname="Original")
    settings_before = (folder / "settings.xml").read_text()
    assert server.wait_exit() == 0

    in_order(server, [
        script_line("admin", "name now Renamed"),
        "[Settings] Value for maxplayers (0) below min (1). Clamped.",
        script_line("admin", "max now 1"),
        "[Settings] Value for maxplayers (1000) above max (100). Clamped.",
        script_line("admin", "max now 100"),
        script_line("admin", "restarting"),
        "[Server] Restart server.",
        "[Resource] Stopped resource admin.",
        "[Server] Stopped server.",
        "[ResourceManager] Start 1 resource.",
        script_line("admin", "after restart Renamed 42 2.6.1"),
        matching(script_line("admin", "stop with a table false: main.lua:N: bad argument #1 to 'Stop' "
                                      "(string expected, got table)")),
        "[Server] Restarted server.",
        "[Server] Stop server (reason: done testing).",
        "[Server] Stopped server.",
    ])
    assert count(server, "[Server] Restarted server.") == 1
    # Run-time changes are never written to the file.
    assert (folder / "settings.xml").read_text() == settings_before


LOOPER = """
Console.Log('asking for a restart')
Server.Restart()
"""

STOPPER = """
Console.Log('stopping the server')
Server.Stop()
"""


def test_restart_requested_while_the_restart_starts_resources_is_dropped(servers):
    folder = servers.folder()
    lua_resource(folder, "looper", LOOPER)
    lua_resource(folder, "stopper", STOPPER)
    server = start(servers, folder, ["looper"])
    in_order(server, [script_line("looper", "asking for a restart"), "[Server] Restart server.",
                      "[Server] Stopped server.", script_line("looper", "asking for a restart"),
                      "[Server] Restart server.", "[Server] Restarted server."])
    # The next tick would run a second restart before its commands.
    after_a_tick(server)
    assert count(server, "[Server] Restarted server.") == 1
    assert count(server, "[Server] Stopped server.") == 1

    server.send("resstart stopper\n")
    assert server.wait_exit() == 0
    messages = server.messages()
    assert "[Server] Stop server." in messages
    assert messages.index("[Server] Stop server.") > messages.index(script_line("stopper", "stopping the server"))
    assert count(server, "[Server] Restarted server.") == 1

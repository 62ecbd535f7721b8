"""The Lua engine against careless and hostile scripts, end to end: the main
thread keeps ticking, the console keeps its input, and stopping a resource
always ends."""
import pytest

from harness import (BUDGET_WAIT, MEMORY_BUDGET, TIME_BUDGET, console_answers, peak_memory_kib,
                     start_resources as start, stop)
from resources import lua_resource


@pytest.mark.hostile
def test_scripts_never_read_the_console_input(servers):
    folder = servers.folder()
    lua_resource(folder, "reader", """
local ok, err = pcall(function() return io.read('l') end)
print('read: ' .. tostring(ok) .. ' ' .. tostring(err))
print('input: ' .. tostring(io.stdin) .. ' ' .. tostring(io.input))
ok = pcall(function() for line in io.lines() do end end)
print('lines: ' .. tostring(ok))
ok = pcall(function() debug.debug() end)
print('debug: ' .. tostring(ok))
""")
    server = start(servers, folder)
    # Lines typed after the start must reach the console, not the script.
    server.send("resstart reader\n")
    server.wait_for("[ResourceManager] Started resource reader.")
    console_answers(server)
    assert server.has("read: false main.lua:2: attempt to call a nil value (field 'read')")
    assert server.has("input: nil nil")
    assert server.has("lines: false")
    assert server.has("debug: false")
    stop(server)


@pytest.mark.hostile
def test_stopping_a_resource_whose_finalizer_loops_ends(servers):
    folder = servers.folder()
    lua_resource(folder, "sticky", "kept = setmetatable({}, {__gc = function() while true do end end})\n")
    server = start(servers, folder, ["sticky"])
    server.wait_for("[ResourceManager] Started resource sticky.")

    server.send("resstop sticky\n")
    server.wait_for("[ResourceManager] Stopped resource sticky.", timeout=BUDGET_WAIT)
    console_answers(server)

    # Stopping the server closes the states of its resources the same way.
    server.send("resstart sticky\n")
    server.wait_for("[ResourceManager] Started resource sticky.")
    stop(server, timeout=BUDGET_WAIT)


@pytest.mark.hostile
def test_a_backtracking_pattern_ends_at_the_time_budget(servers):
    folder = servers.folder()
    lua_resource(folder, "matcher", "string.find(string.rep('a', 1e6), '.-b')\n")
    lua_resource(folder, "after", "print('after ran')\n")
    server = start(servers, folder)
    server.send("resstart matcher\nresstart after\n")
    server.wait_for("[ResourceManager] Failed to start resource matcher (start fail).", timeout=BUDGET_WAIT)
    assert any(TIME_BUDGET in message for message in server.messages())
    server.wait_for("[ResourceManager] Started resource after.")
    console_answers(server)
    stop(server)


@pytest.mark.hostile
def test_one_native_call_cannot_take_the_server_past_the_memory_budget(servers):
    folder = servers.folder()
    lua_resource(folder, "hoarder", "local s = string.rep('x', 768 << 20)\nprint('hoarded ' .. #s)\n")
    server = start(servers, folder)
    server.send("resstart hoarder\n")
    server.wait_for("[ResourceManager] Failed to start resource hoarder (start fail).", timeout=BUDGET_WAIT)
    assert any(MEMORY_BUDGET in message for message in server.messages())
    assert not server.has("hoarded")
    # The block was refused, never held: the process stayed far below it.
    assert peak_memory_kib(server) < 512 * 1024
    console_answers(server)
    stop(server)


# The thread's wait gets the condition's error: with 224 MiB held, a copy of
# its 48 MiB text would go past the budget outside any pcall. The memory is
# made in steps, each a resumption of its own: one call that filled it could
# meet the time budget first where fresh memory is slow to touch.
LONG_WAIT_ERROR = """
local held = {}
Thread.Create(function()
  for i = 1, 11 do
    held[i] = string.rep('x', 16 << 20)
    Thread.Pause(1)
  end
  local text = string.rep('x', 48 << 20)
  Thread.Pause(1)
  local ok, err = pcall(Thread.WaitUntil, function() error(text, 0) end)
  print('wait failed with ' .. #err .. ' bytes')
end)
"""


@pytest.mark.hostile
def test_a_long_error_of_a_wait_condition_near_the_memory_budget(servers):
    folder = servers.folder()
    lua_resource(folder, "waiter", LONG_WAIT_ERROR)
    server = start(servers, folder)
    server.send("resstart waiter\n")
    server.wait_for("[ResourceManager] Started resource waiter.")
    server.wait_for(f"wait failed with {48 << 20} bytes")
    assert not server.has("exceeded its script execution limits")
    console_answers(server)
    stop(server)

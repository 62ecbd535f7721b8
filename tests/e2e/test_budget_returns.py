"""The time a native or a library function takes is charged when it returns:
a loop of calls that each do real work (a JSON decode, a long string, a
request that waits) ends at the five-second budget with the budget error,
however few instructions of script code it runs between the calls, and the
server answers its console meanwhile. Real resources on a real server, on
the real budget, with generous waits."""
import socket

import pytest

from harness import BUDGET_WAIT, TIME_BUDGET, console_answers, script_line, start_resources as start, stop
from resources import js_resource, lua_resource

# The long strings are built from blocks: a repeat copies its piece once per
# repetition, and a hundred million one-byte copies take longer than the
# budget on a sanitized server, before the loop has begun; so does filling an
# array of eight million elements on two busy processors. Two million still
# make each shift a move of the whole array, and the loop seconds long.
LUA_LOOPS = {
    "json-decode": ("local s = '[' .. string.rep('1,', 200000) .. '1]'",
                    "for i = 1, 999 do JSON.Decode(s) end"),
    "utf8-len": ("local s = string.rep(string.rep('a', 1e4), 1e4)", "for i = 1, 999 do utf8.len(s) end"),
    "string-rep": ("", "for i = 1, 999 do local _ = #string.rep('a', 5e7) end"),
    "upper": ("local s = string.rep(string.rep('a', 1e4), 5e3)", "for i = 1, 999 do s:upper() end"),
    "http-request": ("", "for i = 1, 30 do HTTP.Request('SILENT', 'get', '', '', {}) end"),
}

JS_LOOPS = {
    "json-decode": ("const s = '[' + '1,'.repeat(200000) + '1]';", "for (let i = 0; i < 999; i++) JSON.Decode(s);"),
    "is-well-formed": ("const s = '\u4e00'.repeat(1e4).repeat(5e3);", "for (let i = 0; i < 2000; i++) s.isWellFormed();"),
    "to-well-formed": ("const s = '\u4e00'.repeat(1e4).repeat(5e3);", "for (let i = 0; i < 2000; i++) s.toWellFormed();"),
    "shift": ("const a = new Array(2e6).fill(1);", "for (let i = 0; i < 3000; i++) a.shift();"),
    "http-request": ("", "for (let i = 0; i < 30; i++) HTTP.Request('SILENT', 'get', '', '', {});"),
}

LUA_SOURCE = """
Events.Subscribe('resourceStart', function(name)
  if name ~= Resource.GetCurrentName() then return end
  PREPARE
  Console.Log('looping')
  LOOP
  Console.Log('never logged')
end)
"""

JS_SOURCE = """
Events.Subscribe('resourceStart', (name) => {
  if (name !== Resource.GetCurrentName()) return;
  PREPARE
  Console.Log('looping');
  LOOP
  Console.Log('never logged');
});
"""

CASES = [("lua", name) for name in LUA_LOOPS] + [("js", name) for name in JS_LOOPS]


@pytest.fixture
def silent_listener():
    """A loopback port that takes connections and never answers them."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/"
    listener.close()


@pytest.mark.hostile
@pytest.mark.parametrize("engine,case", CASES, ids=[f"{e}-{c}" for e, c in CASES])
def test_a_loop_of_long_calls_into_c_ends_at_the_budget(servers, silent_listener, engine, case):
    prepare, loop = (LUA_LOOPS if engine == "lua" else JS_LOOPS)[case]
    source = (LUA_SOURCE if engine == "lua" else JS_SOURCE).replace("PREPARE", prepare).replace("LOOP", loop)
    folder = servers.folder()
    (lua_resource if engine == "lua" else js_resource)(folder, "loop", source.replace("SILENT", silent_listener))
    server = start(servers, folder, ["loop"])

    looping = server.wait_for(script_line("loop", "looping"), timeout=BUDGET_WAIT)
    server.wait_for(TIME_BUDGET, start=looping, timeout=BUDGET_WAIT)
    server.wait_for("[ResourceManager] Stopped resource loop.", start=looping, timeout=BUDGET_WAIT)
    assert not server.has(script_line("loop", "never logged"))
    console_answers(server)
    stop(server)

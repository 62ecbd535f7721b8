"""The JSON natives in a real Lua resource on a real server: the script checks
each result itself and logs "ok <name>" or "FAIL <name>: <what it got>"."""
import pytest

from harness import peak_memory_kib, script_lines, start_resources as start, stop
from resources import lua_resource, nut_resource
from script_checks import CHECKS, run_checks

ENCODE_DECODE = CHECKS + r"""
check('sequence', JSON.Encode({1, 2, 3}), '[1,2,3]')
check('keys given out of order', JSON.Encode({[2] = 'b', [1] = 'a'}), '["a","b"]')
local holes = JSON.Decode(JSON.Encode({[1] = 'a', [3] = 'c'}))
check('keys with a hole make an object', holes['1'] .. holes['3'], 'ac')
check('boolean key left out', JSON.Encode({[true] = 1, x = 2}), '{"x":2}')
check('empty table', JSON.Encode({}), '{}')
check('float keeps its fraction', JSON.Encode(1.0), '1.0')
check('integer', JSON.Encode(-7), '-7')
check('not a number', JSON.Encode({0/0, 1/0, -1/0}), '[null,null,null]')
check('nil', JSON.Encode(nil), 'null')
check('function', JSON.Encode(print), 'null')
check('nested', JSON.Encode({a = {b = {true, false}}}), '{"a":{"b":[true,false]}}')
check('escapes', JSON.Encode('q"\\\n\1'), '"q\\"\\\\\\n\\u0001"')
check('invalid utf-8', JSON.Encode('a\255\192\175z'), '"a\u{FFFD}\u{FFFD}\u{FFFD}z"')
check('valid utf-8', JSON.Encode('caf\u{E9} \u{1F600}'), '"caf\u{E9} \u{1F600}"')

check('decode integer', math.type(JSON.Decode('12')) .. ' ' .. JSON.Decode('12'), 'integer 12')
check('decode 12.0', math.type(JSON.Decode('12.0')), 'float')
check('decode 1e2', JSON.Decode('1e2'), 100.0)
check('decode beyond int64', math.type(JSON.Decode('18446744073709551615')), 'float')
check('decode int64 max', JSON.Decode('9223372036854775807'), math.maxinteger)
local list = JSON.Decode('[10,20,30]')
check('array becomes a table from 1', list[1] .. list[2] .. list[3] .. ' ' .. #list, '102030 3')
check('object', JSON.Decode('{"k":{"v":[true]}}').k.v[1], true)
check('null member', JSON.Decode('{"k":null}').k, nil)
check('zero escape stops a Lua string', JSON.Decode('"a\\u0000b"'), 'a')
check('number as text', JSON.Decode(5), 5)
check('byte-order mark', JSON.Decode('\239\187\191[1]')[1], 1)
check('empty text', JSON.Decode(''), nil)
check('trailing comma after a mark', JSON.Decode('\239\187\191[1,]'), nil)
check('40 levels', JSON.Decode(string.rep('[', 40) .. string.rep(']', 40)), nil)
check('33 levels', type(JSON.Decode(string.rep('[', 33) .. string.rep(']', 33))), 'table')

local ok, err = pcall(JSON.Decode, {})
check('decode of a table is a script error', ok, false)
local cycle = {}
cycle.self = cycle
ok, err = pcall(JSON.Encode, cycle)
check('cycle is a script error', string.find(err, 'Value is nested deeper than 32 levels.', 1, true) ~= nil, true)

local round = {name = 'x', list = {1, 2.5, 'three', {false}}, map = {k = {}}}
local back = JSON.Decode(JSON.Encode(round))
check('round trip', back.name .. back.list[2] .. back.list[3] .. tostring(back.list[4][1]), 'x2.5threefalse')
Console.Log('checks done')
"""


def test_encode_and_decode_in_lua(servers):
    server, lines = run_checks(servers, "jsoncheck", ENCODE_DECODE)
    assert len([line for line in lines if line.startswith("ok ")]) == ENCODE_DECODE.count("\ncheck(")
    messages = server.messages()
    for warning in ["[Script] JSON.Decode failed at offset 0: The document is empty.",
                    "[Script] JSON.Decode failed at offset 6: Invalid value.",
                    "[Script] JSON.Decode failed: nested deeper than 32 levels."]:
        assert messages.count(warning) == 1, warning


# Each step runs in its own resume of a script thread, so that each stays within
# the call budget also on a slow (sanitized) build.
HOSTILE = CHECKS + r"""
Thread.Create(function()
  local deep = string.rep('[', 10 * 1024 * 1024)
  check('ten megabytes of brackets', JSON.Decode(deep), nil)
  deep = nil
  Thread.Pause(1)
  check('deep objects', JSON.Decode(string.rep('{"a":', 100000)), nil)
  check('huge number', JSON.Decode('1' .. string.rep('0', 100000)), nil)
  check('huge integer text', math.type(JSON.Decode(string.rep('9', 300))), 'float')
  check('lone high surrogate', JSON.Decode('"\\ud800"'), nil)
  check('lone low surrogate keeps its bytes', JSON.Decode('"\\udc00"'), '\237\176\128')
  check('and encodes as replacement characters', JSON.Encode(JSON.Decode('"\\udc00"')),
        '"\u{FFFD}\u{FFFD}\u{FFFD}"')
  check('invalid utf-8 in text', JSON.Decode('"\255"'), '\255')
  Thread.Pause(1)

  local nested = {}
  local at = nested
  for i = 1, 10000 do
    at.x = {}
    at = at.x
  end
  local ok, err = pcall(JSON.Encode, nested)
  check('table 10000 levels deep', ok, false)
  Thread.Pause(1)

  -- Built over several resumptions, and encoded and decoded each in a call
  -- of its own: a loaded sanitized build takes seconds per 100 000 items,
  -- and one call that did it all would race the time budget.
  local wide = {}
  for part = 0, 4 do
    for i = part * 10000 + 1, part * 10000 + 10000 do wide[i] = 'item ' .. i end
    Thread.Pause(1)
  end
  local text = JSON.Encode(wide)
  check('big output', text:sub(1, 19) .. text:sub(-13), '["item 1","item 2",' .. '"item 50000"]')
  Thread.Pause(1)
  check('big output decodes', #JSON.Decode(text), 50000)
  Thread.Pause(1)

  for round = 0, 19 do
    for i = round * 100 + 1, round * 100 + 100 do
      JSON.Decode('[' .. string.rep('{"k":[1,2,3]},', 50) .. '{}]')
      JSON.Decode('[' .. string.rep('{"k":[1,2,3]},', 50) .. ']')
      JSON.Encode({i, {i}, {k = i}})
    end
    Thread.Pause(1)
  end
  Console.Log('checks done')
  Thread.Pause(100)
  Console.Log('still ticking')
end)
"""


# A table that holds itself twice branches at every level: reading it stops at
# the bound of values one read takes, a million of them. Squirrel calls carry
# no time budget, and a sanitized build reads a million values in seconds.
SHARED_CYCLE = {
    "lua": (lua_resource, CHECKS + """
local fan = {}
fan.a = fan
fan.b = fan
local ok = pcall(JSON.Encode, fan)
check('shared cycle', ok, false)
Console.Log('checks done')
"""),
    "squirrel": (nut_resource, """
local fan = {};
fan.a <- fan;
fan.b <- fan;
try { JSON.Encode(fan); Console.Log("FAIL shared cycle: encoded"); }
catch (e) { Console.Log("ok shared cycle"); }
Console.Log("checks done");
"""),
}


# Only the Squirrel read runs in the sanitized run: a Lua call there could
# meet the time budget before the read ends.
@pytest.mark.parametrize("engine", ["lua", pytest.param("squirrel", marks=pytest.mark.hostile)])
def test_a_table_that_holds_itself_twice_is_refused(servers, engine):
    write, source = SHARED_CYCLE[engine]
    folder = servers.folder()
    write(folder, "fan", source)
    server = start(servers, folder, ["fan"])
    server.wait_for("[Script] fan: checks done")
    assert script_lines(server, "fan") == ["ok shared cycle", "checks done"]
    stop(server)


@pytest.mark.hostile
def test_hostile_json_leaves_the_server_running(servers):
    server, _ = run_checks(servers, "jsonhostile", HOSTILE)
    server.wait_for("[Script] jsonhostile: still ticking")
    messages = server.messages()
    assert "[Script] JSON.Decode failed: nested deeper than 32 levels." in messages
    assert messages.count("[Script] JSON.Decode failed at offset 701: Invalid value.") == 2000
    server.send("help\n")
    server.wait_for("[Help] List of commands:")
    assert peak_memory_kib(server) < 1024 * 1024
    assert server.proc.poll() is None

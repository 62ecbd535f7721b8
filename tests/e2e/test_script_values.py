"""Script values read from a real Lua resource: references to one string copy
it on every read, so what one read copies is bounded in bytes."""
from harness import settings_xml
from resources import lua_resource

TEXT_BOUND_LINE = ("[ScriptContext::Argument] Value holds more than 67108864 bytes of text, "
                   "reading the rest as nil.")

# 300 references to one string of 1 MiB cost the script 1 MiB; each read
# copies as many of them as fit in 64 MiB.
SHARED_STRINGS = r"""
local s = string.rep('x', 1 << 20)
local t = {}
for i = 1, 300 do t[i] = s end
Events.Subscribe('shared', function(list)
  local n = 0
  for _, v in pairs(list) do
    if type(v) == 'string' then n = n + 1 end
  end
  Console.Log('received ' .. n .. ' strings')
end)
-- Each step is a call of its own, with a budget of its own: a loaded machine
-- must not push the three of them together past one call's time.
Timer.SetTimeout(10, function() Console.Log('encoded ' .. #JSON.Encode(t) .. ' bytes') end)
Timer.SetTimeout(20, function() Events.Call('shared', {t}) end)
Timer.SetTimeout(100, function() Console.Log('still ticking') end)
"""


# Not in the sanitized run: there, encoding the 64 MiB alone takes longer than
# the call budget allows.
def test_shared_strings_are_read_up_to_the_text_bound(servers):
    folder = servers.folder()
    lua_resource(folder, "sharer", SHARED_STRINGS)
    settings = servers.default_settings(resource=["sharer"])
    server = servers.start(settings_text=settings_xml(settings), folder=folder)
    # The 64 strings that fit, then the one refused as null: the read ends there.
    encoded = len("[]") + 64 * len('"",') + 64 * (1 << 20) + len("null")
    server.wait_for(f"[Script] sharer: encoded {encoded} bytes")
    server.wait_for("[Script] sharer: received 64 strings")
    server.wait_for("[Script] sharer: still ticking")
    assert sum(1 for line in server.messages() if TEXT_BOUND_LINE in line) == 2
    server.send("stop\n")
    assert server.wait_exit() == 0

"""Lua resources that check each result themselves: each check logs
"ok <name>" or "FAIL <name>: <what it got>", and the script logs
"checks done" at its end."""
from harness import PATIENCE, script_lines, start_resources
from resources import lua_resource

# check(name, got, want) compares; fails(name, want, f, ...) calls f and wants
# it to fail with an error holding the text `want`, and logs the error it got
# otherwise.
CHECKS = r"""
local function check(name, got, want)
  if got == want then
    Console.Log('ok ' .. name)
  else
    Console.Log('FAIL ' .. name .. ': ' .. tostring(got))
  end
end
local function fails(name, want, f, ...)
  local ok, err = pcall(f, ...)
  check(name, not ok and string.find(tostring(err), want, 1, true) ~= nil, true)
  if ok or not string.find(tostring(err), want, 1, true) then Console.Log('  got ' .. tostring(err)) end
end
"""


def run_checks(servers, name, source, timeout=PATIENCE):
    """Starts a server with the Lua resource `name` running `source`, waits
    for its checks, asserts that none failed, and gives the server and the
    lines the script logged."""
    folder = servers.folder()
    lua_resource(folder, name, source)
    server = start_resources(servers, folder, [name])
    server.wait_for(f"[Script] {name}: checks done", timeout=timeout)
    lines = script_lines(server, name)
    assert [line for line in lines if line.startswith("FAIL") or line.startswith("  got")] == []
    return server, lines

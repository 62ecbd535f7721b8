"""The HTTP natives in real Lua resources against a web server of the test
itself on loopback: each script logs what it got as "got <label> <status>
<text>", and the web server records what reached it."""

import pytest

from fake_masterlist import make_authority
from harness import PATIENCE, stop
from local_web import LocalWeb
from resources import lua_resource

LOG_ANSWER = r"""
local function show(label, status, text)
  Console.Log('got ' .. label .. ' ' .. math.type(status) .. ' ' .. status .. ' [' .. text .. ']')
end
"""


def script(web, body):
    return LOG_ANSWER + body.replace("WEB", web.url)


def start_with(servers, source, name="web", web=None, extra=()):
    settings = servers.default_settings(resource=[name, *extra])
    folder = servers.folder()
    lua_resource(folder, name, source)
    server = servers.start(settings, folder=folder)
    server.wait_for(f"[Resource] Started resource {name}.")
    return server, folder


def answer(server, label, timeout=PATIENCE):
    index = server.wait_for(f"got {label} ", timeout=timeout)
    return server.lines[index].split(f"got {label} ", 1)[1]


def test_methods_bodies_and_status_codes_reach_the_script(servers, web):
    source = script(web, r"""
for _, method in ipairs({'get', 'post', 'put', 'delete', 'patch', 'options'}) do
  show(method, HTTP.Request('WEB/echo', method, 'body of ' .. method, 'text/plain', {}))
end
show('head', HTTP.Request('WEB/echo', 'head', '', '', {}))
show('404', HTTP.Request('WEB/status/404', 'get', '', '', {}))
show('503', HTTP.Request('WEB/status/503', 'post', 'x', '', {}))
show('upper case', HTTP.Request('WEB/echo', 'GET', '', '', {}))
show('nobody listens', HTTP.Request('http://127.0.0.1:1/', 'get', '', '', {}))
show('after', HTTP.Request('WEB/echo', 'post', 'last', '', {}))
""")
    server, _ = start_with(servers, source)
    for method in ("get", "post", "put", "delete", "patch", "options"):
        assert answer(server, method) == f"integer 200 [body of {method}]"
    assert answer(server, "head") == "integer 200 []"
    assert answer(server, "404") == "integer 404 [status 404]"
    assert answer(server, "503") == "integer 503 [status 503]"
    assert answer(server, "upper case") == "integer 0 []"
    assert answer(server, "nobody listens") == "integer 0 []"
    assert answer(server, "after") == "integer 200 [last]"
    seen = [(r.method, r.path, r.body) for r in web.requests]
    assert seen == [(m.upper(), "/echo", f"body of {m}".encode())
                    for m in ("get", "post", "put", "delete", "patch", "options")] + [
        ("HEAD", "/echo", b""), ("GET", "/status/404", b""), ("POST", "/status/503", b"x"),
        ("POST", "/echo", b"last")]


def test_headers_and_content_type_as_the_script_gave_them(servers, web):
    source = script(web, r"""
show('extra', HTTP.Request('WEB/echo', 'post', '{}', 'application/json', {['X-One'] = '1', ['X-Empty'] = ''}))
show('own lower', HTTP.Request('WEB/echo', 'post', '', 'text/plain', {['content-type'] = 'text/own'}))
show('own capital', HTTP.Request('WEB/echo', 'post', '', 'text/plain', {['Content-Type'] = 'text/Own'}))
show('empty', HTTP.Request('WEB/echo', 'post', '', '', {}))
""")
    server, _ = start_with(servers, source)
    answer(server, "empty")

    def headers(index, name):
        return [v for k, v in web.requests[index].headers if k.lower() == name]

    assert headers(0, "content-type") == ["application/json"]
    assert headers(0, "x-one") == ["1"]
    assert headers(0, "x-empty") == [""]
    assert headers(1, "content-type") == ["text/own"]
    assert headers(2, "content-type") == ["text/Own"]
    assert headers(3, "content-type") == [""]


@pytest.mark.hostile
def test_other_schemes_redirects_to_them_and_split_headers_are_refused(servers, web, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("server secret")
    source = script(web, r"""
local targets = {
  file = 'file://SECRET', ftp = 'ftp://127.0.0.1:1/x', gopher = 'gopher://127.0.0.1:1/x',
}
for _, scheme in ipairs({'file', 'ftp', 'gopher'}) do
  show(scheme, HTTP.Request(targets[scheme], 'get', '', '', {}))
  show('redirect to ' .. scheme, HTTP.Request('WEB/redirect?to=' .. targets[scheme], 'get', '', '', {}))
end
show('redirect to http', HTTP.Request('WEB/redirect?to=/echo', 'post', 'kept', '', {}))
for label, headers in pairs({value = {['X-A'] = 'a\r\nX-Injected: 1'}, name = {['X-A\nX-B'] = 'v'},
                             zero = {['X-A'] = 'a\0b'}}) do
  local ok, err = pcall(HTTP.Request, 'WEB/echo', 'get', '', '', headers)
  Console.Log('split ' .. label .. ' ' .. tostring(ok) .. ' ' .. tostring(err))
end
local ok, err = pcall(HTTP.Request, 'WEB/echo', 'get', '', 'text/plain\r\nX-Injected: 1', {})
Console.Log('split content type ' .. tostring(ok) .. ' ' .. tostring(err))
show('done', HTTP.Request('WEB/status/204', 'get', '', '', {}))
""".replace("SECRET", str(secret)))
    server, _ = start_with(servers, source)
    for scheme in ("file", "ftp", "gopher"):
        assert answer(server, scheme) == "integer 0 []"
        assert answer(server, f"redirect to {scheme}") == "integer 0 []"
    assert answer(server, "redirect to http") == "integer 200 [kept]"
    assert answer(server, "done") == "integer 204 []"
    for label in ("value", "name", "zero", "content type"):
        line = server.lines[server.wait_for(f"split {label} ")]
        assert "false" in line and "must not hold CR, LF or NUL" in line, line
    assert not any("server secret" in line for line in server.lines)
    refusals = [line for line in server.lines if "got no answer" in line]
    assert len(refusals) == 6 and all("rotocol" in line for line in refusals), refusals
    paths = [r.path for r in web.requests]
    assert all(not any(k.lower() == "x-injected" for k, _ in r.headers) for r in web.requests)
    assert paths.count("/echo") == 1 and paths[-1] == "/status/204"


@pytest.mark.hostile
def test_time_outs_cut_off_and_oversized_answers_give_nothing(servers, web):
    source = script(web, r"""
-- One blocking call per script call: each runs under its own budget.
Timer.SetTimeout(1, function()
  show('slow', HTTP.Request('WEB/slow/6000', 'get', '', '', {}))
  for i = 1, 100000 do end
end)
Timer.SetTimeout(2, function()
  show('silent', HTTP.Request('WEB/hold', 'get', '', '', {}))
  for i = 1, 100000 do end
end)
show('cut', HTTP.Request('WEB/cut', 'get', '', '', {}))
local status, text = HTTP.Request('WEB/big/1048576', 'get', '', '', {})
Console.Log('got 1 MiB ' .. status .. ' ' .. #text)
show('17 MiB', HTTP.Request('WEB/big/17825792', 'get', '', '', {}))
show('quick', HTTP.Request('WEB/slow/10', 'get', '', '', {}))
""")
    server, _ = start_with(servers, source)
    assert answer(server, "slow") == "integer 0 []"
    assert answer(server, "silent") == "integer 0 []"
    assert answer(server, "cut") == "integer 0 []"
    assert answer(server, "1 MiB") == "200 1048576"
    assert answer(server, "17 MiB") == "integer 0 []"
    assert answer(server, "quick") == "integer 200 [slow]"
    # Each blocking call stayed inside the script's budget, and the loop after
    # it gave the budget check its chance: nothing was stopped.
    assert not server.has("exceeded its script execution limits")
    assert not server.has("execution time budget")


def test_untrusted_certificate_gives_no_answer(servers, tmp_path):
    cert, key = make_authority(tmp_path, tmp_path / "ca.pem")
    tls_web = LocalWeb(tls=(cert, key))
    try:
        source = script(tls_web, "show('tls', HTTP.Request('WEB/echo', 'get', '', '', {}))\n")
        server, _ = start_with(servers, source)
        assert answer(server, "tls") == "integer 0 []"
        assert server.has("SSL certificate problem")
    finally:
        tls_web.close()


def test_async_answers_reach_callbacks_on_a_later_tick(servers, web):
    source = script(web, r"""
local ticked = false
Timer.SetTimeout(1, function() ticked = true end)
HTTP.RequestAsync('WEB/echo', 'post', 'first', 'text/plain', {['X-Async'] = 'yes'}, function(status, text)
  show('first', status, text)
end)
HTTP.RequestAsync('WEB/status/404', 'get', '', '', {}, function(status, text)
  show('404', status, text)
  error('callback fails')
end)
HTTP.RequestAsync('WEB/echo', 'post', 'dropped answer', '', {})
HTTP.RequestAsync('WEB/echo', 'GET', 'never sent', '', {}, function() show('upper case', 0, '') end)
HTTP.RequestAsync('http://127.0.0.1:1/', 'get', '', '', {}, function(status, text)
  show('nobody listens', status, text)
  HTTP.RequestAsync('WEB/echo', 'put', 'from a callback', '', {}, function(s, t) show('nested', s, t) end)
end)
Console.Log('queued, returned ' .. select('#', HTTP.RequestAsync('WEB/echo', 'get', '', '', {})))
""")
    server, _ = start_with(servers, source)
    assert server.has("queued, returned 0")
    assert answer(server, "first") == "integer 200 [first]"
    assert answer(server, "404") == "integer 404 [status 404]"
    assert answer(server, "nobody listens") == "integer 0 []"
    assert answer(server, "nested") == "integer 200 [from a callback]"
    server.wait_for("callback fails")
    assert not server.has("got upper case")
    bodies = [r.body for r in web.wait_requests(5)]
    assert b"dropped answer" in bodies and b"never sent" not in bodies
    first = next(r for r in web.requests if r.body == b"first")
    assert ("X-Async", "yes") in first.headers


def test_resource_stopped_while_its_requests_are_in_flight(servers, web):
    # The first request is answered only once the resource is gone; the other
    # resource's request, made later by the same worker, is answered after it.
    source = script(web, r"""
HTTP.RequestAsync('WEB/gate', 'get', '', '', {}, function(s, t) show('late', s, t) end)
Events.Subscribe('resourceStop', function(name)
  if name == 'web' then
    HTTP.RequestAsync('WEB/echo', 'post', 'goodbye', '', {}, function(s, t) show('goodbye', s, t) end)
  end
end)
""")
    other = script(web, "HTTP.RequestAsync('WEB/echo', 'post', 'other', '', {}, function(s, t) show('other', s, t) end)\n")
    settings = servers.default_settings(resource=["web"])
    folder = servers.folder()
    lua_resource(folder, "web", source)
    lua_resource(folder, "other", other)
    server = servers.start(settings, folder=folder)
    web.wait_requests(1)
    server.send("resstop web\n")
    server.wait_for("[ResourceManager] Stopped resource web.")
    bodies = [r.body for r in web.wait_requests(2)]
    assert b"goodbye" in bodies
    web.open_gate()
    server.send("resstart other\n")
    assert answer(server, "other") == "integer 200 [other]"
    assert not server.has("got late") and not server.has("got goodbye")


@pytest.mark.hostile
def test_flood_of_silent_requests_does_not_hold_the_server(servers, web):
    source = script(web, r"""
for i = 1, 6 do
  HTTP.RequestAsync('WEB/hold', 'get', '', '', {}, function() show('held', 0, '') end)
end
for i = 1, 2000 do
  HTTP.RequestAsync('http://127.0.0.1:1/' .. i, 'get', string.rep('x', 1000), '', {})
end
local big, queued, ok, err = string.rep('x', 1048576), 0, true, nil
while ok and queued < 200 do
  ok, err = pcall(HTTP.RequestAsync, 'WEB/hold', 'post', big, '', {})
  if ok then queued = queued + 1 end
end
Console.Log('big queued ' .. queued .. ' then ' .. tostring(err))
Console.Log('flood queued')
""")
    server, _ = start_with(servers, source)
    server.wait_for("flood queued")
    big = server.lines[server.wait_for("big queued ")]
    assert "Too many HTTP requests of this resource are waiting to be sent." in big, big
    assert 0 < int(big.split("big queued ")[1].split()[0]) <= 64, big
    web.wait_requests(1)
    server.send("resstop web\n")
    server.wait_for("[ResourceManager] Stopped resource web.")
    line = server.lines[server.wait_for("[HttpRequest] Dropped ")]
    assert "requests of a removed resource" in line
    mark = len(server.lines)
    server.send("resstart web\n")
    server.wait_for("flood queued", start=mark)
    stop(server)
    # The holds last until now: no answer to them can have come before the stop.
    web.release_holds()
    assert not server.has("got held")

"""The HTTP endpoint: join manifest, server query, diagnostics and the files
mounted from the resources' cache folders, through real HTTP clients."""
import http.client
import json
import os
import socket
import threading
import time
import pytest

from game_client import GameClient, pump_until
from harness import PATIENCE, stop, wait_until
from http_client import AGENT, client_resource, get_json, request, start_http as start, wait_http
from resources import write_resource

TOKEN = "s3cr3t-token"


def test_manifest_lists_started_resources_and_their_client_files(servers):
    server, port, folder = start(servers, resources=["alpha", "beta"], hostname="Test \u00e9")
    manifest = get_json(port, "POST", "/client?version=3")
    assert "error" not in manifest
    assert manifest["name"] == "Test \u00e9"
    assert manifest["version"] == 2.61
    assert manifest["addons"] == []
    assert list(manifest)[:3] == ["name", "version", "resources"]
    by_name = {row["name"]: row for row in manifest["resources"]}
    assert set(by_name) == {"alpha", "beta"}
    for row in by_name.values():
        assert [f["name"] for f in row["files"]] == ["client.lua", "shared.lua", "data/map.txt"]
        for entry in row["files"]:
            assert set(entry) == {"name", "sha256", "size"}
    server.send("resstop alpha\n")
    wait_until(lambda: [row["name"] for row in get_json(port, "POST", "/client?version=3")["resources"]] == ["beta"],
               what="a manifest without the stopped resource")


@pytest.mark.parametrize("query,error", [
    ("?version=3", None),
    ("?version=3.0", None),
    ("?version=2.99e1", None),
    ("?version=2.9", "Incompatible client version (Version 3 required). Please update Brindlewick to play on "
                     "this server."),
    ("?version=", "Invalid client version."),
    ("?version=3x", "Invalid client version."),
    ("?version=%203", "Invalid client version."),
    ("?version=1e400", "Invalid client version."),
    ("", "Missing client version. Please update Brindlewick to play on this server."),
    ("?other=3", "Missing client version. Please update Brindlewick to play on this server."),
])
def test_version_rule(servers, query, error):
    _, port, _ = start(servers)
    manifest = get_json(port, "POST", "/client" + query)
    assert manifest.get("error") == error


def test_version_in_the_body_does_not_count(servers):
    _, port, _ = start(servers)
    status, body, _ = request(port, "POST", "/client", dict(AGENT, **{"Content-Type":
                                                                      "application/x-www-form-urlencoded"}),
                              body="version=3")
    assert status == 200
    assert json.loads(body)["error"].startswith("Missing client version.")


@pytest.mark.parametrize("headers", [
    {}, {"User-Agent": "brindlewick/1"}, {"User-Agent": "Brindlewick/2"}, {"User-Agent": "Brindlewick/1x"},
    # Compared as sent: neither decoded nor trimmed.
    {"User-Agent": "Brindlewick%2F1"}, {"User-Agent": "Brindlewick/1 "},
])
def test_user_agent_check(servers, headers):
    _, port, _ = start(servers)
    for method, path in [("POST", "/client?version=3"), ("GET", "/query")]:
        status, body, _ = request(port, method, path, headers)
        assert (status, body) == (404, b"")
    # The header's name may be written in any case.
    assert get_json(port, "GET", "/query", {"user-agent": "Brindlewick/1"})["version"] == "2.6.1"


def test_full_server_error_wins_over_the_version_error(servers):
    server, port, _ = start(servers, maxplayers=2)
    clients = []
    for name in ["one", "two"]:
        client = GameClient(int(port))
        client.join(name)
        clients.append(client)
    try:
        pump_until(clients, lambda: get_json(port, "GET", "/query")["players"] == 2, what="both players")
        for query in ["?version=3", "", "?version=1"]:
            manifest = get_json(port, "POST", "/client" + query)
            assert manifest["error"] == "The server is full (2/2 players)."
        info = get_json(port, "GET", "/query")
        assert info["players"] == 2 and info["maxplayers"] == 2
        assert sorted(info["playerlist"]) == ["one", "two"]
        clients[1].leave()
        assert pump_until(clients[:1], lambda: "error" not in get_json(port, "POST", "/client?version=3"),
                          what="a manifest without an error")
    finally:
        for client in clients:
            client.leave()


def test_query_describes_the_server(servers):
    _, port, _ = start(servers, resources=["alpha"], hostname="Q", episode=2, maxplayers=7)
    info = get_json(port, "GET", "/query")
    assert info == {"name": "Q", "episode": 2, "players": 0, "maxplayers": 7, "version": "2.6.1",
                    "resources": ["alpha"], "addons": [], "downloadSize": info["downloadSize"],
                    "playerlist": []}
    assert list(info) == ["name", "episode", "players", "maxplayers", "version", "resources", "addons",
                          "downloadSize", "playerlist"]


# Sizes around the parts an answer is sent in: what goes out with the head at
# once, a rest small enough to stay with the listen loop, and one moved on.
PART_SIZES = [1, 64 * 1024 - 200, 64 * 1024 + 1, 200 * 1024, 320 * 1024 + 7]


def test_mounted_cache_files_download_byte_for_byte(servers):
    folder = servers.folder()
    # The server copies the resource's plain files to its cache folder, which is what it serves.
    parts = {f"data/part{size}.bin": "" for size in PART_SIZES}
    root = write_resource(folder, "alpha", '<meta type="lua"><script src="main.lua" type="server"/>'
                          '<file src="data/blob.bin"/><file src="page.json"/>'
                          + "".join(f'<file src="{name}"/>' for name in parts) + '</meta>\n',
                          {"main.lua": "", "data/blob.bin": "", "page.json": "{}", **parts})
    payload = bytes(range(256)) * 4096 + b"tail"
    with open(os.path.join(root, "data", "blob.bin"), "wb") as f:
        f.write(payload)
    for size in PART_SIZES:
        with open(os.path.join(root, "data", f"part{size}.bin"), "wb") as f:
            f.write(os.urandom(size))
    settings = servers.default_settings(resource=["alpha"])
    server = servers.start(settings=settings, folder=folder)
    port = settings["port"]
    wait_http(server, port, ["alpha"])
    status, body, response = request(port, "GET", "/resources/alpha/data/blob.bin")
    assert status == 200 and body == payload
    # One keep-alive connection asks for them all, so that each answer
    # follows one sent in other parts.
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        for size in PART_SIZES * 2:
            connection.request("GET", f"/resources/alpha/data/part{size}.bin")
            response = connection.getresponse()
            with open(os.path.join(root, "data", f"part{size}.bin"), "rb") as f:
                assert (response.status, response.read()) == (200, f.read()), f"{size} bytes"
            if response.getheader("Connection", "").lower() == "close":
                connection.close()
    finally:
        connection.close()
    status, body, response = request(port, "GET", "/resources/alpha/page.json")
    assert (status, body, response.getheader("Content-Type")) == (200, b"{}", "application/json")
    status, body, response = request(port, "HEAD", "/resources/alpha/data/blob.bin")
    assert status == 200 and body == b"" and int(response.getheader("Content-Length")) == len(payload)
    assert request(port, "GET", "/resources/alpha/missing")[:2] == (404, b"")
    assert request(port, "GET", "/resources/alpha")[:2] == (404, b"")
    # Stopping the resource unmounts its folder.
    server.send("resstop alpha\n")
    wait_until(lambda: request(port, "GET", "/resources/alpha/page.json")[0] != 200, what="the folder unmounted")
    assert request(port, "GET", "/resources/alpha/page.json")[0] == 404


def test_stats_needs_the_token(servers):
    server, port, _ = start(servers, resources=["alpha"], statstoken=TOKEN)
    server.wait_for("[HttpServer] Diagnostics available on /stats (X-Stats-Token required).")
    for headers in [{}, {"X-Stats-Token": TOKEN + "x"}, {"X-Stats-Token": TOKEN[:-1]}, {"X-Stats-Token": ""}]:
        assert request(port, "GET", "/stats", headers)[:2] == (401, b"")
    # The snapshot is taken once a second: the first one after the start lists the resource.
    stats = wait_until(lambda: snapshot_with_resources(port), what="a snapshot with the resource")
    assert list(stats) == ["version", "uptime", "players", "maxplayers", "tick", "enet", "relay", "resources"]
    assert stats["version"] == "2.6.1" and stats["maxplayers"] == 32 and stats["uptime"] >= 0
    assert set(stats["tick"]) == {"average", "peak"} and stats["tick"]["peak"] >= stats["tick"]["average"]
    assert list(stats["enet"]) == ["sentPackets", "sentBytes", "receivedPackets", "receivedBytes", "droppedNoPeer",
                                   "sendErrors", "oversized", "outgoingQueued", "incomingQueued",
                                   "peakRoundTripMs", "worstPacketLossPercent"]
    assert list(stats["relay"]) == ["running", "port", "bound", "relayed", "noTarget", "badToken", "badSource",
                                    "malformed", "sendErrors"]
    assert stats["resources"] == [{"name": "alpha", "started": True, "peakCallMs": stats["resources"][0]["peakCallMs"],
                                   "peakMemoryBytes": stats["resources"][0]["peakMemoryBytes"]}]


def test_stats_token_is_compared_as_sent(servers):
    _, port, _ = start(servers, statstoken="s3cr%41t")
    assert request(port, "GET", "/stats", {"X-Stats-Token": "s3cr%41t"})[0] == 200
    for sent in ["s3cr%2541t", "s3crAt", "s3cr%41t "]:
        assert request(port, "GET", "/stats", {"X-Stats-Token": sent})[:2] == (401, b""), sent


def snapshot_with_resources(port):
    stats = get_json(port, "GET", "/stats", {"x-stats-token": TOKEN})
    return stats if stats["resources"] else None


def test_stats_route_absent_without_a_token(servers):
    server, port, _ = start(servers)
    assert request(port, "GET", "/stats", {"X-Stats-Token": ""})[:2] == (404, b"")
    assert not server.has("Diagnostics available")


def test_console_stats_prints_tick_figures(servers):
    server, _, _ = start(servers, resources=["alpha"])
    start_line = len(server.lines)
    server.send("stats\n")
    at = server.wait_for("[Stats] Uptime ", start=start_line)
    line = server.lines[at]
    assert " - 0/32 players - tick " in line and " ms (peak " in line
    server.wait_for("[Stats] ENet: worst ping", start=start_line)
    server.wait_for("[Stats] Resources:", start=start_line)
    server.wait_for("alpha", start=start_line)


def test_restart_serves_again(servers):
    server, port, _ = start(servers, resources=["alpha"])
    server.send("restart\n")
    server.wait_for("[Server] Restarted server.")
    wait_http(server, port)
    wait_until(lambda: query_resources(port) == ["alpha"], what="the resource served again")
    assert get_json(port, "GET", "/query")["resources"] == ["alpha"]


def query_resources(port):
    try:
        return get_json(port, "GET", "/query")["resources"]
    except (OSError, AssertionError, http.client.HTTPException):
        return None


@pytest.mark.hostile
def test_path_traversal_and_links_out_of_the_folder_are_refused(servers, tmp_path):
    folder = servers.folder()
    client_resource(folder, "alpha")
    settings = servers.default_settings(resource=["alpha"])
    server = servers.start(settings=settings, folder=folder)
    port = settings["port"]
    wait_http(server, port, ["alpha"])
    # Planted once the resource has loaded, since loading cleans its cache folder.
    cache = folder / "cache" / "resources" / "alpha"
    secret = tmp_path / "secret.txt"
    secret.write_text("secret")
    (cache / "out").symlink_to(secret)
    (cache / "outdir").symlink_to(tmp_path, target_is_directory=True)
    os.mkfifo(cache / "pipe")
    for path in ["/resources/alpha/../../settings.xml", "/resources/alpha/%2e%2e/%2e%2e/settings.xml",
                 "/resources/alpha/%2E%2E%2F%2E%2E%2Fsettings.xml", "/resources/alpha/out",
                 "/resources/alpha/outdir/secret.txt", "/resources/alpha//etc/passwd", "/resources/alpha/pipe",
                 "/resources/alpha/data/map.txt%00.png"]:
        status, body, _ = request(port, "GET", path)
        assert status != 200 and b"secret" not in body and b"<settings>" not in body, path
    assert request(port, "GET", "/resources/alpha/data/map.txt")[:2] == (200, b"map\n")


@pytest.mark.hostile
def test_oversized_body_is_refused(servers):
    server, port, _ = start(servers)
    status, body, _ = request(port, "POST", "/client?version=3", AGENT, body=b"x" * (1 << 20))
    assert status == 413
    # A chunked body announces no length: it is cut off as it grows.
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as sock:
        sock.sendall(b"POST /client?version=3 HTTP/1.1\r\nHost: x\r\nUser-Agent: Brindlewick/1\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        chunk = b"10000\r\n" + b"x" * 0x10000 + b"\r\n"
        try:
            for _ in range(256):
                sock.sendall(chunk)
        except ConnectionError:
            pass
        try:
            answer = sock.recv(4096)
        except ConnectionError:
            answer = b""
        assert not answer.startswith(b"HTTP/1.1 200")
    assert get_json(port, "GET", "/query")["version"] == "2.6.1"


@pytest.mark.hostile
def test_idle_connections_are_dropped_and_the_server_keeps_serving(servers):
    server, port, _ = start(servers)
    idle = [socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) for _ in range(32)]
    try:
        for sock in idle[:16]:
            sock.sendall(b"GET /query HTTP/1.1\r\nUser-Agent: Brin")
        # Dropped after the server's read time-out, and not only on a quiet machine.
        deadline = time.monotonic() + PATIENCE
        closed = 0
        for sock in idle:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                while sock.recv(4096):
                    pass
                closed += 1
            except ConnectionError:
                closed += 1
            except socket.timeout:
                pass
        assert closed == len(idle)
        assert get_json(port, "GET", "/query")["version"] == "2.6.1"
    finally:
        for sock in idle:
            sock.close()


@pytest.mark.hostile
def test_many_concurrent_clients_and_a_stop_while_requests_run(servers):
    server, port, _ = start(servers, resources=["alpha"])
    failures = []
    answered = []
    done = threading.Event()

    def hammer():
        while not done.is_set():
            try:
                request(port, "POST", "/client?version=3", AGENT)
                answered.append(True)
            except (OSError, http.client.HTTPException):
                pass
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(error)

    threads = [threading.Thread(target=hammer) for _ in range(64)]
    for thread in threads:
        thread.start()
    try:
        # The hammers have had many answers, and as many requests are under way.
        wait_until(lambda: len(answered) >= 2 * len(threads), what="answers to the hammers")
        assert get_json(port, "GET", "/query")["resources"] == ["alpha"]
        stop(server)
    finally:
        done.set()
        for thread in threads:
            thread.join(timeout=PATIENCE)
    assert not failures


def test_stop_right_after_start_returns(servers):
    # The stop may come before the listen thread has bound its port.
    for _ in range(3):
        server = servers.start(wait_started=False)
        stop(server)


def test_port_taken_logs_the_failure_and_the_server_runs_on(servers):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = servers.start(port=port)
        server.wait_for(f"[HttpServer] Failed to listen on 127.0.0.1:{port}.")
        server.send("stats\n")
        server.wait_for("[Stats] Uptime ")
        stop(server)

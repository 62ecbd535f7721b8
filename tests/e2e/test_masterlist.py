"""The master-list heartbeat against a loopback fake master list over HTTPS.

The list's address and certificate authority are compiled into the server, so
these tests run a server built for them (BWK_SERVER_MASTERLIST, by default
bwk-masterlist-test-server beside the server under test), which names
https://localhost:<port> and a CA file that the tests write before each start.
The port and the file are the same for every test: they run one at a time
(their xdist group).
"""
import math
import os
import re
import threading
import time
from urllib.parse import urlsplit

import pytest

from fake_masterlist import FakeMasterlist, make_authority
from harness import BINARY as SERVER, PATIENCE, ServerFactory, after_a_tick, console_answers, stop, wait_until

BINARY = os.environ.get("BWK_SERVER_MASTERLIST",
                        os.path.join(os.path.dirname(SERVER), "bwk-masterlist-test-server"))
NEXT = re.compile(r"\[MasterList\] Next heartbeat over (IPv4|IPv6) in (\d+) ms\.")

pytestmark = pytest.mark.xdist_group("masterlist")


def compiled_values(binary):
    """The values the build compiled in, written beside the binary."""
    values = {}
    with open(binary + ".values") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


@pytest.fixture
def deployment():
    if not os.path.exists(BINARY):
        pytest.fail(f"heartbeat test server not built: {BINARY}")
    values = compiled_values(BINARY)
    url = urlsplit(values["URL"])
    assert url.scheme == "https" and url.hostname == "localhost", values
    return url.port, values["CA_FILE"], values["PORTAL"]


@pytest.fixture
def fake(deployment, tmp_path):
    """A fake list on both families, trusted by the server under test."""
    port, ca_file, _ = deployment
    cert, key = make_authority(tmp_path, ca_file)
    lists = []

    def start(families=("IPv4", "IPv6")):
        lists.append(FakeMasterlist(port, cert, key, families))
        return lists[-1]

    yield start
    for item in lists:
        item.close()


@pytest.fixture
def listed_servers(deployment, tmp_path):
    factory = ServerFactory(tmp_path, BINARY)
    yield factory
    factory.cleanup()


def start_listed(servers, **overrides):
    return servers.start(listed=True, hostname="Fake list test", **overrides)


def next_delay(server, start=0, timeout=PATIENCE):
    index = server.wait_for(NEXT, timeout=timeout, start=start)
    match = NEXT.search(server.lines[index])
    return index, match.group(1), int(match.group(2))


def test_listed_heartbeat_carries_the_figures(fake, listed_servers, deployment):
    masterlist = fake()
    server = start_listed(listed_servers, listingkey="my-key", maxplayers=12)
    beat = masterlist.wait_for(1, timeout=PATIENCE)[0]
    assert beat.path == "/v1/servers/heartbeat" and beat.family == "IPv4"
    assert beat.headers["Content-Type"] == "application/json"
    assert beat.headers["User-Agent"] == "Brindlewick-Server/2.6.1"
    assert list(beat.body) == ["port", "version", "name", "episode", "players", "maxPlayers", "playerList",
                               "resources", "addons", "downloadSize", "key"]
    assert beat.body["name"] == "Fake list test" and beat.body["maxPlayers"] == 12
    assert beat.body["players"] == 0 and beat.body["playerList"] == [] and beat.body["key"] == "my-key"
    server.wait_for(f"[MasterList] This server is on the server list (IPv4). Add a listing key from "
                    f"{deployment[2]} to get a check mark and describe it.")


def test_not_listed_setting_sends_nothing(fake, listed_servers):
    masterlist = fake()
    settings = listed_servers.default_settings(listed=False)
    server = listed_servers.start(settings=settings)
    # A listed server sends its first heartbeat in its first tick; one started
    # after these ticks shows how long a heartbeat takes to arrive.
    after_a_tick(server)
    listed_settings = listed_servers.default_settings(listed=True, hostname="Fake list test")
    listed = listed_servers.start(settings=listed_settings)
    listed.wait_for("[MasterList] This server is on the server list (IPv4).")
    assert [beat.body["port"] for beat in masterlist.heartbeats] == [listed_settings["port"]]
    assert not any("[MasterList]" in line for line in server.lines)


@pytest.mark.parametrize("status, body, headers, delay, line", [
    (403, '{"error":{"code":"closed","message":"Listing is closed."}}', {}, 300000,
     "The server list refused this server (HTTP 403). Listing is closed."),
    (403, '{"error":{"code":"banned","message":"Banned for cheats."}}', {}, 600000,
     "The server list refused this server (HTTP 403). Banned for cheats."),
    (400, "<html>bad</html>", {}, 300000, "The server list refused this server (HTTP 400). No details given."),
    (200, '{"interval":20}', {}, 300000, "The server list refused this server (HTTP 200). No details given."),
    # The body carries the listing key: a redirect is not followed anywhere.
    (307, "", {"Location": "https://localhost:1/v1/servers/heartbeat"}, 300000,
     "The server list refused this server (HTTP 307). No details given."),
])
def test_refusals_and_ban(fake, listed_servers, status, body, headers, delay, line):
    masterlist = fake()
    masterlist.reply = lambda family, beat: (status, body, headers)
    server = start_listed(listed_servers, listingkey="k")
    server.wait_for(f"[MasterList] {line}")
    _, family, ms = next_delay(server)
    assert (family, ms) == ("IPv4", delay)
    assert len(masterlist.heartbeats) == 1


@pytest.mark.parametrize("interval, expected", [(5, 10000), (11, 11000), (700, 600000), ("30.5", 30000)])
def test_interval_is_clamped(fake, listed_servers, interval, expected):
    masterlist = fake()
    masterlist.reply = lambda family, beat: (200, f'{{"listed":true,"verified":true,"interval":{interval}}}', {})
    started = time.monotonic()
    server = start_listed(listed_servers)
    server.wait_for("[MasterList] This server is on the server list with its check mark (IPv4).")
    _, _, ms = next_delay(server)
    # Counted from the send, so the time the reply took is already gone: at
    # most the time since the server started, however slow the machine.
    took = math.ceil((time.monotonic() - started) * 1000) + 1
    assert expected - took <= ms <= expected


def test_short_interval_is_followed_and_the_line_is_logged_once(fake, listed_servers):
    masterlist = fake()
    masterlist.reply = lambda family, beat: (200, '{"listed":true,"verified":true,"interval":1}', {})
    server = start_listed(listed_servers)
    first, second = masterlist.wait_for(2, timeout=PATIENCE)[:2]
    assert second.family == "IPv4"
    server.wait_for(NEXT, start=server.wait_for(NEXT) + 1)
    assert sum("with its check mark" in line for line in server.lines) == 1


def test_back_off_when_the_list_fails(fake, listed_servers):
    masterlist = fake(families=("IPv4",))
    masterlist.reply = lambda family, beat: (503, "", {})
    server = start_listed(listed_servers)
    server.wait_for("[MasterList] Could not reach the server list over IPv4 (HTTP 503). Trying again.")
    assert next_delay(server)[1:] == ("IPv4", 30000)

    # IPv6 only, and nothing listens there: the library's error is the detail.
    other = start_listed(listed_servers, hostaddress="::1")
    index = other.wait_for(re.compile(r"\[MasterList\] Could not reach the server list over IPv6 \(.+\)\. "
                                      r"Trying again\."))
    assert "HTTP" not in other.lines[index]
    assert next_delay(other)[1:] == ("IPv6", 30000)
    assert all(beat.family == "IPv4" for beat in masterlist.heartbeats)


def test_untrusted_certificate_is_refused(deployment, listed_servers, tmp_path):
    port, _, _ = deployment
    stranger = tmp_path / "stranger"
    stranger.mkdir()
    # A certificate from an authority the server was not told to trust.
    cert, key = make_authority(stranger, None, "Stranger CA")
    make_authority(tmp_path, deployment[1])
    masterlist = FakeMasterlist(port, cert, key, ("IPv4",))
    try:
        server = start_listed(listed_servers)
        index = server.wait_for("[MasterList] Could not reach the server list over IPv4 (")
        assert "certificate" in server.lines[index].lower()
        assert masterlist.heartbeats == []
    finally:
        masterlist.close()


def test_not_listed_twice_switches_to_ipv6(fake, listed_servers):
    masterlist = fake()

    def reply(family, beat):
        if family == "IPv4":
            return 200, '{"listed":false,"interval":10,"reason":{"message":"Port closed."}}', {}
        return 200, '{"listed":true,"verified":true}', {}
    masterlist.reply = reply
    server = start_listed(listed_servers, hostaddress="::")
    beats = masterlist.wait_for(3, timeout=PATIENCE)
    assert [beat.family for beat in beats[:3]] == ["IPv4", "IPv4", "IPv6"]
    server.wait_for("[MasterList] Announcing over IPv6 from now on.")
    server.wait_for("[MasterList] This server is on the server list with its check mark (IPv6).")
    assert sum("This server is not on the server list. Port closed." in line for line in server.lines) == 1


def test_unreachable_after_a_failure_switches_family(fake, listed_servers):
    masterlist = fake()
    replies = iter([(200, '{"listed":false,"interval":10}', {})])
    masterlist.reply = lambda family, beat: next(replies, (502, "", {}))
    server = start_listed(listed_servers, hostaddress="::")
    masterlist.wait_for(2, timeout=PATIENCE)
    server.wait_for("[MasterList] Could not reach the server list over IPv4 (HTTP 502). Trying again.")
    index = server.wait_for("[MasterList] Announcing over IPv6 from now on.")
    _, family, ms = next_delay(server, start=index)
    assert family == "IPv6" and ms == 30000


@pytest.mark.parametrize("body, line", [
    ('{"listed":true,"reason":{"message":"' + "x" * 100000 + '"}}',
     "[MasterList] Could not reach the server list over IPv4 ("),
    ("[" * 60000, "[MasterList] The server list refused this server (HTTP 200). No details given."),
])
def test_hostile_replies_leave_the_server_ticking(fake, listed_servers, body, line):
    masterlist = fake(families=("IPv4",))
    masterlist.reply = lambda family, beat: (200, body, {})
    server = start_listed(listed_servers)
    index = server.wait_for(line)
    assert "x" * 100 not in server.lines[index]
    console_answers(server)
    stop(server)


FUTEX = 202


def main_thread_blocked(pid):
    """The process's first thread sleeps in a futex wait: a join or a lock."""
    try:
        with open(f"/proc/{pid}/task/{pid}/syscall") as f:
            return f.read().split()[0] == str(FUTEX)
    except (OSError, IndexError):
        return False


def test_stop_with_a_heartbeat_in_flight_exits_cleanly(fake, listed_servers):
    masterlist = fake(families=("IPv4",))
    released = threading.Event()

    def slow(family, beat):
        released.wait(timeout=PATIENCE)
        return 200, '{"listed":true}', {}
    masterlist.reply = slow
    server = start_listed(listed_servers)
    masterlist.wait_for(1, timeout=PATIENCE)
    server.send("stop\n")
    server.wait_for("[Server] Stopped server.")
    try:
        # The main thread goes on to wait for the request, and blocks there.
        wait_until(lambda: server.proc.poll() is not None or main_thread_blocked(server.proc.pid),
                   what="the main thread waiting for the request")
        assert server.proc.poll() is None, "the request still running is joined before the process ends"
    finally:
        released.set()
    assert server.wait_exit() == 0

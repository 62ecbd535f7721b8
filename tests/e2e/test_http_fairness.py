"""The HTTP endpoint against a few hostile addresses at once: the routes never
answer a part of their document, however many ranges are asked for; clients
that ask for downloads and read nothing hold no request thread, so a fresh
address is answered beside them; a table of connections filled by a few
addresses makes room for a newcomer; and the files sent at once have a bound
below the table's."""
import json
import socket

import pytest

from http_client import AGENT, client_resource, request, start_http as start, trickled, wait_http
from test_http_limits import MIB, PeakResident, fresh_manifest, held_sockets, start_with_files

TOKEN = "s3cr3t-token"
MANY_RANGES = "bytes=" + "0-," * 2000
# What a fresh address may wait for its manifest beside the hostile ones: far
# above what it needs, far below what it waited before.
JOIN_WAIT = 5.0


def connect_from(address, port, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(10)
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", port))
    return sock


@pytest.mark.hostile
def test_routes_answer_their_whole_document_whatever_the_range(servers):
    _, port, _ = start(servers, resources=["alpha"], statstoken=TOKEN)
    routes = [("POST", "/client?version=3", AGENT), ("GET", "/query", AGENT),
              ("GET", "/stats", {"X-Stats-Token": TOKEN})]
    for method, path, headers in routes:
        whole = request(port, method, path, headers)[1]
        for value in ["bytes=0-3", "bytes=-4", MANY_RANGES, "items=0-5", "bytes=999999-"]:
            status, body, response = request(port, method, path, dict(headers, Range=value))
            label = f"{path} {value[:20]}"
            assert (status, response.getheader("Content-Range")) == (200, None), label
            if path == "/stats":
                assert set(json.loads(body)) == set(json.loads(whole)), label
            else:
                assert body == whole, label


@pytest.mark.hostile
def test_many_ranges_left_unread_take_no_memory(servers):
    server, port, _ = start(servers, resources=["alpha"])
    head = (f"POST /client?version=3 HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\nRange: {MANY_RANGES}\r\n"
            "\r\n").encode()
    with held_sockets() as unread, PeakResident(server) as memory:
        for address in range(4):
            for _ in range(8):
                sock = connect_from(f"127.0.0.{20 + address}", port, receive_buffer=4096)
                sock.sendall(head * 4)
                unread.append(sock)
        status, body, took = fresh_manifest(port, timeout=JOIN_WAIT)
        assert status == 200 and b'"alpha"' in body
    assert memory.above < 32 * MIB, f"the server grew {memory.above // MIB} MiB"


@pytest.mark.hostile
def test_unread_downloads_of_many_addresses_leave_a_join_served(servers):
    server, port = start_with_files(servers, "big", {"big.bin": 4 * MIB})
    with held_sockets() as downloads, PeakResident(server) as memory:
        for address in range(8):
            for _ in range(128):
                sock = connect_from(f"127.0.0.{30 + address}", port, receive_buffer=4096)
                sock.sendall(b"GET /resources/big/big.bin HTTP/1.1\r\n\r\n")
                downloads.append(sock)
        status, body, took = fresh_manifest(port, timeout=JOIN_WAIT)
        print(f"fresh manifest after {took * 1000:.0f} ms beside {len(downloads)} unread downloads")
        assert status == 200 and b'"big"' in body
    assert memory.above < 64 * MIB, f"the server grew {memory.above // MIB} MiB"


@pytest.mark.hostile
def test_a_full_table_makes_room_for_a_newcomer(servers):
    # 1024 descriptors, a service's usual limit: the table holds 512
    # connections, 128 of one address, so four addresses fill it.
    folder = servers.folder()
    client_resource(folder, "alpha")
    settings = servers.default_settings(resource=["alpha"])
    server = servers.start(settings=settings, folder=folder, descriptors=1024)
    port = settings["port"]
    wait_http(server, port, ["alpha"])
    with held_sockets() as slow:
        for address in range(4):
            for _ in range(128):
                sock = connect_from(f"127.0.0.{40 + address}", port)
                sock.sendall(b"POST /client?version=3 HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\nX-Slow: ")
                slow.append(sock)
        with trickled(slow, 1.0):
            for attempt in range(10):
                status, body, took = fresh_manifest(port, timeout=JOIN_WAIT)
                assert status == 200 and b'"alpha"' in body, attempt
    server.wait_for("[HttpServer] Closed a connection of 127.0.0.4")


def status_line(sock):
    try:
        return sock.recv(4096).split(b"\r\n", 1)[0].decode()
    except OSError as error:
        return str(error)


@pytest.mark.hostile
def test_downloads_read_by_nobody_leave_half_the_table_to_others(servers):
    # 1024 descriptors: a table of 512 connections and 256 files sent at once.
    server, port = start_with_files(servers, "big", {"big.bin": 4 * MIB}, descriptors=1024)
    with held_sockets() as downloads:
        for address in range(4):
            for _ in range(100):
                sock = connect_from(f"127.0.0.{50 + address}", port, receive_buffer=4096)
                sock.sendall(b"GET /resources/big/big.bin HTTP/1.1\r\n\r\n")
                downloads.append(sock)
        statuses = {status_line(sock) for sock in downloads}
        status, body, took = fresh_manifest(port, timeout=JOIN_WAIT)
        assert status == 200 and b'"big"' in body
    assert statuses == {"HTTP/1.1 200 OK", "HTTP/1.1 503 Service Unavailable"}, statuses

"""The HTTP endpoint against hostile and careless clients: request bodies and
heads stay bounded whatever their framing, slow and idle connections hold no
request thread, downloads of one address do not starve the others, one
address holds a bounded number of connections, a taken port is not shared
with a second server, and byte ranges are answered as ranges. Memory is the
server's resident set, read from /proc."""
import contextlib
import http.client
import os
import socket
import threading
import time
import zlib

import pytest

from harness import free_port, resident_kib
from http_client import AGENT, get_json, request, start_http as start, trickled, wait_http
from resources import write_resource

MIB = 1 << 20
# Far above what the endpoint needs for a refused request, far below what an
# unbounded body or head of the sizes below takes.
MEMORY_BOUND = 48 * MIB
FRESH_ADDRESS = "127.0.0.2"


class PeakResident:
    """Samples the server's resident set while a block runs; `above` is the
    peak less the resident set before."""

    def __init__(self, server):
        self.pid = server.proc.pid
        self.idle = resident_kib(self.pid) * 1024
        self.peak = self.idle
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._done.wait(0.01):
            self.peak = max(self.peak, resident_kib(self.pid) * 1024)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join(timeout=5)
        self.peak = max(self.peak, resident_kib(self.pid) * 1024)
        print(f"resident {self.idle / MIB:.1f} MiB idle, {self.above / MIB:.1f} MiB above it at the peak")

    @property
    def above(self):
        return self.peak - self.idle


def send_all(sock, pieces):
    """Sends until done or until the server closes; what it answered, if anything."""
    try:
        for piece in pieces:
            sock.sendall(piece)
    except (ConnectionError, socket.timeout):
        pass
    try:
        sock.shutdown(socket.SHUT_WR)
        answer = b""
        while len(answer) < 4096:
            got = sock.recv(4096)
            if not got:
                break
            answer += got
        return answer
    except (ConnectionError, socket.timeout, OSError):
        return b""


def chunked(pieces):
    for piece in pieces:
        yield b"%x\r\n%s\r\n" % (len(piece), piece)
    yield b"0\r\n\r\n"


def plain_body(total):
    block = b"x" * MIB
    for _ in range(total // MIB):
        yield block


def gzip_body(inflated):
    """A gzip stream of `inflated` zero bytes: a thousandth of that on the wire."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(MIB)
    for _ in range(inflated // MIB):
        piece = packer.compress(block)
        if piece:
            yield piece
    yield packer.flush()


POST_HEAD = b"POST /client?version=3 HTTP/1.1\r\nHost: x\r\nUser-Agent: Brindlewick/1\r\n"


@pytest.mark.hostile
@pytest.mark.parametrize("encoding,body,refusal", [
    (b"", lambda: plain_body(256 * MIB), b"HTTP/1.1 413"),
    (b"Content-Encoding: gzip\r\n", lambda: gzip_body(256 * MIB), b"HTTP/1.1 415"),
], ids=["chunked", "chunked-gzip"])
def test_request_bodies_are_bounded_whatever_their_framing(servers, encoding, body, refusal):
    server, port, _ = start(servers)
    with PeakResident(server) as memory:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            answer = send_all(sock, [POST_HEAD + b"Transfer-Encoding: chunked\r\n" + encoding + b"\r\n",
                                     *chunked(body())])
    assert memory.above < MEMORY_BOUND, f"the server grew {memory.above // MIB} MiB"
    assert answer == b"" or answer.startswith(refusal), answer[:100]
    assert get_json(port, "GET", "/query")["version"] == "2.6.1"


def read_answers(reader, count):
    """The status codes of the next `count` answers, their bodies read past."""
    statuses = []
    for _ in range(count):
        statuses.append(reader.readline().split(b" ")[1])
        length = 0
        while (line := reader.readline()) not in (b"\r\n", b""):
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        reader.read(length)
    return statuses


def test_requests_within_the_bounds_are_answered(servers):
    _, port, _ = start(servers)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        reader = sock.makefile("rb")
        # A small chunked body, and a request sent before the first one's answer.
        sock.sendall(POST_HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(chunked([b"version=1", b"&x=2"])) +
                     b"GET /query HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\n\r\n")
        assert read_answers(reader, 2) == [b"200", b"200"]
        # A client that waits to hear that its body may come.
        sock.sendall(POST_HEAD + b"Expect: 100-continue\r\nContent-Length: 9\r\n\r\n")
        assert reader.readline() == b"HTTP/1.1 100 Continue\r\n" and reader.readline() == b"\r\n"
        sock.sendall(b"version=3")
        assert read_answers(reader, 1) == [b"200"]


def endless_lines(total):
    line = b"X: a\r\n"
    block = line * (MIB // len(line))
    for _ in range(total // len(block)):
        yield block


def endless_line(total):
    yield b"X-Filler: "
    block = b"a" * MIB
    for _ in range(total // MIB):
        yield block


@pytest.mark.hostile
@pytest.mark.parametrize("head,size", [(endless_lines, 8 * MIB), (endless_line, 128 * MIB)],
                         ids=["many lines", "one line"])
def test_request_heads_are_bounded(servers, head, size):
    server, port, _ = start(servers)
    answers = []

    def flood():
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            answers.append(send_all(sock, [b"GET /query HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\n",
                                           *head(size)]))

    with PeakResident(server) as memory:
        floods = [threading.Thread(target=flood) for _ in range(2)]
        for thread in floods:
            thread.start()
        for thread in floods:
            thread.join(timeout=60)
    assert memory.above < MEMORY_BOUND, f"the server grew {memory.above // MIB} MiB"
    assert len(answers) == 2
    for answer in answers:
        assert answer == b"" or answer.startswith(b"HTTP/1.1 431"), answer[:100]
    assert get_json(port, "GET", "/query")["version"] == "2.6.1"


def fresh_manifest(port, timeout):
    """POST "/client" from another loopback address than the slow clients'."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                            source_address=(FRESH_ADDRESS, 0))
    try:
        started = time.monotonic()
        connection.request("POST", "/client?version=3", headers=AGENT)
        response = connection.getresponse()
        body = response.read()
        return response.status, body, time.monotonic() - started
    finally:
        connection.close()


def assert_fresh_client_served(port, resource, beside):
    status, body, took = fresh_manifest(port, timeout=8)
    print(f"fresh manifest after {took * 1000:.0f} ms beside {beside}")
    assert status == 200 and f'"{resource}"'.encode() in body


@contextlib.contextmanager
def held_sockets():
    """A list for the test's sockets, every one closed at the end."""
    sockets = []
    try:
        yield sockets
    finally:
        for sock in sockets:
            sock.close()


def start_with_files(servers, resource, files, descriptors=None):
    """A server with one started resource whose plain files hold the given
    bytes, or as many zeros as a number gives (a sparse file); `descriptors`
    is its limit of open files."""
    folder = servers.folder()
    elements = "".join(f'<file src="{name}"/>' for name in files)
    meta = f'<meta type="lua"><script src="main.lua" type="server"/>{elements}</meta>\n'
    root = write_resource(folder, resource, meta, {"main.lua": "", **{name: "" for name in files}})
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            if isinstance(data, int):
                f.truncate(data)
            else:
                f.write(data)
    settings = servers.default_settings(resource=[resource])
    server = servers.start(settings=settings, folder=folder, descriptors=descriptors)
    wait_http(server, settings["port"], [resource])
    return server, settings["port"]


def closed_by_server(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


@pytest.mark.hostile
def test_slow_clients_of_one_address_leave_the_others_served(servers):
    server, port, _ = start(servers, resources=["alpha"])
    with held_sockets() as slow:
        for _ in range(200):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(b"POST /client?version=3 HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\nX-Slow: ")
            slow.append(sock)
        with trickled(slow, 0.5):
            assert_fresh_client_served(port, "alpha", f"{len(slow)} slow connections")
            still_open = sum(not closed_by_server(sock) for sock in slow)
    # The slow connections were held while the fresh client was served, but
    # not more of them than one address may hold.
    assert 64 <= still_open <= 150, still_open


@pytest.mark.hostile
def test_idle_connections_hold_no_request_thread(servers):
    server, port, _ = start(servers, resources=["alpha"])
    with held_sockets() as idle:
        for number in range(100):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            # Half of them wait for a first request, half after one.
            if number % 2:
                sock.sendall(b"GET /query HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\n\r\n")
            idle.append(sock)
        assert_fresh_client_served(port, "alpha", f"{len(idle)} idle connections")


@pytest.mark.hostile
def test_downloads_of_one_address_leave_the_others_served(servers):
    server, port = start_with_files(servers, "big", {"big.bin": 64 * MIB})
    # More downloads than the request threads the endpoint may start (four
    # times max(8, processors - 1)), each read steadily, about 4 MiB/s: none
    # stalls long enough to be cut, none ends while the test runs.
    count = 4 * max(8, (os.cpu_count() or 1) - 1) + 8
    stop = threading.Event()

    def read_steadily(sock):
        while not stop.wait(0.015):
            try:
                if not sock.recv(65536):
                    return
            except OSError:
                return

    with held_sockets() as downloads:
        readers = []
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(b"GET /resources/big/big.bin HTTP/1.1\r\n\r\n")
            downloads.append(sock)
            readers.append(threading.Thread(target=read_steadily, args=(sock,), daemon=True))
            readers[-1].start()
        try:
            assert_fresh_client_served(port, "big", f"{len(downloads)} downloads of one address")
        finally:
            stop.set()
            for sock in downloads:
                # Ends a read that waits for a download that never started.
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
            for reader in readers:
                reader.join(timeout=5)


def test_a_second_server_does_not_share_a_taken_http_port(servers):
    first = servers.default_settings(hostname="first")
    port = first["port"]
    wait_http(servers.start(settings=first), port)
    second = servers.start(settings=servers.default_settings(hostname="second", port=port, relayport=free_port()))
    second.wait_for(f"[HttpServer] Failed to listen on 127.0.0.1:{port}.")
    names = [get_json(port, "GET", "/query")["name"] for _ in range(16)]
    assert names == ["first"] * 16


WHOLE = b"0123456789"
RANGES = [
    ({"Range": "bytes=2-4"}, 206, "bytes 2-4/10", b"234"),
    ({"Range": "bytes=7-"}, 206, "bytes 7-9/10", b"789"),
    ({"Range": "bytes=-3"}, 206, "bytes 7-9/10", b"789"),
    ({"Range": "bytes=8-100"}, 206, "bytes 8-9/10", b"89"),
    ({"Range": "bytes=10-"}, 416, "bytes */10", b""),
    ({"Range": "bytes=-0"}, 416, "bytes */10", b""),
    ({"Range": "bytes=0-0,2-3"}, 200, None, WHOLE),
    # A last position past the end means up to the end, however large.
    ({"Range": "bytes=0-99999999999999999999"}, 206, "bytes 0-9/10", WHOLE),
    ({"Range": "bytes=3-12"}, 206, "bytes 3-9/10", WHOLE[3:]),
    # A unit other than bytes, or a text that is no range, is ignored.
    ({"Range": "items=0-5"}, 200, None, WHOLE),
    ({"Range": "bytes=5-2"}, 200, None, WHOLE),
    ({"Range": "bytes=" + "0-," * 2000}, 200, None, WHOLE),
    ({"Range": "bytes=2-4", "If-Range": '"an-old-copy"'}, 200, None, WHOLE),
    ({}, 200, None, WHOLE),
]


def test_byte_ranges_are_answered_as_ranges(servers):
    server, port = start_with_files(servers, "r1", {"big.bin": WHOLE, "empty.bin": b""})
    for headers, status, content_range, body in RANGES:
        got_status, got_body, response = request(port, "GET", "/resources/r1/big.bin", headers)
        assert (got_status, response.getheader("Content-Range"), got_body) == (status, content_range, body), headers
    status, body, response = request(port, "HEAD", "/resources/r1/big.bin", {"Range": "bytes=2-4"})
    assert (status, body, response.getheader("Content-Length")) == (206, b"", "3")
    # An empty file has a length too, and no byte to give a range of.
    status, body, response = request(port, "GET", "/resources/r1/empty.bin")
    assert (status, body, response.getheader("Content-Length")) == (200, b"", "0")
    assert request(port, "GET", "/resources/r1/empty.bin", {"Range": "bytes=0-"})[0] == 416

"""Measures whether a player from a fresh address still joins while many
hostile loopback addresses (127.0.0.0/8) press on the server at once: the time
a fresh address waits for its join manifest over HTTP and to be let in on the
game port, and the server's resident memory.

Over HTTP each hostile address runs every pattern at once:
  - unread downloads: connections that ask for a 4 MiB client file and read
    nothing, each replaced by a new one after a while;
  - trickled requests: connections that send a request head a byte a second
    and never end it, each opened again when the server closes it.
Beside them a fresh address (one not used by the patterns) asks for the
manifest every 100 ms.

On the game port each hostile address sends ENet connects from 32 source ports
of its own and never acknowledges the server's answer, and sends them again,
with new connect ids, every --enet-repeat seconds (every 30 s is enough to
keep a server without bounds on half-open connections closed). The
addresses' bursts are spread over that period. Beside them a real ENet client
(python3-enet) from a fresh address connects every 100 ms; its time is the
time until the server's welcome packet arrives, that is until the server has
taken it in as a player.

Each pattern and each measurement is one function, so that the patterns and
probes of another transport can be added beside them; each transport is
measured on a server of its own.

Run with Debian's Python: /usr/bin/python3 tests/bench/fairness_bench.py
[options]. The server is the checkout's build/bin/bwk-server, or BWK_SERVER.
It is a benchmark, not a test: it asserts nothing (goal: worst time to a
manifest and to a welcome at most 2 s, resident memory at most 64 MiB above
idle).
"""
import argparse
import http.client
import multiprocessing
import os
import random
import resource
import selectors
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

import enet

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
from enet_host import connect_datagram  # noqa: E402
from game_client import SERVER_INFO, decode  # noqa: E402
from bench_server import server_folder, start_in  # noqa: E402
from harness import BINARY, resident_kib  # noqa: E402
from http_bench import Failure, wait_for_file, wait_for_port, write, write_big_file  # noqa: E402

AGENT = {"User-Agent": "Brindlewick/1"}
MIB = 1024 * 1024
RESOURCE = "fair"
FILE = "big.bin"
FILE_SIZE = 4 * MIB
PROBE_PERIOD = 0.1
PROBE_TIMEOUT = 10.0
# What the server has: its default `maxplayers`.
GAME_SLOTS = 32
ENET_PORTS_PER_ADDRESS = 32
# Hostile addresses that one process of the bench sends from.
ADDRESSES_PER_PROCESS = 32


def hostile_address(number):
    """127.0.<1 + n // 250>.<1 + n % 250>: the fresh addresses lie in 127.1.0.0/16."""
    return f"127.0.{1 + number // 250}.{1 + number % 250}"


def fresh_address(number):
    return f"127.1.{number // 250}.{1 + number % 250}"


# ---- hostile patterns, each run in a process of its own until the deadline ---------------------------

def open_from(address, port, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((address, 0))
    sock.setblocking(False)
    try:
        sock.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return sock


def unread_downloads(port, addresses, per_address, deadline, hold=6.0):
    """Connections that ask for the client file and never read a byte of it;
    each is replaced by a fresh one after `hold` seconds."""
    request = f"GET /resources/{RESOURCE}/{FILE} HTTP/1.1\r\n\r\n".encode()
    held = []  # (socket, address, opened at, request sent)
    for address in addresses:
        for _ in range(per_address):
            held.append([open_from(address, port, 4096), address, time.monotonic(), False])
    while time.monotonic() < deadline:
        now = time.monotonic()
        for entry in held:
            sock, address, opened, sent = entry
            if not sent:
                try:
                    sock.send(request)
                    entry[3] = True
                except OSError:
                    pass
            if now - opened > hold:
                sock.close()
                entry[:] = [open_from(address, port, 4096), address, now, False]
        time.sleep(0.1)
    for entry in held:
        entry[0].close()


def trickled_requests(port, addresses, per_address, deadline):
    """Connections that send a request head a byte a second and never end it;
    one the server closes is opened again."""
    head = b"POST /client?version=3 HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\nX-Slow: "
    selector = selectors.DefaultSelector()
    held = {}

    def open_one(address):
        sock = open_from(address, port)
        held[sock] = [address, False]
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def replace(sock):
        address = held.pop(sock)[0]
        selector.unregister(sock)
        sock.close()
        open_one(address)

    for address in addresses:
        for _ in range(per_address):
            open_one(address)
    next_byte = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.1):
            sock = key.fileobj
            if sock not in held:
                continue
            if events & selectors.EVENT_READ:
                replace(sock)
            elif not held[sock][1]:
                try:
                    sock.send(head)
                    held[sock][1] = True
                    selector.modify(sock, selectors.EVENT_READ)
                except OSError:
                    replace(sock)
        if time.monotonic() >= next_byte:
            next_byte += 1.0
            for sock in list(held):
                if held.get(sock, [None, False])[1]:
                    try:
                        sock.send(b"a")
                    except OSError:
                        replace(sock)
    for sock in held:
        sock.close()


HTTP_PATTERNS = {"unread downloads": unread_downloads, "trickled requests": trickled_requests}


def run_pattern(pattern, port, addresses, per_address, deadline):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    HTTP_PATTERNS[pattern](port, addresses, per_address, deadline)


def half_open_connects(port, addresses, ports, period, deadline):
    """From each address, a connect from each of `ports` source ports, never
    acknowledged, sent again with new connect ids every `period` seconds; the
    addresses take turns spread over the period."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rng = random.Random(addresses[0])
    sockets = []
    for address in addresses:
        own = []
        for _ in range(ports):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((address, 0))
            own.append(sock)
        sockets.append(own)
    start = time.monotonic()
    due = [start + period * index / len(addresses) for index in range(len(addresses))]
    try:
        while time.monotonic() < deadline:
            now = time.monotonic()
            for index, own in enumerate(sockets):
                if now < due[index]:
                    continue
                due[index] += period
                for sock in own:
                    try:
                        sock.sendto(connect_datagram(rng.getrandbits(32)), ("127.0.0.1", port))
                    except OSError:
                        pass
            time.sleep(0.002)
    finally:
        for own in sockets:
            for sock in own:
                sock.close()


# ---- measurements -----------------------------------------------------------------------------------

def manifest_time(port, address):
    """Seconds until a fresh address has its whole manifest; None when it got none."""
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PROBE_TIMEOUT, source_address=(address, 0))
    try:
        connection.request("POST", "/client?version=3", headers=AGENT)
        response = connection.getresponse()
        body = response.read()
        if response.status != 200 or b'"resources"' not in body:
            return None
        return time.monotonic() - started
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()


def probe_manifests(port, start_at, deadline):
    """A fresh address asks for the manifest every 100 ms; the times of all, None for those that failed."""
    times = []
    probes = []
    number = 0
    while time.monotonic() < start_at:
        time.sleep(0.01)
    while time.monotonic() < deadline:
        address = fresh_address(number)
        number += 1
        probe = threading.Thread(target=lambda a=address: times.append(manifest_time(port, a)), daemon=True)
        probe.start()
        probes.append(probe)
        time.sleep(PROBE_PERIOD)
    for probe in probes:
        probe.join(timeout=PROBE_TIMEOUT + 5)
    return times


class ProbeClient:
    """A real ENet client from a fresh address: connects, waits for the
    server's welcome, then leaves, so that its slot is free again."""

    def __init__(self, port, address):
        self.host = enet.Host(enet.Address(address.encode(), 0), 1, 1, 0, 0)
        self.peer = self.host.connect(enet.Address(b"127.0.0.1", port), 1, 0)
        self.started = time.monotonic()
        self.welcomed = None
        self.leaving_since = None

    def step(self):
        """Services the client; the seconds to the welcome once it came, None
        before, and the time-out's length when it gave up. False once it has left."""
        event = self.host.service(0)
        while event is not None and event.type != enet.EVENT_TYPE_NONE:
            if event.type == enet.EVENT_TYPE_RECEIVE and self.welcomed is None:
                if decode(event.packet.data)[0] == SERVER_INFO:
                    self.welcomed = time.monotonic() - self.started
                    self.peer.disconnect(0)
                    self.leaving_since = time.monotonic()
            elif event.type == enet.EVENT_TYPE_DISCONNECT and self.leaving_since is not None:
                return False
            event = self.host.check_events()
        now = time.monotonic()
        if self.leaving_since is not None and now - self.leaving_since > PROBE_TIMEOUT:
            return False
        if self.welcomed is None and now - self.started > PROBE_TIMEOUT:
            self.peer.reset()
            return False
        return True


def probe_connects(port, start_at, deadline):
    """A real client from a fresh address connects every 100 ms; the seconds
    to each welcome, None for those that got none."""
    times = []
    active = []
    number = 0
    next_start = start_at
    while time.monotonic() < deadline or active:
        now = time.monotonic()
        if start_at <= now < deadline and now >= next_start:
            active.append(ProbeClient(port, fresh_address(number)))
            number += 1
            next_start += PROBE_PERIOD
        for probe in list(active):
            if not probe.step():
                active.remove(probe)
                times.append(probe.welcomed)
        time.sleep(0.001)
    return times


class PeakResident:
    """The server's resident set sampled every 50 ms; `above` is the peak less the idle figure."""

    def __init__(self, pid):
        self.pid = pid
        self.idle = resident_kib(pid) / 1024
        self.peak = self.idle
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._done.wait(0.05):
            self.peak = max(self.peak, resident_kib(self.pid) / 1024)

    def stop(self):
        self._done.set()
        self._thread.join(timeout=5)
        return self.peak - self.idle


def report_times(label, what, times, memory_above):
    answered = sorted(t for t in times if t is not None)
    failed = len(times) - len(answered)
    worst = PROBE_TIMEOUT if failed else (answered[-1] if answered else PROBE_TIMEOUT)
    median = statistics.median([t if t is not None else PROBE_TIMEOUT for t in times]) if times else 0.0
    print(f"{label}: {len(times)} {what} tried, {failed} without answer; median {median * 1000:.0f} ms, "
          f"worst {worst * 1000:.0f} ms{' (time-out)' if failed else ''}; resident memory "
          f"{memory_above:.1f} MiB above idle", flush=True)


def run_beside(patterns, pid, probe, warmup, duration):
    """Runs the hostile `patterns` (target and arguments, each a process of its own, given the shared
    deadline last) and, after the warm-up, `probe(start_at, deadline)` beside them; gives the probe's
    times and the server's peak resident memory above idle."""
    context = multiprocessing.get_context("spawn")
    deadline = time.monotonic() + warmup + duration
    processes = [context.Process(target=target, args=(*args, deadline), daemon=True) for target, args in patterns]
    memory = PeakResident(pid)
    for process in processes:
        process.start()
    try:
        times = probe(time.monotonic() + warmup, deadline)
    finally:
        for process in processes:
            process.join(timeout=30)
            if process.is_alive():
                process.kill()
    return times, memory.stop()


def measure_http(port, pid, addresses, per_address, duration, warmup):
    """Every HTTP pattern from `addresses` at once, then the fresh address's manifests beside them."""
    patterns = [(run_pattern, (name, port, addresses, per_address)) for name in HTTP_PATTERNS]
    times, memory = run_beside(patterns, pid, lambda start_at, deadline: probe_manifests(port, start_at, deadline),
                               warmup, duration)
    report_times(f"{len(addresses)} hostile addresses x {per_address} connections per HTTP pattern",
                 "manifests", times, memory)


def measure_enet(port, pid, addresses, period, duration, warmup):
    """The half-open connects from `addresses`, then a fresh address's real clients beside them."""
    groups = [addresses[i:i + ADDRESSES_PER_PROCESS] for i in range(0, len(addresses), ADDRESSES_PER_PROCESS)]
    patterns = [(half_open_connects, (port, group, ENET_PORTS_PER_ADDRESS, period)) for group in groups]
    times, memory = run_beside(patterns, pid, lambda start_at, deadline: probe_connects(port, start_at, deadline),
                               warmup, duration)
    report_times(f"{len(addresses)} hostile addresses x {ENET_PORTS_PER_ADDRESS} half-open connects "
                 f"every {period:g} s", "game connects", times, memory)


# ---- the server -------------------------------------------------------------------------------------

def start_server(scratch, descriptors):
    """A server with one started resource whose client file the downloads ask for."""
    folder = server_folder(scratch)
    root = os.path.join(folder, "resources", RESOURCE)
    write(os.path.join(root, "meta.xml"), (f'<meta type="lua"><script src="main.lua" type="server"/>'
                                           f'<script src="client.lua" type="client"/><file src="{FILE}"/></meta>\n'
                                           ).encode())
    write(os.path.join(root, "main.lua"), b"")
    write(os.path.join(root, "client.lua"), b"-- client\n")
    write_big_file(os.path.join(root, FILE), FILE_SIZE)
    server, settings = start_in(scratch, folder, {"maxplayers": GAME_SLOTS, "resource": [RESOURCE]},
                                descriptors=descriptors)
    port = settings["port"]
    server.wait_for("[Network] Worker thread successfully initialized ENet.", timeout=120)
    server.wait_for(f"[ResourceManager] Started resource {RESOURCE}.", timeout=120)
    server.wait_for("[HttpServer] HTTP Server listening now on port", timeout=30)
    wait_for_port(port)
    wait_for_file(os.path.join(folder, "cache", "resources", RESOURCE, FILE), FILE_SIZE)
    return server, port


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--addresses", default="64,256", help="hostile address counts, one run each (default 64,256)")
    parser.add_argument("--transports", default="http,enet", help="what to measure (default http,enet)")
    parser.add_argument("--per-address", type=int, default=16,
                        help="connections of each address in each HTTP pattern (default 16)")
    parser.add_argument("--enet-repeat", type=float, default=1.0,
                        help="seconds between one address's bursts of half-open connects (default 1)")
    parser.add_argument("--duration", type=float, default=10.0, help="seconds of probes per run (default 10)")
    parser.add_argument("--warmup", type=float, default=3.0, help="seconds of the patterns alone first (default 3)")
    parser.add_argument("--descriptors", type=int, default=0,
                        help="the server's limit of open files (default: the bench's own)")
    arguments = parser.parse_args()
    arguments.addresses = [int(n) for n in arguments.addresses.split(",")]
    arguments.transports = arguments.transports.split(",")
    if not all(1 <= n <= 5000 for n in arguments.addresses) or arguments.enet_repeat <= 0:
        parser.error("between 1 and 5000 addresses, and a repeat period above 0")
    if not 1 <= arguments.per_address <= 512 or not set(arguments.transports) <= {"http", "enet"}:
        parser.error("1 to 512 connections per address; transports http and enet")
    return arguments


def measure(transport, port, pid, addresses, arguments):
    if transport == "http":
        measure_http(port, pid, addresses, arguments.per_address, arguments.duration, arguments.warmup)
    else:
        measure_enet(port, pid, addresses, arguments.enet_repeat, arguments.duration, arguments.warmup)


def main():
    arguments = parse_arguments()
    if not os.access(BINARY, os.X_OK):
        print(f"no server binary at {BINARY} (build it, or set BWK_SERVER)", file=sys.stderr)
        return 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    descriptors = arguments.descriptors or soft
    print(f"server {BINARY}; {os.cpu_count()} processors; {GAME_SLOTS} game slots; server's open-file limit "
          f"{descriptors}", flush=True)
    for count in arguments.addresses:
        for transport in arguments.transports:
            scratch = tempfile.mkdtemp(prefix="bwk-fairness-bench-")
            server = None
            try:
                server, port = start_server(scratch, descriptors)
                measure(transport, port, server.proc.pid, [hostile_address(n) for n in range(count)], arguments)
            except (Failure, OSError) as error:
                print(f"failed: {error}", file=sys.stderr)
                return 1
            finally:
                if server is not None:
                    server.stop()
                shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

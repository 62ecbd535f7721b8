"""The per-address bounds of the HTTP endpoint and the game port count an IPv6
client by its /64, shown with many addresses of one /64.

Loopback has no second address in a /64, so this runs in a network namespace
of its own, made by an unprivileged user namespace (`unshare -rn`), whose only
device is its loopback: it holds fd00:1::1, and every address of fd00::/16 is
local to it, so that a socket may bind any of them. `run` starts this file as
a program inside such a namespace; the program starts the server and is its
clients, checks what it sees with plain assertions and exits with 0 when all
hold. Nothing leaves the namespace's loopback.
"""
import os
import select
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from enet_host import HalfOpen  # noqa: E402
from harness import PATIENCE, ServerFactory, wait_until  # noqa: E402
from http_client import client_resource, trickled, wait_http  # noqa: E402

SERVER = "fd00:1::1"
# Addresses of one /64, of the /64 beside it (they differ in the last bit of
# the prefix alone) and of another network.
HELD = "fd00:1::"
NEIGHBOUR = "fd00:1:0:1::5"
ELSEWHERE = "fd00:2::5"

SETUP = ("ip link set lo up"
         " && echo 1 >/proc/sys/net/ipv6/ip_nonlocal_bind"
         f" && ip -6 addr add {SERVER}/64 dev lo nodad"
         " && ip -6 route add local fd00::/16 dev lo")

# The bounds under test, as docs/limits.md gives them.
HTTP_PER_ADDRESS = 128
UNVERIFIED_PER_ADDRESS = 4

SLOW_HEAD = b"POST /client?version=3 HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\nX-Slow: "
MANIFEST = b"POST /client?version=3 HTTP/1.1\r\nUser-Agent: Brindlewick/1\r\nContent-Length: 0\r\n\r\n"


def namespace_unavailable():
    """Why no such namespace can be made here, or None when it can."""
    try:
        made = subprocess.run(["unshare", "-rn", "sh", "-c", SETUP], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"unshare -rn cannot run: {error}"
    if made.returncode != 0:
        return f"no network namespace of an unprivileged user here: {made.stderr.decode(errors='replace').strip()}"
    return None


def run(scenario, folder, timeout):
    """Runs `scenario` of this program in a namespace of its own; gives its
    exit status and what it wrote. The server under test and the sanitizers'
    options come from the environment. The program and the server it starts
    share a process group, which is ended whole when the time is up."""
    program = [sys.executable, os.path.abspath(__file__), scenario, str(folder)]
    process = subprocess.Popen(["unshare", "-rn", "sh", "-c", SETUP + ' && exec "$@"', "sh", *program],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output = process.communicate(timeout=timeout)[0]
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output = process.communicate()[0] + f"\n(ended after {timeout} s)".encode()
    return process.returncode, output.decode(errors="replace")


def connect_from(address, port):
    sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    sock.settimeout(PATIENCE)
    sock.bind((address, 0))
    sock.connect((SERVER, port))
    return sock


def closed_unanswered(sock):
    """Waits for the server to end the connection; true when it sent nothing."""
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True


def manifest_from(address, port):
    with connect_from(address, port) as sock:
        sock.sendall(MANIFEST)
        answer = b""
        while b'"alpha"' not in answer:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    return answer


def http_scenario(server, port):
    """One /64 holds no more connections than one address may, whichever
    addresses of it they come from; the /64s beside it are served."""
    held = []
    try:
        for number in range(HTTP_PER_ADDRESS):
            held.append(connect_from(f"{HELD}1:{number:x}", port))
            held[-1].sendall(SLOW_HEAD)
        with trickled(held, 0.5):
            # Fresh addresses of the held /64 ask for the manifest: each is
            # refused as the one address it is part of.
            for number in range(8):
                with connect_from(f"{HELD}2:{number:x}", port) as extra:
                    address = extra.getsockname()[0]
                    extra.sendall(MANIFEST)
                    assert closed_unanswered(extra), f"{address} was answered"
                server.wait_for(f"[HttpServer] Refused a connection of {address}: its address holds "
                                f"{HTTP_PER_ADDRESS}.")
            for address in (NEIGHBOUR, ELSEWHERE):
                answer = manifest_from(address, port)
                assert answer.startswith(b"HTTP/1.1 200") and b'"alpha"' in answer, (address, answer[:200])
        print(f"{len(held)} connections of {HELD}/64 held, 8 more refused, {NEIGHBOUR} and {ELSEWHERE} served")
    finally:
        for sock in held:
            sock.close()


def answered(sockets):
    """The sockets to which the server has sent something so far."""
    readable = select.select(sockets, [], [], 0)[0] if sockets else []
    return set(readable)


def enet_scenario(server, port):
    """One /64 holds no more unverified slots of the game port than one
    address may, whichever addresses of it the connects come from; the /64s
    beside it still get their verify connect."""
    held = HalfOpen(port, [f"{HELD}3:{number:x}" for number in range(16)], 1, target6=SERVER)
    others = HalfOpen(port, [NEIGHBOUR, ELSEWHERE], 1, seed=5, target6=SERVER)
    try:
        # The later connects' answers come after the earlier ones were handled.
        wait_until(lambda: len(answered(others.sockets)) == len(others.sockets),
                   what="a verify connect to each of the other /64s")
        wait_until(lambda: len(answered(held.sockets)) >= UNVERIFIED_PER_ADDRESS,
                   what="the verify connects of the held /64")
        count = len(answered(held.sockets))
        assert count == UNVERIFIED_PER_ADDRESS, f"{count} of 16 connects of one /64 got a slot"
        print(f"{count} of 16 connects of {HELD}/64 got a slot, {NEIGHBOUR} and {ELSEWHERE} theirs")
        assert server.proc.poll() is None
    finally:
        held.close()
        others.close()


SCENARIOS = {"http": http_scenario, "enet": enet_scenario}


def main(scenario, folder):
    import pathlib
    servers = ServerFactory(pathlib.Path(folder))
    try:
        root = servers.folder()
        client_resource(root, "alpha")
        settings = servers.default_settings(resource=["alpha"], hostaddress="::", maxplayers=32)
        server = servers.start(settings=settings, folder=root)
        wait_http(server, settings["port"], ["alpha"])
        SCENARIOS[scenario](server, settings["port"])
    finally:
        servers.cleanup()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

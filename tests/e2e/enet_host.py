"""The test suite's ENet host (build/bin/bwk-enet-test-host, or the one that
BWK_ENET_TEST_HOST names) driven from pytest, a real ENet client (python3-enet
over libenet) to talk to it, and a hand-made datagram peer for what no real
client would send."""
import os
import queue
import random
import socket
import struct
import subprocess
import threading
import time

import enet

from harness import PATIENCE, SANITIZER_REPORTS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST_PROGRAM = os.environ.get("BWK_ENET_TEST_HOST", os.path.join(ROOT, "build", "bin", "bwk-enet-test-host"))


class HostProgram:
    """Runs the transport on a free loopback port; its event lines arrive on a queue."""

    def __init__(self, address="::", peers=4):
        self.process = subprocess.Popen(
            [HOST_PROGRAM, address, "0", str(peers)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = queue.Queue()
        self.errors = []
        self._error_reader = threading.Thread(target=self.errors.extend, args=(self.process.stderr,), daemon=True)
        self._error_reader.start()
        first = self.process.stdout.readline().split(" ", 2)
        self.ready = first[0] == "READY"
        self.port = int(first[1]) if self.ready else 0
        self.description = first[2].strip() if self.ready else first[1].strip()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.split())

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def expect(self, kind, timeout=PATIENCE, pump=None):
        """The next line of `kind`, servicing the `pump` clients meanwhile."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for client in pump or []:
                client.service(0)
            try:
                words = self.lines.get(timeout=0.005)
            except queue.Empty:
                continue
            if words[0] == kind:
                return words
        raise AssertionError(f"no {kind} line from the test host")

    def close(self):
        """Ends the host; a sanitizer's report on its standard error fails the test."""
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self._error_reader.join(timeout=5)
        errors = "".join(self.errors)
        if any(marker.decode() in errors for marker in SANITIZER_REPORTS):
            raise AssertionError("sanitizer report from the test host:\n" + errors)


class Client:
    """A libenet client host with one peer towards the test host."""

    def __init__(self, port, host=b"127.0.0.1", channels=1, data=0):
        self.host = enet.Host(None, 1, channels, 0, 0)
        self.peer = self.host.connect(enet.Address(host, port), channels, data)
        self.events = []

    def service(self, ms=0):
        event = self.host.service(ms)
        while event is not None and event.type != enet.EVENT_TYPE_NONE:
            self.events.append((event.type, event.data, event.packet.data if event.type == enet.EVENT_TYPE_RECEIVE
                                else None, event.packet.flags if event.type == enet.EVENT_TYPE_RECEIVE else None))
            event = self.host.check_events()

    def wait_for(self, predicate, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.service(5)
            if predicate():
                return True
        return False

    def of_type(self, kind):
        return [event for event in self.events if event[0] == kind]

    def connected(self, timeout=PATIENCE):
        return self.wait_for(lambda: self.of_type(enet.EVENT_TYPE_CONNECT), timeout)


# Linux's socket option that sets a receive buffer past the system's bound.
SO_RCVBUFFORCE = 33
# Full sizes of the ENet commands by number, command header included.
COMMAND_SIZES = {1: 8, 2: 48, 3: 44, 4: 8, 5: 4, 6: 6, 7: 8, 8: 24, 9: 8, 10: 12, 11: 16, 12: 24}
ACKNOWLEDGE = 0x80


class RawPeer:
    """A hand-made ENet peer over a plain datagram socket: enough of the protocol
    to connect, then any datagram a test cares to build, well-formed or not."""

    # What the kernel charges a small loopback datagram against a receive
    # buffer, with room to spare (about 1.3 KiB measured).
    DATAGRAM_CHARGE = 2048

    def __init__(self, port, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.target = (host, port)
        self.socket = socket.socket(family, socket.SOCK_DGRAM)
        self.socket.settimeout(0.01)
        self._grow_receive_buffer(8 << 20)
        self.peer_id = None
        self.session = 0

    def _grow_receive_buffer(self, size):
        """A test peer reads in turns with what it sends: what the server
        answers meanwhile waits in the socket's buffer, and a datagram that
        finds it full is lost. Past the system's bound only root may go."""
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, size)
        except PermissionError:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)

    def datagrams_held(self):
        """How many of the server's datagrams wait for a read before one is lost."""
        return self.socket.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) // self.DATAGRAM_CHARGE

    @staticmethod
    def _time():
        return int(time.monotonic() * 1000) & 0xFFFF

    def close(self):
        self.socket.close()

    def commands(self, deadline):
        """Yields (sent time, command, body) for every command that arrives."""
        while time.monotonic() < deadline:
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                continue
            word = struct.unpack(">H", data[:2])[0]
            offset = 4 if word & 0x8000 else 2
            while offset + 4 <= len(data):
                number = data[offset] & 0x0F
                size = COMMAND_SIZES.get(number, 0)
                if size == 0:
                    break
                command = data[offset:offset + size]
                offset += size
                body = b""
                length_at = {6: 4, 7: 6, 8: 6, 9: 6, 12: 6}.get(number)
                if length_at is not None:
                    length = struct.unpack(">H", command[length_at:length_at + 2])[0]
                    body = data[offset:offset + length]
                    offset += length
                yield data[2:4], command, body

    def connect(self, timeout=PATIENCE):
        """The handshake: connect, then acknowledge the verify connect."""
        connect = struct.pack(">BBHHBBIIIIIIIIII", 0x82, 0xFF, 1, 0x0FFF, 0xFF, 0xFF,
                              1392, 65536, 1, 0, 0, 5000, 2, 2, 0x1234, 9)
        self.send(connect, peer_id=0x0FFF)
        for sent_time, command, _ in self.commands(time.monotonic() + timeout):
            if command[0] & 0x0F != 3:
                continue
            self.peer_id, _, self.session = struct.unpack(">HBB", command[4:8])
            sequence = struct.unpack(">H", command[2:4])[0]
            self.send(self.acknowledge(0xFF, sequence, struct.unpack(">H", sent_time)[0]))
            return True
        return False

    def sync(self, marker, timeout=PATIENCE):
        """Pings until the ping is acknowledged, so that the server has handled
        what came before; acknowledges the server's own reliable commands
        meanwhile, which keeps the connection from timing out. The ping's
        sequence number `marker` must be one that no other ping in flight
        carries. The ping goes again now and then, in case the one awaited
        was lost."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.send(struct.pack(">BBH", 0x85, 0xFF, marker))
            for sent_time, command, _ in self.commands(min(deadline, time.monotonic() + 0.5)):
                if command[0] & ACKNOWLEDGE:
                    sequence = struct.unpack(">H", command[2:4])[0]
                    self.send(self.acknowledge(command[1], sequence, struct.unpack(">H", sent_time)[0]))
                elif command[0] & 0x0F == 1 and struct.unpack(">H", command[4:6])[0] == marker:
                    return True
        return False

    @staticmethod
    def acknowledge(channel, sequence, sent_time):
        return struct.pack(">BBHHH", 1, channel, sequence, sequence, sent_time)

    def send(self, commands, peer_id=None, sent_time=True):
        """One datagram of the given command bytes, with the protocol header."""
        word = (self.peer_id if peer_id is None else peer_id) | (self.session << 12 if peer_id is None else 0)
        header = struct.pack(">HH", word | 0x8000, self._time()) if sent_time else struct.pack(">H", word)
        self.socket.sendto(header + commands, self.target)


def connect_datagram(connect_id, mtu=1392, window=65536):
    """An ENet connect from a peer that does not know its id at the host yet:
    the protocol header with a sent time, then the 48-byte command."""
    return struct.pack(">HH", 0x8FFF, int(time.monotonic() * 1000) & 0xFFFF) + struct.pack(
        ">BBHHBBIIIIIIIIII", 0x82, 0xFF, 1, 0x0FFF, 0xFF, 0xFF, mtu, window, 1, 0, 0, 5000, 2, 2, connect_id, 0)


class HalfOpen:
    """Sockets that each send one ENet connect and never acknowledge the verify
    connect: one per source port, `ports` of them from each of `addresses`
    (IPv4 ones to 127.0.0.1, IPv6 ones to `target6`)."""

    def __init__(self, port, addresses, ports, seed=4, target6="::1", **connect):
        rng = random.Random(seed)
        self.sockets = []
        try:
            for address in addresses:
                family = socket.AF_INET6 if ":" in address else socket.AF_INET
                target = target6 if family == socket.AF_INET6 else "127.0.0.1"
                for _ in range(ports):
                    sock = socket.socket(family, socket.SOCK_DGRAM)
                    self.sockets.append(sock)
                    sock.bind((address, 0))
                    sock.sendto(connect_datagram(rng.getrandbits(32), **connect), (target, port))
        except BaseException:
            self.close()
            raise

    def close(self):
        for sock in self.sockets:
            sock.close()
        self.sockets = []

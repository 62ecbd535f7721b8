"""A game client for the end-to-end tests: a real ENet peer (python3-enet over
libenet) that speaks the packet framing, and the relay's datagrams."""
import socket
import struct
import time

import enet
import msgpack

from enet_host import Client
from harness import PATIENCE, wait_until

CLIENT_INFO, SERVER_INFO, CLIENT_JOINED, CLIENT_LEFT = 0, 1, 3, 4
CHAT_MESSAGE, KICK = 12, 13
HOST_VOTE, HOST_CLAIM, HOST_REQUEST, HOST_REPLY, SESSION_INFO, SESSION_ACTIVE = 5, 6, 7, 8, 14, 15
SESSION_JOINED, PEER_READY, PEER_INFO, PEER_LEFT, GAME_HOST, HOST_AVAILABILITY = 18, 19, 20, 21, 22, 25
EVENT_TRIGGER, NAME_CHANGED, GAME_EVENT, TIME_SYNC, TIME_SYNC_REPLY = 11, 16, 17, 23, 24
INTEGER, BOOLEAN, STRING = 2, 4, 7


def packet(packet_id, fields):
    return msgpack.packb([packet_id, fields], use_bin_type=True)


def decode(data):
    # Event payloads are not UTF-8 text: keep their bytes readable instead of failing.
    return msgpack.unpackb(data, raw=False, strict_map_key=False, unicode_errors="surrogateescape")


def argument(value):
    """One script value in the wire form of event arguments."""
    if isinstance(value, bool):
        kind, data = BOOLEAN, int(value)
    elif isinstance(value, int):
        kind, data = INTEGER, value
    else:
        kind, data = STRING, value
    return msgpack.packb({"type": kind, "data": data})


def event_payload(values):
    """An EventTrigger payload: the argument list inside an array of one."""
    header = msgpack.Packer().pack_array_header(len(values))
    return b"\x91" + header + b"".join(argument(value) for value in values)


class GameClient(Client):
    """One connected player; `received` holds the raw payloads in arrival order."""

    def __init__(self, port):
        super().__init__(port)
        assert self.connected(), "no connection to the server"

    @property
    def received(self):
        return [event[2] for event in self.of_type(enet.EVENT_TYPE_RECEIVE)]

    def packets(self, packet_id=None):
        decoded = [decode(data) for data in self.received]
        return [p for p in decoded if packet_id is None or p[0] == packet_id]

    def wait_packet(self, packet_id, count=1, timeout=PATIENCE):
        assert self.wait_for(lambda: len(self.packets(packet_id)) >= count, timeout), \
            f"no packet {packet_id}; got {self.packets()}"
        return self.packets(packet_id)[count - 1]

    def welcome(self):
        return self.wait_packet(SERVER_INFO)[1]

    def send_raw(self, data, flags=enet.PACKET_FLAG_RELIABLE):
        assert self.peer.send(0, enet.Packet(data, flags)) >= 0

    def send(self, packet_id, fields):
        self.send_raw(packet(packet_id, fields))

    def join(self, name):
        self.send(CLIENT_INFO, [name])

    def trigger(self, name, values=(), payload=None):
        self.send(EVENT_TRIGGER, [name, payload if payload is not None else event_payload(list(values))])

    def game_event(self, target, event_id, payload, bits, kind=3, sender=0, flag=False, extra=0):
        self.send(GAME_EVENT, [sender, target, kind, event_id, flag, extra, bits, payload])

    def disconnected(self, timeout=PATIENCE):
        """The disconnect data once the server ended the connection."""
        assert self.wait_for(lambda: self.of_type(enet.EVENT_TYPE_DISCONNECT), timeout), "still connected"
        return self.of_type(enet.EVENT_TYPE_DISCONNECT)[0][1]

    def leave(self, data=0):
        """Disconnects, and waits until the server acknowledged it: its peer
        slot is free then."""
        self.peer.disconnect(data)
        assert self.wait_for(lambda: self.of_type(enet.EVENT_TYPE_DISCONNECT)), "the server never acknowledged"


def joined(port, name, count=1):
    """A welcomed client that introduced itself as `name`, once it saw the
    `count`th announcement of a join (its own, when `count` players are in)."""
    client = GameClient(port)
    client.welcome()
    client.join(name)
    client.wait_packet(CLIENT_JOINED, count)
    return client


def pump(clients, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for client in clients:
            client.service(0)
        time.sleep(0.002)


def pump_until(clients, predicate, timeout=PATIENCE, what="the condition"):
    """Waits for `predicate` while every client services its host, as games do
    every frame; returns what it gave."""
    def serviced():
        pump(clients, 0.01)
        return predicate()
    return predicate() or wait_until(serviced, timeout, what, step=0)


def after_a_chat_line(clients):
    """Returns once a chat line that the first client sends now reached every
    client: what the server sent any of them before, reliably as the line,
    came first."""
    counts = [len(client.packets(CHAT_MESSAGE)) for client in clients]
    clients[0].send(CHAT_MESSAGE, ["later"])
    pump_until(clients, lambda: all(len(c.packets(CHAT_MESSAGE)) > n for c, n in zip(clients, counts)),
               what="the chat line")


def pump_until_logged(server, clients, text, start=0, timeout=PATIENCE):
    """Waits for a log line with `text` (from line `start`) while every client
    services its host; returns its index."""
    def index():
        return next((i for i, line in enumerate(server.lines[start:], start) if text in line), None)
    pump_until(clients, lambda: index() is not None, timeout,
               lambda: f"a line with {text!r}; output:\n" + "\n".join(server.lines[-30:]) + "\n")
    return index()


class RelaySocket:
    """A UDP endpoint that talks to the relay."""

    def __init__(self, relay_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(2.0)
        self.target = ("127.0.0.1", relay_port)

    def register(self, net_id, token):
        self.sock.sendto(b"R\x01\x01\x00" + struct.pack(">HH", net_id, 0) + struct.pack("<Q", token), self.target)

    def data(self, source, target, payload):
        self.sock.sendto(b"R\x01\x00\x00" + struct.pack(">HH", source, target) + payload, self.target)

    def send_raw(self, data):
        self.sock.sendto(data, self.target)

    def receive(self, timeout=PATIENCE):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(2048)[0]
        except socket.timeout:
            return None

    def waiting(self):
        """A datagram already delivered, or None. Over loopback a datagram is
        in the receiver's queue once the relay sent it, so after a later
        event of the relay thread this tells what it did not send."""
        self.sock.setblocking(False)
        try:
            return self.sock.recvfrom(2048)[0]
        except BlockingIOError:
            return None

    def close(self):
        self.sock.close()

"""The server's ENet transport against the real ENet library and raw datagrams."""
import os
import random
import socket
import struct
import time

import enet
import pytest

from enet_host import Client, HostProgram


@pytest.fixture
def host():
    server = HostProgram("::", peers=4)
    assert server.ready, server.description
    yield server
    server.close()


def connect(host, **kwargs):
    client = Client(host.port, **kwargs)
    assert client.connected()
    words = host.expect("CONNECT", pump=[client])
    return client, words


def test_connect_adopts_the_server_settings(host):
    client, words = connect(host, channels=4, data=42)
    assert words[2] == "42" and words[3] == "::ffff:127.0.0.1"
    assert words[5:] == ["1", "1392"]
    assert client.wait_for(lambda: client.peer.packetThrottleAcceleration == 32)
    assert client.peer.channelCount == 1
    assert client.peer.mtu == 1392
    assert (client.peer.packetThrottleInterval, client.peer.packetThrottleAcceleration,
            client.peer.packetThrottleDeceleration) == (5000, 32, 0)


def test_packets_of_every_kind_echo_back(host):
    client, _ = connect(host)
    messages = [b"message %d" % i for i in range(500)]
    for message in messages:
        assert client.peer.send(0, enet.Packet(message, enet.PACKET_FLAG_RELIABLE)) >= 0
    big = os.urandom(100_000)
    client.peer.send(0, enet.Packet(big, enet.PACKET_FLAG_RELIABLE))
    client.peer.send(0, enet.Packet(big[:50_000], enet.PACKET_FLAG_UNRELIABLE_FRAGMENT))
    client.peer.send(0, enet.Packet(b"unreliable", 0))
    client.peer.send(0, enet.Packet(b"unsequenced", enet.PACKET_FLAG_UNSEQUENCED))
    assert client.wait_for(lambda: len(client.of_type(enet.EVENT_TYPE_RECEIVE)) == 504, timeout=10)
    received = client.of_type(enet.EVENT_TYPE_RECEIVE)
    assert [event[2] for event in received[:500]] == messages
    assert received[500][2] == big
    rest = {event[2]: event[3] for event in received[501:]}
    assert rest[big[:50_000]] & enet.PACKET_FLAG_UNRELIABLE_FRAGMENT
    assert rest[b"unsequenced"] & enet.PACKET_FLAG_UNSEQUENCED
    assert b"unreliable" in rest


def test_server_sends_a_fragmented_packet(host):
    client, _ = connect(host)
    host.command("send 0 1 100000")
    assert host.expect("SENT", pump=[client]) == ["SENT", "0"]
    assert client.wait_for(lambda: client.of_type(enet.EVENT_TYPE_RECEIVE))
    data = client.of_type(enet.EVENT_TYPE_RECEIVE)[0][2]
    assert data == bytes(i % 251 for i in range(100_000))


def test_disconnect_with_data_both_ways(host):
    client, _ = connect(host)
    client.peer.disconnect(7)
    assert host.expect("DISCONNECT", pump=[client]) == ["DISCONNECT", "0", "7"]

    client, words = connect(host)
    host.command(f"disconnect {words[1]} 5")
    assert client.wait_for(lambda: client.of_type(enet.EVENT_TYPE_DISCONNECT))
    assert client.of_type(enet.EVENT_TYPE_DISCONNECT)[0][1] == 5
    assert host.expect("DISCONNECT", pump=[client])[2] == "5"


def test_idle_keep_alive_and_time_out(host):
    """One peer stays idle for 35 s and is kept alive by pings; the other
    vanishes without a word and times out with data 0."""
    idle, idle_words = connect(host)
    vanished, vanished_words = connect(host)
    vanished.host.flush()
    vanished.peer.reset()
    disconnects = []
    deadline = time.monotonic() + 35
    while time.monotonic() < deadline:
        idle.service(10)
        while not host.lines.empty():
            words = host.lines.get()
            if words[0] == "DISCONNECT":
                disconnects.append(words)
    assert disconnects == [["DISCONNECT", vanished_words[1], "0"]]
    assert not idle.of_type(enet.EVENT_TYPE_DISCONNECT)
    idle.peer.send(0, enet.Packet(b"still here", enet.PACKET_FLAG_RELIABLE))
    assert idle.wait_for(lambda: idle.of_type(enet.EVENT_TYPE_RECEIVE))
    assert idle.peer.roundTripTime < 100


def test_slot_limit():
    server = HostProgram("127.0.0.1", peers=2)
    try:
        clients = [connect(server)[0] for _ in range(2)]
        extra = Client(server.port)
        assert not extra.connected(timeout=2)
        for client in clients:
            client.service(0)
    finally:
        server.close()


@pytest.mark.parametrize("address, description, ipv4, ipv6", [
    ("::", ":: (dual-stack, all interfaces)", True, True),
    ("any", ":: (dual-stack, all interfaces)", True, True),
    ("127.0.0.1", "127.0.0.1 (IPv4 only)", True, False),
    ("::1", "::1 (IPv6 only)", False, True),
    ("[::1]", "::1 (IPv6 only)", False, True),
])
def test_address_families(address, description, ipv4, ipv6):
    server = HostProgram(address)
    try:
        assert server.description == description
        client = Client(server.port)
        assert client.connected(timeout=1 if not ipv4 else 5) == ipv4
        assert RawIPv6Client(server.port).handshake_and_echo(b"over IPv6") == ipv6
    finally:
        server.close()


def test_invalid_address_fails():
    server = HostProgram("no.such.host.invalid")
    assert not server.ready
    assert server.process.wait(timeout=5) == 1


@pytest.mark.hostile
def test_hostile_datagrams_leave_the_host_serving(host):
    client, words = connect(host)
    rng = random.Random(7)
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer_word = int(words[1])
    datagrams = [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))) for _ in range(300)]
    datagrams += [b"\x00", b"\x0f", b"\x0f\xff\x02", struct.pack(">HBBH", peer_word, 14, 0, 1)]
    # Connects with bad channel counts from a stranger, then from the same stranger
    # a connect whose length field runs past the datagram.
    for channels in (0, 256):
        datagrams.append(struct.pack(">HBBHHBBIIIIIIIIII", 0x0FFF, 0x82, 0xFF, 1, 0x0FFF, 0xFF, 0xFF,
                                     1392, 32768, channels, 0, 0, 5000, 2, 2, 99, 0))
    for datagram in datagrams:
        raw.sendto(datagram, ("127.0.0.1", host.port))
    raw.close()
    client.peer.send(0, enet.Packet(b"after the noise", enet.PACKET_FLAG_RELIABLE))
    assert client.wait_for(lambda: client.of_type(enet.EVENT_TYPE_RECEIVE))
    assert client.of_type(enet.EVENT_TYPE_RECEIVE)[0][2] == b"after the noise"
    assert host.lines.empty() or all(line[0] != "CONNECT" for line in list(host.lines.queue))


class RawIPv6Client:
    """A hand-made ENet client over an IPv6 datagram socket: enough of the
    protocol to connect, send one reliable packet and read its echo."""

    def __init__(self, port):
        self.port = port
        self.socket = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.socket.settimeout(0.2)

    def _time(self):
        return int(time.monotonic() * 1000) & 0xFFFF

    def handshake_and_echo(self, payload):
        try:
            return self._run(payload)
        except OSError:
            return False
        finally:
            self.socket.close()

    def _receive_commands(self, deadline):
        while time.monotonic() < deadline:
            try:
                data, _ = self.socket.recvfrom(4096)
            except socket.timeout:
                continue
            word = struct.unpack(">H", data[:2])[0]
            offset = 4 if word & 0x8000 else 2
            sizes = {1: 8, 3: 44, 4: 8, 5: 4, 6: 6, 10: 12, 11: 16}
            while offset + 4 <= len(data):
                number = data[offset] & 0x0F
                size = sizes.get(number, 0)
                if size == 0:
                    break
                command = data[offset:offset + size]
                offset += size
                body = b""
                if number == 6:
                    length = struct.unpack(">H", command[4:6])[0]
                    body = data[offset:offset + length]
                    offset += length
                yield word, data[2:4], command, body

    def _run(self, payload):
        connect = struct.pack(">HHBBHHBBIIIIIIIIII", 0x8FFF, self._time(), 0x82, 0xFF, 1, 0x0FFF, 0xFF, 0xFF,
                              1392, 65536, 1, 0, 0, 5000, 2, 2, 0x1234, 9)
        self.socket.sendto(connect, ("::1", self.port))
        deadline = time.monotonic() + 2
        for word, sent_time, command, _ in self._receive_commands(deadline):
            if command[0] & 0x0F != 3:
                continue
            peer_id, incoming_session, outgoing_session = struct.unpack(">HBB", command[4:8])
            sequence = struct.unpack(">H", command[2:4])[0]
            header = peer_id | (outgoing_session << 12)
            ack = struct.pack(">HHBBHHH", header | 0x8000, self._time(), 1, 0xFF, sequence, sequence,
                              struct.unpack(">H", sent_time)[0])
            send = struct.pack(">BBHH", 0x86, 0, 1, len(payload)) + payload
            self.socket.sendto(ack + send, ("::1", self.port))
            break
        else:
            return False
        for _, _, command, body in self._receive_commands(time.monotonic() + 2):
            if command[0] & 0x0F == 6:
                return body == payload
        return False

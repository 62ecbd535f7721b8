"""The server's ENet transport against the real ENet library and raw datagrams."""
import os
import random
import socket
import struct
import time

import enet
import pytest

from enet_host import Client, HostProgram, RawPeer
from game_client import GameClient
from harness import PATIENCE, resident_kib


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
    assert client.wait_for(lambda: len(client.of_type(enet.EVENT_TYPE_RECEIVE)) == 504)
    received = client.of_type(enet.EVENT_TYPE_RECEIVE)
    assert [event[2] for event in received[:500]] == messages
    # Unsequenced packets keep no order: the echo may overtake the big packet,
    # whose fragments wait for the window while the host sends what else is ready.
    sequenced = [event[2] for event in received[500:] if not event[3] & enet.PACKET_FLAG_UNSEQUENCED]
    assert sequenced[0] == big
    rest = {event[2]: event[3] for event in received[500:] if event[2] != big}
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


# The longest a peer that acknowledges nothing is kept, whatever its round trip.
LONGEST_TIME_OUT = 30


def test_idle_keep_alive_and_time_out(host):
    """One peer stays idle for longer than the longest time-out and is kept
    alive by pings; the other vanishes without a word and times out with data 0."""
    idle, idle_words = connect(host)
    vanished, vanished_words = connect(host)
    vanished.host.flush()
    vanished.peer.reset()
    disconnects = []
    idle_until = time.monotonic() + LONGEST_TIME_OUT + 5
    # The vanished peer's time-out is reported some time after it, later on a slow machine.
    deadline = idle_until + PATIENCE
    while time.monotonic() < idle_until or (not disconnects and time.monotonic() < deadline):
        idle.service(10)
        while not host.lines.empty():
            words = host.lines.get()
            if words[0] == "DISCONNECT":
                disconnects.append(words)
    assert disconnects == [["DISCONNECT", vanished_words[1], "0"]]
    assert not idle.of_type(enet.EVENT_TYPE_DISCONNECT)
    idle.peer.send(0, enet.Packet(b"still here", enet.PACKET_FLAG_RELIABLE))
    assert idle.wait_for(lambda: idle.of_type(enet.EVENT_TYPE_RECEIVE))
    # The round trip is measured from the times the host's acknowledgements
    # echo: a wrong one would make it seconds, far above any real one.
    assert idle.peer.roundTripTime < 1000


def test_slot_limit():
    server = HostProgram("127.0.0.1", peers=2)
    try:
        clients = [connect(server)[0] for _ in range(2)]
        extra = Client(server.port)
        extra.service(0)
        # The host answers in the order datagrams came: once a connected
        # client's packet is echoed, an answer to the extra one would be waiting.
        clients[0].peer.send(0, enet.Packet(b"after the extra", enet.PACKET_FLAG_RELIABLE))
        assert clients[0].wait_for(lambda: clients[0].of_type(enet.EVENT_TYPE_RECEIVE))
        extra.service(0)
        assert not extra.of_type(enet.EVENT_TYPE_CONNECT)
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
        if ipv4:
            assert Client(server.port).connected()
        else:
            assert not serves_ipv4(server)
        if ipv6:
            assert RawIPv6Client(server.port).handshake_and_echo(b"over IPv6")
        else:
            assert refused(socket.AF_INET6, "::1", server.port)
    finally:
        server.close()


def refused(family, address, port):
    """No socket of the family serves the port: the kernel refuses a datagram
    to it at once, which a connected socket hears as an error."""
    with socket.socket(family, socket.SOCK_DGRAM) as probe:
        probe.settimeout(PATIENCE)
        probe.connect((address, port))
        try:
            probe.send(b"\x00")
            probe.recv(16)
        except ConnectionRefusedError:
            return True
        except socket.timeout:
            pass
        return False


def serves_ipv4(server):
    """Whether the host answers over IPv4 on its port. The kernel refuses a
    datagram to a port that no socket holds; but the number of an IPv6-only
    port is free over IPv4, and a program beside the test may hold it there, so
    then an IPv4 connect must go unheard by the host."""
    if refused(socket.AF_INET, "127.0.0.1", server.port):
        return False
    client = Client(server.port)
    try:
        server.expect("CONNECT", timeout=3, pump=[client])
        return True
    except AssertionError:
        return False


def test_invalid_address_fails():
    server = HostProgram("no.such.host.invalid")
    assert not server.ready
    assert server.process.wait(timeout=PATIENCE) == 1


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


class RawIPv6Client(RawPeer):
    """A hand-made ENet client over an IPv6 datagram socket: it connects, sends
    one reliable packet and reads its echo."""

    def __init__(self, port):
        super().__init__(port, host="::1")

    def handshake_and_echo(self, payload):
        try:
            if not self.connect():
                return False
            self.send(struct.pack(">BBHH", 0x86, 0, 1, len(payload)) + payload)
            return any(command[0] & 0x0F == 6 and body == payload
                       for _, command, body in self.commands(time.monotonic() + PATIENCE))
        except OSError:
            return False
        finally:
            self.close()


def parked_unreliable(count):
    """Zero-length unreliable commands whose reliable sequence number lies ahead
    of the next expected one, so none can be delivered: 511 to a datagram."""
    command = struct.Struct(">BBHHH")
    commands = [command.pack(7, 0, 1 + i // 65536, i % 65536, 0) for i in range(count)]
    return [(b"".join(commands[i:i + 511]), False) for i in range(0, count, 511)]


# Pings a datagram holds, and the datagrams of acknowledgements that answer
# them (32 commands to a datagram).
FLOOD_PINGS = 1023
FLOOD_ANSWERS = -(-FLOOD_PINGS // 32)


def acknowledgement_flood(datagrams):
    """Pings that each ask for an acknowledgement, as many as a datagram holds."""
    pings = b"".join(struct.pack(">BBH", 0x85, 0xFF, i) for i in range(FLOOD_PINGS))
    return [(pings, True)] * datagrams


def announced_fragments(starts):
    """Fragment starts that announce nearly 32 MiB and bring one byte each."""
    total = 32 * 1024 * 1024 - 1
    count = total // 1364 + 1
    return [(struct.pack(">BBHHHIIII", 0x88, 0, n, n, 1, count, 0, total, 0) + b"x", True)
            for n in range(1, starts + 1)]


# Each flood with the peers that send it and the datagrams that the server
# answers each of its datagrams with.
@pytest.mark.hostile
@pytest.mark.parametrize("flood, peers, answers", [
    (lambda: parked_unreliable(1_600_000), 1, 0),
    (lambda: acknowledgement_flood(7000), 1, FLOOD_ANSWERS),
    (lambda: announced_fragments(3), 4, 1),
], ids=["parked-unreliable", "acknowledgement-flood", "announced-fragments"])
def test_hostile_peers_leave_the_server_memory_bounded(servers, monkeypatch, flood, peers, answers):
    # The sanitizer build's quarantine of freed blocks is not the server's own memory.
    monkeypatch.setenv("ASAN_OPTIONS", ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"])))
    settings = servers.default_settings()
    server = servers.start(settings=settings)
    port = settings["port"]
    client = GameClient(port)
    client.welcome()
    client.leave()
    idle = resident_kib(server.proc.pid)

    datagrams = flood()
    raw = [RawPeer(port) for _ in range(peers)]
    try:
        assert all(peer.connect() for peer in raw)
        # In bursts that the server's receive buffer holds, each waiting for the
        # server to catch up, so that it handles them all on a busy machine too;
        # and no larger than the peer's buffer holds the answers to, since a
        # lost ping of the server's, sent again and lost again, times the peer
        # out. The syncs' pings carry sequence numbers that the floods' do not.
        burst = max(1, min(16, min(peer.datagrams_held() for peer in raw) // max(1, answers)))
        bursts = -(-len(datagrams) // burst)
        peak = idle
        for index in range(bursts):
            for peer in raw:
                for commands, sent_time in datagrams[index * burst:(index + 1) * burst]:
                    peer.send(commands, sent_time=sent_time)
                assert peer.sync(FLOOD_PINGS + index), \
                    f"the server never caught up at burst {index} of {bursts}; " \
                    f"its last lines:\n" + "\n".join(server.lines[-30:])
            peak = max(peak, resident_kib(server.proc.pid))
        # What the transport kept for the flood goes to the main thread's
        # queues: a client welcomed after it came through them.
        assert GameClient(port).welcome()
        peak = max(peak, resident_kib(server.proc.pid))
        assert server.proc.poll() is None
        assert peak - idle < 100 * 1024, f"resident memory grew by {(peak - idle) // 1024} MiB"
    finally:
        for peer in raw:
            peer.close()

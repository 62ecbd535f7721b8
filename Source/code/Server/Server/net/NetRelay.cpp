/*
 * Receives UDP datagrams on one thread and sends each valid data datagram on, unchanged, to the
 * address registered for its target id. OpenSlot draws a token for an id; a register datagram with
 * that token binds the sender's address to the slot, and from then on Forward accepts the id as a
 * source only from that address. The slot table is shared by the receive thread and the callers of
 * OpenSlot, ReleaseSlot and IsBound, so slotLock guards it. Stop clears the slots, so ids need
 * OpenSlot again before a later Start can serve them.
 */
#include "net/NetRelay.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <spdlog/spdlog.h>

#include "core/Utils.h"
#include "net/AddressResolve.h"

namespace
{
constexpr uint8_t Magic = 0x52;
constexpr uint8_t Version = 1;
constexpr uint8_t KindData = 0;
constexpr uint8_t KindRegister = 1;
constexpr uint8_t KindAcknowledge = 2;
// Byte 0 is the magic, 1 the version, 2 the kind, 4 to 5 the source id and 6 to 7 the target id,
// both big-endian.
constexpr size_t RelayHeaderSize = 8;
// The header plus 8 token bytes, which are little-endian, unlike the ids.
constexpr size_t RegisterSize = 16;
constexpr int SocketBufferSize = 524288;
constexpr int ReceiveTimeoutMs = 200;
constexpr int64_t SweepIntervalMs = 30000;

uint16_t ReadBigEndian16(const uint8_t* bytes)
{
    // Bytes 0x01 0x2C give 256 + 44 = 300.
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint64_t ReadLittleEndian64(const uint8_t* bytes)
{
    // Starts at byte 7, the most significant, and shifts each earlier byte in below it: 0x01 0x02
    // and six zero bytes give 0x0201, or 513.
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// Compares the identifying fields one by one, since a memcmp of the whole storage would include
// bytes that say nothing about the sender. Ports stay in network order, which is enough for
// equality. Families other than IPv4 and IPv6 never match.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET6)
    {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& b6 = reinterpret_cast<const sockaddr_in6&>(b);
        return a6.sin6_port == b6.sin6_port && std::memcmp(&a6.sin6_addr, &b6.sin6_addr, 16) == 0;
    }
    if (a.ss_family == AF_INET)
    {
        const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
        const auto& b4 = reinterpret_cast<const sockaddr_in&>(b);
        return a4.sin_port == b4.sin_port && a4.sin_addr.s_addr == b4.sin_addr.s_addr;
    }
    return false;
}

// The caller holds slotLock exclusively. The endpoint bytes stay behind, but they are not read
// while registered is false.
void CloseSlot(RelaySlot& slot)
{
    slot.open = false;
    slot.registered = false;
    slot.token = 0;
    slot.endpointLength = 0;
}
}

namespace RelayToken
{
uint64_t Draw()
{
    uint64_t token = 0;
    while (token == 0)
    {
        // A full read goes back to the loop condition, so a drawn 0 is drawn again.
        ssize_t got = getrandom(&token, sizeof(token), 0);
        if (got == static_cast<ssize_t>(sizeof(token)))
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        // No getrandom: the library's device source reads the same pool.
        std::random_device device;
        token = (static_cast<uint64_t>(device()) << 32) | device();
    }
    return token;
}
}

NetRelay::~NetRelay()
{
    Stop();
}

// Binds the socket, then starts the receive thread. A call while running returns true and keeps
// the current port. On failure running stays false, so Start can be tried again.
bool NetRelay::Start(const Endpoint& endpoint, uint16_t relayPort)
{
    if (running)
        return true;

    const char* familyName = endpoint.family == AF_INET6 ? "IPv6" : "IPv4";
    int fd = ::socket(endpoint.family, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        spdlog::error("[NetRelay] Failed to create {} socket (error {}).", familyName, errno);
        return false;
    }
    if (endpoint.family == AF_INET6)
    {
        // Set explicitly because the default depends on the system, and before bind, since Linux
        // refuses the change afterwards.
        int v6only = endpoint.dualStack ? 0 : 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0)
            spdlog::warn("[NetRelay] Could not set IPV6_V6ONLY to {} (error {}). Reachability may differ from the "
                         "ENet host.",
                         v6only, errno);
    }
    int bufferSize = SocketBufferSize;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    // 200 ms is 200000 microseconds, below the full second that tv_usec must not reach. The
    // timeout lets ReceiveLoop check running and the sweep time when no datagram comes.
    timeval timeout{0, ReceiveTimeoutMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    sockaddr_storage address = endpoint.address;
    if (endpoint.family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(relayPort);
    else
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(relayPort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), endpoint.length) != 0)
    {
        spdlog::error("[NetRelay] Failed to bind {} port {} (error {}). Is another server already running on this "
                      "port?",
                      endpoint.description, relayPort, errno);
        close(fd);
        return false;
    }

    // These are set before the thread starts: ReceiveLoop uses the socket at once and would end
    // immediately if running were still false.
    socket = fd;
    port = relayPort;
    running = true;
    receiveThread = std::thread(&NetRelay::ReceiveLoop, this);
    spdlog::info("[NetRelay] Game relay listening on {} UDP port {}.", endpoint.description, relayPort);
    return true;
}

void NetRelay::Stop()
{
    // Only the call that turns running from true to false goes on, so the destructor does nothing
    // after an explicit Stop or a failed Start.
    if (!running.exchange(false))
        return;
    // Joined before the close, because the thread uses the descriptor until its receive returns or
    // times out.
    if (receiveThread.joinable())
        receiveThread.join();
    shutdown(socket, SHUT_RDWR);
    close(socket);
    socket = -1;
    {
        std::unique_lock lock(slotLock);
        for (RelaySlot& slot : slots)
            CloseSlot(slot);
    }
    spdlog::info("[NetRelay] Game relay stopped.");
}

void NetRelay::ReceiveLoop()
{
    spdlog::debug("[NetRelay] Receive thread started.");
    int64_t nextSweep = Utils::GetTimeMs() + SweepIntervalMs;
    uint8_t buffer[MaxDatagram];
    while (running)
    {
        if (Utils::GetTimeMs() >= nextSweep)
        {
            ForgetSilent();
            // Advances from the planned time, not from now, so a late sweep does not shift the
            // schedule.
            nextSweep += SweepIntervalMs;
        }
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof(sender);
        ssize_t received =
            recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        // Timeouts land here as well as errors; both go round to test running again.
        if (received < 0)
            continue;
        auto length = static_cast<size_t>(received);
        // The length is tested first, as the buffer may still hold bytes of an earlier datagram.
        // Acknowledgements count as malformed, since the relay sends them but does not accept
        // them.
        if (length < RelayHeaderSize || buffer[0] != Magic || buffer[1] != Version ||
            (buffer[2] != KindData && buffer[2] != KindRegister))
        {
            ++malformed;
            continue;
        }
        if (buffer[2] == KindRegister)
            Register(buffer, length, sender, senderLength);
        else
            Forward(buffer, length, sender, senderLength);
    }
    spdlog::debug("[NetRelay] Receive thread stopped.");
}

// Logging and the reply happen after the lock is released, so valid and moved carry the outcome
// out of the locked block.
void NetRelay::Register(const uint8_t* datagram, size_t length, const sockaddr_storage& sender,
                        socklen_t senderLength)
{
    if (length < RegisterSize)
    {
        ++malformed;
        return;
    }
    uint16_t netId = ReadBigEndian16(datagram + 4);
    if (netId >= SlotCount)
    {
        ++badToken;
        return;
    }
    uint64_t token = ReadLittleEndian64(datagram + 8);
    bool valid = false;
    bool moved = false;
    {
        std::unique_lock lock(slotLock);
        RelaySlot& slot = slots[netId];
        // A closed slot holds token 0, so eight zero bytes in a datagram must not count as a
        // match.
        valid = slot.open && slot.token != 0 && slot.token == token;
        if (valid)
        {
            // True for a first registration and for a changed address, for example after a NAT
            // rebinding. A repeat from the same address only refreshes lastSeen.
            moved = !(slot.registered && SameAddress(slot.endpoint, sender));
            if (moved)
            {
                slot.endpoint = sender;
                slot.endpointLength = senderLength;
                slot.registered = true;
            }
            slot.lastSeen = Utils::GetTimeMs();
        }
    }
    auto senderText = [&sender, senderLength] {
        return FormatEndpoint(reinterpret_cast<const sockaddr*>(&sender), senderLength);
    };
    if (!valid)
    {
        // Logs the first five, then one in a hundred: before = 100 is logged as attempt 101,
        // before = 101 is not. Out-of-range ids raise badToken too, so they also advance this
        // sequence.
        uint64_t before = badToken.fetch_add(1);
        if (before < 5 || before % 100 == 0)
            spdlog::warn("[NetRelay] Rejected registration for netID {} from {} (invalid token, attempt {}).", netId,
                         senderText(), before + 1);
        return;
    }
    if (moved)
        spdlog::info("[NetRelay] netID {} registered from {}.", netId, senderText());
    // Repeats are acknowledged as well, since UDP may have lost the earlier reply.
    SendAcknowledgement(netId, sender, senderLength);
}

void NetRelay::SendAcknowledgement(uint16_t netId, const sockaddr_storage& sender, socklen_t senderLength)
{
    auto high = static_cast<uint8_t>(netId >> 8);
    auto low = static_cast<uint8_t>(netId & 0xFF);
    // The id fills both the source and the target field: 300 gives 1, 44, 1, 44.
    const uint8_t ack[RelayHeaderSize] = {Magic, Version, KindAcknowledge, 0, high, low, high, low};
    sendto(socket, ack, sizeof(ack), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sender), senderLength);
}

void NetRelay::Forward(const uint8_t* datagram, size_t length, const sockaddr_storage& sender,
                       socklen_t senderLength)
{
    (void)senderLength;
    uint16_t source = ReadBigEndian16(datagram + 4);
    uint16_t target = ReadBigEndian16(datagram + 6);
    if (source == target || source >= SlotCount || target >= SlotCount)
    {
        ++malformed;
        return;
    }
    sockaddr_storage destination;
    socklen_t destinationLength = 0;
    {
        // A shared lock is enough because the only slot field written here, lastSeen, is atomic.
        std::shared_lock lock(slotLock);
        RelaySlot& from = slots[source];
        if (!from.open || !from.registered || !SameAddress(from.endpoint, sender))
        {
            ++badSource;
            return;
        }
        // Only the source is refreshed; receiving datagrams does not keep a target registered.
        from.lastSeen = Utils::GetTimeMs();
        const RelaySlot& to = slots[target];
        if (!to.open || !to.registered)
        {
            ++noTarget;
            return;
        }
        // Copied out so that sendto runs without the lock.
        destination = to.endpoint;
        destinationLength = to.endpointLength;
    }
    ssize_t sent = sendto(socket, datagram, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                          destinationLength);
    if (sent == static_cast<ssize_t>(length))
        ++relayed;
    else
        ++sendErrors;
}

// Sweeps come every 30 s and the limit is 30 s, so an endpoint is dropped after roughly 30 to 60 s
// of silence. The slot stays open and keeps its token, which is what lets the client register
// again.
void NetRelay::ForgetSilent()
{
    int64_t now = Utils::GetTimeMs();
    std::unique_lock lock(slotLock);
    for (size_t netId = 0; netId < SlotCount; ++netId)
    {
        RelaySlot& slot = slots[netId];
        if (!slot.open || !slot.registered)
            continue;
        int64_t lastSeen = slot.lastSeen;
        if (lastSeen != 0 && now - lastSeen < SilenceLimitMs)
            continue;
        slot.registered = false;
        slot.endpointLength = 0;
        spdlog::warn("[NetRelay] Endpoint for netID {} silent for {} s, forgotten. A still-connected client will "
                     "re-register.",
                     netId, (now - lastSeen) / 1000);
    }
}

// Reopening an id replaces its token and drops its registration, so the previous holder can no
// longer send or receive through it.
uint64_t NetRelay::OpenSlot(uint32_t netId)
{
    if (netId >= SlotCount)
    {
        spdlog::error("[NetRelay] netID {} is out of range (max {}).", netId, SlotCount - 1);
        return 0;
    }
    // Drawn outside the lock, since getrandom may block.
    uint64_t token = RelayToken::Draw();
    {
        std::unique_lock lock(slotLock);
        RelaySlot& slot = slots[netId];
        slot.token = token;
        slot.open = true;
        slot.registered = false;
        slot.endpointLength = 0;
        slot.lastSeen = Utils::GetTimeMs();
    }
    spdlog::debug("[NetRelay] Slot opened for netID {}, awaiting registration.", netId);
    return token;
}

void NetRelay::ReleaseSlot(uint32_t netId)
{
    if (netId >= SlotCount)
        return;
    {
        std::unique_lock lock(slotLock);
        CloseSlot(slots[netId]);
    }
    spdlog::debug("[NetRelay] Slot released for netID {}.", netId);
}

bool NetRelay::IsBound(uint32_t netId) const
{
    if (netId >= SlotCount)
        return false;
    std::shared_lock lock(slotLock);
    return slots[netId].open && slots[netId].registered;
}

RelayStats NetRelay::GetStats() const
{
    // Filled by position, so the order must match RelayStats. The counters are read one after
    // another and may stem from slightly different moments.
    return {relayed, noTarget, badToken, badSource, malformed, sendErrors};
}

std::string NetRelay::FormatEndpoint(const sockaddr* address, socklen_t length)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags avoid name lookups, which could stall the receive thread.
    if (getnameinfo(address, length, host, sizeof(host), service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) !=
        0)
        return "<unknown>";
    // Brackets keep the address colons apart from the port, as in [::1]:7777.
    if (address->sa_family == AF_INET6)
        return fmt::format("[{}]:{}", host, service);
    return fmt::format("{}:{}", host, service);
}

// ENetSocket: POSIX sockets over IPv6. Waits use poll, so a descriptor number past
// the limit of a fixed-size descriptor set is safe.
#include "net/enet/ENetSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace
{
// The most buffers one Send gathers. It sizes an array on the stack, so Send checks the count
// before filling it.
constexpr size_t kMaxBuffers = 65;
constexpr size_t kMaxBatch = 64;

// tv_usec has to stay below one million, so whole seconds are split off first: 2500 ms becomes 2 s
// and 500000 us. A value of 0 gives a zero timeval, which the socket timeout options take as no
// timeout at all.
timeval ToTimeval(int milliseconds)
{
    timeval value{};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
    return value;
}

int SetTimeout(ENetSocketHandle socket, int name, int milliseconds)
{
    timeval value = ToTimeval(milliseconds);
    return setsockopt(socket, SOL_SOCKET, name, &value, sizeof(value));
}

int SetInt(ENetSocketHandle socket, int level, int name, int value)
{
    return setsockopt(socket, level, name, &value, sizeof(value));
}
}

namespace ENetSocket
{
ENetSocketHandle Create(ENetSocketType type)
{
    return socket(AF_INET6, type == ENetSocketType::Datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
}

int Bind(ENetSocketHandle socket, const ENetAddress* address)
{
    ENetAddress any;
    sockaddr_in6 socketAddress{};
    (address != nullptr ? *address : any).ToSocketAddress(socketAddress);
    return bind(socket, reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress));
}

// After a bind to port 0 this is how the port chosen by the system becomes known. On failure
// `address` is left as it was.
int GetAddress(ENetSocketHandle socket, ENetAddress* address)
{
    sockaddr_in6 socketAddress{};
    socklen_t length = sizeof(socketAddress);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&socketAddress), &length) == -1)
        return -1;
    address->FromSocketAddress(socketAddress);
    return 0;
}

int Listen(ENetSocketHandle socket, int backlog)
{
    // A negative backlog asks for 4096 pending connections; the system may cap the number lower.
    return listen(socket, backlog < 0 ? 4096 : backlog) == -1 ? -1 : 0;
}

int SetOption(ENetSocketHandle socket, ENetSocketOption option, int value)
{
    // Stays -1 for an option without a case below, such as Error, which can only be read.
    int result = -1;
    switch (option)
    {
    case ENetSocketOption::NonBlock:
        // FIONBIO reads the int through the pointer: non-zero makes the socket non-blocking, 0
        // makes it blocking again.
        result = ioctl(socket, FIONBIO, &value);
        break;
    case ENetSocketOption::Broadcast:
        result = SetInt(socket, SOL_SOCKET, SO_BROADCAST, value);
        break;
    case ENetSocketOption::ReceiveBuffer:
        result = SetInt(socket, SOL_SOCKET, SO_RCVBUF, value);
        break;
    case ENetSocketOption::SendBuffer:
        result = SetInt(socket, SOL_SOCKET, SO_SNDBUF, value);
        break;
    case ENetSocketOption::ReuseAddress:
        result = SetInt(socket, SOL_SOCKET, SO_REUSEADDR, value);
        break;
    case ENetSocketOption::ReceiveTimeout:
        result = SetTimeout(socket, SO_RCVTIMEO, value);
        break;
    case ENetSocketOption::SendTimeout:
        result = SetTimeout(socket, SO_SNDTIMEO, value);
        break;
    case ENetSocketOption::NoDelay:
        result = SetInt(socket, IPPROTO_TCP, TCP_NODELAY, value);
        break;
    case ENetSocketOption::TimeToLive:
        result = SetInt(socket, IPPROTO_IP, IP_TTL, value);
        break;
    case ENetSocketOption::IPv6Only:
        result = SetInt(socket, IPPROTO_IPV6, IPV6_V6ONLY, value);
        break;
    default:
        break;
    }
    return result == -1 ? -1 : 0;
}

// Only Error and TimeToLive can be read; any other option returns -1 and leaves `value` alone.
// Reading Error also clears the pending error in the system, so a second read does not see it
// again.
int GetOption(ENetSocketHandle socket, ENetSocketOption option, int* value)
{
    socklen_t length = sizeof(*value);
    int result = -1;
    if (option == ENetSocketOption::Error)
        result = getsockopt(socket, SOL_SOCKET, SO_ERROR, value, &length);
    else if (option == ENetSocketOption::TimeToLive)
        result = getsockopt(socket, IPPROTO_IP, IP_TTL, value, &length);
    return result == -1 ? -1 : 0;
}

int Connect(ENetSocketHandle socket, const ENetAddress* address)
{
    sockaddr_in6 socketAddress{};
    address->ToSocketAddress(socketAddress);
    int result = connect(socket, reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress));
    // A non-blocking connect goes on in the background, so 0 means started or done. The outcome
    // shows once the socket is writable, by reading the Error option.
    if (result == -1 && errno == EINPROGRESS)
        return 0;
    return result;
}

ENetSocketHandle Accept(ENetSocketHandle socket, ENetAddress* address)
{
    sockaddr_in6 socketAddress{};
    socklen_t length = sizeof(socketAddress);
    // accept takes the address and its length together, so both are null when the caller does not
    // want the peer.
    int result = accept(socket, address != nullptr ? reinterpret_cast<sockaddr*>(&socketAddress) : nullptr,
                        address != nullptr ? &length : nullptr);
    if (result == -1)
        return kENetSocketNull;
    if (address != nullptr)
        address->FromSocketAddress(socketAddress);
    return result;
}

int Shutdown(ENetSocketHandle socket, ENetSocketShutdown how)
{
    // The enum's values 0, 1 and 2 are those of SHUT_RD, SHUT_WR and SHUT_RDWR, so the cast needs
    // no table.
    return shutdown(socket, static_cast<int>(how));
}

// The system may hand the same number to the next socket it opens, so a handle must not be used
// after this.
void Destroy(ENetSocketHandle socket)
{
    if (socket != kENetSocketNull)
        close(socket);
}

// All buffers leave in one sendmsg call, so on a datagram socket they form a single datagram. More
// than 65 buffers fail with -1 before anything is sent. Without an address the message goes to the
// connected peer.
int Send(ENetSocketHandle socket, const ENetAddress* address, const ENetBuffer* buffers, size_t bufferCount)
{
    iovec vectors[kMaxBuffers];
    if (bufferCount > kMaxBuffers)
        return -1;
    for (size_t i = 0; i < bufferCount; ++i)
    {
        // iovec has no const form; sendmsg only reads through the pointer.
        vectors[i].iov_base = const_cast<void*>(buffers[i].data);
        vectors[i].iov_len = buffers[i].dataLength;
    }
    sockaddr_in6 socketAddress{};
    msghdr message{};
    if (address != nullptr)
    {
        address->ToSocketAddress(socketAddress);
        message.msg_name = &socketAddress;
        message.msg_namelen = sizeof(socketAddress);
    }
    message.msg_iov = vectors;
    message.msg_iovlen = bufferCount;
    // Without MSG_NOSIGNAL, writing to a stream whose peer has closed would raise SIGPIPE, which
    // ends the process by default.
    ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == -1)
        return errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<int>(sent);
}

// An empty datagram, or a stream closed by its peer, also gives 0. `address` is written only when
// the call succeeds.
int Receive(ENetSocketHandle socket, ENetAddress* address, void* buffer, size_t bufferLength)
{
    sockaddr_in6 socketAddress{};
    socklen_t length = sizeof(socketAddress);
    ssize_t received = recvfrom(socket, buffer, bufferLength, MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&socketAddress), &length);
    if (received == -1)
    {
        if (errno == EWOULDBLOCK)
            return 0;
        if (errno == EINTR || errno == EMSGSIZE)
            return -2;
        return -1;
    }
    if (address != nullptr)
        address->FromSocketAddress(socketAddress);
    return static_cast<int>(received);
}

int ReceiveBatch(ENetSocketHandle socket, ENetAddress* addresses, uint8_t* buffers, size_t bufferLength,
                 size_t* lengths, size_t count)
{
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    sockaddr_in6 sources[kMaxBatch];
    // The arrays above hold 64 entries, so a request for 100 is served as one for 64.
    count = count < kMaxBatch ? count : kMaxBatch;
    for (size_t i = 0; i < count; ++i)
    {
        vectors[i].iov_base = buffers + i * bufferLength;
        vectors[i].iov_len = bufferLength;
        // The arrays start uninitialised; clearing the header leaves no stray control pointer or
        // length for the system to follow.
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_name = &sources[i];
        // The system overwrites this length with that of the sender's address, so it is set anew
        // for every call.
        messages[i].msg_hdr.msg_namelen = sizeof(sources[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_len = 0;
    }
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket.
    int received = recvmmsg(socket, messages, static_cast<unsigned int>(count), MSG_DONTWAIT, nullptr);
    if (received == -1)
    {
        if (errno == EWOULDBLOCK)
            return 0;
        if (errno == EINTR)
            return -2;
        return -1;
    }
    // Only the first `received` entries of `addresses` and `lengths` are written; those after them
    // keep their old contents.
    for (int i = 0; i < received; ++i)
    {
        addresses[i].FromSocketAddress(sources[i]);
        lengths[i] = messages[i].msg_len;
    }
    return received;
}

int Wait(ENetSocketHandle socket, uint32_t* condition, uint32_t timeoutMs)
{
    pollfd entry{};
    entry.fd = socket;
    if (*condition & kENetSocketWaitSend)
        entry.events |= POLLOUT;
    if (*condition & kENetSocketWaitReceive)
        entry.events |= POLLIN;
    // A timeout above the int range turns negative in the cast, and poll then waits without limit:
    // 0xFFFFFFFF becomes -1.
    int result = poll(&entry, 1, static_cast<int>(timeoutMs));
    if (result < 0)
    {
        // A signal counts as a result only for a caller that asked for it; otherwise it is an
        // error like the others, and `condition` keeps its input.
        if (errno == EINTR && (*condition & kENetSocketWaitInterrupt))
        {
            *condition = kENetSocketWaitInterrupt;
            return 0;
        }
        return -1;
    }
    *condition = kENetSocketWaitNone;
    // A timeout also returns 0, so the caller tells it from readiness by the empty condition.
    if (result == 0)
        return 0;
    if (entry.revents & POLLOUT)
        *condition |= kENetSocketWaitSend;
    // poll reports errors and hang-ups even when they were not asked for. They count as
    // receivable, so that the caller's next receive meets the error; a wait for sending alone can
    // therefore come back with the receive bit.
    if (entry.revents & (POLLIN | POLLERR | POLLHUP))
        *condition |= kENetSocketWaitReceive;
    return 0;
}
}

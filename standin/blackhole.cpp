#include "standin/blackhole.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nuvrel::standin {
namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
};

Address parse(const std::string& text)
{
    Address address;
    if (text.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1)
            throw std::runtime_error("blackhole port: not an IPv6 address: " + text);
        address.size = sizeof(sockaddr_in6);
        address.family = AF_INET6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        v4->sin_family = AF_INET;
        if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1)
            throw std::runtime_error("blackhole port: not an IPv4 address: " + text);
        address.size = sizeof(sockaddr_in);
    }
    return address;
}

void set_port(Address& address, unsigned short port)
{
    if (address.family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
}

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("blackhole port: ") + what + ": " + std::strerror(errno));
}

// Starts a connect that is never accepted; it only occupies the listen queue.
int start_filler(const Address& address)
{
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        fail("connect");
    }
    return fd;
}

} // namespace

BlackholePort::BlackholePort(const std::string& address) : address_(address)
{
    Address bound = parse(address);
    listener_ = ::socket(bound.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        fail("socket");
    // With a backlog of 0 Linux queues one connection; the next SYNs find the queue full
    // and are dropped, so the client keeps retrying until its own timeout.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&bound.storage), bound.size) != 0 ||
        ::listen(listener_, 0) != 0) {
        const int saved = errno;
        ::close(listener_);
        errno = saved;
        fail("bind/listen");
    }
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(bound.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    set_port(bound, port_);

    // The first filler must be established (queued) before the port counts as full.
    fillers_.push_back(start_filler(bound));
    pollfd established{fillers_.front(), POLLOUT, 0};
    ::poll(&established, 1, 1000);
    // A second one in case the kernel queues one more than the backlog.
    fillers_.push_back(start_filler(bound));
}

BlackholePort::~BlackholePort()
{
    for (const int fd : fillers_)
        ::close(fd);
    ::close(listener_);
}

std::string BlackholePort::url() const
{
    const std::string host =
        address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "wss://" + host + ":" + std::to_string(port_) + "/realtime";
}

} // namespace nuvrel::standin

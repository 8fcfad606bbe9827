#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace nuvrel::testing {

// A UDP socket bound to an IPv4 address and a port (0: a free one), closed with the object. It
// reads only what its owner reads: a name server there that nobody reads never answers.
class UdpSocket {
public:
    explicit UdpSocket(const std::string& address = "127.0.0.1", unsigned short port = 0)
        : address_(address)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        socklen_t length = sizeof bound;
        if (fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            close();
            throw std::runtime_error("cannot bind a UDP socket to " + address + ":" +
                                     std::to_string(port));
        }
        port_ = ntohs(bound.sin_port);
    }
    ~UdpSocket() { close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    const std::string& address() const { return address_; }
    unsigned short port() const { return port_; }

    // From here on datagrams to the port are refused.
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    std::string address_;
    int fd_ = -1;
    unsigned short port_ = 0;
};

} // namespace nuvrel::testing

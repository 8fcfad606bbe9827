#pragma once

#include <string>
#include <vector>

namespace nuvrel::standin {

// A loopback TCP port whose connects hang: its listen queue is full and never accepted,
// so the kernel drops further SYNs. For testing connect timeouts.
class BlackholePort {
public:
    // "127.0.0.1" or "::1". Throws std::runtime_error when the port cannot be set up.
    explicit BlackholePort(const std::string& address = "127.0.0.1");
    ~BlackholePort();
    BlackholePort(const BlackholePort&) = delete;
    BlackholePort& operator=(const BlackholePort&) = delete;

    // "wss://127.0.0.1:PORT/realtime", or "wss://[::1]:PORT/realtime" for an IPv6 address.
    std::string url() const;

private:
    std::string address_;
    int listener_ = -1;
    std::vector<int> fillers_;
    unsigned short port_ = 0;
};

} // namespace nuvrel::standin

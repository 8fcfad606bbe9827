/*
 * Starts a proxy program as a child process, waits until its port accepts TCP connections, and
 * stops it on destruction. The constructor picks a free loopback port, writes any configuration
 * into the private folder and calls start, which polls listens every 10 ms for up to 5 s. For
 * stunnel_tinyproxy two processes run: tinyproxy on a second free port as inner_, and stunnel on
 * port_ forwarding to it. The destructor and kill act on both.
 */
#include "tests/support/proxy_servers.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/http_client.hpp"

namespace nuvrel::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto LISTEN_TIMEOUT = 5s;

bool listens(unsigned short port)
{
    // SOCK_CLOEXEC keeps the probe's descriptor out of any program a child starts with exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// wait_exit(0ms) only polls, so a process that has already ended, or none at all, is left as it
// is. Otherwise SIGTERM gets up to 2 s before reset destroys the ChildProcess.
void stop(std::unique_ptr<ChildProcess>& process)
{
    if (!process || process->wait_exit(0ms))
        return;
    process->signal(SIGTERM);
    process->wait_exit(2s); // ChildProcess's own destructor kills what is left
    process.reset();
}

} // namespace

ProxyServer::ProxyServer(Kind kind, const std::string& user, const std::string& password,
                         const standin::Pem* certificate)
    : directory_("nuvrel-proxy")
    , port_(free_loopback_port("127.0.0.1"))
{
    switch (kind) {
    case Kind::tinyproxy:
        process_ = start_tinyproxy(port_, user, password);
        break;
    case Kind::microsocks: {
        std::vector<std::string> arguments{"-i", "127.0.0.1", "-p", std::to_string(port_)};
        // An empty user means no authentication; with a user, the password follows -P even when it
        // is empty.
        if (!user.empty())
            arguments.insert(arguments.end(), {"-u", user, "-P", password});
        process_ = start(MICROSOCKS, arguments, port_);
        break;
    }
    case Kind::stunnel_tinyproxy: {
        if (certificate == nullptr)
            throw std::invalid_argument("an HTTPS proxy needs a certificate");
        // The inner tinyproxy needs its own port because stunnel takes port_; it is started first,
        // so stunnel's connect target already listens.
        const auto inner_port = free_loopback_port("127.0.0.1");
        inner_ = start_tinyproxy(inner_port, user, password);
        const auto pem = directory_.file("stunnel.pem");
        // stunnel reads certificate and key from the one file named by cert, so the two PEM texts
        // are joined.
        standin::write_file(pem, certificate->certificate + certificate->private_key);
        const auto config = directory_.file("stunnel.conf");
        // foreground keeps stunnel as the watched child, and an empty pid setting writes no pid
        // file.
        standin::write_file(config, "foreground = yes\npid =\n[proxy]\naccept = " + address() +
                                        "\nconnect = 127.0.0.1:" + std::to_string(inner_port) +
                                        "\ncert = " + pem + "\n");
        process_ = start(STUNNEL, {config}, port_);
        break;
    }
    }
}

// process_ is stopped first, so stunnel ends before the tinyproxy it forwards to.
ProxyServer::~ProxyServer()
{
    stop(process_);
    stop(inner_);
}

// Every tinyproxy of this object logs to the same tinyproxy.log, which log() reads. The
// configuration file name carries the port, so the inner proxy's file does not clash with another.
// -d keeps tinyproxy in the foreground, where start can watch it.
std::unique_ptr<ChildProcess> ProxyServer::start_tinyproxy(unsigned short port,
                                                           const std::string& user,
                                                           const std::string& password)
{
    // No ConnectPort line: CONNECT to any port.
    std::string config = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Connect\n"
                         "LogFile \"" +
                         directory_.file("tinyproxy.log") + "\"\n";
    if (!user.empty())
        config += "BasicAuth " + user + " " + password + "\n";
    const auto path = directory_.file("tinyproxy-" + std::to_string(port) + ".conf");
    standin::write_file(path, config);
    return start(TINYPROXY, {"-d", "-c", path}, port);
}

std::unique_ptr<ChildProcess> ProxyServer::start(const std::string& program,
                                                 const std::vector<std::string>& arguments,
                                                 unsigned short port)
{
    auto process = std::make_unique<ChildProcess>(program, std::map<std::string, std::string>{},
                                                  std::vector<std::string>{}, arguments);
    const auto deadline = std::chrono::steady_clock::now() + LISTEN_TIMEOUT;
    while (!listens(port)) {
        // A process that has already exited can never listen, so start fails at once with its
        // output instead of waiting out the 5 s.
        if (process->wait_exit(0ms) || std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(program + " does not listen on port " + std::to_string(port) +
                                     ": " + process->output() + process->errors());
        std::this_thread::sleep_for(10ms);
    }
    return process;
}

std::string ProxyServer::address() const
{
    return host_and_port("127.0.0.1", port_);
}

std::string ProxyServer::log() const
{
    // With no log file (microsocks, stunnel alone) the read yields nothing and no exception,
    // leaving only process_'s captured output.
    std::ifstream file(directory_.file("tinyproxy.log"));
    std::stringstream contents;
    contents << file.rdbuf();
    std::string text = contents.str();
    if (process_)
        text += process_->output() + process_->errors();
    return text;
}

// SIGKILL gives the proxy no chance to close its tunnels cleanly. The ChildProcess objects stay,
// so the destructor's stop later finds them exited and returns at once.
void ProxyServer::kill()
{
    for (auto* process : {&process_, &inner_})
        if (*process) {
            (*process)->signal(SIGKILL);
            (*process)->wait_exit(2s);
        }
}

} // namespace nuvrel::testing

#pragma once

// A NAT in front of a TCP (or TLS) server, for tests: it accepts connections
// on a free port of an address of the test's side and opens, for each, a
// connection of its own to the server from its public address (one of the
// host's) and a new port, copying the bytes both ways as they come. The
// server sees every connection come from the public address and a port of
// its own, as behind a NAT that maps each connection anew. Stopped (every
// connection closed) when it is destroyed.
//
//   W4Test::NatRelay nat("10.9.0.254", "198.51.100.7", "10.9.0.254", registrar.sipPort);
//   // the client connects to 10.9.0.254:nat.port

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace W4Test {

class NatRelay {
public:
    NatRelay(const std::string& listenHost, const std::string& publicHost, const std::string& serverHost,
             uint16_t serverPort)
        : m_publicHost(publicHost), m_serverHost(serverHost), m_serverPort(serverPort) {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local = address(listenHost, 0);
        socklen_t length = sizeof local;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return;
        port = ntohs(local.sin_port);
        m_thread = std::thread([this] { run(); });
        ok = true;
    }
    ~NatRelay() {
        if (m_thread.joinable()) {
            m_stop = true;
            const char byte = 0;
            (void)!::write(m_wake[1], &byte, 1);
            m_thread.join();
        }
        for (const auto& pair : m_pairs) {
            ::close(pair.first);
            ::close(pair.second);
        }
        for (int fd : {m_listener, m_wake[0], m_wake[1]})
            if (fd >= 0)
                ::close(fd);
    }
    NatRelay(const NatRelay&) = delete;
    NatRelay& operator=(const NatRelay&) = delete;

    // How many connections it has taken so far.
    unsigned connections() const { return m_connections.load(); }

    uint16_t port = 0;
    bool ok = false;

private:
    static sockaddr_in address(const std::string& host, uint16_t port) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &result.sin_addr);
        return result;
    }

    // A new connection to the server from the public address, or -1.
    int connectOut() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from = address(m_publicHost, 0);
        sockaddr_in to = address(m_serverHost, m_serverPort);
        if (fd < 0)
            return -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Copies what one side has to the other; false when the pair is over.
    static bool pump(int from, int to) {
        char buffer[16384];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            sent += w;
        }
        return true;
    }

    void run() {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (const auto& pair : m_pairs) {
                fds.push_back({pair.first, POLLIN, 0});
                fds.push_back({pair.second, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 500) < 0)
                continue;
            if (fds[0].revents)
                break;
            std::vector<std::pair<int, int>> kept;
            for (size_t i = 0; i < m_pairs.size(); ++i) {
                const auto& pair = m_pairs[i];
                const short in = fds[2 + 2 * i].revents, out = fds[3 + 2 * i].revents;
                const bool alive = (!in || pump(pair.first, pair.second)) && (!out || pump(pair.second, pair.first));
                if (alive) {
                    kept.push_back(pair);
                } else {
                    ::close(pair.first);
                    ::close(pair.second);
                }
            }
            m_pairs.swap(kept);
            if (fds[1].revents & POLLIN) {
                const int inner = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (inner >= 0) {
                    const int outer = connectOut();
                    if (outer >= 0) {
                        m_pairs.emplace_back(inner, outer);
                        ++m_connections;
                    } else {
                        ::close(inner);
                    }
                }
            }
        }
    }

    std::string m_publicHost;
    std::string m_serverHost;
    uint16_t m_serverPort;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::vector<std::pair<int, int>> m_pairs;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_connections{0};
    std::thread m_thread;
};

} // namespace W4Test

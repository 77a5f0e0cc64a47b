// The listening TCP ports of the service (and of its SIP helper), found
// through /proc, and a service with either engine beside a TLS and TCP
// registrar of the test's own.
#pragma once

#include "W4PJSIPServiceFixture.h"
#include "W4TlsSipPeer.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace W4Test {


struct Listener {
    bool ipv6 = false;
    std::string address; // as the kernel prints it in /proc/<pid>/net/tcp*
    unsigned port = 0;

    bool operator<(const Listener& other) const {
        return std::tie(ipv6, address, port) < std::tie(other.ipv6, other.address, other.port);
    }
    std::string text() const { return (ipv6 ? "tcp6 " : "tcp ") + address + ":" + std::to_string(port); }
};

// The socket inodes the process holds.
inline std::set<std::string> socketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const boost::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        const std::string target = boost::filesystem::read_symlink(it->path(), error).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The listening TCP sockets the processes hold.
inline std::set<Listener> listeners(const std::vector<pid_t>& pids) {
    std::set<Listener> found;
    for (pid_t pid : pids) {
        const std::set<std::string> inodes = socketInodes(pid);
        for (const bool ipv6 : {false, true}) {
            std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + (ipv6 ? "tcp6" : "tcp"));
            std::string line;
            std::getline(table, line);
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
                if (state != "0A" || !inodes.count(inode))
                    continue;
                const std::size_t colon = local.find(':');
                found.insert({ipv6, local.substr(0, colon), static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16))});
            }
        }
    }
    return found;
}

inline std::string describe(const std::set<Listener>& all) {
    std::string text;
    for (const Listener& l : all)
        text += (text.empty() ? "" : ", ") + l.text();
    return text.empty() ? "none" : text;
}

struct ListenerRig {
    explicit ListenerRig(const std::string& engine)
        : engine(engine), ca(dir / "ca"), server(ca.issue("server")), peer(dir, server, ""),
          service(ca.certificate(), {{"W4_CPSDK_CONTROL_SOCKET", "../sdk.sock"}}) {}

    // What keeps the rig from a test, or "" once the certificates, the peer
    // and the service are up.
    std::string problem() {
        if (!ca.ok() || !server.ok)
            return "no certificates";
        if (!peer.started)
            return "the peer did not start: " + peer.log();
        return service.ready == Ready ? std::string() : "the service is not ready: " + service.ready;
    }

    std::string phone() {
        return FakeEngineService::unquoted(
            service.post("softphone", "createPhone",
                         R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
    }

    // The service, and the SIP helper of the engine "counterpath" once it
    // runs.
    std::vector<pid_t> processes() {
        std::vector<pid_t> pids{service.client.pid()};
        if (engine == "counterpath") {
            const std::string answer = W4Test::socketCommand((service.dir / "sdk.sock").string(), "helper-pid");
            if (answer.rfind("ok ", 0) == 0)
                pids.push_back(static_cast<pid_t>(std::stol(answer.substr(3))));
        }
        return pids;
    }

    bool registered(const std::string& phone, const std::string& user, const std::string& domain,
                    const std::string& protocol) {
        const std::string account = service.account(phone, user, "secret", domain, protocol);
        return account != "null" && service.post(account, "register") == "true" &&
               service.waitState(account, "registered");
    }

    std::string engine;
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca;
    W4Test::CertificateAuthority::Issued server;
    TlsSipPeer peer;
    PJSIPService service;
};

} // namespace W4Test

// A SIP registrar and callee of the test's own over TLS and plain TCP on
// loopback (tests/support/W4TlsSipPeer.py), with a server certificate from
// a CA the test makes: for answers that baresip and sipp cannot shape. It
// listens on free ports, is stopped by its pid when the test ends, and
// keeps every message it received or sent.
#pragma once

#include "W4PeerChild.h"
#include "W4TestCertificates.h"
#include "W4TestSupport.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace W4Test {

class TlsSipPeer {
public:
    struct Message {
        bool received = false;
        std::string text;

        // The request's method, or "" for a response.
        std::string method() const
        {
            return text.rfind("SIP/2.0 ", 0) == 0 ? std::string() : text.substr(0, text.find(' '));
        }
    };

    // workDir: the test's own temporary directory; scenario: how INVITEs
    // are answered (see the script); address: the IPv4 address it listens on;
    // options: more of the script's options (--nat, --expires, --tls-port,
    // --tcp-port).
    TlsSipPeer(const TempDir& workDir, const CertificateAuthority::Issued& server, const std::string& scenario,
               const std::string& address = "127.0.0.1", const std::vector<std::string>& options = {})
        : m_address(address), m_log((workDir / "tls-peer.log").string()),
          m_ports((workDir / "tls-peer.ports").string())
    {
        const std::string script = std::string(W4_TEST_SOURCE_DIR) + "/tests/support/W4TlsSipPeer.py";
        std::vector<std::string> command{"python3", script,   "--certificate", server.certificate, "--key",
                                         server.key, "--log",  m_log,           "--ports",          m_ports,
                                         "--scenario", scenario, "--address", address};
        command.insert(command.end(), options.begin(), options.end());
        started = m_child.start(command, workDir.str(), (workDir / "tls-peer.out").string()) &&
                  waitFor([&] { return readPorts(); }, std::chrono::seconds(30));
    }

    unsigned tlsPort() const { return m_tlsPort; }
    unsigned tcpPort() const { return m_tcpPort; }
    std::string tlsAddress() const { return m_address + ":" + std::to_string(m_tlsPort); }
    std::string tcpAddress() const { return m_address + ":" + std::to_string(m_tcpPort); }

    std::string log() const { return readFile(m_log); }

    // Calls the Contact last registered over plain TCP, once, on the
    // connection its REGISTER came over.
    bool callRegistered() const
    {
        std::ofstream trigger(m_ports + ".invite");
        return bool(trigger);
    }

    // Ends the last call answered with 200 by a BYE, once, over the TLS
    // connection of the last REGISTER accepted.
    bool hangUp() const
    {
        std::ofstream trigger(m_ports + ".bye");
        return bool(trigger);
    }

    // Re-INVITEs the last call answered with 200, with the offer given,
    // over the TLS connection of the last REGISTER accepted; the final
    // answer is ACKed.
    bool reinvite(const std::string& offer) const
    {
        const std::string part = m_ports + ".reinvite.part";
        {
            std::ofstream file(part);
            file << offer;
            if (!file)
                return false;
        }
        return ::rename(part.c_str(), (m_ports + ".reinvite").c_str()) == 0;
    }

    // While refusing, a REGISTER gets 403 and its connection is closed.
    bool refuseRegisters(bool refuse) const
    {
        const std::string flag = m_ports + ".refuse";
        if (!refuse)
            return ::unlink(flag.c_str()) == 0;
        std::ofstream file(flag);
        return bool(file);
    }

    // Every message so far, in order.
    std::vector<Message> messages() const
    {
        std::vector<Message> all;
        std::istringstream in(log());
        std::string line;
        Message current;
        bool inside = false;
        while (std::getline(in, line)) {
            if (!inside && (line == "=== recv" || line == "=== sent")) {
                current = Message{line == "=== recv", std::string()};
                inside = true;
            } else if (inside && line == "=== end") {
                all.push_back(current);
                inside = false;
            } else if (inside) {
                current.text += line + "\n";
            }
        }
        return all;
    }

    // The methods of the requests received so far, in order.
    std::vector<std::string> requestsReceived() const
    {
        std::vector<std::string> methods;
        for (const Message& message : messages())
            if (message.received && !message.method().empty())
                methods.push_back(message.method());
        return methods;
    }

    bool started = false;

private:
    bool readPorts()
    {
        std::istringstream in(readFile(m_ports));
        return static_cast<bool>(in >> m_tlsPort >> m_tcpPort);
    }

    std::string m_address;
    std::string m_log;
    std::string m_ports;
    unsigned m_tlsPort = 0;
    unsigned m_tcpPort = 0;
    PeerChild m_child;
};

} // namespace W4Test

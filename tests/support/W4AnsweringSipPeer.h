#pragma once

// A registrar and callee of the test's own, over UDP and TCP on one address
// and a free port, answering in a thread of its own: REGISTER gets 200 with
// the Contact it named (or 403 and the connection's end once told to
// refuse, or a 401 challenge to every REGISTER, with credentials or not, once
// told to refuse them), INVITE 200 with an audio offer's answer (or 100 and
// nothing more once told to stall calls, when CANCEL gets no answer at all),
// BYE and any other request 200, ACK nothing. It keeps every request it received with
// its transport, so a test can ask what reached it and when, and it can call
// a registered Contact over UDP.

#include "W4RawSipPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace W4Test {

class AnsweringSipPeer {
public:
    struct Request {
        SipMessage message;
        bool tcp = false;
        std::chrono::steady_clock::time_point at;
    };

    // At the port on both transports, or at a free one for 0.
    explicit AnsweringSipPeer(const std::string& address, unsigned port = 0) : m_address(address) {
        // The free TCP port may be taken for UDP by another test: a few
        // tries, each with a new port (one try at a given port).
        for (int attempt = 0; attempt < (port ? 1 : 20) && m_udp < 0; ++attempt) {
            if (m_tcp >= 0)
                ::close(m_tcp);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
            m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (m_tcp < 0 || ::bind(m_tcp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::listen(m_tcp, 16) != 0)
                return;
            socklen_t length = sizeof local;
            ::getsockname(m_tcp, reinterpret_cast<sockaddr*>(&local), &length);
            m_port = ntohs(local.sin_port);
            const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
                m_udp = udp;
            else if (udp >= 0)
                ::close(udp);
        }
        if (m_udp < 0)
            return;
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { serve(); });
        ok = true;
    }
    ~AnsweringSipPeer() {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            (void)!::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        for (const auto& connection : m_connections)
            ::close(connection.first);
        for (int fd : {m_tcp, m_udp, m_stop})
            if (fd >= 0)
                ::close(fd);
    }
    AnsweringSipPeer(const AnsweringSipPeer&) = delete;
    AnsweringSipPeer& operator=(const AnsweringSipPeer&) = delete;

    std::string address() const { return m_address + ":" + std::to_string(m_port); }
    unsigned port() const { return m_port; }

    // The requests received so far whose method is the given one.
    std::vector<Request> requests(const std::string& method) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Request> found;
        for (const Request& request : m_requests)
            if (request.message.method() == method)
                found.push_back(request);
        return found;
    }
    size_t count(const std::string& method) const { return requests(method).size(); }
    // How many TCP connections were accepted so far.
    unsigned connections() const { return m_accepted; }
    // From now on REGISTER gets 403 Forbidden, and over TCP its connection
    // ends after the answer (or, with false, 200 again).
    void refuseRegisters(bool refuse = true) { m_refuseRegisters = refuse; }
    // From now on every REGISTER gets a 401 challenge, also one that answers
    // the challenge: the account's credentials are wrong.
    void refuseCredentials(bool refuse = true) { m_refuseCredentials = refuse; }
    // From now on an INVITE gets 100 Trying and nothing more, and a CANCEL
    // no answer at all: a server whose callee never answers, and that then
    // falls silent.
    void stallCalls(bool stall = true) { m_stallCalls = stall; }

    // Sends an INVITE with an audio offer over UDP, from the registrar's own
    // address and port, to the Contact of the last REGISTER that named
    // contactPart; false when there is none.
    bool call(const std::string& contactPart) {
        std::string contact;
        for (const Request& request : requests("REGISTER")) {
            const std::string named = request.message.header("Contact");
            if (named.find(contactPart) != std::string::npos)
                contact = named;
        }
        const size_t open = contact.find("<sip:");
        if (open == std::string::npos)
            return false;
        const std::string uri = contact.substr(open + 1, contact.find('>', open) - open - 1);
        const size_t at = uri.find('@');
        const std::string hostPort = uri.substr(at + 1, uri.find(';', at) - at - 1);
        const size_t colon = hostPort.find(':');
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(colon == std::string::npos ? 5060 : std::atoi(hostPort.c_str() + colon + 1)));
        if (at == std::string::npos || ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &to.sin_addr) != 1)
            return false;
        const std::string user = uri.substr(4, at - 4);
        const std::string body = "v=0\r\no=peer 2 2 IN IP4 " + m_address + "\r\ns=-\r\nc=IN IP4 " + m_address +
                                 "\r\nt=0 0\r\nm=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
        const std::string self = address();
        // Two peers' calls differ: the port is in the branch and the Call-ID.
        const std::string call = std::to_string(m_port) + "-" + std::to_string(++m_calls);
        const std::string invite = "INVITE " + uri.substr(0, uri.find(';')) + " SIP/2.0\r\n" +
                                   "Via: SIP/2.0/UDP " + self + ";branch=z9hG4bK-w4call" + call +
                                   ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:peer@" + self + ">;tag=w4caller" + call +
                                   "\r\nTo: <sip:" + user + "@" + self + ">\r\nCall-ID: w4call-" + call + "@" +
                                   m_address + "\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@" + self +
                                   ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        return ::sendto(m_udp, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(invite.size());
    }

    bool ok = false;

private:
    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{m_stop, POLLIN, 0}, {m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
            for (const auto& connection : m_connections)
                fds.push_back({connection.first, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1000) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                char buffer[65536];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(m_udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0)
                    handle(std::string(buffer, static_cast<size_t>(n)), false, from, [&](const std::string& text) {
                        ::sendto(m_udp, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                    });
            }
            if (fds[2].revents & POLLIN) {
                const int fd = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    m_connections[fd] = std::string();
                    ++m_accepted;
                }
            }
            for (size_t i = 3; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                const int fd = fds[i].fd;
                char buffer[65536];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fd);
                    m_connections.erase(fd);
                    continue;
                }
                sockaddr_in from{};
                socklen_t length = sizeof from;
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &length);
                std::string& pending = m_connections[fd];
                pending.append(buffer, static_cast<size_t>(n));
                bool ended = false;
                while (!ended) {
                    pending.erase(0, pending.find_first_not_of("\r\n"));
                    const size_t end = pending.find("\r\n\r\n");
                    if (end == std::string::npos)
                        break;
                    SipMessage head;
                    head.text = pending.substr(0, end + 4);
                    std::string size = head.header("Content-Length");
                    if (size.empty())
                        size = head.header("l");
                    const size_t total = end + 4 + static_cast<size_t>(std::atoi(size.c_str()));
                    if (pending.size() < total)
                        break;
                    const std::string text = pending.substr(0, total);
                    pending.erase(0, total);
                    ended = handle(text, true, from, [fd](const std::string& answer) {
                        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    });
                }
                if (ended) {
                    ::close(fd);
                    m_connections.erase(fd);
                }
            }
        }
    }

    // The request's top Via as a registrar sends it back (RFC 3581): with
    // the address and port the request came from.
    static std::string via(const SipMessage& m, const sockaddr_in& from) {
        std::string value = m.header("Via");
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        const std::string port = std::to_string(ntohs(from.sin_port));
        const size_t rport = value.find(";rport");
        if (rport != std::string::npos && (rport + 6 == value.size() || value[rport + 6] != '='))
            value.insert(rport + 6, "=" + port);
        if (value.find(";received=") == std::string::npos)
            value += ";received=" + std::string(address);
        return value;
    }

    // Answers the request; true when its connection is to end after the
    // answer (a refused REGISTER).
    bool handle(const std::string& text, bool tcp, const sockaddr_in& from,
                const std::function<void(const std::string&)>& reply) {
        Request request;
        request.message.text = text;
        request.tcp = tcp;
        request.at = std::chrono::steady_clock::now();
        const SipMessage& m = request.message;
        if (m.isResponse())
            return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
        }
        const std::string method = m.method();
        if (method == "ACK" || (method == "CANCEL" && m_stallCalls))
            return false;
        const bool stalled = method == "INVITE" && m_stallCalls;
        const bool challenged = method == "REGISTER" && m_refuseCredentials;
        std::string answer = challenged                                 ? "SIP/2.0 401 Unauthorized\r\n"
                             : method == "REGISTER" && m_refuseRegisters ? "SIP/2.0 403 Forbidden\r\n"
                             : stalled                                   ? "SIP/2.0 100 Trying\r\n"
                                                                         : "SIP/2.0 200 OK\r\n";
        answer += "Via: " + via(m, from) + "\r\n";
        if (challenged)
            answer += "WWW-Authenticate: Digest realm=\"w4test\", nonce=\"w4nonce" + std::to_string(++m_nonces) +
                      "\", algorithm=MD5, qop=\"auth\"\r\n";
        for (const std::string name : {"From", "Call-ID", "CSeq"})
            answer += name + ": " + m.header(name) + "\r\n";
        std::string to = m.header("To");
        if (to.find(";tag=") == std::string::npos && !stalled)
            to += ";tag=w4peer";
        answer += "To: " + to + "\r\n";
        std::string body;
        if (method == "REGISTER" && !challenged) {
            const std::string contact = m.header("Contact");
            const std::string expires = m.header("Expires");
            if (!contact.empty())
                answer += "Contact: " + contact + (contact.find("expires=") == std::string::npos
                                                      ? ";expires=" + (expires.empty() ? "3600" : expires)
                                                      : "") +
                          "\r\n";
        } else if (method == "INVITE" && !stalled) {
            answer += "Contact: <sip:peer@" + address() + (tcp ? ";transport=tcp" : "") + ">\r\n";
            answer += "Content-Type: application/sdp\r\n";
            body = "v=0\r\no=peer 1 1 IN IP4 " + m_address + "\r\ns=-\r\nc=IN IP4 " + m_address +
                   "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
        }
        answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        reply(answer);
        return method == "REGISTER" && m_refuseRegisters;
    }

    std::string m_address;
    unsigned m_port = 0;
    int m_tcp = -1;
    int m_udp = -1;
    int m_stop = -1;
    std::thread m_thread;
    std::map<int, std::string> m_connections;
    std::atomic<unsigned> m_accepted{0};
    std::atomic<bool> m_refuseRegisters{false};
    std::atomic<bool> m_refuseCredentials{false};
    std::atomic<bool> m_stallCalls{false};
    unsigned m_nonces = 0;
    std::atomic<unsigned> m_calls{0};
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};

} // namespace W4Test

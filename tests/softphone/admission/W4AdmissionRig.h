// A registered account of either engine over the service's pipes, with a
// sipp registrar that stops once the account has registered (a UAC then
// takes its port to call from the registrar's address), and a raw UDP
// sender of the test's own for INVITEs that sipp cannot shape or send fast
// enough.
#pragma once

#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Admission {

using Clock = std::chrono::steady_clock;

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

struct Rig {
    explicit Rig(const std::string& engine, std::map<std::string, std::string> environment = {})
        : registrar(dir.str(), "registrar"), service(std::string(), std::move(environment)) {
        if (!W4Test::startRegistrar(registrar))
            return;
        phone = FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
        account = service.registeredAccount(phone, "alice", registrar.address());
        std::smatch contact;
        const std::string reg = registrar.firstReceived("REGISTER ");
        if (std::regex_search(reg, contact, std::regex(R"(Contact: <sip:alice@127\.0\.0\.1:(\d+))")))
            servicePort = std::stoul(contact[1]);
        registrarPort = registrar.sipPort();
        registrar.stop();
    }

    bool ready() const { return !account.empty() && servicePort != 0 && registrarPort != 0; }

    // A UAC run towards the service from the registrar's port.
    SippRun uac(const std::string& scenario) {
        SippRun run;
        run.scenario = scenario;
        run.remote = "127.0.0.1:" + std::to_string(servicePort);
        run.values["REQUEST_URI"] = "sip:alice@127.0.0.1:" + std::to_string(servicePort);
        run.values["TO_URI"] = "sip:alice@127.0.0.1";
        run.localPort = registrarPort;
        return run;
    }

    std::string incomingCall(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return service.incomingCall(account, timeout);
    }

    TempDir dir;
    SippPeer registrar;
    CallService service;
    std::string phone;
    std::string account;
    unsigned servicePort = 0;
    unsigned registrarPort = 0;
};

// An SDP offer with one audio line; the texts replace the session's and the
// line's connection lines, and extra is added after the audio line's
// attributes (each line ends with CRLF).
inline std::string offer(unsigned mediaPort, const std::string& sessionConnection = "c=IN IP4 127.0.0.1",
                         const std::string& mediaConnection = std::string(), const std::string& extra = std::string()) {
    std::string sdp = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";
    if (!sessionConnection.empty())
        sdp += sessionConnection + "\r\n";
    sdp += "t=0 0\r\nm=audio " + std::to_string(mediaPort) + " RTP/AVP 0 101\r\n";
    if (!mediaConnection.empty())
        sdp += mediaConnection + "\r\n";
    sdp += "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n" + extra;
    return sdp;
}

// A UDP socket on loopback that sends SIP requests written by the test and
// counts the responses that come back, by status code.
class RawSender {
public:
    // port: the local port to send from; 0: a free one. host: the local
    // (loopback) address to send from.
    explicit RawSender(unsigned port = 0, const std::string& host = "127.0.0.1") : m_host(host) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        const int size = 4 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        m_receiver = std::thread([this] { receive(); });
    }
    ~RawSender() {
        m_stop = true;
        m_receiver.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    unsigned port() const { return m_port; }

    // An INVITE for alice at the service, with the offer as its body (none
    // when empty); toTag and cseq make it a re-INVITE (or, with method, an
    // ACK or BYE) of the call.
    std::string invite(unsigned servicePort, const std::string& callId, const std::string& body,
                       const std::string& toTag = std::string(), unsigned cseq = 1,
                       const std::string& method = "INVITE") const {
        const std::string local = m_host + ":" + std::to_string(m_port);
        return method + " sip:alice@127.0.0.1:" + std::to_string(servicePort) + " SIP/2.0\r\n" +
               "Via: SIP/2.0/UDP " + local + ";branch=z9hG4bK" + callId + method + std::to_string(cseq) +
               ";rport\r\n" + "From: \"Stranger\" <sip:stranger@127.0.0.1>;tag=t" + callId + "\r\n" +
               "To: <sip:alice@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId +
               "@stranger\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + "Contact: <sip:stranger@" +
               local + ">\r\nMax-Forwards: 70\r\n" +
               (body.empty() ? std::string() : std::string("Content-Type: application/sdp\r\n")) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // The first final response to the call's request with that CSeq, waiting
    // up to the timeout; "" when none came.
    std::string finalResponse(const std::string& callId, unsigned cseq, std::chrono::milliseconds timeout) {
        const std::string tag = "CSeq: " + std::to_string(cseq) + " ";
        std::string found;
        W4Test::waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const std::string& response : m_all[callId])
                    if (response.find(tag) != std::string::npos && std::atoi(response.c_str() + 8) >= 200) {
                        found = response;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    // Whether a request of the method of the call has come, waiting up to the
    // timeout.
    bool requestCame(const std::string& callId, const std::string& method, std::chrono::milliseconds timeout) {
        return !request(callId, method, timeout).empty();
    }

    // The first request of the method of the call, waiting up to the
    // timeout; "" when none came.
    std::string request(const std::string& callId, const std::string& method, std::chrono::milliseconds timeout) {
        std::string found;
        W4Test::waitFor(
            [&] {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const std::string& request : m_requests[callId])
                    if (request.rfind(method + " ", 0) == 0) {
                        found = request;
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    static std::string toTag(const std::string& response) {
        std::smatch tag;
        return std::regex_search(response, tag, std::regex(R"(\r\nTo:[^\r]*;tag=([^;\r>]+))")) ? std::string(tag[1])
                                                                                                 : std::string();
    }

    void send(unsigned port, const std::string& message) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The responses counted so far, by code.
    std::map<int, unsigned> codes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }
    // The first response with that Call-ID ("<id>@stranger"), or "".
    std::string responseTo(const std::string& callId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_byCall.find(callId);
        return found == m_byCall.end() ? std::string() : found->second;
    }

private:
    void receive() {
        std::vector<char> buffer(65536);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n <= 12)
                continue;
            const std::string text(buffer.data(), static_cast<size_t>(n));
            std::smatch id;
            const bool ours = std::regex_search(text, id, std::regex(R"(Call-ID: ([^@\r]+)@stranger)"));
            if (text.rfind("SIP/2.0 ", 0) != 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (ours)
                    m_requests[id[1]].push_back(text);
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_codes[std::atoi(text.c_str() + 8)];
            if (ours) {
                if (!m_byCall.count(id[1]))
                    m_byCall[id[1]] = text;
                m_all[id[1]].push_back(text);
            }
        }
    }

    const std::string m_host;
    int m_fd = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::map<int, unsigned> m_codes;
    std::map<std::string, std::string> m_byCall;
    std::map<std::string, std::vector<std::string>> m_all;
    std::map<std::string, std::vector<std::string>> m_requests;
    std::thread m_receiver;
};

// A UDP socket on loopback, port 0.
struct Socket {
    Socket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    void send(unsigned to, const std::string& data) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(to));
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The next datagram that contains the text, or "".
    std::string receive(const std::string& containing, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        std::vector<char> buffer(65536);
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (::poll(&p, 1, std::max(left, 1)) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                std::string text(buffer.data(), static_cast<size_t>(n));
                if (text.find(containing) != std::string::npos)
                    return text;
            }
        }
        return std::string();
    }
    int fd = -1;
    unsigned port = 0;
};

// The header lines of a request that a response copies.
inline std::string copied(const std::string& request, const std::string& name) {
    std::smatch line;
    return std::regex_search(request, line, std::regex("\r\n(" + name + ":[^\r]*)\r\n")) ? std::string(line[1]) + "\r\n"
                                                                                       : std::string();
}

inline std::string engineName(const testing::TestParamInfo<std::string>& info) { return info.param; }

} // namespace Admission

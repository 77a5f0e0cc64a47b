// A raw SIP caller of the test's own for the "counterpath" engine's SIP
// helper: it calls the account registered at kamailio, writes its messages
// by hand and keeps what arrives, for answers and orders sipp cannot shape.
#pragma once

#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"

#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CounterPathSip {

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;

using Clock = std::chrono::steady_clock;

// A SIP user agent over UDP on loopback that writes its messages by hand.
// Requests it receives are answered 200 and kept.
class RawPeer {
public:
    explicit RawPeer(unsigned proxyPort) : m_proxyPort(proxyPort) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RawPeer() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_port != 0; }
    std::string local() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Sends to the proxy; the blank line and Content-Length are added.
    void send(std::string head, const std::string& body = std::string()) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(m_proxyPort));
        ::sendto(m_fd, head.data(), head.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The first final response to the method with that CSeq number (and
    // that Call-ID, when given), or "".
    std::string finalResponse(unsigned cseq, const std::string& method,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10),
                              const std::string& callId = std::string()) {
        const std::string tag = "CSeq: " + std::to_string(cseq) + " " + method;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const std::string message = receive(deadline);
            if (message.rfind("SIP/2.0 ", 0) == 0 && message.find(tag) != std::string::npos && code(message) >= 200 &&
                (callId.empty() || message.find("Call-ID: " + callId + "\r\n") != std::string::npos))
                return message;
        }
        return std::string();
    }

    static int code(const std::string& response) { return std::atoi(response.c_str() + 8); }

    // Whether a request of the method has come (answered 200), waiting up
    // to the timeout for it.
    bool waitRequest(const std::string& method, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (const std::string& request : requests)
                if (request.rfind(method + " ", 0) == 0)
                    return true;
            if (Clock::now() >= deadline)
                return false;
            receive(deadline);
        }
    }

    // The values of every header of that name, in order.
    static std::vector<std::string> headers(const std::string& message, const std::string& name) {
        std::vector<std::string> values;
        std::istringstream lines(message.substr(0, message.find("\r\n\r\n")));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() > name.size() && strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
                values.push_back(line.substr(line.find_first_not_of(' ', name.size() + 1)));
        }
        return values;
    }

    std::vector<std::string> requests;

private:
    std::string receive(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{m_fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return std::string();
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0)
            return std::string();
        std::string message(buffer, static_cast<size_t>(got));
        if (message.rfind("SIP/2.0 ", 0) != 0) {
            requests.push_back(message);
            if (message.rfind("ACK ", 0) != 0) {
                std::string answer = "SIP/2.0 200 OK\r\n";
                for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
                    for (const std::string& value : headers(message, name))
                        answer += std::string(name) + ": " + value + "\r\n";
                answer += "Content-Length: 0\r\n\r\n";
                ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
        return message;
    }

    unsigned m_proxyPort;
    int m_fd = -1;
    unsigned m_port = 0;
};

inline std::string tagOf(const std::string& header) {
    const size_t at = header.find(";tag=");
    return at == std::string::npos ? std::string() : header.substr(at + 5, header.find(';', at + 5) - at - 5);
}

inline std::string uriOf(const std::string& header) {
    const size_t open = header.find('<');
    return open == std::string::npos ? header : header.substr(open + 1, header.find('>') - open - 1);
}

// A call from the raw peer that the client has accepted, and its dialog.
struct Dialog {
    std::string callId, fromTag, toTag, contact, toHeader, fromHeader;
    std::vector<std::string> routes;
    unsigned cseq = 1;
    std::string call; // the client's call object
};

struct Rig {
    // The account is one of the engine's ("counterpath" or "pjsip"), and
    // registers over the protocol ("udp" or "tcp") at a kamailio with
    // those options; the caller reaches kamailio over UDP.
    explicit Rig(std::map<std::string, std::string> environment = {}, const std::string& engine = "counterpath",
                 const Kamailio::Options& options = proxy(), const std::string& protocol = "udp")
        : kamailio(dir / "kamailio", options), service(std::string(), environment), peer(port(kamailio.address())) {
        if (!kamailio.started || !peer.ok())
            return;
        phone = FakeEngineService::unquoted(service.post(
            "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
        account = service.registeredAccount(phone, "alice", kamailio.address(), protocol);
    }

    static Kamailio::Options proxy() {
        Kamailio::Options options;
        options.auth = false;
        return options;
    }

    static unsigned port(const std::string& address) { return std::stoul(address.substr(address.find(':') + 1)); }

    // The offer: media to port (rtpPort when 0, and the SIP port when both
    // are 0) at the connection line's address.
    std::string sdp(unsigned media = 0, const std::string& connection = "c=IN IP4 127.0.0.1",
                    unsigned version = 1) const {
        const unsigned to = media ? media : rtpPort ? rtpPort : port(peer.local());
        return "v=0\r\no=raw 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\n" + connection +
               "\r\nt=0 0\r\nm=audio " + std::to_string(to) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    }

    // Sends the next call's INVITE with that offer.
    void offer(Dialog& dialog, const std::string& body) {
        dialog.callId = "raw-" + std::to_string(::getpid()) + "-" + std::to_string(++calls) + "@127.0.0.1";
        dialog.fromTag = "raw" + std::to_string(calls);
        peer.send(invite(dialog.callId, dialog.fromTag, "z9hG4bK-inv" + std::to_string(calls)), body);
    }

    std::string invite(const std::string& callId, const std::string& fromTag, const std::string& branch,
                       const std::string& extra = std::string()) {
        return "INVITE sip:alice@" + kamailio.address() + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP " + peer.local() + ";branch=" + branch + ";rport\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:raw@127.0.0.1>;tag=" + fromTag + "\r\n"
               "To: <sip:alice@" + kamailio.address() + ">\r\n"
               "Call-ID: " + callId + "\r\n"
               "CSeq: 1 INVITE\r\n"
               "Contact: <sip:raw@" + peer.local() + ">\r\n" + extra +
               "Content-Type: application/sdp\r\n";
    }

    // A request inside the dialog, along its route set.
    std::string inDialog(Dialog& dialog, const std::string& method, const std::string& extra = std::string()) {
        const unsigned cseq = method == "ACK" ? dialog.cseq : ++dialog.cseq;
        std::string request = method + " " + dialog.contact + " SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP " + peer.local() + ";branch=z9hG4bK-" + method + std::to_string(cseq) +
                              dialog.fromTag + ";rport\r\nMax-Forwards: 70\r\n";
        for (auto it = dialog.routes.rbegin(); it != dialog.routes.rend(); ++it)
            request += "Route: " + *it + "\r\n";
        request += "From: " + dialog.fromHeader + "\r\nTo: " + dialog.toHeader + "\r\nCall-ID: " + dialog.callId +
                   "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra;
        return request;
    }

    // Calls the account; the client accepts when told to.
    bool call(Dialog& dialog, bool accept = true, unsigned media = 0) {
        dialog.callId = "raw-" + std::to_string(::getpid()) + "-" + std::to_string(++calls) + "@127.0.0.1";
        dialog.fromTag = "raw" + std::to_string(calls);
        peer.send(invite(dialog.callId, dialog.fromTag, "z9hG4bK-inv" + std::to_string(calls)), sdp(media));
        dialog.call = service.incomingCall(account);
        if (dialog.call.empty() || !accept)
            return !dialog.call.empty();
        if (service.post(dialog.call, "accept") != "true")
            return false;
        const std::string ok = peer.finalResponse(1, "INVITE");
        if (RawPeer::code(ok) != 200)
            return false;
        acknowledge(dialog, ok);
        return service.inState(dialog.call, "accepted");
    }

    // Cancels the call's INVITE.
    void cancel(const Dialog& dialog) {
        peer.send("CANCEL sip:alice@" + kamailio.address() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peer.local() +
                  ";branch=z9hG4bK-inv" + std::to_string(calls) + ";rport\r\nMax-Forwards: 70\r\n"
                  "From: <sip:raw@127.0.0.1>;tag=" + dialog.fromTag + "\r\nTo: <sip:alice@" + kamailio.address() +
                  ">\r\nCall-ID: " + dialog.callId + "\r\nCSeq: 1 CANCEL\r\n");
    }

    // Acknowledges the call's final response that refused it.
    void acknowledgeRefusal(const Dialog& dialog, const std::string& final) {
        peer.send("ACK sip:alice@" + kamailio.address() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peer.local() +
                  ";branch=z9hG4bK-inv" + std::to_string(calls) + ";rport\r\nMax-Forwards: 70\r\n"
                  "From: <sip:raw@127.0.0.1>;tag=" + dialog.fromTag + "\r\nTo: " + RawPeer::headers(final, "To").at(0) +
                  "\r\nCall-ID: " + dialog.callId + "\r\nCSeq: 1 ACK\r\n");
    }

    // Takes the dialog from the call's 200 and sends the ACK.
    void acknowledge(Dialog& dialog, const std::string& ok) {
        dialog.toHeader = RawPeer::headers(ok, "To").at(0);
        dialog.fromHeader = RawPeer::headers(ok, "From").at(0);
        dialog.toTag = tagOf(dialog.toHeader);
        dialog.contact = uriOf(RawPeer::headers(ok, "Contact").at(0));
        dialog.routes = RawPeer::headers(ok, "Record-Route");
        peer.send(inDialog(dialog, "ACK"));
    }

    W4Test::TempDir dir;
    Kamailio kamailio;
    CallService service;
    RawPeer peer;
    std::string phone;
    std::string account;
    int calls = 0;
    // Where the caller takes its audio; 0: its SIP port, which drops it.
    unsigned rtpPort = 0;
};

} // namespace CounterPathSip

#pragma once

// A SIP peer of the test's own over UDP on loopback: it sends the messages
// the test writes and hands back what arrives, for requests and answers that
// sipp cannot shape (in-dialog REFER, Replaces, registrars that grant odd
// expiries or never answer).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace W4Test {

// One received SIP message.
struct SipMessage {
    std::string text;
    unsigned fromPort = 0;

    bool isResponse() const { return text.rfind("SIP/2.0 ", 0) == 0; }
    int code() const { return isResponse() && text.size() >= 11 ? std::atoi(text.substr(8, 3).c_str()) : 0; }
    // The request's method, or "".
    std::string method() const { return isResponse() ? std::string() : text.substr(0, text.find(' ')); }
    // The first value of the header (case-insensitive name), or "".
    std::string header(const std::string& name) const {
        std::string lower = name + ":";
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = text.find("\r\n");
        while (at != std::string::npos && at + 2 < text.size()) {
            const size_t start = at + 2;
            const size_t end = text.find("\r\n", start);
            if (end == start)
                break;
            std::string line = text.substr(start, end - start);
            std::string head = line.substr(0, lower.size());
            for (auto& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (head == lower) {
                std::string value = line.substr(lower.size());
                value.erase(0, value.find_first_not_of(' '));
                return value;
            }
            at = end;
        }
        return std::string();
    }
    // The value of ";name=" in the header, or "".
    std::string parameter(const std::string& headerName, const std::string& name) const {
        const std::string value = header(headerName);
        const size_t at = value.find(";" + name + "=");
        if (at == std::string::npos)
            return std::string();
        const size_t start = at + name.size() + 2;
        return value.substr(start, value.find_first_of(";>, ", start) - start);
    }
};

// The start of a response to the request: the status line, the request's
// Via, From, Call-ID and CSeq lines, and its To with the tag; the caller
// adds the rest, ending with "Content-Length: @\n\n" (RawSipPeer::send).
inline std::string responseHead(const SipMessage& request, const std::string& statusLine, const std::string& toTag) {
    std::string response = statusLine + "\n";
    std::istringstream lines(request.text.substr(0, request.text.find("\r\n\r\n")));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"})
            if (line.compare(0, std::strlen(name), name) == 0)
                response += line + "\n";
    }
    return response + "To: " + request.header("To") + ";tag=" + toTag + "\n";
}

class RawSipPeer {
public:
    // Binds UDP on 127.0.0.1 at the port, or a free one for 0.
    explicit RawSipPeer(unsigned port = 0) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(static_cast<uint16_t>(port));
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
    }
    ~RawSipPeer() { ::close(m_fd); }
    RawSipPeer(const RawSipPeer&) = delete;
    RawSipPeer& operator=(const RawSipPeer&) = delete;

    bool bound() const { return m_bound; }
    unsigned port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Sends the text with its line ends made CRLF and Content-Length filled
    // in for the body after the first empty line.
    bool send(unsigned port, const std::string& message) {
        std::string text;
        for (char c : message) {
            if (c == '\n' && (text.empty() || text.back() != '\r'))
                text += '\r';
            text += c;
        }
        const size_t body = text.find("\r\n\r\n");
        const std::string key = "Content-Length: @";
        const size_t at = text.find(key);
        if (at != std::string::npos && body != std::string::npos)
            text.replace(at, key.size(), "Content-Length: " + std::to_string(text.size() - body - 4));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<uint16_t>(port));
        return ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote) ==
               static_cast<ssize_t>(text.size());
    }

    // The next message, waiting up to timeout; every message is also kept.
    bool receive(SipMessage& message, std::chrono::milliseconds timeout) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0)
            return false;
        message.text.assign(buffer, static_cast<size_t>(n));
        message.fromPort = ntohs(from.sin_port);
        all.push_back(message);
        return true;
    }

    // Waits for a message that matches, up to timeout; others are handed to
    // other (when given) and otherwise skipped.
    template <typename Match, typename Other>
    bool waitFor(SipMessage& found, std::chrono::milliseconds timeout, Match match, Other other) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            SipMessage message;
            if (!receive(message, left))
                return false;
            if (match(message)) {
                found = message;
                return true;
            }
            other(message);
        }
    }
    template <typename Match>
    bool waitFor(SipMessage& found, std::chrono::milliseconds timeout, Match match) {
        return waitFor(found, timeout, match, [](const SipMessage&) {});
    }

    // The final answer to the request with that CSeq method and number, or 0.
    int finalAnswer(const std::string& cseq, std::chrono::milliseconds timeout) {
        SipMessage answer;
        if (!waitFor(answer, timeout,
                     [&](const SipMessage& m) { return m.code() >= 200 && m.header("CSeq") == cseq; }))
            return 0;
        return answer.code();
    }

    // How many messages kept so far are requests of the method.
    unsigned requests(const std::string& method) const {
        unsigned n = 0;
        for (const SipMessage& m : all)
            n += m.method() == method ? 1 : 0;
        return n;
    }

    std::vector<SipMessage> all;

private:
    int m_fd = -1;
    bool m_bound = false;
    unsigned m_port = 0;
};

} // namespace W4Test

// The service's SIP listeners, with registered accounts, under malformed and
// torture messages from the files in messages/ (escaped and folded headers,
// huge values, wrong lengths, bad SDP, unknown methods and schemes), sent over
// UDP and TCP: each is answered as it must be or dropped, the service lives
// on, and its next call to a sipp UAS goes through.
#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

struct Case {
    const char* file;
    std::set<int> answers; // the status codes allowed as the final answer; 0: dropped
};

// A socket to the service on loopback, UDP or TCP, closed at the end.
class Sender {
public:
    Sender(bool tcp, unsigned port) : m_tcp(tcp) {
        m_fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_localPort = ntohs(local.sin_port);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<uint16_t>(port));
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~Sender() { ::close(m_fd); }

    unsigned localPort() const { return m_localPort; }
    bool connected() const { return m_connected; }

    bool send(const std::string& message) {
        size_t sent = 0;
        while (sent < message.size()) {
            const ssize_t n = ::send(m_fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
            if (!m_tcp)
                break;
        }
        return true;
    }

    // The status codes of the responses received until a final one, the
    // connection's end or the timeout.
    std::vector<int> responses(std::chrono::milliseconds timeout) {
        std::vector<int> codes;
        std::string stream;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (codes.empty() || codes.back() < 200) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            stream.append(buffer, static_cast<size_t>(n));
            // Each "SIP/2.0 NNN" at a line's start is one response.
            codes.clear();
            for (size_t at = 0; (at = stream.find("SIP/2.0 ", at)) != std::string::npos; at += 8)
                if ((at == 0 || stream[at - 1] == '\n') && at + 11 <= stream.size())
                    codes.push_back(std::atoi(stream.substr(at + 8, 3).c_str()));
        }
        return codes;
    }

private:
    bool m_tcp;
    int m_fd = -1;
    unsigned m_localPort = 0;
    bool m_connected = false;
};

void replaceAll(std::string& text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

// The message of the file with its placeholders filled in and CRLF line ends;
// @LENGTH@ is the length of the body after the first empty line.
std::string message(const std::string& file, bool tcp, unsigned port, unsigned localPort, int serial) {
    std::string text = W4Test::readFile(std::string(W4_HOSTILE_MESSAGES) + "/" + file);
    std::string lines;
    for (char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    const std::string user = tcp ? "bob" : "alice";
    const std::string lower = tcp ? "tcp" : "udp";
    replaceAll(lines, "@RURI@", "sip:" + user + "@127.0.0.1:" + std::to_string(port) + ";transport=" + lower);
    replaceAll(lines, "@TRANSPORT@", tcp ? "TCP" : "UDP");
    replaceAll(lines, "@TRANSPORT_LOWER@", lower);
    replaceAll(lines, "@PORT@", std::to_string(port));
    replaceAll(lines, "@LOCAL_PORT@", std::to_string(localPort));
    replaceAll(lines, "@BRANCH@", "hostile" + std::to_string(serial));
    replaceAll(lines, "@CALLID@", "hostile-" + std::to_string(serial) + "@127.0.0.1");
    replaceAll(lines, "@HUGE@", std::string(tcp ? 70000 : 20000, 'x'));
    std::string vias;
    for (int i = 0; i < 200; ++i)
        vias += "Via: SIP/2.0/UDP 10.0.0." + std::to_string(i % 250) + ":5060;branch=z9hG4bKvia" + std::to_string(i) +
                "\r\n";
    vias.resize(vias.size() - 2);
    replaceAll(lines, "@VIAS@", vias);
    const size_t body = lines.find("\r\n\r\n");
    if (body != std::string::npos)
        replaceAll(lines, "@LENGTH@", std::to_string(lines.size() - body - 4));
    return lines;
}

std::string codesText(const std::vector<int>& codes) {
    std::string text;
    for (int code : codes)
        text += std::to_string(code) + " ";
    return text.empty() ? "none" : text;
}

} // namespace

TEST(HostileTraffic, TortureMessagesAreAnsweredOrDroppedAndTheNextCallWorks) {
    TempDir dir;
    Kamailio kamailio(dir / "kamailio", Kamailio::Options());
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    CallService service;
    const std::string phone = service.phone();
    const std::string udpAccount = service.registeredAccount(phone, "alice", kamailio.address(), "udp");
    const std::string tcpAccount = service.registeredAccount(phone, "bob", kamailio.address(), "tcp");
    ASSERT_FALSE(udpAccount.empty()) << service.logText();
    ASSERT_FALSE(tcpAccount.empty()) << service.logText();
    // The UDP listener from the Contact of the UDP account's REGISTER; the
    // TCP account's Contact names its connection (outbound), so its listener
    // comes from the kernel's list of the service's listening sockets.
    unsigned udpPort = 0, tcpPort = 0;
    for (const Kamailio::Register& r : kamailio.registers()) {
        std::smatch port;
        if (r.user == "alice" && std::regex_search(r.contact, port, std::regex(R"(@127\.0\.0\.1:(\d+))")))
            udpPort = std::stoul(port[1]);
    }
    const std::string listening = W4Test::commandOutput("ss -Hltnp");
    const std::regex listener(R"(LISTEN\s+\d+\s+\d+\s+\S+:(\d+)\s.*pid=)" + std::to_string(service.client.pid()) +
                              ",");
    std::smatch found;
    if (std::regex_search(listening, found, listener))
        tcpPort = std::stoul(found[1]);
    ASSERT_NE(0u, udpPort);
    ASSERT_NE(0u, tcpPort);

    const Case cases[] = {
        {"options-folded.sip", {0, 200}},
        {"options-escaped.sip", {200}},
        {"options-huge-header.sip", {0, 200}}, // over TCP past the largest message: closed
        {"options-huge-cseq.sip", {0, 400}},
        {"options-negative-length.sip", {0, 400}},
        {"invite-short-body.sip", {0, 403}}, // UDP: the datagram is the message; not from the registrar
        {"invite-bad-sdp.sip", {400, 403}}, // not from the registrar: refused before its offer is read
        {"invite-unknown-scheme.sip", {0, 416}},
        {"unknown-method.sip", {0, 405, 501}},
        {"bye-no-dialog.sip", {481}},
        {"cseq-method-mismatch.sip", {0, 200, 400}},
        {"missing-call-id.sip", {0, 400}},
        {"garbage.sip", {0}},
        {"bad-version.sip", {0, 505}},
        {"invite-many-vias.sip", {0, 403}}, // not from the registrar
    };
    int serial = 0;
    for (const bool tcp : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (tcp ? " over TCP" : " over UDP"));
            Sender sender(tcp, tcp ? tcpPort : udpPort);
            ASSERT_TRUE(sender.connected()) << listening;
            ASSERT_TRUE(sender.send(message(c.file, tcp, tcp ? tcpPort : udpPort, sender.localPort(), ++serial)));
            const std::vector<int> codes = sender.responses(std::chrono::milliseconds(c.answers.count(0) ? 400 : 3000));
            const int final = codes.empty() ? 0 : codes.back();
            EXPECT_TRUE(c.answers.count(final)) << "answered: " << codesText(codes);
            for (int code : codes)
                EXPECT_TRUE(code < 200 || code == final) << "answered: " << codesText(codes);
            // Still serving its client.
            ASSERT_EQ(R"("registered")", service.get(udpAccount, "state")) << service.logText();
        }
    }

    // The next call, to a sipp UAS, goes through.
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer.xml";
    ASSERT_TRUE(callee.start(run));
    const std::string call = FakeEngineService::unquoted(
        service.post(udpAccount, "dial", R"({"username":"svc","domain":")" + callee.address() + "\"}"));
    ASSERT_EQ(0u, call.rfind("call-", 0)) << call;
    ASSERT_TRUE(W4Test::waitFor([&] { return service.get(call, "state") == R"("accepted")"; },
                                std::chrono::seconds(20)))
        << callee.log();
    EXPECT_EQ("true", service.post(call, "hangup"));
    EXPECT_EQ(0, callee.wait()) << callee.log();
    EXPECT_EQ(0, service.stop());
}

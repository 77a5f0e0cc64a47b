// Requests of a remote peer that would set up or change something by
// themselves, against the "counterpath" engine's SIP helper over the
// service's pipes: a raw SIP peer of the test's own calls or notifies the
// account through kamailio, and the client answers.

#include "W4CallServiceFixture.h"
#include "W4Kamailio.h"
#include "W4RtpCapture.h"

#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::Kamailio;

namespace {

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

    // The first final response to the method with that CSeq number, or "".
    std::string finalResponse(unsigned cseq, const std::string& method,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string tag = "CSeq: " + std::to_string(cseq) + " " + method;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const std::string message = receive(deadline);
            if (message.rfind("SIP/2.0 ", 0) == 0 && message.find(tag) != std::string::npos && code(message) >= 200)
                return message;
        }
        return std::string();
    }

    static int code(const std::string& response) { return std::atoi(response.c_str() + 8); }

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

std::string tagOf(const std::string& header) {
    const size_t at = header.find(";tag=");
    return at == std::string::npos ? std::string() : header.substr(at + 5, header.find(';', at + 5) - at - 5);
}

std::string uriOf(const std::string& header) {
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
    explicit Rig(std::map<std::string, std::string> environment = {})
        : kamailio(dir / "kamailio", proxy()), service(std::string(), environment), peer(port(kamailio.address())) {
        if (!kamailio.started || !peer.ok())
            return;
        const std::string phone =
            FakeEngineService::unquoted(service.post("softphone", "createPhone",
                                                     R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
        account = service.registeredAccount(phone, "alice", kamailio.address());
    }

    static Kamailio::Options proxy() {
        Kamailio::Options options;
        options.auth = false;
        return options;
    }

    static unsigned port(const std::string& address) { return std::stoul(address.substr(address.find(':') + 1)); }

    // The offer: media to rtpPort (the SIP port when 0) at the connection
    // line's address.
    std::string sdp(unsigned rtpPort = 0, const std::string& connection = "c=IN IP4 127.0.0.1",
                    unsigned version = 1) const {
        return "v=0\r\no=raw 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\n" + connection +
               "\r\nt=0 0\r\nm=audio " + std::to_string(rtpPort ? rtpPort : port(peer.local())) +
               " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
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
    bool call(Dialog& dialog, bool accept = true, unsigned rtpPort = 0) {
        dialog.callId = "raw-" + std::to_string(::getpid()) + "-" + std::to_string(++calls) + "@127.0.0.1";
        dialog.fromTag = "raw" + std::to_string(calls);
        peer.send(invite(dialog.callId, dialog.fromTag, "z9hG4bK-inv" + std::to_string(calls)), sdp(rtpPort));
        dialog.call = service.incomingCall(account);
        if (dialog.call.empty() || !accept)
            return !dialog.call.empty();
        if (service.post(dialog.call, "accept") != "true")
            return false;
        const std::string ok = peer.finalResponse(1, "INVITE");
        if (RawPeer::code(ok) != 200)
            return false;
        dialog.toHeader = RawPeer::headers(ok, "To").at(0);
        dialog.fromHeader = RawPeer::headers(ok, "From").at(0);
        dialog.toTag = tagOf(dialog.toHeader);
        dialog.contact = uriOf(RawPeer::headers(ok, "Contact").at(0));
        dialog.routes = RawPeer::headers(ok, "Record-Route");
        peer.send(inDialog(dialog, "ACK"));
        return service.inState(dialog.call, "accepted");
    }

    W4Test::TempDir dir;
    Kamailio kamailio;
    CallService service;
    RawPeer peer;
    std::string account;
    int calls = 0;
};

} // namespace

// A REFER inside an answered call, and an INVITE that would replace it, are
// refused with a final answer that is not 2xx; the call goes on, no other
// call starts, and it ends with a BYE as usual.
TEST(CounterPathRemoteRequests, TransferAndReplacementAreRefused) {
    struct Case {
        std::string name;
        bool refer; // else an INVITE with Replaces
    };
    for (const Case& c : {Case{"REFER", true}, Case{"Replaces", false}}) {
        Rig rig;
        ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
        ASSERT_FALSE(rig.account.empty()) << c.name;
        Dialog dialog;
        ASSERT_TRUE(rig.call(dialog)) << c.name;

        std::string answer;
        if (c.refer) {
            rig.peer.send(rig.inDialog(dialog, "REFER",
                                       "Refer-To: <sip:carol@127.0.0.1:9>\r\nReferred-By: <sip:raw@127.0.0.1>\r\n"));
            answer = rig.peer.finalResponse(dialog.cseq, "REFER");
        } else {
            const std::string replaces = "Replaces: " + dialog.callId + ";to-tag=" + dialog.toTag +
                                         ";from-tag=" + dialog.fromTag + "\r\n";
            const std::string callId = "replacing-" + dialog.callId;
            rig.peer.send(rig.invite(callId, "rep", "z9hG4bK-replacing", replaces), rig.sdp());
            answer = rig.peer.finalResponse(1, "INVITE");
            if (!answer.empty() && RawPeer::code(answer) >= 300)
                rig.peer.send("ACK sip:alice@" + rig.kamailio.address() + " SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP " + rig.peer.local() + ";branch=z9hG4bK-replacing;rport\r\n"
                              "Max-Forwards: 70\r\nFrom: <sip:raw@127.0.0.1>;tag=rep\r\n" +
                              "To: " + RawPeer::headers(answer, "To").at(0) + "\r\nCall-ID: " + callId +
                              "\r\nCSeq: 1 ACK\r\n");
        }
        ASSERT_FALSE(answer.empty()) << c.name;
        EXPECT_GE(RawPeer::code(answer), 300) << c.name << "\n" << answer;

        // The call goes on, untouched, and nothing else was set up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state")) << c.name;
        EXPECT_EQ("<no event>", rig.service.waitEvent("\"incomingCall\"", std::chrono::milliseconds(100))) << c.name;
        for (const std::string& request : rig.peer.requests)
            EXPECT_NE(0u, request.rfind("BYE ", 0)) << c.name << ": the call was ended\n" << request;
        EXPECT_EQ(std::string::npos, rig.kamailio.log().find("carol")) << c.name;

        rig.peer.send(rig.inDialog(dialog, "BYE"));
        EXPECT_EQ(200, RawPeer::code(rig.peer.finalResponse(dialog.cseq, "BYE"))) << c.name;
        EXPECT_TRUE(rig.service.inState(dialog.call, "finished")) << c.name;
    }
}

// A NOTIFY outside any dialog, which no subscription of the helper awaits,
// is answered 481 rather than taken: neither a message-summary nobody
// subscribed to nor a transfer report of a transfer nobody made.
TEST(CounterPathRemoteRequests, NotifyOutsideADialogIsRefused) {
    struct Case {
        std::string event, subscriptionState, contentType, body;
    };
    const std::vector<Case> cases = {
        {"message-summary", "active", "application/simple-message-summary",
         "Messages-Waiting: yes\r\nVoice-Message: 2/0 (0/0)\r\n"},
        {"refer", "terminated;reason=noresource", "message/sipfrag", "SIP/2.0 200 OK\r\n"},
    };
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    for (const Case& c : cases) {
        const std::string callId = "notify-" + c.event + "-" + std::to_string(::getpid()) + "@127.0.0.1";
        rig.peer.send("NOTIFY sip:alice@" + rig.kamailio.address() + " SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP " + rig.peer.local() + ";branch=z9hG4bK-notify-" + c.event + ";rport\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:raw@127.0.0.1>;tag=notify-" + c.event + "\r\n"
                      "To: <sip:alice@" + rig.kamailio.address() + ">\r\n"
                      "Call-ID: " + callId + "\r\n"
                      "CSeq: 1 NOTIFY\r\n"
                      "Contact: <sip:raw@" + rig.peer.local() + ">\r\n"
                      "Event: " + c.event + "\r\n"
                      "Subscription-State: " + c.subscriptionState + "\r\n"
                      "Content-Type: " + c.contentType + "\r\n",
                      c.body);
        const std::string answer = rig.peer.finalResponse(1, "NOTIFY");
        ASSERT_FALSE(answer.empty()) << c.event;
        EXPECT_EQ(481, RawPeer::code(answer)) << c.event << "\n" << answer;
        EXPECT_EQ("<no event>", rig.service.waitEvent("\"incomingCall\"", std::chrono::milliseconds(100))) << c.event;
    }
}

// Tones go only into an answered call, as with the SDK's in-process back end.
TEST(CounterPathRemoteRequests, DtmfNeedsAnAnsweredCall) {
    Rig rig;
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    Dialog dialog;
    ASSERT_TRUE(rig.call(dialog, false));
    EXPECT_TRUE(rig.service.inState(dialog.call, "ringing"));
    EXPECT_EQ("false", rig.service.post(dialog.call, "dtmf", R"("1")"));
    ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
    const std::string ok = rig.peer.finalResponse(1, "INVITE");
    ASSERT_EQ(200, RawPeer::code(ok));
    dialog.toHeader = RawPeer::headers(ok, "To").at(0);
    dialog.fromHeader = RawPeer::headers(ok, "From").at(0);
    dialog.contact = uriOf(RawPeer::headers(ok, "Contact").at(0));
    dialog.routes = RawPeer::headers(ok, "Record-Route");
    rig.peer.send(rig.inDialog(dialog, "ACK"));
    ASSERT_TRUE(rig.service.inState(dialog.call, "accepted"));
    EXPECT_EQ("true", rig.service.post(dialog.call, "dtmf", R"("1")"));
    rig.peer.send(rig.inDialog(dialog, "BYE"));
    EXPECT_EQ(200, RawPeer::code(rig.peer.finalResponse(dialog.cseq, "BYE")));
}

// A re-INVITE inside the answered call that moves the media to an address
// the call's media cannot use (IPv6, an IPv6 literal under the IPv4 type, or
// a name, the call's media being IPv4) is refused, and RTP goes on to the
// old address with the call up; a re-INVITE to another IPv4 port still moves
// the media there. An offerless re-INVITE whose ACK answers with such an
// address cannot be refused: the call ends with an error naming the cause.
TEST(CounterPathRemoteRequests, AReInviteToAnAddressTheMediaCannotUseIsRefused) {
    // The helper's default device plays a tone, so that RTP flows without a
    // pause.
    const W4Test::TempDir audio;
    const std::string control = (audio / "audio.sock").string();
    Rig rig({{"W4_AUDIO_CONTROL_SOCKET", control}});
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    const std::string helperControl = control + ".sip-helper";
    ASSERT_TRUE(W4Test::waitFor([&] { return boost::filesystem::exists(helperControl); }));
    const std::string list = W4Test::socketCommand(helperControl, "list");
    ASSERT_EQ(0u, list.rfind("ok ", 0)) << list;
    ASSERT_EQ("ok", W4Test::socketCommand(helperControl, "source " + list.substr(3, list.find(':') - 3) + " sine:440"));
    W4Test::RtpCapture before;
    W4Test::RtpCapture after;
    ASSERT_TRUE(before.port() && after.port());
    Dialog dialog;
    ASSERT_TRUE(rig.call(dialog, true, before.port()));
    ASSERT_TRUE(W4Test::waitFor([&] { return before.packets().size() >= 10; }, std::chrono::seconds(10)))
        << "no RTP at first";

    // How the helper takes the SDP: refuses the re-INVITE, moves the media,
    // or (an answer in the ACK, which cannot be refused) ends the call with
    // an error that names the cause.
    enum Outcome { Refused, Moves, Ends };
    const struct {
        const char* name;
        std::string connection;
        bool offerless;
        Outcome outcome;
    } cases[] = {
        {"IPv6 loopback", "c=IN IP6 ::1", false, Refused},
        {"an IPv6 literal under the IPv4 type", "c=IN IP4 ::1", false, Refused},
        {"a host name", "c=IN IP4 localhost", false, Refused},
        {"another IPv4 port", "c=IN IP4 127.0.0.1", false, Moves},
        {"IPv6 loopback in the ACK of an offerless re-INVITE", "c=IN IP6 ::1", true, Ends},
    };
    unsigned version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = rig.sdp(after.port(), c.connection, ++version);
        const std::string contact = "Contact: <sip:raw@" + rig.peer.local() + ">\r\n";
        if (c.offerless)
            rig.peer.send(rig.inDialog(dialog, "INVITE", contact));
        else
            rig.peer.send(rig.inDialog(dialog, "INVITE", contact + "Content-Type: application/sdp\r\n"), body);
        const std::string answer = rig.peer.finalResponse(dialog.cseq, "INVITE");
        ASSERT_FALSE(answer.empty());
        std::string ack = rig.inDialog(dialog, "ACK");
        if (RawPeer::code(answer) >= 300) // in the INVITE's transaction
            ack.replace(ack.find("z9hG4bK-ACK"), 11, "z9hG4bK-INVITE");
        if (c.offerless)
            rig.peer.send(ack + "Content-Type: application/sdp\r\n", body);
        else
            rig.peer.send(ack);
        if (c.outcome == Moves) {
            EXPECT_EQ(200, RawPeer::code(answer)) << answer;
            const std::size_t moved = after.packets().size();
            EXPECT_TRUE(W4Test::waitFor([&] { return after.packets().size() >= moved + 20; }, std::chrono::seconds(5)))
                << "RTP did not move";
        } else if (c.outcome == Refused) {
            EXPECT_GE(RawPeer::code(answer), 300) << answer;
            const std::size_t sent = before.packets().size();
            EXPECT_TRUE(W4Test::waitFor([&] { return before.packets().size() >= sent + 20; }, std::chrono::seconds(5)))
                << "RTP stopped";
            EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state"));
        } else {
            // The helper ends the call with a BYE, which the peer answers.
            EXPECT_EQ(200, RawPeer::code(answer)) << answer;
            EXPECT_TRUE(W4Test::waitFor([&] { return rig.service.get(dialog.call, "state") == R"("finished")"; },
                                        std::chrono::seconds(10)))
                << rig.service.get(dialog.call, "state");
            const std::string error = rig.service.get(dialog.call, "error");
            EXPECT_NE(std::string::npos, error.find("IPv6")) << error;
        }
    }
}

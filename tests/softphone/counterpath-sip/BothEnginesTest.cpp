// The same scenarios on the engines "pjsip" and "counterpath", over the
// service's pipes: what the client sees must match what happened on the
// wire, and match between the engines. The caller is a raw SIP peer behind
// kamailio; the slow registrar is one of the test's own.

#include "W4CpRawCaller.h"
#include "W4RawSipPeer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace CounterPathSip;
using W4Test::RawSipPeer;
using W4Test::SipMessage;

namespace {

// A registrar that keeps bindings by Contact as RFC 3261 says (an expiry of
// 0 removes the binding whatever the Call-ID) and answers the first
// REGISTERs it receives (one unless told) only after a delay, or when
// released, on a thread of its own. One that challenges answers a REGISTER
// without credentials 401 (the held ones too, when their time comes), and
// binds one with credentials.
class SlowRegistrar {
public:
    explicit SlowRegistrar(std::chrono::milliseconds firstDelay, unsigned held = 1, bool challenges = false)
        : m_firstDelay(firstDelay), m_held(held), m_challenges(challenges) {
        m_thread = std::thread([this] { run(); });
    }
    ~SlowRegistrar() {
        m_stop = true;
        m_thread.join();
    }

    std::string address() const { return m_peer.address(); }
    bool bound() const { return m_peer.bound(); }

    // The Contacts bound now.
    std::vector<std::string> bindings() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> contacts;
        for (const auto& entry : m_bindings)
            contacts.push_back(entry.first);
        return contacts;
    }
    unsigned registers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_registers;
    }
    bool firstAnswered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heldAnswered > 0;
    }
    // Whether every held REGISTER has been answered.
    bool heldAnswered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heldAnswered == m_held;
    }
    // Answers the held REGISTERs now.
    void release() { m_released = true; }
    // Un-REGISTERs answered after the first REGISTER's answer.
    unsigned removalsAfterFirst() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_removalsAfterFirst;
    }
    // The users (of To) of the REGISTERs with credentials received.
    std::vector<std::string> authorizedUsers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_authorizedUsers;
    }

private:
    static std::string contactUri(const std::string& contact) {
        const size_t open = contact.find('<');
        if (open == std::string::npos)
            return contact.substr(0, contact.find(';'));
        return contact.substr(open + 1, contact.find('>', open) - open - 1);
    }

    static std::string userOf(const std::string& uri) {
        const size_t sip = uri.find("sip:");
        if (sip == std::string::npos)
            return std::string();
        return uri.substr(sip + 4, uri.find('@', sip) - sip - 4);
    }

    void challenge(const SipMessage& request) {
        std::string response = W4Test::responseHead(request, "SIP/2.0 401 Unauthorized", "slow");
        response += "WWW-Authenticate: Digest realm=\"slow\", nonce=\"n" + request.header("CSeq").substr(0, 8) +
                    "\", algorithm=MD5\nContent-Length: @\n\n";
        m_peer.send(request.fromPort, response);
    }

    // Answers a REGISTER as the registrar does, or challenges it.
    void reply(const SipMessage& request) {
        if (!m_challenges) {
            answer(request);
            return;
        }
        if (request.header("Authorization").empty()) {
            challenge(request);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_authorizedUsers.push_back(userOf(request.header("To")));
        }
        answer(request);
    }

    void answer(const SipMessage& request) {
        const std::string contact = request.header("Contact");
        std::string expires = request.parameter("Contact", "expires");
        if (expires.empty())
            expires = request.header("Expires");
        if (expires.empty())
            expires = "3600";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (contact == "*" || expires == "0") {
                if (contact == "*")
                    m_bindings.clear();
                else
                    m_bindings.erase(contactUri(contact));
                if (m_heldAnswered > 0)
                    ++m_removalsAfterFirst;
            } else if (!contact.empty()) {
                m_bindings[contactUri(contact)] = request.header("Call-ID");
            }
        }
        std::string response = W4Test::responseHead(request, "SIP/2.0 200 OK", "slow");
        if (!contact.empty() && contact != "*" && expires != "0")
            response += "Contact: <" + contactUri(contact) + ">;expires=" + expires + "\n";
        response += "Expires: " + expires + "\nContent-Length: @\n\n";
        m_peer.send(request.fromPort, response);
    }

    void run() {
        std::map<std::string, bool> seen; // branches
        struct Held {
            SipMessage request;
            std::chrono::steady_clock::time_point due;
        };
        std::map<std::string, Held> held; // by branch
        while (!m_stop) {
            for (auto at = held.begin(); at != held.end();) {
                if (!m_released && std::chrono::steady_clock::now() < at->second.due) {
                    ++at;
                    continue;
                }
                reply(at->second.request);
                at = held.erase(at);
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_heldAnswered;
            }
            SipMessage message;
            if (!m_peer.receive(message, std::chrono::milliseconds(20)) || message.method() != "REGISTER")
                continue;
            const std::string branch = message.parameter("Via", "branch");
            const bool again = seen.count(branch) != 0;
            seen[branch] = true;
            if (!again) {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_registers;
            }
            if (!again && m_registers <= m_held) {
                held[branch] = Held{message, std::chrono::steady_clock::now() + m_firstDelay};
                continue;
            }
            // Retransmissions of a held REGISTER wait with it.
            if (held.count(branch))
                continue;
            reply(message);
        }
    }

    RawSipPeer m_peer;
    std::chrono::milliseconds m_firstDelay;
    const unsigned m_held;
    const bool m_challenges;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_released{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_bindings; // Contact URI to Call-ID
    unsigned m_registers = 0;
    unsigned m_heldAnswered = 0;
    unsigned m_removalsAfterFirst = 0;
    std::vector<std::string> m_authorizedUsers;
};

std::string createPhone(CallService& service, const std::string& engine) {
    return FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
}

// The service's log lines at ERROR, and the ERROR "log" events sent.
std::vector<std::string> errors(CallService& service) {
    std::vector<std::string> found;
    std::istringstream log(service.logText());
    for (std::string line; std::getline(log, line);)
        if (line.find(" ERROR ") != std::string::npos)
            found.push_back(line);
    for (const std::string& event : service.events)
        if (event.find("\"log\"") != std::string::npos && event.find("ERROR") != std::string::npos)
            found.push_back(event);
    return found;
}

// Accounts old1, old2, ... (as many as the registrar holds REGISTERs) each
// deregistered while its REGISTER is unanswered, then eight new accounts,
// which need the room the old ones wait in. False when a step failed.
bool pushOutPendingDeregistrations(CallService& service, const std::string& phone, SlowRegistrar& registrar,
                                   unsigned old) {
    for (unsigned i = 1; i <= old; ++i) {
        const std::string account = service.account(phone, "old" + std::to_string(i), "secret", registrar.address(), "udp");
        EXPECT_EQ("true", service.post(account, "register")) << i;
        if (!W4Test::waitFor([&] { return registrar.registers() == i; }, std::chrono::seconds(10))) {
            ADD_FAILURE() << "REGISTER " << i << " never came";
            return false;
        }
        EXPECT_EQ("true", service.post(account, "deregister")) << i;
        EXPECT_TRUE(service.waitState(account, "unregistered")) << i;
    }
    bool registered = true;
    for (int i = 1; i <= 8; ++i) {
        const bool ok = !service.registeredAccount(phone, "new" + std::to_string(i), registrar.address()).empty();
        EXPECT_TRUE(ok) << i;
        registered = registered && ok;
    }
    return registered;
}

class BothEngines : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, BothEngines, testing::Values("pjsip", "counterpath"));

// What a slow registrar keeps.
class SlowRegistrarBindings : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, SlowRegistrarBindings, testing::Values("pjsip", "counterpath"));

class Quitting : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(BothEngines, Quitting, testing::Values("pjsip", "counterpath"));

} // namespace

// register, deregister while the REGISTER is unanswered, register again:
// the account reads "registered" and keeps a binding, also once the first
// REGISTER's late answer has come and its binding has been taken back. With
// the account's SIP port fixed, the second registration has the first's
// Contact: the first's late answer then binds that same Contact, and no
// un-REGISTER of the first may take it away.
TEST_P(BothEngines, RegisteredMeansBoundAfterADeregistrationCrossedASlowRegistrar) {
    for (const bool fixedPort : {false, true}) {
        SCOPED_TRACE(fixedPort ? "SIP port fixed" : "SIP port chosen");
        SlowRegistrar registrar(std::chrono::milliseconds(6500));
        ASSERT_TRUE(registrar.bound());
        CallService service;
        const std::string phone = createPhone(service, GetParam());
        const std::string more =
            fixedPort ? R"(,"sip":{"port":)" + std::to_string(W4Test::freePort()) + "}" : std::string();
        const std::string account = service.account(phone, "alice", "secret", registrar.address(), "udp", more);
        ASSERT_EQ("true", service.post(account, "register"));
        ASSERT_TRUE(W4Test::waitFor([&] { return registrar.registers() == 1; }, std::chrono::seconds(10)));
        EXPECT_EQ("true", service.post(account, "deregister"));
        EXPECT_TRUE(service.waitState(account, "unregistered"));
        ASSERT_EQ("true", service.post(account, "register"));
        ASSERT_TRUE(service.waitState(account, "registered"));
        // The late answer to the first REGISTER, and what follows it.
        ASSERT_TRUE(W4Test::waitFor([&] { return registrar.firstAnswered(); }, std::chrono::seconds(15)));
        W4Test::waitFor([&] { return registrar.removalsAfterFirst() > 0; }, std::chrono::seconds(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(R"("registered")", service.get(account, "state"));
        EXPECT_FALSE(registrar.bindings().empty());
        // The un-REGISTER waited for the REGISTER: it never found it busy
        // (with the port fixed, none is sent).
        if (!fixedPort) {
            EXPECT_EQ(std::string::npos, service.logText().find("busy")) << service.logText();
        }
        // Quitting takes back what is bound.
        EXPECT_EQ(0, service.stop());
        EXPECT_TRUE(registrar.bindings().empty());
    }
}

// The caller's CANCEL while the call rings: a missed call, with no error.
TEST_P(BothEngines, TheCallersCancelWhileRingingIsAMissedCall) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    for (int round = 0; round < 2; ++round) {
        Dialog dialog;
        ASSERT_TRUE(rig.call(dialog, false));
        EXPECT_TRUE(rig.service.inState(dialog.call, "ringing"));
        rig.cancel(dialog);
        const std::string final = rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), dialog.callId);
        EXPECT_EQ(487, RawPeer::code(final));
        if (!final.empty())
            rig.acknowledgeRefusal(dialog, final);
        EXPECT_TRUE(rig.service.inState(dialog.call, "missed")) << rig.service.get(dialog.call, "state");
        EXPECT_EQ("null", rig.service.get(dialog.call, "error"));
    }
    EXPECT_EQ(std::vector<std::string>{}, errors(rig.service));
    EXPECT_EQ(0, rig.service.stop());
}

// "accept" crossing the caller's CANCEL, and "accept" after the client's
// own "decline": the call ends as it ended on the wire (487: missed; 603:
// finished, as a declined call), never "failed", and nothing is logged as
// an error.
TEST_P(BothEngines, AcceptCrossingTheCallersCancelOrTheClientsDeclineEndsAsOnTheWire) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    struct Round {
        const char* first; // "cancel" (the caller) or "decline" (the client)
        int delayMs;       // before "accept"
    };
    const Round rounds[] = {{"cancel", 0}, {"cancel", 5}, {"cancel", 30}, {"cancel", 150},
                            {"decline", 0}, {"decline", 30}, {"decline", 150}};
    for (const Round& round : rounds) {
        const std::string name = std::string(round.first) + " then accept after " + std::to_string(round.delayMs) + " ms";
        Dialog dialog;
        ASSERT_TRUE(rig.call(dialog, false)) << name;
        const bool cancel = std::string(round.first) == "cancel";
        if (cancel)
            rig.cancel(dialog);
        else
            EXPECT_EQ("true", rig.service.post(dialog.call, "decline")) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(round.delayMs));
        const std::string accepted = rig.service.post(dialog.call, "accept");
        const std::string final = rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), dialog.callId);
        const int code = RawPeer::code(final);
        if (code >= 300)
            rig.acknowledgeRefusal(dialog, final);
        if (code == 200) {
            // The answer went out first: an ordinary call, hung up here.
            rig.acknowledge(dialog, final);
            ASSERT_TRUE(rig.service.inState(dialog.call, "accepted")) << name;
            EXPECT_EQ("true", rig.service.post(dialog.call, "hangup")) << name;
            EXPECT_TRUE(rig.peer.waitRequest("BYE", std::chrono::seconds(8))) << name;
            EXPECT_TRUE(rig.service.inState(dialog.call, "finished")) << name;
            continue;
        }
        EXPECT_EQ(cancel ? 487 : 603, code) << name << ": " << final;
        const std::string end = code == 487 ? "missed" : "finished";
        EXPECT_TRUE(rig.service.inState(dialog.call, end))
            << name << " (accept: " << accepted << "): " << rig.service.get(dialog.call, "state") << " "
            << rig.service.get(dialog.call, "error");
        EXPECT_EQ("null", rig.service.get(dialog.call, "error")) << name;
        // One end, told once.
        const std::vector<std::string> states = rig.service.statesOf(dialog.call);
        const auto ends = std::count_if(states.begin(), states.end(), [](const std::string& state) {
            return state == "finished" || state == "missed" || state == "failed";
        });
        EXPECT_EQ(1, ends) << name << ": " << testing::PrintToString(states);
    }
    EXPECT_EQ(std::vector<std::string>{}, errors(rig.service));
    EXPECT_EQ(0, rig.service.stop());
}

// The client stops its heartbeat while a call is answered, or ringing: the
// account is deregistered with force and its call ends as the client's own
// end would end it, on the wire and for the client: an answered call gets
// its BYE, a ringing one is declined (603); both read "finished", with no
// error, and nothing is logged as an error.
TEST_P(BothEngines, AMissedHeartbeatEndsTheAccountsCallAsTheClientsEndWould) {
    for (const bool accept : {true, false}) {
        const std::string name = accept ? "an answered call" : "a ringing call";
        Rig rig({{"W4_TEST_HEARTBEAT_MS", "3000"}}, GetParam());
        ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
        ASSERT_FALSE(rig.account.empty());
        // A heartbeat on each side of the call's setup: the account goes at
        // the second check after the call is set up.
        ASSERT_EQ("true", rig.service.post(rig.account, "heartbeat")) << name;
        Dialog dialog;
        ASSERT_TRUE(rig.call(dialog, accept)) << name;
        ASSERT_EQ("true", rig.service.post(rig.account, "heartbeat")) << name;
        EXPECT_TRUE(rig.service.inState(rig.account, "unregistered")) << name;
        if (accept) {
            EXPECT_TRUE(rig.peer.waitRequest("BYE", std::chrono::seconds(10))) << name;
        } else {
            const std::string final = rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), dialog.callId);
            EXPECT_EQ(603, RawPeer::code(final)) << name << ": " << final;
            if (!final.empty())
                rig.acknowledgeRefusal(dialog, final);
        }
        EXPECT_TRUE(rig.service.inState(dialog.call, "finished"))
            << name << ": " << rig.service.get(dialog.call, "state");
        EXPECT_EQ("null", rig.service.get(dialog.call, "error")) << name;
        EXPECT_EQ(std::vector<std::string>{}, errors(rig.service)) << name;
        EXPECT_EQ(0, rig.service.stop()) << name;
    }
}

// A call's duration: 0 while it rings, the seconds since it was accepted
// while it lasts, and that length, frozen, once it has ended.
TEST_P(BothEngines, DurationCountsFromTheAnswerAndFreezesAtTheEnd) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    Dialog dialog;
    ASSERT_TRUE(rig.call(dialog, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ("0", rig.service.get(dialog.call, "duration"));
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
    const std::string ok = rig.peer.finalResponse(1, "INVITE");
    ASSERT_EQ(200, RawPeer::code(ok));
    rig.acknowledge(dialog, ok);
    ASSERT_TRUE(rig.service.inState(dialog.call, "accepted"));
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - answered).count();
    };
    EXPECT_LE(std::stoi(rig.service.get(dialog.call, "duration")), since());
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const int lasting = std::stoi(rig.service.get(dialog.call, "duration"));
    EXPECT_GE(lasting, 2);
    EXPECT_LE(lasting, since());
    EXPECT_EQ("true", rig.service.post(dialog.call, "hangup"));
    ASSERT_TRUE(rig.service.inState(dialog.call, "finished"));
    const int length = std::stoi(rig.service.get(dialog.call, "duration"));
    EXPECT_GE(length, lasting);
    EXPECT_LE(length, since());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(std::to_string(length), rig.service.get(dialog.call, "duration"));
    EXPECT_EQ(0, rig.service.stop());
}

// The caller hangs up: the call's duration is its length, also once the
// engine has freed what it kept of the call.
TEST_P(BothEngines, DurationFreezesWhenTheCallerHangsUp) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    Dialog dialog;
    ASSERT_TRUE(rig.call(dialog));
    ASSERT_TRUE(W4Test::waitFor([&] { return std::stoi(rig.service.get(dialog.call, "duration")) >= 2; },
                                std::chrono::seconds(10)));
    rig.peer.send(rig.inDialog(dialog, "BYE"));
    ASSERT_EQ(200, RawPeer::code(rig.peer.finalResponse(dialog.cseq, "BYE")));
    ASSERT_TRUE(rig.service.inState(dialog.call, "finished"));
    const int length = std::stoi(rig.service.get(dialog.call, "duration"));
    EXPECT_GE(length, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(std::to_string(length), rig.service.get(dialog.call, "duration"));
    EXPECT_EQ(0, rig.service.stop());
}

// A codec at priority 0 is not used: an offer of only that codec is
// refused with 488, and the client sees no call.
TEST_P(BothEngines, PriorityZeroRefusesAnOfferOfOnlyThatCodec) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    std::smatch pcmu;
    const std::string codecs = rig.service.get(rig.phone, "codecs");
    ASSERT_TRUE(std::regex_search(codecs, pcmu, std::regex(R"re("name":"(PCMU[^"]*)")re"))) << codecs;
    ASSERT_EQ("true", rig.service.post(rig.phone, "setCodecPriority",
                                       R"({"name":")" + pcmu[1].str() + R"(","priority":0})"));
    // The SDK hands the priorities to its SIP helper and returns: a call
    // offered before the helper took them would be offered to the old ones.
    // The helper logs each list it applies.
    if (GetParam() == std::string("counterpath")) {
        ASSERT_TRUE(W4Test::waitFor(
            [&] {
                return std::regex_search(rig.service.logText(),
                                         std::regex(R"(codec priorities: [^\n]*PCMU[^,\n]*=0(,|\n|$))"));
            },
            std::chrono::seconds(10)))
            << rig.service.logText();
    }
    Dialog dialog;
    rig.offer(dialog, rig.sdp());
    EXPECT_EQ(488, RawPeer::code(rig.peer.finalResponse(1, "INVITE")));
    EXPECT_EQ("<no event>", rig.service.waitEvent(R"("name":"incomingCall")", std::chrono::seconds(1)));
    EXPECT_EQ(0, rig.service.stop());
}

// An account whose SIP port is in use: registering it fails, and its error
// names the port, the protocol and the cause, the same words on both
// engines; a range with every port in use names the range.
TEST_P(BothEngines, ASipPortInUseIsNamedWithItsCause) {
    // pjsua binds the any-address: so does the test.
    int taken[2];
    uint16_t ports[2] = {0, 0};
    // Two neighbouring ports, for the range.
    for (int attempt = 0; attempt < 50 && ports[1] == 0; ++attempt) {
        taken[0] = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ASSERT_EQ(0, ::bind(taken[0], reinterpret_cast<sockaddr*>(&address), sizeof address));
        socklen_t length = sizeof address;
        ::getsockname(taken[0], reinterpret_cast<sockaddr*>(&address), &length);
        ports[0] = ntohs(address.sin_port);
        taken[1] = ::socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_port = htons(static_cast<uint16_t>(ports[0] + 1));
        if (ports[0] < 65535 && ::bind(taken[1], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ports[1] = ports[0] + 1;
        } else {
            ::close(taken[0]);
            ::close(taken[1]);
        }
    }
    ASSERT_NE(0, ports[1]);
    const std::string first = std::to_string(ports[0]);
    const struct {
        unsigned range;
        std::string details;
    } cases[] = {
        {1, "SIP port " + first + " (UDP) could not be opened: Address already in use"},
        {2, "no SIP port from " + first + " to " + std::to_string(ports[1]) +
                " (UDP) could be opened: Address already in use"},
    };
    CallService service;
    const std::string phone = createPhone(service, GetParam());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const std::string account =
            service.account(phone, "alice" + std::to_string(c.range), "secret", "127.0.0.1", "udp",
                            R"(,"sip":{"port":)" + first + R"(,"range":)" + std::to_string(c.range) + "}");
        ASSERT_FALSE(account.empty());
        service.post(account, "register");
        EXPECT_TRUE(service.inState(account, "unregistered"));
        std::string error;
        EXPECT_TRUE(W4Test::waitFor([&] {
            error = service.get(account, "error");
            return error.find("could") != std::string::npos;
        })) << error;
        EXPECT_NE(std::string::npos, error.find(R"("details":")" + c.details + "\"")) << error;
    }
    EXPECT_EQ(0, service.stop());
    ::close(taken[0]);
    ::close(taken[1]);
}

// A TLS transport does not listen: a TCP listener of another program on a
// TLS account's port takes nothing from it. The account connects out to its
// registrar (here a port that refuses) on both engines, and its error is the
// registrar's, never a SIP port that could not be opened.
TEST_P(BothEngines, ATlsAccountIgnoresAListenerOnItsPort) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 4));
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // A loopback port nothing listens on, for the registrar.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in refusing{};
    refusing.sin_family = AF_INET;
    refusing.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(closed, reinterpret_cast<sockaddr*>(&refusing), sizeof refusing));
    length = sizeof refusing;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&refusing), &length);
    const std::string registrar = "127.0.0.1:" + std::to_string(ntohs(refusing.sin_port));

    CallService service;
    const std::string phone = createPhone(service, GetParam());
    const std::string account = service.account(phone, "alice", "secret", registrar, "tls",
                                                R"(,"sip":{"port":)" + port + R"(,"range":1})");
    ASSERT_FALSE(account.empty());
    service.post(account, "register");
    std::string error;
    EXPECT_TRUE(W4Test::waitFor([&] {
        error = service.get(account, "error");
        return error != "null" && !error.empty();
    })) << error;
    EXPECT_EQ(std::string::npos, error.find("could not be opened")) << error;
    EXPECT_NE(std::string::npos, error.find("Connection refused")) << error;
    EXPECT_EQ(0, service.stop());
    ::close(closed);
    ::close(listener);
}

// A remote party's REFER inside an answered call, and its SUBSCRIBE to the
// account, are declined with 603 on both engines; the call goes on, and
// the caller ends it as usual.
TEST_P(BothEngines, ATransferOrASubscriptionOfARemotePartyIsDeclined) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    // kamailio answers a SUBSCRIBE itself: it goes to the account's own
    // port, which its binding names (kamailio's log may show it a little
    // after its answer).
    std::vector<std::string> contacts;
    ASSERT_TRUE(W4Test::waitFor([&] {
        contacts = rig.kamailio.bindings("alice");
        return !contacts.empty();
    })) << rig.kamailio.log();
    std::smatch port;
    ASSERT_TRUE(std::regex_search(contacts.front(), port, std::regex(R"(@127\.0\.0\.1:(\d+))"))) << contacts.front();
    const unsigned sipPort = std::stoul(port[1]);
    Dialog dialog;
    ASSERT_TRUE(rig.call(dialog));

    rig.peer.send(rig.inDialog(dialog, "REFER",
                               "Refer-To: <sip:carol@127.0.0.1:9>\r\nReferred-By: <sip:raw@127.0.0.1>\r\n"));
    const std::string refer = rig.peer.finalResponse(dialog.cseq, "REFER");
    EXPECT_EQ(603, RawPeer::code(refer)) << refer;

    RawSipPeer watcher;
    ASSERT_TRUE(watcher.bound());
    ASSERT_TRUE(watcher.send(sipPort, "SUBSCRIBE sip:alice@127.0.0.1:" + std::to_string(sipPort) + " SIP/2.0\n"
                                      "Via: SIP/2.0/UDP " + watcher.address() + ";branch=z9hG4bK-sub1;rport\n"
                                      "Max-Forwards: 70\nFrom: <sip:watcher@" + watcher.address() + ">;tag=w1\n"
                                      "To: <sip:alice@127.0.0.1>\nCall-ID: watcher-1@127.0.0.1\nCSeq: 1 SUBSCRIBE\n"
                                      "Contact: <sip:watcher@" + watcher.address() + ">\nEvent: presence\n"
                                      "Expires: 60\nAccept: application/pidf+xml\nContent-Length: 0\n\n"));
    EXPECT_EQ(603, watcher.finalAnswer("1 SUBSCRIBE", std::chrono::seconds(10)));
    SipMessage notify;
    EXPECT_FALSE(watcher.waitFor(notify, std::chrono::milliseconds(500),
                                 [](const SipMessage& m) { return m.method() == "NOTIFY"; }))
        << notify.text;

    EXPECT_EQ(R"("accepted")", rig.service.get(dialog.call, "state"));
    rig.peer.send(rig.inDialog(dialog, "BYE"));
    EXPECT_EQ(200, RawPeer::code(rig.peer.finalResponse(dialog.cseq, "BYE")));
    EXPECT_TRUE(rig.service.inState(dialog.call, "finished"));
    EXPECT_EQ(0, rig.service.stop());
}

// An account whose RTP range holds two pairs of ports: every call of a row
// answers with its media in that range, also the third, for which pjsua
// alone would take the pair after it.
TEST_P(BothEngines, CallsInARowKeepTheirMediaInTheAccountsRtpRange) {
    // The range and the pairs after it are free: pjsua alone would bind them.
    const unsigned first = W4Test::freeLoopbackPortBlock(8);
    ASSERT_NE(0u, first);
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    ASSERT_EQ("true", rig.service.post(rig.account, "deregister"));
    ASSERT_TRUE(rig.service.waitState(rig.account, "unregistered"));
    rig.account = rig.service.account(rig.phone, "alice", "secret", rig.kamailio.address(), "udp",
                                      R"(,"rtp":{"port":)" + std::to_string(first) + R"(,"range":4})");
    ASSERT_EQ("true", rig.service.post(rig.account, "register"));
    ASSERT_TRUE(rig.service.waitState(rig.account, "registered")) << rig.kamailio.log();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("call " + std::to_string(round));
        Dialog dialog;
        rig.offer(dialog, rig.sdp());
        dialog.call = rig.service.incomingCall(rig.account);
        ASSERT_FALSE(dialog.call.empty());
        ASSERT_EQ("true", rig.service.post(dialog.call, "accept"));
        const std::string ok = rig.peer.finalResponse(1, "INVITE", std::chrono::seconds(10), dialog.callId);
        ASSERT_EQ(200, RawPeer::code(ok)) << ok;
        rig.acknowledge(dialog, ok);
        std::smatch media;
        ASSERT_TRUE(std::regex_search(ok, media, std::regex(R"(m=audio (\d+) )"))) << ok;
        const unsigned port = std::stoul(media[1]);
        EXPECT_GE(port, first) << ok;
        EXPECT_LT(port, first + 4) << ok;
        ASSERT_TRUE(rig.service.inState(dialog.call, "accepted"));
        rig.peer.send(rig.inDialog(dialog, "BYE"));
        EXPECT_EQ(200, RawPeer::code(rig.peer.finalResponse(dialog.cseq, "BYE")));
        ASSERT_TRUE(rig.service.inState(dialog.call, "finished"));
    }
    EXPECT_EQ(0, rig.service.stop());
}

// Eight accounts registered at kamailio: a ninth one's "register" answers
// false, and the account reads "unregistered".
TEST_P(BothEngines, ANinthAccountIsRefused) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    for (int i = 1; i <= 7; ++i)
        EXPECT_FALSE(rig.service.registeredAccount(rig.phone, "user" + std::to_string(i), rig.kamailio.address())
                         .empty())
            << i;
    const std::string ninth = FakeEngineService::unquoted(rig.service.post(
        rig.phone, "account",
        R"({"username":"user8","password":"secret","domain":")" + rig.kamailio.address() + R"(","protocol":"udp"})"));
    EXPECT_EQ("false", rig.service.post(ninth, "register"));
    EXPECT_EQ(R"("unregistered")", rig.service.get(ninth, "state"));
    // The same words on both engines, naming the limit.
    EXPECT_EQ(R"({"details":"at most 8 accounts are registered at a time","what":"Account creation is failed"})",
              rig.service.get(ninth, "error"));
    EXPECT_EQ(0, rig.service.stop());
}

// A mistyped protocol is refused when the account is made, naming it, and
// nothing reaches the registrar: no REGISTER over another transport, least
// of all the digest login in the clear.
TEST_P(BothEngines, AMistypedProtocolIsRefusedByNameAndNothingReachesTheRegistrar) {
    RawSipPeer registrar;
    ASSERT_TRUE(registrar.bound());
    CallService service;
    const std::string phone = createPhone(service, GetParam());
    ASSERT_EQ(0u, phone.find("phone-")) << phone;
    for (const std::string protocol : {"tsl", "tls ", "ssl", "sctp", "", "ws", "UDP2"}) {
        const std::string account = service.account(phone, "alice", "secret", registrar.address(), protocol);
        EXPECT_EQ("null", account) << protocol;
        EXPECT_EQ(R"({"details":"protocol \")" + protocol +
                      R"(\" is not udp, tcp or tls","what":"Transport is not created"})",
                  service.get(phone, "error"))
            << protocol;
        // Were it made, its registration must still send nothing.
        if (account != "null" && !account.empty())
            service.post(account, "register");
    }
    SipMessage message;
    EXPECT_FALSE(registrar.receive(message, std::chrono::seconds(3))) << message.text;
    // A protocol of the right name still works on the same phone.
    const std::string account = service.account(phone, "alice", "secret", registrar.address(), "udp");
    EXPECT_EQ(0u, account.find("account-")) << account;
    EXPECT_EQ(0, service.stop());
}

// IPv6 registrars are not supported (the transports are IPv4 only): an IPv6
// address as the domain or the proxy is refused when the account is made,
// with an error that says so, even where the domain is allowed.
TEST_P(BothEngines, AnIPv6RegistrarIsRefusedWhenTheAccountIsMade) {
    CallService service("", {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1,[::1],::1"}});
    const std::string phone = createPhone(service, GetParam());
    ASSERT_EQ(0u, phone.find("phone-")) << phone;
    const std::string domainError =
        R"({"details":"domain is an IPv6 address: IPv6 registrars are not supported","what":"Failure"})";
    const std::string proxyError =
        R"({"details":"proxy is an IPv6 address: IPv6 registrars and proxies are not supported","what":"Failure"})";
    struct Case {
        std::string domain, protocol, more, error;
    };
    const Case cases[] = {
        {"[::1]:5060", "udp", "", domainError},
        {"[::1]:5060", "tcp", "", domainError},
        {"[::1]", "tls", "", domainError},
        {"::1", "udp", "", domainError},
        {"127.0.0.1:5060", "udp", R"(,"proxy":"[::1]:5060")", proxyError},
    };
    for (const Case& c : cases) {
        const std::string account = service.account(phone, "alice", "secret", c.domain, c.protocol, c.more);
        EXPECT_EQ("null", account) << c.domain << " " << c.protocol << c.more;
        EXPECT_EQ(c.error, service.get(phone, "error")) << c.domain << " " << c.protocol << c.more;
    }
    EXPECT_EQ(0, service.stop());
}

// The service quits while the account's REGISTER is unanswered. An answer
// that comes within the phone's end is taken back at once (also one that
// comes after the part of the end that awaits only it, when pjsua itself
// would still take it in but nobody would take it back); one that never
// comes is given up; the whole end stays within the 3 s a closed input is
// given.
TEST_P(Quitting, WhileARegisterIsUnansweredLeavesNoBindingAndIsBounded) {
    struct Case {
        int answerMs; // after the REGISTER arrives
        bool answered;
    };
    const Case cases[] = {{450, true}, {1200, true}, {60000, false}};
    for (const Case& c : cases) {
        const std::string name = "answered after " + std::to_string(c.answerMs) + " ms";
        SlowRegistrar registrar(std::chrono::milliseconds(c.answerMs));
        ASSERT_TRUE(registrar.bound());
        CallService service;
        const std::string phone = createPhone(service, GetParam());
        const std::string account = service.account(phone, "alice", "secret", registrar.address(), "udp");
        ASSERT_EQ("true", service.post(account, "register")) << name;
        ASSERT_TRUE(W4Test::waitFor([&] { return registrar.registers() == 1; }, std::chrono::seconds(10))) << name;
        const auto quitting = std::chrono::steady_clock::now();
        EXPECT_EQ(0, service.stop()) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - quitting, std::chrono::milliseconds(3000)) << name;
        EXPECT_EQ(c.answered, registrar.firstAnswered()) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(std::vector<std::string>{}, registrar.bindings()) << name;
    }
}

// A registered account at a registrar that challenges every request and
// answers each 300 ms late: at the end its un-REGISTER is challenged and
// sent again with credentials, and the end awaits both answers, so the
// registrar keeps no binding.
TEST_P(Quitting, AnUnregisterThatIsChallengedIsAwaited) {
    SlowRegistrar registrar(std::chrono::milliseconds(300), 1000, true);
    ASSERT_TRUE(registrar.bound());
    CallService service;
    const std::string phone = createPhone(service, GetParam());
    ASSERT_FALSE(service.registeredAccount(phone, "alice", registrar.address()).empty());
    ASSERT_EQ(1u, registrar.bindings().size());
    const auto quitting = std::chrono::steady_clock::now();
    EXPECT_EQ(0, service.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - quitting, std::chrono::milliseconds(3000));
    EXPECT_EQ(std::vector<std::string>{}, registrar.bindings());
    EXPECT_EQ((std::vector<std::string>{"alice", "alice"}), registrar.authorizedUsers());
}

// Two accounts of the same user over TCP, where pjsua's Contact names the
// phone's instance and a registration id (kamailio then keeps bindings by
// them rather than by Contact): taking back the first one's binding leaves
// the second one's, and a call still reaches it.
TEST_P(BothEngines, DeregisteringOneOfTwoAccountsOfAUserOverTcpKeepsTheOthersBinding) {
    Rig rig({}, GetParam());
    ASSERT_TRUE(rig.kamailio.started) << rig.kamailio.log();
    ASSERT_FALSE(rig.account.empty());
    ASSERT_EQ("true", rig.service.post(rig.account, "deregister"));
    ASSERT_TRUE(rig.service.waitState(rig.account, "unregistered"));
    const std::string first = rig.service.account(rig.phone, "alice", "one", rig.kamailio.address(), "tcp");
    const std::string second = rig.service.account(rig.phone, "alice", "two", rig.kamailio.address(), "tcp");
    for (const std::string& account : {first, second}) {
        ASSERT_EQ("true", rig.service.post(account, "register"));
        ASSERT_TRUE(rig.service.waitState(account, "registered")) << rig.kamailio.log();
    }
    ASSERT_EQ("true", rig.service.post(first, "deregister"));
    ASSERT_TRUE(rig.service.waitState(first, "unregistered"));
    EXPECT_EQ(R"("registered")", rig.service.get(second, "state"));
    Dialog dialog;
    rig.offer(dialog, rig.sdp());
    EXPECT_FALSE(rig.service.incomingCall(second).empty()) << rig.kamailio.log();
    EXPECT_EQ(0, rig.service.stop());
}

// Two accounts deregistered while their REGISTERs are unanswered, then
// eight new accounts, which need the room the two were waiting in: once
// the two REGISTERs are answered 200, their bindings are taken back, and
// the registrar keeps the eight new ones only.
TEST_P(SlowRegistrarBindings, PendingDeregistrationsPushedOutByNewAccountsLeaveNoBinding) {
    SlowRegistrar registrar(std::chrono::seconds(60), 2);
    ASSERT_TRUE(registrar.bound());
    CallService service;
    const std::string phone = createPhone(service, GetParam());
    ASSERT_TRUE(pushOutPendingDeregistrations(service, phone, registrar, 2));
    const auto oldBound = [&] {
        for (const std::string& contact : registrar.bindings())
            if (contact.find("sip:old") == 0)
                return true;
        return false;
    };
    registrar.release();
    ASSERT_TRUE(W4Test::waitFor([&] { return registrar.heldAnswered(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(W4Test::waitFor([&] { return !oldBound(); }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(oldBound());
    EXPECT_EQ(8u, registrar.bindings().size());
    EXPECT_EQ(std::vector<std::string>{}, errors(service));
    EXPECT_EQ(0, service.stop());
    EXPECT_EQ(std::vector<std::string>{}, registrar.bindings());
}

// The same at a registrar that challenges, which answers the two REGISTERs
// 401 once the new accounts have pushed their accounts out, while the
// service runs or as it ends: no binding was made, and the registrations
// kept on their own do not answer the challenge, so no REGISTER with
// credentials leaves for an account the client deleted.
TEST_P(SlowRegistrarBindings, AChallengeToAPushedOutRegistrationIsNotAnswered) {
    for (const bool atTheEnd : {false, true}) {
        SCOPED_TRACE(atTheEnd ? "answered as the service ends" : "answered while the service runs");
        SlowRegistrar registrar(std::chrono::seconds(60), 2, true);
        ASSERT_TRUE(registrar.bound());
        CallService service;
        const std::string phone = createPhone(service, GetParam());
        ASSERT_TRUE(pushOutPendingDeregistrations(service, phone, registrar, 2));
        const auto oldAuthorized = [&] {
            std::vector<std::string> old;
            for (const std::string& user : registrar.authorizedUsers())
                if (user.find("old") == 0)
                    old.push_back(user);
            return old;
        };
        registrar.release();
        if (atTheEnd) {
            EXPECT_EQ(0, service.stop());
            EXPECT_TRUE(W4Test::waitFor([&] { return registrar.heldAnswered(); }, std::chrono::seconds(10)));
        } else {
            ASSERT_TRUE(W4Test::waitFor([&] { return registrar.heldAnswered(); }, std::chrono::seconds(10)));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(8u, registrar.bindings().size());
            EXPECT_EQ(std::vector<std::string>{}, errors(service));
            EXPECT_EQ(0, service.stop());
        }
        EXPECT_EQ(std::vector<std::string>{}, oldAuthorized());
        EXPECT_EQ(std::vector<std::string>{}, registrar.bindings());
    }
}

// Accounts deregistered while their REGISTERs are unanswered hold, on the
// pjsip engine, SIP transports of their own until those REGISTERs are
// answered: seven of them fill every transport the accounts may have, or
// one does with six registered accounts once it has made room for another
// (it is then kept on its own) and the accounts that shared its transport
// went. A new account that fits none of them (its own SIP port, or another
// protocol) still gets a transport of its own: a waiting registration gives
// its transport up for it.
TEST_P(SlowRegistrarBindings, AnAccountThatFitsNoHeldTransportGetsOneWhileRegistrationsWait) {
    struct Case {
        int waiting;
        int registered;
    };
    for (const Case c : {Case{7, 0}, Case{1, 7}}) {
        SCOPED_TRACE(std::to_string(c.waiting) + " waiting, " + std::to_string(c.registered) + " registered");
        SlowRegistrar registrar(std::chrono::seconds(60), static_cast<unsigned>(c.waiting));
        ASSERT_TRUE(registrar.bound());
        CallService service;
        const std::string phone = createPhone(service, GetParam());
        for (int i = 1; i <= c.waiting; ++i) {
            const std::string old =
                service.account(phone, "old" + std::to_string(i), "secret", registrar.address(), "udp");
            ASSERT_EQ("true", service.post(old, "register")) << i;
            ASSERT_TRUE(W4Test::waitFor([&] { return registrar.registers() == static_cast<unsigned>(i); },
                                        std::chrono::seconds(10)));
            EXPECT_EQ("true", service.post(old, "deregister")) << i;
            EXPECT_TRUE(service.waitState(old, "unregistered")) << i;
        }
        std::vector<std::string> registered;
        for (int i = 1; i <= c.registered; ++i) {
            registered.push_back(service.registeredAccount(phone, "new" + std::to_string(i), registrar.address()));
            EXPECT_FALSE(registered.back().empty()) << i;
        }
        if (c.registered > 0) {
            // The last one shares the waiting account's transport; the next
            // needs the waiting account's place, and shares it too. Both go.
            registered.push_back(service.registeredAccount(phone, "shares", registrar.address()));
            EXPECT_FALSE(registered.back().empty());
            for (int i = 0; i < 2; ++i) {
                const std::string account = registered[registered.size() - 1 - i];
                EXPECT_EQ("true", service.post(account, "deregister"));
                EXPECT_TRUE(service.waitState(account, "unregistered"));
            }
        }
        const std::string ownPort = R"(,"sip":{"port":)" + std::to_string(W4Test::freePort()) + R"(,"range":1})";
        const std::string fresh = service.account(phone, "fresh", "secret", registrar.address(), "udp", ownPort);
        EXPECT_EQ("true", service.post(fresh, "register"));
        EXPECT_TRUE(service.waitState(fresh, "registered"));
        EXPECT_EQ("null", service.get(fresh, "error"));
        EXPECT_EQ(std::vector<std::string>{}, errors(service));
        if (c.registered == 0) {
            // Over TCP the slow registrar refuses the connection: the
            // registration fails (at once or later), but not for want of a
            // transport.
            const std::string tcp = service.account(phone, "tcp", "secret", registrar.address(), "tcp");
            service.post(tcp, "register");
            EXPECT_TRUE(
                W4Test::waitFor([&] { return service.get(tcp, "error") != "null"; }, std::chrono::seconds(20)));
            EXPECT_EQ(std::string::npos, service.get(tcp, "error").find("Transport is not created"))
                << service.get(tcp, "error");
        }
        registrar.release();
        EXPECT_TRUE(W4Test::waitFor([&] { return registrar.heldAnswered(); }, std::chrono::seconds(10)));
        EXPECT_EQ(0, service.stop());
    }
}

// An account deregistered while its REGISTER at one registrar is unanswered,
// then a new account of the same user and SIP port at another registrar (on
// the pjsip engine over the same UDP transport, so with the same Contact):
// the first
// registrar's late 200 is taken back there, and the second registrar keeps
// the new account's binding.
TEST_P(SlowRegistrarBindings, ALateAnswerIsTakenBackWhenItsUserRegistersElsewhere) {
    SlowRegistrar first(std::chrono::seconds(60));
    SlowRegistrar second(std::chrono::milliseconds(0), 0);
    ASSERT_TRUE(first.bound());
    ASSERT_TRUE(second.bound());
    CallService service;
    const std::string phone = createPhone(service, GetParam());
    const std::string port = R"(,"sip":{"port":)" + std::to_string(W4Test::freePort()) + R"(,"range":1})";
    const std::string old = service.account(phone, "alice", "secret", first.address(), "udp", port);
    ASSERT_EQ("true", service.post(old, "register"));
    ASSERT_TRUE(W4Test::waitFor([&] { return first.registers() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ("true", service.post(old, "deregister"));
    EXPECT_TRUE(service.waitState(old, "unregistered"));
    const std::string fresh = service.account(phone, "alice", "secret", second.address(), "udp", port);
    EXPECT_EQ("true", service.post(fresh, "register"));
    EXPECT_TRUE(service.waitState(fresh, "registered"));
    first.release();
    ASSERT_TRUE(W4Test::waitFor([&] { return first.heldAnswered(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(W4Test::waitFor([&] { return first.bindings().empty(); }, std::chrono::seconds(5)))
        << first.bindings().front();
    EXPECT_EQ(1u, second.bindings().size());
    EXPECT_EQ(0, service.stop());
}

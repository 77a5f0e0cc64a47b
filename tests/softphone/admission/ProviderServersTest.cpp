// A provider's every server may ring the phone, on either engine: a
// registrar name with two addresses (two servers sharing their
// registrations) rings it from the address the phone did not register with
// too, while any other address (or the second server's address with another
// port) still gets 403 without a transaction. And an incoming call goes to
// the account of the provider it comes from: two accounts of one user name
// on two registrars each take their own registrar's calls.
//
// The names live in a hosts file of the test's own, mounted over /etc/hosts
// in a network and mount namespace of the test's copy, where every loopback
// address is the test's: nothing leaves the host.
#include "W4AdmissionRig.h"
#include "W4AnsweringSipPeer.h"
#include "W4HostsWorld.h"

#include <gtest/gtest.h>

#include <cstdlib>

using Admission::RawSender;
using W4Test::AnsweringSipPeer;
using W4Test::CallService;
using W4Test::FakeEngineService;

namespace {

using namespace std::chrono_literals;

const char* const ProviderWorldVariable = "W4_TEST_PROVIDER_WORLD";
const char* const Name = "pbx.talvo.test";
// The name's two servers: the phone registers with the first.
const char* const FirstServer = "127.0.0.2";
const char* const SecondServer = "127.0.0.3";
const char* const Stranger = "127.0.0.4";

// Runs the current test again with the name's addresses in its own hosts
// file, in a network namespace of its own; true in that copy.
bool inProviderWorld() {
    return W4Test::inHostsWorld(ProviderWorldVariable, std::string(FirstServer) + " " + Name + "\n" + SecondServer + " " +
                                        Name + "\n");
}

std::string phoneOf(CallService& service, const std::string& engine) {
    return FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
}

// The service's UDP port, from the Contact of the first REGISTER the
// registrar received; 0 when none came.
unsigned servicePortOf(const AnsweringSipPeer& registrar, const std::string& user = "alice") {
    const auto registers = registrar.requests("REGISTER");
    std::smatch port;
    const std::string contact = registers.empty() ? std::string() : registers.front().message.header("Contact");
    return std::regex_search(contact, port, std::regex("<sip:" + user + R"(@[0-9.]+:(\d+))")) ? std::stoul(port[1])
                                                                                           : 0;
}

class ProviderServers : public testing::TestWithParam<std::string> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, ProviderServers, testing::Values("pjsip", "counterpath"), Admission::engineName);

// Registered with the name's first server, the phone rings for an INVITE
// from the second one (from the port it registers at); the same INVITE
// from another address, or from the second server's address with another
// port, is answered 403 and nothing else.
TEST_P(ProviderServers, SecondAddressOfTheRegistrarsNameRings) {
    if (!inProviderWorld())
        return;
    AnsweringSipPeer registrar(FirstServer);
    ASSERT_TRUE(registrar.ok);
    const std::string port = registrar.address().substr(registrar.address().rfind(':') + 1);
    const unsigned registrarPort = static_cast<unsigned>(std::stoul(port));
    CallService service(std::string(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", Name}});
    const std::string account = service.registeredAccount(phoneOf(service, GetParam()), "alice",
                                                          std::string(Name) + ":" + port);
    ASSERT_FALSE(account.empty()) << service.logText();
    const unsigned servicePort = servicePortOf(registrar);
    ASSERT_NE(0u, servicePort);

    struct Source {
        const char* host;
        bool samePort;
        bool rings;
    };
    const Source sources[] = {
        {Stranger, true, false},
        {SecondServer, false, false},
        {SecondServer, true, true},
    };
    unsigned n = 0;
    for (const Source& source : sources) {
        const std::string what = std::string(source.host) + (source.samePort ? " (the registrar's port)" : " (another port)");
        RawSender sender(source.samePort ? registrarPort : 0, source.host);
        ASSERT_NE(0u, sender.port()) << what;
        const std::string id = "src" + std::to_string(++n);
        sender.send(servicePort, sender.invite(servicePort, id, Admission::offer(40000)));
        ASSERT_TRUE(W4Test::waitFor([&] { return !sender.responseTo(id).empty(); }, 10s)) << what;
        const std::string call = service.incomingCall(account, source.rings ? 10s : 500ms);
        if (!source.rings) {
            EXPECT_EQ(0u, sender.responseTo(id).rfind("SIP/2.0 403", 0)) << what << "\n" << sender.responseTo(id);
            EXPECT_EQ("", call) << what;
            // A transaction would retransmit its final answer (first after 500 ms).
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ((std::map<int, unsigned>{{403, 1}}), sender.codes()) << what;
            continue;
        }
        ASSERT_FALSE(call.empty()) << what << "\n" << sender.responseTo(id);
        EXPECT_NE(0u, sender.responseTo(id).rfind("SIP/2.0 403", 0)) << what;
        EXPECT_EQ("true", service.post(call, "decline")) << what;
        const std::string final = sender.finalResponse(id, 1, 10s);
        EXPECT_EQ(0u, final.rfind("SIP/2.0 603", 0)) << what << "\n" << final;
        EXPECT_EQ(0u, sender.codes().count(403)) << what;
    }
}

// A TCP account's provider calls over a connection: a datagram that names
// one of its servers as its source (anyone can write it) is refused 403
// without a transaction and rings no account, though the phone listens on
// UDP for an account of another provider.
TEST_P(ProviderServers, ADatagramFromATcpAccountsServerRingsNoAccount) {
    if (!inProviderWorld())
        return;
    AnsweringSipPeer registrar(FirstServer);
    AnsweringSipPeer other("127.0.0.1");
    ASSERT_TRUE(registrar.ok && other.ok);
    const std::string port = registrar.address().substr(registrar.address().rfind(':') + 1);
    CallService service(std::string(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", std::string(Name) + ",127.0.0.1"}});
    const std::string phone = phoneOf(service, GetParam());
    const std::string bob = service.registeredAccount(phone, "bob", other.address());
    const std::string alice = service.registeredAccount(phone, "alice", std::string(Name) + ":" + port, "tcp");
    ASSERT_FALSE(bob.empty()) << service.logText();
    ASSERT_FALSE(alice.empty()) << service.logText();
    const unsigned servicePort = servicePortOf(other, "bob");
    ASSERT_NE(0u, servicePort);

    RawSender sender(static_cast<unsigned>(std::stoul(port)), SecondServer);
    ASSERT_NE(0u, sender.port());
    sender.send(servicePort, sender.invite(servicePort, "overudp", Admission::offer(40000)));
    ASSERT_TRUE(W4Test::waitFor([&] { return !sender.responseTo("overudp").empty(); }, 10s));
    EXPECT_EQ(0u, sender.responseTo("overudp").rfind("SIP/2.0 403", 0)) << sender.responseTo("overudp");
    EXPECT_EQ("", service.incomingCall(alice, 500ms));
    EXPECT_EQ("", service.incomingCall(bob, 10ms));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ((std::map<int, unsigned>{{403, 1}}), sender.codes());
}

// Two accounts of one user name, on two registrars of the one host: each
// registrar's call rings its own account and not the other, whichever
// account was made first.
TEST_P(ProviderServers, EachAccountTakesItsOwnRegistrarsCalls) {
    AnsweringSipPeer first("127.0.0.1");
    AnsweringSipPeer second("127.0.0.1");
    ASSERT_TRUE(first.ok && second.ok);
    CallService service;
    const std::string phone = phoneOf(service, GetParam());
    const std::string firstAccount = service.registeredAccount(phone, "alice", first.address());
    const std::string secondAccount = service.registeredAccount(phone, "alice", second.address());
    ASSERT_FALSE(firstAccount.empty()) << service.logText();
    ASSERT_FALSE(secondAccount.empty()) << service.logText();

    struct Case {
        AnsweringSipPeer& registrar;
        const std::string& account;
        const std::string& other;
    };
    const Case cases[] = {{second, secondAccount, firstAccount}, {first, firstAccount, secondAccount}};
    for (const Case& each : cases) {
        const std::string what = "from " + each.registrar.address();
        ASSERT_TRUE(each.registrar.call("alice@")) << what;
        const std::string call = service.incomingCall(each.account, 10s);
        ASSERT_FALSE(call.empty()) << what << "\n" << service.logText();
        EXPECT_EQ("true", service.post(call, "decline")) << what;
        EXPECT_EQ("", service.incomingCall(each.other, 300ms)) << what;
    }
}

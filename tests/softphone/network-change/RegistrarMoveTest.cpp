// A TCP or TLS account at a name whose registrar sees the phone behind a NAT
// that keeps source ports (its answers carry the NAT's address and the
// connection's port in Via) and refuses a REGISTER whose Contact does not
// name the connection it came over. pjsua registers the NAT's address; when
// the name moves to another address of the registrar, the refresh leaves
// over a new connection and must name that connection, not the old one's
// port, or the account is lost. On both engines. The laptop resolves the
// name from a hosts file of the test's own, mounted over /etc/hosts in a
// mount namespace of the test's copy, and rewritten when the name moves.
#include "W4NetworkWorld.h"
#include "W4PJSIPServiceFixture.h"
#include "W4TlsSipPeer.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <memory>

namespace {

using namespace std::chrono_literals;
using W4Test::NetworkWorld;
using W4Test::TlsSipPeer;

const char* const Name = "pbx.talvo.com";
// What the registrar reports as the phone's address (a documentation
// address: nothing is ever sent to it).
const char* const NatAddress = "198.51.100.7";

// Mounts a hosts file of the copy's own over /etc/hosts, naming the address.
// Only in the copy, which has a mount namespace of its own.
bool mountHosts(const std::string& path, const std::string& address) {
    std::ofstream(path) << W4Test::readFile("/etc/hosts") << "\n" << address << " " << Name << "\n";
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

// The REGISTERs the peer received and answered with 200 so far.
size_t registered(const TlsSipPeer& peer) {
    size_t count = 0;
    for (const auto& message : peer.messages())
        if (!message.received && message.text.rfind("SIP/2.0 200", 0) == 0 &&
            message.text.find(" REGISTER\r\n") != std::string::npos)
            ++count;
    return count;
}

bool refused(const TlsSipPeer& peer) {
    return peer.log().find("=== error\nContact") != std::string::npos;
}

struct Form {
    const char* name;
    const char* engine;
    const char* protocol;
};

void PrintTo(const Form& form, std::ostream* os) {
    *os << form.name;
}

class RegistrarMove : public ::testing::TestWithParam<Form> {};

// The registrar grants 10 s, so the phone refreshes every 5 s; the name's
// old answer is kept for 30 s, after which the refresh leaves for the new
// address while the old one still answers over the old connection.
TEST_P(RegistrarMove, TheRefreshNamesItsNewConnection) {
    if (!W4Test::inNetworkWorld())
        return;
    const Form form = GetParam();
    const bool tls = std::string(form.protocol) == "tls";
    W4Test::TempDir dir;
    W4Test::TempDir oldDir;
    W4Test::TempDir newDir;
    const std::string hosts = (dir / "hosts").string();
    const std::string original = W4Test::readFile("/etc/hosts");
    ASSERT_TRUE(mountHosts(hosts, NetworkWorld::RegistrarAddress));
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    W4Test::CertificateAuthority ca(dir / "ca");
    const auto server = ca.issue("server", Name, std::string("DNS:") + Name);
    ASSERT_TRUE(ca.ok() && server.ok);
    TlsSipPeer before(oldDir, server, "ok", NetworkWorld::RegistrarAddress,
                      {"--nat", NatAddress, "--expires", "10", "--lifetime", "200"});
    ASSERT_TRUE(before.started) << before.log();
    TlsSipPeer after(newDir, server, "ok", NetworkWorld::FarRegistrarAddress,
                     {"--nat", NatAddress, "--expires", "10", "--lifetime", "200", "--tls-port",
                      std::to_string(before.tlsPort()), "--tcp-port", std::to_string(before.tcpPort())});
    ASSERT_TRUE(after.started) << after.log();
    const std::string domain = std::string(Name) + ":" + std::to_string(tls ? before.tlsPort() : before.tcpPort());

    auto service = world.inLaptop([&] { return std::make_unique<W4Test::PJSIPService>(ca.certificate()); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone",
        R"({"contextId":"c1","engine":")" + std::string(form.engine) + R"(","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", domain, form.protocol);
    ASSERT_NE("null", account);
    ASSERT_EQ("true", service->post(account, "register"));
    ASSERT_TRUE(service->waitState(account, "registered", 20s)) << service->logText() << before.log();
    // pjsua registers the NAT's address and port once the answer shows them.
    ASSERT_TRUE(W4Test::waitFor([&] { return registered(before) >= 2; }, 10s)) << before.log();
    ASSERT_NE(std::string::npos, before.log().find(std::string("@") + NatAddress + ":"))
        << before.log();

    // The name moves; the old address keeps its connection and answers.
    std::ofstream(hosts) << original << "\n" << NetworkWorld::FarRegistrarAddress << " " << Name << "\n";
    ASSERT_TRUE(W4Test::waitFor([&] { return registered(after) >= 2 || refused(after); }, 60s))
        << service->logText() << after.log();
    EXPECT_FALSE(refused(after)) << after.log();
    // The next refresh too, and the account stays registered throughout.
    EXPECT_TRUE(W4Test::waitFor([&] { return registered(after) >= 3 || refused(after); }, 15s)) << after.log();
    EXPECT_FALSE(refused(after)) << after.log();
    EXPECT_EQ("\"registered\"", service->get(account, "state")) << service->logText();
    EXPECT_EQ(std::string::npos, service->logText().find("SIP registration failed")) << service->logText();
}

INSTANTIATE_TEST_SUITE_P(Forms, RegistrarMove,
                         ::testing::Values(Form{"TcpPjsip", "pjsip", "tcp"}, Form{"TcpCounterpath", "counterpath", "tcp"},
                                           Form{"TlsPjsip", "pjsip", "tls"},
                                           Form{"TlsCounterpath", "counterpath", "tls"}),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

} // namespace

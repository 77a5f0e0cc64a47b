// The service on a laptop whose network comes and goes: the registrar is
// another host, behind a veth cable. A blip costs no registration (on the
// engine "pjsip", and on "counterpath" when the routes go), an account lost
// to the network comes back by itself, a call's end reaches the far end and
// a burst of changes costs only a few REGISTERs; on both engines a moved
// address is registered anew.
#include "W4AnsweringSipPeer.h"
#include "W4NetworkWorld.h"
#include "W4PeerChild.h"
#include "W4PJSIPServiceFixture.h"
#include "W4SilentNameserver.h"
#include "W4TestCertificates.h"
#include "W4TlsSipPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

namespace {

using namespace std::chrono_literals;
using W4Test::AnsweringSipPeer;
using W4Test::NetworkWorld;

struct Laptop {
    explicit Laptop(NetworkWorld::Routes routes = NetworkWorld::Routes::Default) : world(routes) {}

    NetworkWorld world;
    std::unique_ptr<AnsweringSipPeer> peer;
    std::unique_ptr<W4Test::PJSIPService> service;
    std::string account;
    // More of the service's environment.
    std::map<std::string, std::string> environment;

    // The registrar, the service in the laptop and an account of the engine
    // there, not registered yet.
    bool open(const std::string& protocol, const std::string& engine) {
        if (!world.ok)
            return false;
        peer = std::make_unique<AnsweringSipPeer>(world.registrarAddress());
        if (!peer->ok)
            return false;
        environment["W4_SOFTPHONE_ALLOWED_DOMAINS"] = world.registrarAddress();
        service = world.inLaptop(
            [&] { return std::make_unique<W4Test::PJSIPService>(std::string(), environment); });
        if (service->ready != W4Test::Ready)
            return false;
        const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
            "softphone", "createPhone",
            R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
        account = service->account(phone, "alice", "secret", peer->address(), protocol);
        return account != "null";
    }

    // As open, and the account registered.
    bool start(const std::string& protocol, const std::string& engine = "pjsip") {
        return open(protocol, engine) && service->post(account, "register") == "true" &&
               service->waitState(account, "registered");
    }

    // True when a REGISTER after since, whose Contact holds contact, reached
    // the registrar within timeout.
    bool registersAfter(std::chrono::steady_clock::time_point since, std::chrono::milliseconds timeout,
                        const std::string& contact = std::string()) {
        return W4Test::waitFor(
            [&] {
                for (const auto& request : peer->requests("REGISTER"))
                    if (request.at > since && request.message.header("Contact").find(contact) != std::string::npos)
                        return true;
                return false;
            },
            timeout);
    }
    size_t registers() const { return peer->count("REGISTER"); }
    // The REGISTERs that carried credentials.
    size_t registersWithCredentials() const {
        size_t count = 0;
        for (const auto& request : peer->requests("REGISTER"))
            count += request.message.header("Authorization").empty() ? 0 : 1;
        return count;
    }
    // The REGISTERs that reached the registrar after since, each request
    // once: a UDP retransmission (the same Call-ID and CSeq, when the answer
    // was lost to a flap or came late on a loaded machine) is no REGISTER
    // of its own.
    std::vector<AnsweringSipPeer::Request> registersSince(std::chrono::steady_clock::time_point since) const {
        std::vector<AnsweringSipPeer::Request> found;
        std::set<std::string> seen;
        for (const auto& request : peer->requests("REGISTER"))
            if (request.at > since &&
                seen.insert(request.message.header("Call-ID") + " " + request.message.header("CSeq")).second)
                found.push_back(request);
        return found;
    }
    // One line per REGISTER received: when it came (ms after since), its
    // Call-ID, CSeq, Via and Contact.
    static std::string describe(const std::vector<AnsweringSipPeer::Request>& registers,
                                std::chrono::steady_clock::time_point since) {
        std::string text;
        for (const auto& request : registers)
            text += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(request.at - since).count()) +
                    " ms " + request.message.header("Call-ID") + " " + request.message.header("CSeq") + " " +
                    request.message.header("Via") + " " + request.message.header("Contact") + "\n";
        return text;
    }
    // Whether the account has gone "unregistered" since it registered.
    bool wentUnregistered() {
        state(); // after every event raised before
        const std::string lost =
            R"({"event":{"data":["unregistered"],"name":"stateChanged","objectId":")" + account + R"("}})";
        return std::find(service->events.begin(), service->events.end(), lost) != service->events.end();
    }
    std::string state() { return service->get(account, "state"); }
    // Waits for the account's state as a client with a short heartbeat
    // period does: keeping the heartbeat meanwhile, since a registrar's
    // answer may take longer than two checks on a loaded machine, and a
    // client silent for two checks loses its account.
    bool waitStateKeepingHeartbeat(const std::string& wanted, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            service->post(account, "heartbeat");
            if (service->waitState(account, wanted, 250ms))
                return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
};

// A case of a table names its test.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// What goes away for a while in a blip.
enum class Gone { Link, Address, Routes };

struct Blip {
    const char* name;
    const char* protocol;
    Gone gone;
    std::chrono::milliseconds length;
    // A second interface with an address but no default route stays up
    // throughout: it cannot reach the registrar either.
    bool besideAnother = false;
    const char* engine = "pjsip";
};

void PrintTo(const Blip& blip, std::ostream* os) {
    *os << blip.name;
}

class NetworkBlip : public ::testing::TestWithParam<Blip> {};

// The account never reads "unregistered" for the blip, and after the network
// comes back it registers again by itself and reads "registered", without
// the client's "register".
TEST_P(NetworkBlip, AccountRegistersAgainByItself) {
    if (!W4Test::inNetworkWorld())
        return;
    const Blip blip = GetParam();
    Laptop laptop;
    ASSERT_TRUE(laptop.start(blip.protocol, blip.engine));
    if (blip.besideAnother) {
        ASSERT_TRUE(laptop.world.laptop("ip link add w4side type veth peer name w4sidepeer && ip addr add 192.168.77.1/24 "
                                        "dev w4side && ip link set w4sidepeer up && ip link set w4side up"));
        ASSERT_TRUE(laptop.registersAfter(std::chrono::steady_clock::now(), 5s));
    }
    NetworkWorld& world = laptop.world;
    ASSERT_TRUE(blip.gone == Gone::Link      ? world.blipLink(blip.length)
                : blip.gone == Gone::Address ? world.blipAddress(blip.length)
                                             : world.blipRoutes(blip.length));
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(laptop.registersAfter(back, 20s)) << laptop.service->logText();
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.state() == "\"registered\""; }, 20s)) << laptop.state();
    // It stays registered: nothing it sent failed meanwhile.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ("\"registered\"", laptop.state());
    EXPECT_FALSE(laptop.wentUnregistered()) << laptop.service->logText();
}

// Every blip lasts clearly longer than the monitor waits for a network to
// settle (1 s), so that its going is a change of its own rather than
// gathered with its return into no change at all.
INSTANTIATE_TEST_SUITE_P(Forms, NetworkBlip,
                         ::testing::Values(Blip{"LinkDownUdp", "UDP", Gone::Link, 2000ms},
                                           Blip{"LinkDownTcp", "TCP", Gone::Link, 2000ms},
                                           Blip{"AddressGoneUdp", "UDP", Gone::Address, 2500ms},
                                           Blip{"AddressGoneTcp", "TCP", Gone::Address, 2500ms},
                                           Blip{"RoutesGoneUdp", "UDP", Gone::Routes, 2500ms},
                                           Blip{"LinkDownBesideAnotherUdp", "UDP", Gone::Link, 2500ms, true},
                                           Blip{"RoutesGoneCounterpath", "UDP", Gone::Routes, 2500ms, false,
                                                "counterpath"}),
                         CaseName());

struct Loss {
    const char* name;
    const char* engine;
    // The client posts no heartbeat after its "register", and the service
    // checks every 2 s.
    bool silent;
    // Rather than the link going down, the registrar refuses the "register"
    // and accepts again afterwards, with no change of the network; the
    // client keeps its heartbeat, and the service checks every second.
    bool refused = false;
};

void PrintTo(const Loss& loss, std::ostream* os) {
    *os << loss.name;
}

class NetworkLoss : public ::testing::TestWithParam<Loss> {};

// An account whose registration the network cost (the client registered it
// while the link was down) registers by itself once the link is back, on
// either engine; but not when its client stopped the heartbeat meanwhile.
// One the registrar refused comes back by itself at a later heartbeat check
// while its client keeps it alive.
TEST_P(NetworkLoss, AnAccountLostToTheNetworkComesBack) {
    if (!W4Test::inNetworkWorld())
        return;
    const Loss loss = GetParam();
    Laptop laptop;
    if (loss.silent || loss.refused)
        laptop.environment["W4_TEST_HEARTBEAT_MS"] = loss.silent ? "2000" : "1000";
    ASSERT_TRUE(laptop.open("UDP", loss.engine));
    const std::string link = laptop.world.laptopLink();
    if (loss.refused)
        laptop.peer->refuseRegisters();
    else
        ASSERT_TRUE(laptop.world.laptop("ip link set " + link + " down"));
    std::this_thread::sleep_for(1500ms);
    laptop.service->post(laptop.account, "register");
    ASSERT_TRUE(laptop.waitStateKeepingHeartbeat("unregistered")) << laptop.service->logText();
    EXPECT_NE("null", laptop.service->get(laptop.account, "error"));
    if (loss.silent)
        std::this_thread::sleep_for(5s); // two checks at least, the second without a sign of life
    const auto since = std::chrono::steady_clock::now();
    if (loss.refused)
        laptop.peer->refuseRegisters(false);
    else
        ASSERT_TRUE(laptop.world.laptop("ip link set " + link + " up && ip route replace default via " +
                                        NetworkWorld::RegistrarAddress));
    if (loss.silent) {
        EXPECT_FALSE(laptop.registersAfter(since, 6s)) << laptop.service->logText();
        EXPECT_EQ("\"unregistered\"", laptop.state());
        return;
    }
    EXPECT_TRUE(W4Test::waitFor(
        [&] {
            laptop.service->post(laptop.account, "heartbeat");
            return laptop.registersAfter(since, 200ms);
        },
        20s))
        << laptop.service->logText();
    EXPECT_TRUE(laptop.service->waitState(laptop.account, "registered"));
    EXPECT_EQ("null", laptop.service->get(laptop.account, "error"));
}

INSTANTIATE_TEST_SUITE_P(Engines, NetworkLoss,
                         ::testing::Values(Loss{"Pjsip", "pjsip", false}, Loss{"Counterpath", "counterpath", false},
                                           Loss{"PjsipClientSilent", "pjsip", true},
                                           Loss{"PjsipRefusedThenAccepted", "pjsip", false, true}),
                         CaseName());

// An address added beside the one in use, and removed again, each bring a
// REGISTER within 5 s. (This held before the network's changes were settled
// and checked; the test guards it.)
TEST(NetworkChange, AddressesAddedAndRemovedRegisterAgain) {
    if (!W4Test::inNetworkWorld())
        return;
    Laptop laptop;
    ASSERT_TRUE(laptop.start("UDP"));
    const std::string link = laptop.world.laptopLink();
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(laptop.world.laptop("ip addr add 10.9.0.2/24 dev " + link));
    EXPECT_TRUE(laptop.registersAfter(since, 5s));
    std::this_thread::sleep_for(1500ms);
    since = std::chrono::steady_clock::now();
    ASSERT_TRUE(laptop.world.laptop("ip addr del 10.9.0.2/24 dev " + link));
    EXPECT_TRUE(laptop.registersAfter(since, 5s));
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.state() == "\"registered\""; }, 10s));
}

class NetworkMove : public ::testing::TestWithParam<std::string> {};

// The laptop's address moves from 10.9.0.1 to 10.9.0.2: the account
// registers the new Contact within 20 s, on either engine.
TEST_P(NetworkMove, AccountRegistersItsNewContact) {
    if (!W4Test::inNetworkWorld())
        return;
    Laptop laptop;
    ASSERT_TRUE(laptop.start("UDP", GetParam()));
    const std::string link = laptop.world.laptopLink();
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(laptop.world.laptop("ip addr del 10.9.0.1/24 dev " + link + " && ip addr add 10.9.0.2/24 dev " + link +
                                    " && ip route replace default via 10.9.0.254"));
    EXPECT_TRUE(laptop.registersAfter(since, 20s, "@10.9.0.2:")) << laptop.service->logText();
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.state() == "\"registered\""; }, 20s)) << laptop.state();
}

// A call in progress moves with the address: the far end gets a re-INVITE
// whose Contact names the new address. (The counterpath engine places no
// calls of its own.)
TEST(NetworkCall, TheCallMovesWithTheAddress) {
    if (!W4Test::inNetworkWorld())
        return;
    Laptop laptop;
    ASSERT_TRUE(laptop.start("UDP"));
    const std::string call = W4Test::FakeEngineService::unquoted(laptop.service->post(
        laptop.account, "dial", R"({"username":"peer","domain":")" + laptop.peer->address() + "\"}"));
    ASSERT_NE("null", call) << laptop.service->get(laptop.account, "error");
    ASSERT_NE("<no event>", laptop.service->waitEvent(R"("data":["accepted"])"));
    const std::string link = laptop.world.laptopLink();
    ASSERT_TRUE(laptop.world.laptop("ip addr del 10.9.0.1/24 dev " + link + " && ip addr add 10.9.0.2/24 dev " + link +
                                    " && ip route replace default via 10.9.0.254"));
    EXPECT_TRUE(W4Test::waitFor(
        [&] {
            for (const auto& invite : laptop.peer->requests("INVITE"))
                if (invite.message.header("Contact").find("@10.9.0.2:") != std::string::npos)
                    return true;
            return false;
        },
        20s))
        << laptop.service->logText();
    EXPECT_EQ("\"accepted\"", laptop.service->get(call, "state"));
    EXPECT_EQ("true", laptop.service->post(call, "hangup"));
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.peer->count("BYE") >= 1; }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Engines, NetworkMove, ::testing::Values("pjsip", "counterpath"));

// Another gateway with the same address is a new network: the account
// registers again within 5 s.
TEST(NetworkChange, AnotherGatewayRegistersAgain) {
    if (!W4Test::inNetworkWorld())
        return;
    Laptop laptop;
    ASSERT_TRUE(laptop.start("UDP"));
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(laptop.world.laptop("ip route replace default via 10.9.0.253"));
    EXPECT_TRUE(laptop.registersAfter(since, 5s)) << laptop.service->logText();
}

// Twenty flaps of the link in ten seconds cost only a few REGISTERs, and the
// account ends registered.
TEST(NetworkChange, FlapsAreHandledTogether) {
    if (!W4Test::inNetworkWorld())
        return;
    Laptop laptop;
    ASSERT_TRUE(laptop.start("TCP"));
    const size_t before = laptop.registers();
    const unsigned connectionsBefore = laptop.peer->connections();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(laptop.world.blipLink(250ms));
    // The flaps' REGISTER may come late on a loaded machine: wait for it,
    // then give any further ones a while to show before counting.
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.registers() > before; }, 20s)) << laptop.service->logText();
    std::this_thread::sleep_for(4s);
    const size_t flapRegisters = laptop.registers() - before;
    EXPECT_LE(flapRegisters, 8u);
    EXPECT_LE(laptop.peer->connections() - connectionsBefore, 8u);
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.state() == "\"registered\""; }, 20s)) << laptop.state();
}

struct CallLoss {
    const char* name;
    // The registrar refuses the REGISTER that follows the address's return
    // and ends its connection, so the account is lost with the call up and
    // the BYE needs a new connection, which only the lost account's
    // listener can open.
    bool refused;
    // The service checks every 2 s, and the client keeps posting its
    // heartbeat all along, for two checks at least after the account is
    // lost: the call stays up through them.
    bool checked = false;
};

void PrintTo(const CallLoss& loss, std::ostream* os) {
    *os << loss.name;
}

class NetworkCallLoss : public ::testing::TestWithParam<CallLoss> {};

// A TCP call whose connection was lost with the address: ending it still
// delivers a BYE to the far end, over a new connection. While the client
// keeps its heartbeat, the service's checks leave the call of the lost
// account alone.
TEST_P(NetworkCallLoss, ByeReachesTheFarEndAfterAddressLoss) {
    if (!W4Test::inNetworkWorld())
        return;
    const CallLoss loss = GetParam();
    Laptop laptop;
    if (loss.checked)
        laptop.environment["W4_TEST_HEARTBEAT_MS"] = "2000";
    ASSERT_TRUE(laptop.start("TCP"));
    const std::string call = W4Test::FakeEngineService::unquoted(laptop.service->post(
        laptop.account, "dial", R"({"username":"peer","domain":")" + laptop.peer->address() + "\"}"));
    ASSERT_NE("null", call);
    ASSERT_NE("<no event>", laptop.service->waitEvent(R"("data":["accepted"])"));
    if (loss.refused)
        laptop.peer->refuseRegisters();
    const auto heartbeat = [&] {
        if (loss.checked)
            laptop.service->post(laptop.account, "heartbeat");
    };
    heartbeat();
    // Longer than the service's monitor waits for the network to settle, so
    // that its look finds the address gone: a blip that ends as it looks is
    // seen by no one, and the account and its connection stay.
    ASSERT_TRUE(laptop.world.blipAddress(2500ms));
    heartbeat();
    if (loss.checked)
        ASSERT_TRUE(W4Test::waitFor(
            [&] {
                heartbeat();
                return laptop.state() == "\"unregistered\"";
            },
            20s))
            << laptop.service->logText();
    else if (loss.refused)
        ASSERT_TRUE(laptop.service->waitState(laptop.account, "unregistered")) << laptop.service->logText();
    else
        std::this_thread::sleep_for(3s);
    // The refused REGISTER's connection ends just after its answer. The
    // hangup waits until the service has read that end, so that the BYE
    // goes over a new connection: one written as the server closes is lost
    // with that connection.
    if (loss.refused) {
        ASSERT_TRUE(W4Test::waitFor(
            [&] {
                const std::string log = laptop.service->logText();
                const size_t refused = log.find("status=403");
                return refused != std::string::npos &&
                       log.find("TCP connection closed", refused) != std::string::npos;
            },
            10s))
            << laptop.service->logText();
    }
    if (loss.checked) {
        for (int i = 0; i < 25; ++i) {
            heartbeat();
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(0u, laptop.peer->count("BYE")) << laptop.service->logText();
    }
    EXPECT_EQ("\"accepted\"", laptop.service->get(call, "state"));
    EXPECT_EQ("true", laptop.service->post(call, "hangup"));
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.peer->count("BYE") >= 1; }, 20s)) << laptop.service->logText();
}

INSTANTIATE_TEST_SUITE_P(Forms, NetworkCallLoss,
                         ::testing::Values(CallLoss{"AccountKept", false}, CallLoss{"AccountRefused", true},
                                           CallLoss{"AccountRefusedClientAlive", true, true}),
                         CaseName());

} // namespace

namespace {

struct Routing {
    const char* name;
    NetworkWorld::Routes routes;
    const char* engine;
};

void PrintTo(const Routing& routing, std::ostream* os) {
    *os << routing.name;
}

class NetworkRoutes : public ::testing::TestWithParam<Routing> {};

// Whatever routes lead to the registrar (none but the laptop's own network's
// and one to the registrar's, a default route in another table behind a
// rule, or two halves of the address space), a new address is registered
// within 10 s, and a call to it then reaches the client.
TEST_P(NetworkRoutes, AMovedAddressIsRegisteredAndCalled) {
    if (!W4Test::inNetworkWorld())
        return;
    const Routing routing = GetParam();
    Laptop laptop(routing.routes);
    ASSERT_TRUE(laptop.start("UDP", routing.engine)) << (laptop.service ? laptop.service->logText() : "");
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(laptop.world.moveAddress("10.9.0.1", "10.9.0.2"));
    ASSERT_TRUE(laptop.registersAfter(since, 10s, "@10.9.0.2:")) << laptop.service->logText();
    ASSERT_TRUE(W4Test::waitFor([&] { return laptop.state() == "\"registered\""; }, 10s)) << laptop.state();
    ASSERT_TRUE(laptop.peer->call("@10.9.0.2:"));
    EXPECT_NE("<no event>",
              laptop.service->waitEvent(R"("name":"incomingCall","objectId":")" + laptop.account, 10s))
        << laptop.service->logText();
}

// The routes may come a while after the address, as from a slow DHCP
// client: the change is handled once they are there, within 10 s, whether
// the default route is behind a rule or split in two.
class NetworkLateRoutes : public ::testing::TestWithParam<Routing> {};

TEST_P(NetworkLateRoutes, AreWaitedFor) {
    if (!W4Test::inNetworkWorld())
        return;
    const Routing routing = GetParam();
    Laptop laptop(routing.routes);
    ASSERT_TRUE(laptop.start("UDP", routing.engine)) << (laptop.service ? laptop.service->logText() : "");
    NetworkWorld& world = laptop.world;
    const std::string link = world.laptopLink();
    ASSERT_TRUE(world.laptop("ip addr del 10.9.0.1/24 dev " + link + " && ip addr add 10.9.0.2/24 dev " + link));
    std::this_thread::sleep_for(2500ms);
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(world.laptop(world.laptopRoutes()));
    EXPECT_TRUE(laptop.registersAfter(since, 10s, "@10.9.0.2:")) << laptop.service->logText();
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.state() == "\"registered\""; }, 10s)) << laptop.state();
}

INSTANTIATE_TEST_SUITE_P(
    Networks, NetworkLateRoutes,
    ::testing::Values(Routing{"PolicyPjsip", NetworkWorld::Routes::Policy, "pjsip"},
                      Routing{"PolicyCounterpath", NetworkWorld::Routes::Policy, "counterpath"},
                      Routing{"SplitPjsip", NetworkWorld::Routes::Split, "pjsip"},
                      Routing{"SplitCounterpath", NetworkWorld::Routes::Split, "counterpath"}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Networks, NetworkRoutes,
    ::testing::Values(Routing{"LanOnlyPjsip", NetworkWorld::Routes::LanOnly, "pjsip"},
                      Routing{"LanOnlyCounterpath", NetworkWorld::Routes::LanOnly, "counterpath"},
                      Routing{"PolicyPjsip", NetworkWorld::Routes::Policy, "pjsip"},
                      Routing{"PolicyCounterpath", NetworkWorld::Routes::Policy, "counterpath"},
                      Routing{"SplitPjsip", NetworkWorld::Routes::Split, "pjsip"},
                      Routing{"SplitCounterpath", NetworkWorld::Routes::Split, "counterpath"}),
    CaseName());

// Set in the copy of a test whose /etc/hosts names the registrar.
constexpr const char* NamedRegistrarVariable = "W4_TEST_NAMED_REGISTRAR";

class NamedRegistrar : public ::testing::TestWithParam<std::string> {};

// An account whose registrar is known by name only, and which could not
// register yet because the network was down when the client asked (as at a
// laptop's start), registers once the network comes, also on a LAN without
// a default route.
TEST_P(NamedRegistrar, OnALanRegistersWhenTheNetworkComes) {
    if (!std::getenv(NamedRegistrarVariable)) {
        W4Test::TempDir dir;
        const std::string hosts = (dir / "hosts").string();
        W4Test::writeFile(hosts, std::string("127.0.0.1 localhost\n") + NetworkWorld::RegistrarAddress +
                                     " registrar.test\n");
        EXPECT_TRUE(W4Test::passesInCopy(
            NamedRegistrarVariable,
            [&hosts] {
                return ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
            },
            std::chrono::minutes(4)));
        return;
    }
    Laptop laptop(NetworkWorld::Routes::LanOnly);
    NetworkWorld& world = laptop.world;
    ASSERT_TRUE(world.ok);
    laptop.peer = std::make_unique<AnsweringSipPeer>(world.registrarAddress());
    ASSERT_TRUE(laptop.peer->ok);
    const std::string address = laptop.peer->address();
    const std::string registrar = "registrar.test" + address.substr(address.rfind(':'));
    laptop.environment["W4_SOFTPHONE_ALLOWED_DOMAINS"] = "registrar.test";
    laptop.service = world.inLaptop(
        [&] { return std::make_unique<W4Test::PJSIPService>(std::string(), laptop.environment); });
    ASSERT_EQ(W4Test::Ready, laptop.service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(laptop.service->post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + GetParam() + R"(","version":"1.4090.0"})"));
    const std::string link = world.laptopLink();
    ASSERT_TRUE(world.laptop("ip addr flush dev " + link));
    laptop.account = laptop.service->account(phone, "alice", "secret", registrar, "UDP");
    ASSERT_NE("null", laptop.account);
    const bool asked = laptop.service->post(laptop.account, "register") == "true";
    ASSERT_TRUE(W4Test::waitFor([&] { return !asked || laptop.wentUnregistered(); }, 10s))
        << laptop.service->logText();
    // The service has seen the network gone before it comes.
    ASSERT_TRUE(W4Test::waitFor(
        [&] { return laptop.service->logText().find("cannot reach the registrars now") != std::string::npos; }, 10s))
        << laptop.service->logText();
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(world.laptop("ip addr add " + std::string(NetworkWorld::LaptopAddress) + "/24 dev " + link + " && " +
                             world.laptopRoutes()));
    EXPECT_TRUE(laptop.registersAfter(since, 10s, "@10.9.0.1:")) << laptop.service->logText();
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.state() == "\"registered\""; }, 10s)) << laptop.state();
}

INSTANTIATE_TEST_SUITE_P(Engines, NamedRegistrar, ::testing::Values("pjsip", "counterpath"));

class RefusedCredentials : public ::testing::TestWithParam<std::string> {};

// An account whose credentials the registrar refuses is reported once and
// not tried again by itself: across ten changes of the network and the
// heartbeat checks of a client that keeps it, at most three REGISTERs carry
// credentials (a lock-out tool counts five in ten minutes). A "register" of
// the client tries again.
TEST_P(RefusedCredentials, AreNotSentAgainAtEveryChange) {
    if (!W4Test::inNetworkWorld())
        return;
    Laptop laptop;
    laptop.environment["W4_TEST_HEARTBEAT_MS"] = "1000";
    ASSERT_TRUE(laptop.open("UDP", GetParam()));
    laptop.peer->refuseCredentials();
    laptop.service->post(laptop.account, "register");
    ASSERT_TRUE(laptop.waitStateKeepingHeartbeat("unregistered")) << laptop.service->logText();
    EXPECT_NE("null", laptop.service->get(laptop.account, "error"));
    ASSERT_TRUE(W4Test::waitFor([&] { return laptop.registersWithCredentials() >= 1; }, 5s));
    const char* addresses[] = {"10.9.0.1", "10.9.0.2"};
    for (int change = 0; change < 10; ++change) {
        const auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(laptop.world.moveAddress(addresses[change % 2], addresses[(change + 1) % 2]));
        // Each change is one of its own: the next comes after this one was
        // looked at (the monitor waits 1 s for quiet, more while flapping).
        while (std::chrono::steady_clock::now() - since < 2500ms) {
            laptop.service->post(laptop.account, "heartbeat");
            std::this_thread::sleep_for(250ms);
        }
    }
    EXPECT_LE(laptop.registersWithCredentials(), 3u) << laptop.service->logText();
    EXPECT_EQ("\"unregistered\"", laptop.state());
    const size_t before = laptop.registersWithCredentials();
    laptop.service->post(laptop.account, "register");
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.registersWithCredentials() > before; }, 10s))
        << laptop.service->logText();
}

INSTANTIATE_TEST_SUITE_P(Engines, RefusedCredentials, ::testing::Values("pjsip", "counterpath"));

class NetworkFlaps : public ::testing::TestWithParam<std::string> {};

// Fifteen flaps a second apart (the link down for a second, then up for a
// little more with the other address) are settled together: two REGISTERs
// for each look of the network monitor (the old Contact's refresh and the
// new one's), which looks at most once every 6 s while the network flaps
// and once more when it settles, never one for each flap; the last names
// the address the laptop ends with. The flaps keep to their times even when
// a loaded machine is slow to run the commands; if they still took longer,
// the monitor may look more often in proportion.
TEST_P(NetworkFlaps, ASecondApartAreSettled) {
    if (!W4Test::inNetworkWorld())
        return;
    Laptop laptop;
    ASSERT_TRUE(laptop.start("UDP", GetParam()));
    NetworkWorld& world = laptop.world;
    const std::string link = world.laptopLink();
    const auto since = std::chrono::steady_clock::now();
    const char* addresses[] = {"10.9.0.1", "10.9.0.2"};
    constexpr auto flapTime = 2200ms;
    constexpr int flaps = 15;
    auto back = since;
    for (int flap = 0; flap < flaps; ++flap) {
        const auto flapStart = since + flap * flapTime;
        std::this_thread::sleep_until(flapStart);
        ASSERT_TRUE(world.laptop("ip link set " + link + " down"));
        std::this_thread::sleep_until(flapStart + 1000ms);
        const std::string from = addresses[flap % 2], to = addresses[(flap + 1) % 2];
        back = std::chrono::steady_clock::now();
        ASSERT_TRUE(world.laptop("ip addr del " + from + "/24 dev " + link + " && ip addr add " + to + "/24 dev " +
                                 link + " && ip link set " + link + " up && " + world.laptopRoutes()));
    }
    std::this_thread::sleep_until(since + flaps * flapTime);
    const auto took = std::chrono::steady_clock::now() - since;
    // The laptop ends on 10.9.0.2.
    ASSERT_TRUE(laptop.registersAfter(back, 15s, "@10.9.0.2:")) << laptop.service->logText();
    std::this_thread::sleep_for(3s);
    const auto flapRegisters = laptop.registersSince(since);
    const std::chrono::steady_clock::duration planned = flaps * flapTime;
    const size_t allowed = static_cast<size_t>(2 * (std::max(took, planned) / 6s + 1));
    EXPECT_LE(flapRegisters.size(), allowed)
        << "the flaps took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
        << Laptop::describe(laptop.peer->requests("REGISTER"), since) << laptop.service->logText();
    ASSERT_FALSE(flapRegisters.empty());
    EXPECT_NE(std::string::npos, flapRegisters.back().message.header("Contact").find("@10.9.0.2:"));
    EXPECT_TRUE(W4Test::waitFor([&] { return laptop.state() == "\"registered\""; }, 10s)) << laptop.state();
}

INSTANTIATE_TEST_SUITE_P(Engines, NetworkFlaps, ::testing::Values("pjsip", "counterpath"));

// A counterpath TLS account lost to the network (registered while the link
// was down) comes back, once the link is, with one REGISTER: the service's
// monitor alone decides, and the SIP helper's handling of the change does not
// cancel the registration's connection. It stays "registered".
TEST(NetworkLossTls, ALostCounterpathAccountComesBackWithOneRegister) {
    if (!W4Test::inNetworkWorld())
        return;
    NetworkWorld world;
    ASSERT_TRUE(world.ok);
    W4Test::TempDir dir;
    W4Test::CertificateAuthority ca(dir / "ca");
    const auto server = ca.issue("server", NetworkWorld::RegistrarAddress,
                                 std::string("IP:") + NetworkWorld::RegistrarAddress);
    ASSERT_TRUE(ca.ok() && server.ok);
    W4Test::TlsSipPeer peer(dir, server, "", NetworkWorld::RegistrarAddress);
    ASSERT_TRUE(peer.started) << peer.log();
    const std::map<std::string, std::string> environment{
        {"W4_SOFTPHONE_ALLOWED_DOMAINS", NetworkWorld::RegistrarAddress}};
    auto service = world.inLaptop([&] { return std::make_unique<W4Test::PJSIPService>(ca.certificate(), environment); });
    ASSERT_EQ(W4Test::Ready, service->ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service->post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":"counterpath","version":"1.4090.0"})"));
    const std::string account = service->account(phone, "alice", "secret", peer.tlsAddress(), "tls");
    ASSERT_NE("null", account);
    const auto registers = [&] {
        const auto methods = peer.requestsReceived();
        return std::count(methods.begin(), methods.end(), "REGISTER");
    };

    ASSERT_TRUE(world.laptop("ip link set " + world.laptopLink() + " down"));
    std::this_thread::sleep_for(1500ms);
    service->post(account, "register");
    ASSERT_TRUE(service->waitState(account, "unregistered")) << service->logText();
    const auto before = registers();
    ASSERT_TRUE(world.laptop("ip link set " + world.laptopLink() + " up && " + world.laptopRoutes()));
    ASSERT_TRUE(W4Test::waitFor(
        [&] {
            service->post(account, "heartbeat");
            return service->get(account, "state") == "\"registered\"";
        },
        20s))
        << service->logText();
    // Whatever else the change brings comes within a few seconds.
    for (int i = 0; i < 12; ++i) {
        service->post(account, "heartbeat");
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(1, registers() - before) << peer.log();
    EXPECT_EQ("\"registered\"", service->get(account, "state"));
    const std::string lost = R"({"event":{"data":["unregistered"],"name":"stateChanged","objectId":")" + account + R"("}})";
    const std::string back = R"({"event":{"data":["registered"],"name":"stateChanged","objectId":")" + account + R"("}})";
    const auto registered = std::find(service->events.begin(), service->events.end(), back);
    EXPECT_EQ(service->events.end(), std::find(registered, service->events.end(), lost)) << service->logText();
}

// How long the service takes to end once its input is closed.
std::chrono::milliseconds stopTime(W4Test::PJSIPService& service) {
    const auto closed = std::chrono::steady_clock::now();
    service.client.closeInput();
    service.client.wait(std::chrono::seconds(30));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
}

struct Outage {
    const char* name;
    const char* engine;
    // The laptop's own link goes down (a send fails at once), or the far
    // end's (the carrier is lost, the routes stay: a send goes nowhere).
    bool farEnd;
};

void PrintTo(const Outage& outage, std::ostream* os) {
    *os << outage.name;
}

class ShutDownOutage : public ::testing::TestWithParam<Outage> {};

// A closed input ends the service within 3 s while the network is down, a
// registered account's un-REGISTER having nowhere to go, on both engines.
TEST_P(ShutDownOutage, EndsTheServiceWithinThreeSeconds) {
    if (!W4Test::inNetworkWorld())
        return;
    const Outage outage = GetParam();
    Laptop laptop;
    ASSERT_TRUE(laptop.start("UDP", outage.engine));
    NetworkWorld& world = laptop.world;
    ASSERT_TRUE(outage.farEnd ? world.run("ip link set " + world.registrarLink() + " down")
                              : world.laptop("ip link set " + world.laptopLink() + " down"));
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(stopTime(*laptop.service).count(), 3000) << laptop.service->logText();
}

INSTANTIATE_TEST_SUITE_P(Forms, ShutDownOutage,
                         ::testing::Values(Outage{"LinkDownPjsip", "pjsip", false},
                                           Outage{"LinkDownCounterpath", "counterpath", false},
                                           Outage{"CarrierLostPjsip", "pjsip", true},
                                           Outage{"CarrierLostCounterpath", "counterpath", true}),
                         CaseName());

class ShutDown : public ::testing::TestWithParam<std::string> {};

// A closed input ends the service within 3 s while the registrar's name is
// still looked up at a nameserver that never answers, on both engines.
TEST_P(ShutDown, DuringAPendingLookupEndsTheServiceWithinThreeSeconds) {
    if (!std::getenv(W4Test::SilentWorldVariable)) {
        W4Test::TempDir dir;
        EXPECT_TRUE(W4Test::passesInSilentWorld(dir));
        return;
    }
    W4Test::SilentNameserver nameserver;
    ASSERT_TRUE(nameserver.bound);
    W4Test::PJSIPService service(std::string(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "registrar.test"}});
    ASSERT_EQ(W4Test::Ready, service.ready);
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + GetParam() + R"(","version":"1.4090.0"})"));
    const std::string account = service.account(phone, "alice", "secret", "registrar.test", "udp");
    ASSERT_NE("null", account);
    service.post(account, "register");
    ASSERT_TRUE(W4Test::waitFor([&] { return nameserver.queries() > 0; }, 10s)) << service.logText();
    EXPECT_LT(stopTime(service).count(), 3000) << service.logText();
}

INSTANTIATE_TEST_SUITE_P(Engines, ShutDown, ::testing::Values("pjsip", "counterpath"));

} // namespace

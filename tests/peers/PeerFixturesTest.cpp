// The test peers' fixtures against one another: sipp's UAS and UAC
// scenarios against baresip and against each other, RFC 2833 digits caught
// by the RTP capture, and baresip over TLS with mandatory SRTP.
#include "W4BaresipPeer.h"
#include "W4Kamailio.h"
#include "W4RtpCapture.h"
#include "W4SippPeer.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
using W4Test::BaresipOptions;
using W4Test::BaresipPeer;
using W4Test::RtpCapture;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

// The calling thread (and what it starts) runs on the first few of the CPUs
// it may use, for the guard's life.
struct OnFewCpus {
    explicit OnFewCpus(int count) {
        if (::sched_getaffinity(0, sizeof before, &before) != 0)
            return;
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &few);
                ++taken;
            }
        ok = ::sched_setaffinity(0, sizeof few, &few) == 0;
    }
    ~OnFewCpus() {
        if (ok)
            ::sched_setaffinity(0, sizeof before, &before);
    }
    OnFewCpus(const OnFewCpus&) = delete;
    OnFewCpus& operator=(const OnFewCpus&) = delete;

    cpu_set_t before;
    bool ok = false;
};

// Pids of the live processes whose command line holds text.
std::vector<pid_t> processesNaming(const std::string& text)
{
    std::vector<pid_t> pids;
    for (boost::filesystem::directory_iterator it("/proc"), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string command = W4Test::readFile(it->path() / "cmdline");
        const std::string stat = W4Test::readFile(it->path() / "stat");
        const size_t state = stat.rfind(") ");
        if (command.find(text) != std::string::npos && state != std::string::npos && stat[state + 2] != 'Z')
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// A CA and a server certificate for 127.0.0.1 signed by it; combined.pem
// holds the server's certificate and key, as baresip wants them.
bool makeCertificates(const TempDir& dir)
{
    const std::string d = dir.str();
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=w4-test-ca -keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
        "-out server.pem && cat server.pem server.key > combined.pem && echo made";
    return W4Test::commandOutput("(" + script + ") 2>/dev/null").find("made") != std::string::npos;
}

std::string eventParams(const BaresipPeer& peer, const std::string& type)
{
    std::string params;
    for (const auto& event : peer.events())
        if (event.type == type)
            params += event.param;
    return params;
}

} // namespace

TEST(SippFixture, UacCallsBaresipAndSendsRfc2833Digits)
{
    TempDir dir;
    BaresipPeer callee(dir.str(), "callee");
    ASSERT_TRUE(callee.start(BaresipOptions())) << callee.log();

    SippPeer caller(dir.str(), "uac");
    SippRun run;
    run.scenario = "uac-call.xml";
    run.remote = "127.0.0.1:" + std::to_string(callee.sipPort());
    run.values["REQUEST_URI"] = callee.uri();
    run.values["TO_URI"] = callee.uri();
    run.pauseMs = 300;
    ASSERT_TRUE(caller.start(run));
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(callee.waitEvent("CALL_ESTABLISHED").event);
    EXPECT_TRUE(callee.waitEvent("CALL_CLOSED").event);
    EXPECT_EQ("12#", eventParams(callee, "CALL_DTMF_START"));
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 180"));
    EXPECT_NE(std::string::npos, caller.firstReceived("SIP/2.0 200").find("m=audio"));
}

TEST(SippFixture, UasRingsAnswersAndCatchesTheCallersDigits)
{
    TempDir dir;
    RtpCapture capture;
    ASSERT_NE(0u, capture.port());
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-ring-answer.xml";
    run.values["RTP_PORT"] = std::to_string(capture.port());
    run.pauseMs = 200;
    ASSERT_TRUE(callee.start(run)) << callee.log();

    BaresipPeer caller(dir.str(), "caller");
    ASSERT_TRUE(caller.start(BaresipOptions())) << caller.log();
    ASSERT_TRUE(caller.command("dial", callee.uri("svc")).ok);
    EXPECT_TRUE(caller.waitEvent("CALL_RINGING").event);
    ASSERT_TRUE(caller.waitEvent("CALL_ESTABLISHED").event) << caller.log();
    for (const char* digit : {"1", "2", "3", "#"}) {
        caller.command("sndcode", digit);
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(W4Test::waitFor([&] { return capture.telephoneEvents() == "123#"; }, 3s))
        << capture.telephoneEvents();
    EXPECT_TRUE(capture.payloadTypes().count(0) || capture.payloadTypes().count(8));
    caller.command("hangup");
    EXPECT_EQ(0, callee.wait()) << callee.log();
    EXPECT_EQ(1u, callee.receivedCount("BYE "));
}

TEST(SippFixture, UasRejectsWithTheGivenReply)
{
    struct Case {
        const char* reply;
        const char* code;
    };
    for (const Case& c : {Case{"404 Not Found", "404"}, Case{"486 Busy Here", "486"}, Case{"603 Decline", "603"}}) {
        TempDir dir;
        SippPeer callee(dir.str(), "uas");
        SippRun run;
        run.scenario = "uas-reject.xml";
        run.values["REPLY"] = c.reply;
        ASSERT_TRUE(callee.start(run));
        BaresipPeer caller(dir.str(), "caller");
        ASSERT_TRUE(caller.start(BaresipOptions()));
        caller.command("dial", callee.uri("svc"));
        auto closed = caller.waitEvent("CALL_CLOSED");
        EXPECT_NE(std::string::npos, closed.param.find(c.code)) << c.reply << ": " << closed.text;
        EXPECT_EQ(0, callee.wait()) << c.reply << ": " << callee.log();
    }
}

TEST(SippFixture, UasHangsUpAfterSendingDigits)
{
    TempDir dir;
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer-bye.xml";
    run.pauseMs = 300;
    ASSERT_TRUE(callee.start(run));
    BaresipPeer caller(dir.str(), "caller");
    ASSERT_TRUE(caller.start(BaresipOptions()));
    caller.command("dial", callee.uri("svc"));
    EXPECT_TRUE(caller.waitEvent("CALL_ESTABLISHED").event);
    EXPECT_TRUE(caller.waitEvent("CALL_CLOSED").event);
    EXPECT_EQ(0, callee.wait()) << callee.log();
    EXPECT_EQ("12#", eventParams(caller, "CALL_DTMF_START")) << caller.log();
}

TEST(SippFixture, UacCancelsARingingCall)
{
    TempDir dir;
    BaresipOptions options;
    options.autoAnswer = false;
    BaresipPeer callee(dir.str(), "callee");
    ASSERT_TRUE(callee.start(options));
    SippPeer caller(dir.str(), "uac");
    SippRun run;
    run.scenario = "uac-cancel.xml";
    run.remote = "127.0.0.1:" + std::to_string(callee.sipPort());
    run.values["REQUEST_URI"] = callee.uri();
    run.values["TO_URI"] = callee.uri();
    run.pauseMs = 300;
    ASSERT_TRUE(caller.start(run));
    EXPECT_TRUE(callee.waitEvent("CALL_INCOMING").event);
    EXPECT_EQ(0, caller.wait()) << caller.log();
    EXPECT_TRUE(callee.waitEvent("CALL_CLOSED").event);
    EXPECT_EQ(1u, caller.receivedCount("SIP/2.0 487"));
}

TEST(SippFixture, UasEchoesRecordRouteAndUacExpectsAReply)
{
    TempDir dir;
    // The UAS behind a record-routing proxy: its replies carry the route.
    {
        SippPeer callee(dir.str(), "uas");
        SippRun uas;
        uas.scenario = "uas-ring-answer.xml";
        ASSERT_TRUE(callee.start(uas));
        SippPeer caller(dir.str(), "uac");
        SippRun uac;
        uac.scenario = "uac-call.xml";
        uac.remote = callee.address();
        uac.values["REQUEST_URI"] = callee.uri("svc");
        uac.values["TO_URI"] = callee.uri("svc");
        uac.values["HEADERS"] = "\n      Record-Route: <sip:proxy.invalid;lr>";
        ASSERT_TRUE(caller.start(uac));
        EXPECT_EQ(0, caller.wait()) << caller.log();
        EXPECT_EQ(0, callee.wait()) << callee.log();
        for (const char* reply : {"SIP/2.0 180", "SIP/2.0 183", "SIP/2.0 200"})
            EXPECT_NE(std::string::npos, caller.firstReceived(reply).find("Record-Route: <sip:proxy.invalid;lr>"))
                << caller.firstReceived(reply);
        // In-dialog requests carry the route back.
        EXPECT_NE(std::string::npos, callee.firstReceived("BYE ").find("Route: <sip:proxy.invalid;lr>"));
    }
    // A UAC that expects a given final reply.
    {
        SippPeer callee(dir.str(), "uas2");
        SippRun uas;
        uas.scenario = "uas-reject.xml";
        uas.values["REPLY"] = "403 Forbidden";
        ASSERT_TRUE(callee.start(uas));
        SippPeer caller(dir.str(), "uac2");
        SippRun uac;
        uac.scenario = "uac-expect-reply.xml";
        uac.remote = callee.address();
        uac.values["REQUEST_URI"] = callee.uri("svc");
        uac.values["TO_URI"] = callee.uri("svc");
        uac.values["REPLY"] = "403";
        ASSERT_TRUE(caller.start(uac));
        EXPECT_EQ(0, caller.wait()) << caller.log();
        EXPECT_EQ(0, callee.wait()) << callee.log();
    }
}

TEST(BaresipFixture, TlsCallWithMandatorySrtp)
{
    TempDir dir;
    ASSERT_TRUE(makeCertificates(dir));
    BaresipOptions options;
    options.transport = "tls";
    options.srtpMandatory = true;
    options.certificate = dir.str() + "/combined.pem";
    options.caFile = dir.str() + "/ca.pem";
    options.user = "callee";
    options.sipTrace = true;
    BaresipPeer callee(dir.str(), "callee");
    ASSERT_TRUE(callee.start(options)) << callee.log();
    options.user = "caller";
    BaresipPeer caller(dir.str(), "caller");
    ASSERT_TRUE(caller.start(options)) << caller.log();

    ASSERT_TRUE(caller.command("dial", callee.uri()).ok);
    auto established = callee.waitEvent("CALL_ESTABLISHED");
    ASSERT_TRUE(established.event) << caller.log() << callee.log();
    auto menc = callee.waitEvent("CALL_MENC");
    EXPECT_NE(std::string::npos, menc.param.find("AES_CM_128_HMAC_SHA1_80")) << menc.text;
    caller.command("hangup");
    EXPECT_TRUE(callee.waitEvent("CALL_CLOSED").event);
    // The callee's SIP trace: the INVITE came over TLS with an SRTP offer.
    std::string trace = callee.log();
    std::size_t invite = trace.find("INVITE sip:callee@");
    ASSERT_NE(std::string::npos, invite) << trace;
    EXPECT_NE(std::string::npos, trace.find("Via: SIP/2.0/TLS", invite)) << trace;
    EXPECT_NE(std::string::npos, trace.find("m=audio", invite)) << trace;
    EXPECT_NE(std::string::npos, trace.find("RTP/SAVP", invite)) << trace;
    EXPECT_NE(std::string::npos, trace.find("a=crypto:", invite)) << trace;
}

// The account registers before the fixture has its control connection, so
// the registration's event never reaches it: the fixture still finds the
// account registered.
TEST(BaresipFixture, FindsARegistrationThatEndedBeforeItConnected)
{
    TempDir dir;
    W4Test::Kamailio::Options registrar;
    registrar.auth = false;
    W4Test::Kamailio kamailio(dir.str() + "/kamailio", registrar);
    ASSERT_TRUE(kamailio.started) << kamailio.log();
    BaresipOptions options;
    options.user = "late";
    options.outbound = "sip:" + kamailio.address();
    options.controlDelay = 1500ms;
    BaresipPeer peer(dir.str(), "late");
    ASSERT_TRUE(peer.start(options)) << peer.log();
    EXPECT_TRUE(kamailio.waitRegisters(1, [](const W4Test::Kamailio::Register& r) { return r.user == "late"; }));
}

// The registrar's port is taken by another process before kamailio binds it
// (its first try is given that port here): by a SIP peer that answers on
// UDP, or by a TCP listener. The fixture starts kamailio again on other
// ports, and what answers there is kamailio.
TEST(KamailioFixture, APortTakenBeforeKamailioBindsItIsLeftForAnother)
{
    const std::vector<std::pair<std::string, int>> cases{
        {"a SIP peer answers on its UDP port and listens on TCP", SOCK_DGRAM},
        {"a TCP listener holds it", SOCK_STREAM},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        TempDir dir;
        const uint16_t taken = W4Test::freePort();
        ASSERT_NE(0, taken);
        const int holder = W4Test::Detail::boundSocket(item.second, taken);
        ASSERT_GE(holder, 0);
        if (item.second == SOCK_STREAM) {
            ASSERT_EQ(0, ::listen(holder, 4));
        }
        const int listener = item.second == SOCK_DGRAM ? W4Test::Detail::boundSocket(SOCK_STREAM, taken) : -1;
        if (item.second == SOCK_DGRAM) {
            ASSERT_GE(listener, 0);
            ASSERT_EQ(0, ::listen(listener, 4));
        }
        // The peer answers every request 200, as any SIP peer would answer
        // the fixture's OPTIONS.
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            while (item.second == SOCK_DGRAM && !stop) {
                pollfd waiting{holder, POLLIN, 0};
                if (::poll(&waiting, 1, 50) != 1)
                    continue;
                char buffer[2048];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                if (::recvfrom(holder, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) <= 0)
                    continue;
                const std::string answer = "SIP/2.0 200 OK\r\nServer: another-peer\r\nContent-Length: 0\r\n\r\n";
                ::sendto(holder, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
        W4Test::Kamailio::Options options;
        options.auth = false;
        options.firstPort = taken;
        {
            W4Test::Kamailio kamailio(dir.str() + "/kamailio", options);
            EXPECT_TRUE(kamailio.started) << kamailio.log();
            EXPECT_EQ(2, kamailio.attempts);
            EXPECT_NE(taken, kamailio.sipPort);
            EXPECT_TRUE(W4Test::sipUdpAnswers(kamailio.sipPort, 1000ms, "loopback-registrar"));
        }
        // Neither the failed start nor the one that worked left anything.
        EXPECT_TRUE(processesNaming(dir.str()).empty());
        stop = true;
        peer.join();
        ::close(holder);
        if (listener >= 0)
            ::close(listener);
    }
}

// Nothing a start of the registrar forked outlives the fixture: its workers
// are not told when its main process dies (as in a crash), and the fixture
// ends them with it; its port is free again.
TEST(KamailioFixture, NothingOfAKilledKamailioOutlivesTheFixture)
{
    TempDir dir;
    W4Test::Kamailio::Options options;
    options.auth = false;
    options.children = 2;
    uint16_t port = 0;
    {
        W4Test::Kamailio kamailio(dir.str() + "/kamailio", options);
        ASSERT_TRUE(kamailio.started) << kamailio.log();
        port = kamailio.sipPort;
        ASSERT_GT(processesNaming(dir.str()).size(), 1u) << "no workers";
        ASSERT_EQ(0, ::kill(kamailio.pid(), SIGKILL));
    }
    const std::vector<pid_t> left = processesNaming(dir.str());
    for (pid_t pid : left)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(W4Test::sipUdpAnswers(port, 300ms));
}

// What a peer forked ends with it, also when it moved to a process group of
// its own and ignores SIGTERM: left by a start that ended by itself and was
// tried again, or by a peer that ignores SIGTERM too.
TEST(PeerProcessFixture, WhatAPeerForkedEndsWithIt)
{
    // Prints its pid, then stays.
    const std::string child = "python3 -c 'import os, signal, time\n"
                              "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                              "os.setpgid(0, 0)\n"
                              "print(os.getpid(), flush=True)\n"
                              "time.sleep(1000)' &\n"
                              "while ! [ -s \"$1\" ]; do sleep 0.01; done\n";
    struct Case {
        std::string name;
        std::string peer;
        bool endsByItself;
    };
    const std::vector<Case> cases{
        {"the start ends by itself and is tried again", child + "exit 3", true},
        {"the peer ignores SIGTERM", "trap '' TERM\n" + child + "while :; do sleep 0.1; done", false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir dir;
        const std::string output = dir.str() + "/peer.log";
        pid_t forked = -1;
        {
            W4Test::PeerProcess peer;
            ASSERT_TRUE(peer.start({"sh", "-c", item.peer, "peer", output}, output));
            ASSERT_TRUE(W4Test::waitUntil([&] { return W4Test::readFile(output).find('\n') != std::string::npos; }));
            forked = std::stoi(W4Test::readFile(output));
            if (item.endsByItself) {
                ASSERT_TRUE(W4Test::waitUntil([&] { return !peer.running(); }));
                ASSERT_TRUE(peer.start({"sleep", "1000"}, dir.str() + "/again.log"));
            } else {
                peer.stop(1000ms);
            }
        }
        // Reaped by whoever took it over.
        const bool gone = W4Test::waitUntil([&] { return ::kill(forked, 0) != 0; }, 2000ms);
        if (!gone)
            ::kill(forked, SIGKILL);
        EXPECT_TRUE(gone);
    }
}

// Processes that end while the session's members are listed (their stat
// file then fails to read) are left out, never an error: children forked
// and reaped at once beside the listing, all on two CPUs. The session
// listed is a peer's own (the test's may be led from outside its pid
// namespace, where its number reads 0).
TEST(PeerProcessFixture, ListingASessionWhileProcessesEndNeverFails)
{
    W4Test::TempDir dir;
    W4Test::PeerProcess peer;
    ASSERT_TRUE(peer.start({"sleep", "1000"}, dir.str() + "/sleep.log"));
    const OnFewCpus two(2);
    ASSERT_TRUE(two.ok);
    std::atomic<bool> done{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i)
        churn.emplace_back([&] {
            while (!done) {
                const pid_t child = ::vfork();
                if (child == 0)
                    ::_exit(0);
                if (child > 0)
                    ::waitpid(child, nullptr, 0);
            }
        });
    size_t listed = 0;
    size_t rounds = 0;
    std::string failure;
    const auto until = std::chrono::steady_clock::now() + 2000ms;
    while (std::chrono::steady_clock::now() < until) {
        try {
            const std::vector<pid_t> members = W4Test::sessionMembers(peer.pid());
            listed += std::count(members.begin(), members.end(), peer.pid());
            ++rounds;
        } catch (const std::exception& error) {
            failure = error.what();
            break;
        }
    }
    done = true;
    for (std::thread& thread : churn)
        thread.join();
    peer.stop(1000ms);
    EXPECT_EQ("", failure);
    EXPECT_GT(rounds, 0u);
    EXPECT_EQ(rounds, listed);
}

// A peer leads a session of its own once its start has returned, so that
// the first listing of its session, or a stop at once, finds it: on one CPU,
// where the child forked runs only after its parent has gone on, for both
// fixtures that start peers, twenty times each.
TEST(PeerProcessFixture, APeerLeadsItsSessionOnceStarted)
{
    W4Test::TempDir dir;
    const OnFewCpus one(1);
    ASSERT_TRUE(one.ok);
    int outside = 0;
    for (int round = 0; round < 20; ++round) {
        {
            W4Test::PeerProcess peer;
            ASSERT_TRUE(peer.start({"sleep", "1000"}, dir.str() + "/process.log"));
            outside += W4Test::sessionOf(std::to_string(peer.pid())) == peer.pid() ? 0 : 1;
        }
        {
            W4Test::PeerChild peer;
            ASSERT_TRUE(peer.start({"sleep", "1000"}, dir.str(), dir.str() + "/child.log"));
            outside += W4Test::sessionOf(std::to_string(peer.pid())) == peer.pid() ? 0 : 1;
        }
    }
    EXPECT_EQ(0, outside) << "peers not yet leading their session of 40";
}

// Calls dialled while pjsua gives them the ids of calls whose end reports
// still wait on the service's main loop: every call the client dials is its
// own, hears of its own answer and end, and of nothing of another call's.
#include "W4CallServiceFixture.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using W4Test::CallService;
using W4Test::FakeEngineService;
using W4Test::SippPeer;
using W4Test::SippRun;
using W4Test::TempDir;

namespace {

// Pins this thread, and so the processes it starts, to one CPU while it
// lives: the service's main loop and pjsua's thread then take turns, which
// widens the window between pjsua freeing an id and the loop hearing of it.
class OneCpu {
public:
    OneCpu() {
        m_saved = ::sched_getaffinity(0, sizeof m_old, &m_old) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (m_saved && CPU_ISSET(cpu, &m_old)) {
                CPU_SET(cpu, &one);
                break;
            }
        if (m_saved)
            ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCpu() {
        if (m_saved)
            ::sched_setaffinity(0, sizeof m_old, &m_old);
    }

private:
    cpu_set_t m_old;
    bool m_saved = false;
};

} // namespace

// Five accounts dial a callee that answers at once and hangs up shortly
// after, again and again, with pjsua given three call slots: the slots fill,
// and a dial that finds one free takes the id of the call that has just
// ended, whose end the main loop may not have handled yet. Each dialled
// call still hears that it was accepted, then finished, and nothing more.
TEST(CallIdReuse, EachDialledCallHearsOfItsOwnEnd) {
    TempDir dir;
    SippPeer registrar(dir.str(), "registrar");
    ASSERT_TRUE(W4Test::startRegistrar(registrar));
    SippPeer callee(dir.str(), "uas");
    SippRun run;
    run.scenario = "uas-answer-hangup.xml";
    run.pauseMs = 150;
    run.calls = 0;
    run.timeoutSeconds = 0;
    ASSERT_TRUE(callee.start(run));

    std::unique_ptr<CallService> started;
    {
        OneCpu pinned;
        started.reset(new CallService(std::string(), {{"W4_TEST_MAX_CALLS", "3"}}));
    }
    CallService& service = *started;
    const std::string phone = service.phone();
    std::vector<std::string> accounts;
    for (int i = 0; i < 5; ++i) {
        accounts.push_back(service.registeredAccount(phone, "user" + std::to_string(i), registrar.address()));
        ASSERT_FALSE(accounts.back().empty()) << service.logText();
    }

    // Rounds of one dial per account, sent together so that the service's
    // loop keeps dialling while calls end; an account whose call lasts, or a
    // dial that finds every slot taken, answers null.
    std::vector<std::string> calls;
    const std::string args = R"({"username":"svc","domain":")" + callee.address() + "\"}";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    int id = 1000;
    while (calls.size() < 60 && std::chrono::steady_clock::now() < until) {
        std::vector<std::string> ids;
        for (const std::string& account : accounts) {
            ids.push_back(std::to_string(++id));
            service.client.send(W4Test::request(ids.back(), account, "dial", "post", args));
        }
        for (const std::string& sent : ids) {
            const std::string call = FakeEngineService::unquoted(FakeEngineService::responseOf(service.answer(sent)));
            if (call.rfind("call-", 0) == 0)
                calls.push_back(call);
        }
    }
    ASSERT_GE(calls.size(), 20u) << callee.log();

    // A finished call's object goes once nothing holds it: its states are
    // read from its events.
    std::map<std::string, std::vector<std::string>> states;
    const std::regex changed(R"re(\{"event":\{"data":\["([a-z ]+)"\],"name":"stateChanged","objectId":"(call-\d+)"\}\})re");
    std::string unfinished;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        for (auto it = service.events.begin(); it != service.events.end();) {
            std::smatch match;
            if (std::regex_match(*it, match, changed)) {
                states[match[2]].push_back(match[1]);
                it = service.events.erase(it);
            } else {
                ++it;
            }
        }
        unfinished.clear();
        for (const std::string& call : calls)
            if (states[call].empty() || states[call].back() != "finished")
                unfinished += call + " ";
        if (unfinished.empty() || std::chrono::steady_clock::now() > deadline)
            break;
        if (auto frame = service.client.receive(std::chrono::milliseconds(200)))
            service.events.push_back(*frame);
    }
    EXPECT_EQ("", unfinished) << "never finished";
    for (const std::string& call : calls)
        EXPECT_EQ((std::vector<std::string>{"accepted", "finished"}), states[call]) << call;
    EXPECT_EQ(0u, callee.receivedCount("BYE ")) << callee.messages();
    EXPECT_EQ(0, service.stop());
}

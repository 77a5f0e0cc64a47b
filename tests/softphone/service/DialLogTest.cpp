// The service's log at its most verbose level while calls are dialled: after
// a clean stop every record of every dial and hang-up is in the log, whole
// (the records of the request thread, the main loop and the SIP stack's
// threads, written at once, never mix), and each thread's records keep their
// order. With the engine "pjsip", against a sipp registrar and UAS.

#include "W4PJSIPServiceFixture.h"
#include "W4SippPeer.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

using W4Test::PJSIPService;

namespace {

struct Record {
    std::string thread;
    std::string message;
};

// The records of a log text in the service's layout: "<logger> [<thread>]
// [<level>] <date> - <message>", then a tab and "^^^ from: <function>,", then
// a tab and "^^^ at: <file>:<line>". A message may span lines (pjsua's
// messages carry whole SIP messages). Fails the test at the first text that
// is not a whole record.
std::vector<Record> records(const std::string& text) {
    std::vector<Record> found;
    const std::regex head(R"(^(global|PJSIP|CP) \[([^\]]+)\] \[(TRACE|DEBUG|INFO |WARN |ERROR|FATAL)\] )"
                          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\.\d{3} - )");
    const std::regex at(R"(^\t\^\^\^ at: .*:\d+$)");
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t lineEnd = text.find('\n', begin);
        std::smatch match;
        const std::string first = text.substr(begin, lineEnd == std::string::npos ? std::string::npos : lineEnd - begin);
        if (!std::regex_search(first, match, head)) {
            ADD_FAILURE() << "not the start of a record: " << text.substr(begin, 300);
            return found;
        }
        const size_t from = text.find("\n\t^^^ from: ", begin);
        const size_t fromEnd = from == std::string::npos ? from : text.find('\n', from + 1);
        const size_t atEnd = fromEnd == std::string::npos ? fromEnd : text.find('\n', fromEnd + 1);
        if (atEnd == std::string::npos || text[fromEnd - 1] != ',' ||
            !std::regex_match(text.substr(fromEnd + 1, atEnd - fromEnd - 1), at)) {
            ADD_FAILURE() << "a record without its location lines: " << text.substr(begin, 300);
            return found;
        }
        found.push_back({match[2], text.substr(begin + match.length(), from - begin - match.length())});
        begin = atEnd + 1;
    }
    return found;
}

class DialLog : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(DialLog, EveryRecordOfTheDialsIsThereWholeAfterAStop) {
    const std::string engine = GetParam();
    W4Test::TempDir dir;
    W4Test::SippPeer registrar(dir.str(), "registrar");
    W4Test::SippRun registrarRun;
    registrarRun.scenario = "registrar.xml";
    registrarRun.calls = 0;
    registrarRun.timeoutSeconds = 0;
    ASSERT_TRUE(registrar.start(registrarRun));
    W4Test::SippPeer uas(dir.str(), "uas");
    W4Test::SippRun uasRun;
    uasRun.scenario = "uas-answer.xml";
    uasRun.calls = 0;
    uasRun.timeoutSeconds = 0;
    ASSERT_TRUE(uas.start(uasRun));

    PJSIPService service;
    ASSERT_EQ(W4Test::Ready, service.ready);
    EXPECT_EQ("true", service.post("softphone", "setLogLevel", R"({"file":"trace"})"));
    const std::string phone = W4Test::FakeEngineService::unquoted(service.post(
        "softphone", "createPhone", R"({"contextId":"c1","engine":")" + engine + R"(","version":"1.4090.0"})"));
    const std::string account = service.account(phone, "alice", "secret", registrar.address(), "udp");
    EXPECT_EQ("true", service.post(account, "register"));
    ASSERT_TRUE(service.waitState(account, "registered"));

    const int dials = 5;
    std::vector<std::string> calls;
    for (int i = 0; i < dials; ++i) {
        const std::string call = W4Test::FakeEngineService::unquoted(
            service.post(account, "dial", R"({"username":"svc","domain":")" + uas.address() + "\"}"));
        ASSERT_NE("null", call) << service.get(account, "error");
        auto state = [&call](const std::string& name) {
            return R"({"event":{"data":[")" + name + R"("],"name":"stateChanged","objectId":")" + call + "\"}}";
        };
        ASSERT_EQ(state("accepted"), service.waitEvent(state("accepted")));
        EXPECT_EQ("true", service.post(call, "hangup"));
        ASSERT_EQ(state("finished"), service.waitEvent(state("finished")));
        calls.push_back(call);
    }
    // The last request, answered just before the stop.
    EXPECT_EQ("true", service.post(account, "heartbeat"));
    EXPECT_EQ(0, service.stop());

    const std::vector<Record> logged = records(service.logText());
    ASSERT_FALSE(HasFailure());
    // Each request's records, in the request thread's order: received, then
    // processed; the dials and hang-ups in the order they were made.
    std::vector<std::string> requests;
    std::set<std::string> threads;
    for (const Record& record : logged) {
        threads.insert(record.thread);
        std::smatch match;
        static const std::regex request(R"(^(Received new request|PERF): \{[^}]*attrName:(dial|hangup|heartbeat)\})");
        if (std::regex_search(record.message, match, request))
            requests.push_back(std::string(match[1] == "PERF" ? "done " : "received ") + match[2].str());
    }
    std::vector<std::string> expected;
    for (int i = 0; i < dials; ++i)
        for (const char* name : {"dial", "hangup"})
            for (const char* step : {"received ", "done "})
                expected.push_back(step + std::string(name));
    expected.push_back("received heartbeat");
    expected.push_back("done heartbeat");
    EXPECT_EQ(expected, requests);
    // Each call object's records are there.
    for (const std::string& call : calls) {
        size_t mentions = 0;
        for (const Record& record : logged)
            mentions += record.message.find("(m_id = " + call + ")") != std::string::npos;
        EXPECT_GT(mentions, 0u) << call;
    }
    // The records came from several threads at once: the request thread, the
    // main loop and the SIP stack's.
    EXPECT_GE(threads.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engines, DialLog, ::testing::Values("pjsip"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

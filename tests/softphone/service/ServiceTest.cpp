// The service binary driven over its pipes, as its client drives it.

#include "W4ServiceFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using W4Test::ServiceProcess;

namespace {

// The first frame the service writes. Its version string is the one the "version" answers repeat
// throughout these tests.
const std::string Ready = R"({"event":{"data":["1.4090.0"],"name":"ready","objectId":"softphone"}})";

// The answer is "<nothing>" when no frame arrives within 20 seconds, so a failed comparison prints
// a readable value instead of dereferencing an empty optional.
std::string readyOf(ServiceProcess& service) {
    auto frame = service.client.receive(std::chrono::seconds(20));
    return frame ? *frame : "<nothing>";
}

std::string frame(const std::string& text) {
    // Builds a wire frame: the length as 4 raw bytes of a uint32 in host byte order, then the
    // text. For example, a 45-byte request becomes 49 bytes. It is used only where the test writes
    // raw bytes itself.
    uint32_t length = static_cast<uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + text;
}

// The first frame that is not an event: failed requests also produce "log"
// events.
std::string nextAnswer(ServiceProcess& service) {
    // The loop ends when receive returns nothing, either after 20 silent seconds or at the end of
    // output; "<no answer>" then reaches the comparison.
    while (auto next = service.client.receive(std::chrono::seconds(20)))
        if (next->rfind("{\"event\":", 0) != 0)
            return *next;
    return "<no answer>";
}

} // namespace

TEST(Service, StartsWithTheReadyEventAndStopsWhenItsInputCloses) {
    ServiceProcess service;
    ASSERT_TRUE(service.started);
    const std::string ready = readyOf(service);
    EXPECT_EQ(Ready, ready);
    // 69 is exactly the length of Ready, so this check fails if the frame was cut short or padded.
    EXPECT_EQ(69u, ready.size());
    EXPECT_EQ(R"({"hostId":"h","id":"1","response":"1.4090.0"})",
              service.call("1", "softphone", "version", "get"));
    // The verb is accepted regardless of case: "get", "GET" and "Get" all succeed here.
    EXPECT_EQ(R"({"hostId":"h","id":"2","response":["crypto"]})",
              service.call("2", "softphone", "capabilities", "GET"));
    // "error" reads back null when no earlier request failed.
    EXPECT_EQ(R"({"hostId":"h","id":"3","response":null})", service.call("3", "softphone", "error", "Get"));
    // stop closes the service's input and returns its exit code, which must be 0.
    EXPECT_EQ(0, service.stop());
    // Only whole frames until the end: the last are "log" events of the shutdown.
    while (auto last = service.client.receive(std::chrono::seconds(5)))
        EXPECT_EQ(0u, last->find("{\"event\":{\"data\":[\"global [")) << *last;
    // After the last log event the output pipe must end, with no partial frame left over.
    EXPECT_TRUE(service.client.outputEnded(std::chrono::seconds(5)));
    // Nothing at all may be written to standard error.
    EXPECT_EQ("", service.client.readErrorToEnd(std::chrono::seconds(5)));
}

TEST(Service, EachRequestCheckIsAnsweredWithItsTextAndTheIdsReadSoFar) {
    struct Case {
        std::string frame;
        std::string answer;
    };
    // The checks run in a fixed order: parse, id, request, hostId, objectId, attrName, verb, verb
    // value, object, and each error carries only the ids read before it failed. A missing request
    // still reports id "7", while hostId appears only from the objectId check on. An empty id
    // counts as missing. Unknown attributes answer null rather than an error. Extra fields are
    // ignored, and a numeric id comes back as the text "9".
    const Case cases[] = {
        {"garbage", R"({"error":"<unspecified file>(1): expected value","hostId":"","id":""})"},
        {"nothing", R"({"error":"<unspecified file>(1): expected 'null'","hostId":"","id":""})"},
        {R"({"hostId":"h","request":{}})", R"({"error":"Missed messageId field","hostId":"","id":""})"},
        {R"({"id":"","hostId":"h","request":{}})", R"({"error":"Missed messageId field","hostId":"","id":""})"},
        {R"({"id":"7","hostId":"h"})", R"({"error":"Missed request field","hostId":"","id":"7"})"},
        {R"({"id":"7","request":{"objectId":"softphone"}})", R"({"error":"Missed hostId field","hostId":"","id":"7"})"},
        {R"({"id":"a","hostId":"h","request":{"attrName":"x","verb":"get"}})",
         R"({"error":"Missed objectId field","hostId":"h","id":"a"})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"softphone","verb":"get"}})",
         R"({"error":"Missed attrName field","hostId":"h","id":"a"})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"softphone","attrName":"x"}})",
         R"({"error":"Missed verb field","hostId":"h","id":"a"})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"softphone","attrName":"x","verb":true}})",
         R"({"error":"Missed verb field","hostId":"h","id":"a"})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"softphone","attrName":"x","verb":"put"}})",
         R"({"error":"Unexpected verb: put","hostId":"h","id":"a"})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"nobody","attrName":"x","verb":"get"}})",
         R"({"error":"Unknown objectId","hostId":"h","id":"a"})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"softphone","attrName":"unknown","verb":"get"}})",
         R"({"hostId":"h","id":"a","response":null})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"softphone","attrName":"unknown","verb":"post"}})",
         R"({"hostId":"h","id":"a","response":null})"},
        {R"({"id":9,"hostId":"h","extra":1,"request":{"objectId":"softphone","attrName":"version","verb":"get","more":2}})",
         R"({"hostId":"h","id":"9","response":"1.4090.0"})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"softphone","attrName":"createPhone","verb":"post","args":"text"}})",
         R"({"error":"createPhone: the argument \"args\" must be an object, not a text or number","hostId":"h","id":"a"})"},
        {R"({"id":"a","hostId":"h","request":{"objectId":"softphone","attrName":"setLogLevel","verb":"post"}})",
         R"({"error":"setLogLevel: the argument \"args\" is missing; it must be an object","hostId":"h","id":"a"})"},
    };
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    for (const Case& c : cases) {
        // send adds the length header, unlike sendRaw.
        ASSERT_TRUE(service.client.send(c.frame));
        // Failed requests also produce "log" events; the answer is the first non-event frame.
        std::string answer;
        while (auto next = service.client.receive(std::chrono::seconds(20))) {
            if (next->rfind("{\"event\":", 0) != 0) {
                answer = *next;
                break;
            }
        }
        EXPECT_EQ(c.answer, answer) << c.frame;
    }
    EXPECT_EQ(0, service.stop());
}

TEST(Service, AFrameWrittenInTwoPiecesIsReadWhole) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    const std::string bytes = frame(W4Test::request("1", "softphone", "version", "get"));
    // The first piece stops inside the 4-byte length header, so the service must keep a partial
    // header and wait for the rest.
    ASSERT_TRUE(service.client.sendRaw(bytes.substr(0, 3)));
    // The pauses give the service time to read each piece on its own before the next arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(service.client.sendRaw(bytes.substr(3, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // substr(23) sends everything after the first 3 + 20 bytes.
    ASSERT_TRUE(service.client.sendRaw(bytes.substr(23)));
    EXPECT_EQ(R"({"hostId":"h","id":"1","response":"1.4090.0"})", service.answer("1"));
    EXPECT_EQ(0, service.stop());
}

TEST(Service, AFrameAnnouncingMoreThan4095BytesStopsTheService) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    uint32_t length = 4096;
    // Only a header announcing 4096 bytes is sent, with no body. The service must exit with code 0
    // on its own within 30 seconds, without waiting for the body.
    ASSERT_TRUE(service.client.sendRaw(std::string(reinterpret_cast<const char*>(&length), 4)));
    EXPECT_EQ(0, service.client.wait(std::chrono::seconds(30)));
}

TEST(Service, SetLogLevelAnswersWhetherEveryNameWasKnown) {
    struct Case {
        std::string args;
        std::string response;
    };
    // The response is true only when every name given is a known level spelled in lower case. An
    // empty object is true, "Debug" and "TRACE" fail on case, "nope" is unknown, and "none" is a
    // valid level.
    const Case cases[] = {
        {"{}", "true"},
        {R"({"file":"debug"})", "true"},
        {R"({"file":"Debug"})", "false"},
        {R"({"file":"TRACE","event":"error"})", "false"},
        {R"({"file":"debug","event":"nope"})", "false"},
        {R"({"file":"trace","event":"none"})", "true"},
    };
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    int id = 0;
    for (const Case& c : cases) {
        // Ids count up from "1" so each answer can be matched to its case.
        const std::string n = std::to_string(++id);
        EXPECT_EQ(R"({"hostId":"h","id":")" + n + R"(","response":)" + c.response + "}",
                  service.call(n, "softphone", "setLogLevel", "post", c.args))
            << c.args;
    }
    EXPECT_EQ(0, service.stop());
}

TEST(Service, ErrorRecordsArriveAsLogEventsUntilSwitchedOff) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    service.call("1", "softphone", "createPhone", "post",
                 R"({"contextId":"c","engine":"nonsense","version":"1.4090.0"})");
    // An unknown engine produces an ERROR record, which reaches the client as a "log" event whose
    // text holds the record's origin after "^^^ from: ".
    const std::string log = service.waitEvent("SIP Engine is unknown");
    EXPECT_EQ(0u, log.find(R"({"event":{"data":["global [)")) << log;
    EXPECT_NE(std::string::npos, log.find("[ERROR] ")) << log;
    EXPECT_NE(std::string::npos, log.find(R"(\n\t^^^ from: )")) << log;
    EXPECT_NE(std::string::npos, log.find(R"("name":"log","objectId":"softphone")")) << log;

    EXPECT_EQ(R"({"hostId":"h","id":"2","response":true})",
              service.call("2", "softphone", "setLogLevel", "post", R"({"event":"none"})"));
    // Events gathered so far are dropped, so that only those caused by requests 3 and 4 would
    // remain.
    service.events.clear();
    service.call("3", "softphone", "createPhone", "post", R"({"contextId":"c","engine":"nonsense","version":"1"})");
    service.call("4", "softphone", "version", "get");
    // The message after << is evaluated only when the assertion fails, so front() is reached only
    // when events is not empty.
    EXPECT_TRUE(service.events.empty()) << service.events.front();
    EXPECT_EQ(0, service.stop());
}

TEST(Service, TraceLogEventsDoNotFeedThemselves) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    service.call("1", "softphone", "setLogLevel", "post", R"({"event":"trace"})");
    service.call("2", "softphone", "version", "get");
    // The trace records of a request turn into events, and the records of
    // sending those events once more; then the service falls silent.
    size_t frames = 0;
    // The loop ends after 2 silent seconds. The 100000 cap only bounds it should events keep
    // feeding each other, and the next check then fails.
    while (service.client.receive(std::chrono::seconds(2)) && frames < 100000)
        ++frames;
    EXPECT_LT(frames, 100000u);
    // The service must still answer normally once the trace events have died down.
    EXPECT_EQ(R"({"hostId":"h","id":"3","response":"1.4090.0"})", service.call("3", "softphone", "version", "get"));
    EXPECT_EQ(0, service.stop());
}

TEST(Service, AClientThatStopsReadingDoesNotKillTheService) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    // The client stops reading the service's output, so the service's next write of a length
    // header fails.
    service.client.closeOutput();
    ASSERT_TRUE(service.client.send(W4Test::request("1", "softphone", "version", "get")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // wait with a zero timeout returns -1 while the process is still running.
    EXPECT_EQ(-1, service.client.wait(std::chrono::milliseconds(0))); // still running
    EXPECT_EQ(0, service.stop());
    // Once the service has stopped its log has been compressed, so it is read back through zcat.
    const std::string log = W4Test::commandOutput("zcat " + (service.dir / "logs" / "TalvoSoftphone").string() + "/*.gz");
    EXPECT_NE(std::string::npos, log.find("Error on write: Data piece = LENGTH, expectedNB = 4, realNB = -1, errno = 32"));
}

TEST(Service, LogsToItsRollingFileAndLeavesNoSessionDirectory) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    const fs::path logs = service.dir / "logs" / "TalvoSoftphone";
    ASSERT_TRUE(fs::is_directory(logs));
    std::vector<fs::path> files{fs::directory_iterator(logs), fs::directory_iterator()};
    // Exactly one live log file exists while the service runs.
    ASSERT_EQ(1u, files.size());
    const std::string live = files[0].string();
    EXPECT_NE(std::string::npos, W4Test::readFile(live).find("TalvoSoftphone, version 1.4090.0, local time"));
    // The session directory is made only for a file of the session (the TLS
    // trust list), which nothing here needs.
    service.call("1", "softphone", "version", "get");
    EXPECT_FALSE(fs::exists(service.dir / "work" / "session"));
    EXPECT_EQ(0, service.stop());
    // Stopping rotates the live file away into compressed files named after it.
    EXPECT_FALSE(fs::exists(live));
    const std::string text = W4Test::commandOutput("zcat " + live + ".*.gz");
    EXPECT_NE(std::string::npos, text.find("Application started, version: 1.4090.0"));
    EXPECT_NE(std::string::npos, text.find("Caught IO exception closed stdin"));
    // realNB = 0 is the end-of-input read caused by stop closing the service's input.
    EXPECT_NE(std::string::npos, text.find("Error on read: Data piece = LENGTH, expectedNB = 4, realNB = 0"));
    EXPECT_FALSE(fs::exists(service.dir / "work" / "session"));
}

TEST(Service, CreatePhoneWithoutAnEngineAnswersEngineUnknown) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    // createPhone answers null on failure, and the reason is read back through the "error"
    // attribute as what and details.
    EXPECT_EQ(R"({"hostId":"h","id":"1","response":null})",
              service.call("1", "softphone", "createPhone", "post",
                           R"({"contextId":"c","engine":"unknown-engine","version":"1.4090.0"})"));
    EXPECT_EQ(R"({"hostId":"h","id":"2","response":{"details":"","what":"SIP Engine is unknown"}})",
              service.call("2", "softphone", "error", "get"));
    EXPECT_EQ(0, service.stop());
}

TEST(ServiceDebugMarker, PrintsTheProcessIdAndWaitsForTheMarkerToGo) {
    W4Test::TempDir bin;
    W4Test::writeFile(bin / "softphone.debug", "");
    // A debug marker file in the directory named by __W4_PRODUCT_BIN_DIR makes the service print
    // its name, version and process id to standard error and hold back the Ready event.
    ServiceProcess service(W4Test::serviceBinary(), {{"__W4_PRODUCT_BIN_DIR", bin.str()}});
    std::string banner;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Standard error is read in 200 ms slices until "PID: " shows up or 20 seconds pass.
    while (banner.find("PID: ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        banner += service.client.readErrorSome(std::chrono::milliseconds(200));
    EXPECT_NE(std::string::npos, banner.find("TalvoSoftphone 1.4090.0\nPID: " + std::to_string(service.client.pid())))
        << banner;
    EXPECT_FALSE(service.client.receive(std::chrono::milliseconds(500))); // still waiting
    // Removing the marker releases the service, and Ready must follow.
    fs::remove(bin / "softphone.debug");
    EXPECT_EQ(Ready, readyOf(service));
    EXPECT_EQ(0, service.stop());
}

TEST(Service, TextThatIsNotUtf8IsRefusedWithAnErrorAndTheServiceGoesOn) {
    // Text that fails UTF-8 decoding stops parsing before any id is read, so both ids come back
    // empty.
    const std::string Refused = R"({"error":"<unspecified file>(1): invalid code sequence","hostId":"","id":""})";
    struct Case {
        std::string frame;
        std::string answer;
    };
    const Case cases[] = {
        // Overlong forms, an encoded surrogate and a lead byte above U+10FFFF.
        {"{\"id\":\"\xC0\xAF\"}", Refused},
        {"{\"id\":\"\xC1\xBF\"}", Refused},
        {"{\"id\":\"\xE0\x80\xAF\"}", Refused},
        {"{\"id\":\"\xED\xA0\x80\"}", Refused},
        {"{\"id\":\"\xF5\x80\x80\x80\"}", Refused},
        {"{\"id\":\"x\",\"hostId\":\"\xE9\",\"request\":{}}", Refused},
        {R"({"id":"\ud800","hostId":"h","request":{}})",
         R"({"error":"<unspecified file>(1): invalid codepoint, stray high surrogate","hostId":"","id":""})"},
        // Well-formed text comes back escaped.
        {"{\"id\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"hostId\":\"h\",\"request\":{\"objectId\":\"softphone\","
         "\"attrName\":\"version\",\"verb\":\"get\"}}",
         R"({"hostId":"h","id":"\u00e9\ud83d\ude00","response":"1.4090.0"})"},
    };
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    for (const Case& c : cases) {
        ASSERT_TRUE(service.client.send(c.frame));
        EXPECT_EQ(c.answer, nextAnswer(service)) << c.frame;
    }
    // The 15 bytes of the first case exactly as a client would send them.
    const std::string bytes("\x0b\x00\x00\x00\x7b\x22\x69\x64\x22\x3a\x22\xc0\xaf\x22\x7d", 15);
    // sendRaw writes the bytes unchanged, length header included, so this covers the exact wire
    // form rather than send's framing.
    ASSERT_TRUE(service.client.sendRaw(bytes));
    EXPECT_EQ(Refused, nextAnswer(service));
    // After every refusal the service still answers a normal request.
    EXPECT_EQ(R"({"hostId":"h","id":"1","response":"1.4090.0"})", service.call("1", "softphone", "version", "get"));
    EXPECT_EQ(0, service.stop());
}

// A frame under the size limit whose arguments nest far deeper than any
// request's is refused like any malformed frame, whatever the nesting is made
// of, and the service goes on: its reader never descends into it.
TEST(Service, NestingDeeperThanAnyRequestIsRefusedAsMalformedAndTheServiceGoesOn) {
    const std::string Refused = R"({"error":"<unspecified file>(1): nesting too deep","hostId":"","id":""})";
    const auto withArgs = [](const std::string& args) {
        return R"({"id":"1","hostId":"h","request":{"objectId":"softphone","attrName":"setLogLevel","verb":"post","args":)" +
               args + "}}";
    };
    // The frames nest 1600 closed lists, 1900 lists around a value, 3900 unclosed lists, 4000 bare
    // braces with no request around them, and 600 alternating object and list levels.
    const std::vector<std::string> frames{
        withArgs(std::string(1600, '[') + std::string(1600, ']')),
        withArgs(std::string(1900, '[') + "1" + std::string(1900, ']')),
        withArgs(std::string(3900, '[')),
        std::string(4000, '{'),
        withArgs([] {
            std::string text;
            for (int i = 0; i < 600; ++i)
                text += R"({"a":[)";
            return text;
        }()),
    };
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    for (const std::string& f : frames) {
        // Each frame must stay under the 4095-byte limit, so the refusal comes from the nesting
        // and not from the size check.
        ASSERT_LE(f.size(), 4095u);
        ASSERT_TRUE(service.client.send(f));
        EXPECT_EQ(Refused, nextAnswer(service)) << f.substr(0, 120);
        // The same id "2" is reused after each frame; it only shows that the service still
        // answers.
        EXPECT_EQ(R"({"hostId":"h","id":"2","response":"1.4090.0"})", service.call("2", "softphone", "version", "get"));
    }
    EXPECT_EQ(0, service.stop());
}

TEST(Service, AnAnswerTooLargeForAFrameIsAnsweredWithAShortError) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    // Each "/" is escaped on the way back: 2100 of them fit a request but
    // not its answer.
    const std::string slashes(2100, '/');
    // Each slash becomes 2 characters, so the 2100 slashes turn into 4200 characters in the
    // answer.
    std::string escaped;
    for (size_t i = 0; i < slashes.size(); ++i)
        escaped += "\\/";

    // An error reply that echoes a long verb: the error keeps the ids.
    ASSERT_TRUE(service.client.send(R"({"id":"v","hostId":"h","request":{"objectId":"softphone","attrName":"x",)"
                                    R"("verb":")" + slashes + "\"}}"));
    // The expected size is that of the full error answer with the escaped verb, computed here
    // rather than hard-coded.
    const size_t length =
        std::string(R"({"error":"Unexpected verb: )" + escaped + R"(","hostId":"h","id":"v"})").size();
    EXPECT_EQ(R"({"error":"Answer is too large: )" + std::to_string(length) + R"( bytes","hostId":"h","id":"v"})",
              nextAnswer(service));

    // A response to a long id: the ids alone do not fit, so they go empty.
    ASSERT_TRUE(service.client.send(W4Test::request(slashes, "softphone", "version", "get")));
    // 4244 is the response that would have been sent: 20 characters before the id, the
    // 4200-character escaped id, and 24 characters after it.
    EXPECT_EQ(R"({"error":"Answer is too large: 4244 bytes","hostId":"","id":""})", nextAnswer(service));

    // Oversized answers do not stop the service.
    EXPECT_EQ(R"({"hostId":"h","id":"1","response":"1.4090.0"})", service.call("1", "softphone", "version", "get"));
    EXPECT_EQ(0, service.stop());
}

TEST(Service, JsonStringsArriveAsTexts) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    // An empty version is a version nobody has.
    EXPECT_EQ(R"({"hostId":"h","id":"3","response":false})",
              service.call("3", "softphone", "switchTo", "post", R"("")"));
    // Words in strings are texts: "TRUE" is not a known log level.
    EXPECT_EQ(R"({"hostId":"h","id":"4","response":false})",
              service.call("4", "softphone", "setLogLevel", "post", R"({"file":"TRUE"})"));
    // An empty verb is a text, and no verb.
    ASSERT_TRUE(
        service.client.send(R"({"id":"a","hostId":"h","request":{"objectId":"softphone","attrName":"x","verb":""}})"));
    EXPECT_EQ(R"({"error":"Unexpected verb: ","hostId":"h","id":"a"})", nextAnswer(service));
    EXPECT_EQ(0, service.stop());
}

// Starting and stopping the "pjsip" engine is routine: a clean exit leaves no
// warning in the log (the audio device factory once warned about removing
// listeners that were never installed).
TEST(Service, ACleanExitWithAPjsipPhoneLogsNoWarning) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    const std::string phone = service.call("1", "softphone", "createPhone", "post",
                                           R"({"contextId":"c","engine":"pjsip","version":"1.4090.0"})");
    ASSERT_NE(std::string::npos, phone.find(R"("response":"phone-)")) << phone;
    EXPECT_EQ(0, service.stop());
    const std::string log = W4Test::commandOutput("zcat " + (service.dir / "logs" / "TalvoSoftphone").string() + "/*.gz");
    // Checking that the engine's start was logged keeps an empty warnings string from passing
    // merely because nothing ran.
    ASSERT_NE(std::string::npos, log.find("pjsua_create")) << "the engine did not start";
    std::istringstream lines(log);
    std::string warnings;
    // Each log line containing "[WARN" is collected, so a failure prints all the warnings
    // together.
    for (std::string line; std::getline(lines, line);)
        if (line.find("[WARN") != std::string::npos)
            warnings += line + "\n";
    EXPECT_EQ("", warnings);
}

// An account on a domain that is not allowed is refused with a bare
// "Failure"; the warning the client gets as a "log" event says how to allow it.
TEST(Service, ARefusedDomainIsExplainedInTheLog) {
    ServiceProcess service;
    ASSERT_EQ(Ready, readyOf(service));
    const std::string phone = service.call("1", "softphone", "createPhone", "post",
                                           R"({"contextId":"c","engine":"pjsip","version":"1.4090.0"})");
    // The phone id runs from "phone-" to the last quote; for example, "response":"phone-1"} gives
    // phone-1.
    const std::string phoneId = phone.substr(phone.find("phone-"), phone.rfind('"') - phone.find("phone-"));
    EXPECT_EQ(R"({"hostId":"h","id":"2","response":null})",
              service.call("2", phoneId, "account", "post",
                           R"({"username":"alice","password":"secret","domain":"192.0.2.1:5070","protocol":"udp"})"));
    EXPECT_EQ(R"({"hostId":"h","id":"3","response":{"details":"","what":"Failure"}})",
              service.call("3", phoneId, "error", "get"));
    const std::string warning = service.waitEvent("is not allowed");
    EXPECT_NE(std::string::npos, warning.find("[WARN"));
    EXPECT_NE(std::string::npos, warning.find("domain 192.0.2.1:5070 is not allowed (allow it by adding it to the "
                                              "W4_SOFTPHONE_ALLOWED_DOMAINS environment variable"))
        << warning;
    EXPECT_EQ(0, service.stop());
}

// Every method that takes an argument answers one of the wrong kind (or none)
// with an error naming the method, the argument and what it takes, and the
// service answers the next request.
TEST(Service, AnArgumentOfTheWrongKindIsNamedByTheMethodsError) {
    ServiceProcess service(W4Test::serviceBinary(), {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_EQ(Ready, readyOf(service));
    const auto idOf = [](const std::string& answer) {
        const size_t open = answer.find(R"("response":")");
        // 12 is the length of "response":" so the substring starts right after it. An answer
        // without a string response gives an empty id.
        return open == std::string::npos ? std::string() : answer.substr(open + 12, answer.rfind('"') - open - 12);
    };
    const std::string phone = idOf(service.call("p", "softphone", "createPhone", "post",
                                                R"({"contextId":"c","engine":"pjsip","version":"1.4090.0"})"));
    // The test cannot go on without a phone.
    ASSERT_EQ(0u, phone.find("phone-")) << phone;
    const std::string account =
        idOf(service.call("a", phone, "account", "post",
                          R"({"username":"alice","password":"secret","domain":"127.0.0.1:9","protocol":"udp"})"));
    ASSERT_EQ(0u, account.find("account-")) << account;

    const std::string object = "an object";
    const std::string text = "a text";
    const std::string truth = "true or false";
    const std::string number = "a whole number from 0 to 4294967295";
    struct Method {
        std::string objectId;
        std::string name;
        std::string takes;
    };
    // Each method is paired with the kind of argument it takes, which selects the wording its
    // errors must use.
    const Method methods[] = {
        {"softphone", "createPhone", object}, {"softphone", "download", object},
        {"softphone", "setLogLevel", object}, {"softphone", "switchTo", text},
        {phone, "account", object},           {phone, "setCodecPriority", object},
        {phone, "setPtime", number},          {phone, "setSilenceSupression", truth},
        {phone, "setAutoEchoCancellation", truth}, {phone, "setAutoGainControl", truth},
        {account, "dial", object},            {account, "enableRtcpXr", number},
    };
    struct Form {
        std::string args; // empty: no "args"
        std::string sent; // what the error says came, per what the method takes; empty: taken
        std::map<std::string, std::string> sentTo;
    };
    const std::string textOrNumber = "a text or number";
    const std::string objectOrList = "an object or list";
    // For each form, sentTo gives what the error calls the argument, per the kind the method
    // takes, and sent is the default. When neither names it, the form is a valid argument and is
    // skipped. For example, setPtime with -1 expects "must be a whole number from 0 to 4294967295,
    // not \"-1\"", while createPhone with -1 expects "not a text or number".
    const Form forms[] = {
        {R"({"url":"http://x"})", "", {{text, objectOrList}, {truth, objectOrList}, {number, objectOrList}}},
        {"[1,2]", "", {{text, objectOrList}, {truth, objectOrList}, {number, objectOrList}}},
        {R"("http://example.org")", "", {{object, textOrNumber}, {truth, "a text"}, {number, "a text"}}},
        {R"("debug")", "", {{object, textOrNumber}, {truth, "a text"}, {number, "a text"}}},
        {"-1", "", {{object, textOrNumber}, {truth, "\"-1\""}, {number, "\"-1\""}}},
        {"true", "", {{object, truth}, {text, truth}, {number, truth}}},
        {"null", "null", {}},
    };
    const auto escaped = [](const std::string& raw) {
        std::string json;
        // Only quotes need escaping, since the sent descriptions contain no other JSON special
        // characters.
        for (char c : raw)
            json += c == '"' ? std::string("\\\"") : std::string(1, c);
        return json;
    };
    int n = 0;
    for (const Method& m : methods) {
        for (const Form& f : forms) {
            std::string sent = f.sent;
            const auto to = f.sentTo.find(m.takes);
            if (to != f.sentTo.end())
                sent = to->second;
            // An empty description means the method accepts this form, so calling it would really
            // act on the phone or account.
            if (sent.empty())
                continue;
            const std::string id = std::to_string(++n);
            EXPECT_EQ(R"({"error":")" + m.name + R"(: the argument \"args\" must be )" + m.takes + ", not " +
                          escaped(sent) + R"(","hostId":"h","id":")" + id + R"("})",
                      service.call(id, m.objectId, m.name, "post", f.args))
                << m.name << " " << f.args;
        }
        const std::string id = std::to_string(++n);
        // A call without args must name the method and what it takes.
        EXPECT_EQ(R"({"error":")" + m.name + R"(: the argument \"args\" is missing; it must be )" + m.takes +
                      R"(","hostId":"h","id":")" + id + R"("})",
                  service.call(id, m.objectId, m.name, "post"))
            << m.name;
        // The "v" prefix keeps the version request's id distinct from the numbered ids, and the
        // answer shows the service survived this method's errors.
        EXPECT_EQ(R"({"hostId":"h","id":"v)" + id + R"(","response":"1.4090.0"})",
                  service.call("v" + id, "softphone", "version", "get"));
    }
    // Nothing reached the engine: the account was never registered, and the
    // phone's settings stayed as they were.
    EXPECT_EQ(R"({"hostId":"h","id":"s","response":"unregistered"})", service.call("s", account, "state", "get"));
    EXPECT_EQ(R"({"hostId":"h","id":"e","response":false})", service.call("e", phone, "autoGainControl", "get"));
    // A refused request is also logged as a warning, which reaches the client as a "log" event.
    const std::string refused = service.waitEvent("Request refused: setLogLevel");
    EXPECT_NE(std::string::npos, refused.find("[WARN")) << refused;
    EXPECT_EQ(0, service.stop());
}

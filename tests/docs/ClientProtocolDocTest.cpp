// docs/client-protocol.md against the service: every property and method the
// service's objects register is in the document's table for that object; the
// example configurations use ports that the kernel does not hand out on its
// own, and the document names each; and the document's worked session, played
// as a person follows it (kamailio and baresip started from docs/examples/,
// the console, a dial typed into baresip's terminal), prints the lines shown,
// in the order shown.

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "W4Kamailio.h"
#include "W4PJSIPServiceFixture.h"
#include "W4ServiceClient.h"
#include "W4ServiceFixture.h"
#include "W4TerminalProcess.h"
#include "W4TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;

const char DocumentPath[] = W4_TEST_SOURCE_DIR "/docs/client-protocol.md";
const char ExamplesPath[] = W4_TEST_SOURCE_DIR "/docs/examples";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The names in the first column of the "property" or "method" tables (kind)
// under "### `type`", up to the next heading of that level or above
// ("####" subsections included). Event and option tables do not count.
std::set<std::string> documentedNames(const std::string& document, const std::string& type, const std::string& kind) {
    std::set<std::string> names;
    bool inside = false;
    std::string table;
    const std::regex header(R"(^\|\s*([a-z]+)\s*\|)");
    const std::regex row(R"(^\|\s*`([A-Za-z]+)`\s*\|)");
    for (const std::string& line : lines(document)) {
        if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0) {
            inside = line.rfind("### `" + type + "`", 0) == 0;
            table.clear();
            continue;
        }
        std::smatch match;
        if (std::regex_search(line, match, header))
            table = match[1];
        else if (inside && table == kind && std::regex_search(line, match, row))
            names.insert(match[1]);
    }
    return names;
}

// What the service's client objects register: for each object type and kind
// ("property" or "method"), the names, read from the sources that register
// them.
std::map<std::string, std::map<std::string, std::set<std::string>>> registeredNames() {
    std::map<std::string, std::map<std::string, std::set<std::string>>> result;
    const fs::path sources = fs::path(W4_TEST_SOURCE_DIR) / "softphone";
    const std::regex typeName(R"re(apiType\(\) const override \{ return "(\w+)"; \})re");
    const std::regex registration(R"re(register(Property|Method)\("(\w+)")re");
    for (fs::directory_iterator it(sources), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.size() < 8 || name.compare(name.size() - 7, 7, "API.cpp") != 0)
            continue;
        const std::string header = W4Test::readFile(it->path().parent_path() / (name.substr(0, name.size() - 4) + ".h"));
        std::smatch type;
        if (!std::regex_search(header, type, typeName))
            continue;
        const std::string source = W4Test::readFile(it->path());
        auto& kinds = result[type[1]];
        for (std::sregex_iterator m(source.begin(), source.end(), registration), stop; m != stop; ++m)
            kinds[(*m)[1] == "Property" ? "property" : "method"].insert((*m)[2]);
    }
    return result;
}

TEST(ClientProtocolDocTest, everyRegisteredPropertyAndMethodIsDocumented) {
    const std::string document = W4Test::readFile(DocumentPath);
    ASSERT_FALSE(document.empty()) << DocumentPath;
    const auto registered = registeredNames();
    // The five kinds of object a client meets.
    for (const char* type : {"softphone", "phone", "account", "call", "device"})
        ASSERT_TRUE(registered.count(type)) << "no registrations found for " << type;
    for (const auto& object : registered) {
        for (const auto& kind : object.second) {
            const std::set<std::string> documented = documentedNames(document, object.first, kind.first);
            for (const std::string& name : kind.second)
                EXPECT_TRUE(documented.count(name))
                    << "the " << kind.first << " \"" << name << "\" of the object \"" << object.first
                    << "\" is registered by the service but not in the " << kind.first << " table under \"### `"
                    << object.first << "`\" in docs/client-protocol.md";
        }
    }
}

// The worked session: the indented lines after "## A worked session" that are
// frames, in order. Typed frames hold "request"; the others are what the
// console printed.
std::vector<std::string> sessionFrames(const std::string& document) {
    std::vector<std::string> frames;
    bool inside = false;
    for (const std::string& line : lines(document)) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == "## A worked session";
            continue;
        }
        if (inside && line.rfind("    {\"", 0) == 0)
            frames.push_back(trimmed(line));
    }
    return frames;
}

std::string field(const std::string& json, const std::string& key) {
    const std::regex pattern("\"" + key + "\":\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(json, match, pattern) ? std::string(match[1]) : std::string();
}

// The text of the section with that heading, up to the next "## ".
std::string sectionText(const std::string& document, const std::string& heading) {
    std::string section;
    bool inside = false;
    for (const std::string& line : lines(document)) {
        if (line.rfind("## ", 0) == 0)
            inside = line == heading;
        else if (inside)
            section += line + "\n";
    }
    return section;
}

// The text of the section "## A worked session".
std::string workedSession(const std::string& document) {
    return sectionText(document, "## A worked session");
}

// The first group of the pattern in the text; empty when it does not match.
std::string found(const std::string& text, const std::string& pattern) {
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? std::string(match[1]) : std::string();
}

// The ports the example configurations use, read from the files themselves.
struct ExamplePorts {
    unsigned registrar = 0; // kamailio's UDP and TCP port (SIP_PORT)
    unsigned outbound = 0;  // the registrar's port in baresip's accounts
    unsigned sip = 0;       // baresip's UDP and TCP port; TLS on the next one
    unsigned rtpFirst = 0;  // baresip's RTP and RTCP ports
    unsigned rtpLast = 0;
    std::vector<unsigned> otherListeners; // any other "..._listen" of baresip

    std::vector<unsigned> all() const {
        std::vector<unsigned> ports = {registrar, sip, sip + 1, rtpFirst, rtpLast};
        ports.insert(ports.end(), otherListeners.begin(), otherListeners.end());
        return ports;
    }
};

unsigned number(const std::string& text) {
    return text.empty() ? 0u : static_cast<unsigned>(std::stoul(text));
}

ExamplePorts examplePorts() {
    const fs::path examples(ExamplesPath);
    const std::string kamailio = W4Test::readFile(examples / "kamailio.cfg");
    const std::string config = W4Test::readFile(examples / "baresip" / "config");
    const std::string accounts = W4Test::readFile(examples / "baresip" / "accounts");
    ExamplePorts ports;
    ports.registrar = number(found(kamailio, R"(#!define SIP_PORT (\d+))"));
    ports.outbound = number(found(accounts, R"(outbound="sip:127\.0\.0\.1:(\d+))"));
    ports.sip = number(found(config, R"((?:^|\n)sip_listen\s+127\.0\.0\.1:(\d+))"));
    ports.rtpFirst = number(found(config, R"((?:^|\n)rtp_ports\s+(\d+)-)"));
    ports.rtpLast = number(found(config, R"((?:^|\n)rtp_ports\s+\d+-(\d+))"));
    // kamailio's TLS listener, taken with -A WITH_TLS.
    ports.otherListeners.push_back(number(found(kamailio, R"(#!define TLS_PORT (\d+))")));
    const std::regex listener(R"((?:^|\n)(\w+_listen)\s+[0-9.]+:(\d+))");
    for (std::sregex_iterator it(config.begin(), config.end(), listener), end; it != end; ++it)
        if ((*it)[1] != "sip_listen")
            ports.otherListeners.push_back(number((*it)[2]));
    return ports;
}

// Linux's default range for ports the kernel picks itself (a client's
// connection, a bind to port 0); a closed connection holds its port there for
// a while, so a configuration that names a port in it may find it taken.
bool ephemeral(unsigned port) {
    return port >= 32768 && port <= 60999;
}

TEST(ClientProtocolDocTest, theExamplePortsAreOutsideTheEphemeralRangeAndNamedByTheDocument) {
    const ExamplePorts ports = examplePorts();
    ASSERT_NE(0u, ports.registrar) << "no SIP_PORT in docs/examples/kamailio.cfg";
    ASSERT_NE(0u, ports.sip) << "no sip_listen in docs/examples/baresip/config";
    ASSERT_NE(0u, ports.rtpFirst) << "no rtp_ports in docs/examples/baresip/config";
    EXPECT_EQ(ports.registrar, ports.outbound) << "baresip's accounts name another registrar port than kamailio's";
    const std::string session = workedSession(W4Test::readFile(DocumentPath));
    for (unsigned port : ports.all()) {
        EXPECT_TRUE(port >= 1024 && !ephemeral(port))
            << "the example port " << port << " is privileged or in the ephemeral range 32768-60999";
        EXPECT_NE(std::string::npos, session.find(std::to_string(port)))
            << "the worked session does not name the example port " << port;
    }
}

// A copy of docs/examples/baresip in target, with the ports moved to the
// ones given: the test's own free ports in place of the examples' ports.
void copyBaresipExample(const fs::path& target, const ExamplePorts& from, unsigned registrar, unsigned sip,
                        unsigned rtpFirst, unsigned rtpLast) {
    const auto replace = [](std::string text, const std::string& old, const std::string& now) {
        for (size_t at = 0; (at = text.find(old, at)) != std::string::npos; at += now.size())
            text.replace(at, old.size(), now);
        return text;
    };
    fs::create_directories(target);
    for (fs::directory_iterator it(fs::path(ExamplesPath) / "baresip"), end; it != end; ++it) {
        std::string text = W4Test::readFile(it->path());
        text = replace(text, "127.0.0.1:" + std::to_string(from.registrar), "127.0.0.1:" + std::to_string(registrar));
        text = replace(text, "127.0.0.1:" + std::to_string(from.sip), "127.0.0.1:" + std::to_string(sip));
        text = replace(text, std::to_string(from.rtpFirst) + "-" + std::to_string(from.rtpLast),
                       std::to_string(rtpFirst) + "-" + std::to_string(rtpLast));
        W4Test::writeFile(target / it->path().filename(), text);
    }
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        result.push_back(word);
    return result;
}

// A path of the document's commands in the test's own directory: the
// examples from the checkout, /tmp/... under root.
std::string localPath(const std::string& path, const fs::path& root) {
    if (path.rfind("docs/", 0) == 0)
        return (fs::path(W4_TEST_SOURCE_DIR) / path).string();
    if (path.rfind("/tmp", 0) == 0)
        return (root / path.substr(1)).string();
    return path;
}

// A "log" event's line without what changes from run to run (thread id,
// time) and without the line numbers of its source location, which edits
// move. The source file's path stays: it is the checkout's relative path.
std::string logRecordOf(const std::string& line) {
    std::string text = std::regex_replace(line, std::regex(R"((\^\^\^ at: [^":]+):\d+)"), "$1:<line>");
    text = std::regex_replace(text, std::regex(R"(\[\d{3,}\])"), "[thread]");
    return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d+\.\d+)"), "<time>");
}

// Whether the lines the console printed for one step of the session are the
// ones the document shows, in the order it promises ("Framing"): every line
// as shown (a "log" record without its thread, time and place), events in
// the order shown, and the answer to the step's request after the events
// shown before it, which the request causes itself. An event shown after
// the answer waits for the other side and may come before the answer too.
// Empty when they are; else what differs.
std::string segmentMismatch(const std::vector<std::string>& expected, const std::vector<std::string>& printed,
                            const std::string& requestId) {
    const auto isAnswer = [&](const std::string& line) {
        return !requestId.empty() && line.rfind("{\"event\":", 0) != 0 && field(line, "id") == requestId;
    };
    const auto comparable = [](const std::string& line) {
        return field(line, "name") == "log" ? logRecordOf(line) : line;
    };
    std::vector<std::string> expectedEvents, printedEvents;
    std::string expectedAnswer, printedAnswer;
    size_t eventsBeforeAnswer = 0, printedBeforeAnswer = 0;
    for (const std::string& line : expected) {
        if (isAnswer(line)) {
            expectedAnswer = line;
            eventsBeforeAnswer = expectedEvents.size();
        } else {
            expectedEvents.push_back(comparable(line));
        }
    }
    for (const std::string& line : printed) {
        if (isAnswer(line) && printedAnswer.empty()) {
            printedAnswer = line;
            printedBeforeAnswer = printedEvents.size();
        } else {
            printedEvents.push_back(comparable(line));
        }
    }
    std::string all;
    for (const std::string& line : printed)
        all += "\n  " + line;
    if (printedAnswer != expectedAnswer)
        return "the answer printed differs from the document's: " + expectedAnswer + "\nprinted:" + all;
    if (printedEvents != expectedEvents)
        return "the events printed differ from the document's, or come in another order; printed:" + all;
    if (!expectedAnswer.empty() && printedBeforeAnswer < eventsBeforeAnswer)
        return "the answer came before an event that the document shows before it; printed:" + all;
    return std::string();
}

// The console as a person runs it: lines typed, lines printed.
class ConsoleLines {
public:
    explicit ConsoleLines(W4::Tools::ServiceClient& console) : m_console(console) {}

    // The next line the console printed, waiting up to the timeout; empty
    // when none came.
    std::string next(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        size_t end;
        while ((end = m_pending.find('\n')) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::string();
            m_pending += m_console.readOutputSome(std::min(left, std::chrono::milliseconds(200)));
        }
        const std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        m_transcript += line + "\n";
        return line;
    }

    // What is left after the console ended.
    std::string rest() {
        m_pending += m_console.readOutputSome(std::chrono::milliseconds(500));
        return m_pending;
    }

    const std::string& transcript() const { return m_transcript; }

private:
    W4::Tools::ServiceClient& m_console;
    std::string m_pending;
    std::string m_transcript;
};

// The log records the document shows name the source lines that write them:
// each names a file of the tree and a line there that logs the record's
// text.
TEST(ClientProtocolDocTest, theLogRecordsShownNameTheLinesThatWriteThem) {
    const std::string document = W4Test::readFile(DocumentPath);
    const std::regex record(R"re(,\d+\.\d+ - ([^"\\]+)[^"]*?\^\^\^ at: ([^":]+):(\d+)\\n")re");
    size_t records = 0;
    for (std::sregex_iterator it(document.begin(), document.end(), record), end; it != end; ++it, ++records) {
        const std::string message = (*it)[1];
        std::string file = (*it)[2];
        for (size_t at; (at = file.find("\\/")) != std::string::npos;)
            file.replace(at, 2, "/");
        const int number = std::stoi((*it)[3]);
        SCOPED_TRACE(file + ":" + std::to_string(number) + " " + message);
        std::istringstream lines(W4Test::readFile(fs::path(W4_TEST_SOURCE_DIR) / file));
        std::string line;
        for (int i = 0; i < number && std::getline(lines, line); ++i) {
        }
        EXPECT_NE(std::string::npos, line.find("W4_LOG_")) << line;
        // The text the line writes first begins the record's message.
        std::smatch text;
        ASSERT_TRUE(std::regex_search(line, text, std::regex(R"re("([^"]+)")re"))) << line;
        EXPECT_EQ(0u, message.find(text[1].str())) << line;
    }
    EXPECT_GE(records, 2u);
}

TEST(ClientProtocolDocTest, theWorkedSessionPlaysAsWritten) {
    const std::string document = W4Test::readFile(DocumentPath);
    const std::string session = workedSession(document);
    const std::vector<std::string> frames = sessionFrames(document);
    ASSERT_GT(frames.size(), 10u) << "no worked session found in " << DocumentPath;
    // The steps the document gives, in its own words.
    const std::string kamailioCommand = found(session, R"((?:^|\n)    (kamailio -f [^\n]*))");
    // The copy goes into the directory itself (-T), also on a second run,
    // where "cp -r" would make a nested copy that baresip never reads.
    const std::string baresipSource = found(session, R"((?:^|\n)    cp -rT (\S+) \S+ && baresip -f \S+)");
    const std::string baresipCopy = found(session, R"((?:^|\n)    cp -rT \S+ (\S+) && baresip -f \S+)");
    const std::string baresipCommand = found(session, R"((?:^|\n)    cp -rT \S+ \S+ && (baresip -f \S+))");
    const std::string registeredText = found(session, R"(prints\s+`([^`]+)`\s+once\s+it\s+has)");
    const std::string consoleVariable = found(session, R"((?:^|\n)    (\w+=\S+) bash scripts/run\.sh)");
    const std::string typedDial = found(session, R"(in\s+baresip's\s+terminal\s+type\s+`([^`]+)`)");
    const std::string consoleEnd = found(session, R"((?:^|\n)    (the service exited [^\n]*))");
    // baresip stopped after the registrar waits for its un-REGISTER.
    const std::string stopOrder = found(session, R"((stop\s+baresip\s+first,\s+then\s+kamailio))");
    ASSERT_FALSE(kamailioCommand.empty());
    ASSERT_EQ("docs/examples/baresip", baresipSource);
    ASSERT_FALSE(baresipCommand.empty());
    ASSERT_FALSE(registeredText.empty());
    ASSERT_FALSE(consoleVariable.empty());
    ASSERT_FALSE(typedDial.empty());
    ASSERT_FALSE(consoleEnd.empty());
    ASSERT_FALSE(stopOrder.empty());

    W4Test::TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "work");
    const ExamplePorts example = examplePorts();
    ASSERT_NE(0u, example.registrar);

    // The registrar: the document's command line, the example file as it
    // is, on a free port of this test's own.
    const unsigned registrarPort = W4Test::freePort();
    std::vector<std::string> kamailioArgv;
    for (const std::string& word : words(kamailioCommand))
        kamailioArgv.push_back(localPath(word, dir.path()));
    kamailioArgv.insert(kamailioArgv.end(), {"-A", "SIP_PORT=" + std::to_string(registrarPort)});
    // In a session of its own: its main process is stopped by its pid, and
    // whatever of its children is left after that (now and then a child
    // hangs in its own shut-down) is killed with the session.
    W4Test::PeerProcess kamailio;
    ASSERT_TRUE(kamailio.start(kamailioArgv, (dir / "kamailio.log").string(), dir.str()));
    ASSERT_TRUE(W4Test::waitUntil([&] {
        return !kamailio.running() || W4Test::sipUdpAnswers(static_cast<uint16_t>(registrarPort));
    }, 15s));
    ASSERT_TRUE(kamailio.running()) << kamailio.output();

    // The other phone: a copy of the example directory, in a terminal.
    const unsigned sipPort = W4Test::freePortRun(2);
    unsigned rtpPort;
    do
        rtpPort = W4Test::freePortRun(10);
    while (rtpPort + 10 > sipPort && rtpPort < sipPort + 2);
    ASSERT_NE(0u, sipPort);
    copyBaresipExample(localPath(baresipCopy, dir.path()), example, registrarPort, sipPort, rtpPort, rtpPort + 9);
    std::vector<std::string> baresipArgv;
    for (const std::string& word : words(baresipCommand))
        baresipArgv.push_back(localPath(word, dir.path()));
    W4Test::TerminalProcess bob;
    ASSERT_TRUE(bob.start(baresipArgv, dir.str()));
    ASSERT_TRUE(bob.waitOutput(registeredText, 15s)) << bob.output();

    // The console, with the service it starts, in the environment the
    // document gives.
    std::map<std::string, std::string> environment = W4Test::serviceEnvironment(dir);
    const size_t equals = consoleVariable.find('=');
    environment[consoleVariable.substr(0, equals)] = consoleVariable.substr(equals + 1);
    W4::Tools::ServiceClient console;
    ASSERT_TRUE(console.start(std::string(W4_TEST_BIN_DIR) + "/TalvoSoftphoneConsole", environment,
                              (dir / "work").string(), {W4Test::serviceBinary()}));
    ConsoleLines printed(console);

    const std::string documentRegistrar = "127.0.0.1:" + std::to_string(example.registrar);
    const auto local = [&](std::string frame) {
        for (size_t at; (at = frame.find(documentRegistrar)) != std::string::npos;)
            frame.replace(at, documentRegistrar.size(), "127.0.0.1:" + std::to_string(registrarPort));
        return frame;
    };
    const auto context = [&] {
        return "printed so far:\n" + printed.transcript() + "\nbaresip:\n" + bob.output() + "\nkamailio:\n" +
               kamailio.output();
    };
    // The lines the console printed after the last step, checked against
    // the document's lines for that step.
    std::vector<std::string> expected;
    std::string requestId;
    const auto check = [&]() -> std::string {
        std::vector<std::string> lines;
        for (size_t i = 0; i < expected.size(); ++i) {
            lines.push_back(printed.next(20s));
            if (lines.back().empty())
                return "nothing printed in 20 s where the document shows:\n" + expected[i];
        }
        const std::string failure = segmentMismatch(expected, lines, requestId);
        expected.clear();
        return failure;
    };
    // The document ends the console's input once the last request has its
    // answer (and the events shown before the service's log records).
    std::string lastRequestId;
    for (const std::string& frame : frames)
        if (frame.find("\"request\":") != std::string::npos)
            lastRequestId = field(frame, "id");
    bool dialled = false;
    bool inputEnded = false;
    for (const std::string& documented : frames) {
        const std::string frame = local(documented);
        if (frame.find("\"request\":") != std::string::npos) {
            ASSERT_EQ("", check()) << context();
            requestId = field(frame, "id");
            ASSERT_TRUE(console.sendRaw(frame + "\n"));
            continue;
        }
        // The call the session takes: typed into baresip's terminal once
        // what comes before it has been printed.
        if (field(frame, "name") == "incomingCall" && !dialled) {
            ASSERT_EQ("", check()) << context();
            requestId.clear();
            ASSERT_TRUE(bob.type(typedDial + "\n"));
            dialled = true;
        }
        if (field(frame, "name") == "log" && requestId == lastRequestId && !inputEnded) {
            ASSERT_EQ("", check()) << context();
            requestId.clear();
            console.closeInput();
            inputEnded = true;
        }
        expected.push_back(frame);
    }
    ASSERT_EQ("", check()) << context();
    ASSERT_TRUE(dialled);
    ASSERT_TRUE(inputEnded);
    EXPECT_EQ(0, console.wait(30s));
    EXPECT_EQ("", printed.rest()) << "the console printed more than the document shows";
    EXPECT_NE(std::string::npos, console.readErrorToEnd(5s).find(consoleEnd));

    // "stop baresip first, then kamailio, each with Ctrl-C": baresip ends
    // at once, its un-REGISTER answered.
    ASSERT_TRUE(bob.type("\x03"));
    EXPECT_TRUE(bob.waitExit(10s)) << bob.output();
    EXPECT_TRUE(kamailio.running());
}

} // namespace

// "A TLS registrar" as a person follows it: the document's openssl commands
// make the CA and the registrar's certificate, kamailio runs the example
// configuration with its TLS settings, and an account with the document's
// protocol registers over TLS when the service trusts the CA as the
// document says, and fails with the error it gives when it trusts another.
TEST(ClientProtocolDocTest, theTlsRegistrarWorksAsWritten) {
    const std::string section = sectionText(W4Test::readFile(DocumentPath), "## A TLS registrar");
    std::string commands = found(section, R"((?:^|\n)(    mkdir -p /tmp/talvo-tls[\s\S]*?\n    cd -)\n)");
    const std::string kamailioCommand = found(section, R"((?:^|\n)    (kamailio -f [^\n]*-A WITH_TLS[^\n]*))");
    const std::string trust = found(section, R"((?:^|\n)    W4_SOFTPHONE_ALLOWED_DOMAINS=\S+ SSL_CERT_FILE=(\S+) bash scripts/run\.sh)");
    const std::string protocol = found(section, R"re("domain":"127\.0\.0\.1:21061","protocol":"(\w+)")re");
    const std::string untrusted = found(section, R"re(`(\{"details":"[^`]*","what":"Registration is failed"\})`)re");
    ASSERT_FALSE(commands.empty());
    ASSERT_FALSE(kamailioCommand.empty());
    ASSERT_EQ("/tmp/talvo-tls/ca.pem", trust);
    ASSERT_EQ("tls", protocol);
    ASSERT_FALSE(untrusted.empty());

    W4Test::TempDir dir;
    const std::string tls = (dir / "tmp" / "talvo-tls").string();
    const auto replace = [](std::string text, const std::string& old, const std::string& now) {
        for (size_t at = 0; (at = text.find(old, at)) != std::string::npos; at += now.size())
            text.replace(at, old.size(), now);
        return text;
    };
    commands = replace(commands, "/tmp/talvo-tls", tls);
    ASSERT_EQ("made\n", W4Test::commandOutput("cd '" + dir.str() + "' && (" + commands +
                                              ") >/dev/null 2>&1 && test -s '" + tls + "/server.pem' && echo made"));

    // The examples as they are, but for where the certificate lies.
    const fs::path examples = dir / "examples";
    fs::create_directories(examples);
    for (const char* name : {"kamailio.cfg", "kamailio-tls.cfg"})
        W4Test::writeFile(examples / name,
                          replace(W4Test::readFile(fs::path(ExamplesPath) / name), "/tmp/talvo-tls", tls));
    const uint16_t sipPort = W4Test::freePort();
    uint16_t tlsPort;
    do
        tlsPort = W4Test::freePort();
    while (tlsPort == sipPort);
    std::vector<std::string> argv;
    for (const std::string& word : words(kamailioCommand))
        argv.push_back(word == "docs/examples/kamailio.cfg" ? (examples / "kamailio.cfg").string()
                                                            : localPath(word, dir.path()));
    argv.insert(argv.end(), {"-A", "SIP_PORT=" + std::to_string(sipPort), "-A", "TLS_PORT=" + std::to_string(tlsPort)});
    // In a session of its own, killed with what is left of it once stopped.
    W4Test::PeerProcess kamailio;
    ASSERT_TRUE(kamailio.start(argv, (dir / "kamailio.log").string(), dir.str()));
    ASSERT_TRUE(W4Test::waitUntil([&] { return !kamailio.running() || W4Test::tcpAnswers(tlsPort); }, 15s))
        << kamailio.output();
    ASSERT_TRUE(kamailio.running()) << kamailio.output();

    const std::string domain = "127.0.0.1:" + std::to_string(tlsPort);
    {
        W4Test::PJSIPService service(localPath(trust, dir.path()));
        ASSERT_EQ(W4Test::Ready, service.ready);
        const std::string account = service.account(service.phone(), "alice", "secret", domain, protocol);
        EXPECT_EQ("true", service.post(account, "register"));
        EXPECT_TRUE(service.waitState(account, "registered")) << kamailio.output();
        EXPECT_EQ("true", service.post(account, "deregister"));
        EXPECT_EQ(0, service.stop());
    }
    {
        // Trusting another CA.
        const W4Test::CertificateAuthority other(dir / "other-ca", "Other CA");
        ASSERT_TRUE(other.ok());
        W4Test::PJSIPService service(other.certificate());
        ASSERT_EQ(W4Test::Ready, service.ready);
        const std::string account = service.account(service.phone(), "alice", "secret", domain, protocol);
        EXPECT_EQ("true", service.post(account, "register"));
        EXPECT_TRUE(service.waitState(account, "unregistered"));
        EXPECT_EQ(untrusted, service.get(account, "error"));
        EXPECT_EQ(0, service.stop());
    }
}

// The console in a terminal, as a person runs it: Ctrl-C stops the service
// the way the end of input does (a second Ctrl-C kills it), --help answers
// without starting anything, and a line the terminal may have cut is not sent.

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "W4BaresipPeer.h"
#include "W4Kamailio.h"
#include "W4ServiceFixture.h"
#include "W4TerminalProcess.h"
#include "W4TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using W4Test::TempDir;

std::string consoleBinary() {
    return std::string(W4_TEST_BIN_DIR) + "/TalvoSoftphoneConsole";
}

std::string request(const std::string& id, const std::string& objectId, const std::string& attrName,
                    const std::string& verb, const std::string& args = std::string()) {
    return "{\"id\":\"" + id + "\",\"hostId\":\"h\",\"request\":{\"objectId\":\"" + objectId + "\",\"attrName\":\"" +
           attrName + "\",\"verb\":\"" + verb + "\"" + (args.empty() ? "" : ",\"args\":" + args) + "}}";
}

// What the console prints for the answer to the request id (a typed line
// shows again as the terminal echoes it, but starts with "id").
std::string answerTo(const std::string& id) {
    return "{\"hostId\":\"h\",\"id\":\"" + id + "\",\"response\":";
}

// The console in a terminal of its own, on a service program, with a private
// HOME, log directory and working directory.
struct TerminalConsole {
    explicit TerminalConsole(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& extra = {}) {
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "bin");
        std::map<std::string, std::string> environment;
        for (const auto& entry : W4Test::serviceEnvironment(dir))
            if (!entry.second.empty())
                environment[entry.first] = entry.second;
        for (const auto& entry : extra)
            environment[entry.first] = entry.second;
        std::vector<std::string> argv{consoleBinary()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        started = terminal.start(argv, (dir / "work").string(), environment);
    }

    // The console's exit code, or -1 when it did not exit within the timeout.
    int exitCode(std::chrono::milliseconds timeout) {
        if (!terminal.waitExit(timeout))
            return -1;
        const int status = terminal.exitStatus();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    TempDir dir;
    W4Test::TerminalProcess terminal;
    bool started = false;
};

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    W4Test::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Ctrl-C once closes the service's input, as Ctrl-D does; pressed again, or
// after Ctrl-D, it kills the service with what it started. The service here
// writes its pid and that of a child it starts, says when its input has
// ended, then ends or never does.
TEST(ConsoleTerminalTest, ctrlCClosesTheServicesInputAndASecondOneKillsIt) {
    TempDir programs;
    const struct {
        std::string name;
        std::string body;  // once the service's input has ended
        std::string keys;  // typed once the service runs
        std::string said;  // what the console prints about the service's end
        int exitCode;
        bool stopping;     // the console says that it is stopping the service
    } cases[] = {
        {"once", "kill $child; exit 0", "\x03", "the service exited with code 0", 0, true},
        {"once-failing", "kill $child; exit 4", "\x03", "the service exited with code 4", 1, true},
        {"twice", "sleep 600", "\x03\x03", "the service was killed by signal 9 (SIGKILL)", 1, true},
        {"after-ctrl-d", "sleep 600", "\x04\x03", "the service was killed by signal 9 (SIGKILL)", 1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pids = programs / (c.name + ".pids");
        const std::string service = script(programs, c.name,
                                           "sleep 600 &\nchild=$!\necho \"$$ $child\" > " + pids.string() +
                                               ".new\nmv " + pids.string() + ".new " + pids.string() +
                                               "\ncat > /dev/null\necho input ended >&2\n" + c.body);
        TerminalConsole console({service});
        ASSERT_TRUE(console.started);
        ASSERT_TRUE(W4Test::waitUntil([&] { return fs::exists(pids); }, 10s));
        pid_t servicePid = 0, childPid = 0;
        std::istringstream(W4Test::readFile(pids)) >> servicePid >> childPid;
        ASSERT_GT(servicePid, 0);
        ASSERT_GT(childPid, 0);
        for (char key : c.keys) {
            ASSERT_TRUE(console.terminal.type(std::string(1, key)));
            // The console has acted on the key before the next one is typed.
            if (key == '\x03' && c.stopping) {
                EXPECT_TRUE(console.terminal.waitOutput("stopping the service", 5s)) << console.terminal.output();
            }
            if (key == '\x04') {
                EXPECT_TRUE(console.terminal.waitOutput("service: input ended", 5s)) << console.terminal.output();
            }
        }
        EXPECT_TRUE(console.terminal.waitOutput(c.said, 10s)) << console.terminal.output();
        EXPECT_EQ(c.exitCode, console.exitCode(10s)) << console.terminal.output();
        EXPECT_TRUE(W4Test::waitUntil([&] { return !alive(childPid); }, 5s))
            << "the service's child outlived it";
        if (alive(childPid))
            ::kill(childPid, SIGKILL);
    }
}

// With a call up, Ctrl-C lets the service end it and deregister: the other
// phone sees the call close, the registrar an un-REGISTER, and the console
// ends with the service's status.
TEST(ConsoleTerminalTest, ctrlCDuringACallHangsUpAndDeregisters) {
    TempDir dir;
    W4Test::Kamailio registrar(dir.path() / "kamailio", W4Test::Kamailio::Options{});
    ASSERT_TRUE(registrar.started) << registrar.log();
    W4Test::BaresipPeer bob(dir.str(), "bob");
    W4Test::BaresipOptions bobOptions;
    bobOptions.user = "bob";
    bobOptions.outbound = "sip:" + registrar.address();
    ASSERT_TRUE(bob.start(bobOptions)) << bob.log();

    TerminalConsole console({W4Test::serviceBinary()}, {{"W4_SOFTPHONE_ALLOWED_DOMAINS", "127.0.0.1"}});
    ASSERT_TRUE(console.started);
    auto& terminal = console.terminal;
    const auto typed = [&](const std::string& line, const std::string& expected) {
        EXPECT_TRUE(terminal.type(line + "\n"));
        return terminal.waitOutput(expected, 20s);
    };
    ASSERT_TRUE(typed(request("1", "softphone", "createPhone", "post",
                              "{\"contextId\":\"try\",\"engine\":\"pjsip\",\"version\":\"1.4090.0\"}"),
                      answerTo("1") + "\"phone-1\""))
        << terminal.output();
    ASSERT_TRUE(typed(request("2", "phone-1", "account", "post",
                              "{\"username\":\"alice\",\"password\":\"secret\",\"domain\":\"" + registrar.address() +
                                  "\",\"protocol\":\"udp\"}"),
                      answerTo("2") + "\"account-2\""))
        << terminal.output();
    ASSERT_TRUE(typed(request("3", "account-2", "register", "post"),
                      "{\"event\":{\"data\":[\"registered\"],\"name\":\"stateChanged\",\"objectId\":\"account-2\"}}"))
        << terminal.output();
    ASSERT_TRUE(typed(request("4", "account-2", "dial", "post", "{\"username\":\"bob\"}"),
                      "{\"event\":{\"data\":[\"accepted\"],\"name\":\"stateChanged\",\"objectId\":\"call-3\"}}"))
        << terminal.output();
    ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 10s).event) << bob.log();
    const auto unregisters = [](const W4Test::Kamailio::Register& r) {
        return r.user == "alice" && (r.expires == "0" || r.contact.find("expires=0") != std::string::npos);
    };
    ASSERT_TRUE(registrar.registers().size() > 0);
    ASSERT_FALSE(registrar.waitRegisters(1, unregisters, 0s));

    ASSERT_TRUE(terminal.type("\x03"));
    EXPECT_TRUE(terminal.waitOutput("stopping the service", 5s)) << terminal.output();
    EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 10s).event) << terminal.output() << bob.log();
    EXPECT_TRUE(registrar.waitRegisters(1, unregisters, 10s)) << registrar.log();
    EXPECT_EQ(0, console.exitCode(30s)) << terminal.output();
    // The console's last line may still be on its way through the terminal
    // once the console has exited.
    EXPECT_TRUE(terminal.waitOutput("the service exited with code 0", 5s)) << terminal.output();
}

TEST(ConsoleTerminalTest, helpPrintsUsageAndStartsNothing) {
    TempDir programs;
    const fs::path started = programs / "started";
    const std::string service = script(programs, "service", "touch " + started.string() + "\ncat > /dev/null");
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"--help", service}, 0},
        {{"--bogus"}, 2},
        {{service, "extra"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        TerminalConsole console(c.arguments);
        ASSERT_TRUE(console.started);
        EXPECT_EQ(c.exitCode, console.exitCode(10s)) << console.terminal.output();
        EXPECT_TRUE(console.terminal.waitOutput("usage: TalvoSoftphoneConsole [SERVICE]", 2s))
            << console.terminal.output();
        EXPECT_TRUE(fs::is_empty(console.dir / "work")) << "the console left something in its working directory";
        EXPECT_FALSE(fs::exists(started)) << "a service was started";
    }
}

// A terminal passes at most 4095 bytes of a line and drops what is typed
// past them: a line of 4095 bytes or more is not sent from there, as it may
// have been cut; one of 4094 goes out whole.
TEST(ConsoleTerminalTest, aLineTheTerminalMayHaveCutIsNotSent) {
    TerminalConsole console({W4Test::serviceBinary()});
    ASSERT_TRUE(console.started);
    auto& terminal = console.terminal;
    const auto padded = [](const std::string& id, size_t length) {
        std::string line = request(id, "softphone", "version", "get");
        line.insert(line.size() - 1, length - line.size(), ' ');
        return line;
    };
    ASSERT_TRUE(terminal.type(request("0", "softphone", "version", "get") + "\n"));
    ASSERT_TRUE(terminal.waitOutput(answerTo("0"), 20s)) << terminal.output();
    const struct {
        std::string id;
        size_t length;
        bool sent;
    } cases[] = {
        {"long", 5000, false},
        {"at-the-terminal-limit", 4095, false},
        {"one-below", 4094, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const size_t before = terminal.output().size();
        const auto printed = [&](const std::string& text) {
            return terminal.output().find(text, before) != std::string::npos;
        };
        ASSERT_TRUE(terminal.type(padded(c.id, c.length) + "\n"));
        // What the console says about the line comes before the next line is
        // typed, so that the terminal's echo of it cannot split the text.
        const std::string refusal = "line not sent: it has 4095 bytes or more (a terminal cuts longer lines";
        EXPECT_TRUE(W4Test::waitUntil([&] { return printed(answerTo(c.id)) || printed(refusal); }, 20s))
            << terminal.output();
        ASSERT_TRUE(terminal.type(request("after-" + c.id, "softphone", "version", "get") + "\n"));
        ASSERT_TRUE(terminal.waitOutput(answerTo("after-" + c.id), 20s)) << terminal.output();
        const std::string output = terminal.output().substr(before);
        EXPECT_EQ(c.sent, output.find(answerTo(c.id)) != std::string::npos) << output;
        EXPECT_EQ(!c.sent, output.find(refusal) != std::string::npos) << output;
        // Only the lines typed are errors, if any: none was sent cut.
        EXPECT_EQ(std::string::npos, output.find("\"error\"")) << output;
    }
    ASSERT_TRUE(terminal.type("\x04"));
    EXPECT_EQ(0, console.exitCode(30s)) << terminal.output();
}

} // namespace

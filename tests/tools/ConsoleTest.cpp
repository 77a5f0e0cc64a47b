// The console run as a person runs it: lines in, lines out, with the real
// service or with a small shell program that ends or writes the way a broken
// service would.

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "W4ServiceClient.h"
#include "W4ServiceFixture.h"
#include "W4TestSupport.h"

namespace {

using namespace std::chrono_literals;
using W4Test::TempDir;
using W4Test::serviceBinary;

std::string consoleBinary() {
    return std::string(W4_TEST_BIN_DIR) + "/TalvoSoftphoneConsole";
}

std::string versionRequest(const std::string& id) {
    return "{\"id\":\"" + id +
           "\",\"hostId\":\"h\",\"request\":{\"objectId\":\"softphone\",\"attrName\":\"version\",\"verb\":\"get\"}}";
}

// The console over its pipes, started on a service program, with a private
// HOME, log directory and working directory.
class Console {
public:
    explicit Console(const std::string& service, const std::map<std::string, std::string>& extra = {}) {
        boost::filesystem::create_directories(dir / "work");
        boost::filesystem::create_directories(dir / "bin");
        std::map<std::string, std::string> environment = W4Test::serviceEnvironment(dir);
        for (const auto& entry : extra)
            environment[entry.first] = entry.second;
        started = process.start(consoleBinary(), environment, (dir / "work").string(), {service});
    }

    void type(const std::string& line) { process.sendRaw(line + "\n"); }

    // Reads the console's standard output (or error) until it holds needle or
    // the timeout passes; answers whether it does.
    bool outputHas(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
        return collect(needle, timeout, false);
    }
    bool errorHas(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
        return collect(needle, timeout, true);
    }

    TempDir dir;
    W4::Tools::ServiceClient process;
    bool started = false;
    std::string output;
    std::string error;

private:
    bool collect(const std::string& needle, std::chrono::milliseconds timeout, bool fromError) {
        std::string& text = fromError ? error : output;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            text += fromError ? process.readErrorSome(std::min(left, 200ms))
                              : process.readOutputSome(std::min(left, 200ms));
        }
        return true;
    }
};

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const boost::filesystem::path path = dir / name;
    W4Test::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

TEST(ConsoleTest, refusesALineLongerThanAFrameAndKeepsTheServiceRunning) {
    Console console(serviceBinary());
    ASSERT_TRUE(console.started);
    console.type(std::string(5000, 'x'));
    console.type(versionRequest("after-long-line"));
    EXPECT_TRUE(console.errorHas("line not sent: it has 5000 bytes, a frame holds at most 4095"))
        << console.error;
    EXPECT_TRUE(console.outputHas("\"id\":\"after-long-line\"")) << console.output;
    // A line of exactly 4095 bytes still goes out as a frame: the service
    // answers it (with an error, as it is not JSON) and keeps serving.
    console.type(std::string(4095, 'y'));
    console.type(versionRequest("after-full-line"));
    EXPECT_TRUE(console.outputHas("\"id\":\"after-full-line\"")) << console.output;
    console.process.closeInput();
    EXPECT_EQ(0, console.process.wait(30s));
    EXPECT_TRUE(console.errorHas("the service exited with code 0")) << console.error;
}

// The service dies while the person is still typing: the console says how at
// once and ends, rather than after the next line.
TEST(ConsoleTest, reportsTheServicesEndAtOnce) {
    TempDir programs;
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {"sleep 0.2; exit 3", "the service exited with code 3"},
        {"sleep 0.2; kill -9 $$", "the service was killed by signal 9 (SIGKILL)"},
        {"sleep 0.2; kill -SEGV $$", "the service was killed by signal 11 (SIGSEGV)"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Console console(script(programs, "service-" + std::to_string(index++), c.body));
        ASSERT_TRUE(console.started);
        EXPECT_TRUE(console.errorHas(c.expected)) << console.error;
        // Its input is still open, yet the console has ended.
        EXPECT_EQ(1, console.process.wait(10s));
    }
}

TEST(ConsoleTest, killedServiceIsReportedWithItsSignal) {
    Console console(serviceBinary());
    ASSERT_TRUE(console.started);
    console.type(versionRequest("1"));
    ASSERT_TRUE(console.outputHas("\"id\":\"1\""));
    const std::string children =
        W4Test::commandOutput("cat /proc/" + std::to_string(console.process.pid()) + "/task/*/children");
    const pid_t service = static_cast<pid_t>(std::stol(children));
    ASSERT_GT(service, 0);
    ::kill(service, SIGKILL);
    EXPECT_TRUE(console.errorHas("the service was killed by signal 9 (SIGKILL)")) << console.error;
    EXPECT_EQ(1, console.process.wait(10s));
}

TEST(ConsoleTest, saysWhyAServiceCouldNotBeStarted) {
    TempDir programs;
    W4Test::writeFile(programs / "not-executable", "#!/bin/sh\n");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {(programs / "missing" / "TalvoSoftphoneService").string(), "No such file or directory"},
        {(programs / "not-executable").string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Console console(c.path);
        ASSERT_TRUE(console.started);
        EXPECT_TRUE(console.errorHas("the service could not be started: " + c.path + ": " + c.reason))
            << console.error;
        EXPECT_EQ(1, console.process.wait(10s));
        EXPECT_EQ(std::string::npos, console.error.find("status 127")) << console.error;
    }
}

// Started with its standard input closed, the console takes it as ended at
// once: it stops the service and ends with it (a bound of 10 s stands for
// "never").
TEST(ConsoleTest, aClosedInputIsAnEndedOne) {
    TempDir programs;
    boost::filesystem::create_directories(programs / "work");
    const std::string service = script(programs, "service", "cat > /dev/null\nexit 0");
    const std::string said = W4Test::commandOutput("cd '" + (programs / "work").string() +
                                                   "' && timeout -s KILL 10 '" + consoleBinary() + "' '" + service +
                                                   "' <&- 2>&1; echo \"console exit $?\"");
    EXPECT_NE(std::string::npos, said.find("the service exited with code 0\nconsole exit 0\n")) << said;
}

// Text on the service's standard error shows as text; a frame there is the
// exit notice.
TEST(ConsoleTest, showsTheServicesErrorTextAndExitNotice) {
    TempDir programs;
    const std::string service =
        script(programs, "service",
               "printf 'TalvoSoftphone 1.0.0\\nPID: %d\\n' $$ >&2\n"
               "printf '\\006\\000\\000\\00010.1.2' >&2\n"
               "cat > /dev/null");
    Console console(service);
    ASSERT_TRUE(console.started);
    EXPECT_TRUE(console.errorHas("service: TalvoSoftphone 1.0.0\nservice: PID: ")) << console.error;
    EXPECT_TRUE(console.errorHas("exit notice: 10.1.2\n")) << console.error;
    console.process.closeInput();
    EXPECT_EQ(0, console.process.wait(10s));
}

// The real service waiting on its debug marker prints its process id as text.
TEST(ConsoleTest, showsTheDebugMarkersProcessId) {
    TempDir home;
    W4Test::writeFile(home / "softphone.debug", "");
    Console console(serviceBinary(), {{"__W4_PRODUCT_BIN_DIR", home.str()}});
    ASSERT_TRUE(console.started);
    EXPECT_TRUE(console.errorHas("service: PID: ")) << console.error;
    boost::filesystem::remove(home / "softphone.debug");
    console.type(versionRequest("after-marker"));
    EXPECT_TRUE(console.outputHas("\"id\":\"after-marker\"")) << console.output;
    console.process.closeInput();
    EXPECT_EQ(0, console.process.wait(30s));
}

} // namespace

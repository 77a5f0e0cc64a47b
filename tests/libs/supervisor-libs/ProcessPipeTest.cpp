/*
 * Tests `ProcessPipe`, which starts a child program with pipes for its input, output and error and
 * ends it again. Each test writes small shell scripts into a unique temp directory and starts them
 * in its "work" subdirectory. The scripts leave traces in files one level up, which the test polls
 * through `runUntil` while the `io_context` runs. The helper `open` records the child's pid and
 * keeps reading its output. `TearDown` kills any child not yet gone. The cases cover what a child
 * inherits, death reporting, graceful close, SIGTERM and kill timeouts, reaping, and stop signals
 * that arrive during start-up.
 */
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include "W4AsyncAppStreamMessage.h"
#include "W4AsyncProcessPipe.h"

namespace fs = boost::filesystem;
using W4::Async::ProcessPipe;

namespace {

// Gives "" while the file does not exist yet, which lets polling loops call it before the child
// writes the file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool processGone(pid_t pid) {
    // Neither running nor left as a zombie.
    return !fs::exists("/proc/" + std::to_string(pid));
}

class ProcessPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Scripts run in "work" and write "../marker" and "../ready", so those files land in
        // `m_dir`.
        m_dir = fs::temp_directory_path() / fs::unique_path("w4-pipe-test-%%%%-%%%%");
        fs::create_directories(m_dir / "work");
    }
    void TearDown() override {
        // A pid not yet reaped is still ours: it cannot have been reused.
        for (pid_t pid : m_started) {
            if (!processGone(pid))
                ::kill(pid, SIGKILL);
        }
        // Removes the scripts, the work directory and every marker file.
        fs::remove_all(m_dir);
    }

    // Writes a /bin/sh script and makes it executable with mode 0755.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = m_dir / name;
        std::ofstream(path.string()) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Starts the child and keeps reading its output, as the owner does.
    bool open(ProcessPipe& pipe, const fs::path& program) {
        // The pid is recorded and reading is started only if a child actually runs.
        const bool opened = pipe.open(program, m_dir / "work", std::string());
        if (pipe.isRunning()) {
            m_started.push_back(pipe.pid());
            readForever(pipe.out());
        }
        return opened;
    }
    // Each completed read queues the next one; the captured `out` keeps the stream alive. The
    // chain stops at the first failed read.
    void readForever(ProcessPipe::OutStream::Shared out) {
        auto message = std::make_shared<W4::Async::AppStream::Message>();
        out->asyncRead(message, [this, out] { readForever(out); });
    }
    // Runs the context in 20 ms slices until `done` holds or the deadline passes, then checks once
    // more so a condition met at the deadline still counts.
    bool runUntil(const std::function<bool()>& done, int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            m_io.restart();
            m_io.run_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    std::string marker() const { return readFile(m_dir / "marker"); }

    boost::asio::io_context m_io;
    fs::path m_dir;
    std::vector<pid_t> m_started;
};

} // namespace

TEST_F(ProcessPipeTest, OpenWithoutProgramStartsNothing) {
    // With no program, `open` fails, no child runs, the pipe counts as disabled, and there is no
    // output stream.
    ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
    int errors = 0;
    pipe.onAppStreamError([&] { ++errors; });
    EXPECT_FALSE(pipe.open(fs::path(), fs::path(), std::string()));
    EXPECT_FALSE(pipe.isRunning());
    EXPECT_TRUE(pipe.isDisabled());
    EXPECT_FALSE(pipe.out());
}

TEST_F(ProcessPipeTest, ChildGetsPipesArgumentsDirectoryAndEnvironment) {
    // The script writes its argument count, its first argument in brackets, its working directory
    // and `DYLD_FRAMEWORK_PATH` to "../marker", then `exec cat` keeps it alive until its input
    // closes.
    const fs::path program = script("child", "echo \"$# [$1] $(pwd) $DYLD_FRAMEWORK_PATH\" > ../marker\n"
                                             "exec cat");
    ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
    ASSERT_TRUE(open(pipe, program));
    const std::string suffix = std::to_string(pipe.pid());
    // Each stream is named after its role and the child's pid.
    EXPECT_EQ("in-" + suffix, pipe.in()->name());
    EXPECT_EQ("out-" + suffix, pipe.out()->name());
    EXPECT_EQ("error-" + suffix, pipe.error()->name());
    ASSERT_TRUE(runUntil([&] { return marker().find('\n') != std::string::npos; }));
    // Expected: one argument that is empty, the "work" directory as working directory, and
    // `DYLD_FRAMEWORK_PATH` set to ".".
    EXPECT_EQ("1 [] " + fs::canonical(m_dir / "work").string() + " .\n", marker().substr(0, marker().find('\n') + 1));
    // Open again while the child runs: no second child.
    const pid_t pid = pipe.pid();
    EXPECT_TRUE(pipe.open(fs::path(), fs::path(), std::string()));
    EXPECT_EQ(pid, pipe.pid());
    // `close` without a handler still ends the child: `cat` sees its input end, and the child is
    // then reaped.
    pipe.close();
    EXPECT_TRUE(runUntil([&] { return processGone(pid); }));
}

TEST_F(ProcessPipeTest, DyingChildIsReportedOnceAndReaped) {
    const fs::path program = script("child", "exit 3");
    ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
    int errors = 0;
    // The handler closes the pipe itself; it is still called only once for the child's exit with
    // status 3.
    pipe.onAppStreamError([&] {
        ++errors;
        pipe.close();
    });
    ASSERT_TRUE(open(pipe, program));
    const pid_t pid = pipe.pid();
    ASSERT_TRUE(runUntil([&] { return errors > 0; }));
    EXPECT_TRUE(pipe.isDisabled());
    EXPECT_FALSE(pipe.isRunning());
    EXPECT_TRUE(runUntil([&] { return processGone(pid); }));
    EXPECT_EQ(1, errors);
}

TEST_F(ProcessPipeTest, ProgramThatCannotBeExecutedEndsLikeADeadChild) {
    std::ofstream((m_dir / "not-executable").string()) << "nothing\n";
    ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
    int errors = 0;
    pipe.onAppStreamError([&] { ++errors; });
    // `open` still succeeds for a file that cannot be executed; the failure surfaces later as one
    // stream error, as when a child dies.
    ASSERT_TRUE(open(pipe, m_dir / "not-executable"));
    EXPECT_TRUE(runUntil([&] { return errors == 1; }));
}

TEST_F(ProcessPipeTest, GracefulCloseOfAnEarlierChildIsNotBlockedByALaterOne) {
    // Each child ends when its input ends; the later child must not hold the
    // earlier child's input open.
    const fs::path first = script("first", "cat\necho eof >> ../marker");
    // The second script keeps its child alive for the whole test, holding its pipes open while
    // pipeA closes.
    const fs::path second = script("second", "exec cat");
    ProcessPipe pipeA(m_io, fs::path(), fs::path(), std::string());
    ProcessPipe pipeB(m_io, fs::path(), fs::path(), std::string());
    ASSERT_TRUE(open(pipeA, first));
    ASSERT_TRUE(open(pipeB, second));
    const pid_t pid = pipeA.pid();
    int closed = 0;
    int replaced = 0;
    // A second `close` replaces the first handler: only the later handler runs, exactly once, and
    // the first never does.
    pipeA.close([&] { ++replaced; });
    pipeA.close([&] { ++closed; });
    EXPECT_TRUE(pipeA.isClosing());
    ASSERT_TRUE(runUntil([&] { return closed == 1; }));
    // The marker holds "eof\n" only if the first child's `cat` saw its input end.
    EXPECT_EQ("eof\n", marker());
    EXPECT_EQ(0, replaced);
    EXPECT_TRUE(runUntil([&] { return processGone(pid); }));
    EXPECT_TRUE(pipeB.isRunning());
    pipeB.close();
}

TEST_F(ProcessPipeTest, ChildThatIgnoresEndOfInputGetsSigtermAfterTenSeconds) {
    // SIGTERM reaches its sleep too (the group is signalled), which the
    // shell reports on its closed standard error.
    const fs::path program = script("child", "trap 'echo term >> ../marker; exit 0' TERM\n"
                                             "trap '' PIPE\n"
                                             "cat\n"
                                             "echo eof >> ../marker\n"
                                             "while :; do sleep 0.1; done");
    ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
    ASSERT_TRUE(open(pipe, program));
    const pid_t pid = pipe.pid();
    int closed = 0;
    const auto start = std::chrono::steady_clock::now();
    pipe.close([&] { ++closed; });
    // The close handler runs only after the child ends, which here is once SIGTERM arrives.
    ASSERT_TRUE(runUntil([&] { return closed > 0; }, 30));
    // Allows 100 ms of slack below the ten seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9900));
    EXPECT_TRUE(runUntil([&] { return marker() == "eof\nterm\n"; }));
    EXPECT_TRUE(runUntil([&] { return processGone(pid); }));
    EXPECT_EQ(1, closed);
}

TEST_F(ProcessPipeTest, CloseWithHandlerAndNoChildPostsTheHandler) {
    ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
    int closed = 0;
    // With no child, the handler is posted rather than called inside `close`, and it runs exactly
    // once.
    pipe.close([&] { ++closed; });
    EXPECT_EQ(0, closed);
    EXPECT_TRUE(runUntil([&] { return closed > 0; }));
    m_io.restart();
    m_io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, closed);
}

TEST_F(ProcessPipeTest, ChildThatOutlivesSigtermIsReapedWhenItEnds) {
    // The child ignores SIGTERM and, after `cat` ends, sleeps 0.5 s and writes "done". The "ready"
    // file shows that the trap was set before `close`.
    const fs::path program = script("child", "trap '' TERM\necho ready > ../ready\ncat\nsleep 0.5\necho done >> ../marker");
    ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
    ASSERT_TRUE(open(pipe, program));
    const pid_t pid = pipe.pid();
    ASSERT_TRUE(runUntil([&] { return readFile(m_dir / "ready") == "ready\n"; }));
    pipe.close();
    // `close` returns with the pipe no longer running, yet the child still lives; it must be
    // reaped once it exits on its own.
    EXPECT_FALSE(pipe.isRunning());
    EXPECT_TRUE(runUntil([&] { return marker() == "done\n"; }));
    EXPECT_TRUE(runUntil([&] { return processGone(pid); }));
}

// A child let go of that ignores SIGTERM is killed KILL_TIMEOUT_MS later,
// also one that left its process group (so that no signal to the group
// reaches it), and the owner hears once it has been reaped, not before.
TEST_F(ProcessPipeTest, AChildIgnoringSigtermIsKilledAfterTheBoundAndItsReapIsAwaited) {
    // The second case makes a Python child ignore SIGTERM and join the process group of its
    // parent, leaving its own group.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"in its group", "trap '' TERM\necho ready > ../ready\nwhile :; do sleep 0.1; done"},
        {"having left its group",
         "exec python3 -c 'import os, signal, time\n"
         "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
         "os.setpgid(0, os.getpgid(os.getppid()))\n"
         "open(\"../ready\", \"w\").write(\"ready\\n\")\n"
         "while True: time.sleep(0.1)'"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        // Removes the previous case's "ready" file so the wait below sees only this child's.
        fs::remove(m_dir / "ready");
        const fs::path program = script("child", item.second);
        ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
        ASSERT_TRUE(open(pipe, program));
        const pid_t pid = pipe.pid();
        ASSERT_TRUE(runUntil([&] { return readFile(m_dir / "ready") == "ready\n"; }));
        const auto closed = std::chrono::steady_clock::now();
        pipe.close();
        // Right after `close` the child still counts as unreaped.
        EXPECT_TRUE(pipe.hasUnreapedChildren());
        bool reaped = false;
        pipe.onChildrenReaped([&] { reaped = true; });
        ASSERT_TRUE(runUntil([&] { return reaped; }, 15));
        // Allows 100 ms of slack below `KILL_TIMEOUT_MS`.
        EXPECT_GE(std::chrono::steady_clock::now() - closed,
                  std::chrono::milliseconds(ProcessPipe::KILL_TIMEOUT_MS - 100));
        EXPECT_TRUE(processGone(pid));
        EXPECT_FALSE(pipe.hasUnreapedChildren());
    }
}

// A child takes this process's signal handlers along until it executes its
// program: a stop signal that reaches it in between (the end of a session
// signals every process of it, a terminal's Ctrl-C a whole group) must end
// the child, never count as one this process was sent. Pinned to one CPU,
// the signal reaches most children before they run at all.
TEST_F(ProcessPipeTest, AStopSignalThatReachesAChildAsItStartsIsNotTakenForOneToThisProcess) {
    // Pins this process to the first CPU in its affinity set; the `Affinity` object restores the
    // full set when the test ends, including on an ASSERT return.
    cpu_set_t all;
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof all, &all));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    struct Affinity {
        cpu_set_t all;
        ~Affinity() { ::sched_setaffinity(0, sizeof all, &all); }
    } restore{all};
    ASSERT_EQ(0, ::sched_setaffinity(0, sizeof one, &one));

    std::vector<int> heard;
    // Catches SIGTERM, SIGINT and SIGHUP delivered to this process and logs each one; `listen`
    // re-arms itself until the wait is cancelled.
    boost::asio::signal_set own(m_io, SIGTERM, SIGINT, SIGHUP);
    std::function<void(const boost::system::error_code&, int)> listen =
        [&](const boost::system::error_code& error, int signal) {
            if (error)
                return;
            heard.push_back(signal);
            own.async_wait(listen);
        };
    own.async_wait(listen);

    const fs::path program = script("child", "exec cat");
    // Forty children are each sent SIGTERM right after `open`, racing their start-up, and each
    // must be gone before the next starts.
    for (int start = 0; start < 40; ++start) {
        ProcessPipe pipe(m_io, fs::path(), fs::path(), std::string());
        ASSERT_TRUE(open(pipe, program));
        const pid_t pid = pipe.pid();
        ::kill(pid, SIGTERM);
        pipe.close();
        ASSERT_TRUE(runUntil([&] { return processGone(pid); }));
    }
    // Runs the context one more second so that any late signal to this process is still heard.
    runUntil([] { return false; }, 1);
    EXPECT_TRUE(heard.empty()) << heard.size() << " signals taken for this process's own, the first "
                               << (heard.empty() ? 0 : heard.front());
    // Cancels the wait so the pending `listen` ends before `heard` and `listen` go out of scope.
    own.cancel();
}

#include "W4DailyRollingFileAppender.h"
#include "W4Log.h"
#include "W4SimpleLogger.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <ctime>
#include <regex>
#include <thread>

#include <log4cplus/layout.h>
#include <log4cplus/spi/loggingevent.h>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace fs = boost::filesystem;
using W4Test::commandOutput;
using W4Test::readFile;
using W4Test::TempDir;

namespace {

std::vector<fs::path> entries(const fs::path& directory) {
    std::vector<fs::path> found;
    for (fs::directory_iterator it(directory), end; it != end; ++it)
        found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

std::string localDate() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

void setAge(const fs::path& path, std::time_t seconds) {
    struct utimbuf times;
    times.actime = times.modtime = std::time(nullptr) - seconds;
    ASSERT_EQ(0, ::utime(path.c_str(), &times));
}

} // namespace

class SimpleLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("W4_SOFTPHONE_LOG_DIR", logs.str().c_str(), 1); }
    void TearDown() override { W4::SimpleLogger::destroy(); }
    TempDir logs;
};

TEST_F(SimpleLoggerTest, WritesTheHeaderAndRecordsInTheLayoutThenCompressesAtShutdown) {
    W4_LOG_INFO("before initialize");
    W4::SimpleLogger::initialize("TalvoSoftphone");
    ASSERT_TRUE(W4::SimpleLogger::isEnabled());
    const int line = __LINE__ + 1;
    W4_LOG_WARN("first record " << 42);

    auto files = entries(logs / "TalvoSoftphone");
    ASSERT_EQ(1u, files.size());
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d_\d{6}_UTC-1\.4090\.0-)" +
                                                  std::to_string(::getpid()))))
        << name;

    const std::string text = readFile(files[0]);
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}(\.\d+)?)";
    const std::regex layout(
        R"(\[INFO \] )" + stamp + R"( \[[^\]]+\] - TalvoSoftphone, version 1\.4090\.0, local time )"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ \([+-]\d{4}\)\n)"
        R"(\t\^\^\^ from: .*writeHeader.*,\n\t\^\^\^ at: .*W4SimpleLogger\.cpp:\d+\n)"
        R"(\[WARN \] )" + stamp + R"( \[[^\]]+\] - first record 42\n)"
        R"(\t\^\^\^ from: .*TestBody.*,\n\t\^\^\^ at: .*SimpleLoggerTest\.cpp:)" + std::to_string(line) + "\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    EXPECT_EQ(std::string::npos, text.find("before initialize"));

    W4::SimpleLogger::destroy();
    EXPECT_FALSE(W4::SimpleLogger::isEnabled());
    W4_LOG_ERROR("after destroy");

    files = entries(logs / "TalvoSoftphone");
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(name + "." + localDate() + ".gz", files[0].filename().string());
    EXPECT_EQ(text, commandOutput("zcat '" + files[0].string() + "'"));
}

TEST_F(SimpleLoggerTest, SecondInitializeChangesNothing) {
    W4::SimpleLogger::initialize("TalvoSoftphoneSupervisor");
    W4::SimpleLogger::initialize("TalvoSoftphone");
    W4_LOG_INFO("record");
    EXPECT_TRUE(fs::exists(logs / "TalvoSoftphoneSupervisor"));
    EXPECT_FALSE(fs::exists(logs / "TalvoSoftphone"));
    EXPECT_EQ(1u, entries(logs / "TalvoSoftphoneSupervisor").size());
}

TEST_F(SimpleLoggerTest, StartRemovesOnlyOldEntriesOfItsOwnDirectory) {
    fs::create_directories(logs / "TalvoSoftphone" / "kept-directory");
    fs::create_directories(logs / "TalvoSoftphoneSupervisor");
    const fs::path old = logs / "TalvoSoftphone" / "old.gz";
    const fs::path recent = logs / "TalvoSoftphone" / "recent.gz";
    const fs::path other = logs / "TalvoSoftphoneSupervisor" / "old.gz";
    for (const fs::path& path : {old, recent, other, logs / "TalvoSoftphone" / "kept-directory" / "x"})
        W4Test::writeFile(path, "x");
    setAge(old, 5 * 86400);
    setAge(other, 5 * 86400);
    setAge(recent, 3 * 86400);
    setAge(logs / "TalvoSoftphone" / "kept-directory", 5 * 86400);

    W4::SimpleLogger::initialize("TalvoSoftphone");
    for (int i = 0; i < 500 && fs::exists(old); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(logs / "TalvoSoftphone" / "kept-directory"));
}

TEST_F(SimpleLoggerTest, DestroyReturnsAtOnceWhileTheCleanerSleeps) {
    W4::SimpleLogger::initialize("TalvoSoftphone");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    W4::SimpleLogger::destroy(); // hangs for a day if the cleaner cannot be woken
    SUCCEED();
}

namespace {

// The appender with its lock within reach of a test.
class LockableAppender : public W4::DailyRollingFileAppender {
public:
    using W4::DailyRollingFileAppender::DailyRollingFileAppender;
    log4cplus::thread::Mutex& lock() { return access_mutex; }
};

// Runs work on a thread of its own; false when it has not returned within
// the time (the thread is then left to end on its own).
bool returnsWithin(std::chrono::seconds time, std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done, work] {
        work();
        *done = true;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!*done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return *done;
}

// An appender whose append waits, under the appender's lock, until it is let go.
class HeldAppender : public log4cplus::Appender {
public:
    HeldAppender() = default;
    ~HeldAppender() override { destructorImpl(); }
    void close() override {}
    void letGo() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    void waitUntilEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent&) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_held; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_held = true;
};

} // namespace

class RollingAppenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        live = (dir / "live").string();
        scheduled = live + "." + localDate();
        appender = new LockableAppender(live, [this] { ++headers; });
        holder = log4cplus::SharedAppenderPtr(appender);
        appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout("%m%n")));
    }
    void TearDown() override { appender->close(); }

    void log(const std::string& text, std::chrono::hours later) {
        log4cplus::spi::InternalLoggingEvent event("global", log4cplus::INFO_LOG_LEVEL, "", {}, text, "t", "t",
                                                   log4cplus::helpers::now() + later, "file", 1, "function");
        // The way the programs' records come in.
        appender->appendRecord(event);
    }
    std::string gz() const { return commandOutput("zcat '" + scheduled + ".gz' 2>/dev/null"); }

    TempDir dir;
    std::string live;
    std::string scheduled;
    int headers = 0;
    LockableAppender* appender = nullptr;
    log4cplus::SharedAppenderPtr holder;
};

TEST_F(RollingAppenderTest, EachHourlyRolloverAppendsAMemberToTheDaysGzip) {
    log("one", std::chrono::hours(0));
    EXPECT_EQ("one\n", readFile(live));
    log("two", std::chrono::hours(2));
    EXPECT_EQ("one\n", gz());
    EXPECT_EQ("two\n", readFile(live));
    EXPECT_FALSE(fs::exists(scheduled));
    log("three", std::chrono::hours(4));
    EXPECT_EQ("one\ntwo\n", gz());
    EXPECT_EQ(1, headers); // within one day the header is written once

    appender->close();
    EXPECT_EQ("one\ntwo\nthree\n", gz());
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(RollingAppenderTest, PiecesLeftBehindAreCompressedOldestFirst) {
    W4Test::writeFile(scheduled + ".2", "older\n");
    W4Test::writeFile(scheduled + ".1", "old\n");
    log("one", std::chrono::hours(0));
    log("two", std::chrono::hours(2));
    EXPECT_EQ("older\nold\none\n", gz());
    for (const char* suffix : {"", ".1", ".2", ".3"})
        EXPECT_FALSE(fs::exists(scheduled + suffix)) << suffix;
}

TEST_F(RollingAppenderTest, PiecesStayWhenTheGzipFileCannotBeOpened) {
    fs::create_directory(scheduled + ".gz");
    log("one", std::chrono::hours(0));
    log("two", std::chrono::hours(2));
    EXPECT_EQ("one\n", readFile(scheduled));
    EXPECT_EQ("two\n", readFile(live));
}

// Every live file is the owner's only, also the one an hourly rollover starts
// within the same day, whatever the umask.
TEST_F(RollingAppenderTest, EveryLiveFileIsOwnerOnly) {
    const mode_t saved = ::umask(022);
    log("one", std::chrono::hours(0));
    struct stat first {};
    ASSERT_EQ(0, ::stat(live.c_str(), &first));
    EXPECT_EQ(0600u, first.st_mode & 07777);
    log("two", std::chrono::hours(2));
    struct stat second {};
    ASSERT_EQ(0, ::stat(live.c_str(), &second));
    EXPECT_EQ(0600u, second.st_mode & 07777);
    EXPECT_EQ("two\n", readFile(live));
    ::umask(saved);
}

// While the file has its header and no rollover is due, a record is written
// without the appender's lock: it does not wait for another thread that holds
// it (on a busy phone, two threads log at once all the time, and waking one
// that slept on the lock costs more than its record).
TEST_F(RollingAppenderTest, ARecordDoesNotWaitForTheAppendersLock) {
    log("first", std::chrono::hours(0));
    {
        log4cplus::thread::MutexGuard held(appender->lock());
        EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [this] { log("second", std::chrono::hours(0)); }));
    }
    EXPECT_EQ("first\nsecond\n", readFile(live));
    // Due for a rollover, a record takes the lock: it waits, and is written.
    std::atomic<bool> third{false};
    {
        log4cplus::thread::MutexGuard held(appender->lock());
        std::thread([this, &third] {
            log("third", std::chrono::hours(2));
            third = true;
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(third);
    }
    while (!third)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ("third\n", readFile(live));
    EXPECT_EQ("first\nsecond\n", gz());
}

// The layout replaced while another thread's records roll the file over:
// neither waits for the other for ever (each takes the appender's lock, then
// the descriptor's).
TEST_F(RollingAppenderTest, ALayoutReplacedWhileRecordsRollOverWaitsForNothing) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    LockableAppender* target = appender;
    std::thread writer([target, stop] {
        while (!*stop) {
            log4cplus::spi::InternalLoggingEvent event("global", log4cplus::INFO_LOG_LEVEL, "", {}, "w", "t", "t",
                                                       log4cplus::helpers::now() + std::chrono::hours(2), "file", 1,
                                                       "f");
            target->appendRecord(event);
            // A pause between records: the lock is not handed over fairly,
            // and a writer that takes it back at once (each record rolls the
            // file over and compresses it, slowly under the sanitizers) could
            // keep the other thread from it for seconds without any deadlock.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const bool returned = returnsWithin(std::chrono::seconds(20), [target] {
        for (int i = 0; i < 300; ++i) {
            target->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout("%m%n")));
            std::this_thread::yield();
        }
    });
    *stop = true;
    if (!returned) {
        // The two threads hold each other's lock: nothing can end them.
        ADD_FAILURE() << "replacing the layout and a rollover wait for each other";
        std::fflush(nullptr);
        ::_exit(1);
    }
    writer.join();
}

// A record the file cannot take whole (the file size limit reached) is
// reported, not dropped in silence; the program lives on (SIGXFSZ ignored).
TEST_F(RollingAppenderTest, AWriteThatFailsIsReported) {
    const std::string errors = (dir / "stderr").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        log("first " + std::string(60, 'a'), std::chrono::hours(0));
        log("second " + std::string(60, 'b'), std::chrono::hours(0));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(100u, readFile(live).size());
    EXPECT_NE(std::string::npos, readFile(errors).find("Unable to write")) << readFile(errors);
}

namespace {

// Runs work in a child process; its wait status. The child ends with 0 when
// work returns.
int inChild(const std::function<void()>& work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        work();
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

// A record of about a kilobyte that compresses no better than by half, so a
// few hundred of them take a part of a small disk that can be foreseen.
std::string bulkyRecord(const std::string& tag, int i) {
    static const char digits[] = "0123456789abcdef";
    std::string text = tag + " " + std::to_string(i) + " ";
    unsigned value = 2654435761u * static_cast<unsigned>(i + 1) ^ static_cast<unsigned>(tag.size());
    for (int n = 0; n < 1000; ++n) {
        value = value * 1103515245u + 12345u;
        text += digits[(value >> 16) & 15];
    }
    return text;
}

// Writes file until the disk is full.
void fillDisk(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'z');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    // What a page would no longer take.
    while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

// The text of a gzip file, or "unreadable: ..." when gzip finds it broken.
std::string gzipText(const fs::path& file) {
    const std::string check = commandOutput("gzip -t '" + file.string() + "' 2>&1 && echo ok");
    if (check != "ok\n")
        return "unreadable: " + check;
    return commandOutput("zcat '" + file.string() + "'");
}

// Where the lines of actual differ from those expected, leaving out the
// record "lost" that a full disk may or may not have taken; "" when they do not.
std::string differences(const std::string& expected, const std::string& actual) {
    std::istringstream wanted(expected), got(actual);
    std::string want, line;
    int number = 0;
    for (;;) {
        bool more = static_cast<bool>(std::getline(got, line));
        while (more && line == "lost")
            more = static_cast<bool>(std::getline(got, line));
        const bool expecting = static_cast<bool>(std::getline(wanted, want));
        ++number;
        if (!more && !expecting)
            return "";
        if (!more || !expecting || line != want)
            return "line " + std::to_string(number) + ": expected \"" + (expecting ? want.substr(0, 40) : "(end)") +
                   "\", found \"" + (more ? line.substr(0, 40) : "(end)") + "\"";
    }
}

} // namespace

// A disk that fills up: a compression that cannot complete, at an hourly
// rollover or at close, keeps its pieces and leaves the day's gzip file as it
// was (no broken member in front of later ones), the program goes on, and the
// pieces go into the gzip file once there is room again.
TEST(RollingAppenderFullDisk, ACompressionThatCannotCompleteLosesNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a tmpfs of its own needs root";
    TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    fs::create_directories(dir / "out");
    const std::string live = (disk / "live").string();
    const std::string scheduled = live + "." + localDate();
    auto batch = [](const std::string& tag) {
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += bulkyRecord(tag, i) + "\n";
        return text;
    };
    const int status = inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) {
            std::perror("tmpfs");
            ::_exit(3);
        }
        auto log = [](W4::DailyRollingFileAppender& appender, const std::string& text, std::chrono::hours later) {
            log4cplus::spi::InternalLoggingEvent event("global", log4cplus::INFO_LOG_LEVEL, "", {}, text, "t", "t",
                                                       log4cplus::helpers::now() + later, "file", 1, "function");
            appender.appendRecord(event);
        };
        // The first record of a batch at the time given, the others now.
        auto logBatch = [&](W4::DailyRollingFileAppender& appender, const std::string& tag, std::chrono::hours first) {
            for (int i = 0; i < 300; ++i)
                log(appender, bulkyRecord(tag, i), i == 0 ? first : std::chrono::hours(0));
        };
        auto snapshot = [&](const std::string& name) {
            const std::string command = "cp -a '" + disk.string() + "' '" + (dir / "out" / name).string() + "'";
            if (std::system(command.c_str()) != 0)
                ::_exit(4);
        };
        {
            auto* appender = new W4::DailyRollingFileAppender(live, {});
            log4cplus::SharedAppenderPtr holder(appender);
            appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout("%m%n")));
            logBatch(*appender, "one", std::chrono::hours(0));
            logBatch(*appender, "two", std::chrono::hours(2)); // "one" is compressed
            fillDisk((disk / "filler").string());
            log(*appender, "lost", std::chrono::hours(4)); // the compression of "two" fails
            snapshot("rollover");
            appender->close(); // and fails again
            snapshot("close");
        }
        fs::remove(disk / "filler");
        {
            // The next run of the program, with room again.
            auto* appender = new W4::DailyRollingFileAppender(live, {});
            log4cplus::SharedAppenderPtr holder(appender);
            appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout("%m%n")));
            logBatch(*appender, "three", std::chrono::hours(0));
            appender->close();
            snapshot("room");
        }
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const fs::path out = dir / "out";
    const std::string name = fs::path(scheduled).filename().string();
    for (const char* step : {"rollover", "close"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ("", differences(batch("one"), gzipText(out / step / (name + ".gz"))));
        std::string kept;
        for (const std::string& piece : {name + ".2", name + ".1", name})
            kept += readFile(out / step / piece);
        EXPECT_EQ("", differences(batch("two"), kept));
    }
    EXPECT_EQ("", differences(batch("one") + batch("two") + batch("three"),
                              gzipText(out / "room" / (name + ".gz"))));
    for (const std::string& piece : {name, name + ".1", name + ".2", std::string("live")})
        EXPECT_FALSE(fs::exists(out / "room" / piece)) << piece;
}

namespace {

// An appender whose day can be made to end at the next record, as it would
// at midnight: its rolled pieces are named after the day given, and the
// records after the next rollover go to today's.
class DayEndingAppender : public W4::DailyRollingFileAppender {
public:
    using W4::DailyRollingFileAppender::DailyRollingFileAppender;
    void endDay(const std::string& day) {
        scheduledFilename = filename + "." + day;
        nextRolloverTime = log4cplus::helpers::now();
    }
};

// Runs work in a child process with a small disk of its own (a tmpfs of 2 MB
// mounted on disk, in a mount namespace of its own); its wait status.
int onSmallDisk(const fs::path& disk, const std::function<void()>& work) {
    return inChild([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) {
            std::perror("tmpfs");
            ::_exit(3);
        }
        work();
    });
}

void logAt(W4::DailyRollingFileAppender& appender, const std::string& text, std::chrono::hours later) {
    log4cplus::spi::InternalLoggingEvent event("global", log4cplus::INFO_LOG_LEVEL, "", {}, text, "t", "t",
                                               log4cplus::helpers::now() + later, "file", 1, "function");
    appender.appendRecord(event);
}

std::string batch(const std::string& tag) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += bulkyRecord(tag, i) + "\n";
    return text;
}

// The first record of a batch two hours on (a rollover), the others now.
void logBatch(W4::DailyRollingFileAppender& appender, const std::string& tag) {
    for (int i = 0; i < 300; ++i)
        logAt(appender, bulkyRecord(tag, i), std::chrono::hours(i == 0 ? 2 : 0));
}

std::string yesterday() {
    std::time_t then = std::time(nullptr) - 86400;
    std::tm parts{};
    localtime_r(&then, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

} // namespace

// A disk that stays full for twelve hourly rollovers, each adding a piece the
// compression cannot take: once there is room again, every record written
// before is in the day's gzip file, and no piece is left.
TEST(RollingAppenderFullDisk, TwelveFullHoursLoseNoRecordWrittenBefore) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a tmpfs of its own needs root";
    TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    const std::string live = (disk / "live").string();
    const std::string name = "live." + localDate();
    const int status = onSmallDisk(disk, [&] {
        auto* appender = new W4::DailyRollingFileAppender(live, {});
        log4cplus::SharedAppenderPtr holder(appender);
        appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout("%m%n")));
        logBatch(*appender, "one");
        logBatch(*appender, "two"); // "one" is compressed
        fillDisk((disk / "filler").string());
        for (int hour = 0; hour < 12; ++hour)
            logAt(*appender, "lost", std::chrono::hours(2));
        fs::remove(disk / "filler");
        logBatch(*appender, "three"); // with room: all before it is compressed
        appender->close();
        if (std::system(("cp -a '" + disk.string() + "' '" + (dir / "out").string() + "'").c_str()) != 0)
            ::_exit(4);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ("", differences(batch("one") + batch("two") + batch("three"), gzipText(dir / "out" / (name + ".gz"))));
    for (const fs::path& left : entries(dir / "out"))
        EXPECT_EQ(name + ".gz", left.filename().string());
}

// A disk full when the day ends leaves that day's pieces: a later rollover
// with room compresses them into that day's gzip file, and the records of
// the new day into its own.
TEST(RollingAppenderFullDisk, PiecesOfADayThatEndedOnAFullDiskAreCompressedLater) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a tmpfs of its own needs root";
    TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    const std::string live = (disk / "live").string();
    const std::string ended = yesterday();
    const int status = onSmallDisk(disk, [&] {
        auto* appender = new DayEndingAppender(live, {});
        log4cplus::SharedAppenderPtr holder(appender);
        appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout("%m%n")));
        logBatch(*appender, "one");
        logBatch(*appender, "two"); // "one" is compressed, into today's file
        appender->endDay(ended);    // "two" is of the day that ends
        fillDisk((disk / "filler").string());
        logAt(*appender, "lost", std::chrono::hours(2)); // the day ends: its compression fails
        logAt(*appender, "lost", std::chrono::hours(2)); // and today's
        fs::remove(disk / "filler");
        logBatch(*appender, "three"); // with room
        if (std::system(("cp -a '" + disk.string() + "' '" + (dir / "rollover").string() + "'").c_str()) != 0)
            ::_exit(4);
        appender->close();
        if (std::system(("cp -a '" + disk.string() + "' '" + (dir / "close").string() + "'").c_str()) != 0)
            ::_exit(4);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (const char* step : {"rollover", "close"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ("", differences(batch("two"), gzipText(dir / step / ("live." + ended + ".gz"))));
        std::vector<std::string> left;
        for (const fs::path& file : entries(dir / step))
            if (file.filename().string().find(ended) != std::string::npos)
                left.push_back(file.filename().string());
        EXPECT_EQ(std::vector<std::string>{"live." + ended + ".gz"}, left);
    }
    EXPECT_EQ("", differences(batch("one") + batch("three"), gzipText(dir / "close" / ("live." + localDate() + ".gz"))));
}

// Under a umask that takes the owner's own bits (0277: the files it makes are
// read-only), every live file an hourly rollover starts is still written to,
// and every file the appender makes is the owner's to read and write.
TEST(RollingAppenderUmask, EveryLiveFileIsWrittenUnderAUmaskThatTakesTheOwnersBits) {
    TempDir dir;
    const std::string live = (dir / "live").string();
    const std::string scheduled = live + "." + localDate();
    const int status = W4Test::runAsAnotherUser({dir.path()}, 0277, [&] {
        auto* appender = new W4::DailyRollingFileAppender(live, {});
        log4cplus::SharedAppenderPtr holder(appender);
        appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout("%m%n")));
        for (int hour : {0, 2, 4}) {
            log4cplus::spi::InternalLoggingEvent event("global", log4cplus::INFO_LOG_LEVEL, "", {},
                                                       "hour " + std::to_string(hour), "t", "t",
                                                       log4cplus::helpers::now() + std::chrono::hours(hour), "file",
                                                       1, "function");
            appender->appendRecord(event);
        }
        // Ends without closing: what is in the files now is what was written.
        ::_exit(0);
        return true;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ("hour 4\n", readFile(live));
    EXPECT_EQ("hour 0\nhour 2\n", commandOutput("zcat '" + scheduled + ".gz'"));
    for (const std::string& file : {live, scheduled + ".gz"}) {
        struct stat status {};
        ASSERT_EQ(0, ::stat(file.c_str(), &status)) << file;
        EXPECT_EQ(0600u, status.st_mode & 07777) << file;
    }
}

namespace {

// Something whose printing logs a record of its own, as entry traces inside
// an operator<< would.
struct LogsWhilePrinted {
    int value;
};

std::ostream& operator<<(std::ostream& out, const LogsWhilePrinted& printed) {
    W4_LOG_WARN("inner " << std::hex << printed.value);
    return out << "outer " << printed.value;
}

// The messages of the WARN records in a log text, in order.
std::vector<std::string> warnMessages(const std::string& text) {
    std::vector<std::string> messages;
    const std::regex record(R"(\[WARN \] [^\n]* - ([^\n]*)\n)");
    for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it)
        messages.push_back((*it)[1]);
    return messages;
}

} // namespace

TEST_F(SimpleLoggerTest, EachStatementStartsFromAnEmptyDefaultFormattedText) {
    W4::SimpleLogger::initialize("TalvoSoftphone");
    W4_LOG_WARN("hex " << std::hex << std::showbase << 255 << std::setw(6) << std::setfill('*'));
    W4_LOG_WARN("plain " << 255 << " " << 1.5 << " " << std::boolalpha << true);
    W4_LOG_WARN("then " << 10);
    // A statement made while another's text is being built.
    W4_LOG_WARN("before " << LogsWhilePrinted{26} << " after");
    W4_LOG_WARN("last " << 26);
    // Statements of other threads do not share a text.
    std::thread other([] {
        for (int i = 0; i < 100; ++i)
            W4_LOG_WARN("thread " << std::hex << 171);
    });
    for (int i = 0; i < 100; ++i)
        W4_LOG_WARN("main " << 171);
    other.join();

    auto files = entries(logs / "TalvoSoftphone");
    ASSERT_EQ(1u, files.size());
    const std::vector<std::string> messages = warnMessages(readFile(files[0]));
    ASSERT_EQ(206u, messages.size());
    const std::vector<std::string> first(messages.begin(), messages.begin() + 5);
    EXPECT_EQ((std::vector<std::string>{"hex 0xff", "plain 255 1.5 true", "then 10", "inner 1a", "before outer 26 after"}),
              first);
    EXPECT_EQ("last 26", messages[5]);
    for (size_t i = 6; i < messages.size(); ++i)
        EXPECT_TRUE(messages[i] == "thread ab" || messages[i] == "main 171") << messages[i];
}

namespace {

// The texts of all gzip files in a directory, oldest day first.
std::string allCompressed(const fs::path& directory) {
    std::string text;
    for (const fs::path& entry : entries(directory))
        if (entry.extension() == ".gz")
            text += commandOutput("zcat '" + entry.string() + "'");
    return text;
}

// Checks that every line of text is one of the records "<tag> <i> <filler>"
// of the tags given, each tag's records all there and in order.
void expectWholeRecordsInOrder(const std::string& text, const std::map<std::string, int>& counts,
                               const std::function<std::string(int)>& filler) {
    std::map<std::string, int> next;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        const std::string tag = line.substr(0, space);
        ASSERT_TRUE(counts.count(tag)) << "a line not of a record: " << line.substr(0, 200);
        const int i = next[tag]++;
        ASSERT_EQ(tag + " " + std::to_string(i) + " " + filler(i), line) << "record " << i << " of " << tag;
    }
    for (const auto& count : counts)
        EXPECT_EQ(count.second, next[count.first]) << count.first;
}

} // namespace

// Two threads write at once while one of them rolls the file over and
// compresses it at every record: no record is lost to a rolled-over file, none
// is cut or mixed with another, and each thread's records keep their order.
TEST_F(RollingAppenderTest, RecordsOfTwoThreadsStayWholeAndAllThereAcrossRollovers) {
    const int rolls = 300;
    auto filler = [](int i) { return std::string(50 + i % 700, char('a' + i % 26)); };
    std::atomic<bool> rolling{true};
    std::thread roller([&] {
        for (int i = 0; i < rolls; ++i)
            log("roll " + std::to_string(i) + " " + filler(i), std::chrono::hours(2));
        rolling = false;
    });
    // Written for as long as the other thread rolls over.
    int writes = 0;
    for (; rolling || writes < 1000; ++writes)
        log("write " + std::to_string(writes) + " " + filler(writes), std::chrono::hours(0));
    roller.join();
    appender->close();
    EXPECT_FALSE(fs::exists(live));
    expectWholeRecordsInOrder(allCompressed(dir.path()), {{"roll", rolls}, {"write", writes}}, filler);
}

// A record below an appender's threshold does not wait for that appender,
// busy with another thread's record (the client's log events take records
// at WARN and above only).
TEST_F(SimpleLoggerTest, ARecordBelowAnAppendersThresholdDoesNotWaitForIt) {
    W4::SimpleLogger::initialize("TalvoSoftphone");
    auto* held = new HeldAppender;
    log4cplus::SharedAppenderPtr holder(held);
    held->setThreshold(log4cplus::WARN_LOG_LEVEL);
    W4::SimpleLogger::logger().addAppender(holder);
    std::thread warning([] { W4_LOG_WARN("held"); });
    held->waitUntilEntered();
    EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [] { W4_LOG_TRACE("passes"); }));
    held->letGo();
    warning.join();
    W4::SimpleLogger::logger().removeAppender(holder);
}

// The log statements of several threads at once, long ones too: after a
// clean stop every record is in the day's file, whole, in its thread's order.
TEST_F(SimpleLoggerTest, StatementsOfSeveralThreadsAreAllInTheFileWholeAfterStop) {
    W4::SimpleLogger::initialize("TalvoSoftphone");
    const int perThread = 1500;
    auto filler = [](int i) { return std::string(20 + (i * 37) % 5000, char('a' + i % 26)); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < perThread; ++i)
                W4_LOG_TRACE("t" << t << " " << i << " " << filler(i));
        });
    for (std::thread& thread : threads)
        thread.join();
    W4::SimpleLogger::destroy();

    // The messages of the records, each record's three lines checked whole.
    const std::string text = allCompressed(logs / "TalvoSoftphone");
    const std::regex record(R"(\[(TRACE|INFO )\] [^\n]* - ([^\n]*)\n\t\^\^\^ from: [^\n]*,\n\t\^\^\^ at: [^\n]*:\d+\n)");
    std::string messages;
    size_t at = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) {
        ASSERT_EQ(at, size_t(it->position())) << "not a whole record at " << text.substr(at, 200);
        at += it->length();
        if ((*it)[1] == "TRACE")
            messages += (*it)[2].str() + "\n";
    }
    EXPECT_EQ(text.size(), at);
    expectWholeRecordsInOrder(messages, {{"t0", perThread}, {"t1", perThread}, {"t2", perThread}}, filler);
}

// A program that returns from main or calls exit() with logging still set up
// ends: the sleeping cleaner is left behind, not waited for.
TEST(SimpleLoggerExit, AProcessEndingWithoutDestroyEndsAtOnce) {
    TempDir logs;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string program = std::string(W4_TEST_BUILD_DIR) + "/tests/simple_logger_exit_child";
        ::execl(program.c_str(), program.c_str(), logs.str().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the process did not end within 20 s of its exit()";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos,
              commandOutput("zcat -f '" + logs.str() + "'/TalvoSoftphone/* 2>/dev/null").find("ending without destroy"));
}

#include "W4SimpleLogger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggingevent.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "W4DailyRollingFileAppender.h"
#include "W4Log.h"
#include "W4Platform.h"
#include "W4Version.h"

namespace W4 {

namespace {

std::atomic<bool> g_isInitialized{false};
std::atomic<bool> g_isEnabled{true};

// The cleaning thread sleeps on a condition variable, so destroy() can wake
// and join it at once instead of cancelling it. A process that ends without
// destroy() leaves the thread detached and waiting: the mutex and the
// condition are never destroyed, as destroying a condition that a thread
// still waits on would wait for that thread for ever.
std::thread g_cleaningThread;
std::mutex& g_cleaningMutex = *new std::mutex;
std::condition_variable& g_cleaningWake = *new std::condition_variable;
bool g_cleaningStop = false;

// Registered once, after g_cleaningThread exists, so it runs before that
// object's destructor, which would end the process on a joinable thread.
void detachCleaningAtExit() {
    if (g_cleaningThread.joinable())
        g_cleaningThread.detach();
}

constexpr std::chrono::seconds CleaningPeriod{86400};

void cleanLogs(boost::filesystem::path directory) {
    std::unique_lock<std::mutex> lock(g_cleaningMutex);
    while (!g_cleaningStop) {
        lock.unlock();
        Platform::removeOldLogs(directory);
        lock.lock();
        g_cleaningWake.wait_for(lock, CleaningPeriod, [] { return g_cleaningStop; });
    }
}

std::string formatTime(std::time_t t, const char* format, bool utc) {
    std::tm parts{};
    if (utc)
        gmtime_r(&t, &parts);
    else
        localtime_r(&t, &parts);
    char text[128];
    size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

void writeHeader(const std::string& name) {
    std::string now = formatTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S %Z (%z)", false);
    W4_LOG_INFO(name << ", version " << SoftphoneVersion << ", local time " << now);
}

// Owner-only, whatever the umask: a directory that exists is left as it is
// when it is a link.
void closeToOthers(const boost::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fchmod(fd, 0700);
    ::close(fd);
}

// Creates the log directory of this program and every missing directory
// above it owner-only, and makes the log directory owner-only also when it
// existed, as the default logs directory; a logs directory named by
// W4_SOFTPHONE_LOG_DIR that existed already is the user's and left as it is,
// as is every other directory that existed. Throws as create_directories
// does.
void createPrivateDirectories(const boost::filesystem::path& directory) {
    namespace fs = boost::filesystem;
    const fs::path absolute = fs::absolute(directory);
    boost::system::error_code error;
    Platform::makePrivateDirectories(absolute, error);
    if (error)
        throw fs::filesystem_error("Unable to create the log directory", absolute, error);
    closeToOthers(absolute);
    const char* named = std::getenv("W4_SOFTPHONE_LOG_DIR");
    if (!named || !*named)
        closeToOthers(absolute.parent_path());
}

const char* const Pattern =
    "[%-5p] %d{%Y-%m-%d %H:%M:%S,%Q} [%t] - %m%n\t^^^ from: %M,%n\t^^^ at: %l%n";

} // namespace

void SimpleLogger::initialize(const std::string& name) {
    if (g_isInitialized.exchange(true))
        return;
    log4cplus::initialize();
    log4cplus::Logger global = logger();

    std::time_t t = std::time(nullptr);
    boost::filesystem::path directory = Platform::logsDirectory() / name;
    try {
        createPrivateDirectories(directory);
    } catch (...) {
        g_isInitialized = false;
        throw;
    }

    {
        std::lock_guard<std::mutex> lock(g_cleaningMutex);
        g_cleaningStop = false;
    }
    g_cleaningThread = std::thread(cleanLogs, directory);
    static const bool atExit = std::atexit(detachCleaningAtExit) == 0;
    (void)atExit;

    boost::filesystem::path file =
        directory / (formatTime(t, "%Y-%m-%d_%H%M%S_UTC", true) + "-" + SoftphoneVersion + "-" +
                     std::to_string(::getpid()));
    log4cplus::SharedAppenderPtr appender(
        new DailyRollingFileAppender(file.string(), [name] { writeHeader(name); }));
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(Pattern)));
    global.addAppender(appender);
    global.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
}

log4cplus::Logger SimpleLogger::logger() {
    return log4cplus::Logger::getInstance("global");
}

const log4cplus::Logger& SimpleLogger::cachedLogger() {
    // Never destroyed: statements may run while static objects are torn down.
    static const log4cplus::Logger* const cached = new log4cplus::Logger(logger());
    return *cached;
}

namespace {

// The stream a thread reuses for its log statements. t_spareGone outlives it: a
// statement made while the thread's objects are being destroyed uses a stream
// of its own.
struct SpareStream {
    std::ostringstream stream;
    bool busy = false;
    ~SpareStream();
};
thread_local bool t_spareGone = false;
thread_local SpareStream t_spare;

SpareStream::~SpareStream() {
    t_spareGone = true;
}

} // namespace

SimpleLogger::Message::Message() {
    if (t_spareGone || t_spare.busy) {
        m_own.reset(new std::ostringstream);
        m_stream = m_own.get();
        return;
    }
    t_spare.busy = true;
    m_stream = &t_spare.stream;
    // Back to an empty text (its memory kept) and the default format.
    m_stream->str(std::string());
    m_stream->clear();
    m_stream->flags(std::ios_base::skipws | std::ios_base::dec);
    m_stream->width(0);
    m_stream->precision(6);
    m_stream->fill(' ');
}

SimpleLogger::Message::~Message() {
    if (!m_own)
        t_spare.busy = false;
}

namespace {

// The record a thread hands to the appenders, reused from one statement to the
// next so that its texts keep their memory. A statement made while the
// thread's record is with the appenders (the file's header record) or while
// the thread's objects are being destroyed uses a record of its own.
struct SpareEvent {
    log4cplus::spi::InternalLoggingEvent event{std::string(), log4cplus::NOT_SET_LOG_LEVEL, std::string(),
                                               nullptr, 0};
    bool busy = false;
    ~SpareEvent();
};
thread_local bool t_spareEventGone = false;
thread_local SpareEvent t_spareEvent;

SpareEvent::~SpareEvent() {
    t_spareEventGone = true;
}

// A record below an appender's threshold does not take the appender's lock;
// the file appender's records take its path without a lock (appendRecord).
void appendTo(const log4cplus::Logger& logger, const log4cplus::spi::InternalLoggingEvent& event, int& writes) {
    for (const log4cplus::SharedAppenderPtr& appender : const_cast<log4cplus::Logger&>(logger).getAllAppenders()) {
        ++writes;
        if (!appender->isAsSevereAsThreshold(event.getLogLevel()))
            continue;
        if (auto* file = dynamic_cast<DailyRollingFileAppender*>(appender.get()))
            file->appendRecord(event);
        else
            appender->doAppend(event);
    }
}

void dispatch(const log4cplus::Logger& logger, const log4cplus::spi::InternalLoggingEvent& event) {
    // Only a logger right below the root is walked here; the library walks
    // any other.
    if (logger.getName().find('.') != std::string::npos) {
        logger.forcedLog(event);
        return;
    }
    static const log4cplus::Logger* const root = new log4cplus::Logger(log4cplus::Logger::getRoot());
    int writes = 0;
    appendTo(logger, event, writes);
    if (logger.getAdditivity())
        appendTo(*root, event, writes);
    // No appender at all: the library's own path, which says so once.
    if (writes == 0)
        logger.forcedLog(event);
}

} // namespace

void SimpleLogger::log(const log4cplus::Logger& logger, log4cplus::LogLevel level, const std::string& message,
                       const char* file, int line, const char* function) {
    if (t_spareEventGone || t_spareEvent.busy) {
        log4cplus::spi::InternalLoggingEvent own(logger.getName(), level, message, file, line, function);
        dispatch(logger, own);
        return;
    }
    struct Lease {
        Lease() { t_spareEvent.busy = true; }
        ~Lease() { t_spareEvent.busy = false; }
    } lease;
    t_spareEvent.event.setLoggingEvent(logger.getName(), level, message, file, line, function);
    dispatch(logger, t_spareEvent.event);
}

bool SimpleLogger::isEnabled() {
    return g_isInitialized && g_isEnabled;
}

void SimpleLogger::enable() {
    g_isEnabled = true;
}

void SimpleLogger::disable() {
    g_isEnabled = false;
}

void SimpleLogger::destroy() {
    if (!g_isInitialized.exchange(false))
        return;
    {
        std::lock_guard<std::mutex> lock(g_cleaningMutex);
        g_cleaningStop = true;
    }
    g_cleaningWake.notify_all();
    if (g_cleaningThread.joinable())
        g_cleaningThread.join();
    log4cplus::Logger::shutdown();
}

SimpleLogger::Suppressor::Suppressor() {
    g_isEnabled = false;
}

SimpleLogger::Suppressor::~Suppressor() {
    g_isEnabled = true;
}

} // namespace W4

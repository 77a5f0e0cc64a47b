#include "W4Supervisor.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include <boost/asio/deadline_timer.hpp>
#include <boost/filesystem/operations.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "W4AutoUpdate.h"
#include "W4Log.h"
#include "W4Platform.h"

namespace fs = boost::filesystem;

namespace W4 {

namespace {

const char LockFileName[] = "supervisor.lock";
const char InitialVersion[] = "1.4090.0";

// Opens the lock file, creating it owner-only when missing; a file removed
// between the attempts is opened anew. -1 on failure.
int openOrCreate(const fs::path& path) {
    while (true) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
    }
}

bool isSameFile(int fd, const fs::path& path) {
    struct stat byDescriptor {};
    struct stat byPath {};
    return ::fstat(fd, &byDescriptor) == 0 && ::stat(path.c_str(), &byPath) == 0 &&
           byDescriptor.st_dev == byPath.st_dev && byDescriptor.st_ino == byPath.st_ino;
}

const char Missing[] = "it is missing";

// What keeps the package from being unpacked, found before unzip tries it:
// "" when it is a file that this user can read.
std::string unreadable(const fs::path& package) {
    boost::system::error_code error;
    const fs::file_type type = fs::status(package, error).type();
    if (type == fs::file_not_found)
        return Missing;
    if (error)
        return "it cannot be looked at: " + error.message();
    if (type != fs::regular_file)
        return "it is not a file";
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string("it cannot be read: ") + std::strerror(errno);
    ::close(fd);
    return std::string();
}

} // namespace

Supervisor::Supervisor(boost::asio::io_context& ioContext) : m_ioContext(ioContext), m_work(ioContext) {
    W4_TRACE_ENTRY();
    m_isValid = registerInstance();
    if (!m_isValid)
        W4_LOG_WARN("supervisor instance is already run");
}

Supervisor::~Supervisor() {
    W4_TRACE_ENTRY();
    m_applications.clear();
}

bool Supervisor::registerInstance() {
    W4_TRACE_ENTRY();
    const fs::path& productDir = Platform::localProductDirectory();
    boost::system::error_code error;
    Platform::makePrivateDirectories(productDir, error);
    // The lock that follows fails then: this tells why (a link another user
    // planted on the way, a file in the way).
    if (error)
        W4_LOG_ERROR("Unable to create " << productDir << ": " << error.message());
    const fs::path lockFile = productDir / LockFileName;

    while (true) {
        const int fd = openOrCreate(lockFile);
        if (fd < 0) {
            const int error = errno;
            W4_LOG_ERROR("Unable to open " << lockFile << ": " << std::strerror(error));
            std::cerr << "TalvoSoftphoneSupervisor: cannot open its lock file " << lockFile.string() << ": "
                      << std::strerror(error) << "; it starts nothing" << std::endl;
            return false;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        if (::fcntl(fd, F_SETLK, &lock) != 0) {
            const int error = errno;
            ::close(fd);
            // Said where the person who started it by hand looks: the log
            // is not where they look.
            if (error == EACCES || error == EAGAIN)
                std::cerr << "TalvoSoftphoneSupervisor: a supervisor already runs for this user (it holds "
                          << lockFile.string() << "); this one starts nothing" << std::endl;
            else
                std::cerr << "TalvoSoftphoneSupervisor: cannot lock " << lockFile.string() << ": "
                          << std::strerror(error) << "; it starts nothing" << std::endl;
            return false;
        }
        // The descriptor stays open, and so the lock held, for the life of
        // the process.
        if (isSameFile(fd, lockFile))
            return true;
        // Removed or replaced while we locked it: start over.
        ::close(fd);
    }
}

bool Supervisor::isValid() const {
    return m_isValid;
}

void Supervisor::addApplication(const MonitoredApplication::Shared& application) {
    W4_TRACE_ENTRY("application = " << static_cast<const void*>(application.get()));
    m_applications.push_back(application);
}

void Supervisor::run() {
    W4_TRACE_ENTRY();
    for (const MonitoredApplication::Shared& application : m_applications)
        application->launch();
    m_ioContext.run();
}

void Supervisor::upgrade() {
    W4_TRACE_ENTRY();
    for (const MonitoredApplication::Shared& application : m_applications)
        application->upgrade();
}

void Supervisor::stop(std::function<void()> done) {
    W4_TRACE_ENTRY();
    auto remaining = std::make_shared<size_t>(m_applications.size());
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    m_stopDone = finish;
    auto finishOnce = [finish] {
        if (!*finish)
            return;
        const std::function<void()> handler = *finish;
        *finish = nullptr;
        handler();
    };
    // Once every program is gone, what is left of their process groups is
    // awaited as well, a bounded time, so that the SIGKILL that may still be
    // due for it is sent before this process ends.
    auto groupsEnded = [this, finishOnce] {
        const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                              boost::posix_time::milliseconds(Async::ProcessPipe::KILL_TIMEOUT_MS + 500);
        waitForGroups(deadline, finishOnce);
    };
    for (const MonitoredApplication::Shared& application : m_applications) {
        application->stop([remaining, groupsEnded] {
            if (--*remaining == 0)
                groupsEnded();
        });
    }
    auto timer = std::make_shared<boost::asio::deadline_timer>(m_ioContext,
                                                              boost::posix_time::milliseconds(StopTimeoutMs));
    timer->async_wait([this, timer, finishOnce](const boost::system::error_code& error) {
        if (error)
            return;
        W4_LOG_WARN("Programs still running " << StopTimeoutMs << " ms after their input was closed: ending them");
        for (const MonitoredApplication::Shared& application : m_applications)
            application->terminate();
        // The SIGKILL that follows SIGTERM is sent before this.
        auto last = std::make_shared<boost::asio::deadline_timer>(
            m_ioContext, boost::posix_time::milliseconds(Async::ProcessPipe::KILL_TIMEOUT_MS + 200));
        last->async_wait([last, finishOnce](const boost::system::error_code&) { finishOnce(); });
    });
}

void Supervisor::stopNow(std::function<void()> done) {
    W4_TRACE_ENTRY();
    if (m_stopDone)
        *m_stopDone = nullptr;
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    m_stopDone = finish;
    for (const MonitoredApplication::Shared& application : m_applications)
        application->kill();
    const auto deadline =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(KilledWaitMs);
    waitForGroups(deadline, [finish] {
        if (!*finish)
            return;
        const std::function<void()> handler = *finish;
        *finish = nullptr;
        handler();
    });
}

void Supervisor::waitForGroups(boost::posix_time::ptime deadline, std::function<void()> done) {
    bool left = false;
    for (const MonitoredApplication::Shared& application : m_applications)
        left = application->hasProgramsLeft() || left;
    if (!left || boost::posix_time::microsec_clock::universal_time() >= deadline) {
        if (left)
            W4_LOG_WARN("Processes of the programs' groups still run: stopping without them");
        done();
        return;
    }
    auto timer = std::make_shared<boost::asio::deadline_timer>(m_ioContext, boost::posix_time::milliseconds(50));
    timer->async_wait([this, timer, deadline, done](const boost::system::error_code& error) {
        if (!error)
            waitForGroups(deadline, done);
    });
}

void Supervisor::initializeBinDir(const fs::path& binDir) {
    W4_TRACE_ENTRY("binDir = " << binDir);
    const fs::path package = fs::system_complete(Platform::autoUpdatePackName());

    // Why no version could be installed, and what to do about it.
    std::string reason;
    std::string remedy = std::string("replace it with a package that holds the service and the tray program, as "
                                     "bash scripts/start-supervisor.sh packs them");
    boost::system::error_code error;
    Platform::makePrivateDirectories(binDir, error);
    if (error) {
        reason = "the bin directory cannot be made: " + error.message();
        remedy = "make " + binDir.string() + " a directory of this user's";
    } else if (!(reason = unreadable(package)).empty()) {
        if (reason == Missing)
            remedy = std::string("put ") + Platform::autoUpdatePackName() +
                     " into the working directory (the service and the tray program, as bash "
                     "scripts/start-supervisor.sh packs them)";
    } else {
        std::string refusal;
        // A scan of the bin directory never sees the version half made.
        if (AutoUpdate::install(package, binDir, InitialVersion, refusal))
            return;
        // How unzip failed is in the log.
        reason = refusal.empty() ? std::string("unzip cannot read it as a zip archive") : refusal;
    }
    W4_LOG_ERROR("Unable to initialize bin directory " << binDir << " from " << package << ": " << reason);
    // Said on the standard error too, the first time, which is the terminal
    // of a supervisor started by hand; it tries again at each restart
    // attempt.
    if (!m_saidWhyNoVersion)
        std::cerr << "TalvoSoftphoneSupervisor: no version is installed in " << binDir.string()
                  << ", and none can be installed from the package " << package.string() << ": " << reason
                  << "; " << remedy << ", or install a version into that bin directory; it tries again at each "
                  << "restart attempt" << std::endl;
    m_saidWhyNoVersion = true;
    fs::remove(binDir, error);
}

} // namespace W4

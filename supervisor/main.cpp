// TalvoSoftphoneSupervisor: keeps TalvoSoftphoneService and the tray
// application running for one user, relaunches them when they die and moves
// them to a newer installed version when the service reports that it waits.

#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "W4AutoUpdate.h"
#include "W4ImmortalIOService.h"
#include "W4Log.h"
#include "W4MonitoredApplication.h"
#include "W4Platform.h"
#include "W4ServiceStatus.h"
#include "W4Signals.h"
#include "W4SimpleLogger.h"
#include "W4Supervisor.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

#ifdef W4_SUPERVISOR_TEST_HOOKS
// Test builds only: "__W4_SUPERVISOR_TEST_RESTART_INTERVALS" (delays in
// milliseconds, separated by ",") and
// "__W4_SUPERVISOR_TEST_SUCCESSFUL_ATTEMPT_TIMEOUT" (milliseconds) replace
// the restart timing, so that tests of the sequence run in seconds.
bool testDurations(const char* variable, std::vector<pt::time_duration>& durations) {
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return false;
    std::vector<pt::time_duration> parsed;
    std::istringstream text(value);
    std::string item;
    while (std::getline(text, item, ',')) {
        try {
            parsed.push_back(pt::milliseconds(std::stol(item)));
        } catch (const std::exception&) {
            return false;
        }
    }
    if (parsed.empty())
        return false;
    durations = parsed;
    return true;
}
#endif

W4::RestartPolicy::RestartIntervals restartIntervals() {
    W4::RestartPolicy::RestartIntervals intervals{pt::seconds(0),  pt::seconds(5),  pt::seconds(10),
                                                  pt::seconds(20), pt::seconds(20), pt::seconds(20),
                                                  pt::seconds(300)};
#ifdef W4_SUPERVISOR_TEST_HOOKS
    testDurations("__W4_SUPERVISOR_TEST_RESTART_INTERVALS", intervals);
#endif
    return intervals;
}

pt::time_duration successfulAttemptTimeout() {
    std::vector<pt::time_duration> timeout{pt::seconds(15)};
#ifdef W4_SUPERVISOR_TEST_HOOKS
    testDurations("__W4_SUPERVISOR_TEST_SUCCESSFUL_ATTEMPT_TIMEOUT", timeout);
#endif
    return timeout.front();
}

std::list<std::string> installedApplications(const fs::path& binDir) {
    return W4::AutoUpdate::findInstalledApplications<uint64_t>(binDir.string(), &W4::AutoUpdate::sortByVersion);
}

// The newest valid version directory, after unpacking the initial package
// when none is installed; an empty path when there is none. A bin directory
// that cannot be read counts as holding no version, so the restart policy
// tries again later.
fs::path latestAppDir(const fs::path& binDir, W4::Supervisor* supervisor) {
    try {
        std::list<std::string> applications = installedApplications(binDir);
        if (applications.empty()) {
            W4_LOG_WARN("unable to find installed applications in " << binDir);
            supervisor->initializeBinDir(binDir);
            applications = installedApplications(binDir);
            if (applications.empty())
                return fs::path();
        }
        const fs::path latest = binDir / applications.back();
        W4_LOG_DEBUG("latestAppDir: " << latest);
        return latest;
    } catch (const fs::filesystem_error& error) {
        W4_LOG_ERROR("Unable to read installed applications in " << binDir << ": " << error.what());
        return fs::path();
    }
}

void handleServiceStatus(W4::Supervisor* supervisor, const std::string& signal) {
    W4_TRACE_STATIC("signal = " << signal);
    const W4::ServiceStatus status = W4::ServiceStatus::fromString(signal);
    if (status.connectionState() == W4::ServiceStatus::ConnectionState::Waiting)
        supervisor->upgrade();
}

} // namespace

int main(int argc, char* argv[]) {
    W4::SimpleLogger::initialize("TalvoSoftphoneSupervisor");
    const fs::path program = argc > 0 && argv[0] ? fs::path(argv[0]) : fs::path();
    W4::Platform::initializeEnv(fs::absolute(program).parent_path());

    boost::asio::io_context& ioContext = W4::ImmortalIOService::get();
    {
        W4::Supervisor supervisor(ioContext);
        if (supervisor.isValid()) {
            const fs::path binDir = W4::Platform::binDirectory();
            W4_LOG_INFO("Bin dir " << binDir);

            const W4::RestartPolicy restartPolicy(ioContext, restartIntervals(), successfulAttemptTimeout());
            W4::Supervisor* self = &supervisor;
            auto latest = [binDir, self] { return latestAppDir(binDir, self); };

            // The programs every installed version holds, as the installer checks.
            auto service = std::make_shared<W4::MonitoredApplication>(ioContext, W4::AutoUpdate::ServiceProgram,
                                                                       latest, restartPolicy);
            service->onSignal(W4::Signal::ServiceStatus::NAME,
                              [self](const std::string& signal) { handleServiceStatus(self, signal); });
            supervisor.addApplication(service);
            supervisor.addApplication(std::make_shared<W4::MonitoredApplication>(
                ioContext, W4::AutoUpdate::TrayProgram, latest, restartPolicy));
            supervisor.run();
        }
        W4_LOG_INFO("supervisor has been stopped");
        W4::SimpleLogger::destroy();
    }
    return 0;
}

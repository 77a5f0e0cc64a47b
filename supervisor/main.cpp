// TalvoSoftphoneSupervisor: keeps TalvoSoftphoneService and the tray
// application running for one user, relaunches them when they die, moves
// them to the version that the service's exit notice names, and to the newest
// installed version when the service reports that it waits. A version whose
// service keeps ending at once is set aside for an older one; a tray that
// keeps ending is only started again.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "W4AutoUpdate.h"
#include "W4ImmortalIOService.h"
#include "W4Log.h"
#include "W4MonitoredApplication.h"
#include "W4Platform.h"
#include "W4ServiceStatus.h"
#include "W4Signals.h"
#include "W4SimpleLogger.h"
#include "W4Supervisor.h"
#include "W4VersionChoice.h"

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

// How long the service may take from its start to its "ready" event.
// "__W4_SUPERVISOR_TEST_READY_TIMEOUT" (milliseconds) replaces it in test
// builds.
std::chrono::steady_clock::duration readyTimeout() {
    std::vector<pt::time_duration> timeout{pt::seconds(30)};
#ifdef W4_SUPERVISOR_TEST_HOOKS
    testDurations("__W4_SUPERVISOR_TEST_READY_TIMEOUT", timeout);
#endif
    return std::chrono::milliseconds(timeout.front().total_milliseconds());
}

// Whether a frame of the service's output is its "ready" event.
bool isReadyEvent(const std::string& frame) {
    if (frame.find("\"ready\"") == std::string::npos)
        return false;
    try {
        std::istringstream text(frame);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(text, tree);
        return tree.get<std::string>("event.name", std::string()) == "ready" &&
               tree.get<std::string>("event.objectId", std::string()) == "softphone";
    } catch (const std::exception&) {
        return false;
    }
}

pt::time_duration successfulAttemptTimeout() {
    std::vector<pt::time_duration> timeout{pt::seconds(15)};
#ifdef W4_SUPERVISOR_TEST_HOOKS
    testDurations("__W4_SUPERVISOR_TEST_SUCCESSFUL_ATTEMPT_TIMEOUT", timeout);
#endif
    return timeout.front();
}

// A Waiting status moves the programs to the newest version.
void handleServiceStatus(W4::Supervisor* supervisor, W4::VersionChoice* choice, const std::string& signal) {
    W4_TRACE_STATIC("signal = " << signal);
    const W4::ServiceStatus status = W4::ServiceStatus::fromString(signal);
    if (status.connectionState() == W4::ServiceStatus::ConnectionState::Waiting) {
        choice->chooseNewest();
        supervisor->upgrade();
    }
}

// The service's exit notice hands over to the version that it names; one
// written after a run longer than a quick end is taken as asked for on
// purpose, also for a set-aside version. A refused notice answers false.
bool handleExitNotice(W4::Supervisor* supervisor, W4::VersionChoice* choice, const std::string& version,
                      bool early) {
    if (!choice->choose(version, !early))
        return false;
    W4_LOG_INFO("The service hands over to version " << version);
    supervisor->upgrade();
    return true;
}

const char Usage[] =
    "Usage: TalvoSoftphoneSupervisor\n"
    "Keeps TalvoSoftphoneService and the tray program TalvoSoftphoneTray running for this user\n"
    "(one supervisor a user), from the newest version installed in its data directory:\n"
    "$XDG_DATA_HOME/Talvo/TalvoSoftphone-10.0 (else ~/.local/share/Talvo/TalvoSoftphone-10.0), with\n"
    "the versions in bin/, the logs in logs/ (or in W4_SOFTPHONE_LOG_DIR) and its lock.\n"
    "When no version is installed, it installs one from TalvoSoftphone-Mac.zip in its working\n"
    "directory. Ctrl-C, SIGTERM or SIGHUP stops it with the programs it started.\n"
    "It takes no options; --help (or -h) prints this text and starts nothing.\n";

// Whether the arguments ask for the usage. Other arguments are not used.
bool asksForUsage(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] ? argv[i] : "";
        if (argument == "--help" || argument == "-h")
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything is made: no data directory, lock or log.
    if (asksForUsage(argc, argv)) {
        std::cout << Usage;
        return 0;
    }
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
            W4::VersionChoice choice(binDir, [binDir, self] { self->initializeBinDir(binDir); });
            W4::VersionChoice* versions = &choice;
            auto latest = [versions] { return versions->directory(); };

            // The programs every installed version holds, as the installer checks.
            auto service = std::make_shared<W4::MonitoredApplication>(ioContext, W4::AutoUpdate::ServiceProgram,
                                                                       latest, restartPolicy);
            service->onSignal(W4::Signal::ServiceStatus::NAME, [self, versions](const std::string& signal) {
                handleServiceStatus(self, versions, signal);
            });
            // A service that never says "ready" is ended as a failed start,
            // so that a version that hangs at its start is set aside too.
            service->expectReady(readyTimeout(), isReadyEvent);
            service->onExitNotice([self, versions](const std::string& version, bool early) {
                return handleExitNotice(self, versions, version, early);
            });
            // The tray runs from the service's version directory while the
            // service runs, so that a restart of the tray alone never moves
            // it elsewhere; each start of the service brings the tray after
            // it. A directory that was set aside, or no longer is one that
            // the installer would leave in place, is left by both.
            W4::MonitoredApplication* serviceApplication = service.get();
            auto trayDirectory = [serviceApplication, versions] {
                const fs::path directory = serviceApplication->runningDirectory();
                return directory.empty() || !versions->canRun(directory) ? versions->directory() : directory;
            };
            auto tray = std::make_shared<W4::MonitoredApplication>(ioContext, W4::AutoUpdate::TrayProgram,
                                                                    trayDirectory, restartPolicy);
            service->onLaunch([self, &ioContext] { boost::asio::post(ioContext, [self] { self->upgrade(); }); });
            // Only the service's quick ends set its version aside, and then
            // both programs leave it. A tray that keeps failing is only
            // started again by the restart policy, so that it never moves or
            // restarts a service that runs well.
            service->onEnd(W4::VersionChoice::QuickEnd,
                           [self, versions](const fs::path& directory, bool quickly, const std::string& how,
                                            const std::string& wrote) {
                               if (versions->programEnded(directory, W4::AutoUpdate::ServiceProgram, quickly, how,
                                                          wrote))
                                   self->upgrade();
                           });
            tray->onEnd(W4::VersionChoice::QuickEnd, [](const fs::path& directory, bool quickly,
                                                        const std::string& how, const std::string& wrote) {
                W4_LOG_WARN(fs::path(W4::AutoUpdate::TrayProgram).filename().string()
                            << " of version " << directory.filename().string() << " ended"
                            << (quickly ? " within " + std::to_string(W4::VersionChoice::QuickEnd.count()) +
                                              " s of its start"
                                        : std::string())
                            << ", " << (how.empty() ? std::string("(how unknown)") : how)
                            << "; it wrote on its standard error: "
                            << (wrote.empty() ? std::string("nothing") : "\"" + wrote + "\""));
            });
            supervisor.addApplication(service);
            supervisor.addApplication(tray);
            // A request to stop (a terminal's Ctrl-C, a logout) closes the
            // programs' inputs as the end of this process would, and waits a
            // bounded time for them, so that none outlives the supervisor;
            // then the signal ends this process as it would have. The same
            // signal again (a second Ctrl-C) ends the stop at once: the
            // programs are killed with their process groups, and once they
            // are gone that signal ends this process. Another one lets the
            // stop go on: the end of a session sends SIGHUP and SIGTERM
            // together.
            boost::asio::signal_set stopSignals(ioContext, SIGINT, SIGTERM, SIGHUP);
            std::vector<int> taken;
            bool killing = false;
            std::function<void(const boost::system::error_code&, int)> onStopSignal;
            onStopSignal = [&](const boost::system::error_code& error, int signal) {
                if (error)
                    return;
                // The log is closed first, as at any end: its last records go
                // to the day's gzip file and no live file is left behind.
                const auto endBy = [signal] {
                    W4_LOG_INFO("supervisor has been stopped");
                    W4::SimpleLogger::destroy();
                    std::signal(signal, SIG_DFL);
                    std::raise(signal);
                };
                const bool again = std::find(taken.begin(), taken.end(), signal) != taken.end();
                if (taken.empty()) {
                    W4_LOG_INFO("Stopping on signal " << signal);
                    self->stop(endBy);
                } else if (again && !killing) {
                    W4_LOG_WARN("Signal " << signal << " again while stopping: killing the programs at once");
                    killing = true;
                    self->stopNow(endBy);
                } else if (!again) {
                    W4_LOG_INFO("Signal " << signal << " while stopping on signal " << taken.front()
                                          << ": still stopping");
                }
                if (!again)
                    taken.push_back(signal);
                stopSignals.async_wait(onStopSignal);
            };
            stopSignals.async_wait(onStopSignal);
            supervisor.run();
        }
        W4_LOG_INFO("supervisor has been stopped");
        W4::SimpleLogger::destroy();
    }
    return 0;
}

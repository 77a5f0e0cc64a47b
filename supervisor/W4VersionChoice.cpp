/*
 * Picks the installed version directory that the supervised programs start from, and sets a
 * version aside when one program from it keeps ending soon after its start. directory() scans the
 * bin directory on each call. choose() and programEnded() change the chosen name and the set-aside
 * marks that the scan reads. Set-aside marks and quick-end counts are kept with the directory's
 * device and inode, so a version installed anew under the same name loses them.
 */
#include "W4VersionChoice.h"

#include <cstdint>
#include <list>

#include <boost/filesystem/operations.hpp>
#include <sys/stat.h>

#include "W4AutoUpdate.h"
#include "W4ChildErrorOutput.h"
#include "W4Log.h"

namespace fs = boost::filesystem;

namespace W4 {

// Out-of-class definitions of the static constexpr members, which the code odr-uses, for example
// through QuickEnd.count().
constexpr std::chrono::seconds VersionChoice::QuickEnd;
constexpr unsigned VersionChoice::QuickEndsToSetAside;
constexpr std::chrono::minutes VersionChoice::QuickEndsForgotten;

namespace {

std::list<std::string> installedVersions(const fs::path& binDir) {
    return AutoUpdate::findInstalledApplications<uint64_t>(binDir.string(), &AutoUpdate::sortByVersion);
}

} // namespace

VersionChoice::VersionChoice(const fs::path& binDir, Initialize initialize)
    : m_binDir(binDir), m_initialize(std::move(initialize)) {}

fs::path VersionChoice::directory() {
    try {
        std::list<std::string> versions = installedVersions(m_binDir);
        // After initializing, the directory is scanned once more; if unpacking failed, the list
        // stays empty and an empty path is returned.
        if (versions.empty()) {
            W4_LOG_WARN("unable to find installed applications in " << m_binDir);
            if (m_initialize)
                m_initialize();
            versions = installedVersions(m_binDir);
        }
        fs::path newest;
        fs::path chosen;
        fs::path newestSetAside;
        // Each variable is overwritten by later entries, so it ends holding the last match in the
        // sorted list, which the header calls the newest.
        for (const std::string& version : versions) {
            const fs::path dir = m_binDir / version;
            if (!isRunnable(dir))
                continue;
            if (isSetAside(dir)) {
                newestSetAside = dir;
                continue;
            }
            newest = dir;
            if (version == m_chosen)
                chosen = dir;
        }
        // When every version that can run is set aside, the newest of them
        // is still tried, as the restart policy tries any program.
        const fs::path result = !chosen.empty() ? chosen : !newest.empty() ? newest : newestSetAside;
        if (!result.empty())
            W4_LOG_DEBUG("latestAppDir: " << result);
        return result;
    } catch (const fs::filesystem_error& error) {
        W4_LOG_ERROR("Unable to read installed applications in " << m_binDir << ": " << error.what());
        return fs::path();
    }
}

bool VersionChoice::choose(const std::string& version, bool onPurpose) {
    const fs::path dir = m_binDir / version;
    if (!AutoUpdate::isVersionName(version) || !AutoUpdate::isValidApplication(version) || !isRunnable(dir)) {
        W4_LOG_WARN("Not switching to \"" << printable(version, 64) << "\": no installed version of that name can run");
        return false;
    }
    // A version set aside but asked for on purpose has its mark erased, so the check below passes
    // and it is chosen.
    if (isSetAside(dir) && onPurpose) {
        W4_LOG_INFO("Version " << version << " is no longer set aside: the service asked for it");
        m_setAside.erase(version);
    }
    if (isSetAside(dir)) {
        W4_LOG_WARN("Not switching to " << version << ": it is set aside, its programs ended soon after their start");
        return false;
    }
    m_chosen = version;
    return true;
}

void VersionChoice::chooseNewest() {
    m_chosen.clear();
}

bool VersionChoice::programEnded(const fs::path& dir, const std::string& program, bool quickly, const std::string& how,
                                 const std::string& wrote) {
    const std::string version = dir.filename().string();
    const auto key = std::make_pair(version, program);
    // A run longer than a quick end forgets the count of that version and program.
    if (!quickly) {
        m_quickEnds.erase(key);
        return false;
    }
    QuickEnds& ends = m_quickEnds[key];
    const auto now = std::chrono::steady_clock::now();
    const Identity identity = identityOf(dir);
    // For example, quick ends at minutes 0 and 3 give a count of 2. A third at minute 15 is more
    // than 10 minutes after the last, so the count restarts at 1 instead of reaching 3.
    if (ends.count > 0 && (now - ends.last > QuickEndsForgotten || ends.identity != identity))
        ends.count = 0;
    ends.identity = identity;
    ends.last = now;
    if (++ends.count < QuickEndsToSetAside)
        return false;
    // The count starts over. An already set-aside directory is left as it is and answers false, so
    // the programs are not moved again.
    m_quickEnds.erase(key);
    if (isSetAside(dir))
        return false;
    m_setAside[version] = identityOf(dir);
    // With no chosen name, directory() falls back to the newest version that is not set aside.
    if (m_chosen == version)
        m_chosen.clear();
    W4_LOG_WARN("Version " << version << " is set aside: " << program << " ended within " << QuickEnd.count()
                           << " s of its start " << QuickEndsToSetAside << " times in a row, the last time "
                           << (how.empty() ? std::string("(how unknown)") : how) << "; it wrote on its standard error: "
                           << (wrote.empty() ? std::string("nothing") : "\"" + wrote + "\""));
    return true;
}

bool VersionChoice::canRun(const fs::path& dir) {
    return isRunnable(dir) && !isSetAside(dir);
}

bool VersionChoice::isRunnable(const fs::path& dir) {
    const std::string version = dir.filename().string();
    if (AutoUpdate::isInstalledVersion(dir)) {
        m_reportedUnrunnable.erase(version);
        return true;
    }
    if (m_reportedUnrunnable.insert(version).second)
        W4_LOG_WARN("Version " << version << " is not used: it is a link, or a program in it is missing or cannot "
                                             "be run");
    return false;
}

bool VersionChoice::isSetAside(const fs::path& dir) const {
    const auto found = m_setAside.find(dir.filename().string());
    return found != m_setAside.end() && found->second == identityOf(dir);
}

VersionChoice::Identity VersionChoice::identityOf(const fs::path& dir) {
    struct stat status {};
    // lstat does not follow a final link; a path it cannot read gets the identity (0, 0).
    if (::lstat(dir.c_str(), &status) != 0)
        return Identity(0, 0);
    return Identity(status.st_dev, status.st_ino);
}

} // namespace W4

#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <sys/types.h>

namespace W4 {

// Which installed version directory the supervised programs start from. Only
// versions that the installer would leave in place count: a directory of its
// own inside the bin directory (no link), valid against its listing, with
// both programs executable. Of those, the version the service asked for when
// one was chosen, else the newest. A version whose programs keep ending soon
// after their start is set aside in favour of the newest one that still
// counts; a set-aside version is used again only when nothing else is left,
// or once it has been installed anew.
class VersionChoice {
public:
    // A program that ends within QuickEnd of its start ended quickly;
    // QuickEndsToSetAside such ends in a row of one program from one version
    // set that version aside. A longer run of the program from that version
    // starts the count over, and so does a quick end more than
    // QuickEndsForgotten after the one before. Any quick end counts, also a
    // kill from outside or a move to another version.
    static constexpr std::chrono::seconds QuickEnd{5};
    static constexpr unsigned QuickEndsToSetAside = 3;
    static constexpr std::chrono::minutes QuickEndsForgotten{10};

    using Initialize = std::function<void()>;

    // initialize unpacks the initial package when no version is installed.
    VersionChoice(const boost::filesystem::path& binDir, Initialize initialize);
    VersionChoice(const VersionChoice&) = delete;
    VersionChoice& operator=(const VersionChoice&) = delete;

    // The version directory to start from, or an empty path when there is
    // none; a bin directory that cannot be read counts as holding none.
    boost::filesystem::path directory();
    // Makes version the one to start from; false (and logged) when it is no
    // installed version that can run, or is set aside and not asked for
    // on purpose (which clears that mark).
    bool choose(const std::string& version, bool onPurpose);
    // The newest version is the one to start from again.
    void chooseNewest();
    // A program started from dir has ended; quickly tells whether within
    // QuickEnd of its start. how and wrote describe the end and the
    // program's standard error for the log. True when that end set the
    // version aside: then both programs are to move to directory().
    bool programEnded(const boost::filesystem::path& dir, const std::string& program, bool quickly,
                      const std::string& how, const std::string& wrote);

    // Whether dir still is a version the installer would leave in place, and
    // not set aside; checked anew on each call.
    bool canRun(const boost::filesystem::path& dir);

private:
    using Identity = std::pair<dev_t, ino_t>;

    bool isSetAside(const boost::filesystem::path& dir) const;
    bool isRunnable(const boost::filesystem::path& dir);
    static Identity identityOf(const boost::filesystem::path& dir);

    boost::filesystem::path m_binDir;
    Initialize m_initialize;
    std::string m_chosen;
    // Set-aside versions by name, with the directory they were set aside as.
    std::map<std::string, Identity> m_setAside;
    struct QuickEnds {
        unsigned count = 0;
        std::chrono::steady_clock::time_point last;
        // The directory counted: one installed anew starts over.
        std::pair<dev_t, ino_t> identity;
    };
    // By version and program.
    std::map<std::pair<std::string, std::string>, QuickEnds> m_quickEnds;
    std::set<std::string> m_reportedUnrunnable;
};

} // namespace W4

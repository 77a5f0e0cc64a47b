#pragma once

// Version directories under the bin directory: installing an update package
// as one, validating one against its "filelist.txt", and listing the valid
// ones in a chosen order (invalid ones are removed; directories whose names
// are not versions, such as an unpacking in progress, are left alone).

#include <cstdint>
#include <ctime>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace W4 {
namespace AutoUpdate {

// One member line of a package listing: the member's path and its size.
struct FileEntry {
    std::string name;
    uint64_t size;
};
using FileList = std::vector<FileEntry>;

// A member line with its size in full (a size too large for 64 bits reads
// as the largest value).
struct ListedMember {
    std::string name;
    uint64_t size;
};

// One member of a package as its member table shows it: the path, the size
// the package declares, and its kind ('d' a directory, 'l' a symbolic link,
// '-' a regular file; other letters for other kinds).
struct PackageMember {
    std::string name;
    uint64_t size;
    char kind;
};

// The programs that every version holds, executable: the service, and the
// tray application that the supervisor starts beside it; each relative to
// the version directory.
extern const char* const ServiceProgram;
extern const char* const TrayProgram;

// Reads the "unzip -l" listing of a package: one entry per member line
// between the two separator lines. A member line that does not have a size,
// date, time and name makes the whole list empty, so the directory it
// describes counts as invalid.
FileList readFileList(std::istream& in);
// The same listing with full sizes; false (and no members) where
// readFileList gives an empty list for a malformed line or a missing header.
bool readListing(std::istream& in, std::vector<ListedMember>& members);

// Reads the member table that "unzip -Z -T" prints for a package: the
// "Archive:" line, the line that gives the number of entries, exactly that
// many member lines and the totals line. False (and no members) for any
// other text, so a package never gets a member that its central directory
// does not hold.
bool readMemberTable(std::istream& in, std::vector<PackageMember>& members);

// Unpacks package into target, which must be new or empty, and writes the
// listing of what was unpacked into target/"filelist.txt". The checks read
// the package's member table, never its comment. Refused before anything is
// unpacked: a member whose path is absolute or leads up (".."), a member
// named "filelist.txt", a package whose declared sizes add up to more than
// the free space of target's file system, and a package whose data (counted
// as unzip extracts it, without writing) is not exactly that size. While
// unpacking no file may grow beyond the largest declared size. Refused
// after: a member that is not in place with its declared size and kind, a
// symbolic link whose target is absolute or leads up, a file that is no
// regular file, directory or link, and content that does not pass the
// version check against its own listing. So what is written is bounded by
// the sizes that the free-space check allowed. Nothing is written outside
// target and no link is followed when writing. True when the content is in
// place and valid; otherwise error says why (empty when unzip itself failed)
// and target may hold part of the content.
bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target, std::string& error);
bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target);

// Unpacks package into a new staging directory inside binDir, whose name is
// not a version, and renames it to binDir/version once it is complete with its
// listing and holds ServiceProgram and TrayProgram as executable files. A
// valid version of that name already in place (another process may have
// installed it meanwhile) is kept and counts as installed; anything else of
// that name is replaced in one step. A listing of binDir meanwhile never sees
// the version half made or missing. First removes the staging directories
// that installs of ended processes left (removeLeftovers). True when the
// version is in place; on failure nothing of the unpacking is left and error
// says why (empty when unzip itself failed; the refusal is also logged).
bool install(const boost::filesystem::path& package, const boost::filesystem::path& binDir,
             const std::string& version, std::string& error);
bool install(const boost::filesystem::path& package, const boost::filesystem::path& binDir,
             const std::string& version);

// Removes the staging directories in binDir, and the member tables in the
// temporary directory, that installs left when their process ended before
// they did; those of running installs stay. Answers how many went.
unsigned removeLeftovers(const boost::filesystem::path& binDir);

// Bytes that the file system of path has free for an unprivileged user;
// false when it cannot be read.
bool freeSpace(const boost::filesystem::path& path, uint64_t& bytes);

// The bytes that may be written into dir: its free space less the spare
// that stays for other programs (a tenth of it, and at least 16 MiB); 0
// when there is no room at all or it cannot be read.
uint64_t roomFor(const boost::filesystem::path& dir);

// The form of a version directory's name: digits "." digits "." digits.
bool isVersionName(const std::string& name);

// True when name has that form and each part is at most 65535, so that
// sortByVersion orders it among the others.
bool isOrderableVersion(const std::string& name);

// appDir is the name of a version directory under the bin directory. A
// listed name that is absolute, leads up ("..") or passes through a symbolic
// link fails: the check never looks outside the version directory.
bool isValidApplication(const std::string& appDir);

// True when dir is a version directory as an install leaves it: a directory
// itself (not a link to one) that passes the check against its listing and
// holds ServiceProgram and TrayProgram as executable files.
bool isInstalledVersion(const boost::filesystem::path& dir);

// major * 10000000000 + minor * 100000 + patch of the path's last component
// (each part modulo 65536); 0 when the name is not a version.
uint64_t sortByVersion(const boost::filesystem::path& path);

// Last modification time in seconds; throws filesystem_error on failure.
std::time_t sortByLastWriteTime(const boost::filesystem::path& path);

// Names of the valid version directories directly inside dir, ascending by
// key(full path); equal keys keep the directory walk's order. Every
// subdirectory named as a version that fails validation is removed
// recursively (errors ignored); other subdirectories are skipped. A missing
// dir, or one that is not a directory, gives an empty list.
template <typename T>
std::list<std::string> findInstalledApplications(const std::string& dir,
                                                 std::function<T(const boost::filesystem::path&)> key)
{
    namespace fs = boost::filesystem;
    std::list<std::string> result;
    const fs::path root(dir);
    if (!fs::exists(root) || !fs::is_directory(root))
        return result;

    std::multimap<T, std::string> found;
    for (fs::directory_iterator it(root), end; it != end; ++it) {
        const fs::path entry = it->path();
        if (!fs::is_directory(entry))
            continue;
        const std::string name = entry.filename().string();
        if (!isVersionName(name))
            continue;
        if (isValidApplication(name)) {
            found.emplace(key(entry), name);
        } else {
            boost::system::error_code ignored;
            fs::remove_all(entry, ignored);
        }
    }
    for (const auto& item : found)
        result.push_back(item.second);
    return result;
}

// Valid version directories inside dir, in the directory walk's order.
std::list<std::string> findInstalledApplications(const std::string& dir);

} // namespace AutoUpdate
} // namespace W4

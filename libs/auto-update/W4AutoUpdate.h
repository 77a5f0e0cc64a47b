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
    uint32_t size;
};
using FileList = std::vector<FileEntry>;

// Reads the "unzip -l" listing of a package: one entry per member line
// between the two separator lines. A member line that does not have a size,
// date, time and name makes the whole list empty, so the directory it
// describes counts as invalid.
FileList readFileList(std::istream& in);

// Unzips package into target (overwriting), then writes the package's
// listing into target/"filelist.txt". True when both succeeded.
bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target);

// Unpacks package into a new temporary directory inside binDir, whose name is
// not a version, and renames it to binDir/version once it is complete with its
// listing, replacing a directory of that name left from an earlier attempt.
// A listing of binDir meanwhile never sees the version half made. True when
// the version is in place; on failure nothing of the unpacking is left.
bool install(const boost::filesystem::path& package, const boost::filesystem::path& binDir,
             const std::string& version);

// The form of a version directory's name: digits "." digits "." digits.
bool isVersionName(const std::string& name);

// appDir is the name of a version directory under the bin directory.
bool isValidApplication(const std::string& appDir);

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

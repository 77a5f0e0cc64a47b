#include "W4AutoUpdate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <regex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "W4Compression.h"
#include "W4Log.h"
#include "W4Platform.h"
#include "W4ScratchPath.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace AutoUpdate {

// Bytes that the file system of path has free for an unprivileged user.
bool freeSpace(const fs::path& path, uint64_t& bytes)
{
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0)
        return false;
    const uint64_t blocks = status.f_bavail;
    const uint64_t blockSize = status.f_frsize;
    bytes = blockSize != 0 && blocks > std::numeric_limits<uint64_t>::max() / blockSize
                ? std::numeric_limits<uint64_t>::max()
                : blocks * blockSize;
    return true;
}

// What is left to others of a file system that an update writes to: a
// tenth of its free space, and at least 16 MiB.
const uint64_t kLeastSpareBytes = 16ull << 20;
const uint64_t kSpareFraction = 10;

uint64_t roomFor(const fs::path& dir)
{
    uint64_t free = 0;
    if (!freeSpace(dir, free))
        return 0;
    const uint64_t spare = std::max(kLeastSpareBytes, free / kSpareFraction);
    return free > spare ? free - spare : 0;
}

namespace {

const char* const kFileListName = "filelist.txt";

// The name of an unpacking in progress in the bin directory begins with this;
// it is not a version's name, so no listing takes it for one.
const char* const kStagingPrefix = "w4-staging-";

// The name of a package's member table, listed into the temporary
// directory, begins with this.
const char* const kListingPrefix = "w4-listing-";

// The bytes of a line of the listing besides the name it lists.
const uint64_t kListingLineBytes = 40;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& line)
{
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && isBlank(line[begin]))
        ++begin;
    while (end > begin && isBlank(line[end - 1]))
        --end;
    return line.substr(begin, end - begin);
}

// The start of each field of an already trimmed line; fields are separated
// by runs of blanks and tabs.
std::vector<size_t> fieldStarts(const std::string& line)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < line.size(); ++i) {
        const bool separator = line[i] == ' ' || line[i] == '\t';
        const bool previousSeparator = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t';
        if (!separator && previousSeparator)
            starts.push_back(i);
    }
    return starts;
}

// Reads the first field as an unsigned decimal number; a value too large
// for 64 bits reads as the largest one. False when the field is not a number.
bool parseSize(const std::string& field, uint64_t& size)
{
    if (field.empty())
        return false;
    const uint64_t largest = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (char c : field) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
    }
    size = value;
    return true;
}

uint64_t saturatingSum(uint64_t a, uint64_t b)
{
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The text of a regular file, read without following a link at its path
// and without waiting on anything that is not a regular file. False when it
// cannot be read.
bool readRegularFile(const fs::path& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    text.clear();
    char buffer[65536];
    while (ok) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return ok;
}

// The listing in dir's "filelist.txt".
FileList getFileList(const fs::path& dir)
{
    W4_TRACE_STATIC("dir = " << dir);
    const fs::path path = dir / kFileListName;
    std::string text;
    if (!readRegularFile(path, text)) {
        W4_LOG_WARN("Cannot open file: " << path);
        return FileList();
    }
    std::istringstream in(text);
    return readFileList(in);
}

// The components of a relative path written with "/".
std::vector<std::string> components(const std::string& name)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= name.size()) {
        size_t end = name.find('/', begin);
        if (end == std::string::npos)
            end = name.size();
        parts.push_back(name.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// True when a path (a listed name, or a link's target taken from the link's
// own directory) can only lead to something beneath its starting point: it
// is relative and no component of it is "..".
bool staysInside(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    for (const std::string& part : components(name))
        if (part == "..")
            return false;
    return true;
}

// True when name, with "." and empty components dropped, is the listing's
// own file.
bool isListingName(const std::string& name)
{
    std::vector<std::string> parts;
    for (const std::string& part : components(name))
        if (!part.empty() && part != ".")
            parts.push_back(part);
    return parts.size() == 1 && parts.front() == kFileListName;
}

// Directories met on the way to names, each keyed by the number of the one
// it lies in and its own name, so that finding or adding one costs the
// length of its own name alone.
using DirectoryNumbers = std::unordered_map<std::string, size_t>;

// Calls newDirectory with the path (relative, written with "/") of each
// directory on the way to name that known does not hold yet, and adds it
// there: every component but the last, empty ones and "." left out, so
// that "a/b/" leads through "a" and "a/b". False as soon as newDirectory
// answers false. Over a whole list of names the cost is the list's length.
template <typename Visit>
bool forNewDirectories(DirectoryNumbers& known, const std::string& name, Visit newDirectory)
{
    std::string path;
    std::string key;
    size_t number = 0;
    for (size_t begin = 0, end = name.find('/'); end != std::string::npos;
         begin = end + 1, end = name.find('/', begin)) {
        const size_t length = end - begin;
        if (length == 0 || (length == 1 && name[begin] == '.'))
            continue;
        path.append(path.empty() ? "" : "/").append(name, begin, length);
        key.assign(std::to_string(number)).append("/").append(name, begin, length);
        const auto found = known.find(key);
        if (found != known.end()) {
            number = found->second;
            continue;
        }
        number = known.size() + 1;
        known.emplace(key, number);
        if (!newDirectory(path))
            return false;
    }
    return true;
}

// True when no directory on the way to dir/name is a symbolic link, so that
// looking at dir/name follows no link. Only those that known does not hold
// yet are looked at, and join it.
bool reachedWithoutLinks(const fs::path& dir, const std::string& name, DirectoryNumbers& known)
{
    return forNewDirectories(known, name, [&dir](const std::string& path) {
        struct stat status {};
        return ::lstat((dir / path).c_str(), &status) != 0 || !S_ISLNK(status.st_mode);
    });
}

uint64_t safeFileSize(const fs::path& path)
{
    boost::system::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (error) {
        W4_LOG_WARN("Cannot get file size of " << path << ", error=" << error.category().name() << ":"
                                               << error.value());
        return static_cast<uint64_t>(-1);
    }
    return size;
}

bool unordered(const fs::path&)
{
    return false;
}

// The error_code forms throughout: a listed name the system refuses (too
// long, say) is an entry that is not there, not an exception.
bool entryPasses(const fs::path& filePath, const FileEntry& entry)
{
    boost::system::error_code error;
    if (fs::is_symlink(fs::symlink_status(filePath, error)))
        return true;
    const fs::file_status status = fs::status(filePath, error);
    if (fs::is_directory(status)) {
        const bool listedAsDirectory = !entry.name.empty() && entry.name.back() == '/';
        return entry.size == 0 && listedAsDirectory;
    }
    if (fs::is_regular_file(status))
        return safeFileSize(filePath) == entry.size;
    return false;
}

// The largest part of a version that its key orders.
const uint32_t kLargestVersionPart = 0xFFFFu;

// Reads a run of decimal digits as a signed 32-bit number; false when it
// does not fit.
bool parseVersionPart(const std::string& digits, uint32_t& value)
{
    uint64_t number = 0;
    for (char c : digits) {
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// Checks the version directory dir against its "filelist.txt".
bool validateDirectory(const fs::path& dir)
{
    const FileList list = getFileList(dir);
    W4_LOG_DEBUG("File list size: " << list.size());
    if (list.empty())
        return false;

    // Directories already looked at and found not to be links, listed or
    // not: each is looked at once, so the check costs the length of the list, however
    // deep.
    DirectoryNumbers plainDirectories;
    for (const FileEntry& entry : list) {
        if (!staysInside(entry.name)) {
            W4_LOG_WARN("Validation failed for expected file \"" << entry.name
                                                                 << "\": it lies outside the version directory");
            return false;
        }
        // A listed directory ("a/b/") is on its own way, so that a link
        // there is seen rather than followed.
        if (!reachedWithoutLinks(dir, entry.name, plainDirectories)) {
            W4_LOG_WARN("Validation failed for expected file \"" << entry.name
                                                                 << "\": it lies behind a symbolic link");
            return false;
        }
        const fs::path filePath = dir / entry.name;
        if (entryPasses(filePath, entry))
            continue;
        boost::system::error_code error;
        W4_LOG_WARN("Validation failed for expected file \""
                    << entry.name << "\" with expected size " << entry.size
                    << ". Extra info: filePath=" << filePath << ", is_directory=" << fs::is_directory(filePath, error)
                    << ", is_regular_file=" << fs::is_regular_file(filePath, error)
                    << ", is_symlink=" << fs::is_symlink(fs::symlink_status(filePath, error))
                    << ", file_size=" << safeFileSize(filePath));
        return false;
    }
    return true;
}

// The package's member table, by "unzip -Z". False when unzip cannot list
// it (error empty) or the table cannot be read.
bool listPackage(const fs::path& package, std::vector<PackageMember>& members, std::string& error)
{
    // Held while it is read, so that a crash leaves it to the next sweep.
    const ScratchPath listing = ScratchPath::create(W4::Platform::tempDirectory(), kListingPrefix, ScratchPath::File);
    if (listing.empty()) {
        W4_LOG_ERROR("Unable to create a temporary file in " << W4::Platform::tempDirectory());
        error = "unable to create a temporary file";
        return false;
    }
    bool listed = W4::Compression::listMembers(package, listing.path());
    std::string text;
    if (listed && !readRegularFile(listing.path(), text)) {
        listed = false;
        error = "unable to read the package listing";
    }
    ::unlink(listing.path().c_str());
    if (!listed)
        return false;
    std::istringstream in(text);
    if (!readMemberTable(in, members)) {
        W4_LOG_WARN("Refused package " << package << ": its member table cannot be read");
        error = "unable to read the package listing";
        return false;
    }
    return true;
}

// What the member table tells before anything is unpacked into target; total
// and largest are the sum and the largest of the declared sizes.
bool checkMembers(const fs::path& package, const std::vector<PackageMember>& members, const fs::path& target,
                  uint64_t& total, uint64_t& largest, std::string& error)
{
    total = 0;
    largest = 0;
    for (const PackageMember& member : members) {
        if (!staysInside(member.name)) {
            W4_LOG_WARN("Refused package " << package << ": its member " << fs::path(member.name)
                                           << " lies outside the version directory");
            error = "the package holds a path outside its directory";
            return false;
        }
        if (isListingName(member.name)) {
            W4_LOG_WARN("Refused package " << package << ": it holds its own " << kFileListName);
            error = std::string("the package holds its own ") + kFileListName;
            return false;
        }
        total = saturatingSum(total, member.size);
        largest = std::max(largest, member.size);
    }
    // What the unpacking really takes: whole blocks for each file (an empty
    // one takes one too) and for its listing, a block for each directory,
    // whether the package lists it or not (unzip makes every member's
    // parents), and an inode each; a spare of the free space stays for
    // others.
    struct statvfs status {};
    if (::statvfs(target.c_str(), &status) != 0) {
        W4_LOG_ERROR("Unable to read the free space of " << target);
        error = "unable to read the free space of the bin directory";
        return false;
    }
    const uint64_t block = status.f_frsize != 0 ? status.f_frsize : 4096;
    const auto blocksFor = [block](uint64_t bytes) {
        return std::max<uint64_t>(1, bytes / block + (bytes % block != 0 ? 1 : 0));
    };
    uint64_t listing = 0;
    uint64_t blocks = 1; // the version directory
    DirectoryNumbers directories;
    uint64_t files = 0;
    for (const PackageMember& member : members) {
        forNewDirectories(directories, member.name, [](const std::string&) { return true; });
        if (member.name.back() != '/') {
            ++files;
            blocks = saturatingSum(blocks, blocksFor(member.size));
        }
        listing = saturatingSum(listing, member.name.size() + kListingLineBytes);
    }
    const uint64_t entries = files + directories.size();
    blocks = saturatingSum(saturatingSum(blocks, directories.size()), blocksFor(listing));
    const uint64_t needed = blocks > std::numeric_limits<uint64_t>::max() / block
                                ? std::numeric_limits<uint64_t>::max()
                                : blocks * block;
    const uint64_t available = roomFor(target);
    if (needed > available) {
        W4_LOG_WARN("Refused package " << package << ": it unpacks to " << needed << " bytes (" << total
                                       << " of data), " << available << " bytes may be used in "
                                       << target.parent_path());
        error = "the package unpacks to " + std::to_string(needed) + " bytes, more than the " +
                std::to_string(available) + " bytes free in the bin directory";
        return false;
    }
    // Counted only on file systems that count inodes, with a spare as for
    // the bytes; the version directory and its listing take one each.
    const uint64_t freeInodes = status.f_favail - status.f_favail / kSpareFraction;
    if (status.f_files != 0 && entries + 2 > freeInodes) {
        W4_LOG_WARN("Refused package " << package << ": it holds " << entries << " entries, "
                                       << status.f_favail << " inodes are free in " << target.parent_path());
        error = "the package holds " + std::to_string(entries) +
                " files and directories, more than the bin directory has room for";
        return false;
    }
    return true;
}

const char* const DataMismatch = "the data of the package does not match its declared sizes";

// The data of the package, counted as unzip extracts it and without writing
// anything, must be exactly the declared total: a member that inflates to
// more than it declares is refused before it can take more room than the
// free-space check allowed.
bool checkData(const fs::path& package, uint64_t total, std::string& error)
{
    uint64_t size = 0;
    if (!W4::Compression::contentSize(package, total, size))
        return false;
    if (size != total) {
        W4_LOG_WARN("Refused package " << package << ": its data is " << (size > total ? "more than " : "")
                                       << std::min(size, total) << " bytes, it declares " << total);
        error = DataMismatch;
        return false;
    }
    return true;
}

// True when each member is in place as the member table declares it: a
// directory, a link whose target has the declared length, or a regular file
// of the declared size.
bool membersInPlace(const fs::path& package, const fs::path& dir, const std::vector<PackageMember>& members)
{
    for (const PackageMember& member : members) {
        const fs::path path = dir / member.name;
        struct stat status {};
        bool matches = ::lstat(path.c_str(), &status) == 0;
        if (matches && member.kind == 'd')
            matches = S_ISDIR(status.st_mode);
        else if (matches && member.kind == 'l')
            matches = S_ISLNK(status.st_mode) && static_cast<uint64_t>(status.st_size) == member.size;
        else if (matches)
            matches = S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) == member.size;
        if (!matches) {
            W4_LOG_WARN("Refused package " << package << ": its member " << fs::path(member.name)
                                           << " is not in place as a " << member.kind << " of " << member.size
                                           << " bytes");
            return false;
        }
    }
    return true;
}

// A file, directory or link as unpacked, for the listing.
struct UnpackedEntry {
    std::string name; // relative, with "/" at the end for a directory
    uint64_t size;
    std::time_t written;
};

// Collects what lies beneath dir, each level in name order, without
// following any link. Answers why the content is refused, or an empty text.
std::string collect(const fs::path& dir, const std::string& prefix, std::vector<UnpackedEntry>& entries)
{
    boost::system::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    if (error) {
        W4_LOG_ERROR("Unable to read " << dir << ": " << error.message());
        return "unable to read the unpacked files";
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const fs::path path = dir / name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            W4_LOG_ERROR("Unable to read " << path);
            return "unable to read the unpacked files";
        }
        const std::string relative = prefix + name;
        if (S_ISLNK(status.st_mode)) {
            const std::string target = fs::read_symlink(path, error).string();
            if (error || !staysInside(target)) {
                W4_LOG_WARN("Refused package: its link " << fs::path(relative) << " -> " << fs::path(target)
                                                         << " leaves the version directory");
                return "the package holds a link that leaves its directory";
            }
            entries.push_back({relative, target.size(), status.st_mtime});
        } else if (S_ISDIR(status.st_mode)) {
            entries.push_back({relative + "/", 0, status.st_mtime});
            const std::string refused = collect(path, relative + "/", entries);
            if (!refused.empty())
                return refused;
        } else if (S_ISREG(status.st_mode)) {
            entries.push_back({relative, static_cast<uint64_t>(status.st_size), status.st_mtime});
        } else {
            W4_LOG_WARN("Refused package: " << fs::path(relative) << " is no regular file, directory or link");
            return "the package holds a file that is no regular file, directory or link";
        }
    }
    return std::string();
}

// Writes the listing of entries, in the layout of "unzip -l", into a new
// file: a file or link already at that path is never opened.
bool writeListing(const fs::path& file, const fs::path& package, const std::vector<UnpackedEntry>& entries)
{
    std::string text = "Archive:  " + package.string() + "\n"
                       "  Length      Date    Time    Name\n"
                       "---------  ---------- -----   ----\n";
    uint64_t total = 0;
    for (const UnpackedEntry& entry : entries) {
        struct tm written {};
        ::localtime_r(&entry.written, &written);
        char line[64];
        std::snprintf(line, sizeof line, "%9llu  %04d-%02d-%02d %02d:%02d   ",
                      static_cast<unsigned long long>(entry.size), written.tm_year + 1900, written.tm_mon + 1,
                      written.tm_mday, written.tm_hour, written.tm_min);
        text += line + entry.name + "\n";
        total = saturatingSum(total, entry.size);
    }
    char totals[96];
    std::snprintf(totals, sizeof totals, "---------                     -------\n%9llu                     %zu %s\n",
                  static_cast<unsigned long long>(total), entries.size(), entries.size() == 1 ? "file" : "files");
    text += totals;

    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        W4_LOG_ERROR("Unable to create " << file << ": " << std::strerror(errno));
        return false;
    }
    W4::Platform::giveOwnerReadWrite(fd);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<size_t>(count);
    }
    const bool closed = ::close(fd) == 0;
    if (written != text.size() || !closed) {
        W4_LOG_ERROR("Unable to write " << file);
        return false;
    }
    return true;
}

// True when the listing in dir reads back as exactly the entries written.
bool readsBack(const fs::path& dir, const std::vector<UnpackedEntry>& entries)
{
    std::string text;
    std::vector<ListedMember> members;
    if (!readRegularFile(dir / kFileListName, text))
        return false;
    std::istringstream in(text);
    if (!readListing(in, members) || members.size() != entries.size())
        return false;
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i].name != entries[i].name || members[i].size != entries[i].size) {
            W4_LOG_WARN("The listed name " << fs::path(members[i].name) << " does not name the unpacked "
                                           << fs::path(entries[i].name));
            return false;
        }
    return true;
}

// True when the program at dir/name is a regular file that may be run.
bool isProgram(const fs::path& dir, const std::string& name)
{
    const fs::path path = dir / name;
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// True when dir is a directory itself (not a link to one) that passes the
// version check and holds both programs: a version that an install made.
bool isVersionInPlace(const fs::path& dir)
{
    struct stat status {};
    if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    return validateDirectory(dir) && isProgram(dir, ServiceProgram) && isProgram(dir, TrayProgram);
}

// Renames the complete unpacking at staging to target. Another install
// (another process, say) may have put the same version there first: a valid
// version in place is kept and counts as installed; anything else there is
// swapped out in one step, so that the version's name never goes missing
// for a reader, and is left at staging for removal.
bool moveIntoPlace(const fs::path& staging, const fs::path& target, std::string& error)
{
    int moved = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // A file system without the flag: a directory is never renamed over a
    // non-empty one either.
    if (moved != 0 && errno == EINVAL)
        moved = ::rename(staging.c_str(), target.c_str());
    if (moved == 0)
        return true;
    if (errno == EEXIST || errno == ENOTEMPTY) {
        if (isVersionInPlace(target)) {
            W4_LOG_INFO("Version " << target.filename() << " is already in place; it is kept");
            return true;
        }
        int swapped = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        if (swapped != 0 && errno == EINVAL) {
            // A file system that cannot swap: the invalid entry is moved
            // aside first, leaving the name free for a moment only.
            const fs::path aside = staging.string() + "-old";
            swapped = ::rename(target.c_str(), aside.c_str());
            if (swapped == 0) {
                swapped = ::rename(staging.c_str(), target.c_str());
                boost::system::error_code ignored;
                fs::remove_all(aside, ignored);
            }
        }
        if (swapped == 0) {
            W4_LOG_INFO("Replaced an invalid " << target);
            return true;
        }
    }
    W4_LOG_ERROR("Unable to move " << staging << " to " << target << ": " << std::strerror(errno));
    error = "unable to move the version into place";
    return false;
}

} // namespace

const char* const ServiceProgram = "TalvoSoftphoneService";
const char* const TrayProgram = "TalvoSoftphoneTray.app/Contents/MacOS/TalvoSoftphoneTray";

bool readListing(std::istream& in, std::vector<ListedMember>& members)
{
    members.clear();
    std::string line;
    bool headerEnded = false;
    while (!headerEnded && std::getline(in, line)) {
        const std::string text = trimmed(line);
        headerEnded = text.compare(0, 3, "---") == 0;
    }
    if (!headerEnded)
        return false;

    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        const std::vector<size_t> starts = fieldStarts(text);
        if (starts.empty() || text.compare(0, 3, "---") == 0)
            break;
        ListedMember member;
        if (starts.size() < 4 || !parseSize(text.substr(0, text.find_first_of(" \t")), member.size)) {
            members.clear();
            return false;
        }
        // The name is the rest of the line after the time field, blanks and all.
        member.name = text.substr(starts[3]);
        members.push_back(member);
    }
    return true;
}

namespace {

// Splits the first count fields, separated by blanks, off line; rest is what
// follows the one blank after the last of them. False when the line has
// fewer fields or nothing after them.
bool splitFields(const std::string& line, size_t count, std::vector<std::string>& fields, std::string& rest)
{
    fields.clear();
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const size_t begin = at;
        while (at < line.size() && line[at] != ' ')
            ++at;
        if (at == begin)
            return false;
        fields.push_back(line.substr(begin, at - begin));
    }
    if (at + 1 >= line.size())
        return false;
    rest = line.substr(at + 1);
    return true;
}

// "yyyymmdd.hhmmss", as -T writes a member's time.
bool isDecimalTime(const std::string& field)
{
    if (field.size() != 15 || field[8] != '.')
        return false;
    for (size_t i = 0; i < field.size(); ++i)
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(field[i])))
            return false;
    return true;
}

} // namespace

bool readMemberTable(std::istream& in, std::vector<PackageMember>& members)
{
    members.clear();
    std::string line;
    if (!std::getline(in, line) || line.compare(0, 9, "Archive: ") != 0)
        return false;
    static const std::regex entriesLine(R"(^Zip file size: \d+ bytes, number of entries: (\d+)$)");
    std::smatch match;
    uint64_t entries = 0;
    if (!std::getline(in, line) || !std::regex_match(line, match, entriesLine) || !parseSize(match[1].str(), entries))
        return false;

    std::vector<PackageMember> table;
    std::vector<std::string> fields;
    std::string name;
    // Permissions, version, system, size, kind of data, method, time; then
    // the name, blanks and all.
    while (table.size() < entries && std::getline(in, line)) {
        PackageMember member;
        if (!splitFields(line, 7, fields, name) || !parseSize(fields[3], member.size) || !isDecimalTime(fields[6]))
            return false;
        member.name = name;
        member.kind = fields[0][0];
        table.push_back(member);
    }
    if (table.size() != entries)
        return false;
    // The totals line ends the table, and nothing follows it.
    const std::string totals = std::to_string(entries) + (entries == 1 ? " file, " : " files, ");
    if (!std::getline(in, line) || line.compare(0, totals.size(), totals) != 0 || std::getline(in, line))
        return false;
    members = table;
    return true;
}

FileList readFileList(std::istream& in)
{
    std::vector<ListedMember> members;
    FileList list;
    if (!readListing(in, members))
        return list;
    for (const ListedMember& member : members)
        list.push_back({member.name, member.size});
    return list;
}

bool unpack(const fs::path& package, const fs::path& target, std::string& error)
{
    W4_TRACE_STATIC("package = " << package << ", target = " << target);
    error.clear();
    std::vector<PackageMember> members;
    if (!listPackage(package, members, error))
        return false;
    boost::system::error_code status;
    Platform::makePrivateDirectory(target, status);
    if (status) {
        W4_LOG_ERROR("Unable to create " << target << ": " << status.message());
        error = "unable to create the version directory";
        return false;
    }
    if (!fs::is_empty(target, status) || status) {
        W4_LOG_ERROR("Unable to unpack into " << target << ": it is not an empty directory");
        error = "the version directory is not empty";
        return false;
    }
    uint64_t total = 0;
    uint64_t largest = 0;
    if (!checkMembers(package, members, target, total, largest, error) || !checkData(package, total, error))
        return false;
    if (!W4::Compression::extract(package, target, largest))
        return false;

    std::vector<UnpackedEntry> entries;
    error = collect(target, std::string(), entries);
    if (!error.empty())
        return false;
    if (!membersInPlace(package, target, members)) {
        error = DataMismatch;
        return false;
    }
    if (!writeListing(target / kFileListName, package, entries)) {
        error = std::string("unable to write ") + kFileListName;
        return false;
    }
    // Names that its lines cannot carry (a trailing blank, a line break)
    // would make the version fail its check later, once it is in place.
    if (!readsBack(target, entries) || !validateDirectory(target)) {
        W4_LOG_WARN("Refused package " << package << ": the unpacked files do not match their listing");
        error = "the unpacked files do not match their listing";
        return false;
    }
    return true;
}

bool unpack(const fs::path& package, const fs::path& target)
{
    std::string error;
    return unpack(package, target, error);
}

bool install(const fs::path& package, const fs::path& binDir, const std::string& version, std::string& error)
{
    W4_TRACE_STATIC("package = " << package << ", binDir = " << binDir << ", version = " << version);
    error.clear();
    removeLeftovers(binDir);
    const ScratchPath staging = ScratchPath::create(binDir, kStagingPrefix, ScratchPath::Directory);
    if (staging.empty()) {
        W4_LOG_ERROR("Unable to create a temporary directory in " << binDir);
        error = "unable to create a directory in the bin directory";
        return false;
    }
    bool installed = unpack(package, staging.path(), error);
    for (const char* program : {ServiceProgram, TrayProgram}) {
        if (installed && !isProgram(staging.path(), program)) {
            W4_LOG_WARN("Refused package " << package << ": it holds no executable " << program);
            error = std::string("the package holds no executable ") + program;
            installed = false;
        }
    }
    if (installed)
        installed = moveIntoPlace(staging.path(), binDir / version, error);
    // After a move into place the staging path is gone, or holds what the
    // version's name held before.
    if (!staging.remove())
        W4_LOG_WARN("Unable to remove " << staging.path() << ": " << std::strerror(errno));
    if (!installed && !error.empty())
        W4_LOG_ERROR("Unable to install " << package << " as version " << version << ": " << error);
    return installed;
}

bool install(const fs::path& package, const fs::path& binDir, const std::string& version)
{
    std::string error;
    return install(package, binDir, version, error);
}

unsigned removeLeftovers(const fs::path& binDir)
{
    return removeAbandoned(binDir, kStagingPrefix) +
           removeAbandoned(W4::Platform::tempDirectory(), kListingPrefix, RegularFiles);
}

bool isVersionName(const std::string& name)
{
    static const std::regex versionName(R"(^(\d+\.){2}(\d+)$)");
    return std::regex_match(name, versionName);
}

bool isValidApplication(const std::string& appDir)
{
    W4_TRACE_STATIC("appDir = " << appDir);
    if (!isVersionName(appDir)) {
        W4_LOG_WARN("Validation failed: appDir \"" << appDir << "\" should be a semver but it is not");
        return false;
    }
    return validateDirectory(W4::Platform::binDirectory() / appDir);
}

bool isInstalledVersion(const fs::path& dir)
{
    return isVersionInPlace(dir);
}

uint64_t sortByVersion(const fs::path& path)
{
    static const std::regex version(R"(^(\d+)\.(\d+)\.(\d+)$)");
    const std::string name = path.filename().string();
    std::smatch parts;
    if (!std::regex_match(name, parts, version))
        return 0;
    uint32_t numbers[3];
    for (int i = 0; i < 3; ++i) {
        if (!parseVersionPart(parts[i + 1].str(), numbers[i]))
            return 0;
        numbers[i] &= 0xFFFFu;
    }
    return numbers[0] * 10000000000ull + numbers[1] * 100000ull + numbers[2];
}

bool isOrderableVersion(const std::string& name)
{
    static const std::regex version(R"(^(\d+)\.(\d+)\.(\d+)$)");
    std::smatch parts;
    if (!std::regex_match(name, parts, version))
        return false;
    for (int i = 1; i <= 3; ++i) {
        uint32_t number = 0;
        if (!parseVersionPart(parts[i].str(), number) || number > kLargestVersionPart)
            return false;
    }
    return true;
}

std::time_t sortByLastWriteTime(const fs::path& path)
{
    return fs::last_write_time(path);
}

std::list<std::string> findInstalledApplications(const std::string& dir)
{
    W4_TRACE_STATIC("path = " << dir);
    return findInstalledApplications<bool>(dir, unordered);
}

} // namespace AutoUpdate
} // namespace W4

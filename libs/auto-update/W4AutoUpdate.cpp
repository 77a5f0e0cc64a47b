#include "W4AutoUpdate.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <regex>
#include <vector>

#include "W4Compression.h"
#include "W4Log.h"
#include "W4Platform.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace AutoUpdate {

namespace {

const char* const kFileListName = "filelist.txt";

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

// Reads the first field as an unsigned decimal number, keeping its low 32
// bits. False when the field is not a number.
bool parseSize(const std::string& field, uint32_t& size)
{
    if (field.empty())
        return false;
    uint64_t value = 0;
    for (char c : field) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    size = static_cast<uint32_t>(value);
    return true;
}

// The listing in dir's "filelist.txt".
FileList getFileList(const std::string& dir)
{
    W4_TRACE_STATIC("dir = " << dir);
    const fs::path path = W4::Platform::binDirectory() / dir / kFileListName;
    std::ifstream in(path.string());
    if (!in) {
        W4_LOG_WARN("Cannot open file: " << path);
        return FileList();
    }
    return readFileList(in);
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
        return safeFileSize(filePath) == static_cast<uint64_t>(entry.size);
    return false;
}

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

} // namespace

FileList readFileList(std::istream& in)
{
    std::string line;
    bool headerEnded = false;
    while (!headerEnded && std::getline(in, line)) {
        const std::string text = trimmed(line);
        headerEnded = text.compare(0, 3, "---") == 0;
    }
    if (!headerEnded)
        return FileList();

    FileList list;
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        const std::vector<size_t> starts = fieldStarts(text);
        if (starts.empty() || text.compare(0, 3, "---") == 0)
            break;
        FileEntry entry;
        if (starts.size() < 4 || !parseSize(text.substr(0, text.find_first_of(" \t")), entry.size))
            return FileList();
        // The name is the rest of the line after the time field, blanks and all.
        entry.name = text.substr(starts[3]);
        list.push_back(entry);
    }
    return list;
}

bool unpack(const fs::path& package, const fs::path& target)
{
    W4_TRACE_STATIC("package = " << package << ", target = " << target);
    if (!W4::Compression::unpack(package, target))
        return false;
    return W4::Compression::listContent(package, target / kFileListName);
}

bool install(const fs::path& package, const fs::path& binDir, const std::string& version)
{
    W4_TRACE_STATIC("package = " << package << ", binDir = " << binDir << ", version = " << version);
    const fs::path staging = W4::Platform::createTempDirectory(binDir);
    if (staging.empty()) {
        W4_LOG_ERROR("Unable to create a temporary directory in " << binDir);
        return false;
    }
    const fs::path target = binDir / version;
    boost::system::error_code error;
    bool installed = unpack(package, staging);
    if (installed) {
        fs::rename(staging, target, error);
        if (error && fs::exists(target)) {
            // An invalid directory of that version, from an earlier attempt.
            boost::system::error_code ignored;
            fs::remove_all(target, ignored);
            error.clear();
            fs::rename(staging, target, error);
        }
        if (error)
            W4_LOG_ERROR("Unable to move " << staging << " to " << target << ": " << error.message());
        installed = !error;
    }
    if (!installed)
        fs::remove_all(staging, error);
    return installed;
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

    const FileList list = getFileList(appDir);
    W4_LOG_DEBUG("File list size: " << list.size());
    if (list.empty())
        return false;

    for (const FileEntry& entry : list) {
        const fs::path filePath = W4::Platform::binDirectory() / appDir / entry.name;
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

/*
 * Packs, unpacks, measures and lists zip archives by building argument vectors for the zip and
 * unzip tools and handing them to runProgram, which runs them without a shell. Each call shares no
 * state with the others and blocks until the tool has ended or was killed at its limit. Any
 * unsuccessful RunResult becomes false with an ERROR line naming the command and how it ended.
 * unpack is built from the others: it extracts into a fresh temporary folder, then copies into the
 * target.
 */
#include "W4Compression.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "W4Log.h"
#include "W4Platform.h"
#include "W4ProcessRunner.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace Compression {

namespace {

// A bare name: the runner looks it up in the directories of PATH before it forks.
std::string zipCmd()
{
    return "zip";
}

std::string unzipCmd()
{
    return "unzip";
}

// How long each tool may take: an unpacking or a pass over the data of a
// large package takes a while on a slow disk; a listing reads only the
// member table.
const std::chrono::milliseconds DataTimeLimit = std::chrono::minutes(10);
const std::chrono::milliseconds ListTimeLimit = std::chrono::minutes(1);

// Fills in a run with the given output file and working directory. An empty output sends standard
// output to /dev/null, and an empty directory leaves the current one unchanged; no file-size limit
// or output counting applies.
RunResult runTool(const std::vector<std::string>& args, const fs::path& output, const fs::path& workingDir,
                  std::chrono::milliseconds timeLimit)
{
    ProgramRun run;
    run.args = args;
    run.output = output;
    run.workingDir = workingDir;
    run.timeLimit = timeLimit;
    return runProgram(run);
}

} // namespace

bool pack(const fs::path& source, const fs::path& target)
{
    W4_TRACE_STATIC("source = " << source << ", target = " << target);
    // Running in the source's parent with only its last name as the member path makes every member
    // begin with the folder's name, so packing /a/b stores entries under b/.
    const std::vector<std::string> args = {zipCmd(), "-q", "-r", pathArgument(target),
                                           pathArgument(source.filename())};
    const RunResult result = runTool(args, fs::path(), source.parent_path(), DataTimeLimit);
    if (!result.succeeded()) {
        W4_LOG_ERROR("Unable to pack folder: " << source << ", cmd: " << commandText(args)
                                               << ", error=" << result.status << " (" << statusText(result) << ")");
        return false;
    }
    return true;
}

bool unpack(const fs::path& package, const fs::path& target)
{
    W4_TRACE_STATIC("package = " << package << ", target = " << target);

    const fs::path tempFolder = W4::Platform::createTempDirectory(W4::Platform::tempDirectory());
    if (tempFolder.empty()) {
        // errno is read at once, before the logging below can change it.
        const int error = errno;
        W4_LOG_ERROR("Unable to create temporary folder" << W4::Platform::tempDirectory().string()
                                                         << ", error:" << std::strerror(error));
        return false;
    }
    W4_LOG_DEBUG("Temporary folder: " << tempFolder);

    bool result = false;
    // The copy happens only after an extraction that succeeded, and the target is made only then,
    // so a bad package never creates it.
    if (extract(package, tempFolder)) {
        boost::system::error_code error;
        W4::Platform::makePrivateDirectory(target, error);
        if (error)
            W4_LOG_ERROR("Unable to create target folder " << target << ", error: " << error.message());
        else
            result = W4::Platform::copyDirectory(tempFolder, target);
    }

    boost::system::error_code error;
    // The temporary folder is removed on every path, success or not; a failure to remove it is
    // logged but does not change the result.
    fs::remove_all(tempFolder, error);
    if (error)
        W4_LOG_ERROR("Unable to remove temporary folder " << tempFolder << ", error: " << error.message());
    return result;
}

bool extract(const fs::path& package, const fs::path& folder, uint64_t largestFile)
{
    W4_TRACE_STATIC("package = " << package << ", folder = " << folder << ", largestFile = " << largestFile);
    ProgramRun run;
    // -o overwrites without asking, since the runner gives unzip no terminal to prompt on; -d
    // names the folder to extract into.
    run.args = {unzipCmd(), "-q", "-o", "-d", pathArgument(folder), pathArgument(package)};
    run.timeLimit = DataTimeLimit;
    run.fileSizeLimit = largestFile;
    const RunResult result = runProgram(run);
    if (!result.succeeded()) {
        W4_LOG_ERROR("Unable to unpack archive: " << package.string() << ", cmd: " << commandText(run.args) << ": "
                                                  << statusText(result));
        return false;
    }
    return true;
}

bool extract(const fs::path& package, const fs::path& folder)
{
    return extract(package, folder, NoLimit);
}

bool contentSize(const fs::path& package, uint64_t limit, uint64_t& size)
{
    W4_TRACE_STATIC("package = " << package << ", limit = " << limit);
    ProgramRun run;
    run.args = {unzipCmd(), "-p", "-q", pathArgument(package)};
    run.countOutput = true;
    run.outputLimit = limit;
    run.timeLimit = DataTimeLimit;
    const RunResult result = runProgram(run);
    size = result.outputBytes;
    // Past the limit the program was killed, so its status is not a success; true is still
    // returned with size above limit, and the caller tells the two cases apart by comparing size
    // with limit.
    if (result.outputExceeded)
        return true;
    if (!result.succeeded()) {
        W4_LOG_ERROR("Unable to read archive: " << package.string() << ", cmd: " << commandText(run.args) << ": "
                                                << statusText(result));
        return false;
    }
    return true;
}

bool listContent(const fs::path& package, const fs::path& target)
{
    W4_TRACE_STATIC("package = " << package << ", target = " << target);
    const std::vector<std::string> args = {unzipCmd(), "-l", pathArgument(package)};
    const RunResult result = runTool(args, target, fs::path(), ListTimeLimit);
    if (!result.succeeded()) {
        W4_LOG_ERROR("Unable to list content of archive: " << package.string() << ", cmd: "
                                                           << commandText(args) << ": " << statusText(result));
        return false;
    }
    return true;
}

bool listMembers(const fs::path& package, const fs::path& target)
{
    W4_TRACE_STATIC("package = " << package << ", target = " << target);
    const std::vector<std::string> args = {unzipCmd(), "-Z", "-T", pathArgument(package)};
    const RunResult result = runTool(args, target, fs::path(), ListTimeLimit);
    if (!result.succeeded()) {
        W4_LOG_ERROR("Unable to list the members of archive: " << package.string() << ", cmd: "
                                                               << commandText(args) << ": " << statusText(result));
        return false;
    }
    return true;
}

} // namespace Compression
} // namespace W4

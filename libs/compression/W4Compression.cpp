#include "W4Compression.h"

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "W4Log.h"
#include "W4Platform.h"
#include "W4ProcessRunner.h"

namespace fs = boost::filesystem;

namespace W4 {
namespace Compression {

namespace {

std::string zipCmd()
{
    return "zip";
}

std::string unzipCmd()
{
    return "unzip";
}

} // namespace

bool pack(const fs::path& source, const fs::path& target)
{
    W4_TRACE_STATIC("source = " << source << ", target = " << target);
    const std::vector<std::string> args = {zipCmd(), "-q", "-r", pathArgument(target),
                                           pathArgument(source.filename())};
    const int status = runProgram(args, fs::path(), source.parent_path());
    if (status != 0) {
        W4_LOG_ERROR("Unable to pack folder: " << source << ", cmd: " << commandText(args)
                                               << ", error=" << status);
        return false;
    }
    return true;
}

bool unpack(const fs::path& package, const fs::path& target)
{
    W4_TRACE_STATIC("package = " << package << ", target = " << target);

    const fs::path tempFolder = W4::Platform::createTempDirectory(W4::Platform::tempDirectory());
    if (tempFolder.empty()) {
        const int error = errno;
        W4_LOG_ERROR("Unable to create temporary folder" << W4::Platform::tempDirectory().string()
                                                         << ", error:" << std::strerror(error));
        return false;
    }
    W4_LOG_DEBUG("Temporary folder: " << tempFolder);

    bool result = false;
    if (extract(package, tempFolder)) {
        boost::system::error_code error;
        fs::create_directory(target, error);
        if (error)
            W4_LOG_ERROR("Unable to create target folder " << target << ", error: " << error.message());
        else
            result = W4::Platform::copyDirectory(tempFolder, target);
    }

    boost::system::error_code error;
    fs::remove_all(tempFolder, error);
    if (error)
        W4_LOG_ERROR("Unable to remove temporary folder " << tempFolder << ", error: " << error.message());
    return result;
}

bool extract(const fs::path& package, const fs::path& folder)
{
    W4_TRACE_STATIC("package = " << package << ", folder = " << folder);
    const std::vector<std::string> args = {unzipCmd(), "-q", "-o", "-d", pathArgument(folder), pathArgument(package)};
    if (runProgram(args, fs::path(), fs::path()) != 0) {
        W4_LOG_ERROR("Unable to unpack archive: " << package.string() << ", cmd: " << commandText(args));
        return false;
    }
    return true;
}

bool listContent(const fs::path& package, const fs::path& target)
{
    W4_TRACE_STATIC("package = " << package << ", target = " << target);
    const std::vector<std::string> args = {unzipCmd(), "-l", pathArgument(package)};
    if (runProgram(args, target, fs::path()) != 0) {
        W4_LOG_ERROR("Unable to list content of archive: " << package.string() << ", cmd: "
                                                           << commandText(args));
        return false;
    }
    return true;
}

} // namespace Compression
} // namespace W4

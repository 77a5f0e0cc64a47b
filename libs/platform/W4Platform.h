#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace W4 {

enum SoftphoneMode : uint32_t { Regular = 1, VdiProxy = 2, VdiClient = 3 };

namespace Platform {

// Directories. Each is computed on first use and cached for the process; an
// empty result counts as not yet computed.
const boost::filesystem::path& appDataDirectory();
const boost::filesystem::path& localAppDataDirectory();
boost::filesystem::path talvoDirectoryFromParent(const boost::filesystem::path& parent);
const boost::filesystem::path& talvoDirectory();
const boost::filesystem::path& localTalvoDirectory();
const boost::filesystem::path& localProductDirectory();
const boost::filesystem::path& logsDirectory();
const boost::filesystem::path& binDirectory();
const boost::filesystem::path& installationDirectory();
const boost::filesystem::path& tempDirectory();
const boost::filesystem::path& downloadsDirectory();

// Sets the bin and installation directory variables for this process and
// its children. Must run before binDirectory() and installationDirectory().
void initializeEnv(const boost::filesystem::path& installationDir);
int setEnv(const char* name, const char* value);

// Duplicates fd for the caller's private use and points fd at /dev/null.
int lockDescriptor(int fd);

const std::string& autoUpdatePackName();
// "w4-temp-<monotonic ns>-<rand>".
std::string uniqueName();
// Creates a new file (exclusively, owner-only) or directory under parent with
// a unique "w4-temp-" name; returns the path, or an empty path on failure.
boost::filesystem::path createTempFile(const boost::filesystem::path& parent);
boost::filesystem::path createTempDirectory(const boost::filesystem::path& parent);
// Adds the owner's read and write bits to the file open at fd, which a umask
// may have taken from what open gave a file it made, and leaves the others
// as they are.
void giveOwnerReadWrite(int fd);

// Directories for this user's own files, owner-only (0700) whatever the
// umask. makePrivateDirectory makes path itself; makePrivateDirectories also
// each missing directory above it. A directory that exists is left as it
// is; a link on the way is followed only when it belongs to this user or to
// root, never one another user planted. True when path was made; error
// tells of a failure (an existing path that is no directory is one).
bool makePrivateDirectory(const boost::filesystem::path& path, boost::system::error_code& error);
bool makePrivateDirectories(const boost::filesystem::path& path, boost::system::error_code& error);

bool copyDirectory(boost::filesystem::path from, boost::filesystem::path to);
void removeOldLogs(const boost::filesystem::path& directory);

// Runs command through /bin/sh, in workingDir when it is not empty and with
// its standard output to output when that is not empty. Both paths are
// quoted, so no character in them changes what the shell runs. The shell
// runs as the program runner runs every program (W4ProcessRunner.h): input
// from /dev/null, no terminal, a time limit, killed when this process ends.
// Returns the wait status (-1 when the shell could not be started).
int runCommand(const std::string& command, const boost::filesystem::path& output,
               const boost::filesystem::path& workingDir);
// A text as one shell word: in double quotes, with ", $, ` and \ escaped.
std::string shellQuote(const std::string& text);

SoftphoneMode softphoneMode();
std::string vdiRemoteIp();
bool isSystemSessionActive();
std::string processOwner(uint32_t pid);
std::string hideSecretInfo(const std::string& text);

} // namespace Platform

namespace Util {

enum StreamType : uint32_t { In = 0, Out = 1, Error = 2 };

std::ostream& operator<<(std::ostream& out, StreamType type);
// "out-17" for type 1 and the suffix "17"; "-17" for an unknown type.
std::string streamName(StreamType type, const std::string& suffix);

} // namespace Util

} // namespace W4

#pragma once

#include <boost/filesystem/path.hpp>

namespace W4 {
namespace Util {

// The service's own places. Each is computed on first use and cached.
const boost::filesystem::path& talvoDirectory();
const boost::filesystem::path& binDirectory();
const boost::filesystem::path& baseLogsDirectory();
// The base logs directory joined with the service version.
const boost::filesystem::path& logsDirectory();
// Removes the session directories that ended starts left in the working
// directory: those whose "session.lock" no live process holds, holding it,
// "calist.cert" and nothing else.
void removeEndedSessions();
// A directory named after __W4_SOFTPHONE_IDENTIFIER or the process id, in
// the working directory, made on the first call, whose "session.lock" this
// process holds locked until it ends; when a live service holds that of the
// directory of this name, a directory of this process's own beside it (the
// name followed by "-" and six random characters); the working directory
// itself when none can be made.
const boost::filesystem::path& sessionDirectory();
// "calist.cert" in the session directory, written with the system's trusted
// roots on the first call and deleted at process exit, with the session
// directory when this process made it. Thread-safe.
const boost::filesystem::path& CAListFile();
const boost::filesystem::path& debugSwitchFile();
const boost::filesystem::path& logFilename();

// Writes the trusted root certificates into destination as a PEM bundle.
void retrieveRootCACertificates(const boost::filesystem::path& destination);

} // namespace Util
} // namespace W4

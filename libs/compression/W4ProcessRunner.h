#pragma once

// Runs a program directly (no shell) with an argument vector, so nothing in
// the arguments can change what runs.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace W4 {
namespace Compression {

// Runs args[0], found through PATH, with args as its argument vector; in
// workingDir when it is not empty, and with its standard output written to
// the file output (created or truncated before the program starts) when that
// is not empty; an output path that is a symbolic link is refused, never
// followed. Returns the wait status: 0 when the program exited with 0, -1
// when it could not be started.
int runProgram(const std::vector<std::string>& args, const boost::filesystem::path& output,
               const boost::filesystem::path& workingDir);

// The argument vector as one line for log messages, each argument that is a
// path shown in double quotes.
std::string commandText(const std::vector<std::string>& args);

// A path as an argument: a relative path that begins with "-" gets "./" in
// front so the tools never take it for an option.
std::string pathArgument(const boost::filesystem::path& path);

} // namespace Compression
} // namespace W4

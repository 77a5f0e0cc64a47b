#pragma once

// Runs a program directly (no shell) with an argument vector, so nothing in
// the arguments can change what runs. A program run this way reads nothing
// of ours and cannot outlive its run:
// - its standard input is /dev/null and its standard error goes there;
//   its standard output goes to a file, is counted, or goes to /dev/null;
// - it keeps no other descriptor of this process, and none of its
//   environment: it gets only a fixed PATH and the C locale, and the umask
//   077, whatever this process's;
// - it runs in a session of its own, without a controlling terminal, so it
//   cannot ask anyone anything;
// - it is killed, with everything it started in its process group, when
//   its time is up, and by the kernel when the thread that started it ends
//   (the caller's thread waits for it, so that is when this process dies).

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace W4 {
namespace Compression {

const uint64_t NoLimit = std::numeric_limits<uint64_t>::max();

// One run of a program.
struct ProgramRun {
    // args[0] is looked up in PATH when it holds no "/".
    std::vector<std::string> args;
    // When not empty: standard output is written to this file, created or
    // truncated before the program starts; a symbolic link there is refused,
    // never followed.
    boost::filesystem::path output;
    // When true (and output is empty): standard output is read, counted and
    // dropped; once more than outputLimit bytes came, the program is killed.
    bool countOutput = false;
    uint64_t outputLimit = NoLimit;
    // When not empty, the program runs there (and does not run at all when it
    // cannot change into it).
    boost::filesystem::path workingDir;
    // Longest run; after it the program is killed.
    std::chrono::milliseconds timeLimit = std::chrono::minutes(1);
    // The largest file the program may write (its RLIMIT_FSIZE): a write
    // beyond it ends the program with SIGXFSZ.
    uint64_t fileSizeLimit = NoLimit;
};

struct RunResult {
    // The wait status: 0 when the program exited with 0; -1 when it could
    // not be started or its end could not be learnt.
    int status = -1;
    bool timedOut = false;
    // With countOutput: the bytes read, and whether they passed the limit
    // (the program was then killed).
    uint64_t outputBytes = 0;
    bool outputExceeded = false;

    bool succeeded() const { return status == 0 && !timedOut && !outputExceeded; }
};

RunResult runProgram(const ProgramRun& run);

// Runs args with the default time limit, in workingDir when it is not empty,
// and with its standard output written to the file output when that is not
// empty. Returns the wait status (-1 as above, and also after a kill for
// the time limit).
int runProgram(const std::vector<std::string>& args, const boost::filesystem::path& output,
               const boost::filesystem::path& workingDir);

// Words for a wait status in log lines: "exit status 3", "signal 9".
std::string statusText(const RunResult& result);

// The argument vector as one line for log messages, each argument that is a
// path shown in double quotes.
std::string commandText(const std::vector<std::string>& args);

// A path as an argument: a relative path that begins with "-" gets "./" in
// front so the tools never take it for an option.
std::string pathArgument(const boost::filesystem::path& path);

} // namespace Compression
} // namespace W4

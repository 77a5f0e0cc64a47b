// scripts/build.sh and scripts/test.sh asked for their usage print it and
// start nothing, and refuse an option they do not know before starting
// anything: each runs from a copy of the scripts whose setup only leaves a
// mark.

#include <string>

#include <gtest/gtest.h>

#include "W4TestSupport.h"

namespace {

namespace fs = boost::filesystem;

const char ScriptsPath[] = W4_TEST_SOURCE_DIR "/scripts";

struct Case {
    const char* script;
    const char* argument;
    int status;
    const char* output; // printed on standard output or standard error
};

} // namespace

TEST(ScriptUsage, HelpAndUnknownOptionsStartNothing) {
    W4Test::TempDir work;
    fs::create_directories(work / "scripts");
    for (const char* script : {"build.sh", "test.sh"})
        fs::copy_file(fs::path(ScriptsPath) / script, work / "scripts" / script);
    const fs::path mark = work / "started";
    for (const char* script : {"setup.sh", "build-pjproject.sh"})
        W4Test::writeFile(work / "scripts" / script, "touch '" + mark.string() + "'; exit 1\n");

    const Case cases[] = {
        {"build.sh", "--help", 0, "bash scripts/build.sh TalvoSoftphoneService"},
        {"build.sh", "-h", 0, "bash scripts/build.sh TalvoSoftphoneService"},
        {"build.sh", "--jobs", 2, "build: unknown option: --jobs"},
        {"build.sh", "-j", 2, "build: unknown option: -j"},
        {"test.sh", "--help", 0, "what follows -- goes to ctest"},
        {"test.sh", "-h", 0, "what follows -- goes to ctest"},
        {"test.sh", "-R", 2, "test: unknown argument: -R"},
        {"test.sh", "ConsoleTest", 2, "test: unknown argument: ConsoleTest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.argument);
        const std::string output = W4Test::commandOutput(
            "timeout 20 bash '" + (work / "scripts" / c.script).string() + "' " + c.argument + " 2>&1; echo \"status $?\"");
        EXPECT_NE(std::string::npos, output.find(c.output)) << output;
        EXPECT_NE(std::string::npos, output.find("status " + std::to_string(c.status) + "\n")) << output;
        EXPECT_EQ(std::string::npos, output.find("set -euo")) << output;
        EXPECT_FALSE(fs::exists(mark)) << "started: " << output;
    }
}

// scripts/build.sh, scripts/test.sh and scripts/run.sh asked for their
// usage print it and start nothing, and refuse an option they do not know,
// wherever it stands among their arguments, before starting anything: each
// runs from a copy of the scripts whose setup and build only leave a mark.
// scripts/test.sh given ctest's arguments runs ctest alone.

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
    for (const char* script : {"build.sh", "test.sh", "run.sh"})
        fs::copy_file(fs::path(ScriptsPath) / script, work / "scripts" / script);
    const fs::path mark = work / "started";
    for (const char* script : {"setup.sh", "build-pjproject.sh", "start-supervisor.sh"})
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
        {"build.sh", "TalvoSoftphoneService --jobs", 2, "build: unknown option: --jobs"},
        {"test.sh", "--help --bogus", 0, "what follows -- goes to ctest"},
        {"run.sh", "--help", 0, "bash scripts/run.sh --supervisor"},
        {"run.sh", "-h", 0, "bash scripts/run.sh --supervisor"},
        {"run.sh", "--bogus", 2, "run: unknown option: --bogus"},
        {"run.sh", "--supervisor --bogus", 2, "run: unknown option: --bogus"},
        {"run.sh", "--supervisor extra", 2, "run: unknown option: extra"},
        {"run.sh", "--bogus --help", 2, "run: unknown option: --bogus"},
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

// Given ctest's arguments, scripts/test.sh runs the tests they select and
// stops there, saying so: neither the fuzz targets nor the sanitized suite
// start. Without them it goes on to both.
TEST(ScriptUsage, TestScriptStopsAfterTheTestsChosen) {
    W4Test::TempDir work;
    fs::create_directories(work / "scripts");
    fs::create_directories(work / "bin");
    fs::copy_file(fs::path(ScriptsPath) / "test.sh", work / "scripts" / "test.sh");
    const fs::path ran = work / "ran";
    // The build only makes its directory; ctest, fuzzing and the sanitized
    // suite write down that they ran, and with what.
    W4Test::writeFile(work / "scripts" / "build.sh", "mkdir -p '" + (work / "build").string() + "'\n");
    for (const char* script : {"fuzz.sh", "sanitize.sh"})
        W4Test::writeFile(work / "scripts" / script, "echo " + std::string(script) + " \"$*\" >> '" + ran.string() + "'\n");
    W4Test::writeFile(work / "bin" / "ctest", "#!/bin/sh\necho ctest \"$*\" >> '" + ran.string() + "'\n");
    fs::permissions(work / "bin" / "ctest", fs::owner_all);

    const std::string run = "cd '" + work.str() + "' && PATH='" + (work / "bin").string() +
                            ":'\"$PATH\" W4_FUZZ_SECONDS=1 W4_SANITIZE_SUITE=1 timeout 20 bash scripts/test.sh ";
    const std::string chosen = W4Test::commandOutput(run + "-- -R ConsoleTest 2>&1; echo \"status $?\"");
    EXPECT_NE(std::string::npos, chosen.find("status 0\n")) << chosen;
    EXPECT_NE(std::string::npos, chosen.find("test: only ctest ran")) << chosen;
    const std::string selected = W4Test::readFile(ran);
    EXPECT_EQ(0u, selected.find("ctest ")) << selected;
    EXPECT_NE(std::string::npos, selected.find(" -R ConsoleTest\n")) << selected;
    EXPECT_EQ(std::string::npos, selected.find("fuzz.sh")) << selected;
    EXPECT_EQ(std::string::npos, selected.find("sanitize.sh")) << selected;

    fs::remove(ran);
    const std::string all = W4Test::commandOutput(run + "2>&1; echo \"status $?\"");
    EXPECT_NE(std::string::npos, all.find("status 0\n")) << all;
    const std::string steps = W4Test::readFile(ran);
    EXPECT_NE(std::string::npos, steps.find("ctest")) << steps;
    EXPECT_NE(std::string::npos, steps.find("fuzz.sh")) << steps;
    EXPECT_NE(std::string::npos, steps.find("sanitize.sh")) << steps;
}

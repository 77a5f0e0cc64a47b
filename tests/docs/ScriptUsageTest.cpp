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

// The step of scripts/setup.sh that keeps kamailio's system service from
// starting at boot, run on stand-ins for systemctl and update-rc.d that keep
// their state in the test's directory: it turns both off once and then
// changes nothing, and it does nothing and succeeds where neither tool
// exists; a tool that fails is a warning, not the end of the setup.
TEST(ScriptUsage, KamailioBootStepIsIdempotentAndHarmless) {
    W4Test::TempDir work;
    const fs::path tools = work / "tools";
    const fs::path rc = work / "etc";
    const fs::path calls = work / "calls";
    fs::create_directories(tools);
    fs::create_directories(rc / "rc2.d");
    fs::create_directories(work / "none");
    const std::string state = (work / "unit-state").string();
    W4Test::writeFile(state, "enabled\n");
    W4Test::writeFile(rc / "rc2.d" / "S01kamailio", "");
    W4Test::writeFile(tools / "systemctl",
                      "#!/bin/sh\necho \"systemctl $*\" >> '" + calls.string() + "'\n"
                      "case \"$1\" in\n"
                      "  is-enabled) read s < '" + state + "'; echo \"$s\"; [ \"$s\" = enabled ] ;;\n"
                      "  disable) [ -e '" + (work / "fail").string() + "' ] && exit 1; echo disabled > '" + state + "' ;;\n"
                      "esac\n");
    W4Test::writeFile(tools / "update-rc.d",
                      "#!/bin/sh\necho \"update-rc.d $*\" >> '" + calls.string() + "'\n"
                      "/bin/mv '" + (rc / "rc2.d" / "S01kamailio").string() + "' '" +
                          (rc / "rc2.d" / "K01kamailio").string() + "'\n");
    for (const char* tool : {"systemctl", "update-rc.d"})
        fs::permissions(tools / tool, fs::owner_all);

    const auto run = [&](const fs::path& path) {
        return W4Test::commandOutput("PATH='" + path.string() + "' W4_RC_DIRS='" + rc.string() + "' /bin/bash '" +
                                     ScriptsPath + "/kamailio-boot.sh' 2>&1; echo \"status $?\"");
    };
    const std::string first = run(tools);
    EXPECT_NE(std::string::npos, first.find("status 0\n")) << first;
    EXPECT_NE(std::string::npos, first.find("systemctl disable kamailio")) << first;
    EXPECT_NE(std::string::npos, first.find("update-rc.d kamailio disable")) << first;
    EXPECT_EQ("systemctl is-enabled kamailio.service\nsystemctl disable kamailio.service\n"
              "update-rc.d kamailio disable\n",
              W4Test::readFile(calls));

    // Again: both are off, nothing is changed or said.
    fs::remove(calls);
    EXPECT_EQ("status 0\n", run(tools));
    EXPECT_EQ("systemctl is-enabled kamailio.service\n", W4Test::readFile(calls));

    // Neither tool on the machine (no systemd, no init-script tools).
    fs::remove(calls);
    W4Test::writeFile(state, "enabled\n");
    fs::rename(rc / "rc2.d" / "K01kamailio", rc / "rc2.d" / "S01kamailio");
    EXPECT_EQ("status 0\n", run(work / "none"));
    EXPECT_FALSE(fs::exists(calls));

    // systemctl fails: a warning, and the setup goes on.
    W4Test::writeFile(work / "fail", "");
    const std::string failed = run(tools);
    EXPECT_NE(std::string::npos, failed.find("warning: systemctl disable kamailio.service failed")) << failed;
    EXPECT_NE(std::string::npos, failed.find("status 0\n")) << failed;
}

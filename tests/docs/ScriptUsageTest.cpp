// Every script in scripts/ asked for its usage prints it and starts
// nothing, and refuses an argument it does not know, wherever it stands among
// its arguments, before starting anything. Each runs from a copy of all the
// scripts, with stand-ins first in PATH for every program that would do the
// job (apt, dpkg, systemd's tools, cmake, ctest, make, the compilers), each
// of which only leaves a mark; a script that made its cache, logs or build
// directory would have started too.
// scripts/test.sh given ctest's arguments runs ctest alone.

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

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

// Writes an executable shell script.
void writeProgram(const fs::path& path, const std::string& text) {
    W4Test::writeFile(path, "#!/bin/sh\n" + text);
    fs::permissions(path, fs::owner_all);
}

} // namespace

TEST(ScriptUsage, HelpAndUnknownOptionsStartNothing) {
    W4Test::TempDir work;
    fs::create_directories(work / "scripts");
    fs::create_directories(work / "bin");
    std::set<std::string> scripts;
    for (fs::directory_iterator it(ScriptsPath), end; it != end; ++it) {
        if (it->path().extension() != ".sh")
            continue;
        scripts.insert(it->path().filename().string());
        fs::copy_file(it->path(), work / "scripts" / it->path().filename());
    }
    const fs::path mark = work / "started";
    for (const char* program : {"apt-get", "apt-mark", "dpkg-query", "dpkg", "systemctl", "update-rc.d", "cmake",
                                "ctest", "make", "cc", "gcc", "clang", "clang++", "zip", "tar", "patch"})
        writeProgram(work / "bin" / program, "echo \"$0 $*\" >> '" + mark.string() + "'; exit 1\n");

    const Case cases[] = {
        {"build.sh", "--help", 0, "bash scripts/build.sh TalvoSoftphoneService"},
        {"build.sh", "-h", 0, "bash scripts/build.sh TalvoSoftphoneService"},
        {"build.sh", "--jobs", 2, "build: unknown option: --jobs"},
        {"build.sh", "-j", 2, "build: unknown option: -j"},
        {"build.sh", "TalvoSoftphoneService --jobs", 2, "build: unknown option: --jobs"},
        {"test.sh", "--help", 0, "what follows -- goes to ctest"},
        {"test.sh", "-h", 0, "what follows -- goes to ctest"},
        {"test.sh", "-R", 2, "test: unknown argument: -R"},
        {"test.sh", "ConsoleTest", 2, "test: unknown argument: ConsoleTest"},
        {"test.sh", "--help --bogus", 0, "what follows -- goes to ctest"},
        {"run.sh", "--help", 0, "bash scripts/run.sh --supervisor"},
        {"run.sh", "-h", 0, "bash scripts/run.sh --supervisor"},
        {"run.sh", "--bogus", 2, "run: unknown option: --bogus"},
        {"run.sh", "--supervisor --bogus", 2, "run: unknown option: --bogus"},
        {"run.sh", "--supervisor extra", 2, "run: unknown option: extra"},
        {"run.sh", "--bogus --help", 2, "run: unknown option: --bogus"},
        {"setup.sh", "--help", 0, "bash scripts/setup.sh --help"},
        {"setup.sh", "-h", 0, "Installs everything the build and the tests need"},
        {"setup.sh", "--yes", 2, "setup: unknown argument: --yes"},
        {"setup.sh", "extra", 2, "setup: unknown argument: extra"},
        {"setup.sh", "--help --yes", 2, "setup: unknown argument: --yes"},
        {"build-pjproject.sh", "--help", 0, "bash scripts/build-pjproject.sh --help"},
        {"build-pjproject.sh", "-h", 0, "the last line on standard output is the prefix"},
        {"build-pjproject.sh", "--rebuild", 2, "pjproject: unknown argument: --rebuild"},
        {"build-pjproject.sh", "--rebuild --help", 2, "pjproject: unknown argument: --rebuild"},
        {"fuzz.sh", "--help", 0, "bash scripts/fuzz.sh filelist"},
        {"fuzz.sh", "-h", 0, "bash scripts/fuzz.sh filelist"},
        {"fuzz.sh", "--seconds", 2, "fuzz: unknown option: --seconds"},
        {"fuzz.sh", "no_such_target", 2, "fuzz: unknown target: no_such_target"},
        {"fuzz.sh", "--help --seconds", 2, "fuzz: unknown option: --seconds"},
        {"sanitize.sh", "--help", 0, "what follows -- goes to ctest"},
        {"sanitize.sh", "-h", 0, "what follows -- goes to ctest"},
        {"sanitize.sh", "-R ConsoleTest", 2, "sanitize: unknown argument: -R"},
        {"sanitize.sh", "--bogus --help", 2, "sanitize: unknown argument: --bogus"},
        {"kamailio-boot.sh", "--help", 0, "Keeps the kamailio system service"},
        {"kamailio-boot.sh", "-h", 0, "Keeps the kamailio system service"},
        {"kamailio-boot.sh", "--force", 2, "kamailio-boot: unknown argument: --force"},
        {"kamailio-boot.sh", "--force --help", 2, "kamailio-boot: unknown argument: --force"},
        {"start-supervisor.sh", "--help", 0, "bash scripts/start-supervisor.sh BIN_DIR RUN_DIR"},
        {"start-supervisor.sh", "-h", 0, "bash scripts/start-supervisor.sh BIN_DIR RUN_DIR"},
        {"start-supervisor.sh", "--bogus bin run", 2, "start-supervisor: unknown option: --bogus"},
        {"start-supervisor.sh", "bin run --help", 0, "bash scripts/start-supervisor.sh BIN_DIR RUN_DIR"},
        {"steps.sh", "--help", 0, "step LOG LABEL COMMAND"},
        {"steps.sh", "--bogus", 2, "steps: unknown argument: --bogus"},
    };
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.argument);
        covered.insert(c.script);
        const std::string output = W4Test::commandOutput(
            "cd '" + work.str() + "' && PATH='" + (work / "bin").string() + ":'\"$PATH\" HOME='" +
            (work / "home").string() + "' XDG_CACHE_HOME='" + (work / "cache").string() +
            "' timeout 20 bash scripts/" + c.script + " " + c.argument + " 2>&1; echo \"status $?\"");
        EXPECT_NE(std::string::npos, output.find(c.output)) << output;
        EXPECT_NE(std::string::npos, output.find("status " + std::to_string(c.status) + "\n")) << output;
        EXPECT_EQ(std::string::npos, output.find("set -euo")) << output;
        EXPECT_FALSE(fs::exists(mark)) << "started: " << W4Test::readFile(mark) << output;
        fs::remove(mark);
        for (const char* made : {"home", "cache", "build", "build-asan", "build-fuzz", "run"})
            EXPECT_FALSE(fs::exists(work / made)) << made << " made: " << output;
        fs::remove_all(work / "home");
        fs::remove_all(work / "cache");
        fs::remove_all(work / "build");
    }
    // Every script has its cases.
    EXPECT_EQ(scripts, covered);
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
// exists; a tool that fails is a warning, not the end of the setup. A
// kamailio that setup did not install (none in its list, or no list) is left
// as it is, also when the step runs by hand.
TEST(ScriptUsage, KamailioBootStepIsIdempotentAndHarmless) {
    W4Test::TempDir work;
    const fs::path cache = work / "cache";
    fs::create_directories(cache);
    W4Test::writeFile(cache / "installed-packages.txt", "sip-tester\nkamailio\n");
    // Only what the script needs beside the tools: a PATH without systemctl
    // and update-rc.d is a machine without them.
    const fs::path basics = work / "basics";
    fs::create_directories(basics);
    for (const char* program : {"dirname", "grep", "awk"})
        fs::create_symlink(W4Test::commandOutput("command -v " + std::string(program) + " | tr -d '\\n'"),
                           basics / program);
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
        return W4Test::commandOutput("PATH='" + path.string() + ":" + basics.string() + "' W4_CACHE_DIR='" +
                                     cache.string() + "' W4_RC_DIRS='" + rc.string() + "' /bin/bash '" + ScriptsPath +
                                     "/kamailio-boot.sh' 2>&1; echo \"status $?\"");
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

    // A kamailio that setup did not install: nothing is asked or changed.
    fs::remove(work / "fail");
    fs::remove(calls);
    W4Test::writeFile(state, "enabled\n");
    for (const std::string& list : {std::string("sip-tester\nkamailio-tls-modules\n"), std::string()}) {
        if (list.empty())
            fs::remove(cache / "installed-packages.txt");
        else
            W4Test::writeFile(cache / "installed-packages.txt", list);
        const std::string left = run(tools);
        EXPECT_NE(std::string::npos, left.find("installed no kamailio here")) << left;
        EXPECT_NE(std::string::npos, left.find("status 0\n")) << left;
        EXPECT_FALSE(fs::exists(calls)) << W4Test::readFile(calls);
        EXPECT_EQ("enabled\n", W4Test::readFile(state));
    }
}

// scripts/setup.sh cut short while apt installs (Ctrl-C in its terminal, the
// terminal closed, a shut-down: the signal reaches setup's whole process
// group) leaves no /usr/sbin/policy-rc.d that it made, and one that the
// machine had stays as it was; the source entries it made are listed as its
// own, and a source file the machine had is not, and the packages the install
// pulled in are listed. It runs from a copy of the scripts, with stand-ins
// for apt and dpkg first in PATH, in a mount namespace of its own where
// /usr/sbin and apt's sources.list.d are directories of the test's: nothing
// of the machine changes.
TEST(ScriptUsage, AnInterruptedSetupLeavesNothingItMadeForItself) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    struct Interruption {
        const char* signal;
        int status;
        bool machineHadThem; // a policy and source entries of the machine's own
    };
    const Interruption interruptions[] = {
        {"INT", 130, false}, {"HUP", 129, false}, {"TERM", 143, false}, {"INT", 130, true}};
    for (const Interruption& interruption : interruptions) {
        SCOPED_TRACE(std::string(interruption.signal) + (interruption.machineHadThem ? ", the machine's own" : ""));
        W4Test::TempDir work;
        fs::create_directories(work / "scripts");
        for (const char* script : {"setup.sh", "steps.sh", "kamailio-boot.sh", "build-pjproject.sh"})
            fs::copy_file(fs::path(ScriptsPath) / script, work / "scripts" / script);
        const fs::path sbin = work / "sbin";
        const fs::path sources = work / "sources";
        const fs::path cache = work / "cache";
        fs::create_directories(sbin);
        fs::create_directories(sources);
        W4Test::writeFile(sources / "debian.sources", "Types: deb\nURIs: http://deb.debian.org/debian\n");
        const std::string machinePolicy = "#!/bin/sh\n# the machine's own\nexit 0\n";
        const std::string machineSources = "Types: deb-src\n# the machine's own\n";
        if (interruption.machineHadThem) {
            W4Test::writeFile(sbin / "policy-rc.d", machinePolicy);
            W4Test::writeFile(sources / "debian-src.sources", machineSources);
        }
        // dpkg knows of no package but those the install adds to its state;
        // the install writes down the policy it found, adds two packages and
        // then the signal comes, to the whole group, as from a terminal.
        const fs::path bin = work / "bin";
        fs::create_directories(bin);
        const fs::path state = work / "dpkg-state";
        W4Test::writeFile(state, "");
        writeProgram(bin / "dpkg-query", "[ $# -eq 2 ] && cat '" + state.string() + "'; exit 1\n");
        writeProgram(bin / "apt-get",
                     "[ \"$1\" = install ] || exit 0\n"
                     "cat /usr/sbin/policy-rc.d > '" + (work / "policy-during").string() + "'\n"
                     "printf 'kamailio install ok installed\\nlibpulled install ok installed\\n' >> '" +
                         state.string() + "'\n"
                     "kill -" + interruption.signal + " 0\nsleep 20\n");
        for (const char* program : {"systemctl", "update-rc.d", "apt-mark", "cmake", "make", "tar"})
            writeProgram(bin / program, "echo \"$0 $*\" >> '" + (work / "started").string() + "'; exit 1\n");

        const std::string command =
            "cd '" + work.str() + "' && PATH='" + bin.string() + ":'\"$PATH\" W4_CACHE_DIR='" + cache.string() +
            "' W4_BUILD_LOGS='" + (work / "logs").string() +
            "' timeout 60 unshare -m --propagation private sh -c 'mount --bind \"$0\" /usr/sbin && "
            "mount --bind \"$1\" /etc/apt/sources.list.d && exec setsid -w bash scripts/setup.sh' '" +
            sbin.string() + "' '" + sources.string() + "' < /dev/null > '" + (work / "output").string() +
            "' 2>&1; echo \"status $?\"";
        const std::string status = W4Test::commandOutput(command);
        const std::string output = W4Test::readFile(work / "output");
        EXPECT_EQ("status " + std::to_string(interruption.status) + "\n", status) << output;
        // The install ran with a policy that starts no service.
        EXPECT_EQ(interruption.machineHadThem ? machinePolicy : "#!/bin/sh\nexit 101\n",
                  W4Test::readFile(work / "policy-during"))
            << output;
        if (interruption.machineHadThem) {
            EXPECT_EQ(machinePolicy, W4Test::readFile(sbin / "policy-rc.d"));
            EXPECT_EQ(machineSources, W4Test::readFile(sources / "debian-src.sources"));
            EXPECT_FALSE(fs::exists(cache / "created-files.txt")) << W4Test::readFile(cache / "created-files.txt");
        } else {
            EXPECT_FALSE(fs::exists(sbin / "policy-rc.d")) << output;
            EXPECT_EQ("Types: deb-src\nURIs: http://deb.debian.org/debian\n",
                      W4Test::readFile(sources / "debian-src.sources"));
            EXPECT_EQ("/etc/apt/sources.list.d/debian-src.sources\n", W4Test::readFile(cache / "created-files.txt"));
        }
        EXPECT_EQ("libpulled\n", W4Test::readFile(cache / "installed-dependencies.txt")) << output;
        EXPECT_NE(std::string::npos, W4Test::readFile(cache / "installed-packages.txt").find("\nkamailio\n"));
        EXPECT_FALSE(fs::exists(work / "started")) << W4Test::readFile(work / "started");
    }
}

namespace {

// A copy of the scripts setup runs, stand-ins for the programs it would
// change the machine with, and the directories that stand for /usr/sbin and
// apt's sources.list.d, with binary entries of the machine's own. dpkg knows
// of no package but those the install adds; the install writes them down
// and ends well; fetching the source package fails, which ends setup.
struct SetupSandbox {
    W4Test::TempDir work;
    fs::path sbin = work / "sbin";
    fs::path sources = work / "sources";
    fs::path cache = work / "cache";
    fs::path bin = work / "bin";

    SetupSandbox() {
        fs::create_directories(work / "scripts");
        for (const char* script : {"setup.sh", "steps.sh", "kamailio-boot.sh", "build-pjproject.sh"})
            fs::copy_file(fs::path(ScriptsPath) / script, work / "scripts" / script);
        for (const fs::path& dir : {sbin, sources, cache, bin})
            fs::create_directories(dir);
        W4Test::writeFile(sources / "debian.sources", "Types: deb\nURIs: http://deb.debian.org/debian\n");
        const fs::path state = work / "dpkg-state";
        W4Test::writeFile(state, "");
        writeProgram(bin / "dpkg-query", "[ $# -eq 2 ] && cat '" + state.string() + "'; exit 1\n");
        writeProgram(bin / "apt-get", "[ \"$1\" = update ] && exit 0\n"
                                      "if [ \"$1\" = source ]; then touch '" + (work / "fetching").string() +
                                          "'; sleep \"${SOURCE_HOLD:-0}\"; exit 1; fi\n"
                                      "[ \"$1\" = install ] || exit 1\n"
                                      "echo install >> '" + (work / "installed").string() + "'\n"
                                      "sleep \"${INSTALL_HOLD:-0}\"\n"
                                      "printf 'kamailio install ok installed\\n' >> '" + state.string() + "'\n");
        for (const char* program : {"systemctl", "update-rc.d", "apt-mark", "cmake", "make", "tar"})
            writeProgram(bin / program, "exit 1\n");
    }

    // Runs setup in a mount namespace of its own, where /usr/sbin and
    // sources.list.d are sbin and sources, after the shell commands
    // prepare (which may mount other things over them); setup's process id,
    // which is its process group's, is written into "setup.pid". Returns
    // "status N" and, after it, the files left in sbin and sources as
    // setup's namespace saw them.
    std::string run(const std::string& prepare = std::string()) const {
        W4Test::writeFile(work / "inner.sh",
                          "mount --bind '" + sbin.string() + "' /usr/sbin && mount --bind '" + sources.string() +
                              "' /etc/apt/sources.list.d || exit 99\n" + prepare +
                              "\nbash -c 'echo $$ > setup.pid; exec setsid -w bash scripts/setup.sh' < /dev/null > output 2>&1\n"
                              "echo \"status $?\"\nls -A /usr/sbin /etc/apt/sources.list.d\n");
        return W4Test::commandOutput("cd '" + work.str() + "' && PATH='" + bin.string() + ":'\"$PATH\" W4_CACHE_DIR='" +
                                     cache.string() + "' W4_BUILD_LOGS='" + (work / "logs").string() +
                                     "' timeout 60 unshare -m --propagation private bash inner.sh 2>&1");
    }

    std::string output() const { return W4Test::readFile(work / "output"); }
};

// The names that appear in the directories watched, in order; the signal
// goes to setup's process group as the n-th appears (none with n = 0), as
// one from a terminal at that moment would.
struct Appearances {
    std::vector<std::string> names;
    bool signalled = false;
};

Appearances watchWhileRunning(const SetupSandbox& sandbox, size_t n, int signal, std::string& result) {
    Appearances seen;
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify < 0)
        return seen;
    const std::vector<fs::path> watched = {sandbox.sbin, sandbox.sources, sandbox.cache};
    std::vector<int> watches;
    for (const fs::path& dir : watched)
        watches.push_back(::inotify_add_watch(inotify, dir.c_str(), IN_CREATE | IN_MOVED_TO));
    std::atomic<bool> done{false};
    std::thread runner([&] {
        result = sandbox.run();
        done = true;
    });
    while (!done) {
        pollfd ready{inotify, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(inotify, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += sizeof(inotify_event) + event->len;
            const std::string name = event->len ? event->name : "";
            // Of the cache, only the list of the files setup made.
            if (event->wd == watches[2] && name != "created-files.txt")
                continue;
            seen.names.push_back(name);
            if (seen.names.size() == n) {
                std::istringstream pid(W4Test::readFile(sandbox.work / "setup.pid"));
                pid_t group = 0;
                if (pid >> group && group > 1) {
                    ::kill(-group, signal);
                    seen.signalled = true;
                }
            }
        }
    }
    runner.join();
    ::close(inotify);
    return seen;
}

} // namespace

// scripts/setup.sh signalled at the very moment each file it makes appears
// (its side names, apt's source entries, the policy that keeps services from
// starting, the list of the files it made) leaves no file in /usr/sbin, and
// leaves in sources.list.d exactly the files its list names, each of them
// there. A mount namespace stands /usr/sbin and sources.list.d in for them.
TEST(ScriptUsage, ASetupSignalledAsEachFileAppearsLeavesNothingItMadeUnrecorded) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    std::string result;
    const Appearances all = [&] {
        SetupSandbox sandbox;
        return watchWhileRunning(sandbox, 0, 0, result);
    }();
    // Both of the machine's directories and the list: at least the source
    // entries, the policy and the list.
    ASSERT_GE(all.names.size(), 3u) << result;
    for (size_t n = 1; n <= all.names.size(); ++n) {
        for (int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE("signal " + std::to_string(signal) + " as " + all.names[n - 1] + " appears");
            SetupSandbox sandbox;
            const Appearances seen = watchWhileRunning(sandbox, n, signal, result);
            ASSERT_TRUE(seen.signalled) << result;
            EXPECT_EQ(0u, result.find("status " + std::to_string(128 + signal) + "\n")) << result << sandbox.output();
            // Nothing of setup's in /usr/sbin.
            EXPECT_TRUE(fs::is_empty(sandbox.sbin)) << result;
            // Every file made in sources.list.d is listed, and every file
            // listed is there.
            std::set<std::string> listed, present;
            if (fs::exists(sandbox.cache / "created-files.txt")) {
                std::istringstream lines(W4Test::readFile(sandbox.cache / "created-files.txt"));
                for (std::string line; std::getline(lines, line);)
                    listed.insert(line);
            }
            for (fs::directory_iterator it(sandbox.sources), end; it != end; ++it)
                if (it->path().filename() != "debian.sources")
                    present.insert("/etc/apt/sources.list.d/" + it->path().filename().string());
            EXPECT_EQ(present, listed) << result;
        }
    }
}

// What setup could not write it names, with the reason, and it ends with
// status 1 leaving no file of its own and no record of one: a full or
// read-only sources.list.d, a full cache for the list of the files it made,
// a read-only /usr/sbin for the policy that keeps services from starting
// while packages install (then nothing is installed).
TEST(ScriptUsage, ASetupThatCannotWriteAFileSaysWhichAndWhy) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    struct Case {
        const char* what;
        const char* prepare;
        bool machineHasSourceEntries;
        const char* message;
    };
    const std::string fill = " && cp debian.sources /etc/apt/sources.list.d/ 2>/dev/null;"
                             " cat /dev/zero > /etc/apt/sources.list.d/filler 2>/dev/null;"
                             " rm -f debian.sources\n";
    const std::string fullSources = "cp /etc/apt/sources.list.d/debian.sources . && "
                                    "mount -t tmpfs -o size=8k tmpfs /etc/apt/sources.list.d" + fill;
    const Case cases[] = {
        {"a full sources.list.d", fullSources.c_str(), false,
         "setup: cannot write /etc/apt/sources.list.d/debian-src.sources: No space left on device"},
        {"a read-only sources.list.d", "mount -o remount,bind,ro /etc/apt/sources.list.d\n", false,
         "setup: cannot write /etc/apt/sources.list.d/debian-src.sources: Read-only file system"},
        {"a full cache", "mount -t tmpfs -o size=4k tmpfs \"$W4_CACHE_DIR\" && "
                         "cat /dev/zero > \"$W4_CACHE_DIR/filler\" 2>/dev/null; :\n", false,
         "/created-files.txt: No space left on device"},
        {"a read-only /usr/sbin", "mount -o remount,bind,ro /usr/sbin\n", true,
         "setup: cannot write /usr/sbin/policy-rc.d, which keeps the services the packages bring from starting "
         "while they install: Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetupSandbox sandbox;
        if (c.machineHasSourceEntries)
            W4Test::writeFile(sandbox.sources / "debian-src.sources", "Types: deb-src\n");
        const std::string result = sandbox.run(c.prepare);
        const std::string output = sandbox.output();
        EXPECT_EQ(0u, result.find("status 1\n")) << result << output;
        EXPECT_NE(std::string::npos, output.find(c.message)) << output;
        if (std::string(c.what) == "a full cache")
            EXPECT_NE(std::string::npos,
                      output.find("setup: cannot record /etc/apt/sources.list.d/debian-src.sources in "))
                << output;
        // Nothing of setup's left where it could not write, nor recorded.
        EXPECT_EQ(std::string::npos, result.find("setup-part")) << result;
        EXPECT_EQ(std::string::npos, result.find("policy-rc.d")) << result;
        if (!c.machineHasSourceEntries)
            EXPECT_EQ(std::string::npos, result.find("debian-src.sources")) << result;
        if (fs::exists(sandbox.cache / "created-files.txt"))
            EXPECT_EQ("", W4Test::readFile(sandbox.cache / "created-files.txt"));
        // Nor the mark of a policy, which a later run would take for one it left.
        EXPECT_FALSE(fs::exists(sandbox.cache / "policy-made"));
        EXPECT_FALSE(fs::exists(sandbox.work / "installed")) << output;
    }
}

// Two setups started together: the second waits for the first, finds what it
// made, and neither takes the other's file or record: the
// source entries are there and listed once, and /usr/sbin is left empty.
TEST(ScriptUsage, TwoSetupsAtOnceKeepEachOthersRecords) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SetupSandbox sandbox;
        const std::string result =
            sandbox.run("export INSTALL_HOLD=0.5\n"
                        "(setsid -w bash scripts/setup.sh < /dev/null > output2 2>&1; echo \"status $?\" > status2) &\n");
        const fs::path second = sandbox.work / "status2";
        const auto done = [&] { return fs::exists(second) && !W4Test::readFile(second).empty(); };
        for (int tenths = 0; tenths < 600 && !done(); ++tenths)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(done()) << result;
        // Fetching the source package fails in the sandbox: both end there.
        EXPECT_EQ(W4Test::readFile(second), result.substr(0, result.find('\n') + 1)) << result;
        EXPECT_TRUE(fs::is_empty(sandbox.sbin)) << result;
        EXPECT_TRUE(fs::exists(sandbox.sources / "debian-src.sources")) << result;
        EXPECT_EQ("/etc/apt/sources.list.d/debian-src.sources\n", W4Test::readFile(sandbox.cache / "created-files.txt"))
            << result << sandbox.output() << W4Test::readFile(sandbox.work / "output2");
    }
}

// A setup killed outright while packages install (SIGKILL, a power cut)
// leaves its policy in /usr/sbin; the next run knows it as setup's own, also
// cut while it was written, and removes it, while a policy of the machine's
// own, written in its place, stays.
TEST(ScriptUsage, APolicyLeftByAKilledSetupGoesWithTheNextRun) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    const struct {
        const char* what;
        const char* left; // the policy as the next run finds it; null: as the killed one left it
        bool stays;
    } cases[] = {
        {"as made", nullptr, false},
        {"cut to its first line", "#!/bin/sh\n", false},
        {"cut to nothing", "", false},
        {"the machine's own in its place", "#!/bin/sh\nexit 0\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetupSandbox sandbox;
        const std::string killed = sandbox.run(
            "export INSTALL_HOLD=30\n"
            "(while [ ! -e installed ]; do sleep 0.05; done; kill -KILL -- -$(cat setup.pid)) &\n");
        ASSERT_NE(std::string::npos, killed.find("status 137\n")) << killed;
        ASSERT_TRUE(fs::exists(sandbox.sbin / "policy-rc.d")) << killed;
        if (c.left)
            W4Test::writeFile(sandbox.sbin / "policy-rc.d", c.left);
        const std::string next = sandbox.run();
        EXPECT_EQ(c.stays, fs::exists(sandbox.sbin / "policy-rc.d")) << next << sandbox.output();
        if (c.stays)
            EXPECT_EQ(c.left, W4Test::readFile(sandbox.sbin / "policy-rc.d"));
        EXPECT_FALSE(fs::exists(sandbox.sbin / "policy-rc.d.setup-part")) << next;
    }
}

// A Ctrl-C after the packages are installed, while the source package is
// fetched, still ends setup at once, with the status of a Ctrl-C: the
// install's clean-up leaves the signals as they were.
TEST(ScriptUsage, ACtrlCAfterTheInstallStillEndsSetup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    SetupSandbox sandbox;
    const auto started = std::chrono::steady_clock::now();
    const std::string result = sandbox.run(
        "export SOURCE_HOLD=30\n"
        "(while [ ! -e fetching ]; do sleep 0.05; done; kill -INT -- -$(cat setup.pid)) &\n");
    EXPECT_NE(std::string::npos, result.find("status 130\n")) << result << sandbox.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << result;
    EXPECT_TRUE(fs::is_empty(sandbox.sbin)) << result;
}

/*
 * Exercises W4::Platform's directory lookups driven by environment variables, its temporary and
 * owner-only file creation, and helpers for masking, log cleanup, copying, running shell commands,
 * redirecting descriptors, choosing modes and querying process owners. Several lookups cache their
 * first answer, so each test sets the environment before its first call and relies on running in a
 * fresh process. W4TestSupport provides the temporary directories, the file reading and writing,
 * and the running of code under another user and umask.
 */
#include "W4Platform.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace fs = boost::filesystem;
using W4Test::TempDir;

// Each test runs in a process of its own, so the cached directories are fresh.

TEST(PlatformDirectories, ProductDirectoryUnderHome) {
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_DATA_HOME");
    // With HOME set and XDG_DATA_HOME unset, the data root is HOME/.local/share, and the vendor
    // and product folders are appended to it.
    EXPECT_EQ(fs::path("/home/u/.local/share/Talvo/TalvoSoftphone-10.0"), W4::Platform::localProductDirectory());
    // The vendor directory is the product directory's parent.
    EXPECT_EQ(fs::path("/home/u/.local/share/Talvo"), W4::Platform::talvoDirectory());
    // Both calls return references to one object, so comparing addresses shows they share a single
    // cached path.
    EXPECT_EQ(&W4::Platform::appDataDirectory(), &W4::Platform::localAppDataDirectory());
    ::unsetenv("W4_SOFTPHONE_LOG_DIR");
    // With no log variable, logs sit in a logs folder inside the product directory.
    EXPECT_EQ(fs::path("/home/u/.local/share/Talvo/TalvoSoftphone-10.0/logs"), W4::Platform::logsDirectory());
    EXPECT_EQ(fs::path("/home/u/Downloads"), W4::Platform::downloadsDirectory());
}

TEST(PlatformDirectories, AbsoluteXdgDataHomeIsTheApplicationDataDirectory) {
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_DATA_HOME", "/data/u", 1);
    // An absolute XDG_DATA_HOME replaces HOME/.local/share entirely.
    EXPECT_EQ(fs::path("/data/u/Talvo/TalvoSoftphone-10.0"), W4::Platform::localProductDirectory());
}

TEST(PlatformDirectories, RelativeXdgDataHomeIsIgnored) {
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative XDG_DATA_HOME is treated as unset, so the path falls back to HOME.
    EXPECT_EQ(fs::path("/home/u/.local/share/Talvo/TalvoSoftphone-10.0"), W4::Platform::localProductDirectory());
}

TEST(PlatformDirectories, WithoutHomeTheProductLivesUnderTmp) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("W4_SOFTPHONE_LOG_DIR");
    // Without HOME, /tmp stands in as the home directory, for both the product directory and the
    // logs derived from it.
    EXPECT_EQ(fs::path("/tmp/.local/share/Talvo/TalvoSoftphone-10.0"), W4::Platform::localProductDirectory());
    EXPECT_EQ(fs::path("/tmp/.local/share/Talvo/TalvoSoftphone-10.0/logs"), W4::Platform::logsDirectory());
}

TEST(PlatformDirectories, RelativeHomeBecomesAbsolute) {
    ::setenv("HOME", "relative-home", 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("W4_SOFTPHONE_LOG_DIR");
    // A relative HOME is resolved against the current working directory, and the log path built on
    // it is absolute too.
    EXPECT_EQ(fs::current_path() / "relative-home/.local/share/Talvo/TalvoSoftphone-10.0",
              W4::Platform::localProductDirectory());
    EXPECT_TRUE(W4::Platform::logsDirectory().is_absolute());
}

TEST(PlatformDirectories, LogDirectoryVariableIsUsedUnchanged) {
    ::setenv("W4_SOFTPHONE_LOG_DIR", "relative/logs", 1);
    // A set log variable is returned verbatim, even when relative; unlike HOME, it is not made
    // absolute.
    EXPECT_EQ(fs::path("relative/logs"), W4::Platform::logsDirectory());
}

TEST(PlatformDirectories, EmptyLogDirectoryVariableMeansTheDefault) {
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("W4_SOFTPHONE_LOG_DIR", "", 1);
    // An empty log variable counts as unset and gives the default logs folder.
    EXPECT_EQ(fs::path("/home/u/.local/share/Talvo/TalvoSoftphone-10.0/logs"), W4::Platform::logsDirectory());
}

TEST(PlatformDirectories, BinAndInstallationDirectoriesComeFromTheEnvironment) {
    ::setenv("__W4_PRODUCT_BIN_DIR", "/opt/bin", 1);
    ::unsetenv("__W4_PRODUCT_INSTALLATION_DIR");
    // The bin directory is read from __W4_PRODUCT_BIN_DIR on the first call.
    EXPECT_EQ(fs::path("/opt/bin"), W4::Platform::binDirectory());
    // With the installation variable unset, the installation directory is the relative ".".
    EXPECT_EQ(fs::path("."), W4::Platform::installationDirectory());
    ::setenv("__W4_PRODUCT_BIN_DIR", "/changed", 1);
    // The first answer is cached, so changing the variable afterwards has no effect within this
    // process.
    EXPECT_EQ(fs::path("/opt/bin"), W4::Platform::binDirectory()); // cached
}

TEST(PlatformDirectories, BinDirectoryDefaultsToTheWorkingDirectory) {
    ::unsetenv("__W4_PRODUCT_BIN_DIR");
    // With the variable unset, the result is the relative working directory rather than an
    // absolute path.
    EXPECT_EQ(fs::path("."), W4::Platform::binDirectory());
}

TEST(PlatformDirectories, InitializeEnvSetsBothVariablesAbsolute) {
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_DATA_HOME");
    // initializeEnv writes both environment variables. The bin variable becomes the product
    // directory's bin folder, and the installation variable becomes the given path made absolute
    // against the current directory.
    W4::Platform::initializeEnv("install");
    EXPECT_STREQ("/home/u/.local/share/Talvo/TalvoSoftphone-10.0/bin", std::getenv("__W4_PRODUCT_BIN_DIR"));
    EXPECT_EQ((fs::current_path() / "install").string(), std::getenv("__W4_PRODUCT_INSTALLATION_DIR"));
    // binDirectory is first called here, after initializeEnv, so it reads the value just written.
    EXPECT_EQ(fs::path("/home/u/.local/share/Talvo/TalvoSoftphone-10.0/bin"), W4::Platform::binDirectory());
}

TEST(PlatformDirectories, TmpdirThatIsAFileGivesTmp) {
    TempDir dir;
    W4Test::writeFile(dir / "file", "x");
    ::setenv("TMPDIR", (dir / "file").c_str(), 1);
    // A TMPDIR that names a regular file rather than a directory is rejected, and the result falls
    // back to /tmp.
    EXPECT_EQ(fs::path("/tmp"), W4::Platform::tempDirectory());
}

TEST(PlatformDirectories, TmpdirThatIsADirectoryIsUsed) {
    TempDir dir;
    ::setenv("TMPDIR", dir.str().c_str(), 1);
    // A TMPDIR naming an existing directory is returned as given.
    EXPECT_EQ(dir.path(), W4::Platform::tempDirectory());
}

TEST(PlatformNames, StreamNames) {
    using W4::Util::StreamType;
    // Stream types 0, 1 and 2 map to the in, out and error prefixes, each followed by a dash and
    // the id.
    EXPECT_EQ("in-17", W4::Util::streamName(StreamType(0), "17"));
    EXPECT_EQ("out-17", W4::Util::streamName(StreamType(1), "17"));
    EXPECT_EQ("error-17", W4::Util::streamName(StreamType(2), "17"));
    // A type outside those three gets an empty prefix but keeps the dash, giving "-17".
    EXPECT_EQ("-17", W4::Util::streamName(StreamType(7), "17"));
}

TEST(PlatformNames, UniqueNamesAndPackageName) {
    // The auto-update package name is a fixed string that does not depend on the environment.
    EXPECT_EQ("TalvoSoftphone-Mac.zip", W4::Platform::autoUpdatePackName());
    const std::string a = W4::Platform::uniqueName();
    const std::string b = W4::Platform::uniqueName();
    // Unique names follow the form w4-temp-<digits>-<digits>, and two consecutive calls must
    // differ.
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(w4-temp-\d+-\d+)"))) << a;
    EXPECT_NE(a, b);
}

TEST(PlatformNames, TemporaryFilesAndDirectoriesAreNewAndPrivate) {
    TempDir dir;
    const fs::path file = W4::Platform::createTempFile(dir.path());
    const fs::path folder = W4::Platform::createTempDirectory(dir.path());
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(file, folder);
    // find returning 0 means the file name begins with the w4-temp- prefix.
    EXPECT_EQ(0u, file.filename().string().find("w4-temp-"));
    struct stat info;
    ASSERT_EQ(0, ::stat(file.c_str(), &info));
    // Masking with 0777 keeps only the permission bits: 0600 for the file and 0700 for the
    // directory, whatever the test's umask.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    ASSERT_EQ(0, ::stat(folder.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    // A parent that does not exist yields an empty path rather than an exception.
    EXPECT_TRUE(W4::Platform::createTempFile(dir / "missing").empty());
}

// Whatever the umask, even one that takes every bit of the owner's (0777:
// what mkdir gives cannot be opened), what is made for the user's own use is
// the user's to use: temporary files 0600, temporary and private directories
// 0700. Run as a user whom file modes stop.
TEST(PlatformNames, TemporaryAndPrivateDirectoriesAreUsableWhateverTheUmask) {
    // Each umask removes every group and other bit, plus progressively more of the owner's. 0777
    // leaves even mkdir's result unopenable unless the code sets the mode itself.
    for (const mode_t umask : {0077, 0277, 0477, 0777}) {
        // Prints the umask as octal digits. For example, 0277 is 191: 191>>6 is 2, (191>>3)&7 is 7
        // and 191&7 is 7, which gives "umask 0277".
        SCOPED_TRACE("umask 0" + std::to_string(umask >> 6) + std::to_string((umask >> 3) & 7) +
                     std::to_string(umask & 7));
        TempDir dir;
        // lstat does not follow a link, so a link at the path shows its own mode. A failed lstat
        // returns 07777, which never equals a mode checked below.
        auto mode = [](const fs::path& path) {
            struct stat status {};
            return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777u;
        };
        // The lambda runs under the given umask as a user whom file modes restrict. Its result
        // comes back as a status read with WIFEXITED/WEXITSTATUS, and 0 is expected when every
        // check holds.
        const int status = W4Test::runAsAnotherUser({dir.path()}, umask, [&] {
            const fs::path file = W4::Platform::createTempFile(dir.path());
            const fs::path folder = W4::Platform::createTempDirectory(dir.path());
            boost::system::error_code error;
            // This also makes the intermediate directory a, so both levels must come out 0700.
            const bool made = W4::Platform::makePrivateDirectories(dir / "a" / "b", error);
            if (error)
                std::fprintf(stderr, "makePrivateDirectories: %s\n", error.message().c_str());
            // Beyond the modes, a file is created inside each new directory. This proves the owner
            // can actually write there even under umask 0777.
            return !file.empty() && mode(file) == 0600 && !folder.empty() && mode(folder) == 0700 && made &&
                   !error && mode(dir / "a") == 0700 && mode(dir / "a" / "b") == 0700 &&
                   W4::Platform::createTempFile(folder).string().size() > 0 &&
                   W4::Platform::createTempFile(dir / "a" / "b").string().size() > 0;
        });
        // A nonzero exit, or a child that did not exit normally, fails this umask's iteration, and
        // SCOPED_TRACE names that umask.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

TEST(PlatformNames, HideSecretInfoMasksCompactPasswordMembers) {
    // Only the compact form "password":"value" is masked, and the value becomes a single *.
    EXPECT_EQ(R"({"username":"u","password":"*","x":1})",
              W4::Platform::hideSecretInfo(R"({"username":"u","password":"secret","x":1})"));
    // Blanks around the colon stop the match, so this text is returned unchanged.
    EXPECT_EQ(R"({"password" : "secret"})", W4::Platform::hideSecretInfo(R"({"password" : "secret"})"));
    // Every occurrence is masked, not only the first.
    EXPECT_EQ(R"(["password":"*","password":"*"])",
              W4::Platform::hideSecretInfo(R"(["password":"a","password":"b"])"));
}

// Entries whose modification time is at most four days (345600 s) old are kept, and older ones are
// removed.
TEST(PlatformFiles, RemoveOldLogsKeepsEntriesUpToFourDaysOld) {
    TempDir dir;
    const std::time_t now = std::time(nullptr);
    struct Case {
        const char* name;
        std::time_t age;
        bool kept;
    };
    // A margin of a few seconds keeps the boundary cases steady on a slow machine.
    const Case cases[] = {{"fresh", 0, true}, {"three-days", 3 * 86400, true},
                          {"just-under", 345600 - 30, true}, {"just-over", 345600 + 30, false},
                          {"week", 7 * 86400, false}};
    // Each file is written, then its access and modification times are set back by its age.
    for (const Case& c : cases) {
        W4Test::writeFile(dir / c.name, "x");
        struct utimbuf times;
        times.actime = times.modtime = now - c.age;
        ASSERT_EQ(0, ::utime((dir / c.name).c_str(), &times));
    }
    // An old directory with a subdirectory inside is added, to check that removal leaves it alone.
    fs::create_directories(dir / "old-full" / "inner");
    struct utimbuf old;
    old.actime = old.modtime = now - 7 * 86400;
    ::utime((dir / "old-full").c_str(), &old);

    W4::Platform::removeOldLogs(dir.path());
    for (const Case& c : cases)
        EXPECT_EQ(c.kept, fs::exists(dir / c.name)) << c.name;
    // The week-old directory survives, while the week-old file does not.
    EXPECT_TRUE(fs::exists(dir / "old-full"));
    // A directory that does not exist is tolerated and makes nothing fail.
    W4::Platform::removeOldLogs(dir / "missing"); // no throw
}

TEST(PlatformFiles, CopyDirectoryOverwritesAndReusesDirectories) {
    TempDir from;
    TempDir to;
    fs::create_directories(from / "sub");
    W4Test::writeFile(from / "a", "new a");
    W4Test::writeFile(from / "sub" / "b", "new b");
    fs::create_symlink("a", from / "link");
    fs::create_directories(to / "sub");
    W4Test::writeFile(to / "a", "old a");
    W4Test::writeFile(to / "sub" / "b", "old b");
    W4Test::writeFile(to / "sub" / "c", "kept");

    // Copies into an existing tree. Files present on both sides take the source's content, and
    // existing subdirectories are merged into.
    EXPECT_TRUE(W4::Platform::copyDirectory(from.path(), to.path()));
    EXPECT_EQ("new a", W4Test::readFile(to / "a"));
    EXPECT_EQ("new b", W4Test::readFile(to / "sub" / "b"));
    // Files found only in the destination are not removed.
    EXPECT_EQ("kept", W4Test::readFile(to / "sub" / "c"));
    // A symbolic link is copied as a link with the same relative target; its target's content is
    // not copied.
    EXPECT_TRUE(fs::is_symlink(to / "link"));
    EXPECT_EQ(fs::path("a"), fs::read_symlink(to / "link"));
}

TEST(PlatformCommands, RunsInTheWorkingDirectoryWithOutputRedirected) {
    TempDir dir;
    // The command runs in the given directory, and its standard output goes to the given file, so
    // pwd prints that directory.
    EXPECT_EQ(0, W4::Platform::runCommand("pwd", dir / "out.txt", dir.path()));
    EXPECT_EQ(dir.str() + "\n", W4Test::readFile(dir / "out.txt"));
    // The result is the raw wait status, not the exit code: exit 3 gives 3<<8, which is 768. Empty
    // output and directory arguments are accepted.
    EXPECT_EQ(3 << 8, W4::Platform::runCommand("exit 3", "", ""));
}

TEST(PlatformCommands, PathsCannotChangeWhatTheShellRuns) {
    TempDir dir;
    // The path contains a quote, $(...), backticks and a trailing backslash, each of which a shell
    // would act on if the path were spliced into the command unquoted.
    const std::string hostile = "a\"; touch pwned-quote; echo \"$(touch pwned-subst)`touch pwned-tick`\\";
    const fs::path work = dir / hostile;
    fs::create_directories(work);
    const fs::path output = work / ("out \"$(touch pwned-out)\".txt");

    EXPECT_EQ(0, W4::Platform::runCommand("pwd", output, work));
    // pwd printing the path exactly shows the directory reached the shell as one literal argument.
    EXPECT_EQ(work.string() + "\n", W4Test::readFile(output));
    // No file whose name starts with pwned- may appear anywhere in the tree; rfind with position 0
    // tests only the prefix.
    for (fs::recursive_directory_iterator it(dir.path()), end; it != end; ++it)
        EXPECT_NE(0u, it->path().filename().string().rfind("pwned-", 0)) << it->path();
    // The current directory is checked as well, since a command that escaped its quoting would run
    // outside the work directory.
    EXPECT_FALSE(fs::exists("pwned-quote"));
    EXPECT_FALSE(fs::exists("pwned-subst"));
}

TEST(PlatformCommands, MissingWorkingDirectoryRunsNothing) {
    TempDir dir;
    // A working directory that does not exist gives a nonzero status, and the command is not run
    // at all.
    EXPECT_NE(0, W4::Platform::runCommand("touch ran", "", dir / "missing"));
    EXPECT_FALSE(fs::exists("ran"));
}

TEST(PlatformDescriptors, LockDescriptorKeepsThePrivateCopyAndSilencesTheOriginal) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    // The duplicate stands for a descriptor other code still writes to; fds[1] stays open so the
    // pipe keeps a write end.
    const int original = ::dup(fds[1]);
    // Returns a new descriptor that still reaches the pipe, while original is redirected
    // elsewhere.
    const int mine = W4::Platform::lockDescriptor(original);
    ASSERT_GE(mine, 0);
    ASSERT_EQ(5, ::write(original, "stray", 5)); // goes to /dev/null
    // Only writes through the returned descriptor reach the pipe.
    ASSERT_EQ(4, ::write(mine, "mine", 4));
    ::close(mine);
    ::close(original);
    ::close(fds[1]);
    char buffer[16] = {};
    // Exactly 4 bytes arrive; the 5 stray bytes never reached the pipe.
    EXPECT_EQ(4, ::read(fds[0], buffer, sizeof buffer));
    EXPECT_STREQ("mine", buffer);
    ::close(fds[0]);
}

TEST(PlatformModes, MarkerFilesChooseTheMode) {
    TempDir dir;
    ::setenv("__W4_PRODUCT_INSTALLATION_DIR", dir.str().c_str(), 1);
    ::unsetenv("W4_SOFTPHONE_VDI_REMOTE_IP");
    // Both marker files sit in the installation directory.
    W4Test::writeFile(dir / "vdi_proxy_mode", "");
    W4Test::writeFile(dir / "vdi_client_mode", "");
    // When both markers are present, the proxy mode is chosen.
    EXPECT_EQ(W4::VdiProxy, W4::Platform::softphoneMode());
    // In that mode, an unset remote-address variable gives "auto".
    EXPECT_EQ("auto", W4::Platform::vdiRemoteIp());
}

TEST(PlatformModes, NoMarkerIsRegularWithNoRemoteAddress) {
    TempDir dir;
    ::setenv("__W4_PRODUCT_INSTALLATION_DIR", dir.str().c_str(), 1);
    ::unsetenv("W4_SOFTPHONE_VDI_REMOTE_IP");
    // With neither marker present, the mode is regular and the remote address is empty.
    EXPECT_EQ(W4::Regular, W4::Platform::softphoneMode());
    EXPECT_EQ("", W4::Platform::vdiRemoteIp());
}

TEST(PlatformQueries, ProcessOwnerOfThisProcessAndOfNone) {
    // The owner is reported as the numeric uid in decimal.
    EXPECT_EQ(std::to_string(::getuid()), W4::Platform::processOwner(::getpid()));
    // A pid with no process gives an empty string rather than an error.
    EXPECT_EQ("", W4::Platform::processOwner(0x7ffffff0));
}

// Directories for the user's own files: each one made is 0700 whatever the
// umask, one that exists is left as it is, and a link on the way is
// followed only when it is the user's or root's.
TEST(PlatformPrivateDirectories, MadeOwnerOnlyAndNeverThroughAnotherUsersLink) {
    TempDir dir;
    const fs::path root = dir.path();
    auto mode = [](const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 07777u;
    };
    // A zero umask makes any mode seen below the code's own doing. The previous umask is restored
    // at the end.
    const mode_t saved = ::umask(0);
    fs::create_directories(root / "existing");
    ::chmod((root / "existing").c_str(), 0755);
    boost::system::error_code error;
    // Returns true because at least one directory was made. A parent that already exists keeps its
    // 0755, and only a and b are made 0700.
    EXPECT_TRUE(W4::Platform::makePrivateDirectories(root / "existing" / "a" / "b", error));
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(0755u, mode(root / "existing"));
    EXPECT_EQ(0700u, mode(root / "existing" / "a"));
    EXPECT_EQ(0700u, mode(root / "existing" / "a" / "b"));
    // Made already: nothing changes, and nothing is made.
    ::chmod((root / "existing" / "a").c_str(), 0750);
    // Returns false when everything already exists, with no error, and the existing 0750 is not
    // reset to 0700.
    EXPECT_FALSE(W4::Platform::makePrivateDirectories(root / "existing" / "a" / "b", error));
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(0750u, mode(root / "existing" / "a"));
    // makePrivateDirectory makes one level, also as 0700.
    EXPECT_TRUE(W4::Platform::makePrivateDirectory(root / "single", error));
    EXPECT_EQ(0700u, mode(root / "single"));
    // A umask that takes the owner's bits too.
    ::umask(0277);
    EXPECT_TRUE(W4::Platform::makePrivateDirectories(root / "strict" / "a", error));
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(0700u, mode(root / "strict"));
    EXPECT_EQ(0700u, mode(root / "strict" / "a"));
    ::umask(0);
    // A file in the way is an error.
    W4Test::writeFile(root / "file", "x");
    // A regular file where a directory belongs is reported through error; the return value is not
    // checked.
    W4::Platform::makePrivateDirectories(root / "file" / "a", error);
    EXPECT_TRUE(error);
    W4::Platform::makePrivateDirectory(root / "file", error);
    EXPECT_TRUE(error);

    // The user's own link is followed.
    fs::create_directories(root / "target");
    // The link belongs to the running user, so it is followed and the directory is made in its
    // target.
    fs::create_symlink(root / "target", root / "mine");
    EXPECT_TRUE(W4::Platform::makePrivateDirectories(root / "mine" / "logs", error));
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(0700u, mode(root / "target" / "logs"));
    // Only root can hand a link to another uid with lchown, so the refusal cases run only as root.
    if (::geteuid() == 0) {
        // Another user's link is not, at any depth, nor as the last part.
        fs::create_directories(root / "shared");
        ::chmod((root / "shared").c_str(), 01777);
        fs::create_directories(root / "elsewhere");
        for (const char* name : {"planted", "planted-last"}) {
            fs::create_symlink(root / "elsewhere", root / "shared" / name);
            // 54321 is a uid other than the running user's and other than root.
            ASSERT_EQ(0, ::lchown((root / "shared" / name).c_str(), 54321, 54321));
        }
        W4::Platform::makePrivateDirectories(root / "shared" / "planted" / "logs", error);
        EXPECT_TRUE(error);
        W4::Platform::makePrivateDirectories(root / "shared" / "planted-last", error);
        EXPECT_TRUE(error);
        W4::Platform::makePrivateDirectory(root / "shared" / "planted-last", error);
        EXPECT_TRUE(error);
        // None of the refused calls created anything through the planted link.
        EXPECT_FALSE(fs::exists(root / "elsewhere" / "logs"));
    }
    ::umask(saved);
}

// A directory on the way that the user may search but not list (mode 0711,
// as home directories' parents often are) is walked through: nothing but
// search is needed to make a directory below it.
TEST(PlatformPrivateDirectories, MadeBelowADirectoryTheUserMaySearchButNotList) {
    TempDir dir;
    const fs::path searchOnly = dir.path() / "search-only";
    const fs::path home = searchOnly / "home";
    fs::create_directories(home);
    // Root reads every directory: the walk runs as another user then.
    const bool asRoot = ::geteuid() == 0;
    // Root ignores file modes, so as root the walk runs under another uid that owns home;
    // otherwise the current user owns it.
    const uid_t user = asRoot ? 54321 : ::geteuid();
    ASSERT_EQ(0, ::chown(home.c_str(), user, user));
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    // Others get search only (0711). A non-root owner gets 0311, which drops the owner's read bit
    // as well, so listing fails in both cases.
    ASSERT_EQ(0, ::chmod(searchOnly.c_str(), asRoot ? 0711 : 0311));
    // The walk runs in a child, so that dropping privileges does not affect the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Supplementary groups, then gid, then uid are dropped, in that order, since after
        // setresuid the process could no longer change its groups. Exit code 2 marks a failed
        // drop.
        if (asRoot && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                       ::setresuid(user, user, user) != 0))
            ::_exit(2);
        // A temporary directory inside one closed to that user: no test.
        if (::access(dir.path().c_str(), X_OK) != 0)
            ::_exit(3);
        boost::system::error_code error;
        // Must walk through search-only without listing it, and make logs and a below home.
        const bool made = W4::Platform::makePrivateDirectories(home / "logs" / "a", error);
        struct stat status {};
        // lstat checks the deepest directory itself, not anything a link might point to.
        const bool private_ = ::lstat((home / "logs" / "a").c_str(), &status) == 0 && (status.st_mode & 07777) == 0700;
        ::_exit(made && !error && private_ ? 0 : 1);
    }
    int status = 0;
    // Exit codes: 0 means made and private, 1 means the walk failed, 2 means privileges could not
    // be dropped, and 3 means there is nothing to test.
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ::chmod(searchOnly.c_str(), 0755);
    // Exit 3 means the user could not even search the temporary directory, so the case is skipped
    // rather than failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "the temporary directory is out of another user's reach";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

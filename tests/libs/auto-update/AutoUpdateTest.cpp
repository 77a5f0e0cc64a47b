/*
 * Tests the auto-update library's handling of version directories: unpacking a zip into one,
 * checking it against its filelist.txt listing, listing and ordering installed versions,
 * installing packages, and sweeping scratch entries left by ended processes. All tests of a
 * process share one bin directory. processBin creates it and exports it through
 * __W4_PRODUCT_BIN_DIR on first use. The fixture's SetUp checks that the platform resolves to that
 * directory and empties it, while each test's own TempDir work holds sources and packages. The
 * listing and member helpers build "unzip -l" style text, from which makeVersion writes a minimal
 * valid version. Several tests run the zip command through a shell and need it on the path.
 */
#include "W4AutoUpdate.h"
#include "W4Platform.h"
#include "W4ScratchPath.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace fs = boost::filesystem;
using W4Test::commandOutput;
using W4Test::readFile;
using W4Test::TempDir;
using W4Test::writeFile;
using Names = std::list<std::string>;

namespace {

// The bin directory is cached for the process, so every test of a process
// shares this one and starts with it emptied.
const fs::path& processBin()
{
    // As function-local statics, the directory and the variable are made once, on the first call,
    // so the first fixture's SetUp sets the variable before asking the platform for the bin
    // directory.
    static TempDir bin;
    // Overwrites any value inherited from the environment; the result is kept only so that the
    // call runs once.
    static const bool set = ::setenv("__W4_PRODUCT_BIN_DIR", bin.str().c_str(), 1) == 0;
    (void)set;
    return bin.path();
}

// An "unzip -l" style listing around the given member lines.
std::string listing(const std::vector<std::string>& members)
{
    // Header lines of the listing, which come before the member lines.
    std::string text = "Archive:  /somewhere/package.zip\n"
                       "  Length      Date    Time    Name\n"
                       "---------  ---------- -----   ----\n";
    for (const std::string& member : members)
        text += member + "\n";
    // The footer's totals stay the same whatever members are passed.
    text += "---------                     -------\n"
            "        3                     1 file\n";
    return text;
}

std::string member(const std::string& size, const std::string& name)
{
    // Right-aligns the size in a 9-column field, as unzip prints it: "5" gets eight blanks before
    // it, a size of 10 digits or more gets none, and min keeps the unsigned count of blanks from
    // wrapping below zero.
    return std::string(9 - std::min<size_t>(9, size.size()), ' ') + size + "  2024-03-01 12:30   " + name;
}

// A version directory with one 5-byte file and its listing.
void makeVersion(const std::string& name)
{
    const fs::path dir = processBin() / name;
    fs::create_directories(dir);
    // Five bytes, matching the size "5" that the listing gives for app.bin.
    writeFile(dir / "app.bin", "12345");
    writeFile(dir / "filelist.txt", listing({member("5", "app.bin")}));
}

void setWriteTime(const fs::path& path, std::time_t when)
{
    struct utimbuf times;
    // Access and modification times both take when; the ordering test reads the write time.
    times.actime = times.modtime = when;
    // On failure this assertion returns only from this helper, and the calling test goes on.
    ASSERT_EQ(0, ::utime(path.c_str(), &times));
}

} // namespace

class AutoUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bin = processBin();
        // If the platform took its bin directory from anywhere else, every check by version name
        // would look at another directory.
        ASSERT_EQ(bin, W4::Platform::binDirectory());
        // Only the entries are removed, not the directory, so the path the environment variable
        // names stays in place.
        for (fs::directory_iterator it(bin), end; it != end; ++it)
            fs::remove_all(it->path());
    }

    fs::path bin;
    // A per-test directory outside bin, for sources, packages and link targets that lie outside a
    // version.
    TempDir work;
};

TEST_F(AutoUpdateTest, UnpacksARealZipIntoAValidVersionDirectory)
{
    const fs::path source = work / "src";
    fs::create_directories(source / "Contents" / "Resources");
    writeFile(source / "Contents" / "run", "#!/bin/sh\necho hi\n");
    writeFile(source / "Contents" / "Resources" / "name with  blanks.txt", "blank names work");
    // A dangling link; its target "nowhere" has 7 characters, the size listed for it below.
    fs::create_symlink("nowhere", source / "Contents" / "link");
    const fs::path package = work / "TalvoSoftphone.zip";
    // zip runs inside the source so that names are relative, -y stores the link as a link instead
    // of following it, and "ok" is printed only when zip succeeded.
    const std::string zipped = commandOutput("cd " + W4::Platform::shellQuote(source.string()) + " && zip -q -r -y " +
                                             W4::Platform::shellQuote(package.string()) + " . && echo ok");
    ASSERT_EQ("ok\n", zipped);

    // unpack takes the full target path, while isValidApplication below takes only the version
    // name, resolved in bin.
    ASSERT_TRUE(W4::AutoUpdate::unpack(package, bin / "1.2.3"));
    // The listing, in the layout of "unzip -l", names what was unpacked.
    std::istringstream listed(readFile(bin / "1.2.3" / "filelist.txt"));
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (const W4::AutoUpdate::FileEntry& entry : W4::AutoUpdate::readFileList(listed))
        entries.emplace_back(entry.name, entry.size);
    // Directories are listed with size 0 and a trailing slash; "blank names work" is 16 bytes,
    // "#!/bin/sh\necho hi\n" is 9 + 1 + 7 + 1 = 18, and the double blank in the name is kept.
    const std::vector<std::pair<std::string, uint32_t>> expected{{"Contents/", 0},
                                                                 {"Contents/Resources/", 0},
                                                                 {"Contents/Resources/name with  blanks.txt", 16},
                                                                 {"Contents/link", 7},
                                                                 {"Contents/run", 18}};
    EXPECT_EQ(expected, entries);
    EXPECT_EQ("blank names work", readFile(bin / "1.2.3" / "Contents" / "Resources" / "name with  blanks.txt"));
    EXPECT_TRUE(fs::is_symlink(bin / "1.2.3" / "Contents" / "link"));
    EXPECT_TRUE(W4::AutoUpdate::isValidApplication("1.2.3"));
    EXPECT_EQ(Names{"1.2.3"}, W4::AutoUpdate::findInstalledApplications(bin.string()));

    // A file changed after unpacking invalidates the version, which the next
    // listing removes; the package file beside it stays.
    writeFile(bin / "1.2.3" / "Contents" / "run", "changed");
    // A plain file in bin that is not a version directory.
    writeFile(bin / "TalvoSoftphone.zip", "a download");
    EXPECT_FALSE(W4::AutoUpdate::isValidApplication("1.2.3"));
    // Listing the versions checks each one and deletes the now invalid 1.2.3 directory.
    EXPECT_EQ(Names{}, W4::AutoUpdate::findInstalledApplications(bin.string()));
    EXPECT_FALSE(fs::exists(bin / "1.2.3"));
    EXPECT_TRUE(fs::is_regular_file(bin / "TalvoSoftphone.zip"));
}

TEST_F(AutoUpdateTest, UnpackOfAMissingPackageFails)
{
    // A failed unpack must not leave a target directory behind.
    EXPECT_FALSE(W4::AutoUpdate::unpack(work / "missing.zip", bin / "1.0.0"));
    EXPECT_FALSE(fs::exists(bin / "1.0.0"));
}

TEST_F(AutoUpdateTest, ValidatesEachKindOfListedEntry)
{
    const fs::path dir = bin / "1.0.0";
    fs::create_directories(dir / "Contents");
    writeFile(dir / "a.txt", "abc");
    writeFile(dir / "two  words.txt", "xy");
    // A dangling link inside the version.
    fs::create_symlink("missing-target", dir / "ln");
    // Outside the version: a file of the listed size, and a link to it.
    fs::create_directories(work / "outside");
    writeFile(work / "outside" / "a.txt", "abc");
    // A link inside the version to a directory outside it, which holds an a.txt of the listed
    // size.
    fs::create_symlink(work / "outside", dir / "elsewhere");
    writeFile(bin / "beside.txt", "abc");

    // Each case is a whole listing checked against the same files: a.txt has 3 bytes and two
    // words.txt has 2. The valid cases show that a directory is listed with size 0 and a trailing
    // slash, that a link passes whatever size is listed, even when dangling, and that elsewhere
    // passes as a link while no path through it does. The invalid ones cover wrong sizes, missing
    // files, names cut at a blank, empty or absent member lines, a missing header, sizes that are
    // not numbers or overflow, absent fields and paths leaving the version.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {listing({member("3", "a.txt"), member("0", "Contents/"), member("2", "two  words.txt")}), true},
        {listing({member("999", "ln")}), true},
        {listing({member("4", "a.txt")}), false},
        {listing({member("3", "a.txt"), member("1", "gone.txt")}), false},
        {listing({member("5", "Contents/")}), false},
        {listing({member("0", "Contents")}), false},
        {listing({member("2", "two")}), false},
        {listing({""}), false},
        {listing({}), false},
        {"  Length      Date    Time    Name\n" + member("3", "a.txt") + "\n", false},
        {listing({member("abc", "a.txt")}), false},
        // A size past 32 bits is read in full, not cut to its low bits.
        {listing({member("4294967299", "a.txt")}), false},
        {listing({member("99999999999999999999999", "a.txt")}), false},
        {listing({"        3  2024-03-01 12:30"}), false},
        // A name the system refuses as too long is an entry that is missing.
        {listing({member("3", "a.txt"), member("1", std::string(300, 'n'))}), false},
        // Nothing outside the version is looked at, whatever lies there.
        {listing({member("3", "a.txt"), member("3", "../beside.txt")}), false},
        {listing({member("3", "Contents/../../beside.txt")}), false},
        {listing({member("3", (work / "outside" / "a.txt").string())}), false},
        {listing({member("3", "elsewhere/a.txt")}), false},
        {listing({member("0", "elsewhere/")}), false},
        {listing({member("999", "elsewhere")}), true},
    };
    // filelist.txt is rewritten in place each time; the other files of the version stay as they
    // are.
    for (const Case& c : cases) {
        writeFile(dir / "filelist.txt", c.text);
        EXPECT_EQ(c.valid, W4::AutoUpdate::isValidApplication("1.0.0")) << c.text;
    }
    fs::remove(dir / "filelist.txt");
    // Without filelist.txt the version is invalid, so the listing below deletes the directory.
    EXPECT_FALSE(W4::AutoUpdate::isValidApplication("1.0.0"));
    EXPECT_EQ(Names{}, W4::AutoUpdate::findInstalledApplications(bin.string()));
    EXPECT_FALSE(fs::exists(dir));
}

// Only directories named as versions are versions: the others (an unpacking
// in progress, or whatever shares the directory) are neither listed nor
// removed.
TEST_F(AutoUpdateTest, NamesThatAreNotVersionsAreInvalidAndLeftAlone)
{
    // Each gets a valid listing and file, so only its name decides.
    for (const std::string name : {"1.2", "1.2.3.4", "x1.2.3", "1.2.3 ", "01.002.3", "w4-temp-1-2"})
        makeVersion(name);
    fs::create_directories(bin / "logs");
    // A version-named directory with no listing, which findInstalledApplications deletes.
    fs::create_directories(bin / "9.9.9");
    for (const std::string name : {"1.2", "1.2.3.4", "x1.2.3", "1.2.3 ", "w4-temp-1-2"})
        EXPECT_FALSE(W4::AutoUpdate::isValidApplication(name)) << name;
    // Leading zeros still make a version name.
    EXPECT_TRUE(W4::AutoUpdate::isValidApplication("01.002.3"));

    EXPECT_EQ(Names{"01.002.3"}, W4::AutoUpdate::findInstalledApplications(bin.string()));
    // The directories with names that are not versions stay untouched, valid contents and all.
    for (const std::string name : {"1.2", "1.2.3.4", "x1.2.3", "1.2.3 ", "w4-temp-1-2", "logs"})
        EXPECT_TRUE(fs::is_directory(bin / name)) << name;
    EXPECT_FALSE(fs::exists(bin / "9.9.9"));
}

TEST_F(AutoUpdateTest, InstallRenamesACompleteUnpackingIntoPlace)
{
    const fs::path source = work / "src";
    fs::create_directories(source / "lib");
    // TrayProgram may lie in a subdirectory, whose parent must exist before the file is written.
    fs::create_directories((source / W4::AutoUpdate::TrayProgram).parent_path());
    writeFile(source / W4::AutoUpdate::ServiceProgram, "#!/bin/sh\n");
    writeFile(source / W4::AutoUpdate::TrayProgram, "#!/bin/sh\n");
    // Both programs are made executable before zipping, so the modes stored in the package carry
    // it.
    fs::permissions(source / W4::AutoUpdate::ServiceProgram, fs::perms(0755));
    fs::permissions(source / W4::AutoUpdate::TrayProgram, fs::perms(0755));
    writeFile(source / "lib" / "data.txt", "data");
    const fs::path package = work / "package.zip";
    ASSERT_EQ("ok\n", commandOutput("cd " + W4::Platform::shellQuote(source.string()) + " && zip -q -r " +
                                    W4::Platform::shellQuote(package.string()) + " . && echo ok"));

    // A directory of that version left from an earlier attempt is replaced.
    fs::create_directories(bin / "2.0.0" / "stale");
    // install unpacks the package and puts it in bin under the given version name.
    ASSERT_TRUE(W4::AutoUpdate::install(package, bin, "2.0.0"));
    EXPECT_TRUE(W4::AutoUpdate::isValidApplication("2.0.0"));
    EXPECT_EQ("data", readFile(bin / "2.0.0" / "lib" / "data.txt"));
    // The stale directory is gone, so the earlier directory was replaced, not merged into.
    EXPECT_FALSE(fs::exists(bin / "2.0.0" / "stale"));
    // The same package installs again under another version name.
    ASSERT_TRUE(W4::AutoUpdate::install(package, bin, "2.0.1"));

    // A package that does not unpack leaves nothing behind.
    writeFile(work / "broken.zip", "not a zip");
    // Neither an unreadable nor a missing package may leave anything in bin.
    EXPECT_FALSE(W4::AutoUpdate::install(work / "broken.zip", bin, "3.0.0"));
    EXPECT_FALSE(W4::AutoUpdate::install(work / "missing.zip", bin, "3.0.0"));
    Names entries;
    for (fs::directory_iterator it(bin), end; it != end; ++it)
        entries.push_back(it->path().filename().string());
    // The walk order of directory_iterator is unspecified, so the names are sorted before
    // comparing.
    entries.sort();
    EXPECT_EQ((Names{"2.0.0", "2.0.1"}), entries);
}

// A version that another process put in place first is kept as it is, and
// the install counts as done; what an install left in the bin directory when
// its process ended goes at the next install.
TEST_F(AutoUpdateTest, InstallKeepsAValidVersionInPlaceAndRemovesLeftovers)
{
    const auto makePackage = [this](const std::string& name, const std::string& data) {
        // Each package gets its own source directory, named after it, so both packages can be
        // built side by side.
        const fs::path source = work / (name + ".src");
        fs::create_directories((source / W4::AutoUpdate::TrayProgram).parent_path());
        writeFile(source / W4::AutoUpdate::ServiceProgram, "#!/bin/sh\n");
        writeFile(source / W4::AutoUpdate::TrayProgram, "#!/bin/sh\n");
        fs::permissions(source / W4::AutoUpdate::ServiceProgram, fs::perms(0755));
        fs::permissions(source / W4::AutoUpdate::TrayProgram, fs::perms(0755));
        writeFile(source / "data.txt", data);
        const fs::path package = work / name;
        // The output is ignored here; a zip failure would show up in the installs below.
        commandOutput("cd " + W4::Platform::shellQuote(source.string()) + " && zip -q -r " +
                      W4::Platform::shellQuote(package.string()) + " .");
        return package;
    };
    const fs::path first = makePackage("first.zip", "first");
    // Different contents, so it can be seen which package ended up in 2.0.0.
    const fs::path second = makePackage("second.zip", "second, longer");

    ASSERT_TRUE(W4::AutoUpdate::install(first, bin, "2.0.0"));
    // Kept to show that the second install leaves the listing unchanged, byte for byte.
    const std::string listing = readFile(bin / "2.0.0" / "filelist.txt");
    std::string error;
    // The overload with an error string reports why an install failed, printed if it did.
    EXPECT_TRUE(W4::AutoUpdate::install(second, bin, "2.0.0", error)) << error;
    EXPECT_EQ("first", readFile(bin / "2.0.0" / "data.txt"));
    EXPECT_EQ(listing, readFile(bin / "2.0.0" / "filelist.txt"));

    // Left by ended installs: an unpacking, and an empty one. Others' names
    // stay whatever they are.
    fs::create_directories(bin / "w4-staging-1-2-3" / "lib");
    writeFile(bin / "w4-staging-1-2-3" / "lib" / "big.bin", "partial");
    fs::create_directories(bin / "w4-staging-4-5-6");
    // A name without the prefix, which the sweep never touches.
    fs::create_directories(bin / "notes");
    // Installing 2.0.1 first sweeps the leftovers, then unpacks.
    EXPECT_TRUE(W4::AutoUpdate::install(second, bin, "2.0.1"));
    Names entries;
    for (fs::directory_iterator it(bin), end; it != end; ++it)
        entries.push_back(it->path().filename().string());
    entries.sort();
    // No staging entry of this install remains either.
    EXPECT_EQ((Names{"2.0.0", "2.0.1", "notes"}), entries);
    EXPECT_EQ("second, longer", readFile(bin / "2.0.1" / "data.txt"));
}

// A refused install's unpacking holds "sub", a directory of files, and
// "link", a link to the victims' directory, which another thread keeps
// exchanging: round after round, the unpacking goes without any link being
// followed, and no victim goes.
TEST_F(AutoUpdateTest, ARefusedInstallRemovesItsUnpackingWithoutFollowingLinks)
{
    const fs::path victims = work / "victims";
    fs::create_directories(victims);
    for (int i = 0; i < 50; ++i)
        writeFile(victims / ("v" + std::to_string(i)), "keep");
    const fs::path source = work / "src";
    fs::create_directories(source / "sub");
    for (int i = 0; i < 50; ++i)
        writeFile(source / "sub" / ("f" + std::to_string(i)), "mine");
    // The link's target is the absolute path of the victims directory, so following it while
    // removing would delete those files.
    fs::create_symlink(victims, source / "link");
    const fs::path package = work / "package.zip";
    // -y keeps the link a link inside the package, so unpacking recreates it as one.
    ASSERT_EQ("ok\n", commandOutput("cd " + W4::Platform::shellQuote(source.string()) + " && zip -q -r -y " +
                                    W4::Platform::shellQuote(package.string()) + " . && echo ok"));
    // Counts how many of the fifty files are still present.
    const auto victimsLeft = [&victims] {
        int left = 0;
        for (int i = 0; i < 50; ++i)
            left += fs::exists(victims / ("v" + std::to_string(i))) ? 1 : 0;
        return left;
    };

    std::atomic<bool> stop(false);
    // While installs run, this thread keeps exchanging sub and link in every "w4-staging-" entry
    // of bin, so at any moment either name may be the directory or the link.
    std::thread swapper([&] {
        while (!stop) {
            boost::system::error_code error;
            // The error_code overloads keep the walk from throwing when an unpacking disappears
            // during it; an error just ends this pass.
            for (fs::directory_iterator it(bin, error), end; !error && it != end; it.increment(error)) {
                const fs::path staging = it->path();
                // 11 is the length of "w4-staging-".
                if (staging.filename().string().compare(0, 11, "w4-staging-") != 0)
                    continue;
                const std::string sub = (staging / "sub").string();
                const std::string link = (staging / "link").string();
                // RENAME_EXCHANGE swaps both names in one step; its failures, such as when the
                // entry is already gone, are ignored.
                for (int i = 0; i < 1000 && !stop; ++i)
                    ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // At most 300 rounds, cut short after 20 seconds.
    for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; ++round) {
        // Every round expects this package to be refused, after which its unpacking is removed
        // while the swapper runs.
        EXPECT_FALSE(W4::AutoUpdate::install(package, bin, "3.0.0"));
        // Stops at the first round that loses a file and names it.
        if (victimsLeft() != 50) {
            ADD_FAILURE() << "victims gone in round " << round;
            break;
        }
    }
    // The thread must be joined before the final checks and before stop goes out of scope.
    stop = true;
    swapper.join();
    EXPECT_EQ(50, victimsLeft());
    // No refused install leaves a version directory.
    EXPECT_FALSE(fs::exists(bin / "3.0.0"));
}

// An entry is a leftover once no process holds it: those of a live owner,
// here or in another process, stay; names without the prefix are never
// looked at.
TEST_F(AutoUpdateTest, OnlyEntriesWhoseOwnerEndedAreRemoved)
{
    using W4::AutoUpdate::ScratchPath;
    const fs::path dir = work / "scratch";
    fs::create_directories(dir);
    // ready carries the child's answer to the parent; release keeps the child blocked until the
    // parent writes.
    int ready[2];
    int release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    const pid_t child = ::fork();
    // In the child: it makes and holds a directory entry, reports whether that worked, and waits.
    if (child == 0) {
        const ScratchPath held = ScratchPath::create(dir, "w4-x-", ScratchPath::Directory);
        const char made = held.empty() ? '0' : '1';
        char go = 0;
        // The read blocks until the parent writes or closes release; _exit ends the child without
        // running atexit handlers or static destructors copied from the parent.
        if (::write(ready[1], &made, 1) != 1 || ::read(release[0], &go, 1) < 0)
            ::_exit(1);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    char made = 0;
    // Waits until the child holds its entry before any sweep.
    ASSERT_EQ(1, ::read(ready[0], &made, 1));
    ASSERT_EQ('1', made);

    // A file entry held by this process for the rest of the test.
    const ScratchPath mine = ScratchPath::create(dir, "w4-x-", ScratchPath::File);
    ASSERT_FALSE(mine.empty());
    fs::path ended;
    {
        // Held only inside this block; its directory, with the file written into it, is then
        // expected to be swept as a leftover.
        const ScratchPath gone = ScratchPath::create(dir, "w4-x-", ScratchPath::Directory);
        ended = gone.path();
        writeFile(ended / "part", "partial");
    }
    // Carries the prefix but was never held by any process.
    writeFile(dir / "w4-x-never-held", "x");
    writeFile(dir / "other", "x");
    // Two removed: the block's directory and the never-held file.
    EXPECT_EQ(2u, W4::AutoUpdate::removeAbandoned(dir, "w4-x-"));
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_FALSE(fs::exists(dir / "w4-x-never-held"));
    EXPECT_TRUE(fs::exists(mine.path()));
    EXPECT_TRUE(fs::exists(dir / "other"));
    // Left: mine, the child's directory and "other".
    EXPECT_EQ(3u, static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())));

    // The other process ends: its entry goes, this process's stays.
    ASSERT_EQ(1, ::write(release[1], "x", 1));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // Only the child's entry goes now.
    EXPECT_EQ(1u, W4::AutoUpdate::removeAbandoned(dir, "w4-x-"));
    EXPECT_TRUE(fs::exists(mine.path()));
    EXPECT_EQ(2u, static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())));
    // Both ends of both pipes are closed in the parent.
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

TEST_F(AutoUpdateTest, OnlyVersionsWithPartsUpTo65535AreOrderable)
{
    // Exactly three dot-separated numeric parts, each at most 65535, with leading zeros allowed.
    for (const std::string good : {"0.0.0", "1.4090.0", "65535.65535.65535", "01.002.3"})
        EXPECT_TRUE(W4::AutoUpdate::isOrderableVersion(good)) << good;
    // 65536 in any position fails, as do far larger values, a part count other than three, the
    // empty name and letters.
    for (const std::string bad : {"65536.0.0", "0.65536.0", "0.0.65536", "99999999999.0.0", "2147483648.0.0",
                                  "1.2", "1.2.3.4", "", "a.b.c"})
        EXPECT_FALSE(W4::AutoUpdate::isOrderableVersion(bad)) << bad;
}

// Keys follow major * 10^10 + minor * 10^5 + patch, read from the last path component:
// "/opt/bin/1.2.3" and "01.002.3" both give 10000000000 + 200000 + 3 = 10000200003, and names that
// are not three numbers give 0.
TEST_F(AutoUpdateTest, VersionKeys)
{
    struct Case {
        std::string path;
        uint64_t key;
    } cases[] = {
        {"1.4090.0", 1 * 10000000000ull + 4090 * 100000ull},
        {"/opt/bin/1.2.3", 10000200003ull},
        {"01.002.3", 10000200003ull},
        {"65535.65535.65535", 65535 * 10000000000ull + 65535 * 100000ull + 65535},
        {"65536.0.7", 7},
        {"2147483647.0.0", 65535 * 10000000000ull},
        {"2147483648.0.0", 0},
        {"1.99999999999.0", 0},
        {"1.2", 0},
        {"latest", 0},
    };
    // Each path goes to sortByVersion exactly as written in its case.
    for (const Case& c : cases)
        EXPECT_EQ(c.key, W4::AutoUpdate::sortByVersion(c.path)) << c.path;
}

TEST_F(AutoUpdateTest, ListsValidVersionsInKeyOrder)
{
    for (const std::string name : {"10.0.0", "2.10.0", "2.0.0", "2.9.1"})
        makeVersion(name);
    // By key, 2.10.0 (20001000000) comes after 2.9.1 (20000900001), unlike in plain text order;
    // the template argument is the key type that the sort function returns.
    EXPECT_EQ((Names{"2.0.0", "2.9.1", "2.10.0", "10.0.0"}),
              W4::AutoUpdate::findInstalledApplications<uint64_t>(bin.string(), W4::AutoUpdate::sortByVersion));

    // Write times set 100 seconds apart, in an order unrelated to the names.
    const std::time_t now = std::time(nullptr);
    setWriteTime(bin / "2.9.1", now - 400);
    setWriteTime(bin / "10.0.0", now - 300);
    setWriteTime(bin / "2.0.0", now - 200);
    setWriteTime(bin / "2.10.0", now - 100);
    // Ordered oldest write first, so the result follows the times set above.
    EXPECT_EQ((Names{"2.9.1", "10.0.0", "2.0.0", "2.10.0"}),
              W4::AutoUpdate::findInstalledApplications<std::time_t>(bin.string(),
                                                                     W4::AutoUpdate::sortByLastWriteTime));
}

TEST_F(AutoUpdateTest, EqualKeysKeepTheWalkOrder)
{
    // All three names give the same key, 10000200003.
    for (const std::string name : {"1.2.3", "01.2.3", "1.02.3"})
        makeVersion(name);
    Names walk;
    for (fs::directory_iterator it(bin), end; it != end; ++it)
        walk.push_back(it->path().filename().string());
    // Equal keys keep the order of the directory walk, for the keyed call and the plain one alike.
    EXPECT_EQ(walk, W4::AutoUpdate::findInstalledApplications<uint64_t>(bin.string(), W4::AutoUpdate::sortByVersion));
    EXPECT_EQ(walk, W4::AutoUpdate::findInstalledApplications(bin.string()));
}

TEST_F(AutoUpdateTest, AMissingDirectoryGivesNothing)
{
    // A missing directory gives an empty list.
    EXPECT_EQ(Names{}, W4::AutoUpdate::findInstalledApplications((bin / "absent").string()));
    writeFile(bin / "plain", "x");
    // A plain file in place of the directory also gives an empty list and is left where it is.
    EXPECT_EQ(Names{}, W4::AutoUpdate::findInstalledApplications((bin / "plain").string()));
    EXPECT_TRUE(fs::exists(bin / "plain"));
}

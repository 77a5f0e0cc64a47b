// The check of a version directory against its listing costs the length of
// the listing, however deep the files lie.

#include "W4AutoUpdate.h"
#include "W4Platform.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace {

// One "unzip -l" line.
std::string line(uint64_t size, const std::string& name)
{
    char text[64];
    std::snprintf(text, sizeof text, "%9llu  2024-03-01 12:30   ", static_cast<unsigned long long>(size));
    return text + name + "\n";
}

// The time it takes to run what.
std::chrono::microseconds timeOf(const std::function<void()>& what)
{
    const auto start = std::chrono::steady_clock::now();
    what();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// What reading the listing costs, at the least: the status of each path it
// names, asked once by that path (what the kernel does to follow each path
// grows with its length).
void lookUpListing(const fs::path& version, const std::vector<std::string>& paths)
{
    struct stat status {};
    for (const std::string& path : paths)
        ::lstat((version / path).c_str(), &status);
}

// Whether the check of version 1.0.0 comes out as expected at the cost of
// looking up its listing's paths, timed just before and just after it, so
// that the machine's load weighs on both alike: a check that reads the
// listing once costs a few times that (some 3 times idle, up to 12 times in
// the sanitized build, twice that seen on a loaded machine; and a few
// milliseconds for a machine's hiccups), where one that walks every path
// from the top, a directory at a time, costs a hundred times more here
// (tens of seconds on an idle machine).
void checkCostsTheListing(bool valid, const fs::path& version, const std::vector<std::string>& paths)
{
    const auto before = timeOf([&] { lookUpListing(version, paths); });
    const auto taken = timeOf([&] { EXPECT_EQ(valid, W4::AutoUpdate::isValidApplication("1.0.0")); });
    const auto after = timeOf([&] { lookUpListing(version, paths); });
    const auto listing = (before + after) / 2;
    std::printf("checked in %lld us, the listing's paths looked up in %lld us\n",
                static_cast<long long>(taken.count()), static_cast<long long>(listing.count()));
    EXPECT_LT(taken, 40 * listing + std::chrono::milliseconds(100))
        << "the listing's paths looked up in " << listing.count() << " us";
}

const int Directories = 800;
const char* const Files[] = {"f", "g", "h", "i"};

// Version 1.0.0 in bin, of 800 directories each inside the one before, each
// holding four files; its listing names the directories too when
// directoryLines. Returns the paths the listing names.
std::vector<std::string> makeVersion(const fs::path& bin, bool directoryLines)
{
    const fs::path version = bin / "1.0.0";
    std::vector<std::string> paths;
    std::string name;
    std::string text = "Archive:  /somewhere/package.zip\n"
                       "  Length      Date    Time    Name\n"
                       "---------  ---------- -----   ----\n";
    for (int level = 0; level < Directories; ++level) {
        name += "d/";
        if (directoryLines) {
            text += line(0, name);
            paths.push_back(name);
        }
        fs::create_directories(version / name);
        for (const char* file : Files) {
            text += line(1, name + file);
            paths.push_back(name + file);
            W4Test::writeFile(version / (name + file), "x");
        }
    }
    const int lines = (directoryLines ? 5 : 4) * Directories;
    text += "---------                     -------\n" + line(4 * Directories, std::to_string(lines) + " files");
    W4Test::writeFile(version / "filelist.txt", text);
    return paths;
}

// The deep version is judged, valid, and refused once its deepest directory
// became a link to a copy, at the cost of its listing. Removed again at the
// end.
void checkDeepVersion(const fs::path& bin, bool directoryLines)
{
    const std::vector<std::string> paths = makeVersion(bin, directoryLines);
    checkCostsTheListing(true, bin / "1.0.0", paths);

    // The last directory, swapped for a link to a copy: refused as fast.
    std::string last;
    for (int level = 0; level < Directories; ++level)
        last += level ? "/d" : "d";
    const fs::path copy = bin / "copy";
    fs::create_directories(copy);
    for (const char* file : Files)
        W4Test::writeFile(copy / file, "x");
    fs::remove_all(bin / "1.0.0" / last);
    fs::create_symlink(copy, bin / "1.0.0" / last);
    checkCostsTheListing(false, bin / "1.0.0", paths);
    fs::remove_all(bin / "1.0.0");
    fs::remove_all(copy);
}

} // namespace

// 800 directories, each inside the one before, each holding four files: a
// valid version, and one whose deepest directory became a link, are judged
// at a few times the cost of looking up each path the listing names (a
// check that walks every path from the top costs hundreds of times more),
// whether the listing names the directories or, as older ones may, only the
// files.
TEST(DeepVersion, CheckingAVersionCostsTheLengthOfItsListing)
{
    W4Test::TempDir bin;
    ASSERT_EQ(0, ::setenv("__W4_PRODUCT_BIN_DIR", bin.str().c_str(), 1));
    ASSERT_EQ(bin.path(), W4::Platform::binDirectory());
    for (const bool directoryLines : {true, false}) {
        SCOPED_TRACE(directoryLines ? "directories listed" : "only files listed");
        checkDeepVersion(bin.path(), directoryLines);
    }
}

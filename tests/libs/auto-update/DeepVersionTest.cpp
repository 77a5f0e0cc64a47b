// The check of a version directory against its listing costs the length of
// the listing, however deep the files lie.

#include "W4AutoUpdate.h"
#include "W4Platform.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The shortest of three checks of version 1.0.0, each of which must come
// out as valid: the shortest is the one a loaded machine held up least.
std::chrono::microseconds checkTime(bool valid)
{
    auto best = std::chrono::microseconds::max();
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(valid, W4::AutoUpdate::isValidApplication("1.0.0"));
        best = std::min(best, std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start));
    }
    std::printf("checked in %lld us\n", static_cast<long long>(best.count()));
    return best;
}

// What reading the listing costs, at the least: the status of each path it
// names, asked once by that path (what the kernel does to follow each path
// grows with its length). The shortest of three rounds, timed in the same
// run as the checks, so that the machine's load weighs on both alike.
std::chrono::microseconds listingTime(const fs::path& version, const std::vector<std::string>& paths)
{
    auto best = std::chrono::microseconds::max();
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        struct stat status {};
        for (const std::string& path : paths)
            ::lstat((version / path).c_str(), &status);
        best = std::min(best, std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start));
    }
    std::printf("listing's paths looked up in %lld us\n", static_cast<long long>(best.count()));
    return best;
}

// A check that reads the listing once costs a few times the lookups of its
// paths (and a few milliseconds for a machine's hiccups); a check that walks
// every path from the top, a directory at a time, costs hundreds of times
// more here.
bool costsTheListing(std::chrono::microseconds taken, std::chrono::microseconds listing)
{
    return taken < 25 * listing + std::chrono::milliseconds(100);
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
    const std::chrono::microseconds listing = listingTime(bin / "1.0.0", paths);
    EXPECT_PRED2(costsTheListing, checkTime(true), listing);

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
    EXPECT_PRED2(costsTheListing, checkTime(false), listing);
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

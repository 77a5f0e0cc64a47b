// The check of a version directory against its listing costs the length of
// the listing, however deep the files lie.

#include "W4AutoUpdate.h"
#include "W4Platform.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fs = boost::filesystem;

namespace {

// One "unzip -l" line.
std::string line(uint64_t size, const std::string& name)
{
    char text[64];
    std::snprintf(text, sizeof text, "%9llu  2024-03-01 12:30   ", static_cast<unsigned long long>(size));
    return text + name + "\n";
}

// How long the check of version 1.0.0 takes; it must come out as valid.
std::chrono::milliseconds checkTime(bool valid)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(valid, W4::AutoUpdate::isValidApplication("1.0.0"));
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("checked in %lld ms\n", static_cast<long long>(taken.count()));
    return taken;
}

// What a check that reads the listing once may take: well under a second on
// an idle machine, about 3.5 s in the sanitized build beside a second whole
// test run; a check that walks every path from the top takes tens of seconds
// on an idle machine.
constexpr std::chrono::seconds Bound(8);

// Version 1.0.0 in bin, of 800 directories, each inside the one before,
// each holding four files; its listing names the directories too when
// directoryLines. Removed again at the end.
void checkDeepVersion(const fs::path& bin, bool directoryLines)
{
    const int depth = 800;
    const fs::path version = bin / "1.0.0";
    std::string name;
    std::string text = "Archive:  /somewhere/package.zip\n"
                       "  Length      Date    Time    Name\n"
                       "---------  ---------- -----   ----\n";
    for (int level = 0; level < depth; ++level) {
        name += "d/";
        if (directoryLines)
            text += line(0, name);
        for (const char* file : {"f", "g", "h", "i"})
            text += line(1, name + file);
    }
    fs::create_directories(version / name);
    std::string path;
    for (int level = 0; level < depth; ++level) {
        path += "d/";
        for (const char* file : {"f", "g", "h", "i"})
            W4Test::writeFile(version / (path + file), "x");
    }
    const int lines = (directoryLines ? 5 : 4) * depth;
    text += "---------                     -------\n" + line(4 * depth, std::to_string(lines) + " files");
    W4Test::writeFile(version / "filelist.txt", text);

    EXPECT_LT(checkTime(true), Bound);

    // The last directory, swapped for a link to a copy: refused as fast.
    const fs::path last = version / name.substr(0, name.size() - 1);
    const fs::path copy = bin / "copy";
    fs::create_directories(copy);
    for (const char* file : {"f", "g", "h", "i"})
        W4Test::writeFile(copy / file, "x");
    fs::remove_all(last);
    fs::create_symlink(copy, last);
    EXPECT_LT(checkTime(false), Bound);
    fs::remove_all(version);
    fs::remove_all(copy);
}

} // namespace

// 800 directories, each inside the one before, each holding four files: a
// valid version, and one whose deepest directory became a link, are judged
// within a few seconds (a check that walks every path from the top takes
// tens), whether the listing names the directories or, as older ones may,
// only the files.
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

// The sweep of abandoned scratch entries against a directory inside one
// that is swapped for a link to other files while the sweep walks it.

#include "W4ScratchPath.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

size_t countIn(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

} // namespace

// Round after round an abandoned entry holds "sub", a directory of files,
// and "link", a link to the victims' directory, which another thread keeps
// exchanging: whatever the sweep meets, it follows no link and no victim
// goes.
TEST(ScratchSweep, ADirectorySwappedForALinkMeanwhileIsNotFollowed)
{
    W4Test::TempDir work;
    const fs::path victims = work / "victims";
    fs::create_directories(victims);
    for (int i = 0; i < 50; ++i)
        W4Test::writeFile(victims / ("v" + std::to_string(i)), "keep");
    const fs::path scratch = work / "scratch";
    fs::create_directories(scratch);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
        const fs::path entry = scratch / ("w4-x-" + std::to_string(round));
        fs::create_directories(entry / "sub");
        for (int i = 0; i < 50; ++i)
            W4Test::writeFile(entry / "sub" / ("f" + std::to_string(i)), "mine");
        fs::create_symlink(victims, entry / "link");
        const std::string sub = (entry / "sub").string();
        const std::string link = (entry / "link").string();
        std::atomic<bool> stop(false);
        std::thread swapper([&] {
            while (!stop)
                ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        });
        W4::AutoUpdate::removeAbandoned(scratch, "w4-x-");
        stop = true;
        swapper.join();
        ASSERT_EQ(50u, countIn(victims)) << "round " << round;
        // Whatever the sweep could not take, with nothing moving now.
        W4Test::commandOutput("rm -rf '" + entry.string() + "'");
    }
    EXPECT_EQ(50u, countIn(victims));
}

#include "W4Compression.h"
#include "W4Platform.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = boost::filesystem;
using W4Test::commandOutput;
using W4Test::readFile;
using W4Test::TempDir;
using W4Test::writeFile;

namespace {

// The process's temporary directory points into a test directory, so a test
// can see that unpacking leaves nothing behind there.
const fs::path& processTemp()
{
    static TempDir temp;
    static const bool set = ::setenv("TMPDIR", temp.str().c_str(), 1) == 0;
    (void)set;
    return temp.path();
}

bool isEmptyDirectory(const fs::path& path)
{
    return fs::is_directory(path) && fs::directory_iterator(path) == fs::directory_iterator();
}

} // namespace

class CompressionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path temp = processTemp();
        ASSERT_EQ(temp, W4::Platform::tempDirectory());
        ASSERT_TRUE(isEmptyDirectory(processTemp()));
    }

    // A folder with a file, a nested file and an empty directory.
    fs::path makeFolder(const fs::path& folder)
    {
        fs::create_directories(folder / "sub" / "empty");
        writeFile(folder / "top.txt", "top");
        writeFile(folder / "sub" / "inner.txt", "inner text");
        return folder;
    }

    TempDir dir;
};

TEST_F(CompressionTest, PacksAndUnpacksPathsThatAShellWouldMisread)
{
    // A name that would run a command if it reached a shell unquoted.
    const std::string odd = "we\"ird $(touch pwned) `touch pwned2` \\ & name";
    const fs::path folder = makeFolder(dir / odd);
    const fs::path archive = dir / ("-archive " + odd + ".zip");

    ASSERT_TRUE(W4::Compression::pack(folder, archive));
    ASSERT_TRUE(fs::is_regular_file(archive));
    const fs::path target = dir / ("out " + odd);
    ASSERT_TRUE(W4::Compression::unpack(archive, target));

    // Members begin with the folder's own name.
    EXPECT_EQ("top", readFile(target / odd / "top.txt"));
    EXPECT_EQ("inner text", readFile(target / odd / "sub" / "inner.txt"));
    EXPECT_TRUE(fs::is_directory(target / odd / "sub" / "empty"));
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned2"));
    EXPECT_TRUE(isEmptyDirectory(processTemp()));
}

TEST_F(CompressionTest, UnpackMergesIntoAnExistingFolderAndOverwrites)
{
    const fs::path archive = dir / "a.zip";
    ASSERT_TRUE(W4::Compression::pack(makeFolder(dir / "app"), archive));
    const fs::path target = dir / "target";
    fs::create_directories(target / "app");
    writeFile(target / "app" / "top.txt", "old content, longer");
    writeFile(target / "keep.txt", "kept");

    ASSERT_TRUE(W4::Compression::unpack(archive, target));
    EXPECT_EQ("top", readFile(target / "app" / "top.txt"));
    EXPECT_EQ("kept", readFile(target / "keep.txt"));
    EXPECT_EQ("inner text", readFile(target / "app" / "sub" / "inner.txt"));
}

TEST_F(CompressionTest, UnpackFailuresLeaveNoTargetAndNoTemporaryFolder)
{
    const fs::path damaged = dir / "damaged.zip";
    writeFile(damaged, "this is not a zip archive");
    const fs::path good = dir / "good.zip";
    ASSERT_TRUE(W4::Compression::pack(makeFolder(dir / "app"), good));

    struct Case {
        fs::path package;
        fs::path target;
    } cases[] = {
        {dir / "missing.zip", dir / "t1"},
        {damaged, dir / "t2"},
        {good, dir / "no-parent" / "t3"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(W4::Compression::unpack(c.package, c.target)) << c.package;
        EXPECT_FALSE(fs::exists(c.target)) << c.target;
        EXPECT_TRUE(isEmptyDirectory(processTemp())) << c.package;
    }
}

// Under a umask that takes the owner's own bits (0277: what is made is
// read-only; 0777: it cannot even be opened), unpacking still makes what it
// needs: its temporary folder, and the folders that the archive does not
// list (zip -D) but unzip makes for the files in them; and a listing written
// to a new file can be read back.
TEST_F(CompressionTest, UnpackWorksUnderAUmaskThatTakesTheOwnersBits)
{
    makeFolder(dir / "folder");
    const fs::path archive = dir / "archive.zip";
    ASSERT_EQ(0, std::system(("cd '" + (dir / "folder").string() + "' && zip -qrD '" + archive.string() +
                              "' .").c_str()));
    for (const mode_t umask : {0277, 0777}) {
        SCOPED_TRACE(umask);
        const fs::path target = dir / ("target-" + std::to_string(umask));
        const fs::path listing = dir / ("listing-" + std::to_string(umask));
        const int status = W4Test::runAsAnotherUser({dir.path(), processTemp()}, umask, [&] {
            return W4::Compression::unpack(archive, target) &&
                   readFile(target / "sub" / "inner.txt") == "inner text" &&
                   W4::Compression::listContent(archive, listing) &&
                   readFile(listing).find("sub/inner.txt") != std::string::npos;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_TRUE(isEmptyDirectory(processTemp()));
    }
}

TEST_F(CompressionTest, ListContentWritesTheUnzipListing)
{
    const fs::path archive = dir / "with blank.zip";
    ASSERT_TRUE(W4::Compression::pack(makeFolder(dir / "app"), archive));
    const fs::path listing = dir / "filelist.txt";
    writeFile(listing, std::string(10000, 'x'));

    ASSERT_TRUE(W4::Compression::listContent(archive, listing));
    const std::string expected = commandOutput("unzip -l " + W4::Platform::shellQuote(archive.string()));
    ASSERT_NE(std::string::npos, expected.find("app/sub/inner.txt"));
    EXPECT_EQ(expected, readFile(listing));
}

TEST_F(CompressionTest, ListingAMissingArchiveFailsButCreatesTheFile)
{
    const fs::path listing = dir / "filelist.txt";
    EXPECT_FALSE(W4::Compression::listContent(dir / "missing.zip", listing));
    EXPECT_TRUE(fs::is_regular_file(listing));
}

// The member table of a package, as unzip prints it and as the installer
// reads it.

#include "W4AutoUpdate.h"
#include "W4Compression.h"
#include "W4Platform.h"
#include "W4TestSupport.h"
#include "W4TestZip.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using W4::AutoUpdate::PackageMember;
using W4Test::readFile;
using W4Test::TempDir;

namespace {

// Feeds the text to readMemberTable as a stream; members receives the table that is read.
bool read(const std::string& text, std::vector<PackageMember>& members)
{
    std::istringstream in(text);
    return W4::AutoUpdate::readMemberTable(in, members);
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Replaces only the first occurrence; text comes back unchanged when from is absent.
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

} // namespace

// Each member as the central directory holds it, names blanks and all; the
// archive comment, whatever it says, is no part of the table.
TEST(MemberTable, ReadsTheCentralDirectoryAndNothingElse)
{
    TempDir dir;
    // Text shaped like listing lines and a member line, stored as the archive comment, which must
    // add no members.
    const std::string comment = "---------  ---------- -----   ----\n"
                                "        1  2024-01-01 00:00   x\n"
                                "---------                     -------\n"
                                "-rw-r--r--  3.0 unx        1 b- stor 20240101.000000 y\n";
    W4Test::writeZip(dir / "p.zip",
                     {{"lib/", "", 040755},
                      {" lead and trail ", "12345"},
                      {"lib/link", "../x", W4Test::linkMode()},
                      {"big.bin", std::string(4096, 'z'), 0100644, 0, true}},
                     comment);
    // listMembers writes unzip's member table of the package into the file "table".
    ASSERT_TRUE(W4::Compression::listMembers(dir / "p.zip", dir / "table"));
    const std::string table = readFile(dir / "table");

    std::vector<PackageMember> members;
    ASSERT_TRUE(read(table, members)) << table;
    ASSERT_EQ(4u, members.size()) << table;
    // Kinds are 'd' for a directory, '-' for a file and 'l' for a link, whose size is that of its
    // 4-byte target "../x"; blanks around a name are kept.
    const PackageMember expected[] = {
        {"lib/", 0, 'd'}, {" lead and trail ", 5, '-'}, {"lib/link", 4, 'l'}, {"big.bin", 4096, '-'}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i].name, members[i].name);
        EXPECT_EQ(expected[i].size, members[i].size);
        EXPECT_EQ(expected[i].kind, members[i].kind);
    }

    // Any text beyond or short of unzip's own table reads as no table at all.
    const std::string withComment = W4Test::commandOutput(
        "unzip -Z -T -z " + W4::Platform::shellQuote((dir / "p.zip").string()));
    ASSERT_NE(std::string::npos, withComment.find("1 b- stor 20240101.000000 y"));
    // Each text departs from the table in one detail: the entry count, an added line, a size that
    // is not a number, the file total, a cut trailer, or nothing at all.
    const std::string broken[] = {
        withComment,
        replaced(table, "number of entries: 4", "number of entries: 5"),
        replaced(table, "number of entries: 4", "number of entries: 3"),
        table + "-rw-r--r--  3.0 unx        1 b- stor 20240101.000000 y\n",
        replaced(table, " 4096 ", " 4096x "),
        replaced(table, "4 files, ", "5 files, "),
        table.substr(0, table.find("Zip file size")),
        "",
    };
    for (const std::string& text : broken) {
        // members starts non-empty, so the check below sees that a refused table leaves it empty.
        members.assign(1, PackageMember{"kept?", 1, '-'});
        EXPECT_FALSE(read(text, members)) << text;
        EXPECT_TRUE(members.empty()) << text;
    }
}

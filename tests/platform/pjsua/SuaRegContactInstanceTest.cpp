// The installation's instance (+sip.instance) kept in the user's data
// directory: made once, random, read back the same by every later start, one
// per engine; whatever else the file holds (nothing, junk, too much, a link
// to another file) is replaced by a new one, never followed or written
// through; a directory that is missing or cannot be written gives none.
#include "W4SuaRegContact.h"
#include "W4TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::regex Form("<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>");

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SuaRegContactInstance, IsMadeOnceAndKeptPerEngine) {
    W4Test::TempDir dir;
    const std::string first = w4sua_reg_contact_instance(dir.str(), "pjsip");
    EXPECT_TRUE(std::regex_match(first, Form)) << first;
    EXPECT_EQ(first, w4sua_reg_contact_instance(dir.str(), "pjsip"));
    EXPECT_EQ(first + "\n", contents(dir.str() + "/sip-instance-pjsip"));
    struct stat status {};
    ASSERT_EQ(0, ::stat((dir.str() + "/sip-instance-pjsip").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777u);
    const std::string other = w4sua_reg_contact_instance(dir.str(), "counterpath");
    EXPECT_TRUE(std::regex_match(other, Form)) << other;
    EXPECT_NE(first, other);
    // Another installation makes its own.
    W4Test::TempDir elsewhere;
    EXPECT_NE(first, w4sua_reg_contact_instance(elsewhere.str(), "pjsip"));
}

struct Kept {
    const char* name;
    std::string text;
};

void PrintTo(const Kept& kept, std::ostream* os) {
    *os << kept.name;
}

class SuaRegContactInstanceFile : public ::testing::TestWithParam<Kept> {};

TEST_P(SuaRegContactInstanceFile, NotAnInstanceIsReplaced) {
    W4Test::TempDir dir;
    const std::string path = dir.str() + "/sip-instance-pjsip";
    {
        std::ofstream out(path);
        out << GetParam().text;
    }
    const std::string made = w4sua_reg_contact_instance(dir.str(), "pjsip");
    EXPECT_TRUE(std::regex_match(made, Form)) << made;
    EXPECT_EQ(made + "\n", contents(path));
    EXPECT_EQ(made, w4sua_reg_contact_instance(dir.str(), "pjsip"));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SuaRegContactInstanceFile,
    ::testing::Values(Kept{"Empty", ""}, Kept{"CrlfOnly", "\r\n"}, Kept{"Junk", "hello\x01\xff"},
                      Kept{"NoBrackets", "urn:uuid:0b6d4f4e-3d1a-4c55-9a8e-2f3c4d5e6f70\n"},
                      Kept{"TooLong", std::string(100000, 'a')},
                      Kept{"NotHex", "<urn:uuid:0b6d4f4e-3d1a-4c55-9a8e-2f3c4d5e6fzz>\n"}),
    [](const ::testing::TestParamInfo<Kept>& info) { return std::string(info.param.name); });

TEST(SuaRegContactInstance, AValidOneIsReadAsItIs) {
    W4Test::TempDir dir;
    const std::string kept = "<urn:uuid:0b6d4f4e-3d1a-4c55-9a8e-2f3c4d5e6f70>";
    {
        std::ofstream out(dir.str() + "/sip-instance-pjsip");
        out << kept << "\r\n";
    }
    EXPECT_EQ(kept, w4sua_reg_contact_instance(dir.str(), "pjsip"));
}

TEST(SuaRegContactInstance, ALinkIsReplacedNotFollowed) {
    W4Test::TempDir dir;
    const std::string target = dir.str() + "/elsewhere";
    const std::string valid = "<urn:uuid:0b6d4f4e-3d1a-4c55-9a8e-2f3c4d5e6f70>\n";
    {
        std::ofstream out(target);
        out << valid;
    }
    const std::string path = dir.str() + "/sip-instance-pjsip";
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    const std::string made = w4sua_reg_contact_instance(dir.str(), "pjsip");
    EXPECT_TRUE(std::regex_match(made, Form)) << made;
    EXPECT_NE(valid, made + "\n");
    EXPECT_EQ(valid, contents(target));
    struct stat status {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST(SuaRegContactInstance, NoneWithoutAUsableDirectory) {
    W4Test::TempDir dir;
    EXPECT_EQ("", w4sua_reg_contact_instance(dir.str() + "/missing", "pjsip"));
    EXPECT_EQ("", w4sua_reg_contact_instance("", "pjsip"));
    EXPECT_EQ("", w4sua_reg_contact_instance(dir.str(), ""));
    EXPECT_EQ("", w4sua_reg_contact_instance(dir.str(), "../pjsip"));
    // Read-only (root writes anyway: only a plain user sees it refused).
    if (::geteuid() != 0) {
        ASSERT_EQ(0, ::chmod(dir.str().c_str(), 0500));
        EXPECT_EQ("", w4sua_reg_contact_instance(dir.str(), "pjsip"));
        ::chmod(dir.str().c_str(), 0700);
    }
    // Without a directory to keep it in, an account still gets a random one,
    // the same for the process, never pjsua's (made of the host name).
    pjsua_acc_config config;
    pj_bzero(&config, sizeof config);
    std::string text;
    EXPECT_FALSE(w4sua_reg_contact_set_instance(&config, dir.str() + "/missing", "pjsip", &text));
    EXPECT_TRUE(std::regex_match(text, Form)) << text;
    EXPECT_EQ(text, std::string(config.rfc5626_instance_id.ptr, size_t(config.rfc5626_instance_id.slen)));
    std::string again;
    EXPECT_FALSE(w4sua_reg_contact_set_instance(&config, dir.str() + "/missing", "pjsip", &again));
    EXPECT_EQ(text, again);
    EXPECT_TRUE(w4sua_reg_contact_set_instance(&config, dir.str(), "pjsip", &text));
    EXPECT_EQ(text, std::string(config.rfc5626_instance_id.ptr, size_t(config.rfc5626_instance_id.slen)));
}

// A FIFO in the file's place is never waited on (the phone's loop reads it),
// nor a directory taken for the file; a file or directory that another user
// could have written (a data directory under /tmp when HOME is not set) is
// not read: the instance is then not kept there.
TEST(SuaRegContactInstance, OnlyAPlainFileOfThisUsersAloneIsRead) {
    const std::string valid = "<urn:uuid:0b6d4f4e-3d1a-4c55-9a8e-2f3c4d5e6f70>\n";
    {
        W4Test::TempDir dir;
        const std::string path = dir.str() + "/sip-instance-pjsip";
        ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        const std::string made = w4sua_reg_contact_instance(dir.str(), "pjsip");
        EXPECT_TRUE(made.empty() || std::regex_match(made, Form)) << made;
    }
    {
        W4Test::TempDir dir;
        ASSERT_EQ(0, ::mkdir((dir.str() + "/sip-instance-pjsip").c_str(), 0700));
        EXPECT_EQ("", w4sua_reg_contact_instance(dir.str(), "pjsip"));
    }
    {
        W4Test::TempDir dir;
        const std::string path = dir.str() + "/sip-instance-pjsip";
        {
            std::ofstream out(path);
            out << valid;
        }
        ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
        EXPECT_NE(valid, w4sua_reg_contact_instance(dir.str(), "pjsip") + "\n");
    }
    {
        W4Test::TempDir dir;
        {
            std::ofstream out(dir.str() + "/sip-instance-pjsip");
            out << valid;
        }
        ASSERT_EQ(0, ::chmod(dir.str().c_str(), 0777));
        EXPECT_EQ("", w4sua_reg_contact_instance(dir.str(), "pjsip"));
        ::chmod(dir.str().c_str(), 0700);
    }
}

} // namespace

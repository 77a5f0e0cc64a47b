// A version directory checked against its "filelist.txt": the input is the
// file's content, in a fixed directory that holds a small file, an empty
// directory and a symbolic link, under a private bin directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "W4AutoUpdate.h"

namespace fs = boost::filesystem;

namespace {

fs::path g_version;

void removeBin() {
    boost::system::error_code ignored;
    fs::remove_all(g_version.parent_path(), ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path bin = fs::temp_directory_path() / fs::unique_path("w4-fuzz-bin-%%%%-%%%%-%%%%");
    g_version = bin / "1.2.3";
    fs::create_directories(g_version / "Contents" / "empty");
    std::ofstream(fs::path(g_version / "Contents" / "app.bin").string()) << "12345";
    fs::create_symlink("app.bin", g_version / "Contents" / "link");
    ::setenv("__W4_PRODUCT_BIN_DIR", bin.c_str(), 1);
    std::atexit(removeBin);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out((g_version / "filelist.txt").string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    W4::AutoUpdate::isValidApplication("1.2.3");
    return 0;
}

// The listing "unzip -l" writes for a package, as the version check reads it.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "W4AutoUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const W4::AutoUpdate::FileList list = W4::AutoUpdate::readFileList(in);
    for (const W4::AutoUpdate::FileEntry& entry : list)
        if (entry.name.empty())
            __builtin_trap(); // a member line always names its member
    return 0;
}

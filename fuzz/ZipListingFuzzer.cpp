// The listing "unzip -l" writes for a package, as the version check reads it,
// and the member table "unzip -Z -T" writes, as the installer reads it.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "W4AutoUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const W4::AutoUpdate::FileList list = W4::AutoUpdate::readFileList(in);
    for (const W4::AutoUpdate::FileEntry& entry : list)
        if (entry.name.empty())
            __builtin_trap(); // a member line always names its member

    std::istringstream table(text);
    std::vector<W4::AutoUpdate::PackageMember> members;
    const bool read = W4::AutoUpdate::readMemberTable(table, members);
    if (!read && !members.empty())
        __builtin_trap(); // a table that cannot be read gives no members
    for (const W4::AutoUpdate::PackageMember& member : members)
        if (member.name.empty())
            __builtin_trap();
    return 0;
}

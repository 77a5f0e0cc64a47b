#pragma once

#include <boost/filesystem/path.hpp>

namespace W4 {

// Writes certificates as one PEM bundle: a BEGIN/END block per certificate,
// base64 lines of at most 64 characters. The file is made anew, not through
// a link, and is the owner's to read and write whatever the umask: the
// service reads it back itself. Nothing is written when it cannot be made.
class CAList {
public:
    explicit CAList(const boost::filesystem::path& destination);
    ~CAList();
    CAList(const CAList&) = delete;
    CAList& operator=(const CAList&) = delete;
    void append(const char* der, unsigned int length);

private:
    int m_fd = -1;
};

} // namespace W4

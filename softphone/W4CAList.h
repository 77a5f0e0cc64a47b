#pragma once

#include <fstream>

#include <boost/filesystem/path.hpp>

namespace W4 {

// Writes certificates as one PEM bundle: a BEGIN/END block per certificate,
// base64 lines of at most 64 characters.
class CAList {
public:
    explicit CAList(const boost::filesystem::path& destination);
    void append(const char* der, unsigned int length);

private:
    std::ofstream m_out;
};

} // namespace W4

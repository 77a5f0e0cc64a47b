#include "W4CAList.h"

#include <vector>

#include "W4Log.h"

namespace W4 {

namespace {
const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

CAList::CAList(const boost::filesystem::path& destination)
    : m_out(destination.string(), std::ios::out | std::ios::trunc | std::ios::binary) {
    W4_TRACE_ENTRY("dst = " << destination);
}

void CAList::append(const char* der, unsigned int length) {
    if (!m_out.good())
        return;
    m_out << "-----BEGIN CERTIFICATE-----" << std::endl;
    const unsigned padding = (3 - length % 3) % 3;
    std::vector<unsigned char> bytes(der, der + length);
    bytes.resize(length + padding, 0);
    const size_t characters = (static_cast<size_t>(length) * 4 + 2) / 3;
    for (size_t i = 0; i < characters; ++i) {
        if (i > 0 && i % 64 == 0)
            m_out << '\n';
        const size_t bit = i * 6;
        const size_t byte = bit / 8;
        unsigned value = static_cast<unsigned>(bytes[byte]) << 8;
        if (byte + 1 < bytes.size())
            value |= bytes[byte + 1];
        m_out << Alphabet[(value >> (10 - bit % 8)) & 0x3f];
    }
    m_out << std::string(padding, '=') << std::endl;
    m_out << "-----END CERTIFICATE-----" << std::endl;
}

} // namespace W4

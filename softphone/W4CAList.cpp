/*
 * Writes DER certificates into one file as PEM. The constructor opens the file and gives it
 * owner-only permissions. Each append base64-encodes one certificate into its own BEGIN/END block
 * and writes all of it. A failure to open or to write closes the descriptor, and every later
 * append does nothing.
 */
#include "W4CAList.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "W4Log.h"

namespace W4 {

namespace {
const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

CAList::CAList(const boost::filesystem::path& destination)
    : m_fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    W4_TRACE_ENTRY("dst = " << destination);
    // The umask may have taken the owner's own read bit.
    if (m_fd >= 0 && ::fchmod(m_fd, 0600) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0)
        W4_LOG_ERROR("Unable to write the certificate list " << destination << ": " << std::strerror(errno));
}

CAList::~CAList() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void CAList::append(const char* der, unsigned int length) {
    if (m_fd < 0)
        return;
    std::string text = "-----BEGIN CERTIFICATE-----\n";
    // For example, 10 bytes give 2 padding characters, 14 base64 characters and 16 in all.
    const unsigned padding = (3 - length % 3) % 3;
    std::vector<unsigned char> bytes(der, der + length);
    bytes.resize(length + padding, 0);
    // This is length times 4 divided by 3, rounded up.
    const size_t characters = (static_cast<size_t>(length) * 4 + 2) / 3;
    for (size_t i = 0; i < characters; ++i) {
        if (i > 0 && i % 64 == 0)
            text += '\n';
        const size_t bit = i * 6;
        const size_t byte = bit / 8;
        unsigned value = static_cast<unsigned>(bytes[byte]) << 8;
        if (byte + 1 < bytes.size())
            value |= bytes[byte + 1];
        // With bit % 8 at 0, 6, 4 or 2, the shift is 10, 4, 6 or 8, which brings the six bits that
        // start at that bit down to the lowest place.
        text += Alphabet[(value >> (10 - bit % 8)) & 0x3f];
    }
    text += std::string(padding, '=') + "\n-----END CERTIFICATE-----\n";
    for (size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(m_fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is also taken as a failure, so the loop cannot spin forever.
        if (n <= 0) {
            // A bundle cut short is no bundle: nothing more goes in.
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        written += static_cast<size_t>(n);
    }
}

} // namespace W4

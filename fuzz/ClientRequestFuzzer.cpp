// The service's request road up to the object lookup: the input is what the
// client writes on the service's standard input (frames of a 4-byte length
// and a JSON text). It goes through a pipe on descriptor 0 into the
// service's own channel and request classes, as in the request loop. Every
// decoded text must also survive a round trip through the encoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <ios>
#include <sstream>
#include <string>
#include <unistd.h>

#include "W4Channel.h"
#include "W4Json.h"
#include "W4Request.h"
#include "W4Singleton.h"

namespace {

// Feeds the bytes to descriptor 0 through a pipe that ends after them. The
// pipe holds them all, so reads from it never block.
bool feedStandardInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    if (size > 65536) // more than a pipe holds by default
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fds[1], data + written, size - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    return written == size;
}

void checkRoundTrip(const std::string& text) {
    W4::VariantMap decoded;
    try {
        decoded = W4::Json::decode(text);
    } catch (...) {
        return;
    }
    const std::string encoded = W4::Json::encode(decoded);
    try {
        W4::Json::decode(encoded);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "encoded text does not decode: %s\n%s\n", e.what(), encoded.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The channel points descriptor 1 at /dev/null; libFuzzer reports on 2.
    W4::Util::Singleton<W4::Channel>::shared();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!feedStandardInput(data, size))
        return 0;
    for (;;) {
        W4::Request request;
        try {
            request.receive();
        } catch (const std::ios_base::failure&) {
            break; // the end of input ends the loop, as in the service
        } catch (...) {
            continue; // the service answers these with an error frame
        }
        std::ostringstream line;
        line << request;
        // The arguments leave again in answers that echo them.
        W4::Json::encode(W4::VariantMap{{"args", request.args()}});
        if (request.hostId().empty() || request.messageId().empty() || request.objectId().empty() ||
            request.attrName().empty())
            std::abort();
    }
    if (size >= 4)
        checkRoundTrip(std::string(reinterpret_cast<const char*>(data) + 4, size - 4));
    return 0;
}

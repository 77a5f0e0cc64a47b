#include "W4SuaPartyText.h"

#include <algorithm>
#include <vector>

namespace {

// A byte of the message prints to at most three ("#" in a user part to
// "%23"), and beyond that come the double quotes and angle brackets pjsip
// adds to a display name and an address given without them.
constexpr std::size_t Growth = 3;
constexpr std::size_t Slack = 16;

} // namespace

std::string w4sua_party_text(const pjsip_uri* uri, std::size_t bound) {
    if (!uri)
        return std::string();
    const std::size_t most = Growth * bound + Slack;
    std::vector<char> buffer;
    for (std::size_t size = std::min<std::size_t>(PJSIP_MAX_URL_SIZE, most);; size = std::min(size * 2, most)) {
        buffer.resize(size);
        const int printed = pjsip_uri_print(PJSIP_URI_IN_FROMTO_HDR, uri, buffer.data(), buffer.size());
        if (printed > 0)
            return std::string(buffer.data(), static_cast<std::size_t>(printed));
        if (size >= most)
            return std::string();
    }
}

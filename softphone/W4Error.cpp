/*
 * Builds the reply to a failed request once, at construction, and sends it over the process-wide
 * channel; send only reads the map, so it can be repeated.
 */
#include "W4Error.h"

#include "W4Channel.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

Error::Error(const std::string& messageId, const std::string& hostId, const std::string& details) {
    W4_TRACE_ENTRY("messageId = " << messageId << ", hostId = " << hostId << ", details = " << details);
    m_map["hostId"] = hostId;
    m_map["id"] = messageId;
    m_map["error"] = details.empty() ? std::string("Unknown application error") : details;
}

void Error::send() const {
    W4_TRACE_ENTRY("");
    Util::Singleton<Channel>::shared()->send(m_map);
}

} // namespace W4

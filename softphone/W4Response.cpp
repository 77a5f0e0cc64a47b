/*
 * Builds one request's answer as a map of host id, message id and result, and hands that map to
 * the shared Channel when send() is called.
 */
#include "W4Response.h"

#include "W4Channel.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

Response::Response(const std::string& messageId, const std::string& hostId, const Variant& result) {
    W4_TRACE_ENTRY("messageId = " << messageId << ", hostId = " << hostId);
    m_map["hostId"] = hostId;
    m_map["id"] = messageId;
    m_map["response"] = result;
}

void Response::send() const {
    W4_TRACE_ENTRY("");
    Util::Singleton<Channel>::shared()->send(m_map);
}

} // namespace W4

/*
 * Wraps an object's event under "event", keyed by its source's id, and sends it over the
 * process-wide channel; source must not be null.
 */
#include "W4Event.h"

#include "W4Channel.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

Event::Event(BaseAPIPtr source, const std::string& name, const VariantList& data) {
    W4_TRACE_ENTRY("source = " << source.get() << ", name = " << name);
    VariantMap event;
    event["objectId"] = source->id();
    event["name"] = name;
    event["data"] = data;
    m_map["event"] = event;
}

void Event::send() const {
    W4_TRACE_ENTRY("");
    Util::Singleton<Channel>::shared()->send(m_map);
}

} // namespace W4

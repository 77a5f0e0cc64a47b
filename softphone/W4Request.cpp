/*
 * Request reads one message from the Channel singleton, stamps its arrival time and checks its
 * fields in a fixed order. It throws std::runtime_error at the first failed check and sets m_valid
 * only after all checks pass. Fields read before a failure stay set, so callers should trust them
 * only when valid() is true.
 */
#include "W4Request.h"

#include <locale>
#include <stdexcept>

#include <boost/date_time/microsec_time_clock.hpp>

#include "W4Channel.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {

namespace {

// Compares the lengths first; then it lowers each character in the global locale, so "GET" equals
// "get".
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    const std::locale locale;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(a[i], locale) != std::tolower(b[i], locale))
            return false;
    return true;
}

std::string text(const VariantMap& map, const std::string& key) {
    // A field getFieldAs cannot give as text comes back empty, so it fails the same check as an
    // empty one.
    return Util::getFieldAs<std::string>(map, key).value_or(std::string());
}

} // namespace

Request::Request() {
    W4_TRACE_ENTRY("");
}

void Request::receive() {
    W4_TRACE_ENTRY("");
    const VariantMap message = Util::Singleton<Channel>::shared()->receive();
    // Taken before the checks, so a rejected message also has its arrival time.
    m_timestamp = boost::posix_time::microsec_clock::local_time();

    // Checks run in this order: id, request, hostId, objectId, attrName, verb. A message missing
    // both id and request raises "Missed messageId field".
    m_messageId = text(message, "id");
    if (m_messageId.empty())
        throw std::runtime_error("Missed messageId field");
    const boost::optional<VariantMap> request = Util::getFieldAs<VariantMap>(message, "request");
    if (!request)
        throw std::runtime_error("Missed request field");
    m_hostId = text(message, "hostId");
    if (m_hostId.empty())
        throw std::runtime_error("Missed hostId field");
    m_objectId = text(*request, "objectId");
    if (m_objectId.empty())
        throw std::runtime_error("Missed objectId field");
    m_attrName = text(*request, "attrName");
    if (m_attrName.empty())
        throw std::runtime_error("Missed attrName field");
    const boost::optional<std::string> verb = Util::getFieldAs<std::string>(*request, "verb");
    if (!verb)
        throw std::runtime_error("Missed verb field");
    // Any other verb, for example "put", raises "Unexpected verb: put".
    if (equalsIgnoringCase(*verb, "get"))
        m_verb = Get;
    else if (equalsIgnoringCase(*verb, "post"))
        m_verb = Post;
    else
        throw std::runtime_error("Unexpected verb: " + *verb);
    // "args" is optional; when it is absent, m_args keeps its earlier value.
    const auto args = request->find("args");
    if (args != request->end())
        m_args = args->second;
    m_valid = true;
}

bool Request::valid() const {
    W4_TRACE_ENTRY("m_valid = " << m_valid);
    return m_valid;
}

const std::string& Request::hostId() const {
    W4_TRACE_ENTRY("m_hostId = " << m_hostId);
    return m_hostId;
}

const std::string& Request::messageId() const {
    W4_TRACE_ENTRY("m_messageId = " << m_messageId);
    return m_messageId;
}

const std::string& Request::objectId() const {
    W4_TRACE_ENTRY("m_objectId = " << m_objectId);
    return m_objectId;
}

Request::Verb Request::verb() const {
    W4_TRACE_ENTRY("m_verb = " << m_verb);
    return m_verb;
}

const std::string& Request::attrName() const {
    W4_TRACE_ENTRY("m_attrName = " << m_attrName);
    return m_attrName;
}

const Variant& Request::args() const {
    W4_TRACE_ENTRY("");
    return m_args;
}

const boost::posix_time::ptime& Request::timestamp() const {
    return m_timestamp;
}

std::ostream& operator<<(std::ostream& stream, const Request& request) {
    stream << "{";
    // Prints only the fields of a valid request, for example
    // {hostId:h,messageId:1,objectId:o,verb:GET,attrName:state}; an invalid one prints "{}".
    if (request.m_valid)
        stream << "hostId:" << request.m_hostId << ",messageId:" << request.m_messageId
               << ",objectId:" << request.m_objectId << ",verb:" << (request.m_verb == Request::Get ? "GET" : "POST")
               << ",attrName:" << request.m_attrName;
    return stream << "}";
}

} // namespace W4

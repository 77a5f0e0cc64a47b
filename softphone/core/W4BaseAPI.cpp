#include "W4BaseAPI.h"

#include <mutex>
#include <string>
#include <typeinfo>

#include <boost/none.hpp>

#include "W4APIStorage.h"
#include "W4Log.h"
#include "W4Singleton.h"

namespace W4 {
namespace {

std::mutex& senderMutex() {
    static std::mutex mutex;
    return mutex;
}

BaseAPI::EventSender& eventSender() {
    static BaseAPI::EventSender sender;
    return sender;
}

// What the client sent, as the error names it: the JSON reader gives texts
// (numbers too), the literals true, false and null, and objects (lists too).
std::string sentArgument(const Variant& argument) {
    const std::type_info& type = argument.type();
    if (type == typeid(std::string))
        return "a text or number";
    if (type == typeid(bool))
        return "true or false";
    if (type == typeid(boost::none_t))
        return "null";
    if (type == typeid(VariantMap))
        return "an object or list";
    if (type == typeid(unsigned int) || type == typeid(unsigned long long))
        return "a number";
    return "a value of another kind";
}

// Whether a text has the form of a number (a JSON number arrives as its
// text). Only such a text, when short, is quoted back: any other text may be a
// password given in the wrong place, and the error reaches the log too; and a
// text with a NUL would cut the error short.
bool hasNumberForm(const std::string& text) {
    return text.find_first_not_of("0123456789+-.eE") == std::string::npos &&
           text.find_first_of("0123456789") != std::string::npos;
}

} // namespace

namespace Detail {

void refuseArgument(const std::string& method, const Variant& argument, const char* expected, bool quoteText) {
    std::string text = method + ": the argument \"args\" ";
    const std::string* sent = boost::any_cast<std::string>(&argument.any());
    if (argument.empty())
        text += std::string("is missing; it must be ") + expected;
    else if (sent && quoteText && hasNumberForm(*sent) && sent->size() <= 16)
        text += std::string("must be ") + expected + ", not \"" + *sent + "\"";
    else if (sent && quoteText && !hasNumberForm(*sent))
        text += std::string("must be ") + expected + ", not a text";
    else
        text += std::string("must be ") + expected + ", not " + sentArgument(argument);
    throw ArgumentError(text);
}

} // namespace Detail

BaseAPI::BaseAPI() {
    W4_TRACE_ENTRY();
}

BaseAPI::~BaseAPI() {
    W4_TRACE_ENTRY("m_id = " << m_id);
    deregisterSelf();
}

std::string BaseAPI::generateId() const {
    W4_TRACE_ENTRY();
    static unsigned int idCounter = 0;
    return apiType() + "-" + std::to_string(++idCounter);
}

const std::string& BaseAPI::id() const {
    W4_TRACE_ENTRY("m_id = " << m_id);
    return m_id;
}

void BaseAPI::registerSelf() {
    W4_TRACE_ENTRY();
    BaseAPIPtr self = shared_from_this();
    if (m_id.empty())
        m_id = generateId();
    Util::Singleton<APIStorage>::shared()->addObject(self);
}

void BaseAPI::deregisterSelf() {
    W4_TRACE_ENTRY();
    if (m_id.empty())
        return;
    const auto storage = Util::Singleton<APIStorage>::shared();
    // Leave the entry of another live object that holds the same id.
    const BaseAPIPtr registered = storage->getObject(m_id);
    if (!registered || registered.get() == this)
        storage->removeObject(m_id);
}

Variant BaseAPI::getProperty(const std::string& property) const {
    W4_TRACE_ENTRY("property = " << property);
    const auto it = m_properties.find(property);
    return it == m_properties.end() ? Variant() : it->second();
}

Variant BaseAPI::callMethod(const std::string& method, const Variant& argument) {
    W4_TRACE_ENTRY("method = " << method);
    const auto it = m_methods.find(method);
    return it == m_methods.end() ? Variant() : it->second(argument);
}

void BaseAPI::fireEvent(const std::string& name, const VariantList& data) {
    W4_TRACE_ENTRY("name = " << name);
    const BaseAPIPtr self = shared_from_this();
    EventSender sender;
    {
        std::lock_guard<std::mutex> lock(senderMutex());
        sender = eventSender();
    }
    if (sender)
        sender(self, name, data);
}

void BaseAPI::setEventSender(EventSender sender) {
    std::lock_guard<std::mutex> lock(senderMutex());
    eventSender() = std::move(sender);
}

} // namespace W4


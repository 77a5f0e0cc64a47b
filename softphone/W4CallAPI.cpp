/*
 * Exposes one call to the client as an object whose properties and methods, registered by name,
 * each forward to the call through onCall on the main event loop. The object holds the call only
 * weakly, so once its manager has let the call go, every read and action answers the type's
 * default instead of reaching it. create is the way to build one: it registers the object and then
 * its members before anyone can use it. fire_stateChanged sends the call's new state to the client
 * as a "stateChanged" event.
 */
#include "W4CallAPI.h"

#include "W4MainLoop.h"

namespace W4 {

namespace {

// Runs an operation of the call on the main event loop; a call that is gone
// answers the result type's default.
template <typename R, typename Operation>
R onCall(const boost::weak_ptr<Call>& weak, Operation operation) {
    // The weak pointer is locked inside the posted work, so whether the call still exists is
    // decided when the work runs on the loop, not when the client asked.
    return syncWork<R>([weak, operation]() -> R {
        if (CallPtr call = weak.lock())
            return operation(*call);
        // R() is an empty string for the text properties, 0 for duration, false for the actions
        // and a default-built JsError for error.
        return R();
    });
}

} // namespace

Call::API::API(const boost::shared_ptr<Call>& call) : m_call(call) {}

boost::shared_ptr<Call::API> Call::API::create(const boost::shared_ptr<Call>& call) {
    // The constructor is private, so objects are only made here and never used before they are
    // registered.
    boost::shared_ptr<API> api(new API(call));
    // The object is registered before its members are, and it leaves create only with both done.
    api->registerSelf();
    api->registerMethods();
    return api;
}

void Call::API::registerMethods() {
    registerProperty("caller", &API::caller);
    registerProperty("callee", &API::callee);
    registerProperty("direction", &API::direction);
    registerProperty("state", &API::state);
    registerProperty("error", &API::error);
    registerProperty("duration", &API::duration);
    registerMethod("accept", &API::accept);
    registerMethod("decline", &API::decline);
    registerMethod("forbid", &API::forbid);
    registerMethod("tryAnotherAccount", &API::tryAnotherAccount);
    registerMethod("hangup", &API::hangup);
    // The client calls this method "dtmf"; it is bound to sendDtmf.
    registerMethod("dtmf", &API::sendDtmf);
}

std::string Call::API::caller() const {
    return onCall<std::string>(m_call, [](Call& call) { return call.caller(); });
}

std::string Call::API::callee() const {
    return onCall<std::string>(m_call, [](Call& call) { return call.callee(); });
}

std::string Call::API::direction() const {
    return onCall<std::string>(m_call, [](Call& call) { return call.direction(); });
}

std::string Call::API::state() const {
    return onCall<std::string>(m_call, [](Call& call) { return call.state(); });
}

JsError Call::API::error() const {
    return onCall<JsError>(m_call, [](Call& call) { return call.error(); });
}

uint32_t Call::API::duration() const {
    return onCall<uint32_t>(m_call, [](Call& call) { return call.duration(); });
}

bool Call::API::accept() {
    return onCall<bool>(m_call, [](Call& call) { return call.accept(); });
}

bool Call::API::decline() {
    return onCall<bool>(m_call, [](Call& call) { return call.decline(); });
}

bool Call::API::forbid() {
    return onCall<bool>(m_call, [](Call& call) { return call.forbid(); });
}

bool Call::API::tryAnotherAccount() {
    return onCall<bool>(m_call, [](Call& call) { return call.tryAnotherAccount(); });
}

bool Call::API::hangup() {
    return onCall<bool>(m_call, [](Call& call) { return call.hangup(); });
}

bool Call::API::sendDtmf(const std::string& digits) {
    return onCall<bool>(m_call, [&digits](Call& call) { return call.sendDtmf(digits); });
}

void Call::API::fire_stateChanged(const std::string& state) {
    fireEvent("stateChanged", VariantList{Variant(state)});
}

} // namespace W4

#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "W4CallOptions.h"
#include "W4EntityBase.h"
#include "W4Status.h"
#include "W4Variant.h"

namespace W4 {

class CallManager;

// One SIP call as the client sees it: its options, its state and the Status
// of its last action. Client actions check the state and go to the engine
// through the call manager; the engine's reports move the state. Lives on the
// main event loop.
class Call : public EntityBase<Call> {
public:
    // The client-facing object, of type "call" (W4CallAPI.h).
    class API;

    enum State : uint32_t {
        Calling = 0,
        Ringing = 1,
        Accepting = 2,
        Accepted = 3,
        Finished = 4,
        Missed = 5,
        Failed = 6
    };

    // Incoming calls start "ringing", outgoing ones "calling".
    Call(const Options::Call& options, boost::shared_ptr<CallManager> manager);
    virtual ~Call();

    // The client-facing object, made on first use and kept.
    boost::shared_ptr<API> api();

    std::string caller() const;
    std::string callee() const;
    // "incoming" or "outcoming".
    std::string direction() const;
    std::string state() const;
    JsError error() const;
    uint32_t duration() const;
    const std::string& registrarAddress() const;
    const ContextId& contextId() const;
    // Calling, ringing, accepting or accepted.
    bool isActive() const;

    // Client actions: false when the state does not allow them; otherwise
    // whether the engine took the request.
    bool accept();
    bool reject(uint32_t reason);
    bool decline();
    bool forbid();
    bool tryAnotherAccount();
    bool hangup();
    bool sendDtmf(const std::string& digits);
    // The service ends the call by itself (it stops, or the client's
    // heartbeat lapsed): the engine refuses it while it is not accepted (and
    // not refused already) and hangs it up once it is, and the client hears
    // "finished" now, whatever the engine answers.
    void end();

    // The engine's reports, through the call manager. Declined and callee
    // not found end an active call ("finished", "failed") in any state.
    void onRinging();
    void onAccepted();
    void onDeclined();
    void onFinished();
    // Ended for a reason: the call's error says it.
    void onFinished(const Status& reason);
    // An outgoing call that never reached its callee: "failed", with the
    // reason as its error.
    void onUnsent(const Status& reason);
    void onCalleeNotFound();

    void setContext(const ContextId& contextId);

private:
    // Moves the call to "failed" when the status is a failure.
    bool checkResult(const Status& status);
    // Announces a change to the client; nothing leaves a final state.
    void setState(State newState);

    boost::shared_ptr<API> m_api;
    Options::Call m_options;
    State m_state;
    Status m_last_result;
    // The client refused the call (decline, forbid, tryAnotherAccount).
    bool m_refused = false;
    ContextId m_context_id;
    boost::shared_ptr<CallManager> m_manager;
};

typedef boost::shared_ptr<Call> CallPtr;

} // namespace W4

// The SDK's messages to the SIP agent, read from the socket and dispatched,
// and the agent's reports back to the SDK.
#include "W4CpSipAgent.h"
#include "W4CpSipAgentPrivate.h"
#include "W4SuaCallOperations.h"

namespace W4 {
namespace CpSdk {

using namespace Detail;

// The lock keeps messages from concurrent callers whole on the socket.
void SipAgent::report(const Wire::Message& message) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    Wire::send(m_fd, message);
}

// The ioqueue's completion for a read that was left pending; clearing the flag lets readMessages
// start the next read. A message that does not decode is dropped.
void SipAgent::onSocketRead(pj_ioqueue_key_t* key, pj_ioqueue_op_key_t*, pj_ssize_t bytes) {
    SipAgent* agent = static_cast<SipAgent*>(pj_ioqueue_get_user_data(key));
    agent->m_readPending = false;
    Wire::Message message;
    if (bytes <= 0)
        agent->m_socketEnded = true;
    else if (message.decode(agent->m_buffer.data(), static_cast<size_t>(bytes)))
        agent->m_inbox.push_back(std::move(message));
}

bool SipAgent::readMessages() {
    // Keeps reading until a read is left pending or the socket has ended, so exactly one read is
    // outstanding at a time.
    while (!m_readPending && !m_socketEnded) {
        pj_ssize_t length = static_cast<pj_ssize_t>(m_buffer.size());
        pj_ioqueue_op_key_init(&m_readOp, sizeof m_readOp);
        const pj_status_t status =
            pj_ioqueue_recv(m_key, &m_readOp, m_buffer.data(), &length, PJ_IOQUEUE_ALWAYS_ASYNC);
        if (status == PJ_EPENDING) {
            m_readPending = true;
            break;
        }
        Wire::Message message;
        // A failed read or zero bytes is taken as the SDK having closed the socket.
        if (status != PJ_SUCCESS || length <= 0)
            m_socketEnded = true;
        else if (message.decode(m_buffer.data(), static_cast<size_t>(length)))
            m_inbox.push_back(std::move(message));
    }
    // False once the socket has ended, whether it ended here or in onSocketRead.
    return !m_socketEnded;
}

// Returns false only for "quit"; unknown names are ignored and the loop goes on.
bool SipAgent::handle(const Wire::Message& m) {
    const std::string& name = m.name();
    if (name == "quit")
        return false;
    if (name == Wire::Ping) {
        // The SDK's liveness check.
        report(Wire::Message(Wire::Pong).add(m.text(0)));
        return true;
    }
    if (name == "enable")
        enable(m);
    else if (name == "disable")
        disable(m.number(0), m.flag(1));
    else if (name == "destroy")
        destroy(m.number(0));
    else if (name == "accept")
        accept(m.number(0));
    else if (name == "reject")
        reject(m.number(0), m.number(1));
    else if (name == "end")
        end(m.number(0));
    else if (name == "dtmf")
        dtmf(m.number(0), m.text(1));
    else if (name == "ringing")
        ringing(m.number(0));
    else if (name == "device") {
        (m.flag(0) ? m_captureDevice : m_playbackDevice) = m.text(1);
        // While sound is open the devices are reopened so the new selection takes effect;
        // otherwise only its mute and volume are applied.
        if (m_soundOpen)
            openDevices();
        else
            applyDeviceControls();
    } else if (name == "mute" || name == "volume") {
        (name == "mute" ? m_muted : m_volume)[m.flag(0) ? 1 : 0] =
            name == "mute" ? (m.flag(1) ? 1 : 0) : static_cast<int>(m.number(1));
        applyDeviceControls();
    } else if (name == "reporter")
        m_reporters[m.number(0)] = Reporter{m.number(1), m.number(2) ? m.number(2) : 1u, m.text(3)};
    else if (name == "codecs")
        codecs(m);
    else if (name == "reporter-stop")
        m_reporters.erase(m.number(0));
    else if (name == "vad")
        silenceSuppression(m.flag(0));
    else if (name == "echo")
        echoCancellation(m.flag(0));
    else if (name == "network-change")
        handleNetworkChange();
    return true;
}

void SipAgent::status(std::uint32_t handle, std::uint32_t value, std::uint32_t reason, std::uint32_t code,
                      const std::string& statusText) {
    report(Wire::Message("status").add(handle).add(value).add(reason).add(code).add(statusText));
}

void SipAgent::result(const std::string& operation, std::uint32_t conversation, pj_status_t status) {
    std::string why;
    if (status != PJ_SUCCESS) {
        char buffer[PJ_ERR_MSG_SIZE];
        // pjlib's text, or the shared layer's for the statuses of its own.
        const pj_str_t text = w4sua_call_dtmf_strerror(status, buffer, sizeof buffer);
        why.assign(text.ptr, static_cast<size_t>(text.slen));
    }
    report(Wire::Message(Wire::Result).add(operation).add(conversation).add(status == PJ_SUCCESS).add(why));
}

} // namespace CpSdk
} // namespace W4

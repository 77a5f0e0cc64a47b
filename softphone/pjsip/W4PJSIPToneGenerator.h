// Makes DTMF digits audible on the local sound device: a pjmedia tone
// generator in pjsua's conference bridge, connected to the sound device
// (slot 0) only, so the remote party never hears it.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <mutex>

namespace W4 {

class PJSIPToneGenerator {
public:
    // One fewer than the tone generator's own limit of 32 queued digits.
    static constexpr unsigned kMaxQueuedDigits = 31;

    PJSIPToneGenerator();
    ~PJSIPToneGenerator();
    PJSIPToneGenerator(const PJSIPToneGenerator&) = delete;
    PJSIPToneGenerator& operator=(const PJSIPToneGenerator&) = delete;

    // Queues the digits of a NUL-terminated text, 100 ms on and 200 ms off
    // each. At most kMaxQueuedDigits wait at any time: digits beyond that are
    // dropped. A text with a character that is no DTMF digit plays nothing.
    void play(const char* digits) const;

    bool valid() const { return m_valid; }
    pjsua_conf_port_id slot() const { return m_slot; }
    // Digits queued and not yet played out.
    unsigned queued() const;

private:
    bool m_valid = false;
    pj_pool_t* m_pool = nullptr;
    pjmedia_port* m_port = nullptr;
    pjsua_conf_port_id m_slot = PJSUA_INVALID_ID;
    mutable std::mutex m_mutex;
    mutable unsigned m_queued = 0;
};

// The two generators of a confirmed call: the digits this side sends, and the
// digits the remote party sends.
struct PJSIPToneGeneratorPair {
    PJSIPToneGenerator sent;
    PJSIPToneGenerator received;
};

} // namespace W4

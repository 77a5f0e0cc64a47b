/*
 * Plays DTMF digits as audible tones into pjsua's conference bridge through a pjmedia tone
 * generator port. The constructor builds the pool, the port and the bridge slot in that order and
 * connects the slot to slot 0, undoing each earlier step when a later one fails. The destructor
 * frees them only while pjsua is still initialised. play and queued share a mutex-guarded count of
 * digits handed to the generator, which is reset whenever the generator reports itself idle.
 */
#include "W4PJSIPToneGenerator.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "W4SuaAdvanceSoundPort.h"

namespace W4 {

namespace {

constexpr unsigned kClockRate = 8000;
constexpr unsigned kChannels = 1;
// 160 samples at 8000 Hz make one 20 ms frame.
constexpr unsigned kSamplesPerFrame = 160;
constexpr unsigned kBitsPerSample = 16;
constexpr short kOnMs = 100;
// Each digit takes 100 ms of tone and 200 ms of silence, 300 ms in all.
constexpr short kOffMs = 200;

// The engine's DTMF operation plays from the main event loop, and the last
// reference to a call's generators may go there too: pjlib wants to know
// every thread that calls it.
void registerThread()
{
    if (pj_thread_is_registered())
        return;
    // Thread-local, since pjlib keeps using the descriptor for as long as the thread stays
    // registered.
    thread_local pj_thread_desc desc;
    thread_local pj_thread_t* thread = nullptr;
    std::memset(desc, 0, sizeof desc);
    pj_thread_register("w4tonegen", desc, &thread);
}

bool pjsuaIsUp()
{
    pjsua_state state = pjsua_get_state();
    return state >= PJSUA_STATE_INIT && state <= PJSUA_STATE_RUNNING;
}

} // namespace

PJSIPToneGenerator::PJSIPToneGenerator()
{
    registerThread();
    m_valid = true;
    m_pool = pjsua_pool_create("ToneGenerator", 512, 512);
    if (!m_pool) {
        m_valid = false;
        return;
    }
    if (pjmedia_tonegen_create(m_pool, kClockRate, kChannels, kSamplesPerFrame, kBitsPerSample, 0, &m_port) !=
        PJ_SUCCESS) {
        m_port = nullptr;
        m_valid = false;
        return;
    }
    if (pjsua_conf_add_port(m_pool, m_port, &m_slot) != PJ_SUCCESS) {
        pjmedia_port_destroy(m_port);
        m_port = nullptr;
        m_slot = PJSUA_INVALID_ID;
        m_valid = false;
        return;
    }
    if (w4sua_advance_audio_conf_connect(m_slot, 0) != PJ_SUCCESS) {
        pjsua_conf_remove_port(m_slot);
        m_slot = PJSUA_INVALID_ID;
        pjmedia_port_destroy(m_port);
        m_port = nullptr;
        m_valid = false;
    }
}

PJSIPToneGenerator::~PJSIPToneGenerator()
{
    // With pjsua no longer initialised, nothing is removed or released.
    if (!pjsuaIsUp())
        return;
    registerThread();
    if (m_valid) {
        pjsua_conf_remove_port(m_slot);
        pjmedia_port_destroy(m_port);
    }
    if (m_pool)
        pj_pool_release(m_pool);
}

void PJSIPToneGenerator::play(const char* digits) const
{
    if (!m_valid || !digits || !pjsuaIsUp())
        return;
    registerThread();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The generator empties its queue once everything queued has played.
    if (!pjmedia_tonegen_is_busy(m_port))
        m_queued = 0;
    // Digits beyond the free room are dropped: with the count already at kMaxQueuedDigits, room is
    // 0 and play returns without queuing anything.
    const unsigned room = kMaxQueuedDigits - std::min(m_queued, kMaxQueuedDigits);
    const unsigned count = unsigned(std::min<std::size_t>(std::strlen(digits), room));
    if (count == 0)
        return;
    std::vector<pjmedia_tone_digit> tones(count);
    for (unsigned i = 0; i < count; ++i) {
        tones[i].digit = digits[i];
        tones[i].on_msec = kOnMs;
        tones[i].off_msec = kOffMs;
        // A volume of 0 asks pjmedia for its default volume.
        tones[i].volume = 0;
    }
    if (pjmedia_tonegen_play_digits(m_port, count, tones.data(), 0) == PJ_SUCCESS)
        m_queued += count;
}

unsigned PJSIPToneGenerator::queued() const
{
    if (!m_valid || !pjsuaIsUp())
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!pjmedia_tonegen_is_busy(m_port))
        m_queued = 0;
    return m_queued;
}

} // namespace W4

// The SIP agent's media: the calls' audio and the sound devices it opens,
// the devices' mute and volume, the codecs, silence suppression and echo
// cancellation.
#include "W4CpSipAgent.h"
#include "W4CpSipAgentPrivate.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <pjsua-lib/pjsua_internal.h>

#include "W4AudioSystem.h"
#include "W4CpSdkTypes.h"
#include "W4SuaAdvanceSoundPort.h"
#include "W4SuaCallOperations.h"

namespace W4 {
namespace CpSdk {

using namespace Detail;

namespace {

// The echo canceller's tail while it is on, as the pjsip engine's.
constexpr unsigned EchoTailMs = 200;

namespace AS = W4::AudioSystem;

// The helper's device of that name with channels in the scope, else the
// system's default of the direction.
AS::ObjectId deviceNamed(const std::string& name, bool capture) {
    const std::uint32_t scope = capture ? AS::Scope::Input : AS::Scope::Output;
    if (!name.empty()) {
        for (AS::ObjectId id : AS::deviceList()) {
            const AS::PropertyAddress streams = {AS::Property::StreamConfiguration, scope, AS::kMainElement};
            std::uint32_t streamSize = 0;
            if (name == AS::deviceName(id) && AS::getPropertySize(id, streams, &streamSize) == AS::kNoError &&
                streamSize > 0)
                return id;
        }
    }
    return AS::defaultDevice(capture);
}

} // namespace

void SipAgent::silenceSuppression(bool on) {
    // Streams take it when they are made.
    PJSUA_LOCK();
    pjsua_var.media_cfg.no_vad = on ? PJ_FALSE : PJ_TRUE;
    PJSUA_UNLOCK();
}

void SipAgent::echoCancellation(bool on) {
    m_echoTailMs = on ? EchoTailMs : 0;
    // A sound port opened later takes it from here; the open one changes now.
    PJSUA_LOCK();
    pjsua_var.media_cfg.ec_tail_len = m_echoTailMs;
    PJSUA_UNLOCK();
    if (m_soundOpen)
        w4sua_advance_audio_set_ec(m_echoTailMs, 0);
}

void SipAgent::codecs(const Wire::Message& m) {
    // The SDK's enabled codecs by name, highest priority first (the list's
    // order among equals); pjsua's codecs take priorities in that order, and
    // codecs the SDK does not list, has disabled or gave priority 0 are not
    // used, as pjmedia does with its own priority 0.
    struct Entry {
        std::string name;
        std::int32_t priority;
    };
    std::vector<Entry> enabled;
    for (size_t i = 0; i + 2 < m.size(); i += 3)
        if (m.flag(i + 1) && m.integer(i + 2) != 0)
            enabled.push_back(Entry{m.text(i), m.integer(i + 2)});
    std::stable_sort(enabled.begin(), enabled.end(),
                     [](const Entry& a, const Entry& b) { return a.priority > b.priority; });

    pjsua_codec_info infos[64];
    unsigned count = PJ_ARRAY_SIZE(infos);
    if (pjsua_enum_codecs(infos, &count) != PJ_SUCCESS)
        return;
    std::string order;
    for (unsigned i = 0; i < count; ++i) {
        const std::string id = text(infos[i].codec_id);
        const std::string name = id.substr(0, id.find('/'));
        unsigned rank = 0;
        while (rank < enabled.size() && pj_ansi_stricmp(enabled[rank].name.c_str(), name.c_str()) != 0)
            ++rank;
        // pjmedia keeps its highest priority for itself.
        const pj_uint8_t priority =
            rank < enabled.size() ? static_cast<pj_uint8_t>(PJMEDIA_CODEC_PRIO_HIGHEST - 1 - rank) : 0;
        pj_str_t codec = str(id);
        pjsua_codec_set_priority(&codec, priority);
        order += (order.empty() ? "" : ", ") + id + "=" + std::to_string(priority);
    }
    report(Wire::Message("log").add(static_cast<std::uint32_t>(LogInfo)).add(std::string("MEDIA_STACK"))
               .add("codec priorities: " + order));
}

void SipAgent::callMedia(const CallReport& r) {
    const std::uint32_t conversation = conversationOf(r.call);
    if (!conversation)
        return;
    // Every media update, also one that leaves the call without audio, tells
    // the SDK whether the session carries digits, and why not, before the
    // call's state and before its "media": the SDK refuses digits up front
    // with pjsua's own reason, as the pjsip engine does, and never hears of
    // them here only after it has taken them.
    // Judged here, pjsua having returned, on the call's session as it now
    // stands; a later update reports again. Only a verdict on the session
    // is a refusal: a call that could not be judged (busy past pjsua's
    // wait, or ended) leaves the SDK's last judgement, and digits it then
    // takes are judged again as they are sent (w4sua_call_dial_dtmf()).
    const pj_status_t dtmf = w4sua_call_dtmf_status(r.call, userData(conversation));
    if (dtmf == PJ_SUCCESS || w4sua_call_dtmf_verdict(dtmf)) {
        std::string refusal;
        if (dtmf != PJ_SUCCESS) {
            char buffer[PJ_ERR_MSG_SIZE];
            const pj_str_t why = w4sua_call_dtmf_strerror(dtmf, buffer, sizeof buffer);
            refusal.assign(why.ptr, static_cast<size_t>(why.slen));
        }
        report(Wire::Message("media-dtmf").add(conversation).add(refusal));
    } else if (dtmf != PJSIP_ESESSIONTERMINATED) {
        report(Wire::Message("log").add(static_cast<std::uint32_t>(LogWarning)).add(std::string("MEDIA_STACK"))
                   .add("call " + std::to_string(r.call) + ": its session's digits could not be judged (status " +
                        std::to_string(dtmf) + "); the last judgement stands"));
    }
    if (!r.mediaActive)
        return;
    m_calls[conversation].audio = true;
    // The system's default devices, or the selected ones, play and capture the call.
    updateSound();
    pjsua_conf_connect(0, r.conferenceSlot);
    pjsua_conf_connect(r.conferenceSlot, 0);
    report(Wire::Message("media").add(conversation).add(r.secure).add(std::int32_t(-1)).add(std::int32_t(-1))
               .add(std::int32_t(-1)));
}

void SipAgent::updateSound() {
    bool audio = false;
    for (const auto& entry : m_calls)
        audio = audio || entry.second.audio;
    if (audio == m_soundOpen)
        return;
    if (audio) {
        if (w4sua_advance_audio_configure() != PJ_SUCCESS) {
            report(Wire::Message("log").add(static_cast<std::uint32_t>(LogWarning)).add(std::string("SIP"))
                       .add(std::string("audio devices unavailable; calls have no sound")));
            return;
        }
        m_soundOpen = true;
        openDevices();
        // A newly opened port starts without a canceller.
        if (m_echoTailMs)
            w4sua_advance_audio_set_ec(m_echoTailMs, 0);
    } else {
        // Nothing is left to play or capture: the devices close and no clock ticks.
        w4sua_advance_audio_destroy();
        pjsua_set_no_snd_dev();
        m_soundOpen = false;
    }
}

void SipAgent::openDevices() {
    int capture = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    int playback = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    // The system's devices may have changed since the last call.
    if (w4sua_advance_audio_is_active())
        w4sua_advance_audio_set_no_snd_dev();
    pjmedia_aud_dev_refresh();
    pjmedia_aud_dev_info records[64];
    unsigned count = PJ_ARRAY_SIZE(records);
    if (w4sua_advance_audio_enum_aud_devs(records, &count) == PJ_SUCCESS) {
        for (unsigned i = 0; i < count; ++i) {
            if (records[i].input_count > 0 && !m_captureDevice.empty() && m_captureDevice == records[i].name &&
                capture == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV)
                capture = static_cast<int>(i);
            if (records[i].output_count > 0 && !m_playbackDevice.empty() && m_playbackDevice == records[i].name &&
                playback == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV)
                playback = static_cast<int>(i);
        }
    }
    w4sua_advance_audio_set_snd_dev(capture, playback);
    applyDeviceControls();
}

void SipAgent::applyDeviceControls() {
    for (int i = 0; i < 2; ++i) {
        const bool capture = i == 1;
        const AS::ObjectId device = deviceNamed(capture ? m_captureDevice : m_playbackDevice, capture);
        if (device == AS::kUnknownObject)
            continue;
        const std::uint32_t scope = capture ? AS::Scope::Input : AS::Scope::Output;
        if (m_muted[i] >= 0) {
            const std::uint32_t value = static_cast<std::uint32_t>(m_muted[i]);
            const AS::PropertyAddress address = {AS::Property::Mute, scope, AS::kMainElement};
            AS::setProperty(device, address, sizeof value, &value);
        }
        if (m_volume[i] >= 0) {
            const float value = static_cast<float>(m_volume[i]) / 100.0f;
            const AS::PropertyAddress address = {AS::Property::VolumeScalar, scope, AS::kMainElement};
            AS::setProperty(device, address, sizeof value, &value);
        }
    }
}

} // namespace CpSdk
} // namespace W4

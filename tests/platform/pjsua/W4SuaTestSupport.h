// pjsua for the extension layer's tests: started with the audio device
// extension and the media-transport hook installed, a UDP SIP transport on
// loopback, and pjsua's log lines kept for inspection.
#pragma once

#include <W4SuaAdvanceSoundPort.h>
#include <W4SuaAudioDevExt.h>
#include <W4SuaMediaTransport.h>
#include <W4SuaNetPortProbe.h>
#include <W4SuaPool.h>
#include <W4SuaAudioTeardown.h>

#include "W4ToneAnalysis.h"

#include <pjsua-lib/pjsua.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace W4Test {

// Collects pjsua's log lines for the whole test process behind one function-local static instance,
// so lines from every Pjsua instance pile up in one list until clear() is called.
class PjsuaLog {
public:
    static PjsuaLog& shared()
    {
        static PjsuaLog log;
        return log;
    }
    // Static with pjsua's log-callback signature so it can go into logging.cb; the level argument
    // is ignored, each call stores one entry of exactly length bytes, and a negative length stores
    // an empty line.
    static void writer(int, const char* text, int length)
    {
        std::lock_guard<std::mutex> lock(shared().m_mutex);
        shared().m_lines.emplace_back(text, std::size_t(length > 0 ? length : 0));
    }
    // True when any single stored line holds text as a substring; an empty text matches as soon as
    // any line is stored.
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Both substrings must appear in the same stored line, in any order, so a sender found on one
    // line and a text found on another do not match.
    bool contains(const std::string& sender, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines)
            if (line.find(sender) != std::string::npos && line.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Defaults give the extension layer's full setup: the audio device extension, the advance sound
// port and a 16000 Hz conference clock.
struct PjsuaOptions {
    // When set, the constructor initialises the audio device extension between pjsua_create and
    // pjsua_init.
    bool audioExtension = true;
    // Chooses between w4sua_advance_audio_configure and pjsua's null sound device after
    // pjsua_start.
    bool advancePort = true;
    unsigned clockRate = 16000;
    unsigned sndClockRate = 0;
    unsigned ecTailMs = 0;
    // Whether the destructor takes the layer down before pjsua_destroy.
    bool teardown = true;
};

// Starts pjsua in the test's process; stops it in the destructor.
class Pjsua {
public:
    // Each step is checked with EXPECT rather than ASSERT, so a failing step marks the test failed
    // while the later steps still run.
    explicit Pjsua(const PjsuaOptions& options = PjsuaOptions()) : m_options(options)
    {
        EXPECT_EQ(PJ_SUCCESS, pjsua_create());
        if (options.audioExtension) {
            // Placed after pjsua_create and before pjsua_init, which is where the extension has to
            // be set up.
            EXPECT_EQ(PJ_SUCCESS, w4sua_audio_dev_ext_init());
        }
        pjsua_config config;
        pjsua_config_default(&config);
        config.max_calls = 8;
        // Installs the extension layer's media-transport hook in the config's callback slot before
        // pjsua_init reads the config.
        w4sua_media_transport_init(&config.cb.on_create_media_transport);
        config.cb.on_incoming_call = &onIncomingCall;
        pjsua_logging_config logging;
        pjsua_logging_config_default(&logging);
        // Level 5 for both outputs, so the detailed lines that tests look for in PjsuaLog are
        // passed to the writer.
        logging.level = 5;
        logging.console_level = 5;
        logging.cb = &PjsuaLog::writer;
        pjsua_media_config media;
        pjsua_media_config_default(&media);
        media.clock_rate = options.clockRate;
        media.snd_clock_rate = options.sndClockRate;
        media.no_vad = PJ_TRUE;
        media.ec_tail_len = options.ecTailMs;
        EXPECT_EQ(PJ_SUCCESS, pjsua_init(&config, &logging, &media));
        pjsua_transport_config transport;
        pjsua_transport_config_default(&transport);
        transport.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        // Port 0 lets the system pick a free port; the real port is read back from the transport
        // info into m_sipPort, and account ids and call URIs are built from it.
        transport.port = 0;
        EXPECT_EQ(PJ_SUCCESS, pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, &m_transport));
        pjsua_transport_info info;
        pjsua_transport_get_info(m_transport, &info);
        m_sipPort = pj_sockaddr_get_port(&info.local_addr);
        EXPECT_EQ(PJ_SUCCESS, pjsua_start());
        // The sound device is chosen only after pjsua_start has run.
        if (options.advancePort) {
            EXPECT_EQ(PJ_SUCCESS, w4sua_advance_audio_configure());
        } else {
            EXPECT_EQ(PJ_SUCCESS, pjsua_set_null_snd_dev());
        }
    }

    ~Pjsua()
    {
        // The layer is taken down before pjsua_destroy; with teardown off, only pjsua_destroy
        // runs.
        if (m_options.teardown) {
            EXPECT_EQ(PJ_SUCCESS, w4sua_audio_teardown());
        }
        pjsua_destroy();
    }

    unsigned sipPort() const { return m_sipPort; }
    pjsua_transport_id transport() const { return m_transport; }

    // A local account (no registration) answering its calls with 200.
    pjsua_acc_id addAccount(unsigned rtpPort, unsigned rtpRange, pjmedia_srtp_use srtp = PJMEDIA_SRTP_DISABLED)
    {
        pjsua_acc_config cfg;
        pjsua_acc_config_default(&cfg);
        // pj_str only points into id's buffer, so id has to outlive the pjsua_acc_add call below.
        std::string id = "sip:tester@127.0.0.1:" + std::to_string(m_sipPort);
        cfg.id = pj_str(const_cast<char*>(id.c_str()));
        cfg.register_on_acc_add = PJ_FALSE;
        cfg.rtp_cfg.port = rtpPort;
        cfg.rtp_cfg.port_range = rtpRange;
        cfg.rtp_cfg.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        cfg.use_srtp = srtp;
        // 0 lets SRTP be offered although the signalling runs over the plain UDP transport.
        cfg.srtp_secure_signaling = 0;
        cfg.transport_id = m_transport;
        pjsua_acc_id acc = PJSUA_INVALID_ID;
        EXPECT_EQ(PJ_SUCCESS, pjsua_acc_add(&cfg, PJ_TRUE, &acc));
        return acc;
    }

    // Calls the account itself over loopback; both legs end up confirmed.
    pjsua_call_id callSelf(pjsua_acc_id acc)
    {
        // The user part "self" differs from the account's "tester"; onIncomingCall answers
        // whatever arrives, so the process plays both caller and callee.
        std::string uri = "sip:self@127.0.0.1:" + std::to_string(m_sipPort);
        pj_str_t target = pj_str(const_cast<char*>(uri.c_str()));
        pjsua_call_id call = PJSUA_INVALID_ID;
        EXPECT_EQ(PJ_SUCCESS, pjsua_call_make_call(acc, &target, nullptr, nullptr, nullptr, &call));
        // Fails the expectation if both legs never reach a confirmed state with active media; the
        // call id is returned either way.
        EXPECT_TRUE(waitUntil([&] {
            pjsua_call_info info;
            return pjsua_call_get_info(call, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED &&
                   info.media_status == PJSUA_CALL_MEDIA_ACTIVE;
        }));
        return call;
    }

    static void hangupAll()
    {
        pjsua_call_hangup_all();
        // Waits until pjsua counts no calls, but the outcome of the wait is not checked.
        waitUntil([] { return pjsua_call_get_count() == 0; });
    }

private:
    // Answers every incoming call with 200 at once, whichever account it is addressed to.
    static void onIncomingCall(pjsua_acc_id, pjsua_call_id call, pjsip_rx_data*)
    {
        pjsua_call_answer(call, 200, nullptr, nullptr);
    }

    PjsuaOptions m_options;
    // -1 until pjsua_transport_create fills it in the constructor.
    pjsua_transport_id m_transport = -1;
    unsigned m_sipPort = 0;
};

} // namespace W4Test

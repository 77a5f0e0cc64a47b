#include "W4SuaSettings.h"

#include "W4SuaAdmissionRule.h"
#include "W4SuaAudioDevExt.h"
#include "W4SuaRegContact.h"
#include "W4SuaMaxCalls.h"
#include "W4SuaMediaTransport.h"
#include "W4SuaRemoteRequests.h"
#include "W4SuaResolver.h"
#include "W4SuaResolverSetup.h"

void w4sua_settings_default(pjsua_config* config, pjsua_logging_config* logging, pjsua_media_config* media,
                            unsigned max_calls)
{
    pjsua_config_default(config);
    config->max_calls = w4sua_max_calls(max_calls);
    config->stun_ignore_failure = PJ_TRUE;
    config->nat_type_in_sdp = 1;
    config->require_100rel = PJSUA_100REL_NOT_USED;
    config->use_srtp = PJMEDIA_SRTP_OPTIONAL;
    // pjsua's module for message-summary NOTIFYs that no subscription asked
    // for would answer them 200.
    config->enable_unsolicited_mwi = PJ_FALSE;
    // No worker thread: the engine polls pjsua itself.
    config->thread_cnt = 0;
    // A call's RTP and RTCP stay in its account's port range: pjsua alone
    // would bind the pair after the range's last port, or past it.
    w4sua_media_transport_init(&config->cb.on_create_media_transport);
    // No transfer, replacement, redirection or subscription pjsua would
    // carry out by itself.
    w4sua_remote_requests_refuse(config);

    pjsua_logging_config_default(logging);

    pjsua_media_config_default(media);
    media->snd_clock_rate = 16000;
    media->audio_frame_ptime = 20;
    media->ptime = 20;
    media->no_vad = 0;
    media->snd_rec_latency = 100;
    media->jb_init = media->jb_min_pre = media->jb_max_pre = media->jb_max = -1;
    media->snd_auto_close_time = -1;
    // No echo canceller until the client asks for one.
    media->ec_tail_len = 0;
    // RTP shares the SIP sockets' ioqueue, which the engine's thread polls.
    media->has_ioqueue = PJ_FALSE;
    media->thread_cnt = 0;
}

pj_status_t w4sua_settings_init(const pjsua_config* config, const pjsua_logging_config* logging,
                                const pjsua_media_config* media)
{
    w4sua_audio_dev_ext_init();
    // T4 is 0, as over TCP: a transaction over UDP that has its final answer
    // (or, for an INVITE answered with a failure, its ACK) ends at once.
    // With pjsip's 5 s it would linger only to absorb copies of that
    // message, which are dropped as unmatched all the same, and hold its
    // dialog meanwhile: a call's BYE would keep the call's dialog, session
    // and media state, some 30 kB, for those 5 s, tens of MB for calls made
    // in a row. pjsua_init reads it into the transaction layer.
    pjsip_cfg()->tsx.t4 = 0;
    return pjsua_init(config, logging, media);
}

pj_status_t w4sua_settings_install(pjsip_endpoint* endpoint, unsigned flags, w4sua_settings_step* failed)
{
    w4sua_settings_step step = W4SUA_SETTINGS_RESOLVER;
    // pjsua has no nameserver, so pjsip would look host names up on the
    // thread that sends, for as long as the system's resolver takes: they are
    // looked up on threads of their own instead. First, so that no transport
    // or request meets pjsip's stock lookup.
    pj_status_t status = (flags & W4SUA_SETTINGS_SERVER_IDENTITY_LOG) ? W4::SuaResolverSetup::install(endpoint)
                                                                      : W4::SuaResolver::install(endpoint);
    if (status == PJ_SUCCESS) {
        // Ahead of pjsua's modules: who may ring the phone, and no request
        // outside a dialog that pjsua would act on by itself.
        step = W4SUA_SETTINGS_ADMISSION_RULE;
        status = w4sua_admission_rule_register(endpoint);
    }
    if (status == PJ_SUCCESS) {
        // The Contact: a message names the connection it leaves over, and a
        // REGISTER removes exactly what the registrar last accepted.
        step = W4SUA_SETTINGS_REG_CONTACT;
        status = w4sua_reg_contact_register(endpoint);
    }
    if (failed)
        *failed = status == PJ_SUCCESS ? W4SUA_SETTINGS_NONE : step;
    return status;
}

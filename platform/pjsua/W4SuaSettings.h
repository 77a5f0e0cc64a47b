// How both engines bring pjsua up: the settings they share and the modules
// and hooks they install on pjsua's endpoint, in the same order.
//
//   pjsua_create();
//   w4sua_settings_default(&config, &logging, &media, max_calls);
//   ... the engine's own settings and callbacks ...
//   w4sua_settings_init(&config, &logging, &media);
//   w4sua_settings_install(pjsua_get_pjsip_endpt(), flags, &step);
//   ... the engine's sound device, pjsua_start() ...
//
// The shared settings: pjsua runs no thread of its own (each engine polls it
// on a thread of its own, SIP and media alike), a failing STUN server stops
// nothing, the NAT type goes into the SDP, no reliable provisional answers,
// SRTP optional unless the account says otherwise, no message-summary NOTIFY
// that no subscription asked for is taken, a call's RTP stays in its
// account's port range (the media-transport hook, W4SuaMediaTransport.h), no
// transfer, replacement, redirection or subscription of a remote party is
// carried out (W4SuaRemoteRequests.h), and an answered transaction over UDP
// ends at once (T4 = 0); the sound device runs at 16 kHz with 20 ms frames,
// never closes for being idle, captures with 100 ms of latency, opens with
// no echo canceller until one is asked for, calls use 20 ms packets with
// silence suppression on and the jitter buffer at the codec's defaults.
#pragma once

#include <pjsua-lib/pjsua.h>

// Fills the three configurations with pjsua's defaults and then the shared
// settings, with max_calls call slots (w4sua_max_calls()). The engine sets
// its own (callbacks, log levels and the rest) after this.
void w4sua_settings_default(pjsua_config* config, pjsua_logging_config* logging, pjsua_media_config* media,
                            unsigned max_calls);

// Puts the audio device extension's factory in place (w4sua_audio_dev_ext_init),
// sets pjsip's T4 to 0 (process-wide), then pjsua_init() with the
// configurations; its status.
pj_status_t w4sua_settings_init(const pjsua_config* config, const pjsua_logging_config* logging,
                                const pjsua_media_config* media);

// Also installs the log of the TLS server identity check (W4SuaServerIdentity.h).
#define W4SUA_SETTINGS_SERVER_IDENTITY_LOG 1u

// What w4sua_settings_install() could not install.
typedef enum w4sua_settings_step {
    W4SUA_SETTINGS_NONE = 0,
    W4SUA_SETTINGS_RESOLVER,       // the resolution of SIP targets (and the identity log)
    W4SUA_SETTINGS_ADMISSION_RULE, // W4SuaAdmissionRule.h
    W4SUA_SETTINGS_REG_CONTACT,    // W4SuaRegContact.h
} w4sua_settings_step;

// Installs on pjsua's endpoint, after pjsua_init and before the first
// transport, account or pjsua_start, in this order: the resolution of SIP
// targets (W4SuaResolver.h; with the identity log when flags ask for it),
// the admission rule and the Contact of messages and registrations
// (W4SuaRegContact.h). Stops at the first that
// fails and returns its status, *failed (when given) naming it; what was
// installed stays until pjsua_destroy destroys the endpoint.
pj_status_t w4sua_settings_install(pjsip_endpoint* endpoint, unsigned flags, w4sua_settings_step* failed);

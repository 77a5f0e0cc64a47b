// The advance sound port: a master port with its own clock drives pjsua's
// conference bridge, and the sound device is joined to it through a mono
// splitter/combiner and its reverse channel, so the bridge keeps running
// while devices are switched or closed; while no device is open a null clock
// of the layer's own drives it. On request either clock runs only while
// the bridge has a connection to carry. Until configured, the operations forward to pjsua's own
// sound-device functions.
#pragma once

#include <pjsua-lib/pjsua.h>

struct w4sua_advance_snd_port {
    pjmedia_master_port* master_port;
    pjmedia_port* splitcomb;
    pjmedia_port* rev_port;
    pjmedia_port* null_port;
    pjmedia_snd_port* snd_port;
};

pj_status_t w4sua_advance_audio_configure(void);
bool w4sua_advance_audio_is_configure(void);
bool w4sua_advance_audio_is_active(void);
pj_status_t w4sua_advance_audio_set_snd_dev(int capture_dev, int playback_dev);
pj_status_t w4sua_advance_audio_get_snd_dev(int* capture_dev, int* playback_dev);
// Closes the sound device. Configured, the bridge keeps its clock (a null
// clock of the layer's own), so the master port returned must not be driven
// by the caller.
pjmedia_port* w4sua_advance_audio_set_no_snd_dev(void);
pj_status_t w4sua_advance_audio_set_setting(pjmedia_aud_dev_cap cap, const void* value);
pj_status_t w4sua_advance_audio_get_setting(pjmedia_aud_dev_cap cap, void* value);
// Switches the echo canceller of the open sound port (tail 0: off). The
// sound stream is held still around the change.
pj_status_t w4sua_advance_audio_set_ec(unsigned tail_ms, unsigned options);
// Whether the echo canceller of the open sound port runs: its tail in ms, 0
// when off. Under the pjsua lock, so it never reads a canceller being
// replaced. PJMEDIA_EAUD_NOTREADY (tail 0) without an open sound port.
pj_status_t w4sua_advance_audio_get_ec_tail(unsigned* tail_ms);
pj_status_t w4sua_advance_audio_enum_aud_devs(pjmedia_aud_dev_info info[], unsigned* count);
pj_status_t w4sua_advance_audio_destroy(void);
// With enabled, the bridge's clock runs only while the bridge carries a
// connection: with nothing connected the null clock stops ticking at once
// and an open device's clock (master port and sound stream; the device
// stays open) within a second, so an idle phone has no clock. Only
// w4sua_advance_audio_conf_connect starts them again, so an application
// that enables it makes every connection through it. Off by default: the
// clocks always run, whatever connects to the bridge. Any thread.
void w4sua_advance_audio_stop_clocks_while_idle(bool enabled);
// pjsua_conf_connect, then starts the bridge's clock for the connection
// when it was stopped for being idle (the null clock when no device is
// open, else the device's). Any thread; takes no lock beyond
// pjsua_conf_connect's.
pj_status_t w4sua_advance_audio_conf_connect(pjsua_conf_port_id source, pjsua_conf_port_id sink);

// The port object; callers hold the pjsua lock.
pj_status_t w4sua_adv_snd_port_create(pj_pool_t* pool, const pjmedia_snd_port_param* param,
                                      w4sua_advance_snd_port** p_port);
pj_status_t w4sua_adv_snd_port_connect(w4sua_advance_snd_port* port, pjmedia_port* downstream);
pj_status_t w4sua_adv_snd_port_disconnect(w4sua_advance_snd_port* port);
pj_status_t w4sua_adv_snd_port_destroy(w4sua_advance_snd_port* port);
pjmedia_aud_stream* w4sua_adv_snd_port_get_snd_stream(w4sua_advance_snd_port* port);
pj_status_t w4sua_adv_snd_port_set_ec(w4sua_advance_snd_port* port, pj_pool_t* pool, unsigned tail_ms,
                                      unsigned options);
pj_status_t w4sua_adv_snd_port_get_ec_tail(w4sua_advance_snd_port* port, unsigned* tail_ms);

// For inspection: the current port and the conference resample port in
// use, or none.
w4sua_advance_snd_port* w4sua_advance_audio_port(void);
pjmedia_port* w4sua_advance_audio_resample_port(void);
// Whether a clock drives the bridge: the null clock ticks, or the open
// device's clock runs (rather than waits for a connection).
bool w4sua_advance_audio_clock_running(void);

// The one way down for the extension layer before pjsua_destroy: the
// advance audio is destroyed (its clock stops and the bridge's master port
// is released), then the audio device extension shuts down (its device
// factory leaves pjmedia and its listeners leave the audio system). pjsua
// itself is left for the caller to destroy.
//
// Safe when nothing was configured and when called again. Call it on every
// path to pjsua_destroy, the start-up failure paths included, from a thread
// known to pjlib, before pjsua_destroy starts.
#pragma once

#include <pjsua-lib/pjsua.h>

// PJ_SUCCESS, or the first failure (PJ_EBUG when the pjsua lock was refused).
pj_status_t w4sua_audio_teardown(void);

#pragma once

// The extension layer's teardown before pjsua_destroy: the advance sound
// port, then the audio device extension.
#if __has_include(<W4SuaTeardown.h>)
#include <W4SuaTeardown.h>
#else
#include <W4SuaAdvanceSoundPort.h>
#include <W4SuaAudioDevExt.h>

inline pj_status_t w4sua_teardown(void) {
    const pj_status_t audio = w4sua_advance_audio_destroy();
    const pj_status_t extension = w4sua_aud_dev_ext_shutdown();
    return audio != PJ_SUCCESS ? audio : extension;
}
#endif

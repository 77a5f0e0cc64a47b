#include "W4SuaAudioTeardown.h"

#include "W4SuaAdvanceSoundPort.h"
#include "W4SuaAudioDevExt.h"
#include "W4SuaLog.h"

#define THIS_SENDER "w4suadown"

pj_status_t w4sua_audio_teardown(void)
{
    // Without pjsua the layer holds nothing: the parts dropped their state
    // when the instance they were set up for went away.
    if (pjsua_get_state() == PJSUA_STATE_NULL)
        return PJ_SUCCESS;
    pj_status_t audio = w4sua_advance_audio_destroy();
    if (audio != PJ_SUCCESS)
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Advance audio destroy failed:%d", audio);
    pj_status_t extension = w4sua_audio_dev_ext_shutdown();
    if (extension != PJ_SUCCESS && extension != PJ_EIGNORED)
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Audio device extension shutdown failed:%d", extension);
    if (audio != PJ_SUCCESS)
        return audio;
    return extension == PJ_EIGNORED ? PJ_SUCCESS : extension;
}

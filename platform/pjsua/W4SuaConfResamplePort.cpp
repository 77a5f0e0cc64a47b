/*
 * Puts a port at another clock rate in front of a downstream port by wrapping pjmedia's resample
 * port. Frames in both directions go through the inner resample port, except that a put frame of
 * type NONE skips it and reaches the downstream as a zeroed audio frame sized for the downstream's
 * own format. The creator builds the inner port first, then the silence buffer from the
 * downstream's format, then the outer port's info at the given clock rate.
 */
#include "W4SuaConfResamplePort.h"

#include "W4SuaLog.h"

#define THIS_SENDER "w4ResPrt"

namespace {

struct conf_resample_port {
    pjmedia_port base;
    pjmedia_port* inner_port;
    pjmedia_port* dn_port;
    pj_uint8_t* silence_buf;
    unsigned silence_size;
};

pj_status_t resample_get_frame(pjmedia_port* this_port, pjmedia_frame* frame)
{
    conf_resample_port* port = reinterpret_cast<conf_resample_port*>(this_port);
    return pjmedia_port_get_frame(port->inner_port, frame);
}

pj_status_t resample_put_frame(pjmedia_port* this_port, pjmedia_frame* frame)
{
    conf_resample_port* port = reinterpret_cast<conf_resample_port*>(this_port);
    // Silence needs no resampling, so a NONE frame goes straight to the downstream at its own
    // rate, keeping the caller's timestamp.
    if (frame->type != PJMEDIA_FRAME_TYPE_NONE)
        return pjmedia_port_put_frame(port->inner_port, frame);
    pjmedia_frame silence;
    pj_bzero(&silence, sizeof(silence));
    silence.type = PJMEDIA_FRAME_TYPE_AUDIO;
    silence.buf = port->silence_buf;
    silence.size = port->silence_size;
    silence.timestamp = frame->timestamp;
    return pjmedia_port_put_frame(port->dn_port, &silence);
}

pj_status_t resample_destroy(pjmedia_port* this_port)
{
    conf_resample_port* port = reinterpret_cast<conf_resample_port*>(this_port);
    // Cleared so that a second destroy does nothing; the downstream's fate follows the options the
    // inner port was made with.
    if (port->inner_port) {
        pjmedia_port_destroy(port->inner_port);
        port->inner_port = NULL;
    }
    return PJ_SUCCESS;
}

} // namespace

pj_status_t w4sua_conf_resample_port_create(pj_pool_t* pool, pjmedia_port* dn_port, unsigned clock_rate,
                                            unsigned options, pjmedia_port** p_port)
{
    PJ_ASSERT_RETURN(pool && dn_port && clock_rate && p_port, PJ_EINVAL);
    conf_resample_port* port = PJ_POOL_ZALLOC_T(pool, conf_resample_port);
    if (!port)
        return PJ_ENOMEM;

    pj_status_t status = pjmedia_resample_port_create(pool, dn_port, clock_rate, options, &port->inner_port);
    if (status != PJ_SUCCESS) {
        char text[PJ_ERR_MSG_SIZE];
        pj_strerror(status, text, sizeof(text));
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Error creating internal resample port: %s", text);
        return status;
    }

    const pjmedia_audio_format_detail* dn = pjmedia_format_get_audio_format_detail(&dn_port->info.fmt, PJ_TRUE);
    port->dn_port = dn_port;
    // Bytes in one downstream frame: usec × bits per second / 8 / 1,000,000, e.g. 20000 × 256000 /
    // 8000000 = 640 for 16 kHz mono 16-bit; the 64-bit product keeps 5.12e9 from overflowing.
    port->silence_size = unsigned(pj_uint64_t(dn->frame_time_usec) * dn->avg_bps / 8000000);
    port->silence_buf = static_cast<pj_uint8_t*>(pj_pool_zalloc(pool, port->silence_size));
    if (!port->silence_buf)
        return PJ_ENOMEM;

    const pj_str_t name = pj_str(const_cast<char*>("w4sua_resample"));
    // pjmedia counts the samples of all channels in a frame.
    unsigned samples_per_frame =
        unsigned(pj_uint64_t(clock_rate) * dn->frame_time_usec / 1000000) * dn->channel_count;
    pjmedia_port_info_init(&port->base.info, &name, PJMEDIA_SIG_PORT_RESAMPLE, clock_rate, dn->channel_count, 16,
                           samples_per_frame);
    port->base.get_frame = &resample_get_frame;
    port->base.put_frame = &resample_put_frame;
    port->base.on_destroy = &resample_destroy;

    *p_port = &port->base;
    return PJ_SUCCESS;
}

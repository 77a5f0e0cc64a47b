#include "W4SuaAdvanceSoundPort.h"

#include "W4SuaAudioDevFactory.h"
#include "W4SuaConfResamplePort.h"
#include "W4SuaInstance.h"
#include "W4SuaLock.h"
#include "W4SuaLog.h"

#include <pjsua-lib/pjsua_internal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#define THIS_SENDER "w4AdvAud"

namespace {

// Whether the bridge's clocks stop while it carries nothing: only for an
// application that makes its connections with
// w4sua_advance_audio_conf_connect, which starts them again.
std::atomic<bool> stop_clocks_while_idle{false};

bool bridge_needs_clock(pjmedia_conf* conf)
{
    return !stop_clocks_while_idle.load() || pjmedia_conf_get_connect_count(conf) > 0;
}

// The bridge's clock while no sound device is open: once a frame it passes a
// frame of the null port (silence) to the bridge's master port and the
// bridge's mix back to the null port, as a master port does. It ticks only
// while the bridge has a connection to carry (a call's audio, a tone); with
// none it waits, without a timeout, until wake() says that something was
// connected, so an idle phone has no clock ticking. Its thread waits for the
// next tick on a condition, so stopping it is immediate; pjmedia's clock
// thread sleeps out the rest of its frame first, and opening a device waited
// for that.
class null_ticker {
public:
    null_ticker(pjmedia_port* upstream, pjmedia_port* bridge, pjmedia_conf* conf)
        : m_upstream(upstream), m_bridge(bridge), m_conf(conf)
    {
        const pjmedia_audio_format_detail* format = pjmedia_format_get_audio_format_detail(&bridge->info.fmt, PJ_TRUE);
        m_samples = PJMEDIA_AFD_SPF(format);
        m_buffer.resize(PJMEDIA_AFD_AVG_FSZ(format) / 2 + 1);
        m_bytes = PJMEDIA_AFD_AVG_FSZ(format);
        m_ticks_per_frame = m_samples / (format->channel_count ? format->channel_count : 1);
        if (format->clock_rate)
            m_period = std::chrono::microseconds(pj_uint64_t(m_ticks_per_frame) * 1000000 / format->clock_rate);
        m_thread = std::thread([this] { run(); });
    }
    ~null_ticker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    null_ticker(const null_ticker&) = delete;
    null_ticker& operator=(const null_ticker&) = delete;

    // Something was connected to the bridge: tick if it has to be carried.
    // A ticking clock is left alone: it carries the connection at its next
    // tick, and waking its thread would only take the caller's processor.
    void wake()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_ticking.load())
                return;
            m_woken = true;
        }
        m_wake.notify_all();
    }

    // Whether it ticks (rather than waits for a connection).
    bool ticking() const { return m_ticking.load(); }

private:
    bool bridge_busy() const { return bridge_needs_clock(m_conf); }

    void run()
    {
        pthread_setname_np(pthread_self(), "w4nullclk");
        pj_thread_desc desc;
        pj_thread_t* self = NULL;
        pj_bzero(desc, sizeof(desc));
        if (!pj_thread_is_registered())
            pj_thread_register("w4nullclk", desc, &self);
        using Clock = std::chrono::steady_clock;
        auto next = Clock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            // A connection made before wake() is seen here: the count is read
            // under the mutex that wake() takes after connecting.
            if (!bridge_busy()) {
                if (m_ticking.exchange(false))
                    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "Nothing connected to the bridge: the null clock waits");
                m_woken = false;
                m_wake.wait(lock, [this] { return m_stop || m_woken; });
                next = Clock::now();
                continue;
            }
            if (!m_ticking.exchange(true))
                W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "The null clock drives the bridge");
            lock.unlock();
            tick();
            lock.lock();
            next += m_period;
            const auto now = Clock::now();
            if (now > next + 5 * m_period)
                next = now; // fell far behind: no burst to catch up
            m_wake.wait_until(lock, next, [this] { return m_stop; });
        }
    }

    // One frame from one port to the other.
    void pass(pjmedia_port* from, pjmedia_port* to)
    {
        pjmedia_frame frame;
        pj_bzero(&frame, sizeof(frame));
        frame.buf = m_buffer.data();
        frame.size = m_bytes;
        frame.timestamp.u64 = m_timestamp.u64;
        if (pjmedia_port_get_frame(from, &frame) != PJ_SUCCESS)
            frame.type = PJMEDIA_FRAME_TYPE_NONE;
        pjmedia_port_put_frame(to, &frame);
    }

    void tick()
    {
        pass(m_upstream, m_bridge);
        pass(m_bridge, m_upstream);
        m_timestamp.u64 += m_ticks_per_frame;
    }

    pjmedia_port* m_upstream;
    pjmedia_port* m_bridge;
    pjmedia_conf* m_conf;
    std::vector<pj_int16_t> m_buffer;
    pj_size_t m_bytes = 0;
    unsigned m_samples = 0;
    unsigned m_ticks_per_frame = 0;
    pj_timestamp m_timestamp{};
    std::chrono::microseconds m_period{20000};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_woken = false;
    std::atomic<bool> m_ticking{false};
    std::thread m_thread;
};

// Serialises the sound stream's stops and starts: the device idler's and
// those around an echo canceller change.
std::mutex stream_mutex;

// An open device's clock while the bridge carries nothing: the master port
// and the sound stream are stopped (the device stays open and selected),
// and start again as soon as something is connected. While they run, the
// bridge is looked at once a second, so an ended call stops them within a
// second; while they are stopped, this thread waits without a timeout for
// wake(). Its thread alone stops and starts them; the port outlives it.
// A start that fails is tried again every second while the bridge has
// something to carry: the master port drives the bridge even when the
// sound stream does not start (the call's RTP goes on without the
// device), and the clock reads as running only while the master port runs.
class device_idler {
public:
    device_idler(w4sua_advance_snd_port* port, pjmedia_conf* conf) : m_port(port), m_conf(conf)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~device_idler()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    device_idler(const device_idler&) = delete;
    device_idler& operator=(const device_idler&) = delete;

    // A clock that runs with its sound stream up is left alone: it looks at
    // the bridge again before it pauses, and waking its thread would only
    // take the caller's processor.
    void wake()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_paused.load() && !m_stream_down.load())
                return;
            m_woken = true;
        }
        m_wake.notify_all();
    }

    bool running() const { return !m_paused.load(); }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "w4devidle");
        pj_thread_desc desc;
        pj_thread_t* self = NULL;
        pj_bzero(desc, sizeof(desc));
        if (!pj_thread_is_registered())
            pj_thread_register("w4devidle", desc, &self);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            // As with the null clock, a connection made before wake() is
            // seen here.
            const bool busy = bridge_needs_clock(m_conf);
            const bool down = m_paused.load() || m_stream_down;
            if (busy ? down : !m_paused.load()) {
                lock.unlock();
                if (busy)
                    resume();
                else
                    pause();
                lock.lock();
                if (!busy || !(m_paused.load() || m_stream_down))
                    continue;
                // The start failed: tried again in a second, or at once
                // when woken.
                m_woken = false;
                m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop || m_woken; });
                continue;
            }
            m_woken = false;
            if (m_paused.load())
                m_wake.wait(lock, [this] { return m_stop || m_woken; });
            else
                m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop || m_woken; });
        }
    }

    void pause()
    {
        std::lock_guard<std::mutex> lock(stream_mutex);
        pjmedia_master_port_stop(m_port->master_port);
        pjmedia_aud_stream* stream = pjmedia_snd_port_get_snd_stream(m_port->snd_port);
        if (stream)
            pjmedia_aud_stream_stop(stream);
        m_paused = true;
        m_stream_down = false;
        m_failing = false;
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "Nothing connected to the bridge: the sound device's clock waits");
    }

    // Starts what is stopped: the sound stream, and the master port when it
    // was paused. Only a running master port counts as a running clock.
    void resume()
    {
        std::lock_guard<std::mutex> lock(stream_mutex);
        pjmedia_aud_stream* stream = pjmedia_snd_port_get_snd_stream(m_port->snd_port);
        const pj_status_t stream_status = stream ? pjmedia_aud_stream_start(stream) : PJ_SUCCESS;
        const bool was_paused = m_paused.load();
        pj_status_t clock_status = PJ_SUCCESS;
        if (was_paused)
            clock_status = pjmedia_master_port_start(m_port->master_port);
        char text[PJ_ERR_MSG_SIZE];
        if (clock_status != PJ_SUCCESS) {
            if (stream && stream_status == PJ_SUCCESS)
                pjmedia_aud_stream_stop(stream);
            if (!m_failing)
                W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR,
                          "Failed to start the sound device's clock again: %s; trying again every second",
                          error_text(clock_status, text, sizeof(text)));
            m_failing = true;
            return;
        }
        m_paused = false;
        m_stream_down = stream_status != PJ_SUCCESS;
        if (m_stream_down) {
            if (!m_failing)
                W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR,
                          "Failed to start the sound device again: %s; the bridge runs on the port's clock, "
                          "and the device is tried again every second",
                          error_text(stream_status, text, sizeof(text)));
            m_failing = true;
        } else if (m_failing) {
            m_failing = false;
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "The sound device started again");
        }
        if (was_paused)
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "The sound device's clock drives the bridge again");
    }

    static const char* error_text(pj_status_t status, char* buffer, pj_size_t size)
    {
        pj_strerror(status, buffer, size);
        return buffer;
    }

    w4sua_advance_snd_port* const m_port;
    pjmedia_conf* const m_conf;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_woken = false;
    std::atomic<bool> m_paused{false};
    // The stream did not start while the master port runs (written by this
    // thread, read by wake() too), and a start failure has been logged.
    std::atomic<bool> m_stream_down{false};
    bool m_failing = false;
    std::thread m_thread;
};

struct {
    pj_pool_t* pool;
    w4sua_advance_snd_port* port;
    pjmedia_port* resample_port;
    int capture_dev;
    int playback_dev;
    int no_snd;
    int configured;
    pj_status_t (*saved_snd_dev_op)(int operation);
    // The bridge's clock while no sound device is open.
    pj_pool_t* clock_pool;
    pjmedia_port* clock_null_port;
    null_ticker* null_clock;
    // Stops an open device's clock while the bridge is idle.
    device_idler* idler;
} adv_audio = {NULL, NULL, NULL, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, 0, 0, NULL,
               NULL, NULL, NULL, NULL};

// Takes the pjsua lock for an operation's whole run, with its log lines.
class op_lock {
public:
    op_lock() : m_lock((W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "Trying to acquire pjsua lock"), false))
    {
        if (m_lock.check_locked())
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, "pjsua lock has been acquired");
        else
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Failed to acquire pjsua lock. PJSUA state:%d", pjsua_get_state());
    }
    bool held() const { return m_lock.check_locked(); }

private:
    w4sua_lock m_lock;
};

const char* error_text(pj_status_t status, char* buffer, pj_size_t size)
{
    pj_strerror(status, buffer, size);
    return buffer;
}

void call_saved(int operation)
{
    if (adv_audio.saved_snd_dev_op)
        adv_audio.saved_snd_dev_op(operation);
}

void destroy_objects(w4sua_advance_snd_port* port)
{
    if (port->snd_port)
        pjmedia_snd_port_destroy(port->snd_port);
    if (port->rev_port)
        pjmedia_port_destroy(port->rev_port);
    if (port->splitcomb)
        pjmedia_port_destroy(port->splitcomb);
    if (port->master_port)
        pjmedia_master_port_destroy(port->master_port, PJ_FALSE);
    if (port->null_port)
        pjmedia_port_destroy(port->null_port);
    port->snd_port = NULL;
    port->rev_port = NULL;
    port->splitcomb = NULL;
    port->master_port = NULL;
    port->null_port = NULL;
}

// Guards adv_audio.null_clock and adv_audio.idler for
// w4sua_advance_audio_conf_connect, which wakes them without the pjsua lock;
// held only to read or swap them.
std::mutex clock_mutex;

void stop_device_idler()
{
    device_idler* idler = NULL;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        std::swap(idler, adv_audio.idler);
    }
    delete idler; // joins its thread; the port is left as it stands
}

void start_device_idler()
{
    if (adv_audio.idler || !adv_audio.port || !pjsua_var.mconf)
        return;
    try {
        device_idler* idler = new device_idler(adv_audio.port, pjsua_var.mconf);
        std::lock_guard<std::mutex> lock(clock_mutex);
        adv_audio.idler = idler;
    } catch (...) {
        // No thread: the device's clock simply keeps running.
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "The sound device's clock cannot be stopped while idle");
    }
}

void stop_null_clock()
{
    null_ticker* clock = NULL;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        std::swap(clock, adv_audio.null_clock);
    }
    delete clock; // stops and joins its thread at once
    if (adv_audio.clock_null_port) {
        pjmedia_port_destroy(adv_audio.clock_null_port);
        adv_audio.clock_null_port = NULL;
    }
    if (adv_audio.clock_pool) {
        pj_pool_release(adv_audio.clock_pool);
        adv_audio.clock_pool = NULL;
    }
}

// Without an open sound device the bridge would have no clock: RTP would stop
// and tones could not play. A null port on a ticker of its own keeps it
// ticking until a device opens again.
void start_null_clock()
{
    if (adv_audio.null_clock || !pjsua_var.mconf)
        return;
    pjmedia_port* bridge = pjmedia_conf_get_master_port(pjsua_var.mconf);
    adv_audio.clock_pool = pjsua_pool_create("w4sua_null_clock", 512, 512);
    pj_status_t status = adv_audio.clock_pool ? PJ_SUCCESS : PJ_ENOMEM;
    if (status == PJ_SUCCESS)
        status = pjmedia_null_port_create(adv_audio.clock_pool, PJMEDIA_PIA_SRATE(&bridge->info),
                                          PJMEDIA_PIA_CCNT(&bridge->info), PJMEDIA_PIA_SPF(&bridge->info),
                                          PJMEDIA_PIA_BITS(&bridge->info), &adv_audio.clock_null_port);
    if (status == PJ_SUCCESS) {
        try {
            null_ticker* clock = new null_ticker(adv_audio.clock_null_port, bridge, pjsua_var.mconf);
            std::lock_guard<std::mutex> lock(clock_mutex);
            adv_audio.null_clock = clock;
        } catch (...) {
            status = PJ_ENOMEM; // no thread or no memory for it
        }
    }
    char text[PJ_ERR_MSG_SIZE];
    if (status != PJ_SUCCESS) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Failed to start the null clock: %s",
                  error_text(status, text, sizeof(text)));
        stop_null_clock();
        return;
    }
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "No sound device is open: the bridge runs on a null clock");
}

// keep_clock leaves a running null clock alone: with no port open it already
// drives the bridge, and stopping it waits up to a frame for its thread.
void teardown(bool keep_clock = false)
{
    if (!keep_clock)
        stop_null_clock();
    stop_device_idler();
    if (w4sua_advance_snd_port* port = adv_audio.port) {
        if (port->master_port && port->snd_port) {
            pjmedia_master_port_stop(port->master_port);
            pjmedia_snd_port_disconnect(port->snd_port);
            pjmedia_master_port_set_dport(port->master_port, port->null_port);
        }
        destroy_objects(port);
        adv_audio.port = NULL;
    }
    if (adv_audio.resample_port) {
        pjmedia_port_destroy(adv_audio.resample_port);
        adv_audio.resample_port = NULL;
    }
    if (adv_audio.pool) {
        pj_pool_release(adv_audio.pool);
        adv_audio.pool = NULL;
    }
}

pj_status_t on_snd_dev_operation_local(int operation);

// Back to the unconfigured state; the caller holds the pjsua lock.
void destroy_configured()
{
    if (!adv_audio.configured)
        return;
    call_saved(0);
    teardown();
    if (pjsua_var.ua_cfg.cb.on_snd_dev_operation == &on_snd_dev_operation_local)
        pjsua_var.ua_cfg.cb.on_snd_dev_operation = adv_audio.saved_snd_dev_op;
    adv_audio.saved_snd_dev_op = NULL;
    adv_audio.capture_dev = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    adv_audio.playback_dev = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    adv_audio.no_snd = 0;
    adv_audio.configured = 0;
    pjsua_var.snd_is_on = PJ_FALSE;
}

// pjsua closes its sound device when it goes idle (the auto-close timer), when
// the application picks another device, and while pjsua is destroyed. Only the
// last ends the advance audio: the master port is the bridge's clock for the
// whole life of pjsua, so an idle close is outlived. pjsua's destroy runs
// without the pjsua lock held, on the destroying thread, before the bridge
// goes: that thread takes the lock directly.
pj_status_t on_snd_dev_operation_local(int operation)
{
    if (pjsua_get_state() == PJSUA_STATE_CLOSING) {
        if (operation == 0) {
            PJSUA_LOCK();
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "pjsua is being destroyed before the advance audio: destroying it");
            destroy_configured();
            PJSUA_UNLOCK();
        }
        return PJ_SUCCESS;
    }
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    if (!adv_audio.configured) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Should never happen");
        return PJ_SUCCESS;
    }
    if (operation == 0)
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "pjsua closed its sound device; the advance audio keeps running");
    return PJ_SUCCESS;
}

// The instance the advance audio was configured for is being destroyed (its
// SIP endpoint goes): drop whatever is left. Runs on the destroying thread.
void instance_gone()
{
    if (!adv_audio.configured)
        return;
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "pjsua destroyed with the advance audio configured: resetting it");
    PJSUA_LOCK();
    destroy_configured();
    PJSUA_UNLOCK();
}

unsigned resample_options(unsigned quality)
{
    if (quality >= 3 && quality <= 4)
        return PJMEDIA_RESAMPLE_USE_SMALL_FILTER | PJMEDIA_RESAMPLE_DONT_DESTROY_DN;
    if (quality < 3)
        return PJMEDIA_RESAMPLE_USE_LINEAR | PJMEDIA_RESAMPLE_DONT_DESTROY_DN;
    return PJMEDIA_RESAMPLE_DONT_DESTROY_DN;
}

pj_status_t try_open_devices(int capture_dev, int playback_dev)
{
    unsigned first_rate = pjsua_var.media_cfg.snd_clock_rate ? pjsua_var.media_cfg.snd_clock_rate
                                                             : pjsua_var.media_cfg.clock_rate;
    const unsigned rates[] = {first_rate, 44100, 48000, 32000, 16000, 8000};
    if (playback_dev == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV)
        playback_dev = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    char text[PJ_ERR_MSG_SIZE];
    pj_status_t status = PJ_SUCCESS;

    for (unsigned rate : rates) {
        const pjsua_media_config& cfg = pjsua_var.media_cfg;
        pjmedia_snd_port_param param;
        pjmedia_snd_port_param_default(&param);
        param.ec_options = cfg.ec_options;
        param.options = 0;
        status = pjmedia_aud_dev_default_param(capture_dev, &param.base);
        if (status != PJ_SUCCESS) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Error retrieving default audio device parameters: %s",
                      error_text(status, text, sizeof(text)));
            return status;
        }
        param.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        param.base.rec_id = capture_dev;
        param.base.play_id = playback_dev;
        param.base.clock_rate = rate;
        param.base.channel_count = cfg.channel_count;
        param.base.samples_per_frame = rate * cfg.audio_frame_ptime * cfg.channel_count / 1000;
        param.base.bits_per_sample = 16;

        const pjmedia_aud_param& app = pjsua_var.aud_param;
        if (app.flags & PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING) {
            param.base.flags |= PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING;
            param.base.input_vol = app.input_vol;
        }
        if (app.flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING) {
            param.base.flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
            param.base.output_vol = app.output_vol;
        }
        if (app.flags & PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE) {
            param.base.flags |= PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE;
            param.base.input_route = app.input_route;
        }
        if (app.flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE) {
            param.base.flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE;
            param.base.output_route = app.output_route;
        }
        param.base.flags |= PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
        param.base.input_latency_ms = cfg.snd_rec_latency;
        param.base.output_latency_ms = cfg.snd_play_latency;
        if (cfg.ec_tail_len) {
            param.base.flags |= PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL;
            param.base.ec_enabled = PJ_TRUE;
            param.base.ec_tail_ms = cfg.ec_tail_len;
        } else {
            param.base.flags &= ~(PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL);
        }
        if (cfg.no_vad) {
            param.base.flags &= ~PJMEDIA_AUD_DEV_CAP_VAD;
        } else {
            param.base.flags |= PJMEDIA_AUD_DEV_CAP_VAD; // pjmedia 2.x keeps no separate VAD value
        }

        call_saved(0);
        teardown();
        call_saved(1);

        adv_audio.pool = pjsua_pool_create("w4sua_advance_audio", 4000, 4000);
        if (!adv_audio.pool) {
            status = PJ_ENOMEM;
            continue;
        }
        pjmedia_port* downstream = pjmedia_conf_get_master_port(pjsua_var.mconf);
        if (param.base.ext_fmt.id == PJMEDIA_FORMAT_PCM && PJMEDIA_PIA_SRATE(&downstream->info) != rate) {
            status = w4sua_conf_resample_port_create(adv_audio.pool, downstream, rate,
                                                     resample_options(cfg.quality), &adv_audio.resample_port);
            if (status != PJ_SUCCESS) {
                W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Error creating resample port: %s",
                          error_text(status, text, sizeof(text)));
                adv_audio.resample_port = NULL;
                continue;
            }
            downstream = adv_audio.resample_port;
        }
        w4sua_advance_snd_port* port = NULL;
        status = w4sua_adv_snd_port_create(adv_audio.pool, &param, &port);
        if (status != PJ_SUCCESS) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Error creating advance sound port: %s",
                      error_text(status, text, sizeof(text)));
            call_saved(0);
            teardown();
            continue;
        }
        adv_audio.port = port;
        status = w4sua_adv_snd_port_connect(port, downstream);
        if (status != PJ_SUCCESS) {
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Error connecting advance sound port: %s",
                      error_text(status, text, sizeof(text)));
            call_saved(0);
            teardown();
            continue;
        }
        adv_audio.capture_dev = param.base.rec_id;
        adv_audio.playback_dev = param.base.play_id;
        adv_audio.no_snd = 0;
        start_device_idler();
        return PJ_SUCCESS;
    }
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Unable to open advance sound device: %s",
              error_text(status, text, sizeof(text)));
    return status;
}

// Opens the devices; when that fails with no port left open, the null clock
// takes over.
pj_status_t open_devices(int capture_dev, int playback_dev)
{
    pj_status_t status = try_open_devices(capture_dev, playback_dev);
    if (status != PJ_SUCCESS && !adv_audio.port)
        start_null_clock();
    return status;
}

bool pjsua_state_allows_configure()
{
    pjsua_state state = pjsua_get_state();
    return state == PJSUA_STATE_INIT || state == PJSUA_STATE_STARTING || state == PJSUA_STATE_RUNNING;
}

} // namespace

// ---- the port object -----------------------------------------------------

pj_status_t w4sua_adv_snd_port_create(pj_pool_t* pool, const pjmedia_snd_port_param* param,
                                      w4sua_advance_snd_port** p_port)
{
    PJ_ASSERT_RETURN(pool && param && p_port, PJ_EINVAL);
    const pjmedia_aud_param& base = param->base;
    char format[5] = "PCM";
    if (base.ext_fmt.id != PJMEDIA_FORMAT_PCM)
        pjmedia_fourcc_name(base.ext_fmt.id, format);
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "Opening sound device %s@%d/%d/%dms", format, base.clock_rate,
              base.channel_count, base.samples_per_frame / base.channel_count * 1000 / base.clock_rate);

    w4sua_advance_snd_port* port = PJ_POOL_ZALLOC_T(pool, w4sua_advance_snd_port);
    if (!port)
        return PJ_ENOMEM;
    pj_status_t status = pjmedia_splitcomb_create(pool, base.clock_rate, 1, base.samples_per_frame,
                                                  base.bits_per_sample, 0, &port->splitcomb);
    if (status == PJ_SUCCESS)
        status = pjmedia_splitcomb_create_rev_channel(pool, port->splitcomb, 0, 0, &port->rev_port);
    if (status == PJ_SUCCESS)
        status = pjmedia_snd_port_create2(pool, param, &port->snd_port);
    if (status == PJ_SUCCESS)
        status = pjmedia_null_port_create(pool, base.clock_rate, base.channel_count, base.samples_per_frame,
                                          base.bits_per_sample, &port->null_port);
    if (status == PJ_SUCCESS)
        status = pjmedia_master_port_create(pool, port->rev_port, port->null_port, 0, &port->master_port);
    if (status != PJ_SUCCESS) {
        destroy_objects(port);
        return status;
    }
    *p_port = port;
    return PJ_SUCCESS;
}

pj_status_t w4sua_adv_snd_port_connect(w4sua_advance_snd_port* port, pjmedia_port* downstream)
{
    if (!port || !port->master_port || !port->snd_port)
        return PJ_EINVAL;
    pjmedia_master_port_stop(port->master_port);
    pjmedia_snd_port_disconnect(port->snd_port);
    pjmedia_master_port_set_dport(port->master_port, port->null_port);

    pj_status_t status = pjmedia_snd_port_connect(port->snd_port, port->splitcomb);
    if (status != PJ_SUCCESS)
        return status;
    status = pjmedia_master_port_set_dport(port->master_port, downstream);
    if (status != PJ_SUCCESS) {
        pjmedia_snd_port_disconnect(port->snd_port);
        return status;
    }
    status = pjmedia_master_port_start(port->master_port);
    if (status != PJ_SUCCESS) {
        pjmedia_master_port_set_dport(port->master_port, port->null_port);
        pjmedia_snd_port_disconnect(port->snd_port);
        return status;
    }
    return PJ_SUCCESS;
}

pj_status_t w4sua_adv_snd_port_disconnect(w4sua_advance_snd_port* port)
{
    if (!port || !port->master_port || !port->snd_port)
        return PJ_EINVAL;
    pjmedia_master_port_stop(port->master_port);
    pjmedia_snd_port_disconnect(port->snd_port);
    return pjmedia_master_port_set_dport(port->master_port, port->null_port);
}

pj_status_t w4sua_adv_snd_port_destroy(w4sua_advance_snd_port* port)
{
    PJ_ASSERT_RETURN(port, PJ_EINVAL);
    destroy_objects(port);
    return PJ_SUCCESS;
}

pjmedia_aud_stream* w4sua_adv_snd_port_get_snd_stream(w4sua_advance_snd_port* port)
{
    if (!port || !port->master_port || !port->snd_port)
        return NULL;
    return pjmedia_snd_port_get_snd_stream(port->snd_port);
}

pj_status_t w4sua_adv_snd_port_set_ec(w4sua_advance_snd_port* port, pj_pool_t* pool, unsigned tail_ms,
                                      unsigned options)
{
    if (!port || !port->master_port || !port->snd_port)
        return PJ_EINVAL;
    // pjmedia replaces its software canceller without a lock of its own while
    // the audio threads use it: the stream stops (its threads are joined)
    // around the change and starts again only if it was running.
    std::lock_guard<std::mutex> lock(stream_mutex);
    pjmedia_aud_stream* stream = pjmedia_snd_port_get_snd_stream(port->snd_port);
    bool restart = w4sua_coreaudio::stream_running(stream) && pjmedia_aud_stream_stop(stream) == PJ_SUCCESS;
    pj_status_t status = pjmedia_snd_port_set_ec(port->snd_port, pool, tail_ms, options);
    if (restart) {
        pj_status_t started = pjmedia_aud_stream_start(stream);
        if (started != PJ_SUCCESS) {
            char text[PJ_ERR_MSG_SIZE];
            W4SUA_LOG(THIS_SENDER, W4SUA_LOG_ERROR, "Failed to restart the sound stream after the echo canceller change: %s",
                      error_text(started, text, sizeof(text)));
            if (status == PJ_SUCCESS)
                status = started;
        }
    }
    return status;
}

pj_status_t w4sua_adv_snd_port_get_ec_tail(w4sua_advance_snd_port* port, unsigned* tail_ms)
{
    if (!port || !port->master_port || !port->snd_port)
        return PJ_EINVAL;
    return pjmedia_snd_port_get_ec_tail(port->snd_port, tail_ms);
}

// ---- the pjsua-level operations ------------------------------------------

pj_status_t w4sua_advance_audio_configure(void)
{
    if (!pjsua_state_allows_configure())
        return PJ_EIGNORED;
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    if (adv_audio.configured)
        return PJ_SUCCESS;
    if (pjsua_var.is_mswitch)
        return PJMEDIA_EAUD_INVOP;
    if (!w4sua_instance_watch(&instance_gone))
        return PJ_EBUG;
    pjsua_set_no_snd_dev();
    adv_audio.saved_snd_dev_op = pjsua_var.ua_cfg.cb.on_snd_dev_operation;
    pjsua_var.ua_cfg.cb.on_snd_dev_operation = &on_snd_dev_operation_local;
    // The master port is the bridge's clock from now on: pjsua must not close
    // the "sound device" when idle, and must tell this layer on its destroy.
    if (pjsua_var.media_cfg.snd_auto_close_time >= 0) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_INFO, "Sound device auto-close (%d s) switched off",
                  pjsua_var.media_cfg.snd_auto_close_time);
        pjsua_var.media_cfg.snd_auto_close_time = -1;
    }
    if (pjsua_var.snd_idle_timer.id) {
        pjsip_endpt_cancel_timer(pjsua_var.endpt, &pjsua_var.snd_idle_timer);
        pjsua_var.snd_idle_timer.id = PJ_FALSE;
    }
    pjsua_var.snd_is_on = PJ_TRUE;
    adv_audio.configured = 1;
    start_null_clock();
    return PJ_SUCCESS;
}

bool w4sua_advance_audio_is_configure(void)
{
    op_lock lock;
    return lock.held() && adv_audio.configured;
}

bool w4sua_advance_audio_is_active(void)
{
    op_lock lock;
    if (!lock.held())
        return false;
    if (!adv_audio.configured)
        return pjsua_snd_is_active();
    return adv_audio.port != NULL;
}

pj_status_t w4sua_advance_audio_set_snd_dev(int capture_dev, int playback_dev)
{
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    if (!adv_audio.configured)
        return pjsua_set_snd_dev(capture_dev, playback_dev);
    return open_devices(capture_dev, playback_dev);
}

pj_status_t w4sua_advance_audio_get_snd_dev(int* capture_dev, int* playback_dev)
{
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    if (!adv_audio.configured)
        return pjsua_get_snd_dev(capture_dev, playback_dev);
    if (capture_dev)
        *capture_dev = adv_audio.capture_dev;
    if (playback_dev)
        *playback_dev = adv_audio.playback_dev;
    return PJ_SUCCESS;
}

pjmedia_port* w4sua_advance_audio_set_no_snd_dev(void)
{
    op_lock lock;
    if (!lock.held())
        return NULL;
    if (!adv_audio.configured)
        return pjsua_set_no_snd_dev();
    call_saved(0);
    // Nothing open and the null clock ticking: closing changes nothing, so
    // the clock is kept rather than stopped and started again.
    teardown(!adv_audio.port && adv_audio.null_clock);
    adv_audio.no_snd = 1;
    start_null_clock();
    return pjmedia_conf_get_master_port(pjsua_var.mconf);
}

pj_status_t w4sua_advance_audio_set_setting(pjmedia_aud_dev_cap cap, const void* value)
{
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    if (!adv_audio.configured)
        return pjsua_snd_set_setting(cap, value, PJ_FALSE);
    if (!w4sua_advance_audio_is_active())
        return PJMEDIA_EAUD_NOTREADY;
    pjmedia_aud_stream* stream = w4sua_adv_snd_port_get_snd_stream(adv_audio.port);
    return stream ? pjmedia_aud_stream_set_cap(stream, cap, value) : PJMEDIA_EAUD_NOTREADY;
}

pj_status_t w4sua_advance_audio_get_setting(pjmedia_aud_dev_cap cap, void* value)
{
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    if (!adv_audio.configured)
        return pjsua_snd_get_setting(cap, value);
    if (!w4sua_advance_audio_is_active())
        return PJMEDIA_EAUD_NOTREADY;
    pjmedia_aud_stream* stream = w4sua_adv_snd_port_get_snd_stream(adv_audio.port);
    return stream ? pjmedia_aud_stream_get_cap(stream, cap, value) : PJMEDIA_EAUD_NOTREADY;
}

pj_status_t w4sua_advance_audio_set_ec(unsigned tail_ms, unsigned options)
{
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    if (!adv_audio.configured)
        return pjsua_set_ec(tail_ms, options);
    if (!adv_audio.port)
        return PJMEDIA_EAUD_NOTREADY;
    if (!adv_audio.port->master_port || !adv_audio.port->snd_port)
        return PJ_EINVAL;
    return w4sua_adv_snd_port_set_ec(adv_audio.port, adv_audio.pool, tail_ms, options);
}

pj_status_t w4sua_advance_audio_get_ec_tail(unsigned* tail_ms)
{
    PJ_ASSERT_RETURN(tail_ms, PJ_EINVAL);
    *tail_ms = 0;
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    if (!adv_audio.configured)
        return pjsua_get_ec_tail(tail_ms);
    if (!adv_audio.port)
        return PJMEDIA_EAUD_NOTREADY;
    return w4sua_adv_snd_port_get_ec_tail(adv_audio.port, tail_ms);
}

pj_status_t w4sua_advance_audio_enum_aud_devs(pjmedia_aud_dev_info info[], unsigned* count)
{
    return pjsua_enum_aud_devs(info, count);
}

namespace {

void wake_clocks()
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    if (adv_audio.null_clock)
        adv_audio.null_clock->wake();
    if (adv_audio.idler)
        adv_audio.idler->wake();
}

} // namespace

void w4sua_advance_audio_stop_clocks_while_idle(bool enabled)
{
    stop_clocks_while_idle = enabled;
    wake_clocks();
}

pj_status_t w4sua_advance_audio_conf_connect(pjsua_conf_port_id source, pjsua_conf_port_id sink)
{
    const pj_status_t status = pjsua_conf_connect(source, sink);
    if (status == PJ_SUCCESS)
        wake_clocks();
    return status;
}

bool w4sua_advance_audio_clock_running(void)
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    if (adv_audio.null_clock)
        return adv_audio.null_clock->ticking();
    return adv_audio.idler && adv_audio.idler->running();
}

pj_status_t w4sua_advance_audio_destroy(void)
{
    if (pjsua_get_state() == PJSUA_STATE_NULL)
        return PJ_SUCCESS; // the instance's end reset it already
    op_lock lock;
    if (!lock.held())
        return PJ_EBUG;
    destroy_configured();
    return PJ_SUCCESS;
}

pjmedia_port* w4sua_advance_audio_resample_port(void)
{
    return adv_audio.resample_port;
}

w4sua_advance_snd_port* w4sua_advance_audio_port(void)
{
    return adv_audio.port;
}

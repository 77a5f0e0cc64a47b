// A port for the conference bridge that plays a sine into the bridge and
// records what the bridge gives it, counting the bridge's ticks.
#pragma once

#include <pjsua-lib/pjsua.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace W4Test {

// Registers itself on the conference bridge as a mono 16-bit port. The bridge pulls a sine from
// getFrame and pushes its mix into putFrame, and each putFrame counts one tick. pjsua must be
// running when it is built and still running when it is destroyed, since the constructor and
// destructor add and remove the slot.
class ProbePort {
public:
    ProbePort(unsigned rate, double toneHz) : m_rate(rate), m_toneHz(toneHz)
    {
        pj_str_t name = pj_str(const_cast<char*>("probe"));
        // Samples per frame are rate * 20 / 1000, a 20 ms frame: at 16000 Hz that is 320 samples.
        pjmedia_port_info_init(&m_port.base.info, &name, PJMEDIA_SIG_CLASS_PORT_AUD('P', 'B'), rate, 1, 16,
                               rate * 20 / 1000);
        m_port.base.get_frame = &getFrame;
        m_port.base.put_frame = &putFrame;
        // The callbacks get only the pjmedia_port pointer. Because base is Port's first member,
        // casting it back to Port reaches self.
        m_port.self = this;
        m_pool = pjsua_pool_create("probe", 512, 512);
        pjsua_conf_add_port(m_pool, &m_port.base, &m_slot);
    }
    ~ProbePort()
    {
        pjsua_conf_remove_port(m_slot);
        pj_pool_release(m_pool);
    }
    pjsua_conf_port_id slot() const { return m_slot; }
    unsigned ticks() const { return m_ticks; }
    std::vector<pj_int16_t> recorded()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_recorded;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recorded.clear();
    }

private:
    struct Port {
        pjmedia_port base;
        ProbePort* self;
    };
    static pj_status_t getFrame(pjmedia_port* port, pjmedia_frame* frame)
    {
        ProbePort* self = reinterpret_cast<Port*>(port)->self;
        auto* out = static_cast<pj_int16_t*>(frame->buf);
        unsigned n = PJMEDIA_PIA_SPF(&port->info);
        for (unsigned i = 0; i < n; ++i) {
            out[i] = pj_int16_t(0.5 * 32767 * std::sin(self->m_phase));
            // The phase grows by 2π·tone/rate per sample. For 500 Hz at 16000 Hz that is about
            // 0.196 rad, so 32 samples per cycle, at half of full scale.
            self->m_phase += 2 * M_PI * self->m_toneHz / self->m_rate;
        }
        frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
        // The size is in bytes, two per sample.
        frame->size = n * 2;
        return PJ_SUCCESS;
    }
    static pj_status_t putFrame(pjmedia_port* port, pjmedia_frame* frame)
    {
        ProbePort* self = reinterpret_cast<Port*>(port)->self;
        // The tick is counted outside the lock because it is atomic, so ticks() needs no mutex.
        // Every frame counts, audio or not.
        ++self->m_ticks;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (frame->type == PJMEDIA_FRAME_TYPE_AUDIO) {
            auto* in = static_cast<const pj_int16_t*>(frame->buf);
            self->m_recorded.insert(self->m_recorded.end(), in, in + frame->size / 2);
        } else {
            // A frame that carries no audio is recorded as one frame of zero samples, so the
            // recording's length follows the tick count.
            self->m_recorded.insert(self->m_recorded.end(), PJMEDIA_PIA_SPF(&port->info), 0);
        }
        return PJ_SUCCESS;
    }

    unsigned m_rate;
    double m_toneHz;
    double m_phase = 0;
    Port m_port{};
    pj_pool_t* m_pool = nullptr;
    pjsua_conf_port_id m_slot = PJSUA_INVALID_ID;
    std::atomic<unsigned> m_ticks{0};
    std::mutex m_mutex;
    std::vector<pj_int16_t> m_recorded;
};

} // namespace W4Test

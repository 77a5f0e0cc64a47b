// A pjsua process with the extension layer, for the loopback tests: one
// process answers calls, another calls it and runs a scenario against it.
//
//   w4sua_loopback_peer answer               prints "READY <sip port>", answers
//                                            every call until its input closes
//   w4sua_loopback_peer <scenario> <port>    calls 127.0.0.1:<port>
//
// Scenarios: "restart" (destroy then initialise, twice, with and without the
// layer's teardown), "lose-devices" (every device goes mid-call),
// "toggle-ec" (echo cancellation switched rapidly mid-call), "busy-end"
// (the call is ended while another thread holds pjsua's lock for a moment
// and the call's dialog for three seconds, as pjsua's thread does while it
// handles a slow message of the call), "reused-id-end" (the call ends and
// its id goes to a new call while its end is being asked for),
// "end-waiting-at-destroy" (pjsua is destroyed while an end still waits for
// its thread; the AddressSanitizer build finds what is left). Progress goes
// to standard output; the exit status is 0 when the scenario held.
#include <W4AudioSystemControl.h>
#include <W4SuaAdvanceSoundPort.h>
#include <W4SuaAudioDevExt.h>
#include <W4SuaCallOperations.h>
#include <W4SuaAudioTeardown.h>

#include <pjsua-lib/pjsua.h>
#include <pjsua-lib/pjsua_internal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace Control = W4::AudioSystem::Control;

namespace {

int g_failures = 0;

// A user data of its own for each call placed, as the engines give theirs:
// the layer names a call by it.
void* nextCallData()
{
    static std::uintptr_t last = 0;
    return reinterpret_cast<void*>(++last);
}

void check(bool condition, const std::string& what)
{
    std::printf("%s %s\n", condition ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!condition)
        ++g_failures;
}

void addSineDevice(const std::string& name)
{
    Control::DeviceSpec spec;
    spec.name = name;
    spec.inputChannels = 1;
    spec.outputChannels = 2;
    spec.rate = 48000;
    spec.source.kind = Control::Source::Kind::Sine;
    spec.source.frequency = 700;
    Control::addDevice(spec);
}

void onIncomingCall(pjsua_acc_id, pjsua_call_id call, pjsip_rx_data*)
{
    pjsua_call_answer(call, 200, nullptr, nullptr);
}

void onCallMediaState(pjsua_call_id call)
{
    pjsua_call_info info;
    if (pjsua_call_get_info(call, &info) != PJ_SUCCESS || info.media_status != PJSUA_CALL_MEDIA_ACTIVE)
        return;
    w4sua_advance_audio_conf_connect(info.conf_slot, 0);
    w4sua_advance_audio_conf_connect(0, info.conf_slot);
}

template <typename F>
bool waitFor(F condition, unsigned ms = 10000)
{
    for (unsigned waited = 0; waited < ms; waited += 20) {
        if (condition())
            return true;
        pj_thread_sleep(20);
    }
    return condition();
}

// One pjsua instance set up the way the engine sets it up: the extension
// before pjsua_init, the advance audio right after start, the default devices.
class Instance {
public:
    // maxCalls 1: an ended call's id goes to the very next call.
    bool up(unsigned maxCalls = 0)
    {
        if (pjsua_create() != PJ_SUCCESS || w4sua_audio_dev_ext_init() != PJ_SUCCESS)
            return false;
        pjsua_config config;
        pjsua_config_default(&config);
        config.cb.on_incoming_call = &onIncomingCall;
        config.cb.on_call_media_state = &onCallMediaState;
        if (maxCalls)
            config.max_calls = maxCalls;
        pjsua_logging_config logging;
        pjsua_logging_config_default(&logging);
        logging.level = 3;
        logging.console_level = 2;
        pjsua_media_config media;
        pjsua_media_config_default(&media);
        media.clock_rate = 16000;
        media.no_vad = PJ_TRUE;
        media.snd_auto_close_time = -1;
        if (pjsua_init(&config, &logging, &media) != PJ_SUCCESS)
            return false;
        pjsua_transport_config transport;
        pjsua_transport_config_default(&transport);
        transport.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        transport.port = 0;
        pjsua_transport_id tid = -1;
        if (pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transport, &tid) != PJ_SUCCESS)
            return false;
        pjsua_transport_info info;
        pjsua_transport_get_info(tid, &info);
        m_port = pj_sockaddr_get_port(&info.local_addr);
        pjsua_acc_config cfg;
        pjsua_acc_config_default(&cfg);
        std::string id = "sip:peer@127.0.0.1:" + std::to_string(m_port);
        cfg.id = pj_str(const_cast<char*>(id.c_str()));
        cfg.register_on_acc_add = PJ_FALSE;
        cfg.rtp_cfg.port = 0;
        cfg.rtp_cfg.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        cfg.transport_id = tid;
        if (pjsua_acc_add(&cfg, PJ_TRUE, &m_acc) != PJ_SUCCESS || pjsua_start() != PJ_SUCCESS)
            return false;
        return w4sua_advance_audio_configure() == PJ_SUCCESS && w4sua_advance_audio_set_snd_dev(-1, -2) == PJ_SUCCESS;
    }

    void down(bool teardown)
    {
        pjsua_call_hangup_all();
        waitFor([] { return pjsua_call_get_count() == 0; }, 5000);
        if (teardown)
            check(w4sua_audio_teardown() == PJ_SUCCESS, "teardown");
        pjsua_destroy();
    }

    pjsua_call_id call(unsigned peerPort)
    {
        std::string uri = "sip:answer@127.0.0.1:" + std::to_string(peerPort);
        pj_str_t target = pj_str(const_cast<char*>(uri.c_str()));
        pjsua_call_id id = PJSUA_INVALID_ID;
        if (pjsua_call_make_call(m_acc, &target, nullptr, nextCallData(), nullptr, &id) != PJ_SUCCESS)
            return PJSUA_INVALID_ID;
        bool up = waitFor([id] {
            pjsua_call_info info;
            return pjsua_call_get_info(id, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED &&
                   info.media_status == PJSUA_CALL_MEDIA_ACTIVE;
        });
        return up ? id : PJSUA_INVALID_ID;
    }

    unsigned port() const { return m_port; }
    pjsua_acc_id account() const { return m_acc; }

private:
    unsigned m_port = 0;
    pjsua_acc_id m_acc = PJSUA_INVALID_ID;
};

struct Packets {
    unsigned tx = 0;
    unsigned rx = 0;
};

Packets packets(pjsua_call_id call)
{
    pjsua_stream_stat stat;
    Packets p;
    if (pjsua_call_get_stream_stat(call, 0, &stat) == PJ_SUCCESS) {
        p.tx = stat.rtcp.tx.pkt;
        p.rx = stat.rtcp.rx.pkt;
    }
    return p;
}

// RTP over two seconds of the call: 100 packets each way at 20 ms. Half is
// the floor, for a loaded machine.
void expectFlowing(pjsua_call_id call, const std::string& when)
{
    Packets before = packets(call);
    pj_thread_sleep(2000);
    Packets after = packets(call);
    unsigned tx = after.tx - before.tx, rx = after.rx - before.rx;
    check(tx >= 50 && rx >= 50, when + ": RTP in 2 s sent " + std::to_string(tx) + ", received " + std::to_string(rx));
}

int answer()
{
    addSineDevice("Answer Mic");
    Instance instance;
    if (!instance.up()) {
        std::printf("FAIL start\n");
        return 2;
    }
    std::printf("READY %u\n", instance.port());
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
    instance.down(true);
    return g_failures ? 1 : 0;
}

int restart(unsigned peerPort)
{
    addSineDevice("Desk");
    const bool teardowns[] = {true, false, true};
    for (unsigned round = 0; round < 3; ++round) {
        std::string name = "round " + std::to_string(round + 1);
        Instance instance;
        check(instance.up(), name + ": pjsua and the layer start");
        pjsua_call_id call = instance.call(peerPort);
        check(call != PJSUA_INVALID_ID, name + ": call confirmed");
        if (call != PJSUA_INVALID_ID)
            expectFlowing(call, name);
        check(w4sua_audio_dev_ext_set_output_volume(-2, 30 + round) == PJ_SUCCESS, name + ": volume change");
        // The start-up failure path: pjsua_destroy without the layer's teardown.
        instance.down(teardowns[round]);
        unsigned volume = 0;
        check(w4sua_audio_dev_ext_get_output_volume(-2, &volume) == PJ_EIGNORED, name + ": nothing left after destroy");
    }
    return g_failures ? 1 : 0;
}

int loseDevices(unsigned peerPort)
{
    addSineDevice("Headset");
    Instance instance;
    check(instance.up(), "pjsua and the layer start");
    pjsua_call_id call = instance.call(peerPort);
    check(call != PJSUA_INVALID_ID, "call confirmed");
    if (call == PJSUA_INVALID_ID)
        return 1;
    expectFlowing(call, "with the headset");

    // Every device goes; the engine's refresh closes, lists again and fails to open.
    Control::removeAllDevices();
    w4sua_advance_audio_set_no_snd_dev();
    pjmedia_aud_dev_refresh();
    check(w4sua_advance_audio_set_snd_dev(-1, -2) != PJ_SUCCESS, "no device opens");
    expectFlowing(call, "without any device");
    pj_str_t digits = pj_str(const_cast<char*>("159"));
    check(pjsua_call_dial_dtmf(call, &digits) == PJ_SUCCESS, "DTMF without any device");

    addSineDevice("Speakers");
    pjmedia_aud_dev_refresh();
    check(w4sua_advance_audio_set_snd_dev(-1, -2) == PJ_SUCCESS, "a new device opens");
    expectFlowing(call, "with the new device");
    instance.down(true);
    return g_failures ? 1 : 0;
}

int toggleEc(unsigned peerPort)
{
    addSineDevice("Desk");
    Instance instance;
    check(instance.up(), "pjsua and the layer start");
    pjsua_call_id call = instance.call(peerPort);
    check(call != PJSUA_INVALID_ID, "call confirmed");
    if (call == PJSUA_INVALID_ID)
        return 1;
    unsigned mismatches = 0;
    for (unsigned i = 0; i < 400; ++i) {
        unsigned wanted = i % 2 ? 0 : 200, tail = 999;
        if (w4sua_advance_audio_set_ec(wanted, 0) != PJ_SUCCESS ||
            w4sua_advance_audio_get_ec_tail(&tail) != PJ_SUCCESS || tail != wanted)
            ++mismatches;
        if (i % 8 == 0)
            pj_thread_sleep(5);
    }
    check(mismatches == 0, "echo canceller switched 400 times, " + std::to_string(mismatches) + " mismatches");
    expectFlowing(call, "after the switching");
    instance.down(true);
    return g_failures ? 1 : 0;
}

// The user data of the call of this id, which names it to the layer; none
// when there is no call.
void* callData(pjsua_call_id call)
{
    pjsua_call_info info;
    void* data = nullptr;
    if (w4sua_call_get_info(call, &info, &data) != PJ_SUCCESS || info.state == PJSIP_INV_STATE_DISCONNECTED)
        return nullptr;
    return data;
}

pjsip_dialog* dialogOf(pjsua_call_id call)
{
    PJSUA_LOCK();
    pjsip_dialog* dialog = pjsua_var.calls[call].inv ? pjsua_var.calls[call].inv->dlg : nullptr;
    PJSUA_UNLOCK();
    return dialog;
}

// Another thread plays pjsua's thread busy with a call: it holds pjsua's
// lock for pjsuaMs and the call's dialog for dialogMs (the longer).
struct Hold {
    pjsip_dialog* dialog;
    unsigned pjsuaMs;
    unsigned dialogMs;
    volatile bool held;
};

int holdLocks(void* data)
{
    Hold* hold = static_cast<Hold*>(data);
    PJSUA_LOCK();
    pjsip_dlg_inc_lock(hold->dialog);
    hold->held = true;
    pj_thread_sleep(hold->pjsuaMs);
    PJSUA_UNLOCK();
    pj_thread_sleep(hold->dialogMs - hold->pjsuaMs);
    pjsip_dlg_dec_lock(hold->dialog);
    return 0;
}

// A thread of pjlib's running work, joined and freed by its destructor.
class Thread {
public:
    Thread(int (*work)(void*), void* data)
    {
        m_pool = pjsua_pool_create("thread", 512, 512);
        if (m_pool && pj_thread_create(m_pool, "holder", work, data, 0, 0, &m_thread) != PJ_SUCCESS)
            m_thread = nullptr;
    }
    ~Thread()
    {
        join();
        if (m_pool)
            pj_pool_release(m_pool);
    }
    bool started() const { return m_thread != nullptr; }
    void join()
    {
        if (!m_thread)
            return;
        pj_thread_join(m_thread);
        pj_thread_destroy(m_thread);
        m_thread = nullptr;
    }

private:
    pj_pool_t* m_pool = nullptr;
    pj_thread_t* m_thread = nullptr;
};

pj_uint32_t sentPackets(pjmedia_stream* stream)
{
    pjmedia_rtcp_stat stat;
    return stream && pjmedia_stream_get_stat(stream, &stat) == PJ_SUCCESS ? stat.tx.pkt : 0;
}

int busyEnd(unsigned peerPort)
{
    addSineDevice("Desk");
    Instance instance;
    check(instance.up(), "pjsua and the layer start");
    pjsua_call_id call = instance.call(peerPort);
    check(call != PJSUA_INVALID_ID, "call confirmed");
    if (call == PJSUA_INVALID_ID)
        return 1;
    expectFlowing(call, "before the end");
    void* const id = callData(call);
    PJSUA_LOCK();
    pjsip_dialog* dialog = pjsua_var.calls[call].inv ? pjsua_var.calls[call].inv->dlg : nullptr;
    pjmedia_stream* stream = pjsua_var.calls[call].media[0].strm.a.stream;
    PJSUA_UNLOCK();
    check(dialog && stream, "the call's dialog and stream");
    if (!dialog || !stream)
        return 1;

    // pjsua's lock is held past the caller's tries, the call for three seconds.
    Hold hold = {dialog, 300, 3000, false};
    Thread holder(&holdLocks, &hold);
    check(holder.started(), "holder starts");
    waitFor([&] { return hold.held; }, 2000);

    pj_time_val start, now;
    pj_gettimeofday(&start);
    pj_bool_t deferred = PJ_FALSE;
    const pj_status_t status = w4sua_call_end(call, id, 0, &deferred);
    pj_gettimeofday(&now);
    PJ_TIME_VAL_SUB(now, start);
    check(status == PJ_SUCCESS && deferred, "the end is taken at once, waiting for pjsua's thread: " +
                                                std::to_string(status));
    check(PJ_TIME_VAL_MSEC(now) < 200, "the end returned after " + std::to_string(PJ_TIME_VAL_MSEC(now)) + " ms");
    // Asked again: the same end.
    deferred = PJ_FALSE;
    check(w4sua_call_end(call, id, 0, &deferred) == PJ_SUCCESS && deferred, "an end asked again waits too");
    // The media stops within a second of pjsua's lock being free: nothing is
    // sent in the half second after that, while the call is still held.
    pj_thread_sleep(1300);
    const pj_uint32_t stopped = sentPackets(stream);
    pj_thread_sleep(500);
    check(sentPackets(stream) == stopped, "no RTP sent from a second after pjsua's lock was free: " +
                                              std::to_string(sentPackets(stream) - stopped) + " packets");
    check(pjsua_call_get_count() == 1, "the call waits for pjsua's thread");
    holder.join();
    // Once the call is free the BYE leaves and is answered.
    check(waitFor([] { return pjsua_call_get_count() == 0; }, 5000), "the call ended once pjsua's thread was free");
    instance.down(true);
    return g_failures ? 1 : 0;
}

// Plays pjsua's thread while the user's end of a call is being asked for:
// with pjsua's lock and the call held, the call ends (its BYE is sent and
// the call ended at once, as when the peer's BYE arrives) and a new call is
// placed, which takes its id; then both locks are let go. The new call has
// no user data yet when unnamed, as an incoming call has none until the
// application's callback gives it its own.
struct Reuse {
    pjsip_dialog* dialog;
    pjsua_acc_id account;
    std::string target;
    volatile bool held;
    pjsua_call_id next;
    bool unnamed;
};

int reuseId(void* data)
{
    Reuse* reuse = static_cast<Reuse*>(data);
    PJSUA_LOCK();
    pjsip_dlg_inc_lock(reuse->dialog);
    reuse->held = true;
    pj_thread_sleep(5);
    pjsip_inv_session* inv = pjsip_dlg_get_inv_session(reuse->dialog);
    if (inv) {
        pjsip_tx_data* bye = nullptr;
        if (pjsip_inv_end_session(inv, PJSIP_SC_OK, nullptr, &bye) == PJ_SUCCESS && bye)
            pjsip_inv_send_msg(inv, bye);
        pjsip_inv_terminate(inv, PJSIP_SC_OK, PJ_TRUE);
    }
    pj_str_t target = pj_str(const_cast<char*>(reuse->target.c_str()));
    void* const userData = reuse->unnamed ? nullptr : nextCallData();
    if (pjsua_call_make_call(reuse->account, &target, nullptr, userData, nullptr, &reuse->next) != PJ_SUCCESS)
        reuse->next = PJSUA_INVALID_ID;
    pjsip_dlg_dec_lock(reuse->dialog);
    PJSUA_UNLOCK();
    return 0;
}

bool confirmedWith(pjsua_call_id call, void* id)
{
    pjsua_call_info info;
    void* data = nullptr;
    return w4sua_call_get_info(call, &info, &data) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED &&
           data == id;
}

int reusedIdEnd(unsigned peerPort)
{
    addSineDevice("Desk");
    Instance instance;
    check(instance.up(1), "pjsua and the layer start, one call at a time");
    unsigned wrong = 0;
    const unsigned rounds = 5;
    for (unsigned round = 0; round < rounds; ++round) {
        const std::string name = "round " + std::to_string(round + 1);
        pjsua_call_id first = instance.call(peerPort);
        check(first != PJSUA_INVALID_ID, name + ": call confirmed");
        if (first == PJSUA_INVALID_ID)
            return 1;
        void* const firstId = callData(first);
        const bool unnamed = round % 2 == 1;
        Reuse reuse = {dialogOf(first), instance.account(), "sip:answer@127.0.0.1:" + std::to_string(peerPort), false,
                       PJSUA_INVALID_ID, unnamed};
        Thread holder(&reuseId, &reuse);
        check(holder.started(), name + ": pjsua's thread is played");
        waitFor([&] { return reuse.held; }, 2000);
        pj_bool_t deferred = PJ_FALSE;
        const pj_status_t status = w4sua_call_end(first, firstId, 0, &deferred);
        holder.join();
        check(reuse.next == first, name + ": the new call took the ended call's id");
        if (reuse.next != first)
            return 1;
        void* nextId = callData(reuse.next);
        check(unnamed == (nextId == nullptr), name + ": the new call has user data unless unnamed");
        std::printf("%s: the end %s: %d\n", name.c_str(), deferred ? "waited for pjsua's thread" : "was made at once",
                    status);
        check(status == (deferred ? PJ_SUCCESS : PJSIP_ESESSIONTERMINATED),
              name + ": the end finds its call gone: " + std::to_string(status));
        // The new call is answered and goes on: the end was not its own.
        const bool lasts = waitFor([&] { return confirmedWith(reuse.next, nextId); }) &&
                           (pj_thread_sleep(300), confirmedWith(reuse.next, nextId));
        if (!lasts)
            ++wrong;
        // An end named by the ended call's user data, with nothing busy,
        // ends nothing either; the new call's own ends it.
        check(w4sua_call_end(first, firstId, 0, &deferred) == PJSIP_ESESSIONTERMINATED && !deferred,
              name + ": a late end of the ended call finds it gone");
        if (lasts)
            check(confirmedWith(reuse.next, nextId), name + ": the new call goes on after the late end");
        if (unnamed) {
            // A call without user data is no call the layer names: nothing
            // reaches it until it has its own.
            check(!w4sua_call_is(reuse.next, nullptr), name + ": no call is named by no user data");
            check(w4sua_call_end(reuse.next, nullptr, 0, &deferred) == PJ_EINVAL, name + ": an end needs user data");
            if (lasts)
                check(confirmedWith(reuse.next, nullptr), name + ": the unnamed call goes on");
            nextId = nextCallData();
            pjsua_call_set_user_data(reuse.next, nextId);
        }
        const pj_status_t own = w4sua_call_end(reuse.next, nextId, 0, &deferred);
        check(own == PJ_SUCCESS || (!lasts && own == PJSIP_ESESSIONTERMINATED), name + ": the new call's own end");
        check(waitFor([] { return pjsua_call_get_count() == 0; }, 5000), name + ": the new call ended");
    }
    check(wrong == 0, "new calls ended by the end of the call whose id they took: " + std::to_string(wrong) + " of " +
                          std::to_string(rounds));
    instance.down(true);
    return g_failures ? 1 : 0;
}

// An end still waiting for pjsua's thread when pjsua is destroyed: no
// thread runs pjsua's timers any more, pjsua's lock is held past the
// caller's tries, and pjsua is destroyed without handling another event.
int endWaitingAtDestroy(unsigned peerPort)
{
    addSineDevice("Desk");
    Instance instance;
    check(instance.up(), "pjsua and the layer start");
    pjsua_call_id call = instance.call(peerPort);
    check(call != PJSUA_INVALID_ID, "call confirmed");
    if (call == PJSUA_INVALID_ID)
        return 1;
    void* const id = callData(call);
    pjsua_stop_worker_threads();
    Hold hold = {dialogOf(call), 200, 200, false};
    {
        Thread holder(&holdLocks, &hold);
        check(holder.started(), "holder starts");
        waitFor([&] { return hold.held; }, 2000);
        pj_bool_t deferred = PJ_FALSE;
        check(w4sua_call_end(call, id, 0, &deferred) == PJ_SUCCESS && deferred,
              "the end waits for pjsua's thread");
    }
    pj_thread_sleep(100);
    check(pjsua_call_get_count() == 1, "the end still waits");
    check(w4sua_audio_teardown() == PJ_SUCCESS, "teardown");
    check(pjsua_destroy2(PJSUA_DESTROY_NO_RX_MSG) == PJ_SUCCESS, "pjsua destroyed with the end waiting");
    // A new instance starts clean.
    Instance again;
    check(again.up(), "pjsua and the layer start again");
    call = again.call(peerPort);
    check(call != PJSUA_INVALID_ID, "a new call confirmed");
    if (call != PJSUA_INVALID_ID) {
        pj_bool_t deferred = PJ_FALSE;
        check(w4sua_call_end(call, callData(call), 0, &deferred) == PJ_SUCCESS, "the new call's end");
        check(waitFor([] { return pjsua_call_get_count() == 0; }, 5000), "the new call ended");
    }
    again.down(true);
    return g_failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Control::removeAllDevices();
    std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "answer")
        return answer();
    unsigned port = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 0;
    if (!port) {
        std::fprintf(stderr, "usage: %s answer | restart|lose-devices|toggle-ec <peer sip port>\n", argv[0]);
        return 2;
    }
    if (scenario == "restart")
        return restart(port);
    if (scenario == "lose-devices")
        return loseDevices(port);
    if (scenario == "toggle-ec")
        return toggleEc(port);
    if (scenario == "busy-end")
        return busyEnd(port);
    if (scenario == "reused-id-end")
        return reusedIdEnd(port);
    if (scenario == "end-waiting-at-destroy")
        return endWaitingAtDestroy(port);
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}

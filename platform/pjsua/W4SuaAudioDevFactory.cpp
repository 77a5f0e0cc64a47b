/*
 * Implements a pjmedia audio-device factory on top of the W4::AudioSystem wrapper. It keeps a
 * device list (dev_info, dev_count, pool) that refresh rebuilds outside the lock and swaps in
 * under list_mutex; info, default parameters and stream creation read that list by pjmedia index.
 * A stream wraps one I/O unit, or two when capture and playback use different devices. Audio
 * threads then call output_renderer, which pulls frames from play_cb, and input_callback or
 * resample_callback, which regroup captured samples into frames for rec_cb. cf->mutex guards the
 * streams list and each stream's running flag.
 */
#include "W4SuaAudioDevFactory.h"

#include "W4SuaLog.h"

#include <pj/assert.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>
#include <new>

// Sender tag used by every PJ_LOG and W4SUA_LOG line of this file.
#define THIS_FILE "w4coreaud"

namespace AS = W4::AudioSystem;
using w4sua_coreaudio::status_from;

// The live factory, published by w4sua_audio_dev_factory. ca_factory_destroy clears it only
// through compare_exchange, and checks it before removing system listeners.
std::atomic<coreaudio_factory*> w4sua_coreaudio::factory{nullptr};

// Per-stream state, allocated zeroed from the stream's own pool. base must stay the first member,
// because the pjmedia_aud_stream pointer is reinterpret_cast to coreaudio_stream;
// ca_stream_destroy frees all of it by releasing pool.
struct coreaudio_stream {
    pjmedia_aud_stream base;
    pjmedia_aud_param param;
    pj_pool_t* pool;
    coreaudio_factory* cf;
    pjmedia_aud_rec_cb rec_cb;
    pjmedia_aud_play_cb play_cb;
    void* user_data;
    // Counted in per-channel samples; advanced by samples_per_frame / channel_count per frame
    // requested from play_cb.
    pj_timestamp play_timestamp;
    pj_timestamp rec_timestamp;
    // Capture staging of one frame (samples_per_frame samples). When a converter is in use, it
    // also receives the converter output.
    pj_int16_t* rec_buf;
    // Number of samples collect has parked in rec_buf because they do not yet make a whole frame.
    unsigned rec_buf_count;
    // Holds one frame from play_cb. play_buf_count counts the samples at its start that were not
    // yet handed to the device.
    pj_int16_t* play_buf;
    unsigned play_buf_count;
    bool interrupted;
    bool quit_flag;
    // Changed under cf->mutex in ca_stream_stop and read under it in stream_running.
    bool running;
    // Cleared by ca_stream_stop, so the next callback on each audio thread registers that thread
    // with pjlib again.
    bool rec_thread_initialized;
    pj_thread_desc rec_thread_desc;
    pj_thread_t* rec_thread;
    bool play_thread_initialized;
    pj_thread_desc play_thread_desc;
    pj_thread_t* play_thread;
    // [0] is always created. [1] exists only for capture plus playback on two different devices,
    // and is then the playback unit.
    AS::Unit io_units[2];
    AS::StreamFormat streamFormat;
    // Buffer list the capture unit renders into; its one buffer holds BufferFrameSize frames of
    // 16-bit samples.
    AS::BufferList* audio_buf;
    // Non-null only when the unit's client-side rate differs from clock_rate. Its presence selects
    // resample_callback instead of input_callback.
    AS::Converter resample;
    // Collects one unit of resample_buf_size samples at the device's rate before each conversion.
    pj_int16_t* resample_buf;
    // One-shot handover of a full unit to resampleProc. It is set before each conversion and
    // cleared when that unit is consumed.
    void* resample_buf_ptr;
    unsigned resample_buf_count;
    unsigned resample_buf_size;
    unsigned output_latency; // kept output latency, ms
};

namespace {

pj_status_t ca_factory_init(pjmedia_aud_dev_factory* f);
pj_status_t ca_factory_destroy(pjmedia_aud_dev_factory* f);
unsigned ca_factory_get_dev_count(pjmedia_aud_dev_factory* f);
pj_status_t ca_factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info);
pj_status_t ca_factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param);
pj_status_t ca_factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                     pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb, void* user_data,
                                     pjmedia_aud_stream** p_aud_strm);
pj_status_t ca_factory_refresh(pjmedia_aud_dev_factory* f);

pj_status_t ca_stream_get_param(pjmedia_aud_stream* strm, pjmedia_aud_param* param);
pj_status_t ca_stream_get_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, void* value);
pj_status_t ca_stream_set_cap(pjmedia_aud_stream* strm, pjmedia_aud_dev_cap cap, const void* value);
pj_status_t ca_stream_start(pjmedia_aud_stream* strm);
pj_status_t ca_stream_stop(pjmedia_aud_stream* strm);
pj_status_t ca_stream_destroy(pjmedia_aud_stream* strm);

// Aggregate initialization is positional, so these entries must follow the field order of
// pjmedia_aud_dev_factory_op.
pjmedia_aud_dev_factory_op factory_op = {&ca_factory_init,         &ca_factory_destroy,      &ca_factory_get_dev_count,
                                         &ca_factory_get_dev_info, &ca_factory_default_param, &ca_factory_create_stream,
                                         &ca_factory_refresh};

// Positional like factory_op. stream_running also compares a stream's op with this table's address
// to recognise streams of this factory.
pjmedia_aud_stream_op stream_op = {&ca_stream_get_param, &ca_stream_get_cap, &ca_stream_set_cap,
                                   &ca_stream_start,     &ca_stream_stop,    &ca_stream_destroy};

// Copies at most size - 1 bytes and always terminates, so size must be at least 1. Example: size 4
// with "abcdef" gives "abc". strnlen stops the scan of from at size - 1 bytes.
void copy_text(char* to, const char* from, std::size_t size)
{
    std::size_t n = strnlen(from, size - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// Address of the system device list. refresh reads its size first, then its contents.
const AS::PropertyAddress kDeviceListAddress = {AS::Property::DeviceList, AS::Scope::Global, AS::kMainElement};

// Reads one ObjectId property of the system object, such as the default input or output. It
// returns true only when getProperty reports kNoError.
bool read_default(std::uint32_t selector, AS::ObjectId* id)
{
    AS::PropertyAddress address = {selector, AS::Scope::Global, AS::kMainElement};
    std::uint32_t size = sizeof(*id);
    return AS::getProperty(AS::kSystemObject, address, &size, id) == AS::kNoError;
}

// Swaps id into ids[position] if it occurs at or after position; entries before position are never
// searched. If id is absent, nothing changes. Example: [A,B,C] with C at 0 gives [C,B,A]. position
// must be below ids.size().
void move_to(std::vector<AS::ObjectId>& ids, AS::ObjectId id, std::size_t position)
{
    if (ids[position] == id)
        return;
    for (std::size_t i = position + 1; i < ids.size(); ++i) {
        if (ids[i] == id) {
            std::swap(ids[position], ids[i]);
            return;
        }
    }
}

// Creates the recursive pj mutex that guards streams and running, looks up the output-device
// component used for every unit, then runs a first refresh so device indices are valid once init
// returns. A failure returns its status; the mutex stays allocated in base_pool.
pj_status_t ca_factory_init(pjmedia_aud_dev_factory* f)
{
    coreaudio_factory* cf = reinterpret_cast<coreaudio_factory*>(f);
    pj_status_t status = pj_mutex_create_recursive(cf->base_pool, "coreaudio", &cf->mutex);
    if (status != PJ_SUCCESS)
        return status;
    AS::ComponentDescription desc = {AS::Component::OutputType, AS::Component::DeviceOutput,
                                     AS::Component::Manufacturer};
    cf->io_comp = AS::findComponent(desc);
    if (!cf->io_comp)
        return PJMEDIA_EAUD_INIT;
    status = ca_factory_refresh(f);
    if (status != PJ_SUCCESS)
        return status;
    PJ_LOG(4, (THIS_FILE, "core audio initialized"));
    return PJ_SUCCESS;
}

// Builds the new list and its pool without holding list_mutex, then swaps both in under the lock.
// Readers therefore see the whole old list or the whole new one. The replaced pool is released
// after the lock is dropped.
pj_status_t ca_factory_refresh(pjmedia_aud_dev_factory* f)
{
    coreaudio_factory* cf = reinterpret_cast<coreaudio_factory*>(f);
    // Each refresh gets a fresh pool that replaces cf->pool, even in the empty-list case below.
    pj_pool_t* pool = pj_pool_create(cf->pf, "core audio", 1000, 1000, NULL);
    if (!pool)
        return PJ_ENOMEM;

    std::vector<coreaudio_dev_info> list;
    std::uint32_t size = 0;
    // An error, or a list too small to hold one id, empties the list and still reports success.
    if (AS::getPropertySize(AS::kSystemObject, kDeviceListAddress, &size) != AS::kNoError ||
        size < sizeof(AS::ObjectId)) {
        pj_pool_t* old = NULL;
        {
            std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
            old = cf->pool;
            cf->dev_info.clear();
            cf->dev_count = 0;
            cf->pool = pool;
        }
        if (old)
            pj_pool_release(old);
        PJ_LOG(4, (THIS_FILE, "core audio found no sound devices"));
        return PJ_SUCCESS;
    }
    // The device count is the byte size divided by the size of one ObjectId.
    unsigned count = size / sizeof(AS::ObjectId);
    PJ_LOG(4, (THIS_FILE, "core audio detected %d devices", count));
    std::vector<AS::ObjectId> ids;
    // resize may throw bad_alloc. It is caught here and turned into PJ_ENOMEM, after releasing the
    // new pool.
    try {
        ids.resize(count);
    } catch (const std::bad_alloc&) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    // The second read may return fewer bytes than the size query reported. The resize below trims
    // ids to the bytes actually read.
    if (AS::getProperty(AS::kSystemObject, kDeviceListAddress, &size, ids.data()) != AS::kNoError) {
        pj_pool_release(pool);
        return PJMEDIA_EAUD_INIT;
    }
    ids.resize(size / sizeof(AS::ObjectId));
    count = unsigned(ids.size());

    // Moves the default input to index 0, and the default output to index 1 when the input landed
    // there, or to 0 otherwise. Example: [X,In,Out] becomes [In,X,Out], then [In,Out,X]. When both
    // defaults are the same device, move_to searches only from index 2, so that device stays at 0.
    if (count >= 2) {
        AS::ObjectId in = 0, out = 0;
        bool input_first = false;
        if (read_default(AS::Property::DefaultInput, &in)) {
            move_to(ids, in, 0);
            input_first = ids[0] == in;
        }
        if (read_default(AS::Property::DefaultOutput, &out))
            move_to(ids, out, input_first ? 1 : 0);
    }

    list.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        coreaudio_dev_info& d = list[i];
        // Zeroing lets caps be ORed onto a clean value and keeps the text fields terminated.
        pj_bzero(&d.info, sizeof(d.info));
        pj_bzero(d.raw_name, sizeof(d.raw_name));
        d.dev_id = ids[i];
        char name[64] = {0};
        AS::PropertyAddress name_address = {AS::Property::Name, AS::Scope::Global, AS::kMainElement};
        std::uint32_t name_size = sizeof(name);
        // An unreadable name leaves an empty string. The forced terminator below covers a property
        // that fills all 64 bytes.
        if (AS::getProperty(d.dev_id, name_address, &name_size, name) != AS::kNoError)
            name[0] = '\0';
        name[63] = '\0';
        copy_text(d.info.driver, "core audio", sizeof(d.info.driver));
        d.info.input_count = AS::channelCount(d.dev_id, AS::Scope::Input);
        d.info.output_count = AS::channelCount(d.dev_id, AS::Scope::Output);
        double rate = 0;
        std::uint32_t rate_size = sizeof(rate);
        AS::PropertyAddress rate_address = {AS::Property::NominalRate, AS::Scope::Global, AS::kMainElement};
        // The nominal rate is truncated from double (44100.0 becomes 44100). It falls back to
        // 16000 when the rate cannot be read.
        d.info.default_samples_per_sec =
            AS::getProperty(d.dev_id, rate_address, &rate_size, &rate) == AS::kNoError ? unsigned(rate) : 16000;
        // Latency caps follow each direction's channel count. Output volume is advertised only
        // when the device has a VolumeScalar property in output scope.
        if (d.info.input_count)
            d.info.caps |= PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY;
        if (d.info.output_count) {
            d.info.caps |= PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
            AS::PropertyAddress volume = {AS::Property::VolumeScalar, AS::Scope::Output, AS::kMainElement};
            if (AS::hasProperty(d.dev_id, volume))
                d.info.caps |= PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
        }
        // Devices of one name sharing a direction are numbered: Mic, Mic 1, ...
        unsigned same = 0;
        // Compares against the raw names of earlier entries, not their numbered names. The third
        // input named Mic therefore becomes "Mic 2". An input-only device and an output-only
        // device with the same name share no direction, so both keep the plain name.
        for (unsigned j = 0; j < i; ++j) {
            const coreaudio_dev_info& e = list[j];
            bool shares = (e.info.input_count && d.info.input_count) || (e.info.output_count && d.info.output_count);
            if (shares && std::strcmp(e.raw_name, name) == 0)
                ++same;
        }
        copy_text(d.raw_name, name, sizeof(d.raw_name));
        // snprintf truncates the numbered name to the size of info.name.
        if (same > 0)
            pj_ansi_snprintf(d.info.name, sizeof(d.info.name), "%s %d", name, same);
        else
            copy_text(d.info.name, name, sizeof(d.info.name));
        PJ_LOG(4, (THIS_FILE, " dev_id %d: %s  (in=%d, out=%d) %dHz", i, d.info.name, d.info.input_count,
                   d.info.output_count, d.info.default_samples_per_sec));
    }

    // Under the lock, copies the per-device volume handlers from old entries with the same dev_id,
    // so volume notifiers survive a refresh. Devices that are new in this refresh get no handlers
    // copied.
    pj_pool_t* old = NULL;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        for (auto& d : list) {
            for (const auto& o : cf->dev_info) {
                if (o.dev_id == d.dev_id) {
                    d.output_volume_handler = o.output_volume_handler;
                    d.input_volume_handler = o.input_volume_handler;
                    break;
                }
            }
        }
        // After the swap, list holds the old entries and is destroyed when the function returns,
        // outside the lock.
        cf->dev_info.swap(list);
        cf->dev_count = count;
        old = cf->pool;
        cf->pool = pool;
    }
    if (old)
        pj_pool_release(old);
    return PJ_SUCCESS;
}

// Teardown order matters. First the device volume notifiers are removed, then the set system
// listeners. Then the list pool is released, the pj mutex destroyed and the global cleared.
// Finally cf is destroyed, and base_pool, which holds cf itself, is released last.
pj_status_t ca_factory_destroy(pjmedia_aud_dev_factory* f)
{
    coreaudio_factory* cf = reinterpret_cast<coreaudio_factory*>(f);
    // The ids are copied first so that list_mutex is not held while notifiers are removed.
    std::vector<AS::ObjectId> ids;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        for (const auto& d : cf->dev_info)
            ids.push_back(d.dev_id);
    }
    for (AS::ObjectId id : ids) {
        w4sua_coreaudio::remove_device_volume_notifier(id, AS::Scope::Input);
        w4sua_coreaudio::remove_device_volume_notifier(id, AS::Scope::Output);
    }

    // A system listener is installed exactly while its notifier is set; the
    // engine usually clears them before shutting down, and removing one that
    // is not there fails.
    struct {
        std::uint32_t selector;
        bool installed;
        const char* line;
    } system_listeners[] = {
        {AS::Property::DeviceList, false, "Failed to remove devices listener %d:%s"},
        {AS::Property::DefaultInput, false, "Failed to remove default input device listener %d:%s"},
        {AS::Property::DefaultOutput, false, "Failed to remove default output device listener %d:%s"},
    };
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        // Takes a snapshot of which notifiers are set under the lock; the removals run after it is
        // released.
        system_listeners[0].installed = static_cast<bool>(cf->device_notifier);
        system_listeners[1].installed = static_cast<bool>(cf->default_input_notifier);
        system_listeners[2].installed = static_cast<bool>(cf->default_output_notifier);
    }
    for (const auto& l : system_listeners) {
        if (!l.installed)
            continue;
        // When the global factory pointer is already null, no removal is tried, and the listener
        // is logged as failed with PJ_ECANCELLED.
        pj_status_t status = w4sua_coreaudio::factory.load() ? w4sua_coreaudio::remove_system_listener(l.selector)
                                                             : PJ_ECANCELLED;
        if (status != PJ_SUCCESS) {
            char text[PJ_ERR_MSG_SIZE];
            pj_strerror(status, text, sizeof(text));
            W4SUA_LOG(THIS_FILE, W4SUA_LOG_WARN, l.line, status, text);
        }
    }

    pj_pool_t* pool;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        pool = cf->pool;
        cf->pool = NULL;
        cf->dev_info.clear();
        cf->dev_count = 0;
    }
    if (pool)
        pj_pool_release(pool);
    // Locking and then unlocking waits until no thread holds cf->mutex, such as a stream stopping
    // or stream_running, before the mutex is destroyed.
    pj_mutex_lock(cf->mutex);
    pj_mutex_unlock(cf->mutex);
    pj_mutex_destroy(cf->mutex);
    coreaudio_factory* expected = cf;
    // Clears the global only if it still points at this factory, so a factory published later is
    // left in place.
    w4sua_coreaudio::factory.compare_exchange_strong(expected, nullptr);
    // Read before the destructor runs, because cf lives in base_pool and releasing that pool frees
    // cf.
    pj_pool_t* base_pool = cf->base_pool;
    cf->~coreaudio_factory();
    pj_pool_release(base_pool);
    return PJ_SUCCESS;
}

// The count can change through a later refresh. Index-taking calls therefore check their index
// again under the lock.
unsigned ca_factory_get_dev_count(pjmedia_aud_dev_factory* f)
{
    coreaudio_factory* cf = reinterpret_cast<coreaudio_factory*>(f);
    std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
    return cf->dev_count;
}

// Copies the whole info struct while holding the lock. An index at or past dev_count returns
// PJMEDIA_EAUD_INVDEV.
pj_status_t ca_factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info)
{
    coreaudio_factory* cf = reinterpret_cast<coreaudio_factory*>(f);
    std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
    if (index >= cf->dev_count)
        return PJMEDIA_EAUD_INVDEV;
    pj_memcpy(info, &cf->dev_info[index].info, sizeof(*info));
    return PJ_SUCCESS;
}

// The info is copied under the lock, and param is filled after the lock is released.
pj_status_t ca_factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param)
{
    coreaudio_factory* cf = reinterpret_cast<coreaudio_factory*>(f);
    pjmedia_aud_dev_info info;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        if (index >= cf->dev_count)
            return PJMEDIA_EAUD_INVDEV;
        info = cf->dev_info[index].info;
    }
    pj_bzero(param, sizeof(*param));
    // The direction follows the channel counts. A device with neither input nor output channels
    // gives PJMEDIA_EAUD_INVDEV and leaves param zeroed.
    if (info.input_count && info.output_count) {
        param->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        param->rec_id = param->play_id = int(index);
    } else if (info.input_count) {
        param->dir = PJMEDIA_DIR_CAPTURE;
        param->rec_id = int(index);
        param->play_id = PJMEDIA_AUD_INVALID_DEV;
    } else if (info.output_count) {
        param->dir = PJMEDIA_DIR_PLAYBACK;
        param->play_id = int(index);
        param->rec_id = PJMEDIA_AUD_INVALID_DEV;
    } else {
        return PJMEDIA_EAUD_INVDEV;
    }
    param->clock_rate = info.default_samples_per_sec;
    param->channel_count = 1;
    // Frames last 20 ms, mono, 16-bit: 16000 Hz gives 320 samples and 48000 Hz gives 960.
    param->samples_per_frame = info.default_samples_per_sec * 20 / 1000;
    param->bits_per_sample = 16;
    // These flags make ca_factory_create_stream read the device latencies into the stream
    // parameters.
    param->flags = PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY | PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
    param->input_latency_ms = PJMEDIA_SND_DEFAULT_REC_LATENCY;
    param->output_latency_ms = PJMEDIA_SND_DEFAULT_PLAY_LATENCY;
    return PJ_SUCCESS;
}

// ---- the audio callbacks -------------------------------------------------

void register_thread(bool& initialized, pj_thread_desc& desc, pj_thread_t*& thread, const char* name)
{
    // Registers the calling thread when pjlib does not know it, or when ca_stream_stop cleared the
    // stream's flag. The descriptor is zeroed before each registration.
    if (!pj_thread_is_registered() || !initialized) {
        pj_bzero(desc, sizeof(pj_thread_desc));
        pj_thread_register(name, desc, &thread);
        initialized = true;
    }
}

// Fills the unit's request of frames * channel_count samples. It uses leftovers in play_buf first,
// then whole frames from play_cb written straight into the output, then one frame into play_buf
// whose surplus is kept. Example with spf 320, 512 wanted and 100 left over: copy 100, one full
// frame leaves 92, the last frame gives 92 and keeps 228.
AS::Status output_renderer(void* refCon, std::uint32_t*, const AS::TimeStamp*, std::uint32_t, std::uint32_t frames,
                           AS::BufferList* ioData)
{
    coreaudio_stream* strm = static_cast<coreaudio_stream*>(refCon);
    if (!strm->play_thread_initialized || !pj_thread_is_registered()) {
        register_thread(strm->play_thread_initialized, strm->play_thread_desc, strm->play_thread, "coreaudio");
        PJ_LOG(5, (THIS_FILE, "Player thread started, (%i frames)", frames));
    }
    const unsigned spf = strm->param.samples_per_frame;
    // Bytes per frame; 320 samples of 16 bits give 640.
    const unsigned frame_bytes = spf * strm->param.bits_per_sample / 8;
    unsigned wanted = frames * strm->param.channel_count;
    pj_int16_t* output = static_cast<pj_int16_t*>(ioData->buffers[0].data);

    // The whole request comes from leftovers; memmove then shifts the rest to the start of
    // play_buf.
    if (strm->play_buf_count >= wanted) {
        pj_memcpy(output, strm->play_buf, wanted * 2);
        strm->play_buf_count -= wanted;
        pj_memmove(strm->play_buf, strm->play_buf + wanted, strm->play_buf_count * 2);
        return AS::kNoError;
    }
    if (strm->play_buf_count) {
        pj_memcpy(output, strm->play_buf, strm->play_buf_count * 2);
        output += strm->play_buf_count;
        wanted -= strm->play_buf_count;
        strm->play_buf_count = 0;
    }
    // The loop also ends when ca_stream_stop clears play_thread_initialized, and the rest of the
    // output is then left unwritten.
    while (wanted > 0 && strm->play_thread_initialized) {
        pjmedia_frame frame;
        pj_bzero(&frame, sizeof(frame));
        frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame.size = frame_bytes;
        frame.timestamp.u64 = strm->play_timestamp.u64;
        if (wanted >= spf) {
            frame.buf = output;
            // A play_cb failure returns -1 to the unit for this render.
            if (strm->play_cb(strm->user_data, &frame) != PJ_SUCCESS)
                return -1;
            // When play_cb returns a frame that is not audio, the buffer is overwritten with
            // silence.
            if (frame.type != PJMEDIA_FRAME_TYPE_AUDIO)
                pj_bzero(output, frame_bytes);
            output += spf;
            wanted -= spf;
        } else {
            frame.buf = strm->play_buf;
            if (strm->play_cb(strm->user_data, &frame) != PJ_SUCCESS)
                return -1;
            if (frame.type != PJMEDIA_FRAME_TYPE_AUDIO)
                pj_bzero(strm->play_buf, frame_bytes);
            pj_memcpy(output, strm->play_buf, wanted * 2);
            strm->play_buf_count = spf - wanted;
            pj_memmove(strm->play_buf, strm->play_buf + wanted, strm->play_buf_count * 2);
            wanted = 0;
        }
        // Advances in per-channel samples, the same unit deliver_frame uses for capture.
        strm->play_timestamp.u64 += spf / strm->param.channel_count;
    }
    return AS::kNoError;
}

// Hands captured samples to pjmedia one frame at a time through 'hold' (a
// buffer of 'unit' samples); 'deliver' turns one full unit into one frame.
template <typename Deliver>
pj_status_t collect(coreaudio_stream* strm, pj_int16_t* input, unsigned have, pj_int16_t* hold, unsigned& held,
                    unsigned unit, Deliver deliver)
{
    // While less than one unit is available, samples are only appended to hold. Example with unit
    // 320, held 100 and have 512: 220 complete hold, which is delivered; 292 remain, fewer than
    // 320, and are parked with held = 292.
    if (have + held < unit) {
        pj_memcpy(hold + held, input, have * 2);
        held += have;
        return PJ_SUCCESS;
    }
    pj_status_t status = PJ_SUCCESS;
    // The parked samples go out first so frames keep capture order.
    if (held) {
        unsigned fill = unit - held;
        pj_memcpy(hold + held, input, fill * 2);
        input += fill;
        have -= fill;
        held = 0;
        status = deliver(hold);
    }
    // Stops at the first failed deliver. The samples not yet delivered are neither delivered nor
    // parked.
    while (status == PJ_SUCCESS && have >= unit) {
        status = deliver(input);
        input += unit;
        have -= unit;
    }
    if (status == PJ_SUCCESS && have) {
        pj_memcpy(hold, input, have * 2);
        held = have;
    }
    (void)strm;
    return status;
}

// Sends one frame of samples_per_frame samples to rec_cb. rec_timestamp advances even when rec_cb
// fails.
pj_status_t deliver_frame(coreaudio_stream* strm, pj_int16_t* samples)
{
    pjmedia_frame frame;
    pj_bzero(&frame, sizeof(frame));
    frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
    frame.buf = samples;
    frame.size = strm->param.samples_per_frame * strm->param.bits_per_sample / 8;
    frame.timestamp.u64 = strm->rec_timestamp.u64;
    pj_status_t status = strm->rec_cb(strm->user_data, &frame);
    strm->rec_timestamp.u64 += strm->param.samples_per_frame / strm->param.channel_count;
    return status;
}

bool render_input(coreaudio_stream* strm, std::uint32_t* flags, const AS::TimeStamp* ts, std::uint32_t bus,
                  std::uint32_t frames)
{
    // Before each render, byteSize is set to exactly frames 16-bit samples per channel. The render
    // writes into audio_buf, which is sized from BufferFrameSize in create_audio_unit.
    strm->audio_buf->buffers[0].byteSize = strm->audio_buf->buffers[0].channels * 2 * frames;
    // Renders from io_units[0], which is the capture unit whenever the stream captures.
    AS::Status status = AS::renderUnit(strm->io_units[0], flags, ts, bus, frames, strm->audio_buf);
    if (status != AS::kNoError) {
        PJ_LOG(5, (THIS_FILE, "Core audio unit render error %i", int(status)));
        return false;
    }
    return true;
}

// Input callback used when no converter exists: the rendered samples are already at clock_rate and
// are grouped into samples_per_frame frames in rec_buf.
AS::Status input_callback(void* refCon, std::uint32_t* flags, const AS::TimeStamp* ts, std::uint32_t bus,
                          std::uint32_t frames, AS::BufferList*)
{
    coreaudio_stream* strm = static_cast<coreaudio_stream*>(refCon);
    if (!strm->rec_thread_initialized || !pj_thread_is_registered()) {
        register_thread(strm->rec_thread_initialized, strm->rec_thread_desc, strm->rec_thread, "ca_rec");
        PJ_LOG(5, (THIS_FILE, "Recorder thread started, (%i frames)", frames));
    }
    if (!render_input(strm, flags, ts, bus, frames))
        return -1;
    pj_int16_t* input = static_cast<pj_int16_t*>(strm->audio_buf->buffers[0].data);
    collect(strm, input, frames * strm->param.channel_count, strm->rec_buf, strm->rec_buf_count,
            strm->param.samples_per_frame, [strm](pj_int16_t* s) { return deliver_frame(strm, s); });
    return AS::kNoError;
}

// Input proc for the converter. It hands over the unit in resample_buf_ptr once, limited to
// resample_buf_size / channel_count packets. It then clears the pointer, so any further call in
// the same fill supplies zero packets.
AS::Status resampleProc(AS::Converter, std::uint32_t* ioPackets, AS::BufferList* ioData, void* userData)
{
    coreaudio_stream* strm = static_cast<coreaudio_stream*>(userData);
    unsigned packets = strm->resample_buf_size / strm->param.channel_count;
    if (!strm->resample_buf_ptr) {
        *ioPackets = 0; // this unit has been handed over already
        return AS::kNoError;
    }
    if (*ioPackets > packets)
        *ioPackets = packets;
    ioData->count = 1;
    ioData->buffers[0].channels = strm->param.channel_count;
    ioData->buffers[0].data = strm->resample_buf_ptr;
    ioData->buffers[0].byteSize = *ioPackets * strm->param.channel_count * 2;
    strm->resample_buf_ptr = NULL;
    return AS::kNoError;
}

// Input callback used with a converter. Samples at the device rate collect into units of
// resample_buf_size in resample_buf, and each unit is converted into one samples_per_frame frame
// in rec_buf and delivered. Example: a 48000 Hz device with clock_rate 16000 and spf 320 gives
// 960-sample units turned into 320-sample frames.
AS::Status resample_callback(void* refCon, std::uint32_t* flags, const AS::TimeStamp* ts, std::uint32_t bus,
                             std::uint32_t frames, AS::BufferList*)
{
    coreaudio_stream* strm = static_cast<coreaudio_stream*>(refCon);
    if (!strm->rec_thread_initialized || !pj_thread_is_registered()) {
        register_thread(strm->rec_thread_initialized, strm->rec_thread_desc, strm->rec_thread, "ca_rec");
        PJ_LOG(5, (THIS_FILE, "Recorder thread started, (%i frames)", frames));
    }
    if (!render_input(strm, flags, ts, bus, frames))
        return -1;
    pj_int16_t* input = static_cast<pj_int16_t*>(strm->audio_buf->buffers[0].data);
    pj_status_t status = collect(strm, input, frames * strm->param.channel_count, strm->resample_buf,
                                 strm->resample_buf_count, strm->resample_buf_size, [strm](pj_int16_t* s) {
                                     strm->resample_buf_ptr = s;
                                     // Capacity of out in packets, one frame's worth;
                                     // fillConverterBuffer replaces it with the count produced.
                                     std::uint32_t packets = strm->param.samples_per_frame / strm->param.channel_count;
                                     AS::BufferList out = {1, {{strm->param.channel_count,
                                                                strm->param.samples_per_frame * 2, strm->rec_buf}}};
                                     AS::Status converted =
                                         AS::fillConverterBuffer(strm->resample, &resampleProc, strm, &packets, &out);
                                     if (converted != AS::kNoError)
                                         return pj_status_t(-1);
                                     unsigned got = packets * strm->param.channel_count;
                                     // Short converter output is padded with zeros, so rec_cb
                                     // always gets a full frame.
                                     if (got < strm->param.samples_per_frame)
                                         pj_bzero(strm->rec_buf + got, (strm->param.samples_per_frame - got) * 2);
                                     return deliver_frame(strm, strm->rec_buf);
                                 });
    // Only the -1 from a failed conversion becomes an error for the unit; other statuses from
    // rec_cb report kNoError.
    return status == pj_status_t(-1) ? -1 : AS::kNoError;
}

// ---- streams -------------------------------------------------------------

template <typename T>
AS::Status set_unit(AS::Unit unit, std::uint32_t property, std::uint32_t scope, std::uint32_t element, const T& value)
{
    // Passes the value's address with sizeof(T), so the property size always matches the type
    // given.
    return AS::setUnitProperty(unit, property, scope, element, &value, sizeof(value));
}

// size goes in as sizeof(T) and is updated by getUnitProperty to the bytes it wrote.
template <typename T>
AS::Status get_unit(AS::Unit unit, std::uint32_t property, std::uint32_t scope, std::uint32_t element, T& value)
{
    std::uint32_t size = sizeof(value);
    return AS::getUnitProperty(unit, property, scope, element, &value, &size);
}

// Builds one unit of io_comp for device and dir. The steps run in order: enable I/O, select the
// device, set formats, attach callbacks, allocate buffers, then initialize. *p_unit is set as soon
// as the unit exists, so ca_stream_destroy disposes it if a later step fails. Element 1 is used
// for capture and element 0 for playback.
pj_status_t create_audio_unit(coreaudio_stream* strm, AS::ObjectId device, pjmedia_dir dir, AS::Unit* p_unit)
{
    AS::Unit unit = NULL;
    AS::Status ostatus = AS::newUnit(strm->cf->io_comp, &unit);
    if (ostatus != AS::kNoError)
        return status_from(ostatus);
    *p_unit = unit;
    const std::uint32_t on = 1, off = 0;
    if (dir & PJMEDIA_DIR_CAPTURE) {
        // EnableIO failures are only logged; creation continues.
        if (set_unit(unit, AS::UnitProperty::EnableIO, AS::UnitScope::Input, 1, on) != AS::kNoError)
            PJ_LOG(4, (THIS_FILE, "Warning: cannot enable IO of capture device %d", int(device)));
        // A capture-only unit also switches off its playback element.
        if (!(dir & PJMEDIA_DIR_PLAYBACK) &&
            set_unit(unit, AS::UnitProperty::EnableIO, AS::UnitScope::Output, 0, off) != AS::kNoError)
            PJ_LOG(4, (THIS_FILE, "Warning: cannot disable IO of capture device %d", int(device)));
    }
    if (dir & PJMEDIA_DIR_PLAYBACK) {
        if (set_unit(unit, AS::UnitProperty::EnableIO, AS::UnitScope::Output, 0, on) != AS::kNoError)
            PJ_LOG(4, (THIS_FILE, "Warning: cannot enable IO of playback device %d", int(device)));
    }
    PJ_LOG(5, (THIS_FILE, "Opening device %d", int(device)));
    // The device is selected before its capture format is read, because that format comes from the
    // selected device.
    ostatus = set_unit(unit, AS::UnitProperty::CurrentDevice, AS::UnitScope::Global, 0, device);
    if (ostatus != AS::kNoError)
        return status_from(ostatus);

    // Sets the client side of the capture element to PCM at the device's rate, then reads back
    // what the unit accepted. A converter from that format to streamFormat at clock_rate is made
    // only when the accepted rate differs from clock_rate.
    if (dir & PJMEDIA_DIR_CAPTURE) {
        AS::StreamFormat device_format;
        ostatus = get_unit(unit, AS::UnitProperty::StreamFormat, AS::UnitScope::Input, 1, device_format);
        if (ostatus != AS::kNoError)
            return status_from(ostatus);
        strm->streamFormat.sampleRate = device_format.sampleRate;
        ostatus = set_unit(unit, AS::UnitProperty::StreamFormat, AS::UnitScope::Output, 1, strm->streamFormat);
        if (ostatus != AS::kNoError)
            return status_from(ostatus);
        strm->streamFormat.sampleRate = strm->param.clock_rate;
        AS::StreamFormat client_format;
        ostatus = get_unit(unit, AS::UnitProperty::StreamFormat, AS::UnitScope::Output, 1, client_format);
        if (ostatus != AS::kNoError)
            return status_from(ostatus);
        if (unsigned(client_format.sampleRate) != strm->param.clock_rate) {
            ostatus = AS::newConverter(client_format, strm->streamFormat, &strm->resample);
            if (ostatus != AS::kNoError)
                return status_from(ostatus);
            // Device-rate samples per frame. Example: 48000 * 320 / 16000 = 960.
            strm->resample_buf_size =
                unsigned(client_format.sampleRate * strm->param.samples_per_frame / strm->param.clock_rate);
            strm->resample_buf =
                static_cast<pj_int16_t*>(pj_pool_zalloc(strm->pool, strm->resample_buf_size * sizeof(pj_int16_t)));
            if (!strm->resample_buf)
                return PJ_ENOMEM;
        }
    }

    // Playback runs at clock_rate; a failure to set its format is only logged. The render callback
    // and a one-frame play_buf are then set up.
    if (dir & PJMEDIA_DIR_PLAYBACK) {
        if (set_unit(unit, AS::UnitProperty::StreamFormat, AS::UnitScope::Input, 0, strm->streamFormat) != AS::kNoError)
            PJ_LOG(4, (THIS_FILE, "Warning: cannot set playback stream format of dev %d", int(device)));
        AS::CallbackSpec render = {&output_renderer, strm};
        ostatus = set_unit(unit, AS::UnitProperty::RenderCallback, AS::UnitScope::Input, 0, render);
        if (ostatus != AS::kNoError)
            return status_from(ostatus);
        strm->play_buf = static_cast<pj_int16_t*>(
            pj_pool_zalloc(strm->pool, strm->param.samples_per_frame * strm->param.bits_per_sample / 8));
        if (!strm->play_buf)
            return PJ_ENOMEM;
    }

    if (dir & PJMEDIA_DIR_CAPTURE) {
        // The callback is chosen here by whether the converter above was created, so it must come
        // after the capture format step.
        AS::CallbackSpec input = {strm->resample ? &resample_callback : &input_callback, strm};
        ostatus = set_unit(unit, AS::UnitProperty::InputCallback, AS::UnitScope::Global, 0, input);
        if (ostatus != AS::kNoError)
            return status_from(ostatus);
        std::uint32_t buffer_frames = 0;
        ostatus = get_unit(unit, AS::UnitProperty::BufferFrameSize, AS::UnitScope::Global, 0, buffer_frames);
        if (ostatus != AS::kNoError)
            return status_from(ostatus);
        // audio_buf is sized from BufferFrameSize frames * channels * 2 bytes; render_input relies
        // on this size.
        unsigned bytes = buffer_frames * strm->param.channel_count * strm->param.bits_per_sample / 8;
        strm->audio_buf = static_cast<AS::BufferList*>(pj_pool_zalloc(strm->pool, AS::bufferListSize(1)));
        void* data = pj_pool_zalloc(strm->pool, bytes);
        strm->rec_buf = static_cast<pj_int16_t*>(
            pj_pool_zalloc(strm->pool, strm->param.samples_per_frame * strm->param.bits_per_sample / 8));
        if (!strm->audio_buf || !data || !strm->rec_buf)
            return PJ_ENOMEM;
        strm->audio_buf->count = 1;
        strm->audio_buf->buffers[0] = {strm->param.channel_count, bytes, data};
    }

    // Initialization comes last, after every property is set; its status is mapped through
    // status_from.
    return status_from(AS::initializeUnit(unit));
}

// When a second unit exists, it is the playback one.
AS::Unit playback_unit(coreaudio_stream* strm)
{
    return strm->io_units[1] ? strm->io_units[1] : strm->io_units[0];
}

bool input_latency(coreaudio_stream* strm, unsigned* latency_ms)
{
    std::uint32_t latency = 0, frames = 0;
    if (get_unit(strm->io_units[0], AS::UnitProperty::Latency, AS::UnitScope::Input, 1, latency) != AS::kNoError ||
        get_unit(strm->io_units[0], AS::UnitProperty::BufferFrameSize, AS::UnitScope::Input, 1, frames) !=
            AS::kNoError)
        return false;
    *latency_ms = (latency + frames) * 1000 / strm->param.clock_rate + 1;
    return true;
}

// The output latency report: twice the kept value after its increase. The
// kept value follows the device when its latency can be read, and stays as
// it is when it cannot, so repeated queries give the same answer.
pj_status_t output_latency(coreaudio_stream* strm, unsigned* report)
{
    // Only playback streams report output latency; others get PJMEDIA_EAUD_INVCAP.
    if (!(strm->param.dir & PJMEDIA_DIR_PLAYBACK))
        return PJMEDIA_EAUD_INVCAP;
    AS::Unit unit = playback_unit(strm);
    std::uint32_t latency = 0, frames = 0;
    if (get_unit(unit, AS::UnitProperty::Latency, AS::UnitScope::Output, 0, latency) == AS::kNoError &&
        get_unit(unit, AS::UnitProperty::BufferFrameSize, AS::UnitScope::Output, 0, frames) == AS::kNoError)
        strm->output_latency = (latency + frames) * 1000 / strm->param.clock_rate + 1;
    *report = 2 * (strm->output_latency + 1);
    return PJ_SUCCESS;
}

// Allocates the stream in its own pool and copies param. It builds a packed signed PCM format at
// clock_rate and turns the pjmedia indices into device ids under list_mutex. It then creates the
// units, reads the latencies and sets the volume that were asked for, and finally lists the stream
// in cf->streams.
pj_status_t ca_factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                     pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb, void* user_data,
                                     pjmedia_aud_stream** p_aud_strm)
{
    coreaudio_factory* cf = reinterpret_cast<coreaudio_factory*>(f);
    pj_pool_t* pool = pj_pool_create(cf->pf, "coreaudio-dev", 1000, 1000, NULL);
    if (!pool)
        return PJ_ENOMEM;
    coreaudio_stream* strm = PJ_POOL_ZALLOC_T(pool, coreaudio_stream);
    if (!strm) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    pj_memcpy(&strm->param, param, sizeof(*param));
    strm->pool = pool;
    strm->cf = cf;
    strm->rec_cb = rec_cb;
    strm->play_cb = play_cb;
    strm->user_data = user_data;
    // Starts from the requested latency; output_latency keeps this value while the device latency
    // cannot be read.
    strm->output_latency = param->output_latency_ms;
    strm->streamFormat.sampleRate = param->clock_rate;
    strm->streamFormat.formatId = AS::Format::LinearPCM;
    strm->streamFormat.flags = AS::Format::SignedInteger | AS::Format::Packed;
    strm->streamFormat.framesPerPacket = 1;
    strm->streamFormat.channelsPerFrame = param->channel_count;
    strm->streamFormat.bitsPerChannel = param->bits_per_sample;
    // Mono 16-bit gives 2 bytes per frame and per packet.
    strm->streamFormat.bytesPerFrame = strm->streamFormat.bytesPerPacket =
        param->channel_count * param->bits_per_sample / 8;

    AS::ObjectId rec_dev = 0, play_dev = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        // The bounds check and the dev_id lookup share one lock, so a refresh cannot shift the
        // list between them.
        if ((param->dir & PJMEDIA_DIR_CAPTURE) && (param->rec_id < 0 || unsigned(param->rec_id) >= cf->dev_count)) {
            pj_pool_release(pool);
            return PJMEDIA_EAUD_INVDEV;
        }
        if ((param->dir & PJMEDIA_DIR_PLAYBACK) &&
            (param->play_id < 0 || unsigned(param->play_id) >= cf->dev_count)) {
            pj_pool_release(pool);
            return PJMEDIA_EAUD_INVDEV;
        }
        if (param->dir & PJMEDIA_DIR_CAPTURE)
            rec_dev = cf->dev_info[param->rec_id].dev_id;
        if (param->dir & PJMEDIA_DIR_PLAYBACK)
            play_dev = cf->dev_info[param->play_id].dev_id;
    }

    pj_status_t status;
    // One device for both directions gets one unit doing both. Two devices get separate units:
    // capture in [0] and playback in [1].
    if (param->dir == PJMEDIA_DIR_CAPTURE_PLAYBACK && param->rec_id == param->play_id) {
        status = create_audio_unit(strm, rec_dev, PJMEDIA_DIR_CAPTURE_PLAYBACK, &strm->io_units[0]);
    } else if (param->dir == PJMEDIA_DIR_CAPTURE_PLAYBACK) {
        status = create_audio_unit(strm, rec_dev, PJMEDIA_DIR_CAPTURE, &strm->io_units[0]);
        if (status == PJ_SUCCESS)
            status = create_audio_unit(strm, play_dev, PJMEDIA_DIR_PLAYBACK, &strm->io_units[1]);
    } else if (param->dir == PJMEDIA_DIR_CAPTURE) {
        status = create_audio_unit(strm, rec_dev, PJMEDIA_DIR_CAPTURE, &strm->io_units[0]);
    } else {
        status = create_audio_unit(strm, play_dev, PJMEDIA_DIR_PLAYBACK, &strm->io_units[0]);
    }
    if (status != PJ_SUCCESS) {
        // ca_stream_destroy disposes any units already created and releases the pool, which holds
        // strm.
        ca_stream_destroy(&strm->base);
        return status;
    }

    unsigned latency = 0;
    // Latency is read only when the caller set its flag; otherwise the requested value stays.
    if ((param->flags & PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY) && (param->dir & PJMEDIA_DIR_CAPTURE) &&
        input_latency(strm, &latency))
        strm->param.input_latency_ms = latency;
    // The get_cap result is ignored; when it fails, output_latency_ms keeps the requested value.
    if (param->flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY)
        ca_stream_get_cap(&strm->base, PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY, &strm->param.output_latency_ms);
    if ((param->flags & PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING) && (param->dir & PJMEDIA_DIR_PLAYBACK)) {
        // Volume 0..100 maps to a 0..1 scalar, so 75 becomes 0.75. output_vol is stored only when
        // the unit accepts it.
        float volume = param->output_vol / 100.0f;
        if (set_unit(playback_unit(strm), AS::UnitProperty::Volume, AS::UnitScope::Output, 0, volume) == AS::kNoError)
            strm->param.output_vol = param->output_vol;
    }

    // The stream joins cf->streams under cf->mutex, the same lock stream_running and
    // ca_stream_stop use.
    pj_mutex_lock(cf->mutex);
    cf->streams.push_back(strm);
    pj_mutex_unlock(cf->mutex);
    strm->base.op = &stream_op;
    *p_aud_strm = &strm->base;
    return PJ_SUCCESS;
}

// Copies the stored parameters, then reads fresh latency and volume values from the device. Each
// flag is added only when its read succeeds.
pj_status_t ca_stream_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* pi)
{
    coreaudio_stream* strm = reinterpret_cast<coreaudio_stream*>(s);
    PJ_ASSERT_RETURN(strm && pi, PJ_EINVAL);
    pj_memcpy(pi, &strm->param, sizeof(*pi));
    if ((strm->param.dir & PJMEDIA_DIR_CAPTURE) &&
        ca_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY, &pi->input_latency_ms) == PJ_SUCCESS)
        pi->flags |= PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY;
    if (ca_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY, &pi->output_latency_ms) == PJ_SUCCESS)
        pi->flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY;
    if ((strm->param.dir & PJMEDIA_DIR_PLAYBACK) &&
        ca_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &pi->output_vol) == PJ_SUCCESS)
        pi->flags |= PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
    return PJ_SUCCESS;
}

pj_status_t ca_stream_get_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, void* pval)
{
    coreaudio_stream* strm = reinterpret_cast<coreaudio_stream*>(s);
    PJ_ASSERT_RETURN(strm && pval, PJ_EINVAL);
    // A readable device latency updates the stored value; otherwise the last stored value is
    // returned.
    if (cap == PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY && (strm->param.dir & PJMEDIA_DIR_CAPTURE)) {
        unsigned latency = 0;
        if (input_latency(strm, &latency))
            strm->param.input_latency_ms = latency;
        *static_cast<unsigned*>(pval) = strm->param.input_latency_ms;
        return PJ_SUCCESS;
    }
    if (cap == PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY && (strm->param.dir & PJMEDIA_DIR_PLAYBACK))
        return output_latency(strm, static_cast<unsigned*>(pval));
    if (cap == PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING && (strm->param.dir & PJMEDIA_DIR_PLAYBACK)) {
        float volume = 0;
        AS::Status status = get_unit(playback_unit(strm), AS::UnitProperty::Volume, AS::UnitScope::Output, 0, volume);
        if (status != AS::kNoError)
            return status_from(status);
        *static_cast<unsigned*>(pval) = unsigned(volume * 100);
        return PJ_SUCCESS;
    }
    return PJMEDIA_EAUD_INVCAP;
}

pj_status_t ca_stream_set_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, const void* pval)
{
    coreaudio_stream* strm = reinterpret_cast<coreaudio_stream*>(s);
    PJ_ASSERT_RETURN(strm && pval, PJ_EINVAL);
    // Only output volume on a playback stream can be set; output_vol is updated only after the
    // unit accepts the scalar.
    if (cap == PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING && (strm->param.dir & PJMEDIA_DIR_PLAYBACK)) {
        unsigned volume = *static_cast<const unsigned*>(pval);
        float scalar = volume / 100.0f;
        AS::Status status = set_unit(playback_unit(strm), AS::UnitProperty::Volume, AS::UnitScope::Output, 0, scalar);
        if (status != AS::kNoError)
            return status_from(status);
        strm->param.output_vol = volume;
        return PJ_SUCCESS;
    }
    return PJMEDIA_EAUD_INVCAP;
}

// Does nothing while running. It clears the sample counts so leftovers from an earlier run are not
// replayed, and resets the converter. If [1] fails to start, [0] is stopped again and running
// stays false.
pj_status_t ca_stream_start(pjmedia_aud_stream* s)
{
    coreaudio_stream* strm = reinterpret_cast<coreaudio_stream*>(s);
    if (strm->running)
        return PJ_SUCCESS;
    strm->quit_flag = false;
    strm->interrupted = false;
    strm->rec_buf_count = 0;
    strm->play_buf_count = 0;
    strm->resample_buf_count = 0;
    if (strm->resample)
        AS::resetConverter(strm->resample);
    AS::Status status = AS::startUnit(strm->io_units[0]);
    if (status != AS::kNoError)
        return status_from(status);
    if (strm->io_units[1]) {
        status = AS::startUnit(strm->io_units[1]);
        if (status != AS::kNoError) {
            AS::stopUnit(strm->io_units[0]);
            return status_from(status);
        }
    }
    strm->running = true;
    PJ_LOG(4, (THIS_FILE, "core audio stream started"));
    return PJ_SUCCESS;
}

// Does nothing when not running. It clears running under cf->mutex and resets the thread flags and
// descriptors so the audio threads register again after the next start. The returned status is
// that of stopping [0] only.
pj_status_t ca_stream_stop(pjmedia_aud_stream* s)
{
    coreaudio_stream* strm = reinterpret_cast<coreaudio_stream*>(s);
    if (!strm->running)
        return PJ_SUCCESS;
    AS::Status first = AS::stopUnit(strm->io_units[0]);
    if (strm->io_units[1])
        AS::stopUnit(strm->io_units[1]);
    pj_mutex_lock(strm->cf->mutex);
    strm->running = false;
    pj_mutex_unlock(strm->cf->mutex);
    strm->quit_flag = true;
    strm->rec_thread_initialized = false;
    strm->play_thread_initialized = false;
    pj_bzero(strm->rec_thread_desc, sizeof(pj_thread_desc));
    pj_bzero(strm->play_thread_desc, sizeof(pj_thread_desc));
    PJ_LOG(4, (THIS_FILE, "core audio stream stopped"));
    return status_from(first);
}

// Releasing the pool comes last, because the stream itself lives in it.
pj_status_t ca_stream_destroy(pjmedia_aud_stream* s)
{
    coreaudio_stream* strm = reinterpret_cast<coreaudio_stream*>(s);
    ca_stream_stop(s);
    for (AS::Unit& unit : strm->io_units) {
        if (unit) {
            AS::uninitializeUnit(unit);
            AS::disposeUnit(unit);
            unit = NULL;
        }
    }
    if (strm->resample) {
        AS::disposeConverter(strm->resample);
        strm->resample = NULL;
    }
    pj_mutex_lock(strm->cf->mutex);
    strm->cf->streams.remove(strm);
    pj_mutex_unlock(strm->cf->mutex);
    pj_pool_release(strm->pool);
    return PJ_SUCCESS;
}

} // namespace

// Returns false for null or for a stream whose op table is not stream_op, which covers streams of
// other factories. Otherwise it reads running under cf->mutex.
bool w4sua_coreaudio::stream_running(pjmedia_aud_stream* stream)
{
    if (!stream || stream->op != &stream_op)
        return false;
    coreaudio_stream* strm = reinterpret_cast<coreaudio_stream*>(stream);
    pj_mutex_lock(strm->cf->mutex);
    bool running = strm->running;
    pj_mutex_unlock(strm->cf->mutex);
    return running;
}

// Creates the base pool, constructs the factory in it, sets the op table and publishes the factory
// globally. ca_factory_init is not called here; it runs later through factory_op.
pjmedia_aud_dev_factory* w4sua_audio_dev_factory(pj_pool_factory* pf)
{
    pj_pool_t* pool = pj_pool_create(pf, "core audio base", 1000, 1000, NULL);
    if (!pool)
        return NULL;
    void* memory = pj_pool_zalloc(pool, sizeof(coreaudio_factory));
    if (!memory) {
        pj_pool_release(pool);
        return NULL;
    }
    // Placement new constructs the factory in pool memory. ca_factory_destroy therefore calls the
    // destructor explicitly before releasing the pool.
    coreaudio_factory* cf = new (memory) coreaudio_factory();
    cf->base_pool = pool;
    cf->pf = pf;
    cf->base.op = &factory_op;
    w4sua_coreaudio::factory = cf;
    return &cf->base;
}

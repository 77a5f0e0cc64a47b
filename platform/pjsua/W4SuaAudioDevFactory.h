// The audio-device factory over the softphone's audio system, and the state
// that the audio device extension shares with it.
#pragma once

#include <W4AudioSystem.h>

#include <pjmedia-audiodev/audiodev_imp.h>
#include <pjmedia_audiodev.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

// A device's volume handler: volume 0..100 and whether it is muted.
typedef std::function<void(unsigned volume, bool muted)> w4sua_volume_handler;

struct coreaudio_stream;

struct coreaudio_dev_info {
    pjmedia_aud_dev_info info;
    char raw_name[64];
    W4::AudioSystem::ObjectId dev_id;
    w4sua_volume_handler output_volume_handler;
    w4sua_volume_handler input_volume_handler;
};

struct coreaudio_factory {
    pjmedia_aud_dev_factory base;
    pj_pool_t* base_pool;
    pj_pool_t* pool;
    pj_pool_factory* pf;
    pj_mutex_t* mutex; // guards streams and a stream's running flag at stop
    unsigned dev_count;
    std::vector<coreaudio_dev_info> dev_info;
    W4::AudioSystem::ComponentRef io_comp;
    std::list<coreaudio_stream*> streams;
    std::function<void()> device_notifier;
    std::function<void(int)> default_input_notifier;
    std::function<void(int)> default_output_notifier;
    // Guards dev_count, dev_info, pool and the notifiers: refresh swaps in a
    // complete list under it, and listeners read under it, so no listener
    // sees a list being built or released. Never held while adding or
    // removing audio-system listeners (a removal waits for a running
    // listener, which may be waiting for this lock).
    std::recursive_mutex list_mutex;
};

namespace w4sua_coreaudio {
// The one factory instance while it is registered.
extern std::atomic<coreaudio_factory*> factory;

// Audio-system failures as pjmedia audio-device statuses.
inline pj_status_t status_from(W4::AudioSystem::Status status)
{
    return status == W4::AudioSystem::kNoError ? PJ_SUCCESS : pj_status_t(440000 - status);
}

// Whether a stream of this factory is running; false for any other stream.
bool stream_running(pjmedia_aud_stream* stream);

// Used by the factory's destroy: drops a device's handler of one direction
// (scope Input or Output) with its listeners.
pj_status_t remove_device_volume_notifier(W4::AudioSystem::ObjectId dev_id, std::uint32_t scope);
// Used by the factory's destroy: removes the extension's listener from the
// system object's device list, default input or default output.
pj_status_t remove_system_listener(std::uint32_t selector);
} // namespace w4sua_coreaudio

// The factory creator given to pjmedia_aud_register_factory.
pjmedia_aud_dev_factory* w4sua_audio_dev_factory(pj_pool_factory* pf);

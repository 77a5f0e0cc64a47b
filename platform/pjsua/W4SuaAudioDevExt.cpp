/*
 * Adds per-device volume and mute control, device checks and change notifications to the audio
 * device layer, mostly keyed by pjmedia device index, where -1 and -2 stand for the default
 * capture and playback devices. Each index is resolved through pjmedia's device info to an
 * audio-system object id in the factory's device list, which is read under the factory's
 * list_mutex. Listener procedures run on the audio system's own thread: each copies the stored
 * handler under list_mutex and calls it after the lock is released. The unlocked functions take no
 * pjsua lock. The locked API wraps each one in locked(), which checks the pjsua state and takes
 * that lock. The handler, default-device and check calls also need a successful
 * w4sua_audio_dev_ext_init.
 */
#include "W4SuaAudioDevExt.h"

#include "W4SuaAudioDevFactory.h"
#include "W4SuaInstance.h"
#include "W4SuaLock.h"
#include "W4SuaLog.h"
#include "W4SuaPool.h"

#include <pjsua-lib/pjsua_internal.h>

#include <cstring>

// Log sender names: lock handling in locked() and in shutdown logs under the first, device and
// listener code under the second.
#define LOCKED_SENDER "w4auddevext"
#define THIS_SENDER "w4coreaud"

namespace AS = W4::AudioSystem;
using w4sua_coreaudio::factory;
using w4sua_coreaudio::status_from;

namespace {

// Extension state, read and changed under the pjsua lock. initialized is set only after the
// factory is registered with pjmedia and is cleared by shutdown_extension. The pool lives for that
// same span.
struct {
    bool initialized;
    pj_pool_t* pool;
} audiodev_ext = {false, NULL};

const AS::PropertyAddress kDeviceList = {AS::Property::DeviceList, AS::Scope::Global, AS::kMainElement};
const AS::PropertyAddress kDefaultInput = {AS::Property::DefaultInput, AS::Scope::Global, AS::kMainElement};
const AS::PropertyAddress kDefaultOutput = {AS::Property::DefaultOutput, AS::Scope::Global, AS::kMainElement};
// Unlike the other addresses, kAlive uses the wildcard scope and element, so it addresses the
// device as a whole rather than one direction.
const AS::PropertyAddress kAlive = {AS::Property::Alive, AS::Scope::Any, AS::kAnyElement};

AS::PropertyAddress volume_address(std::uint32_t scope)
{
    return {AS::Property::MasterVolume, scope, AS::kMainElement};
}

AS::PropertyAddress mute_address(std::uint32_t scope)
{
    return {AS::Property::Mute, scope, AS::kMainElement};
}

const char* direction_name(std::uint32_t scope)
{
    return scope == AS::Scope::Input ? "input" : "output";
}

unsigned to_percent(float value)
{
    return unsigned(value * 100.0 + 0.5);
}

// A device counts for a direction only with at least one channel there, so a duplex device matches
// both.
bool has_channels(const coreaudio_dev_info& d, std::uint32_t scope)
{
    return scope == AS::Scope::Input ? d.info.input_count > 0 : d.info.output_count > 0;
}

// The audio-system object behind a pjmedia index, plus the pjmedia info used for lookups and log
// lines.
struct resolved_device {
    AS::ObjectId dev_id;
    pjmedia_aud_dev_info info;
};

// The factory's device in a direction by driver and device name; -1 when none.
int lookup_dev(coreaudio_factory* cf, const char* driver, const char* name, std::uint32_t scope)
{
    // Driver and name both compare case-insensitively. Among equal names, the first entry with
    // channels in the direction wins.
    for (unsigned i = 0; i < cf->dev_count; ++i) {
        const coreaudio_dev_info& d = cf->dev_info[i];
        if (pj_ansi_stricmp(d.info.driver, driver) == 0 && pj_ansi_stricmp(d.info.name, name) == 0 &&
            has_channels(d, scope))
            return int(i);
    }
    return -1;
}

// Resolves a pjmedia index from -2 to count-1. pjmedia_aud_dev_get_info turns -1 and -2 into the
// current default's info. When the factory's list has as many entries as pjmedia reports, a
// non-negative index is used directly as the list index. Otherwise (a default, or lists out of
// step) the device is looked up by driver and name. Returns PJ_ECANCELLED without a factory, and
// PJMEDIA_EAUD_INVDEV when the index is out of range or nothing matches.
pj_status_t resolve_device(int device, std::uint32_t scope, resolved_device& out)
{
    coreaudio_factory* cf = factory;
    if (!cf)
        return PJ_ECANCELLED;
    unsigned count = pjmedia_aud_dev_count();
    if (device < -2 || device >= int(count))
        return PJMEDIA_EAUD_INVDEV;
    pj_status_t status = pjmedia_aud_dev_get_info(device, &out.info);
    if (status != PJ_SUCCESS)
        return status;
    // The list can change on the listener thread, so the lock covers both the choice of index and
    // the read of the id.
    std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
    int index;
    if (cf->dev_count == count && device >= 0)
        index = device;
    else
        index = lookup_dev(cf, out.info.driver, out.info.name, scope);
    if (index < 0 || cf->dev_count == 0)
        return PJMEDIA_EAUD_INVDEV;
    out.dev_id = cf->dev_info[index].dev_id;
    return PJ_SUCCESS;
}

// Reads a fixed-size property into value. size starts as sizeof(T), so T has to fit the property:
// float is used for volume, std::uint32_t for mute and alive.
template <typename T>
AS::Status read_value(AS::ObjectId id, const AS::PropertyAddress& address, T& value)
{
    std::uint32_t size = sizeof(value);
    return AS::getProperty(id, address, &size, &value);
}

template <typename T>
AS::Status write_value(AS::ObjectId id, const AS::PropertyAddress& address, const T& value)
{
    return AS::setProperty(id, address, sizeof(value), &value);
}

void log_unsupported(const char* control, int device, std::uint32_t scope, const pjmedia_aud_dev_info& info)
{
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "%s device:%d:%s:%s does not support %s control", direction_name(scope),
              device, info.driver, info.name, control);
}

// *volume is left untouched when resolving fails and is 0 after any later failure. A device
// without the volume control gives PJMEDIA_EAUD_INVOP.
pj_status_t get_volume(int device, std::uint32_t scope, unsigned* volume)
{
    PJ_ASSERT_RETURN(volume, PJ_EINVAL);
    resolved_device d;
    pj_status_t status = resolve_device(device, scope, d);
    if (status != PJ_SUCCESS)
        return status;
    *volume = 0;
    if (!AS::hasProperty(d.dev_id, volume_address(scope))) {
        log_unsupported("volume", device, scope, d.info);
        return PJMEDIA_EAUD_INVOP;
    }
    float value = 0;
    AS::Status read = read_value(d.dev_id, volume_address(scope), value);
    if (read != AS::kNoError)
        return status_from(read);
    *volume = to_percent(value);
    return PJ_SUCCESS;
}

// Unlike a silent no-op, a device without the control, or one that refuses
// the change, reports the failure.
pj_status_t set_volume(int device, std::uint32_t scope, unsigned volume)
{
    resolved_device d;
    pj_status_t status = resolve_device(device, scope, d);
    if (status != PJ_SUCCESS)
        return status;
    // The percent maps straight to a scalar: 50 gives 0.5.
    float value = float(volume / 100.0);
    if (!AS::hasProperty(d.dev_id, volume_address(scope))) {
        log_unsupported("volume", device, scope, d.info);
        return PJMEDIA_EAUD_INVOP;
    }
    float current = 0;
    AS::Status result = read_value(d.dev_id, volume_address(scope), current);
    // The write is skipped when the current level already rounds to the request, e.g. a current
    // 0.498 (49.8 + 0.5, truncated to 50) against a request of 50. A failed read is returned
    // without any write.
    if (result == AS::kNoError && to_percent(current) != volume)
        result = write_value(d.dev_id, volume_address(scope), value);
    return status_from(result);
}

// Writes only when the stored state differs from the request, using 1 for muted and 0 otherwise. A
// failed read is returned without writing. A device without the mute control gives
// PJMEDIA_EAUD_INVOP.
pj_status_t set_mute(int device, std::uint32_t scope, bool mute)
{
    resolved_device d;
    pj_status_t status = resolve_device(device, scope, d);
    if (status != PJ_SUCCESS)
        return status;
    std::uint32_t value = mute ? 1 : 0;
    if (!AS::hasProperty(d.dev_id, mute_address(scope))) {
        log_unsupported("mute", device, scope, d.info);
        return PJMEDIA_EAUD_INVOP;
    }
    std::uint32_t current = 0;
    AS::Status result = read_value(d.dev_id, mute_address(scope), current);
    if (result == AS::kNoError && current != value)
        result = write_value(d.dev_id, mute_address(scope), value);
    return status_from(result);
}

// *muted is left unset when resolving fails and is false after any later failure. Only a stored 1
// reads as muted.
pj_status_t is_muted(int device, std::uint32_t scope, bool* muted)
{
    PJ_ASSERT_RETURN(muted, PJ_EINVAL);
    resolved_device d;
    pj_status_t status = resolve_device(device, scope, d);
    if (status != PJ_SUCCESS)
        return status;
    *muted = false;
    if (!AS::hasProperty(d.dev_id, mute_address(scope))) {
        log_unsupported("mute", device, scope, d.info);
        return PJMEDIA_EAUD_INVOP;
    }
    std::uint32_t value = 0;
    AS::Status read = read_value(d.dev_id, mute_address(scope), value);
    if (read != AS::kNoError)
        return status_from(read);
    *muted = value == 1;
    return PJ_SUCCESS;
}

// ---- listener procedures (on the audio system's notification thread) ----

// The audio system calls listeners on a thread of its own. Registered with
// pjlib, that thread may log and take the pjsua lock (the locked API), as the
// handlers it calls expect. Called only while the factory exists, that is
// while pjlib is initialised.
void register_listener_thread()
{
    // The descriptor is thread_local because pjlib keeps using it for as long as the thread stays
    // registered. Each listener thread gets its own descriptor and registers once.
    static thread_local pj_thread_desc desc;
    if (pj_thread_is_registered())
        return;
    pj_bzero(desc, sizeof(desc));
    pj_thread_t* thread = NULL;
    pj_thread_register("w4ca_listener", desc, &thread);
}

// The factory, with the calling listener thread registered; none when the
// factory is gone.
coreaudio_factory* listener_factory()
{
    coreaudio_factory* cf = factory;
    if (cf)
        register_listener_thread();
    return cf;
}

// A copy of the handler of the first factory device with this id and
// channels in the scope.
w4sua_volume_handler handler_for(AS::ObjectId id, std::uint32_t scope)
{
    coreaudio_factory* cf = factory;
    if (!cf)
        return w4sua_volume_handler();
    // The copy is taken under list_mutex and returned, so the listener procedures call the handler
    // after this lock is released.
    std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
    for (unsigned i = 0; i < cf->dev_count; ++i) {
        const coreaudio_dev_info& d = cf->dev_info[i];
        if (d.dev_id == id && has_channels(d, scope))
            return scope == AS::Scope::Output ? d.output_volume_handler : d.input_volume_handler;
    }
    // An empty handler is returned when the device is unknown or has no channels in the scope; the
    // listener procedures then do nothing.
    return w4sua_volume_handler();
}

// Only the first address counts: it is output when that address carries the output scope, and
// input for anything else, including global.
std::uint32_t scope_of(std::uint32_t count, const AS::PropertyAddress* addresses)
{
    return count && addresses[0].scope == AS::Scope::Output ? AS::Scope::Output : AS::Scope::Input;
}

// Also false when the control is missing or unreadable, so a handler cannot tell that case from
// unmuted.
bool read_mute(AS::ObjectId id, std::uint32_t scope)
{
    std::uint32_t value = 0;
    return AS::hasProperty(id, mute_address(scope)) && read_value(id, mute_address(scope), value) == AS::kNoError &&
           value == 1;
}

// 0 when the control is missing or unreadable, otherwise the rounded percent.
unsigned read_volume(AS::ObjectId id, const AS::PropertyAddress& address)
{
    float value = 0;
    if (!AS::hasProperty(id, address) || read_value(id, address, value) != AS::kNoError)
        return 0;
    return to_percent(value);
}

// Fires for a volume change in one direction. It re-reads the level through the selector that
// changed, in the notified direction on the main element, and reports it together with the current
// mute state. listener_factory runs first, so the thread is registered with pjlib before the
// handler may log or lock.
AS::Status device_volume_listener_proc(AS::ObjectId id, std::uint32_t count, const AS::PropertyAddress* addresses,
                                       void*)
{
    if (!count || !addresses || !listener_factory())
        return AS::kNoError;
    std::uint32_t scope = scope_of(count, addresses);
    w4sua_volume_handler handler = handler_for(id, scope);
    if (!handler)
        return AS::kNoError;
    AS::PropertyAddress changed = {addresses[0].selector, scope, AS::kMainElement};
    handler(read_volume(id, changed), read_mute(id, scope));
    return AS::kNoError;
}

// Fires for a mute change. It reports the master volume and the mute state of the notified
// direction, so the handler always receives both values.
AS::Status device_mute_listener_proc(AS::ObjectId id, std::uint32_t count, const AS::PropertyAddress* addresses,
                                     void*)
{
    if (!count || !addresses || !listener_factory())
        return AS::kNoError;
    std::uint32_t scope = scope_of(count, addresses);
    w4sua_volume_handler handler = handler_for(id, scope);
    if (!handler)
        return AS::kNoError;
    handler(read_volume(id, volume_address(scope)), read_mute(id, scope));
    return AS::kNoError;
}

pj_status_t set_device_volume_notifier(AS::ObjectId id, const w4sua_volume_handler& handler, std::uint32_t scope);

// alive starts at 1, so a failed read counts as still alive and only a read of 0 goes on. For a
// device in the factory's list, both directions' handlers are cleared, which also removes their
// listeners. The alive listener is then removed directly, because set_device_volume_notifier
// removes it only where a handler was stored.
AS::Status device_unplugged_listener_proc(AS::ObjectId id, std::uint32_t, const AS::PropertyAddress*, void*)
{
    std::uint32_t alive = 1;
    read_value(id, kAlive, alive);
    if (alive != 0)
        return AS::kNoError;
    coreaudio_factory* cf = listener_factory();
    if (!cf)
        return AS::kNoError;
    bool known = false;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        for (unsigned i = 0; i < cf->dev_count && !known; ++i)
            known = cf->dev_info[i].dev_id == id;
    }
    if (!known)
        return AS::kNoError;
    set_device_volume_notifier(id, w4sua_volume_handler(), AS::Scope::Input);
    set_device_volume_notifier(id, w4sua_volume_handler(), AS::Scope::Output);
    AS::removeListener(id, kAlive, &device_unplugged_listener_proc, NULL);
    return AS::kNoError;
}

// Any device-list change ends up here; the notification's details are ignored. The notifier is
// copied under list_mutex and called, with no arguments, after the lock is released.
AS::Status device_listener_proc(AS::ObjectId, std::uint32_t, const AS::PropertyAddress*, void*)
{
    coreaudio_factory* cf = listener_factory();
    if (!cf)
        return AS::kNoError;
    std::function<void()> notifier;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        notifier = cf->device_notifier;
    }
    if (notifier)
        notifier();
    return AS::kNoError;
}

// The factory index of the system default device of a direction.
pj_status_t default_index(std::uint32_t selector, int* index)
{
    // Reads the default device id from the system object and takes the first list entry with that
    // id and channels in the direction. *index keeps its value on failure. PJMEDIA_EAUD_NODEFDEV
    // means the id is not in the list, as when the list was not refreshed after the change.
    coreaudio_factory* cf = factory;
    if (!cf)
        return PJ_ECANCELLED;
    AS::ObjectId id = 0;
    const AS::PropertyAddress& address = selector == AS::Property::DefaultInput ? kDefaultInput : kDefaultOutput;
    AS::Status read = read_value(AS::kSystemObject, address, id);
    if (read != AS::kNoError)
        return status_from(read);
    std::uint32_t scope = selector == AS::Property::DefaultInput ? AS::Scope::Input : AS::Scope::Output;
    std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
    for (unsigned i = 0; i < cf->dev_count; ++i) {
        if (cf->dev_info[i].dev_id == id && has_channels(cf->dev_info[i], scope)) {
            *index = int(i);
            return PJ_SUCCESS;
        }
    }
    return PJMEDIA_EAUD_NODEFDEV;
}

// Handles both default-device properties and ignores any other selector. The handler gets the
// factory index of the new default, or -1 (input) or -2 (output) when it cannot be found, so it
// hears about every change.
AS::Status default_device_listener_proc(AS::ObjectId, std::uint32_t count, const AS::PropertyAddress* addresses,
                                        void*)
{
    coreaudio_factory* cf = listener_factory();
    if (!count || !addresses || !cf)
        return AS::kNoError;
    std::uint32_t selector = addresses[0].selector;
    if (selector != AS::Property::DefaultInput && selector != AS::Property::DefaultOutput)
        return AS::kNoError;
    bool input = selector == AS::Property::DefaultInput;
    int index = input ? -1 : -2;
    pj_status_t status = default_index(selector, &index);
    if (status != PJ_SUCCESS) {
        char text[PJ_ERR_MSG_SIZE];
        pj_strerror(status, text, sizeof(text));
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN,
                  input ? "Failed to get default input device. Possible no refresh was called:%d:%s"
                        : "Failed to get default output device. Possible no refresh was called:%d:%s",
                  status, text);
        index = input ? -1 : -2;
    }
    std::function<void(int)> notifier;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        notifier = input ? cf->default_input_notifier : cf->default_output_notifier;
    }
    if (notifier)
        notifier(index);
    return AS::kNoError;
}

// Sets the handler on every list entry with this id, not just the first, so whichever entry
// handler_for finds carries the same handler.
void set_device_volume_handler(AS::ObjectId id, std::uint32_t scope, const w4sua_volume_handler& handler)
{
    coreaudio_factory* cf = factory;
    if (!cf)
        return;
    std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
    for (auto& d : cf->dev_info) {
        if (d.dev_id == id)
            (scope == AS::Scope::Output ? d.output_volume_handler : d.input_volume_handler) = handler;
    }
}

// Replaces the handler of one direction of a device. A stored handler is taken down first (its
// volume, mute and alive listeners and its stored copy), so an empty handler simply removes. A new
// handler needs the volume or the mute control, else PJMEDIA_EAUD_INVOP. If either listener cannot
// be added, both are removed and the volume failure is reported first. The handler is stored only
// once both listeners are in. The alive listener comes last, and its result is ignored.
pj_status_t set_device_volume_notifier(AS::ObjectId id, const w4sua_volume_handler& handler, std::uint32_t scope)
{
    coreaudio_factory* cf = factory;
    if (!cf)
        return PJ_ECANCELLED;
    bool has_volume = AS::hasProperty(id, volume_address(scope));
    bool has_mute = AS::hasProperty(id, mute_address(scope));
    bool stored = false;
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        for (const auto& d : cf->dev_info) {
            if (d.dev_id == id)
                stored = stored || bool(scope == AS::Scope::Output ? d.output_volume_handler : d.input_volume_handler);
        }
    }
    if (stored) {
        AS::removeListener(id, volume_address(scope), &device_volume_listener_proc, NULL);
        AS::removeListener(id, mute_address(scope), &device_mute_listener_proc, NULL);
        AS::removeListener(id, kAlive, &device_unplugged_listener_proc, NULL);
        set_device_volume_handler(id, scope, w4sua_volume_handler());
    }
    if (!handler)
        return PJ_SUCCESS;
    if (!has_volume && !has_mute)
        return PJMEDIA_EAUD_INVOP;
    pj_status_t volume_status = PJ_SUCCESS, mute_status = PJ_SUCCESS;
    if (has_volume)
        volume_status = status_from(AS::addListener(id, volume_address(scope), &device_volume_listener_proc, NULL));
    if (has_mute)
        mute_status = status_from(AS::addListener(id, mute_address(scope), &device_mute_listener_proc, NULL));
    if (volume_status != PJ_SUCCESS || mute_status != PJ_SUCCESS) {
        AS::removeListener(id, volume_address(scope), &device_volume_listener_proc, NULL);
        AS::removeListener(id, mute_address(scope), &device_mute_listener_proc, NULL);
        return volume_status != PJ_SUCCESS ? volume_status : mute_status;
    }
    set_device_volume_handler(id, scope, handler);
    if (AS::hasProperty(id, kAlive))
        AS::addListener(id, kAlive, &device_unplugged_listener_proc, NULL);
    return PJ_SUCCESS;
}

// Wraps the plain C callback so it reports the index exactly as the caller passed it, -1 or -2
// included, rather than the resolved list index. A null fn removes the handler. Every failure from
// set_device_volume_notifier is logged with the same volume-control text.
pj_status_t set_device_volume_handler_for(int device, w4sua_device_volume_handler fn, std::uint32_t scope)
{
    resolved_device d;
    pj_status_t status = resolve_device(device, scope, d);
    if (status != PJ_SUCCESS)
        return status;
    w4sua_volume_handler handler;
    bool output = scope == AS::Scope::Output;
    if (fn) {
        handler = [fn, device](unsigned volume, bool muted) { fn(device, volume, muted); };
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG, output ? "Set output volume handler %s:%d" : "Set input volume handler %s:%d",
                  d.info.name, device);
    } else {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_DEBUG,
                  output ? "Remove output volume handler %s:%d" : "Remove input volume handler %s:%d", d.info.name,
                  device);
    }
    status = set_device_volume_notifier(d.dev_id, handler, scope);
    if (status != PJ_SUCCESS) {
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN,
                  output ? "output device:%d:%s:%s does not support volume control"
                         : "input device:%d:%s:%s does not support volume control",
                  device, d.info.driver, d.info.name);
        return status;
    }
    return PJ_SUCCESS;
}

// Removes proc from the system object first, so each call starts with proc unregistered, then
// stores fn under list_mutex through store. A null fn returns the removal status. Otherwise the
// status of adding the listener is returned, so a failed removal with nothing registered is not
// reported.
template <typename Fn>
pj_status_t set_system_notifier(const AS::PropertyAddress& address, AS::ListenerProc proc, Fn fn,
                                void (*store)(coreaudio_factory*, Fn))
{
    coreaudio_factory* cf = factory;
    if (!cf)
        return PJ_ECANCELLED;
    pj_status_t removed = status_from(AS::removeListener(AS::kSystemObject, address, proc, NULL));
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        store(cf, fn);
    }
    if (!fn)
        return removed;
    return status_from(AS::addListener(AS::kSystemObject, address, proc, NULL));
}

// The placeholder -1 (input) or -2 (output) is written first and stays when default_index fails,
// so callers still get a usable default index alongside the error.
pj_status_t system_default(std::uint32_t selector, int* device)
{
    PJ_ASSERT_RETURN(device, PJ_EINVAL);
    *device = selector == AS::Property::DefaultInput ? -1 : -2;
    return default_index(selector, device);
}

// Channels of a direction as the device reports them now; false (and a log
// line) when they cannot be read.
bool count_channels(AS::ObjectId id, std::uint32_t scope, const pjmedia_aud_dev_info& info, unsigned* channels)
{
    *channels = 0;
    AS::PropertyAddress address = {AS::Property::StreamConfiguration, scope, AS::kMainElement};
    std::uint32_t size = 0;
    AS::Status status = AS::getPropertySize(id, address, &size);
    // A property of size 0 is not an error: channels stay 0 and the call succeeds.
    if (status == AS::kNoError && size > 0) {
        // A pool sized to the property holds the buffer list for this call.
        w4sua_pool pool = w4sua_pool_create("w4sua_check_device", size, size);
        void* memory = w4sua_pool_zalloc(pool, size);
        status = memory ? AS::getProperty(id, address, &size, memory) : AS::kInvalidParameter;
        if (status == AS::kNoError) {
            // Channels are summed over the list's buffers, e.g. two stereo buffers give 4.
            const auto* list = static_cast<const AS::BufferList*>(memory);
            for (std::uint32_t i = 0; i < list->count; ++i)
                *channels += list->buffers[i].channels;
        }
    }
    if (status != AS::kNoError) {
        char text[PJ_ERR_MSG_SIZE];
        pj_status_t pjstatus = status_from(status);
        pj_strerror(pjstatus, text, sizeof(text));
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "%s:%s.Failed to check audio device:%d:%s", info.driver, info.name,
                  pjstatus, text);
        return false;
    }
    return true;
}

// Runs forward under the pjsua lock. States other than created, init, starting and running (for
// example null or closing) return PJ_EIGNORED without locking. A lock that cannot be taken gives
// PJ_EBUG. The initialized check runs only once the lock is held, so it sees init and shutdown
// complete. Calls made with needs_initialized before init get PJ_ECANCELLED.
template <typename F>
pj_status_t locked(bool needs_initialized, F forward)
{
    pjsua_state state = pjsua_get_state();
    if (state != PJSUA_STATE_CREATED && state != PJSUA_STATE_INIT && state != PJSUA_STATE_STARTING &&
        state != PJSUA_STATE_RUNNING)
        return PJ_EIGNORED;
    W4SUA_LOG(LOCKED_SENDER, W4SUA_LOG_DEBUG, "Trying to acquire pjsua lock");
    w4sua_lock lock(false);
    if (!lock.check_locked()) {
        W4SUA_LOG(LOCKED_SENDER, W4SUA_LOG_ERROR, "Failed to acquire pjsua lock. PJSUA state:%d", pjsua_get_state());
        return PJ_EBUG;
    }
    W4SUA_LOG(LOCKED_SENDER, W4SUA_LOG_DEBUG, "pjsua lock has been acquired");
    if (needs_initialized && !audiodev_ext.initialized)
        return PJ_ECANCELLED;
    return forward();
}

} // namespace

// Clears one direction's handler by object id, taking its listeners down as
// set_device_volume_notifier does.
pj_status_t w4sua_coreaudio::remove_device_volume_notifier(AS::ObjectId dev_id, std::uint32_t scope)
{
    return set_device_volume_notifier(dev_id, w4sua_volume_handler(), scope);
}

// Removes only the audio-system listener for the selector: DeviceList maps to the device-list
// procedure, and any other selector to the default-device one. The stored notifier is left as it
// is.
pj_status_t w4sua_coreaudio::remove_system_listener(std::uint32_t selector)
{
    AS::PropertyAddress address = {selector, AS::Scope::Global, AS::kMainElement};
    AS::ListenerProc proc = selector == AS::Property::DeviceList ? &device_listener_proc : &default_device_listener_proc;
    return status_from(AS::removeListener(AS::kSystemObject, address, proc, NULL));
}

// ---- the extension -------------------------------------------------------

pj_status_t w4sua_audio_dev_ext_unlocked_get_output_volume(int device, unsigned* volume)
{
    // Per-direction volume and mute. device is a pjmedia index, with -1 and -2 meaning the
    // defaults.
    return get_volume(device, AS::Scope::Output, volume);
}
pj_status_t w4sua_audio_dev_ext_unlocked_get_input_volume(int device, unsigned* volume)
{
    return get_volume(device, AS::Scope::Input, volume);
}
pj_status_t w4sua_audio_dev_ext_unlocked_set_output_volume(int device, unsigned volume)
{
    return set_volume(device, AS::Scope::Output, volume);
}
pj_status_t w4sua_audio_dev_ext_unlocked_set_input_volume(int device, unsigned volume)
{
    return set_volume(device, AS::Scope::Input, volume);
}
pj_status_t w4sua_audio_dev_ext_unlocked_set_output_mute(int device, bool mute)
{
    return set_mute(device, AS::Scope::Output, mute);
}
pj_status_t w4sua_audio_dev_ext_unlocked_set_input_mute(int device, bool mute)
{
    return set_mute(device, AS::Scope::Input, mute);
}
pj_status_t w4sua_audio_dev_ext_unlocked_is_output_muted(int device, bool* muted)
{
    return is_muted(device, AS::Scope::Output, muted);
}
pj_status_t w4sua_audio_dev_ext_unlocked_is_input_muted(int device, bool* muted)
{
    return is_muted(device, AS::Scope::Input, muted);
}

// A null handler clears both the stored notifier and the listener; any other handler is wrapped in
// a std::function.
pj_status_t w4sua_audio_dev_ext_unlocked_set_device_notifier(w4sua_device_handler handler)
{
    return set_system_notifier<w4sua_device_handler>(kDeviceList, &device_listener_proc, handler,
                                                     [](coreaudio_factory* cf, w4sua_device_handler fn) {
                                                         cf->device_notifier = fn ? std::function<void()>(fn) : nullptr;
                                                     });
}

// The input and output default notifiers are stored separately but share one listener procedure,
// which tells them apart by selector.
pj_status_t w4sua_audio_dev_ext_unlocked_set_default_input_notifier(w4sua_default_device_handler handler)
{
    return set_system_notifier<w4sua_default_device_handler>(
        kDefaultInput, &default_device_listener_proc, handler, [](coreaudio_factory* cf, w4sua_default_device_handler fn) {
            cf->default_input_notifier = fn ? std::function<void(int)>(fn) : nullptr;
        });
}

pj_status_t w4sua_audio_dev_ext_unlocked_set_default_output_notifier(w4sua_default_device_handler handler)
{
    return set_system_notifier<w4sua_default_device_handler>(
        kDefaultOutput, &default_device_listener_proc, handler, [](coreaudio_factory* cf, w4sua_default_device_handler fn) {
            cf->default_output_notifier = fn ? std::function<void(int)>(fn) : nullptr;
        });
}

pj_status_t w4sua_audio_dev_ext_unlocked_set_output_device_volume_notifier(int device, w4sua_device_volume_handler handler)
{
    return set_device_volume_handler_for(device, handler, AS::Scope::Output);
}

pj_status_t w4sua_audio_dev_ext_unlocked_set_input_device_volume_notifier(int device, w4sua_device_volume_handler handler)
{
    return set_device_volume_handler_for(device, handler, AS::Scope::Input);
}

// Default index with placeholder fallback, as in system_default.
pj_status_t w4sua_audio_dev_ext_unlocked_get_system_default_in(int* device)
{
    return system_default(AS::Property::DefaultInput, device);
}

pj_status_t w4sua_audio_dev_ext_unlocked_get_system_default_out(int* device)
{
    return system_default(AS::Property::DefaultOutput, device);
}

// Sets *changed when the device at this index no longer looks as it did when listed. That covers a
// device that is not alive, a name that differs from the stored raw name, unreadable channels, or
// channel counts unlike pjmedia's info. Read failures are logged and count as a change. Once the
// device resolves the result is PJ_SUCCESS. Defaults (-1, -2) are not checked and report no
// change.
pj_status_t w4sua_audio_dev_ext_unlocked_check_device(int device, bool* changed)
{
    PJ_ASSERT_RETURN(changed, PJ_EINVAL);
    *changed = false;
    coreaudio_factory* cf = factory;
    if (!cf)
        return PJ_ECANCELLED;
    if (device < -2 || device >= int(pjmedia_aud_dev_count()))
        return PJMEDIA_EAUD_INVDEV;
    if (device < 0)
        return PJ_SUCCESS;
    pjmedia_aud_dev_info info;
    pj_status_t status = pjmedia_aud_dev_get_info(device, &info);
    if (status != PJ_SUCCESS)
        return status;
    resolved_device d;
    // A device with input channels resolves as input, otherwise as output, so a duplex device is
    // matched through its input side.
    status = resolve_device(device, info.input_count ? AS::Scope::Input : AS::Scope::Output, d);
    if (status != PJ_SUCCESS)
        return status;
    char raw_name[64] = {0};
    {
        std::lock_guard<std::recursive_mutex> lock(cf->list_mutex);
        for (const auto& r : cf->dev_info) {
            if (r.dev_id == d.dev_id) {
                std::memcpy(raw_name, r.raw_name, sizeof(raw_name));
                break;
            }
        }
    }
    auto log_failure = [&](AS::Status failure) {
        char text[PJ_ERR_MSG_SIZE];
        pj_status_t pjstatus = status_from(failure);
        pj_strerror(pjstatus, text, sizeof(text));
        W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "%s:%s.Failed to check audio device:%d:%s", info.driver, info.name,
                  pjstatus, text);
        *changed = true;
    };
    // A failed alive read marks a change, just as a dead device does.
    std::uint32_t alive = 0;
    AS::Status read = read_value(d.dev_id, kAlive, alive);
    if (read != AS::kNoError)
        log_failure(read);
    else if (!alive)
        *changed = true;

    char name[64] = {0};
    std::uint32_t size = sizeof(name);
    // The name read here is compared with the stored raw name over at most 64 bytes.
    read = AS::getProperty(d.dev_id, {AS::Property::Name, AS::Scope::Global, AS::kMainElement}, &size, name);
    if (read != AS::kNoError)
        log_failure(read);
    else if (std::strncmp(name, raw_name, sizeof(name)) != 0)
        *changed = true;

    unsigned in = 0, out = 0;
    if (!count_channels(d.dev_id, AS::Scope::Input, info, &in))
        *changed = true;
    if (!count_channels(d.dev_id, AS::Scope::Output, info, &out))
        *changed = true;
    // Example: a device listed with 2 input and 0 output channels that now reports 1 input channel
    // counts as changed.
    if (in != info.input_count || out != info.output_count)
        *changed = true;
    return PJ_SUCCESS;
}

// ---- the locked API ------------------------------------------------------

namespace {

// Takes the factory out of pjmedia and releases the extension's state; the
// caller holds the pjsua lock.
pj_status_t shutdown_extension()
{
    if (!audiodev_ext.initialized)
        return PJ_SUCCESS;
    pj_status_t status = pjmedia_aud_unregister_factory(&w4sua_audio_dev_factory);
    // An unregister failure other than PJMEDIA_EAUD_INIT or PJMEDIA_EAUD_ERR is returned with the
    // state still initialized. Those two codes are passed over, and shutdown goes on to the
    // subsystem, the pool and the flag.
    if (status != PJ_SUCCESS && status != PJMEDIA_EAUD_INIT && status != PJMEDIA_EAUD_ERR)
        return status;
    pjmedia_aud_subsys_shutdown();
    if (audiodev_ext.pool)
        pj_pool_release(audiodev_ext.pool);
    audiodev_ext.pool = NULL;
    audiodev_ext.initialized = false;
    return PJ_SUCCESS;
}

// pjsua is being destroyed with the extension still in place: the factory's
// memory comes from pjsua's pool factory, so it leaves pjmedia now, while
// that memory is still there.
void instance_gone()
{
    if (!audiodev_ext.initialized)
        return;
    W4SUA_LOG(THIS_SENDER, W4SUA_LOG_WARN, "pjsua destroyed with the audio device extension in place: shutting it down");
    // Takes the pjsua lock directly, skipping locked()'s state check.
    PJSUA_LOCK();
    shutdown_extension();
    PJSUA_UNLOCK();
}

} // namespace

// A call made while already initialized returns PJ_SUCCESS. The instance watch is set up first. If
// a later step fails the watch stays in place, but instance_gone returns at once while initialized
// is false. The refresh's status is returned, and the extension counts as initialised even when
// the refresh fails.
pj_status_t w4sua_audio_dev_ext_init(void)
{
    return locked(false, [] {
        if (audiodev_ext.initialized)
            return pj_status_t(PJ_SUCCESS);
        if (!w4sua_instance_watch(&instance_gone))
            return pj_status_t(PJ_EBUG);
        pj_status_t status = pjmedia_aud_subsys_init(pjsua_get_pool_factory());
        if (status != PJ_SUCCESS)
            return status;
        // This pjproject is built without a native sound factory, so there is
        // no platform factory to take out (or to put back on failure).
        status = pjmedia_aud_register_factory(&w4sua_audio_dev_factory);
        // When the factory cannot be registered, the subsystem is shut down again and initialized
        // stays false.
        if (status != PJ_SUCCESS) {
            pjmedia_aud_subsys_shutdown();
            return status;
        }
        pj_status_t refreshed = pjmedia_aud_dev_refresh();
        audiodev_ext.pool = pjsua_pool_create("w4sua_audiodev_ext", 1024, 1024);
        audiodev_ext.initialized = true;
        return refreshed;
    });
}

// Unlike locked(), this accepts every pjsua state except null, closing included. It needs no prior
// init, because shutdown_extension returns PJ_SUCCESS when nothing is in place.
pj_status_t w4sua_audio_dev_ext_shutdown(void)
{
    if (pjsua_get_state() == PJSUA_STATE_NULL)
        return PJ_EIGNORED;
    W4SUA_LOG(LOCKED_SENDER, W4SUA_LOG_DEBUG, "Trying to acquire pjsua lock");
    w4sua_lock lock(false);
    if (!lock.check_locked()) {
        W4SUA_LOG(LOCKED_SENDER, W4SUA_LOG_ERROR, "Failed to acquire pjsua lock. PJSUA state:%d", pjsua_get_state());
        return PJ_EBUG;
    }
    W4SUA_LOG(LOCKED_SENDER, W4SUA_LOG_DEBUG, "pjsua lock has been acquired");
    return shutdown_extension();
}

// Volume and mute calls need only a factory, not init. Without a factory, resolve_device returns
// PJ_ECANCELLED.
pj_status_t w4sua_audio_dev_ext_get_output_volume(int device, unsigned* volume)
{
    return locked(false, [&] { return w4sua_audio_dev_ext_unlocked_get_output_volume(device, volume); });
}
pj_status_t w4sua_audio_dev_ext_get_input_volume(int device, unsigned* volume)
{
    return locked(false, [&] { return w4sua_audio_dev_ext_unlocked_get_input_volume(device, volume); });
}
pj_status_t w4sua_audio_dev_ext_set_output_volume(int device, unsigned volume)
{
    return locked(false, [&] { return w4sua_audio_dev_ext_unlocked_set_output_volume(device, volume); });
}
pj_status_t w4sua_audio_dev_ext_set_input_volume(int device, unsigned volume)
{
    return locked(false, [&] { return w4sua_audio_dev_ext_unlocked_set_input_volume(device, volume); });
}
pj_status_t w4sua_audio_dev_ext_set_output_mute(int device, bool mute)
{
    return locked(false, [&] { return w4sua_audio_dev_ext_unlocked_set_output_mute(device, mute); });
}
pj_status_t w4sua_audio_dev_ext_is_output_muted(int device, bool* muted)
{
    return locked(false, [&] { return w4sua_audio_dev_ext_unlocked_is_output_muted(device, muted); });
}
pj_status_t w4sua_audio_dev_ext_set_input_mute(int device, bool mute)
{
    return locked(false, [&] { return w4sua_audio_dev_ext_unlocked_set_input_mute(device, mute); });
}
pj_status_t w4sua_audio_dev_ext_is_input_muted(int device, bool* muted)
{
    return locked(false, [&] { return w4sua_audio_dev_ext_unlocked_is_input_muted(device, muted); });
}
// Handler, default-device and check calls need a successful init and return PJ_ECANCELLED before
// it.
pj_status_t w4sua_audio_dev_ext_set_device_handler(w4sua_device_handler handler)
{
    return locked(true, [&] { return w4sua_audio_dev_ext_unlocked_set_device_notifier(handler); });
}
pj_status_t w4sua_audio_dev_ext_set_default_input_handler(w4sua_default_device_handler handler)
{
    return locked(true, [&] { return w4sua_audio_dev_ext_unlocked_set_default_input_notifier(handler); });
}
pj_status_t w4sua_audio_dev_ext_set_default_output_handler(w4sua_default_device_handler handler)
{
    return locked(true, [&] { return w4sua_audio_dev_ext_unlocked_set_default_output_notifier(handler); });
}
pj_status_t w4sua_audio_dev_ext_set_device_output_volume_handler(int device, w4sua_device_volume_handler handler)
{
    return locked(true, [&] { return w4sua_audio_dev_ext_unlocked_set_output_device_volume_notifier(device, handler); });
}
pj_status_t w4sua_audio_dev_ext_set_device_input_volume_handler(int device, w4sua_device_volume_handler handler)
{
    return locked(true, [&] { return w4sua_audio_dev_ext_unlocked_set_input_device_volume_notifier(device, handler); });
}
pj_status_t w4sua_audio_dev_ext_get_system_default_in(int* device)
{
    return locked(true, [&] { return w4sua_audio_dev_ext_unlocked_get_system_default_in(device); });
}
pj_status_t w4sua_audio_dev_ext_get_system_default_out(int* device)
{
    return locked(true, [&] { return w4sua_audio_dev_ext_unlocked_get_system_default_out(device); });
}
pj_status_t w4sua_audio_dev_ext_check_device(int device, bool* changed)
{
    return locked(true, [&] { return w4sua_audio_dev_ext_unlocked_check_device(device, changed); });
}

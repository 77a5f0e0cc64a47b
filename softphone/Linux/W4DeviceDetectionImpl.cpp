// The system half of device detection: a listener on the audio system's
// device list, which calls the one stored callback on the audio system's
// notification thread each time the list changes.

#include "W4AudioSystem.h"
#include "W4DeviceDetection.h"
#include "W4Log.h"

namespace W4 {

namespace {

DeviceDetection::SystemCallback s_callback;

const AudioSystem::PropertyAddress DeviceListAddress = {AudioSystem::Property::DeviceList, AudioSystem::Scope::Global,
                                                        AudioSystem::kMainElement};

AudioSystem::Status audioDevListChangedProc(AudioSystem::ObjectId, std::uint32_t, const AudioSystem::PropertyAddress*,
                                            void* clientData) {
    W4_TRACE_STATIC("");
    if (!clientData)
        return 0;
    (*static_cast<DeviceDetection::SystemCallback*>(clientData))();
    return 0;
}

} // namespace

void DeviceDetection::setSystemEventListener(SystemCallback callback) {
    W4_TRACE_STATIC("");
    if (s_callback)
        return;
    s_callback = std::move(callback);
    AudioSystem::addListener(AudioSystem::kSystemObject, DeviceListAddress, audioDevListChangedProc, &s_callback);
}

void DeviceDetection::clearSystemEventListener() {
    W4_TRACE_STATIC("");
    if (!s_callback)
        return;
    AudioSystem::removeListener(AudioSystem::kSystemObject, DeviceListAddress, audioDevListChangedProc, &s_callback);
}

} // namespace W4

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace W4 {

// Tells the engines that the system's list of audio devices has changed.
class DeviceDetection {
public:
    typedef uint32_t ListenerId;
    typedef std::function<void()> Callback;
    typedef std::function<void()> SystemCallback;

    DeviceDetection();

    // Hooks notifyAll onto the system's device-list notification.
    void init();
    // Removes that hook; the listeners stay.
    void destroy();

    ListenerId addEventListener(Callback callback);
    void removeEventListener(ListenerId id);
    // Calls every listener in ascending id order, under the registry's mutex.
    void notifyAll();

    // The platform side: installs the hook once (a second call changes
    // nothing) and removes it again; the stored callback stays.
    static void setSystemEventListener(SystemCallback callback);
    static void clearSystemEventListener();

private:
    ListenerId obtainListenerId() const;

    std::map<ListenerId, Callback> m_listeners;
    std::mutex m_mutex;
};

} // namespace W4

// Shared state of the audio system's parts (not for its users).
#pragma once

#include "W4AudioSystem.h"
#include "W4AudioSystemControl.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace W4 {
namespace AudioSystem {
namespace Detail {

// A 16-bit PCM WAV file written as it grows; its header is kept valid.
class WavWriter {
public:
    ~WavWriter();
    bool open(const std::string& path, std::uint32_t rate, std::uint32_t channels);
    void write(const std::int16_t* samples, std::size_t frames);
    void close();
    bool isOpen() const { return m_file != nullptr; }

private:
    void updateHeader();
    std::FILE* m_file = nullptr;
    std::uint32_t m_channels = 0;
    std::uint32_t m_dataBytes = 0;
};

// Reads a 16-bit PCM WAV file; false when it is not one.
bool readWav(const std::string& path, std::vector<std::int16_t>& samples, std::uint32_t& channels,
             std::uint32_t& rate);

struct Device {
    ObjectId id = 0;
    Control::DeviceSpec spec;
    bool alive = true;
    bool listed = true;
    bool refuseWrites = false;
    std::uint64_t sourceVersion = 0;

    std::mutex sinkMutex;
    std::uint64_t sinkVersion = 0;
    std::uint64_t sinkOpenedVersion = ~0ull;
    WavWriter sink;

    std::uint32_t bufferFrames() const
    {
        return spec.bufferFrames ? spec.bufferFrames : std::uint32_t(spec.rate / 100.0 > 1 ? spec.rate / 100.0 : 1);
    }
};
using DevicePtr = std::shared_ptr<Device>;

class System {
public:
    static System& shared();

    // Everything below 'mutex' reads and writes under it.
    std::recursive_mutex mutex;
    std::map<ObjectId, DevicePtr> devices; // every device ever added (removed ones dead)
    std::vector<ObjectId> order;            // the device list
    ObjectId defaultInput = kUnknownObject;
    ObjectId defaultOutput = kUnknownObject;
    ObjectId nextId = 100;

    DevicePtr find(ObjectId id);           // listed or not
    void notify(ObjectId object, const PropertyAddress& address);
    void waitForNotifications();

    Status addListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData);
    Status removeListener(ObjectId object, const PropertyAddress& address, ListenerProc proc, void* clientData);

    ObjectId addDeviceLocked(const Control::DeviceSpec& spec);
    void chooseDefaultsLocked();

private:
    System();
    void run();

    struct Listener {
        std::uint64_t token;
        ObjectId object;
        PropertyAddress address;
        ListenerProc proc;
        void* clientData;
    };
    struct Notification {
        std::uint64_t serial;
        ObjectId object;
        PropertyAddress address;
    };

    std::vector<Listener> m_listeners;
    std::uint64_t m_nextToken = 1;

    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<Notification> m_queue;
    std::uint64_t m_enqueued = 0;
    std::uint64_t m_delivered = 0;
    std::uint64_t m_calling = 0; // token of the listener being called, 0 when none
    std::thread::id m_notifierId;
    std::thread m_notifier;
};

bool addressMatches(const PropertyAddress& listener, const PropertyAddress& changed);

// The control socket, started once when the environment asks for it.
void startControlSocketIfConfigured();

} // namespace Detail
} // namespace AudioSystem
} // namespace W4

// Control of the virtual devices: what plugging, unplugging or adjusting a
// real device would do, with the same listener notifications.
//
// The in-process API is always there. The out-of-process control is off
// unless the environment variable W4_AUDIO_CONTROL_SOCKET names a path: the
// audio system then listens there on a local socket, readable and writable
// by its owner only, and accepts connections from processes of the same user
// only (one text command per line, see W4AudioControlSocket.cpp).
#pragma once

#include "W4AudioSystem.h"

#include <string>
#include <vector>

namespace W4 {
namespace AudioSystem {
namespace Control {

struct Source {
    enum class Kind { Silence, Sine, WavFile };
    Kind kind = Kind::Silence;
    double frequency = 440.0; // Sine
    double amplitude = 0.5;   // Sine, 0..1 of full scale
    std::string path;         // WavFile: 16-bit PCM, looped
};

struct Sink {
    enum class Kind { Discard, WavFile };
    Kind kind = Kind::Discard;
    std::string path; // WavFile: 16-bit PCM at the device's rate and channels
};

struct Controls {
    bool volume = false;
    bool mute = false;
};

struct DeviceSpec {
    std::string name = "Virtual Device";
    std::uint32_t inputChannels = 1;
    std::uint32_t outputChannels = 2;
    double rate = 48000.0;
    bool rateReadable = true;         // the nominal rate property exists
    std::uint32_t bufferFrames = 0;   // 0: rate / 100
    std::uint32_t latencyFrames = 0;
    Controls inputControls{true, true};
    Controls outputControls{true, true};
    float inputVolume = 1.0f;
    float outputVolume = 1.0f;
    bool inputMuted = false;
    bool outputMuted = false;
    Source source;
    Sink sink;
};

// Back to the start state: the one default duplex device (volume and mute
// in both directions, silent capture, discarded playback) as default input
// and output. Listeners stay registered; they hear the changes.
void reset();
// Removes every device (no defaults then).
void removeAllDevices();

// Adds a device; the first device with input (output) becomes the default
// input (output) when there is none. Returns its id.
ObjectId addDevice(const DeviceSpec& spec);
// Unplugs: the device turns dead (alive listeners fire), leaves the list and
// the defaults move to the first remaining device of that direction.
Status removeDevice(ObjectId device);
Status setDefaultInput(ObjectId device);
Status setDefaultOutput(ObjectId device);
// scope: Scope::Input or Scope::Output. Fail with kUnsupported when the
// device lacks the control; notify only on a change.
Status setVolume(ObjectId device, std::uint32_t scope, float volume);
Status setMute(ObjectId device, std::uint32_t scope, bool muted);
// Marks a device alive or dead without removing it.
Status setAlive(ObjectId device, bool alive);
// While set, writes of volume and mute by clients are refused
// (kIllegalOperation), as a device that ignores them would.
Status setRefuseWrites(ObjectId device, bool refuse);
Status setSource(ObjectId device, const Source& source);
Status setSink(ObjectId device, const Sink& sink);
// Renames a device (listeners on its name fire).
Status setName(ObjectId device, const std::string& name);

std::vector<ObjectId> devices();
// Closes a device's WAV sink with its final header; later playback is not
// written until a sink is set again.
Status flushSink(ObjectId device);
// Waits until the notification thread has delivered every change made so far.
void waitForNotifications();

// Parses and runs one command line of the control socket; returns the reply.
std::string runCommand(const std::string& line);

} // namespace Control
} // namespace AudioSystem
} // namespace W4

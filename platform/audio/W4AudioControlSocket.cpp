// The control's text commands, and the local socket that takes them when
// W4_AUDIO_CONTROL_SOCKET names a path. The socket is created owner-only
// (mode 0600) and serves only peers of the same user; one command per line,
// one reply line each ("ok ..." or "error ..."):
//
//   list                                  ok <id>:<in>:<out>:<rate>:<name>|...
//   add [in=N] [out=N] [rate=R] [buffer=F] [controls=volume,mute|none]
//       [source=silence|sine:HZ|wav:PATH] [sink=discard|wav:PATH] name=NAME...
//                                         ok <id>
//   remove ID | default-input ID | default-output ID
//   volume ID in|out 0..1 | mute ID in|out 0|1 | alive ID 0|1
//   source ID silence|sine:HZ|wav:PATH | sink ID discard|wav:PATH
//   reset
#include "W4AudioSystemPrivate.h"
#include "W4OwnerOnlySocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace W4 {
namespace AudioSystem {
namespace Control {

namespace {

// Sets only the fields that the chosen kind uses and leaves the others in source as they were.
// Unrecognised text returns false before anything is written. For "sine:", the frequency is atof
// of the text after the five-character prefix, so "sine:440" gives 440 and "sine:abc" gives 0
// without an error.
bool parseSource(const std::string& text, Source& source)
{
    if (text == "silence") {
        source.kind = Source::Kind::Silence;
    } else if (text.rfind("sine:", 0) == 0) {
        source.kind = Source::Kind::Sine;
        source.frequency = std::atof(text.c_str() + 5);
    } else if (text.rfind("wav:", 0) == 0) {
        source.kind = Source::Kind::WavFile;
        source.path = text.substr(4);
    } else {
        return false;
    }
    return true;
}

// Follows the same pattern as parseSource. Only the exact word "discard" or a "wav:" prefix is
// accepted, and on failure the sink is left untouched.
bool parseSink(const std::string& text, Sink& sink)
{
    if (text == "discard") {
        sink.kind = Sink::Kind::Discard;
    } else if (text.rfind("wav:", 0) == 0) {
        sink.kind = Sink::Kind::WavFile;
        sink.path = text.substr(4);
    } else {
        return false;
    }
    return true;
}

// Returns 0 for any word other than "in" or "out". Callers test the result for zero, which works
// because neither scope code is zero.
std::uint32_t parseScope(const std::string& text)
{
    return text == "in" ? Scope::Input : text == "out" ? Scope::Output : 0;
}

// Formats the reply line: plain "ok" on success, otherwise "error " followed by the status printed
// as a signed decimal number.
std::string reply(Status status)
{
    return status == kNoError ? "ok" : "error " + std::to_string(status);
}

} // namespace

// Reads the verb as the first whitespace-separated word. Only list, reset and add run without a
// device id. An unknown verb without a following number therefore answers "error missing device"
// rather than "error unknown command".
std::string runCommand(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "list") {
        std::string out = "ok ";
        // find() takes and releases the system mutex on its own. The lock below keeps one device's
        // fields consistent while they are formatted. Each entry ends in "|", e.g. "ok
        // 3:1:2:48000:Mic|", and the rate is truncated to an unsigned integer.
        for (ObjectId id : devices()) {
            auto d = Detail::System::shared().find(id);
            std::lock_guard<std::recursive_mutex> lock(Detail::System::shared().mutex);
            out += std::to_string(id) + ":" + std::to_string(d->spec.inputChannels) + ":" +
                   std::to_string(d->spec.outputChannels) + ":" + std::to_string(unsigned(d->spec.rate)) + ":" +
                   d->spec.name + "|";
        }
        return out;
    }
    if (verb == "reset") {
        reset();
        return "ok";
    }
    if (verb == "add") {
        // Starts from DeviceSpec's defaults; only the keys given in the command change them.
        DeviceSpec spec;
        std::string token;
        // Every token before name= must have the form key=value; a bare word ends the command with
        // an error.
        while (in >> token) {
            auto eq = token.find('=');
            if (eq == std::string::npos)
                return "error bad argument " + token;
            std::string key = token.substr(0, eq), value = token.substr(eq + 1);
            // name= must come last because it swallows the rest of the line verbatim. "name=My
            // Mic" gives "My Mic", and any keys written after it become part of the name.
            if (key == "name") {
                std::string rest;
                std::getline(in, rest);
                spec.name = value + rest;
                break;
            }
            // Numbers go through atoi/atof, so non-numeric text silently becomes 0.
            if (key == "in")
                spec.inputChannels = std::uint32_t(std::atoi(value.c_str()));
            else if (key == "out")
                spec.outputChannels = std::uint32_t(std::atoi(value.c_str()));
            else if (key == "rate")
                spec.rate = std::atof(value.c_str());
            else if (key == "buffer")
                spec.bufferFrames = std::uint32_t(std::atoi(value.c_str()));
            else if (key == "controls") {
                // This is a substring test. "volume,mute" enables both controls, while "none" or
                // any other text enables neither. The result is applied to input and output alike.
                bool volume = value.find("volume") != std::string::npos;
                bool mute = value.find("mute") != std::string::npos;
                spec.inputControls = spec.outputControls = Controls{volume, mute};
            } else if (key == "source") {
                if (!parseSource(value, spec.source))
                    return "error bad source";
            } else if (key == "sink") {
                if (!parseSink(value, spec.sink))
                    return "error bad sink";
            } else {
                return "error unknown key " + key;
            }
        }
        // Checked after all keys are read, so it also rejects rate=abc, which atof reads as 0.
        if (spec.rate < 1.0)
            return "error bad rate";
        // The reply carries the id that addDevice returns for the new device.
        return "ok " + std::to_string(addDevice(spec));
    }
    // From here on, every verb expects a numeric device id as its second word.
    ObjectId id = 0;
    if (!(in >> id))
        return "error missing device";
    if (verb == "remove")
        return reply(removeDevice(id));
    if (verb == "default-input")
        return reply(setDefaultInput(id));
    if (verb == "default-output")
        return reply(setDefaultOutput(id));
    // The two words after the id are optional; missing ones stay empty strings.
    std::string a, b;
    in >> a >> b;
    // An unrecognised scope word fails this test and falls through to "error unknown command". An
    // empty or non-numeric volume reads as 0.
    if (verb == "volume" && parseScope(a))
        return reply(setVolume(id, parseScope(a), float(std::atof(b.c_str()))));
    // Anything other than "1", including a missing word, unmutes.
    if (verb == "mute" && parseScope(a))
        return reply(setMute(id, parseScope(a), b == "1"));
    if (verb == "alive")
        return reply(setAlive(id, a == "1"));
    if (verb == "source") {
        Source source;
        return parseSource(a, source) ? reply(setSource(id, source)) : "error bad source";
    }
    if (verb == "sink") {
        Sink sink;
        return parseSink(a, sink) ? reply(setSink(id, sink)) : "error bad sink";
    }
    return "error unknown command";
}

} // namespace Control

namespace Detail {

namespace {

// Serves one connection at a time on this thread, so a second client waits until the first
// disconnects. A failed accept is simply retried.
void serve(int listener)
{
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Zero-initialised so that uid holds a defined value even if getsockopt fills less than
        // the whole struct.
        ucred peer{};
        socklen_t len = sizeof(peer);
        // Connections whose peer effective uid differs from this process's are closed without
        // reading anything.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        std::string buffer;
        char chunk[512];
        ssize_t n;
        // Bytes are accumulated in 512-byte reads. One command may span reads, and one read may
        // hold several commands. Text after the last newline is dropped when the peer closes.
        while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) {
            buffer.append(chunk, std::size_t(n));
            std::size_t eol;
            // Drains every complete line in the buffer, answering each before the next read.
            while ((eol = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 1);
                std::string answer = Control::runCommand(line) + "\n";
                // A failed write leaves the inner loop; the outer loop then goes on reading from
                // the same descriptor.
                if (::write(fd, answer.data(), answer.size()) < 0)
                    break;
            }
        }
        ::close(fd);
    }
}

} // namespace

// Does nothing when the variable is unset or empty, or when the socket cannot be opened.
void startControlSocketIfConfigured()
{
    const char* path = std::getenv("W4_AUDIO_CONTROL_SOCKET");
    if (!path || !*path)
        return;
    const int fd = listenOnOwnerOnlySocket(path);
    if (fd < 0)
        return;
    // The thread is detached and serves for the rest of the process; the listening descriptor is
    // never closed.
    std::thread([fd] { serve(fd); }).detach();
}

} // namespace Detail
} // namespace AudioSystem
} // namespace W4

// Debug mode: with "softphone.debug" in the bin directory the service shows
// its process id before anything else runs, and waits until the marker is
// removed, so that a debugger can be attached.

#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "W4Util.h"
#include "W4Version.h"

namespace {

bool markerExists() {
    struct stat info;
    return ::stat(W4::Util::debugSwitchFile().c_str(), &info) == 0;
}

struct Alert {
    Alert() {
        if (!markerExists())
            return;
        // Standard error is not taken over yet: it still reaches the starter.
        dprintf(2, "TalvoSoftphone %s\nPID: %d\n", W4::SoftphoneVersion, static_cast<int>(::getpid()));
        while (markerExists())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
};

const Alert alert;

} // namespace

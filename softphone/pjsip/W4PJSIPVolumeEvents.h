// Volume and mute notifications of the audio devices, from the audio
// system's thread to the pjsip engine's callbacks.
#pragma once

#include "W4Engine.h"

namespace W4 {

// Installs the volume handlers of every listed device, for each direction it
// has. The handlers only raise the engine's callbacks, which post to the main
// event loop: they call nothing of pjsua on the audio system's thread.
void installVolumeHandlers(const Engine::Devices& devices);

} // namespace W4

#pragma once
// PulseAudio backend (libpulse, threaded main loop; PipeWire through pipewire-pulse).
// Capture endpoints are the sources that are not monitors, render endpoints the sinks; loopback
// on a render endpoint records its sink's monitor source. The server is the one libpulse finds
// by itself (PULSE_SERVER, client.conf); a daemon is never spawned. Every wait on the server is
// bounded in time; a lost connection is re-made on the next call.

#include <memory>

#include "device/platform/core_audio.h"

namespace ravlin::device::platform {

std::shared_ptr<AudioPlatform> make_pulse_platform();

}  // namespace ravlin::device::platform

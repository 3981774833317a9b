// CoreAudio's hardware object model over a sound server connection: the system object's
// default input device is the server's default source, and each source is a device.
//
// A device's mute switch (input scope, element 0) is its source's mute, and its input volume
// scalars on elements 1..N are the source's N channel volumes, on the server's slider scale (see
// SourceState); there is no element-0 volume. Reads ask the server and writes change it, each
// one bounded call. A source always has a mute switch, so the program never falls back to
// muting through the volume here.
#pragma once

#include <cstdint>

#include "pulse.h"
#include "world.h"

namespace vornik::desktop {

// CoreAudio's own statuses for what is not the server's doing.
constexpr OSStatus AUDIO_BAD_OBJECT = fourcc("!obj");  // not a device, or a source that is gone
constexpr OSStatus AUDIO_UNKNOWN_PROPERTY = fourcc("who?");   // no such element
constexpr OSStatus AUDIO_BAD_PROPERTY_SIZE = fourcc("!siz");  // a value of the wrong type
constexpr OSStatus AUDIO_ILLEGAL_OPERATION = fourcc("nope");  // the default device is read-only
// Any other failure is the connection's own status (PULSE_NO_SERVER, PULSE_TIMED_OUT, ...).

class DesktopAudio {
  public:
    explicit DesktopAudio(Pulse& pulse) : pulse_(pulse) {}

    bool has(const sim::AudioTarget& target);
    OSStatus read(const sim::AudioTarget& target, sim::AudioValue& value);
    OSStatus write(const sim::AudioTarget& target, const sim::AudioValue& value);

    // The device id of a source, 0 (no device) when it cannot have one; and back.
    static AudioObjectID device_of(uint32_t source_index);
    static uint32_t source_of(AudioObjectID device);  // NO_INDEX when not a device id

  private:
    Pulse& pulse_;
};

}  // namespace vornik::desktop

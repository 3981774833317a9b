/*
 * Translates property requests on audio objects into calls on the sound server connection.
 * Checking, reading and writing share one path: the default-input property is settled first, since
 * it belongs to the system object alone, and any other request has its device id turned back into
 * a source index. No source state is kept between calls, so each answer reflects what the
 * connection reports at that moment.
 */
#include "audio.h"

namespace vornik::desktop {
namespace {

constexpr AudioObjectID NO_DEVICE = 0;
constexpr AudioObjectID SYSTEM_OBJECT = 1;  // kAudioObjectSystemObject
// Source indexes start at 0, and ids 0 and 1 are taken, so a device id is its source's index
// plus 2.
constexpr AudioObjectID FIRST_DEVICE = 2;

// The connection's "no such source" is CoreAudio's vanished object; the rest pass as they are.
OSStatus audio_status(int32_t status) {
    return status == PULSE_NO_SUCH_SOURCE ? AUDIO_BAD_OBJECT : status;
}

}  // namespace

AudioObjectID DesktopAudio::device_of(uint32_t source_index) {
    // The one index above NO_INDEX - 2 that is not NO_INDEX itself would wrap to 0.
    if (source_index > NO_INDEX - FIRST_DEVICE) return NO_DEVICE;
    // Source 0 becomes device 2 and source 5 becomes device 7.
    return source_index + FIRST_DEVICE;
}

uint32_t DesktopAudio::source_of(AudioObjectID device) {
    // Ids 0 and 1 must be caught before the subtraction, which is unsigned and would wrap to a
    // huge index.
    return device >= FIRST_DEVICE ? device - FIRST_DEVICE : NO_INDEX;
}

bool DesktopAudio::has(const sim::AudioTarget& target) {
    if (target.property == sim::AudioProperty::DefaultInputDevice)
        return target.object == SYSTEM_OBJECT && target.element == 0;
    const uint32_t index = source_of(target.object);
    if (index == NO_INDEX) return false;
    SourceState state;
    // There is no status to return here, so any failure of the lookup counts as the property being
    // absent.
    if (pulse_.source(index, state) != 0) return false;
    if (target.property == sim::AudioProperty::Mute) return target.element == 0;
    return target.element >= 1 && target.element <= state.channels;
}

OSStatus DesktopAudio::read(const sim::AudioTarget& target, sim::AudioValue& value) {
    if (target.property == sim::AudioProperty::DefaultInputDevice) {
        if (target.object != SYSTEM_OBJECT || target.element != 0) return AUDIO_UNKNOWN_PROPERTY;
        uint32_t index = NO_INDEX;
        if (int32_t status = pulse_.default_source(index)) return audio_status(status);
        // A successful call that leaves the index at NO_INDEX reads as device 0 with status 0, not
        // as an error.
        value = UInt32{index == NO_INDEX ? NO_DEVICE : device_of(index)};
        return 0;
    }
    const uint32_t index = source_of(target.object);
    if (index == NO_INDEX) return AUDIO_BAD_OBJECT;
    SourceState state;
    if (int32_t status = pulse_.source(index, state)) return audio_status(status);
    if (target.property == sim::AudioProperty::Mute) {
        if (target.element != 0) return AUDIO_UNKNOWN_PROPERTY;
        value = UInt32{state.muted ? 1u : 0u};
        return 0;
    }
    // Elements count from 1 and the volumes from 0, so this range check has to precede the
    // subscript: with two channels, elements 1 and 2 pass, 0 and 3 do not.
    if (target.element < 1 || target.element > state.channels) return AUDIO_UNKNOWN_PROPERTY;
    value = Float32{state.volumes[target.element - 1]};
    return 0;
}

OSStatus DesktopAudio::write(const sim::AudioTarget& target, const sim::AudioValue& value) {
    if (target.property == sim::AudioProperty::DefaultInputDevice)
        return target.object == SYSTEM_OBJECT && target.element == 0 ? AUDIO_ILLEGAL_OPERATION
                                                                     : AUDIO_UNKNOWN_PROPERTY;
    const uint32_t index = source_of(target.object);
    if (index == NO_INDEX) return AUDIO_BAD_OBJECT;
    if (target.property == sim::AudioProperty::Mute) {
        if (target.element != 0) return AUDIO_UNKNOWN_PROPERTY;
        // The value must already hold a UInt32; a Float32 is refused, not converted.
        const auto* muted = std::get_if<UInt32>(&value);
        if (muted == nullptr) return AUDIO_BAD_PROPERTY_SIZE;
        return audio_status(pulse_.set_source_mute(index, *muted != 0));
    }
    // Only the lower bound is tested, because the channel count is not fetched for a write. An
    // element too high is reported by the connection as PULSE_NO_SUCH_CHANNEL, which becomes the
    // same status that a read gives.
    if (target.element < 1) return AUDIO_UNKNOWN_PROPERTY;
    const auto* volume = std::get_if<Float32>(&value);
    if (volume == nullptr) return AUDIO_BAD_PROPERTY_SIZE;
    const int32_t status = pulse_.set_source_volume(index, target.element - 1, *volume);
    return status == PULSE_NO_SUCH_CHANNEL ? AUDIO_UNKNOWN_PROPERTY : audio_status(status);
}

}  // namespace vornik::desktop

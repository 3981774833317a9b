#include "mute.h"

#include <bit>

#include "platform.h"

namespace vornik {

std::atomic<uint64_t> SAVED_VOL_BITS{0};

namespace {

// kAudioObjectPropertyElementMain is macOS 12 and its old name ...Master is deprecated there;
// both are 0, the whole device.
constexpr AudioObjectPropertyElement ELEMENT_MAIN = 0;

constexpr AudioObjectPropertyAddress DEFAULT_INPUT_DEVICE_ADDRESS{
    kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, ELEMENT_MAIN};
constexpr AudioObjectPropertyAddress MUTE_ADDRESS{kAudioDevicePropertyMute,
                                                  kAudioObjectPropertyScopeInput, ELEMENT_MAIN};
constexpr AudioObjectPropertyAddress VOLUME_CHANNEL_1_ADDRESS{kAudioDevicePropertyVolumeScalar,
                                                              kAudioObjectPropertyScopeInput, 1};
constexpr AudioObjectPropertyAddress VOLUME_CHANNEL_2_ADDRESS{kAudioDevicePropertyVolumeScalar,
                                                              kAudioObjectPropertyScopeInput, 2};

constexpr int32_t NO_DEVICE = -1;
constexpr int32_t NO_VOLUME_CHANNEL = -3;

// Writes `volume` to a channel that exists; true when the device took it.
bool write_volume(AudioObjectID device, const AudioObjectPropertyAddress& address,
                  Float32 volume) noexcept {
    if (AudioObjectHasProperty(device, &address) == 0) return false;
    return AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof volume, &volume) ==
           kAudioHardwareNoError;
}

}  // namespace

std::optional<MuteError> set_default_input_muted(bool muted) noexcept {
    // Looked up on every call: the default device may have changed since the last one.
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &DEFAULT_INPUT_DEVICE_ADDRESS, 0,
                                   nullptr, &size, &device) != kAudioHardwareNoError ||
        device == kAudioObjectUnknown)
        return MuteError{NO_DEVICE};

    // A device with a switch is never muted through its volume, even when the switch refuses.
    if (AudioObjectHasProperty(device, &MUTE_ADDRESS) != 0) {
        const UInt32 value = muted ? 1 : 0;
        const OSStatus status =
            AudioObjectSetPropertyData(device, &MUTE_ADDRESS, 0, nullptr, sizeof value, &value);
        if (status != kAudioHardwareNoError) return MuteError{status};
        return std::nullopt;
    }

    Float32 volume = 0.0f;
    if (muted) {
        if (AudioObjectHasProperty(device, &VOLUME_CHANNEL_1_ADDRESS) != 0) {
            Float32 current = 0.0f;
            UInt32 current_size = sizeof current;
            // Only a positive reading is worth restoring; a second mute reads 0 and keeps the
            // first one's value.
            if (AudioObjectGetPropertyData(device, &VOLUME_CHANNEL_1_ADDRESS, 0, nullptr,
                                           &current_size, &current) == kAudioHardwareNoError &&
                current > 0.0f)
                SAVED_VOL_BITS.store(std::bit_cast<uint32_t>(current), std::memory_order_release);
        }
    } else {
        const auto saved = std::bit_cast<Float32>(
            static_cast<uint32_t>(SAVED_VOL_BITS.load(std::memory_order_acquire)));
        volume = saved > 0.0f ? saved : 1.0f;
    }

    // Channel 2 is written whenever it exists, whatever channel 1 did.
    const bool first = write_volume(device, VOLUME_CHANNEL_1_ADDRESS, volume);
    const bool second = write_volume(device, VOLUME_CHANNEL_2_ADDRESS, volume);
    if (!first && !second) return MuteError{NO_VOLUME_CHANNEL};
    return std::nullopt;
}

}  // namespace vornik

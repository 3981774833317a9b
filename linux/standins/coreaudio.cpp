// The CoreAudio hardware object model over the world's devices: addresses are checked and
// resolved here, values kept by the world. Every call is recorded.
#include <cstring>
#include <optional>

#include "internal.h"

namespace vornik::sim::detail {
namespace {

// The main element. Its name is kAudioObjectPropertyElementMain from macOS 12 and the older one
// is deprecated there, so neither is declared for the program to use.
constexpr AudioObjectPropertyElement MAIN_ELEMENT = 0;

// The property an address names, as the world knows it; nothing for an address no object has.
std::optional<AudioTarget> target_of(AudioObjectID object, const AudioObjectPropertyAddress& a) {
    if (object == kAudioObjectSystemObject) {
        if (a.mSelector == kAudioHardwarePropertyDefaultInputDevice &&
            a.mScope == kAudioObjectPropertyScopeGlobal && a.mElement == MAIN_ELEMENT)
            return AudioTarget{object, AudioProperty::DefaultInputDevice, 0};
        return std::nullopt;
    }
    if (a.mScope != kAudioObjectPropertyScopeInput) return std::nullopt;
    if (a.mSelector == kAudioDevicePropertyMute)
        return AudioTarget{object, AudioProperty::Mute, a.mElement};
    if (a.mSelector == kAudioDevicePropertyVolumeScalar)
        return AudioTarget{object, AudioProperty::VolumeScalar, a.mElement};
    return std::nullopt;
}

// The size of a property's value: a device id, a switch and a scalar are all four bytes.
constexpr UInt32 VALUE_SIZE = 4;

OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* size, void* out) {
    const auto target = target_of(object, a);
    if (!target) return kAudioHardwareUnknownPropertyError;
    if (*size < VALUE_SIZE) return kAudioHardwareBadPropertySizeError;
    AudioValue value;
    const OSStatus status = world().audio_read(*target, value);
    if (status != 0) return status;
    std::visit([&](auto v) { std::memcpy(out, &v, VALUE_SIZE); }, value);
    *size = VALUE_SIZE;
    return kAudioHardwareNoError;
}

OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 size,
             const void* data, AudioCall& call) {
    const auto target = target_of(object, a);
    if (!target) return kAudioHardwareUnknownPropertyError;
    if (target->property == AudioProperty::DefaultInputDevice)
        return kAudioHardwareIllegalOperationError;
    if (size != VALUE_SIZE || data == nullptr) return kAudioHardwareBadPropertySizeError;
    if (target->property == AudioProperty::Mute) {
        UInt32 v;
        std::memcpy(&v, data, VALUE_SIZE);
        call.written_u32 = v;
        return world().audio_write(*target, AudioValue{v});
    }
    Float32 v;
    std::memcpy(&v, data, VALUE_SIZE);
    call.written_f32 = v;
    return world().audio_write(*target, AudioValue{v});
}

}  // namespace
}  // namespace vornik::sim::detail

using namespace vornik::sim;
using namespace vornik::sim::detail;

extern "C" {

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData) {
    AudioCall call{AudioCall::Get,
                   inObjectID,
                   *inAddress,
                   inQualifierDataSize,
                   inQualifierData == nullptr,
                   ioDataSize != nullptr ? *ioDataSize : 0,
                   {},
                   {},
                   0};
    call.status = ioDataSize == nullptr || outData == nullptr
                      ? kAudioHardwareBadPropertySizeError
                      : get(inObjectID, *inAddress, ioDataSize, outData);
    state().audio_calls.push_back(call);
    return call.status;
}

Boolean AudioObjectHasProperty(AudioObjectID inObjectID,
                               const AudioObjectPropertyAddress* inAddress) {
    const auto target = target_of(inObjectID, *inAddress);
    const bool has = target && world().audio_has(*target);
    state().audio_calls.push_back(
        {AudioCall::Has, inObjectID, *inAddress, 0, true, 0, {}, {}, has ? 1 : 0});
    return has ? 1 : 0;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData) {
    AudioCall call{AudioCall::Set,
                   inObjectID,
                   *inAddress,
                   inQualifierDataSize,
                   inQualifierData == nullptr,
                   inDataSize,
                   {},
                   {},
                   0};
    call.status = set(inObjectID, *inAddress, inDataSize, inData, call);
    state().audio_calls.push_back(call);
    return call.status;
}

}  // extern "C"

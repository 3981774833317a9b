// The CoreAudio hardware object model over the world's devices: addresses are checked and
// resolved here, values kept by the world. Every call is recorded.
#include <cstring>
#include <optional>

#include "internal.h"

namespace vornik::sim::detail {
namespace {

constexpr UInt32 fourcc(const char (&code)[5]) {
    return static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

constexpr AudioObjectID SYSTEM_OBJECT = 1;
constexpr UInt32 DEFAULT_INPUT = fourcc("dIn ");
constexpr UInt32 MUTE = fourcc("mute");
constexpr UInt32 VOLUME_SCALAR = fourcc("volm");
constexpr UInt32 SCOPE_GLOBAL = fourcc("glob");
constexpr UInt32 SCOPE_INPUT = fourcc("inpt");

constexpr OSStatus UNKNOWN_PROPERTY = static_cast<OSStatus>(fourcc("who?"));
constexpr OSStatus BAD_PROPERTY_SIZE = static_cast<OSStatus>(fourcc("!siz"));
constexpr OSStatus ILLEGAL_OPERATION = static_cast<OSStatus>(fourcc("nope"));

// The property an address names, as the world knows it; nothing for an address no object has.
std::optional<AudioTarget> target_of(AudioObjectID object, const AudioObjectPropertyAddress& a) {
    if (object == SYSTEM_OBJECT) {
        if (a.mSelector == DEFAULT_INPUT && a.mScope == SCOPE_GLOBAL && a.mElement == 0)
            return AudioTarget{object, AudioProperty::DefaultInputDevice, 0};
        return std::nullopt;
    }
    if (a.mScope != SCOPE_INPUT) return std::nullopt;
    if (a.mSelector == MUTE) return AudioTarget{object, AudioProperty::Mute, a.mElement};
    if (a.mSelector == VOLUME_SCALAR)
        return AudioTarget{object, AudioProperty::VolumeScalar, a.mElement};
    return std::nullopt;
}

// The size of a property's value: a device id, a switch and a scalar are all four bytes.
constexpr UInt32 VALUE_SIZE = 4;

OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* size, void* out) {
    const auto target = target_of(object, a);
    if (!target) return UNKNOWN_PROPERTY;
    if (*size < VALUE_SIZE) return BAD_PROPERTY_SIZE;
    AudioValue value;
    const OSStatus status = world().audio_read(*target, value);
    if (status != 0) return status;
    std::visit([&](auto v) { std::memcpy(out, &v, VALUE_SIZE); }, value);
    *size = VALUE_SIZE;
    return 0;
}

OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 size,
             const void* data, AudioCall& call) {
    const auto target = target_of(object, a);
    if (!target) return UNKNOWN_PROPERTY;
    if (target->property == AudioProperty::DefaultInputDevice) return ILLEGAL_OPERATION;
    if (size != VALUE_SIZE || data == nullptr) return BAD_PROPERTY_SIZE;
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
                      ? BAD_PROPERTY_SIZE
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

// The CoreAudio hardware object model over the world's devices. Every call is recorded.
#include <cstring>

#include "internal.h"

namespace vornik::sim::detail {
namespace {

// The main element. Its name is kAudioObjectPropertyElementMain from macOS 12 and the older one
// is deprecated there, so neither is declared for the program to use.
constexpr AudioObjectPropertyElement MAIN_ELEMENT = 0;

// The property an address names, on a device; absent when the device has none there.
struct Slot {
    // slot_of sets one of these two pointers, and get and set pick the value type by which one is
    // not null. They point into the Device itself, so a write through them changes the world.
    UInt32* u32 = nullptr;
    Float32* f32 = nullptr;
    // Status that set returns in place of storing the value; zero lets the write through. Reads do
    // not look at it.
    OSStatus refuses = 0;
};

bool is_default_input(const AudioObjectPropertyAddress& a) {
    return a.mSelector == kAudioHardwarePropertyDefaultInputDevice &&
           a.mScope == kAudioObjectPropertyScopeGlobal && a.mElement == MAIN_ELEMENT;
}

// get, set and AudioObjectHasProperty all resolve device addresses here, so they agree on what a
// device has. A mute or volume whose optional is empty counts as absent, not as zero.
std::optional<Slot> slot_of(Device& d, const AudioObjectPropertyAddress& a) {
    if (a.mScope != kAudioObjectPropertyScopeInput) return std::nullopt;
    if (a.mSelector == kAudioDevicePropertyMute && a.mElement == MAIN_ELEMENT && d.mute)
        return Slot{&*d.mute, nullptr, d.mute_refuses};
    // The element indexes a three-entry array, so the bound must be tested before d.volume is
    // read. Element 3 stops at the bound and ends as nullopt.
    if (a.mSelector == kAudioDevicePropertyVolumeScalar && a.mElement <= 2 && d.volume[a.mElement])
        return Slot{nullptr, &*d.volume[a.mElement], d.volume_refuses[a.mElement]};
    return std::nullopt;
}

// The pointer leads into the map's own node, so it holds until that device is erased. An unknown
// ID gives null.
Device* device(AudioObjectID id) {
    auto& devices = world().audio().devices;
    auto it = devices.find(id);
    return it != devices.end() ? &it->second : nullptr;
}

// The order of the checks decides which error wins: object, then property, then buffer size. On
// success the size is lowered to the bytes written, so a 16-byte buffer for a mute comes back as
// 4; on failure neither the buffer nor the size is touched.
OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* size, void* out) {
    if (object == kAudioObjectSystemObject) {
        if (!is_default_input(a)) return kAudioHardwareUnknownPropertyError;
        if (*size < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
        const auto& audio = world().audio();
        // The scripted refusal comes after the address and size checks, so a malformed request
        // still gets its own error.
        if (audio.system_refuses != 0) return audio.system_refuses;
        std::memcpy(out, &audio.default_input, sizeof(AudioObjectID));
        *size = sizeof(AudioObjectID);
        return kAudioHardwareNoError;
    }
    Device* d = device(object);
    if (d == nullptr) return kAudioHardwareBadObjectError;
    auto s = slot_of(*d, a);
    if (!s) return kAudioHardwareUnknownPropertyError;
    if (*size < 4) return kAudioHardwareBadPropertySizeError;
    if (s->u32 != nullptr) std::memcpy(out, s->u32, 4);
    if (s->f32 != nullptr) std::memcpy(out, s->f32, 4);
    *size = 4;
    return kAudioHardwareNoError;
}

// Fills in the written value of the caller's call record as a side effect, once the object,
// property and size have passed.
OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 size,
             const void* data, AudioCall& call) {
    // The default input can be read but not set here: its own address gives an illegal operation,
    // other addresses an unknown property.
    if (object == kAudioObjectSystemObject)
        return is_default_input(a) ? kAudioHardwareIllegalOperationError
                                   : kAudioHardwareUnknownPropertyError;
    Device* d = device(object);
    if (d == nullptr) return kAudioHardwareBadObjectError;
    auto s = slot_of(*d, a);
    if (!s) return kAudioHardwareUnknownPropertyError;
    // The size must be exactly 4, whereas get also takes a larger buffer.
    if (size != 4 || data == nullptr) return kAudioHardwareBadPropertySizeError;
    if (s->u32 != nullptr) {
        UInt32 v;
        std::memcpy(&v, data, 4);
        // Recorded before the refusal is considered, so the record shows what was attempted even
        // when the device keeps its old value.
        call.written_u32 = v;
        if (s->refuses != 0) return s->refuses;
        *s->u32 = v;
    } else {
        Float32 v;
        std::memcpy(&v, data, 4);
        // The record takes the value as passed, before clamping: writing 1.5 records 1.5 and
        // stores 1.0.
        call.written_f32 = v;
        if (s->refuses != 0) return s->refuses;
        // The hardware keeps the scalar within its range.
        *s->f32 = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
    }
    return kAudioHardwareNoError;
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
    // Built before get runs, because get overwrites *ioDataSize and the record must hold the size
    // that was passed in.
    AudioCall call{AudioCall::Get,
                   inObjectID,
                   *inAddress,
                   inQualifierDataSize,
                   inQualifierData == nullptr,
                   ioDataSize != nullptr ? *ioDataSize : 0,
                   {},
                   {},
                   0};
    // Null output pointers are answered before the object is looked up, since get dereferences
    // both.
    call.status = ioDataSize == nullptr || outData == nullptr
                      ? kAudioHardwareBadPropertySizeError
                      : get(inObjectID, *inAddress, ioDataSize, outData);
    state().audio_calls.push_back(call);
    return call.status;
}

// An unknown object simply has no property; no error is reported. A device's refusal status does
// not matter, so a property that cannot be written is still present.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID,
                               const AudioObjectPropertyAddress* inAddress) {
    bool has = false;
    if (inObjectID == kAudioObjectSystemObject) {
        has = is_default_input(*inAddress);
    } else if (Device* d = device(inObjectID)) {
        has = slot_of(*d, *inAddress).has_value();
    }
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
    // set writes the value into call, so the record may only be pushed afterwards.
    call.status = set(inObjectID, *inAddress, inDataSize, inData, call);
    state().audio_calls.push_back(call);
    return call.status;
}

}  // extern "C"

// Inspecting the stand-ins: what the program made and did, as the tests read it. The world
// behind them is in world.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "world.h"

namespace vornik::sim {

// One CoreAudio call, as the program made it.
struct AudioCall {
    enum Kind { Get, Has, Set } kind;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    UInt32 qualifier_size;
    bool qualifier_null;
    UInt32 data_size;  // for Get: the size passed in
    std::optional<UInt32> written_u32;
    std::optional<Float32> written_f32;
    OSStatus status;  // for Has: 1 present, 0 absent
};
const std::vector<AudioCall>& audio_calls();
void clear_audio_calls();

// The arguments of every CGEventTapCreate call, refused or not.
struct TapRequest {
    CGEventTapLocation location;
    CGEventTapPlacement placement;
    CGEventTapOptions options;
    CGEventMask mask;
    void* user_info;
    bool created;
};
const std::vector<TapRequest>& tap_requests();

enum class TapState { None, Enabled, Disabled };
TapState tap_state();
// The event mask of the first tap, 0 when there is none.
CGEventMask tap_mask();

// Scheduled timers that are still valid, in the order they were scheduled.
size_t valid_timers();
const std::vector<id>& scheduled_timers();

// Objects autoreleased while no pool was in place (a leak on macOS).
size_t autoreleased_without_pool();
// The reference count of a stand-in object.
long retain_count(id object);
// Number of stand-in objects alive.
size_t live_objects();
// What AppKit keeps but the program never reads back: an image's accessibility description and
// a menu item's key equivalent ("" for none).
std::string image_description(id image);
std::string key_equivalent(id item);

}  // namespace vornik::sim

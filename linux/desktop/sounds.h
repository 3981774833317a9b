// The ten system sounds the program may name, made here as short synthesised clicks and tones
// and played through the sound server's sample cache.
//
// Each sound is uploaded to the server the first time it is played there (again after the
// server restarted), then played by name: one short bounded request, nothing streamed by us.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pulse.h"

namespace vornik::desktop {

constexpr int32_t NO_SUCH_SOUND = fourcc("snd?");  // not one of the ten names

class Sounds {
  public:
    static constexpr uint32_t RATE = 44100;
    static constexpr std::array<std::string_view, 10> NAMES{
        "Pop", "Tink", "Funk", "Glass", "Ping", "Purr", "Submarine", "Bottle", "Hero", "Blow"};

    explicit Sounds(Pulse& pulse);

    static bool exists(std::string_view name);
    // Starts the sound from its beginning at `volume`, a linear gain (0.5 plays it at half the
    // amplitude; outside 0..1 is clamped). An earlier play of it that still sounds is ended
    // first, so a sound never overlaps itself.
    int32_t play(std::string_view name, float volume);
    // Ends the sound if it still plays; 0 also when it had ended.
    int32_t stop(std::string_view name);

    // The sound's signed 16-bit mono samples at RATE, peaking at half of full scale; empty for
    // a name outside the ten.
    static std::vector<int16_t> synthesise(std::string_view name);

  private:
    struct Playing {
        uint32_t sink_input = NO_INDEX;
        uint64_t session = 0;  // the connection the index belongs to
    };
    Pulse& pulse_;
    std::array<Playing, NAMES.size()> playing_{};
};

}  // namespace vornik::desktop

// Set-up shared by the benchmarks: a simulated world that records nothing, a temporary HOME,
// and the application state built the way start-up builds it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "delegate.h"
#include "sim.h"
#include "state_builder.h"
#include "status_menu.h"

namespace vornik::bench {

// The default world of the scripted simulator (one input device 42, the ten system sounds,
// trusted, taps allowed), except that observations are dropped. The scripted world keeps every
// "image" and "play" line in a growing buffer, and a million presses would measure that buffer.
class QuietWorld final : public sim::World {
  public:
    explicit QuietWorld(bool mute_switch) {
        sim::Device mic;
        mic.id = 42;
        if (mute_switch) mic.mute = 0;
        mic.volume[1] = 1.0f;
        mic.volume[2] = 1.0f;
        audio_.devices[42] = mic;
        audio_.default_input = 42;
    }

    sim::AudioSystem& audio() override { return audio_; }
    bool has_sound(std::string_view name) const override {
        return std::find(sounds_.begin(), sounds_.end(), name) != sounds_.end();
    }
    bool has_symbols() const override { return true; }
    bool has_button() const override { return true; }
    bool trusted() const override { return true; }
    bool taps_refused() const override { return false; }
    bool on_main_thread() const override { return true; }
    std::optional<sim::Event> next_event() override { return std::nullopt; }
    void observe(std::string_view /*line*/) override {}

  private:
    sim::AudioSystem audio_;
    std::vector<std::string_view> sounds_ = {"Pop",  "Tink", "Funk",      "Glass",  "Ping",
                                             "Purr", "Hero", "Submarine", "Bottle", "Blow"};
};

// Replaces the simulated world with a fresh quiet one.
inline void quiet_world(bool mute_switch = true) {
    sim::install(std::make_unique<QuietWorld>(mute_switch));
}

using test::TempHome;

// An AppState wired to a freshly built status item and menu, with the settings applied, as
// start-up leaves it. Needs an autorelease pool in place.
inline AppState make_state(const Hotkey& hotkey) {
    AppState state = test::make_state(1.0f, hotkey);
    state.apply_settings("Pop", hotkey, false);
    return state;
}

using test::store_in_app;

}  // namespace vornik::bench

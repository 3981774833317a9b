// Set-up shared by the benchmarks: a simulated world that records nothing, a temporary HOME,
// and the application state built the way start-up builds it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app_state.h"
#include "delegate.h"
#include "sim.h"
#include "state_builder.h"
#include "status_menu.h"

namespace vornik::bench {

// The default world of the scripted simulator (one input device 42, the ten system sounds,
// trusted, taps allowed), except that observations are dropped. The scripted world prints an
// "image" and a "play" line for every press, and a million presses would measure the printing.
class QuietWorld final : public sim::World {
  public:
    explicit QuietWorld(bool mute_switch) : scripted_(no_input_, discarded_, false) {
        if (!mute_switch) scripted_.audio().devices[42].mute.reset();
    }

    bool has_sound(std::string_view name) const override { return scripted_.has_sound(name); }
    bool has_symbols() const override { return scripted_.has_symbols(); }
    bool has_button() const override { return scripted_.has_button(); }
    bool trusted() const override { return scripted_.trusted(); }
    bool taps_refused() const override { return scripted_.taps_refused(); }
    sim::UntrustedTaps untrusted_taps() const override { return scripted_.untrusted_taps(); }
    bool on_main_thread() const override { return scripted_.on_main_thread(); }

    bool audio_has(const sim::AudioTarget& target) override { return scripted_.audio_has(target); }
    OSStatus audio_read(const sim::AudioTarget& target, sim::AudioValue& value) override {
        return scripted_.audio_read(target, value);
    }
    OSStatus audio_write(const sim::AudioTarget& target, const sim::AudioValue& value) override {
        return scripted_.audio_write(target, value);
    }

    void image_set(std::string_view, std::string_view) override {}
    void menu_changed() override {}
    void sound_played(std::string_view, float) override {}
    void sound_stopped(std::string_view) override {}
    void fault(std::string_view what) override { scripted_.fault(what); }
    bool show_handoff(const std::vector<std::string>&) override { return true; }

    int64_t now() const override { return scripted_.now(); }
    void timer_scheduled(id timer, int64_t interval) override {
        scripted_.timer_scheduled(timer, interval);
    }
    void timer_invalidated(id timer) override { scripted_.timer_invalidated(timer); }
    void tap_created() override {}
    void watch_signal(int signal_number) override { scripted_.watch_signal(signal_number); }
    void run() override { scripted_.run(); }
    [[noreturn]] void terminate() override { scripted_.terminate(); }

  private:
    std::istringstream no_input_;
    std::ostream discarded_{nullptr};  // a stream without a buffer drops what it is given
    sim::ScriptedWorld scripted_;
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

// Builds the application state the way start-up does, for tests and benchmarks; needs no test
// framework.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app_state.h"
#include "delegate.h"
#include "status_menu.h"

namespace vornik::test {

// HOME pointed at a fresh temporary folder for the life of the object.
class TempHome {
  public:
    TempHome() {
        char tmpl[] = "/tmp/vornik-home-XXXXXX";
        dir_ = mkdtemp(tmpl);
        if (const char* old = getenv("HOME")) old_ = old;
        setenv("HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path config() const {
        return dir_ / "Library/Application Support/Vornik/config";
    }

  private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

// An AppState wired to a freshly built status item and menu in the current simulated world,
// as start-up makes it, before the settings are applied.
inline AppState make_state(float volume = 1.0f, const Hotkey& hotkey = HOTKEYS[0],
                           bool live_default = false) {
    StatusMenu status = make_status_item();
    objc::Ref<appkit::Object> delegate = make_delegate();
    build_menu(status, delegate.get());
    AppState state;
    state.hotkey = hotkey;
    state.volume = volume;
    state.live_default = live_default;
    state.status_item = status.status_item;
    state.button = status.button;
    state.delegate = delegate;
    state.muted_default_item = status.muted_default_item;
    state.live_default_item = status.live_default_item;
    state.hotkey_menu = status.hotkey_menu;
    state.sound_menu = status.sound_menu;
    state.volume_menu = status.volume_menu;
    state.live_icon = status.live_icon;
    state.muted_icon = status.muted_icon;
    // The status item keeps its menu; the state keeps the rest.
    return state;
}

// Puts `state` into the main thread's slot, replacing whatever it held.
inline void store_in_app(AppState state) {
    APP.borrow([&](std::optional<AppState>& slot) { slot = std::move(state); });
}

inline void empty_app() {
    APP.borrow([](std::optional<AppState>& slot) { slot.reset(); });
}

}  // namespace vornik::test

// The single mutable state of the running program and its transitions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appkit.h"
#include "diag.h"
#include "hotkeys.h"

namespace vornik {

// The feedback sounds of the Sound menu, in menu order; "None" means silence.
inline constexpr std::array<std::string_view, 11> SOUNDS = {
    "Pop", "Tink", "Funk", "Glass", "Ping", "Purr", "Submarine", "Bottle", "Hero", "Blow", "None"};

inline constexpr std::string_view NO_SOUND = "None";

struct NamedVolume {
    std::string_view name;
    float value;
};

// The named feedback volumes of the Volume menu, in menu order.
inline constexpr std::array<NamedVolume, 3> VOLUMES = {{
    {"Low", 0.3f},
    {"Medium", 0.65f},
    {"Loud", 1.0f},
}};

// The row nearest to `volume` in float arithmetic; ties keep the earlier row, NaN gives "Low".
const NamedVolume& nearest_volume(float volume) noexcept;

// Ticks every item of `menu` whose title is exactly `text` and unticks all others.
void check_only(appkit::Menu menu, std::string_view text);

struct AppState {
    Hotkey hotkey = HOTKEYS[0];
    std::string sound_name = "Pop";
    objc::Ref<appkit::Sound> sound;
    float volume = 1.0f;
    bool key_down = false;  // press latch of the Fn and modifier hotkeys
    bool live_default = false;
    bool muted = false;  // what we believe; never read back from the device

    objc::Ref<appkit::StatusItem> status_item;
    objc::Ref<appkit::Button> button;
    objc::Ref<appkit::Object> delegate;
    objc::Ref<appkit::MenuItem> muted_default_item;
    objc::Ref<appkit::MenuItem> live_default_item;
    objc::Ref<appkit::Menu> hotkey_menu;
    objc::Ref<appkit::Menu> sound_menu;
    objc::Ref<appkit::Menu> volume_menu;
    objc::Ref<appkit::Image> live_icon;
    objc::Ref<appkit::Image> muted_icon;

    // A hotkey press: mute or unmute, show the outcome, play the sound when it changed.
    void toggle() noexcept;
    // Chooses the start mode and applies it to the microphone at once.
    void set_mode(bool live, bool persist) noexcept;
    // Selects the feedback sound by name; plays nothing.
    void set_sound(std::string_view name, bool persist) noexcept;
    // Restarts the selected sound from its beginning.
    void play_sound() noexcept;
    void set_volume(float value, std::string_view name) noexcept;
    void set_hotkey(const Hotkey& row) noexcept;
    // Applies the loaded choices once at start-up and rewrites the configuration file.
    void apply_settings(std::string_view loaded_sound, const Hotkey& loaded_hotkey,
                        bool live) noexcept;
    // Writes the four persisted choices; failures are silent.
    void save() const noexcept;
    // Hotkey recognition for one keyboard event; toggles on a press of the selected key.
    void handle_event(CGEventType type, CGEventFlags flags, int64_t keycode,
                      int64_t autorepeat) noexcept;

  private:
    void show_mute_state() const noexcept;
};

// The main thread's slot for the state, with a flag that makes every borrow exclusive.
class AppSlot {
  public:
    // Runs `f` with the slot's content, borrowed exclusively for the whole call. A second
    // borrow while one is held is a programming error and stops the program.
    template <class F>
    void borrow(F&& f) noexcept {
        if (borrowed_) nested_borrow();
        borrowed_ = true;
        f(content());
        borrowed_ = false;
    }

  private:
    [[noreturn]] static void nested_borrow() noexcept;
    std::optional<AppState>& content() noexcept {
        if (content_ == nullptr) content_ = new std::optional<AppState>();
        return *content_;
    }

    // Made on first use and never destroyed: the state lives until the process ends, so nothing
    // of the interface is released while the process exits, and the slot itself stays trivial
    // (no per-access initialisation check on the keyboard path).
    std::optional<AppState>* content_ = nullptr;
    bool borrowed_ = false;
};

extern thread_local constinit AppSlot APP;

// The entry of every handler that works on the state: runs `f` on it, or does nothing at all
// while the slot is still empty.
template <class F>
inline void with_app(F&& f) noexcept {
    APP.borrow([&](std::optional<AppState>& state) {
        if (state) f(*state);
    });
}

}  // namespace vornik

#include "app_state.h"

#include <cmath>

#include "mute.h"
#include "settings.h"

namespace vornik {

thread_local constinit AppSlot APP;

void AppSlot::nested_borrow() noexcept {
    stop("application state borrowed while already in use (nested access to APP)");
}

const NamedVolume& nearest_volume(float volume) noexcept {
    // Strictly smaller distances only, so ties keep the earlier row; NaN compares false and
    // stays on "Low".
    const NamedVolume* best = &VOLUMES[0];
    for (const NamedVolume& row : VOLUMES) {
        if (std::fabs(row.value - volume) < std::fabs(best->value - volume)) best = &row;
    }
    return *best;
}

void check_only(appkit::Menu menu, std::string_view text) {
    const long count = menu.number_of_items();
    for (long i = 0; i < count; ++i) {
        const appkit::MenuItem item = menu.item_at_index(i);
        if (!item) continue;
        item.set_state(item.title().utf8() == text ? 1 : 0);
    }
}

namespace {

void report_mute_failure(const MuteError& error) {
    diag("[mute] failed (OSStatus " + std::to_string(error.code) +
         ") \xE2\x80\x94 is an input device present?");
}

}  // namespace

void AppState::show_mute_state() const noexcept {
    button->set_image(muted ? muted_icon.get() : live_icon.get());
}

void AppState::toggle() noexcept {
    const bool old = muted;
    if (const auto error = set_default_input_muted(!old)) {
        report_mute_failure(*error);
    } else {
        muted = !old;
    }
    show_mute_state();
    if (muted != old) play_sound();
}

void AppState::set_mode(bool live, bool persist) noexcept {
    live_default = live;
    muted_default_item->set_state(live ? 0 : 1);
    live_default_item->set_state(live ? 1 : 0);
    if (const auto error = set_default_input_muted(!live)) {
        report_mute_failure(*error);
    } else {
        muted = !live;
    }
    show_mute_state();
    if (persist) save();
}

void AppState::set_sound(std::string_view name, bool persist) noexcept {
    sound_name.assign(name);
    objc::Ref<appkit::Sound> next;
    // A name with a NUL byte would be looked up cut short, as another sound; it names none.
    if (sound_name != NO_SOUND && sound_name.find('\0') == std::string::npos) {
        // Text that is not UTF-8 makes no string, and a nil name must not reach the lookup.
        const appkit::String ns_name = appkit::String::with_utf8(sound_name.c_str());
        const appkit::Sound found = ns_name ? appkit::Sound::named(ns_name) : appkit::Sound{};
        if (found) {
            // Named sounds are shared instances owned by AppKit; keep our own reference.
            next = objc::Ref<appkit::Sound>::retain(found);
            next->set_volume(volume);
        }
    }
    sound = std::move(next);
    check_only(sound_menu.get(), sound_name);
    if (persist) save();
}

void AppState::play_sound() noexcept {
    if (!sound) return;
    sound->stop();
    sound->play();
}

void AppState::set_volume(float value, std::string_view name) noexcept {
    volume = value;
    if (sound) sound->set_volume(value);
    check_only(volume_menu.get(), name);
    save();
    play_sound();
}

void AppState::set_hotkey(const Hotkey& row) noexcept {
    hotkey = row;
    key_down = false;
    check_only(hotkey_menu.get(), row.label);
    save();
}

void AppState::apply_settings(std::string_view loaded_sound, const Hotkey& loaded_hotkey,
                              bool live) noexcept {
    check_only(volume_menu.get(), nearest_volume(volume).name);
    set_sound(loaded_sound, false);
    hotkey = loaded_hotkey;
    key_down = false;
    check_only(hotkey_menu.get(), loaded_hotkey.label);
    set_mode(live, false);
    save();
}

void AppState::save() const noexcept {
    save_settings(live_default, hotkey.id, sound_name, volume);
}

}  // namespace vornik
